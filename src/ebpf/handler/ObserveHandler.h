// The network observer's handlers: the driver's event, span and measure batches become
// log, span and metric events, one group per batch, in the process queue of the
// pipeline holding NETWORK_OBSERVE. They run on the driver's threads; the eBPF server
// binds and unbinds them on the configuration thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ebpf/driver/DriverInterface.h"
#include "ebpf/handler/AbstractHandler.h"

namespace ferrow::ebpf {

// Log events from event batches: events without tags are skipped, a batch without
// events pushes nothing, one whose events all lacked tags pushes a group without events.
class ObserveEventHandler : public AbstractHandler {
public:
    void Handle(std::vector<std::unique_ptr<holvet::ApplicationBatchEvent>>& batches);
};

class MeterHandler : public AbstractHandler {
public:
    virtual void Handle(std::vector<std::unique_ptr<holvet::ApplicationBatchMeasure>>& batches, uint64_t timestamp) = 0;

protected:
    ~MeterHandler() = default;
};

// One "service_requests_total" metric per service request measure (type 0), at the
// call's time in seconds; every measure counts as processed.
class OtelMeterHandler final : public MeterHandler {
public:
    void Handle(std::vector<std::unique_ptr<holvet::ApplicationBatchMeasure>>& batches, uint64_t timestamp) override;
};

class SpanHandler : public AbstractHandler {
public:
    virtual void Handle(std::vector<std::unique_ptr<holvet::ApplicationBatchSpan>>& batches) = 0;

protected:
    ~SpanHandler() = default;
};

// One span event per span; a batch without spans still pushes an empty group.
class OtelSpanHandler final : public SpanHandler {
public:
    void Handle(std::vector<std::unique_ptr<holvet::ApplicationBatchSpan>>& batches) override;
};

} // namespace ferrow::ebpf
