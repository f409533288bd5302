/*
 * Turns each container runtime line of a group into time, source and content fields, in one pass
 * that also decides which events stay. Process picks the line format once from the group's
 * metadata and runs ParseEventLine over the events; that hands the line to the CRI or the JSON
 * parser, which answers keep or drop and sets an error separately. Both parsers raise their errors
 * before they change the event, so a failed line can be kept and reported as it came. Counts, the
 * partial-line flag and the last buffer block travel in one Tally per call, and the counters are
 * updated from it at the end. JSON lines are scanned in full first, and only a log member holding
 * a backslash is decoded.
 */
#include "plugin/processor/inner/ProcessorParseContainerLogNative.h"

#include <json/json.h>

#include <cstring>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "common/StringTools.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "monitor/metric_models/MetricConstants.h"
#include "plugin/processor/EventCompaction.h"
#include "plugin/processor/ParseFailureReport.h"
#include "plugin/processor/inner/ProcessorMergeMultilineLogNative.h"

namespace ferrow {

const std::string ProcessorParseContainerLogNative::sName = "processor_parse_container_log_native";

namespace {

constexpr StringView kTimeKey = "_time_";
constexpr StringView kSourceKey = "_source_";
constexpr StringView kContentKey = "content";
constexpr StringView kStdout = "stdout";
constexpr StringView kStderr = "stderr";

// Stops at line.size() when nothing but blanks is left, so callers test the result before they
// index with it. Only the space character counts: a tab between JSON tokens makes the scan fail.
size_t SkipSpaces(StringView line, size_t i) {
    while (i < line.size() && line[i] == ' ') {
        ++i;
    }
    return i;
}

// Compares addresses as integers, since `s` may lie in memory unrelated to `block`. The length is
// tested by subtraction so that no sum can overflow: in a block of 100 bytes, a view at offset 90
// fits with 10 bytes and not with 11. An empty block holds nothing, not even an empty view.
bool Within(StringView s, StringView block) {
    const auto a = reinterpret_cast<uintptr_t>(s.data());
    const auto b = reinterpret_cast<uintptr_t>(block.data());
    return !block.empty() && a >= b && a - b <= block.size() && s.size() <= block.size() - (a - b);
}

// The defaults written here repeat the member initialisers in the header, which are the values
// Init starts from; change both together.
constexpr ParamSpec kContainerLogKeys[] = {
    Optional("SourceKey", ParamKind::kString, "content", "field holding the container runtime's line"),
    Optional("IgnoringStdout", ParamKind::kBool, "false", "drop the lines of the standard output"),
    Optional("IgnoringStderr", ParamKind::kBool, "false", "drop the lines of the standard error"),
    Optional("IgnoreParseWarning", ParamKind::kBool, "false", "no warning for a line that does not parse"),
    Optional("KeepingSourceWhenParseFail", ParamKind::kBool, "true", "keep a line that does not parse as it is"),
};

} // namespace

const ParamTable ProcessorParseContainerLogNative::sParams{kContainerLogKeys, {}};

bool ProcessorParseContainerLogNative::Init(const Json::Value& config) {
    const CollectionPipelineContext& context = GetContext();
    std::string errorMsg;
    if (!GetOptionalStringParam(config, "SourceKey", mSourceKey, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mSourceKey);
    }
    // Pairs each key with its member so that all flags get the same treatment; when a read fails,
    // the warning names the value the member holds.
    const std::pair<const char*, bool*> flags[] = {
        {"IgnoringStdout", &mIgnoringStdout},
        {"IgnoringStderr", &mIgnoringStderr},
        {"IgnoreParseWarning", &mIgnoreParseWarning},
        {"KeepingSourceWhenParseFail", &mKeepingSourceWhenParseFail},
    };
    for (const auto& [key, flag] : flags) {
        if (!GetOptionalBoolParam(config, key, *flag, errorMsg)) {
            DefaultParamWithWarning(context, sName, errorMsg, *flag);
        }
    }
    mOutFailedEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_OUT_FAILED_EVENTS_TOTAL);
    mParseStdoutTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_PARSE_STDOUT_TOTAL);
    mParseStderrTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_PARSE_STDERR_TOTAL);
    return true;
}

