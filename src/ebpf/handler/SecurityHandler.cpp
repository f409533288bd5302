/*
 * Copies the tags and time of each security event into a log event and pushes them as one group.
 * The context is taken once per list, before the group is built, so a list goes whole to one
 * context or, without one, is only counted in DropUnbound.
 */
#include "ebpf/handler/SecurityHandler.h"

#include "common/MachineInfoUtil.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"

namespace ferrow::ebpf {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;
}

std::pair<int64_t, uint32_t> SplitNanoseconds(int64_t nanoseconds) {
    int64_t seconds = nanoseconds / kNanosPerSecond;
    int64_t rest = nanoseconds % kNanosPerSecond;
    // C++ division rounds toward zero: -1 splits into 0 and -1, which becomes -1 second and
    // 999999999 nanoseconds here.
    if (rest < 0) {
        --seconds;
        rest += kNanosPerSecond;
    }
    return {seconds, static_cast<uint32_t>(rest)};
}

SecurityHandler::SecurityHandler() : mHostIp(ferrow::GetHostIp("")), mHostName(ferrow::GetHostName()) {
}

void SecurityHandler::Handle(std::vector<std::unique_ptr<holvet::AbstractSecurityEvent>>& events) {
    if (events.empty()) {
        return;
    }
    std::shared_ptr<const HandlerContext> context = AcquireContext();
    uint64_t count = 0;
    for (const auto& event : events) {
        // Null entries are left out here and in the loop below, so the count equals the events in
        // the group.
        count += event != nullptr ? 1 : 0;
    }
    if (context == nullptr) {
        DropUnbound(count);
        return;
    }
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.MutableEvents().reserve(count);
    for (const auto& event : events) {
        if (event == nullptr) {
            continue;
        }
        LogEvent* log = group.AddLogEvent();
        for (const auto& [key, value] : event->mTags) {
            log->SetContent(key, value);
        }
        const auto [seconds, nanoseconds] = SplitNanoseconds(event->mTimestampNs);
        log->SetTimestamp(seconds, nanoseconds);
    }
    AddProcessed(count);
    Push(*context, std::move(group), "Push queue failed!", count);
}

} // namespace ferrow::ebpf
