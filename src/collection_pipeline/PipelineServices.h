// What a pipeline, its plug-ins and its queues take from the roads they run on: the
// process, exactly-once and sender queues, the queue keys and their names, the batch
// time-outs and the table of running pipelines. A pipeline's context carries one, the
// agent's unless set otherwise; tests give a pipeline services of their own.
#pragma once

namespace ferrow {

class CollectionPipelineManager;
class ExactlyOnceQueueManager;
class ProcessQueueManager;
class QueueKeyManager;
class SenderQueueManager;
class TimeoutFlushManager;

class PipelineServices {
public:
    // The agent's: each accessor returns the object of the class's GetInstance, which
    // the call makes on its first use, as GetInstance does. Lives until the process ends.
    static PipelineServices& Agent();

    virtual ~PipelineServices() = default;

    virtual ProcessQueueManager& ProcessQueues() = 0;
    virtual ExactlyOnceQueueManager& ExactlyOnceQueues() = 0;
    virtual SenderQueueManager& SenderQueues() = 0;
    virtual QueueKeyManager& QueueKeys() = 0;
    virtual TimeoutFlushManager& TimeoutFlushes() = 0;
    // The running pipelines by configuration name, in which a pop finds its item's.
    virtual const CollectionPipelineManager& Pipelines() = 0;
};

} // namespace ferrow