bool ProcessorParseContainerLogNative::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<LogEvent>();
}

void ProcessorParseContainerLogNative::Process(PipelineEventGroup& logGroup) {
    if (logGroup.GetEvents().empty()) {
        return;
    }
    const StringView mark = logGroup.GetMetadata(EventGroupMetaKey::CONTAINER_LOG_FORMAT);
    // Groups of any other format, or with no format set, pass through unchanged and uncounted.
    if (mark != CriTextMark && mark != JsonFileMark) {
        return;
    }
    // Lives for one call only, which keeps concurrent calls apart and lets the counters be raised
    // once a group instead of once a line.
    Tally tally;
    RetainEvents(logGroup, [&](PipelineEventPtr& entry) { return ParseEventLine(mark, entry, logGroup, tally); });
    AddCounter(mOutFailedEventsTotal, tally.failed);
    AddCounter(mParseStdoutTotal, tally.stdoutLines);
    AddCounter(mParseStderrTotal, tally.stderrLines);
}

// Events that are no log events, or that lack the source key, stay as they are and count as
// neither parsed nor failed. The returned value and `error` are independent: a line of an ignored
// stream is dropped without an error, while a line that fails to parse is counted as failed even
// when it is kept.
bool ProcessorParseContainerLogNative::ParseEventLine(StringView mark,
                                                      PipelineEventPtr& entry,
                                                      PipelineEventGroup& group,
                                                      Tally& tally) const {
    if (!IsSupportedEvent(entry)) {
        return true;
    }
    LogEvent& event = entry.Cast<LogEvent>();
    const auto found = event.FindContent(mSourceKey);
    if (found == event.end()) {
        return true;
    }
    const StringView line = found->second;
    ParseError error = ParseError::kNone;
    StringView errorField;
    const bool keep = mark == CriTextMark ? ParseCriTextLine(event, line, error, errorField, group, tally)
                                          : ParseJsonFileLine(event, line, error, errorField, group, tally);
    if (error != ParseError::kNone) {
        ++tally.failed;
        // The failure has been counted by now, so silencing the warning never changes the metric.
        // Testing the alarm level first also spares building the message when it would not be
        // sent.
        if (!mIgnoreParseWarning && GetContext().GetAlarm().IsLowLevelAlarmValid()) {
            ReportParseFailure(mark, error, errorField, line);
        }
    }
    return keep;
}

// Cuts the line at its first two spaces and takes the time as it stands, without checking its
// form. In "T1 stdout P abc" the spaces are at 2 and 9, so the time is "T1", the stream is bytes 3
// to 8, the tag is at 10 and the text starts at 12.
bool ProcessorParseContainerLogNative::ParseCriTextLine(LogEvent& event,
                                                        StringView line,
                                                        ParseError& error,
                                                        StringView& errorField,
                                                        PipelineEventGroup& group,
                                                        Tally& tally) const {
    const size_t t = line.find(' ');
    if (t == StringView::npos) {
        error = ParseError::kNoTime;
        return mKeepingSourceWhenParseFail;
    }
    const size_t s = line.find(' ', t + 1);
    if (s == StringView::npos) {
        error = ParseError::kNoSource;
        return mKeepingSourceWhenParseFail;
    }
    const StringView stream = line.substr(t + 1, s - t - 1);
    if (stream == kStdout) {
        // Counted before the ignore test, so the stream counters include the lines that are
        // dropped.
        ++tally.stdoutLines;
        if (mIgnoringStdout) {
            return false;
        }
    } else if (stream == kStderr) {
        ++tally.stderrLines;
        if (mIgnoringStderr) {
            return false;
        }
    } else {
        error = ParseError::kBadCriSource;
        errorField = stream;
        return mKeepingSourceWhenParseFail;
    }
    bool tagged = false;
    bool partial = false;
    // A tag counts only as a single letter followed by a space; otherwise everything behind the
    // stream is text. The length test comes first because the line may end right after the
    // stream's space.
    if (s + 2 < line.size() && (line[s + 1] == 'P' || line[s + 1] == 'F') && line[s + 2] == ' ') {
        tagged = true;
        partial = line[s + 1] == 'P';
    }
    const StringView text = line.substr(tagged ? s + 3 : s + 1);
    SetCriFields(event, line.substr(0, t), stream, partial, text);
    // Set once a group, at the first partial line that is kept: a partial line of an ignored
    // stream has returned earlier and leaves the group unmarked.
    if (partial && !tally.partialMarked) {
        group.SetMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG, ProcessorMergeMultilineLogNative::PartialLineKey);
        tally.partialMarked = true;
    }
    return true;
}

