// Groups shaped as the file reader hands them to its inner processors, and their
// events read back in one line each, for the tests of the splitting, parsing and
// merging processors. Header-only: only tests that already link `models` include it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"
#include "models/StringView.h"

namespace ferrow::test {

// One log event whose "content" views `block` as copied into the group's buffer, at
// file `offset` with raw size `rawSize` (the block's length when negative) and time
// 1700000000.5ns.
inline PipelineEventGroup MakeBlockGroup(StringView block, uint64_t offset = 0, int64_t rawSize = -1) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    const StringBuffer copy = group.GetSourceBuffer()->CopyString(block);
    LogEvent* event = group.AddLogEvent();
    event->SetContentNoCopy(group.GetSourceBuffer()->CopyString(StringView("content")), copy);
    event->SetPosition(offset, rawSize < 0 ? block.size() : static_cast<uint64_t>(rawSize));
    event->SetTimestamp(1700000000, 5);
    return group;
}

// A group of one event per line, each line's "content" a view into one block of the
// group's buffer that holds the lines separated by line feeds, as the line splitter
// leaves them.
inline PipelineEventGroup MakeLineGroup(const std::vector<std::string>& lines) {
    std::string block;
    for (const std::string& line : lines) {
        block += line;
        block += '\n';
    }
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    const StringBuffer copy = group.GetSourceBuffer()->CopyString(block);
    const StringBuffer key = group.GetSourceBuffer()->CopyString(StringView("content"));
    size_t pos = 0;
    for (const std::string& line : lines) {
        group.AddLogEvent()->SetContentNoCopy(key, StringView(copy.data + pos, line.size()));
        pos += line.size() + 1;
    }
    return group;
}

// Per event: a log event as "value@offset+rawSize" followed by " key=value" for every
// content but `key`; a raw event as "raw:content@time"; others by their type number.
inline std::vector<std::string> DescribePieces(const PipelineEventGroup& group, StringView key = "content") {
    std::vector<std::string> out;
    for (const PipelineEventPtr& event : group.GetEvents()) {
        if (!event) {
            out.push_back("(empty)");
        } else if (event.Is<LogEvent>()) {
            const LogEvent& log = event.Cast<LogEvent>();
            const auto [offset, rawSize] = log.GetPosition();
            std::string text = std::string(log.GetContent(key)) + "@" + std::to_string(offset) + "+"
                + std::to_string(rawSize);
            for (const auto& [k, v] : log) {
                if (k != key) {
                    text += " " + std::string(k) + "=" + std::string(v);
                }
            }
            out.push_back(text);
        } else if (event.Is<RawEvent>()) {
            out.push_back("raw:" + std::string(event.Cast<RawEvent>().GetContent()) + "@"
                          + std::to_string(event->GetTimestamp()));
        } else {
            out.push_back("type " + std::to_string(static_cast<uint32_t>(event->GetType())));
        }
    }
    return out;
}

// The values under `key` of the group's log events, in order.
inline std::vector<std::string> Values(const PipelineEventGroup& group, StringView key = "content") {
    std::vector<std::string> out;
    for (const PipelineEventPtr& event : group.GetEvents()) {
        if (event.Is<LogEvent>()) {
            out.emplace_back(event.Cast<LogEvent>().GetContent(key));
        }
    }
    return out;
}

} // namespace ferrow::test
