#include "jex/plugin/processor/ProcessorKmsg.h"

#include <chrono>
#include <algorithm>
#include <utility>

#include "common/ParamTable.h"
#include "common/StringTools.h"
#include "jex/JexConstants.h"
#include "jex/plugin/processor/ReplaceEvents.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"

namespace ferrow {

namespace {

constexpr StringView kKmsgTypeValue = "kmsg";
constexpr StringView kSubsystem = " SUBSYSTEM=";
constexpr StringView kDevice = " DEVICE=";

bool IsLineSeparator(char c) {
    return c == '\n' || c == '\r' || c == '\f';
}

// Digits from `pos` up to `stop`; the position after them, or npos when there are none.
size_t SkipDigits(StringView text, size_t pos) {
    const size_t start = pos;
    while (pos < text.size() && IsDigit(text[pos])) {
        ++pos;
    }
    return pos == start ? StringView::npos : pos;
}

// A record header at `pos`: priority, sequence and timestamp in digits, flags "-",
// optional further fields (a caller field) and ";". The caller has checked that `pos`
// begins a line. Fills the priority and timestamp; `body` is the position after ";".
bool ParseHeader(StringView text, size_t pos, StringView& priority, StringView& timestamp, size_t& body) {
    StringView fields[3];
    for (StringView& field : fields) {
        const size_t end = SkipDigits(text, pos);
        if (end == StringView::npos || end >= text.size() || text[end] != ',') {
            return false;
        }
        field = text.substr(pos, end - pos);
        pos = end + 1;
    }
    if (pos >= text.size() || text[pos] != '-') {
        return false;
    }
    ++pos;
    if (pos < text.size() && text[pos] == ',') {
        while (pos < text.size() && text[pos] != ';' && text[pos] != '\n') {
            ++pos;
        }
    }
    if (pos >= text.size() || text[pos] != ';') {
        return false;
    }
    priority = fields[0];
    timestamp = fields[2];
    body = pos + 1;
    return true;
}

// The start of the next line at or after `pos` (a line start itself when `pos` is 0
// or follows a line feed); npos when there is none.
size_t NextLineStart(StringView text, size_t pos) {
    if (pos == 0 || (pos <= text.size() && text[pos - 1] == '\n')) {
        return pos;
    }
    const size_t lf = text.find('\n', pos);
    return lf == StringView::npos ? StringView::npos : lf + 1;
}

// The message less the " SUBSYSTEM=" line that is followed by a " DEVICE=" line with
// at least one character, and everything after it.
StringView WithoutDeviceInfo(StringView message) {
    for (size_t at = message.find(kSubsystem); at != StringView::npos; at = message.find(kSubsystem, at + 1)) {
        const size_t lf = message.find('\n', at + kSubsystem.size());
        if (lf == StringView::npos) {
            break;
        }
        const size_t device = lf + 1;
        if (message.substr(device, kDevice.size()) == kDevice && device + kDevice.size() < message.size()
            && message[device + kDevice.size()] != '\n') {
            return message.substr(0, at);
        }
    }
    return message;
}

} // namespace

const std::string ProcessorKmsg::sName = "processor_kmsg";
const ParamTable ProcessorKmsg::sParams{};

bool ProcessorKmsg::Init(const Json::Value&) {
    return true;
}

void ProcessorKmsg::SetClock(WallClock clock) {
    mClock = OrSystemClock(std::move(clock));
}

bool ProcessorKmsg::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<RawEvent>();
}

void ProcessorKmsg::Process(PipelineEventGroup& group) {
    ReplaceEvents(group, [&](const PipelineEventPtr& event, EventsContainer& newEvents) {
        ProcessEvent(event, newEvents, group);
    });
}

bool ProcessorKmsg::ProcessEvent(const PipelineEventPtr& event,
                                 EventsContainer& newEvents,
                                 PipelineEventGroup& group) const {
    if (!IsSupportedEvent(event)) {
        return true;
    }
    const StringView text = event.Cast<RawEvent>().GetContent();
    if (text.empty()) {
        return true;
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
    // The last message ends before the run of line separators that ends the text.
    size_t tail = text.size();
    while (tail > 0 && IsLineSeparator(text[tail - 1])) {
        --tail;
    }
    std::string line;
    StringView priority;
    StringView timestamp;
    size_t body = 0;
    // A header begins a line (or the text): message text that holds "1,2,3,-;" cannot
    // cut its record and forge another.
    size_t pos = 0;
    bool found = false;
    while (pos != StringView::npos && pos < tail) {
        if (ParseHeader(text, pos, priority, timestamp, body)) {
            found = true;
            break;
        }
        pos = NextLineStart(text, pos + 1);
    }
    while (found) {
        // The message runs to the next line that begins with a header, or to the tail.
        size_t end = std::max(tail, body);
        StringView nextPriority;
        StringView nextTimestamp;
        size_t nextBody = 0;
        found = false;
        for (size_t next = NextLineStart(text, body + 1); next != StringView::npos && next < tail;
             next = NextLineStart(text, next + 1)) {
            if (ParseHeader(text, next, nextPriority, nextTimestamp, nextBody)) {
                end = next;
                found = true;
                break;
            }
        }
        StringView message = WithoutDeviceInfo(text.substr(body, end - body));
        if (!message.empty() && message.back() == '\n') {
            message.remove_suffix(1);
        }
        FormatKmsgLine(priority, timestamp, message, line);
        std::unique_ptr<LogEvent> log = group.CreateLogEvent(true);
        log->SetTimestamp(now);
        log->SetContent(JEX_CONTENT_KEY, line);
        log->SetContent(JEX_TYPE_KEY, kKmsgTypeValue);
        newEvents.emplace_back(std::move(log), true, nullptr);
        priority = nextPriority;
        timestamp = nextTimestamp;
        body = nextBody;
    }
    return true;
}

std::string ProcessorKmsg::FormatKmsgLine(StringView priority, StringView timestamp, StringView message) {
    std::string line;
    FormatKmsgLine(priority, timestamp, message, line);
    return line;
}

void ProcessorKmsg::FormatKmsgLine(StringView priority, StringView timestamp, StringView message, std::string& line) {
    line.clear();
    line.append("<").append(priority).append("> [");
    if (timestamp.size() > 5) {
        line.append(timestamp.substr(0, timestamp.size() - 6)).append(".").append(timestamp.substr(timestamp.size() - 6));
    } else {
        line.append("0");
    }
    line.append("] ").append(message);
}

} // namespace ferrow