void ProcessorParseContainerLogNative::SetCriFields(
    LogEvent& event, StringView time, StringView source, bool partial, StringView text) const {
    // All values are stored as views into the line, so its bytes must outlive the event. With the
    // default source key, the text replaces the whole line under "content"; under another source
    // key the line stays beside the new fields.
    event.SetContentNoCopy(kTimeKey, time);
    event.SetContentNoCopy(kSourceKey, source);
    if (partial) {
        event.SetContentNoCopy(ProcessorMergeMultilineLogNative::PartialLineKey, StringView("", 0));
    }
    event.SetContentNoCopy(kContentKey, text);
}

// Works in a fixed order: scan, check the stream, decode, store. Decoding in place overwrites the
// line, so every check that may reject it has to come before.
bool ProcessorParseContainerLogNative::ParseJsonFileLine(LogEvent& event,
                                                         StringView line,
                                                         ParseError& error,
                                                         StringView& errorField,
                                                         PipelineEventGroup& group,
                                                         Tally& tally) const {
    JsonFileLine members;
    size_t logBegin = 0;
    size_t logEnd = 0;
    bool escaped = false;
    // The whole line is checked before a byte of it is decoded: a rejected line keeps
    // what the file held.
    if (!ScanJsonFileLine(line, members, logBegin, logEnd, escaped)) {
        error = ParseError::kBadJson;
        return mKeepingSourceWhenParseFail;
    }
    if (members.stream == kStdout) {
        ++tally.stdoutLines;
        if (mIgnoringStdout) {
            return false;
        }
    } else if (members.stream == kStderr) {
        ++tally.stderrLines;
        if (mIgnoringStderr) {
            return false;
        }
    } else {
        // A line without a stream member ends up here too, with an empty stream: the scan does not
        // insist that each of the three names occurs.
        error = ParseError::kBadJsonSource;
        errorField = members.stream;
        return mKeepingSourceWhenParseFail;
    }
    if (line.size() < (logEnd - logBegin) + members.time.size() + 6) {
        error = ParseError::kTooShort;
        return mKeepingSourceWhenParseFail;
    }
    StringView log = line.substr(logBegin, logEnd - logBegin);
    // Without a backslash the encoded bytes are already the text and the view is used directly.
    // For the others, tally.block remembers the block found last, so that neighbouring lines of
    // the same block need no new lookup.
    if (escaped) {
        // Decoded where the line lies when that is the group's own memory and the line
        // is replaced by its text; a line that stays under another source key, or that
        // is viewed from elsewhere, is decoded in a copy of its log member.
        const bool inPlace = mSourceKey == kContentKey
            && (Within(log, tally.block) || Within(log, tally.block = group.GetSourceBuffer()->FindBlock(log.data())));
        if (inPlace) {
            char* data = const_cast<char*>(line.data());
            // The decoder returns an end position counted from the start of the line, hence the
            // subtraction. It writes only inside the log member, so the time and stream views into
            // the same line stay valid wherever those members stand.
            log = StringView(log.data(), DecodeJsonString(data, logBegin, logEnd, line.size()) - logBegin);
        } else {
            // A copy of the encoded length is large enough, because no escape decodes to more
            // bytes than it takes up.
            const StringBuffer copy = group.GetSourceBuffer()->CopyString(log);
            log = StringView(copy.data, DecodeJsonString(copy.data, 0, log.size(), log.size()));
        }
    }
    // Done after decoding, since the line feed is usually written as an escape. Just one is
    // removed: a text ending in two keeps the first.
    if (!log.empty() && log.back() == '\n') {
        log.remove_suffix(1);
    }
    event.SetContent(kTimeKey, members.time);
    event.SetContent(kSourceKey, members.stream);
    event.SetContentNoCopy(kContentKey, log);
    return true;
}

