// "processor_kmsg": turns raw events holding kernel message-device records (priority,
// sequence, microseconds since boot and flags, ";", the message, continuation lines
// led by a space) into one log event per record: "content" is a readable line
// ("<6> [1.234567] usb 1-1: new device") and "__type__" is "kmsg". Every other event
// of the group is dropped. Read-only after Init, so processing threads share it.
// Records are found by a scanner of their own: a header begins a line.
#pragma once

#include <string>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "common/WallClock.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {

struct ParamTable;

class ProcessorKmsg : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // none: it reads no key

    const std::string& Name() const override { return sName; }
    // Reads no parameter; never fails.
    bool Init(const Json::Value& config) override;
    using Processor::Process;
    void Process(PipelineEventGroup& group) override;
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;

    // The time stamped on the log events; empty restores the system clock. Before Init.
    void SetClock(WallClock clock);

    // "<" priority "> [" seconds "] " message; a timestamp of five digits or fewer
    // renders as "0".
    static std::string FormatKmsgLine(StringView priority, StringView timestamp, StringView message);
    // The same into `line`, whose room is reused.
    static void FormatKmsgLine(StringView priority, StringView timestamp, StringView message, std::string& line);

private:
    bool ProcessEvent(const PipelineEventPtr& event, EventsContainer& newEvents, PipelineEventGroup& group) const;

    WallClock mClock = &SystemClockNow;
};

} // namespace ferrow
