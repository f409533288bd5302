// The processing road: the exactly-once and the ordinary process queues, the pipeline
// manager, in whose table the processing threads look up each item's pipeline, and the
// processor runner, and the one order in which they start and end. Its threads: the
// runner's "processor/0" to "processor/<n - 1>" (n: process_thread_count); thread 0 also
// flushes the batches that fall due. Producers may push before Start: their groups wait
// in the queues. The road hands each member its peers. The queues and the manager are
// the framework's (their GetInstance, each made on first use after the peers it keeps);
// the agent's road makes the runner after them, so that static destruction ends the
// runner, which waits for its threads, before the peers it uses.
#pragma once

#include <chrono>
#include <utility>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/ProcessingControl.h"
#include "collection_pipeline/ProcessingIntake.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "runner/ProcessorRunner.h"

namespace ferrow {

class ProcessingRoad : public ProcessingControl, public ProcessingIntake {
public:
    static ProcessingRoad* GetInstance();

    ProcessingRoad(const ProcessingRoad&) = delete;
    ProcessingRoad& operator=(const ProcessingRoad&) = delete;

    // Starts the processing threads and tells the process queues their number. Once per
    // StopAllPipelines.
    void Start() { Runner().Init(); }

    // The pipeline manager's exit: its StopInputs stops the producers and waits, up to
    // processor_runner_exit_timeout_sec, while the threads empty the queues into the
    // sender queues, before the sending road drains; the threads go on for the groups
    // that come later (the self-monitor's last ones) until its StopAllPipelines ends
    // them here, each after draining what came since (not waited for when that wait ran
    // out), leaving running one that does not end in time.
    bool IsAllQueueEmpty() override { return Queues().IsAllQueueEmpty(); }
    void StopThreads(std::chrono::seconds timeout) override { Runner().Stop(timeout); }

    // The inputs' pushes, through the agent's services: the runner's, made at the first.
    bool PushQueue(
        QueueKey key, size_t inputIndex, PipelineEventGroup&& group, uint32_t retryTimes, bool wake) override {
        return Runner().PushQueue(key, inputIndex, std::move(group), retryTimes, wake);
    }

    ExactlyOnceQueueManager& ExactlyOnceQueues();
    ProcessQueueManager& Queues();
    CollectionPipelineManager& Pipelines();
    ProcessorRunner& Runner();

private:
    // Hands the agent's pipeline manager its threads for the exit and the agent's
    // services its intake. The batch time-outs'
    // manager is made at the runner's start, after it, so static destruction (tests; the
    // agent ends without one) ends that manager first. An input runner's constructor may
    // make the pipeline manager before the flags and the settings the others read exist.
    ProcessingRoad();
    ~ProcessingRoad() override = default;
};

} // namespace ferrow