// A strict scanner for this one shape, not a general JSON parser: an unknown name, a value that is
// no string or anything behind the closing brace rejects the line. Each turn of the loop reads one
// member or the closing brace, and each step checks the end of the line before reading on.
bool ProcessorParseContainerLogNative::ScanJsonFileLine(
    StringView line, JsonFileLine& members, size_t& logBegin, size_t& logEnd, bool& logEscaped) {
    const size_t size = line.size();
    if (size == 0 || line.front() != '{' || line.back() != '}') {
        return false;
    }
    members = JsonFileLine();
    logBegin = logEnd = 0;
    logEscaped = false;
    enum class Name { kLog, kStream, kTime };
    size_t i = 1;
    size_t count = 0;
    while (true) {
        i = SkipSpaces(line, i);
        if (i >= size) {
            return false;
        }
        if (line[i] == '}') {
            return i == size - 1;
        }
        if (line[i] != '"') {
            return false;
        }
        ++i;
        const StringView rest = line.substr(i);
        Name name;
        // The closing quote is part of the comparison, so a longer name such as "logs" does not
        // match, and the index moves past the quote together with the name.
        if (rest.substr(0, 4) == "log\"") {
            name = Name::kLog;
            i += 4;
        } else if (rest.substr(0, 7) == "stream\"") {
            name = Name::kStream;
            i += 7;
        } else if (rest.substr(0, 5) == "time\"") {
            name = Name::kTime;
            i += 5;
        } else {
            return false;
        }
        i = SkipSpaces(line, i);
        if (i >= size || line[i] != ':') {
            return false;
        }
        i = SkipSpaces(line, i + 1);
        if (i >= size || line[i] != '"') {
            return false;
        }
        const size_t begin = ++i;
        bool escaped = false;
        while (true) {
            if (i >= size) {
                return false;
            }
            const char c = line[i];
            if (c == '"') {
                break;
            }
            if (c == '\\') {
                // The stream and time are used undecoded, so a backslash is allowed in the log
                // alone. Skipping two bytes keeps an escaped quote from ending the value, and
                // guarantees DecodeJsonString a byte behind every backslash. Which escape it is
                // does not matter here.
                if (name != Name::kLog || i + 1 >= size) {
                    return false;
                }
                escaped = true;
                i += 2;
                continue;
            }
            ++i;
        }
        const size_t end = i++;
        // A repeated name overwrites the earlier value, and for the log its bounds and escape flag
        // change together. Three members may thus be log, log and stream, which leaves the time
        // empty.
        switch (name) {
            case Name::kLog:
                logBegin = begin;
                logEnd = end;
                logEscaped = escaped;
                members.log = line.substr(begin, end - begin);
                break;
            case Name::kStream:
                members.stream = line.substr(begin, end - begin);
                break;
            case Name::kTime:
                members.time = line.substr(begin, end - begin);
                break;
        }
        i = SkipSpaces(line, i);
        if (i >= size) {
            return false;
        }
        // The first two members need a comma and something behind it, so an object that closes
        // right after its second member is refused here. Behind the third no comma is taken; if
        // one is there, the next turn rejects it.
        if (++count <= 2) {
            if (line[i] != ',' || i + 1 >= size) {
                return false;
            }
            ++i;
        }
    }
}

