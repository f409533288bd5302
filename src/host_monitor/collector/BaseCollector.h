// The interface of the host collectors: the runner keeps one of each under its name
// and, on a pool thread with its collector table locked, lets it fill the group of a
// due collection.
#pragma once

#include <string>

#include "host_monitor/HostMonitorTimerEvent.h"

namespace ferrow {

class PipelineEventGroup;

class BaseCollector {
public:
    virtual ~BaseCollector() = default;

    // Adds the collection's events to `group` (never touches anything else of it). True
    // when the collection ran, with or without events; false when it failed. Must not
    // call back into the runner.
    virtual bool Collect(const HostMonitorTimerEvent::CollectConfig& collectConfig, PipelineEventGroup* group) = 0;
    // The key under which the runner keeps the collector; a constant of the whole run.
    virtual const std::string& Name() const = 0;
};

} // namespace ferrow
