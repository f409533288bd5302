#include "file_server/reader/DockerJsonFileParser.h"

#include <rapidjson/document.h>

#include <cstring>

#include "file_server/reader/ContainerLogFormat.h"

namespace ferrow {

namespace {

bool HasStringMember(const rapidjson::Value& object, StringView name, const rapidjson::Value*& value) {
    const auto member
        = object.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
    if (member == object.MemberEnd() || !member->value.IsString()) {
        return false;
    }
    value = &member->value;
    return true;
}

} // namespace

DockerJsonFileParser* DockerJsonFileParser::Instance() {
    thread_local DockerJsonFileParser sParser;
    return &sParser;
}

bool DockerJsonFileParser::DecodeJsonLine(const ParsedLine& rawLine, ParsedLine& out) {
    out = rawLine;
    out.complete = false;
    if (rawLine.content.empty()) {
        return false;
    }
    rapidjson::Document document;
    // Default flags: a leading byte order mark is skipped, anything but white space
    // after the object is an error.
    document.Parse(rawLine.content.data(), rawLine.content.size());
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    const rapidjson::Value* time = nullptr;
    const rapidjson::Value* stream = nullptr;
    const rapidjson::Value* log = nullptr;
    if (!HasStringMember(document, ContainerLogFormat::JsonTimeKey, time)
        || !HasStringMember(document, ContainerLogFormat::JsonStreamKey, stream)
        || !HasStringMember(document, ContainerLogFormat::JsonLogKey, log)) {
        return false;
    }
    // Read as a NUL-terminated text: an escaped NUL ends it.
    out.ownedContent.assign(log->GetString(), strlen(log->GetString()));
    if (!out.ownedContent.empty() && out.ownedContent.back() == '\n') {
        out.ownedContent.pop_back();
    }
    out.content = out.ownedContent;
    out.complete = true;
    return true;
}

ParsedLine DockerJsonFileParser::ParseLineEndingAt(const char* buffer,
                                                   int32_t size,
                                                   int32_t end,
                                                   size_t index,
                                                   bool singleLine,
                                                   const LineParserChain& chain) {
    ParsedLine result;
    if (end <= 0 || index == 0) {
        return result;
    }
    BaseLineParse* below = chain[index - 1];
    int32_t skipped = 0;
    while (true) {
        ParsedLine raw = below->ParseLineEndingAt(buffer, size, end, index - 1, singleLine, chain);
        if (!raw.content.empty() && raw.content.back() == '\n') {
            raw.content.remove_suffix(1);
        }
        if (DecodeJsonLine(raw, result)) {
            result.skippedLineCount = skipped;
            return result;
        }
        skipped += raw.lineCount + raw.skippedLineCount;
        if (raw.lineBegin == 0) {
            ParsedLine none;
            none.skippedLineCount = skipped;
            return none;
        }
        end = raw.lineBegin - 1;
    }
}

} // namespace ferrow