// Returns the position behind the last decoded byte, counted from `line`; it equals the length
// only when `begin` is 0. The range must have passed ScanJsonFileLine, as the byte behind a
// backslash is read without a check. The write index never overtakes the read index, which is what
// makes decoding in place possible.
size_t ProcessorParseContainerLogNative::DecodeJsonString(char* line, size_t begin, size_t end, size_t lineSize) {
    size_t r = begin;
    size_t w = begin;
    while (r < end) {
        const char c = line[r];
        if (c != '\\') {
            line[w++] = line[r++];
            continue;
        }
        const char e = line[r + 1];
        // Zero means that no one-letter escape matched, which is unambiguous because none of them
        // decodes to a zero byte.
        char simple = 0;
        switch (e) {
            case '"':
            case '\\':
            case '/':
                simple = e;
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            default:
                break;
        }
        if (simple != 0) {
            line[w++] = simple;
            r += 2;
            continue;
        }
        // The bound is the whole line rather than `end`, but a sequence cut short by the closing
        // quote still fails, as the quote is no hex digit. It is then kept as written.
        if (e == 'u' && r + 6 <= lineSize) {
            uint32_t cp = 0;
            bool hex = true;
            for (size_t k = 2; k < 6; ++k) {
                const int v = HexDigitValue(line[r + k]);
                if (v < 0) {
                    hex = false;
                    break;
                }
                cp = (cp << 4) | static_cast<uint32_t>(v);
            }
            if (hex) {
                // Halves of a surrogate pair are never combined: each is U+FFFD.
                if (cp >= 0xD800 && cp <= 0xDFFF) {
                    cp = 0xFFFD;
                }
                // Writes the code point as UTF-8. Four hex digits end at 0xFFFF, so three bytes
                // are enough: 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
                if (cp < 0x80) {
                    line[w++] = static_cast<char>(cp);
                } else if (cp < 0x800) {
                    line[w++] = static_cast<char>(0xC0 | (cp >> 6));
                    line[w++] = static_cast<char>(0x80 | (cp & 0x3F));
                } else {
                    line[w++] = static_cast<char>(0xE0 | (cp >> 12));
                    line[w++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                    line[w++] = static_cast<char>(0x80 | (cp & 0x3F));
                }
                r += 6;
                continue;
            }
        }
        // An escape without a meaning stays as it was, backslash and all.
        line[w++] = line[r++];
        line[w++] = line[r++];
    }
    return w;
}

// Builds one text for both the local log and the pipeline alarm. Only the two source errors fill
// `errorField`; for the others it is empty and not printed.
void ProcessorParseContainerLogNative::ReportParseFailure(StringView mark,
                                                          ParseError error,
                                                          StringView errorField,
                                                          StringView line) const {
    const StringView excerpt = QuotedRecord(GetContext(), line);
    const StringView field = QuotedRecord(GetContext(), errorField);
    std::string text;
    switch (error) {
        case ParseError::kNoTime:
            text = "time field cannot be found in log line.";
            break;
        case ParseError::kNoSource:
            text = "source field cannot be found in log line.";
            break;
        case ParseError::kBadCriSource:
            text.append("source field not valid").append("\tsource:").append(field);
            break;
        case ParseError::kBadJson:
            text = "docker stdout json log line is not a valid json obejct.";
            break;
        case ParseError::kBadJsonSource:
            text.append("source field cannot be found in log line.").append("sourceValue:\t").append(field);
            break;
        case ParseError::kTooShort:
            text = "unexpected error: the original log line length is smaller than the sum of parsed fields.";
            break;
        // Leaves before anything is logged or sent, so a call without an error has no effect.
        case ParseError::kNone:
            return;
    }
    text.append("\tfirst 1KB log:").append(excerpt);
    const CollectionPipelineContext& context = GetContext();
    LOG_WARNING(sLogger,
                ("failed to parse log line, errorMsg", text)("container runtime", mark)("processor", sName)(
                    "config", context.GetConfigName()));
    SendPipelineAlarm(context,
                      PARSE_LOG_FAIL_ALARM,
                      "failed to parse log line, error: " + text + "\tcontainer runtime: " + std::string(mark)
                          + "\tprocessor: " + sName + "\tconfig: " + context.GetConfigName());
}

} // namespace ferrow
