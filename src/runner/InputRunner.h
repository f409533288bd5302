// The base of the long-running servers that feed several input plug-ins at once from
// threads of their own (scraping, the eBPF bridge, host monitoring, devices). Each is
// a process-wide singleton that lives until the process ends: its constructor enters
// it in the pipeline manager's runner list, through which the main loop lets every
// runner clean up once per pass and the exit stops them all, in construction order.
// A runner leaves the list when it is destroyed.
#pragma once

namespace ferrow {

class InputRunner {
public:
    // Registers the runner with the pipeline manager, creating the manager if need be.
    InputRunner();
    // Leaves the pipeline manager's list.
    virtual ~InputRunner();
    InputRunner(const InputRunner&) = delete;
    InputRunner& operator=(const InputRunner&) = delete;

    // Starts the runner's threads and services; calls after the first do nothing.
    virtual void Init() = 0;
    virtual void Stop() = 0;
    // True while at least one input plug-in (or job) is registered with the runner.
    virtual bool HasRegisteredPlugins() const = 0;
    // The main loop's periodic clean-up, once a pass on the main thread; nothing by
    // default.
    virtual void EventGC() {}
};

} // namespace ferrow
