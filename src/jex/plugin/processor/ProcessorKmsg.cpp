#include "jex/plugin/processor/ProcessorKmsg.h"

#include <boost/regex.hpp>

#include <chrono>
#include <exception>
#include <utility>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"

namespace ferrow {

namespace {

// A header begins a line (or the text): message text that holds "1,2,3,-;" cannot cut
// its record and forge another. Flags "-" may be followed by further fields (a caller
// field) before the ";"; they belong to the header, not to the message.
constexpr char kRecordExpression[]
    = "(?<![^\\n])(\\d+),(\\d+),(\\d+),-(?:,[^;\\n]*)?;(.*?)(?=(?<=\\n)\\d+,\\d+,\\d+,-(?:,[^;\\n]*)?;|\\Z)";
constexpr char kDeviceInfoExpression[] = " SUBSYSTEM=[^\n]*\n DEVICE=[^\n].*";
constexpr StringView kContentKey = "content";
constexpr StringView kTypeKey = "__type__";
constexpr StringView kTypeValue = "kmsg";

} // namespace

struct ProcessorKmsg::Expressions {
    boost::regex record{kRecordExpression};
    boost::regex deviceInfo{kDeviceInfoExpression};
};

const std::string ProcessorKmsg::sName = "processor_kmsg";

ProcessorKmsg::ProcessorKmsg() = default;
ProcessorKmsg::~ProcessorKmsg() = default;

bool ProcessorKmsg::Init(const Json::Value&) {
    mExpressions = std::make_shared<const Expressions>();
    return true;
}

void ProcessorKmsg::SetClock(WallClock clock) {
    mClock = OrSystemClock(std::move(clock));
}

bool ProcessorKmsg::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<RawEvent>();
}

void ProcessorKmsg::Process(PipelineEventGroup& group) {
    EventsContainer& events = group.MutableEvents();
    if (events.empty()) {
        return;
    }
    EventsContainer newEvents;
    for (const PipelineEventPtr& event : events) {
        ProcessEvent(event, newEvents, group);
    }
    events.swap(newEvents);
}

bool ProcessorKmsg::ProcessEvent(const PipelineEventPtr& event,
                                 EventsContainer& newEvents,
                                 PipelineEventGroup& group) const {
    if (!IsSupportedEvent(event)) {
        return true;
    }
    const StringView content = event.Cast<RawEvent>().GetContent();
    if (content.empty()) {
        return true;
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
    const char* begin = content.data();
    const char* end = begin + content.size();
    std::string message;
    std::string line;
    try {
        for (boost::cregex_iterator it(begin, end, mExpressions->record), last; it != last; ++it) {
            const boost::cmatch& match = *it;
            const StringView priority(match[1].first, static_cast<size_t>(match[1].length()));
            const StringView timestamp(match[3].first, static_cast<size_t>(match[3].length()));
            StringView text;
            if (match[4].matched) {
                text = StringView(match[4].first, static_cast<size_t>(match[4].length()));
            }
            // The device-information removal only where its lines can be.
            if (text.find(" SUBSYSTEM=") != StringView::npos) {
                message = boost::regex_replace(std::string(text), mExpressions->deviceInfo, "");
                text = message;
            }
            if (!text.empty() && text.back() == '\n') {
                text.remove_suffix(1);
            }
            line = FormatKmsgLine(priority, timestamp, text);
            std::unique_ptr<LogEvent> log = group.CreateLogEvent(true);
            log->SetTimestamp(now);
            log->SetContent(kContentKey, line);
            log->SetContent(kTypeKey, kTypeValue);
            newEvents.emplace_back(std::move(log), true, nullptr);
        }
    } catch (const std::exception& e) {
        // Only a text too complex for the engine: that raw event's records are lost.
        LOG_WARNING(sLogger,
                    ("processor_kmsg", "raw event dropped")("reason", e.what())("bytes", content.size())(
                        "config", HasContext() ? GetContext().GetConfigName() : std::string()));
    }
    return true;
}

std::string ProcessorKmsg::FormatKmsgLine(StringView priority, StringView timestamp, StringView message) {
    std::string line;
    line.reserve(priority.size() + timestamp.size() + message.size() + 8);
    line.append("<").append(priority).append("> [");
    if (timestamp.size() > 5) {
        line.append(timestamp.substr(0, timestamp.size() - 6)).append(".").append(timestamp.substr(timestamp.size() - 6));
    } else {
        line.append("0");
    }
    line.append("] ").append(message);
    return line;
}

} // namespace ferrow
