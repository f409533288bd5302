// What a pipeline, its plug-ins, its inputs and its queues take from the roads they run
// on: the process, exactly-once and sender queues, the queue keys and their names, the
// batch time-outs, the table of running pipelines, the processing threads' intake and the
// sending road's. A pipeline's context carries one, the agent's unless set otherwise;
// tests give a pipeline services of their own.
#pragma once

namespace ferrow {

class CollectionPipelineManager;
class ExactlyOnceQueueManager;
class ProcessingIntake;
class ProcessQueueManager;
class QueueKeyManager;
class SenderQueueManager;
class SendingIntake;
class TimeoutFlushManager;

class PipelineServices {
public:
    // The agent's: each accessor returns the object of the class's GetInstance, made on
    // its first use; the process and exactly-once queue managers are made here, over
    // their peers, and their GetInstance forwards here. Lives until the process ends.
    static PipelineServices& Agent();
    // The agent's processing road, once it is made, hands the agent's services its
    // intake; until then their intake pushes into their process queues, pausing for real
    // as a runner that no one gave a sleeper does.
    static void SetAgentProcessing(ProcessingIntake* road);
    // The agent's sending road hands the agent's services its intake as it is made,
    // which the agent's sender queues, its own, make it.
    static void SetAgentSending(SendingIntake* road);

    virtual ~PipelineServices() = default;

    virtual ProcessQueueManager& ProcessQueues() = 0;
    virtual ExactlyOnceQueueManager& ExactlyOnceQueues() = 0;
    virtual SenderQueueManager& SenderQueues() = 0;
    virtual QueueKeyManager& QueueKeys() = 0;
    virtual TimeoutFlushManager& TimeoutFlushes() = 0;
    // The running pipelines by configuration name, in which a pop finds its item's.
    virtual const CollectionPipelineManager& Pipelines() = 0;
    // Where the inputs push their groups for processing, waiting for room.
    virtual ProcessingIntake& Processing() = 0;
    // Where a completion resends an item at once.
    virtual SendingIntake& Sending() = 0;
};

} // namespace ferrow
