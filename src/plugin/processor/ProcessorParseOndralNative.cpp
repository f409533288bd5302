/*
 * Parses lines that open with a bracketed time stamp, followed by more bracketed fields and
 * tab-separated key:value pairs. For each event ParseEvent first obtains the time through
 * ParseTime and fails the event without one, or drops it when it is too old. Only then does it set
 * the event's timestamp, add the fields and pairs, and store the time in microseconds as a further
 * content. The group state carries the last parsed date-time from line to line, so that a run of
 * lines from the same second costs one full parse. Most contents are views into the line itself.
 */
#include "plugin/processor/ProcessorParseOndralNative.h"

#include <json/json.h>

#include <charconv>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "common/ParamExtractor.h"
#include "common/StringTools.h"
#include "common/Strptime.h"
#include "common/TimeUtil.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "monitor/AlarmManager.h"
#include "monitor/MonitorClock.h"
#include "plugin/processor/ParseFailureReport.h"

namespace ferrow {

namespace {

constexpr char kDateTimeFormat[] = "%Y-%m-%d %H:%M:%S";
// Serves only as the format named in the warning; the fraction itself is read on its own with
// "%f".
constexpr char kFractionFormat[] = "%Y-%m-%d %H:%M:%S.%f";
constexpr char kEpochFormat[] = "%s";
constexpr char kTimeStage[] = "parse ondral log time";
constexpr char kFractionStage[] = "parse ondral log time microsecond";
// The closed bracket fields looked at, the time stamp included.
constexpr size_t kMaxBracketFields = 10;
// A signed 64-bit number takes at most 20 characters with its sign, which leaves room for the
// closing NUL.
constexpr size_t kMicrotimeBlock = 24;

// True for an empty field too, since no byte is refused.
bool AllOf(StringView field, bool (*accept)(char)) {
    for (char c : field) {
        if (!accept(c)) {
            return false;
        }
    }
    return true;
}

bool IsUpperLetter(char c) {
    return c >= 'A' && c <= 'Z';
}

} // namespace

// Reads the alarm setting and the clock once, so that all lines of a group are judged against the
// same moment. The cached prefix is a view into an earlier line of the group, so the state must
// not outlive the Process call.
struct ProcessorParseOndralNative::GroupState : LineParseState {
    GroupState(PipelineEventGroup& group, const CommonParserOptions& options)
        : LineParseState(group, options),
          mReportEnabled(AppConfig::GetInstance()->GetLogParseAlarmValid()),
          mNow(MonitorNowSeconds()) {}

    bool mReportEnabled;
    int64_t mNow;
    // The date-time text of the last full parse (the bytes the parse consumed) and its
    // seconds, adjusted: consecutive lines of one second skip the date-time parse.
    StringView mCachedPrefix;
    // Meaningful only while mCachedPrefix is not empty.
    int64_t mCachedSeconds = 0;
};

namespace {

constexpr ParamSpec kOndralParserKeys[] = {
    Required("SourceKey", ParamKind::kString, "field holding the line"),
    Optional("Timezone",
             ParamKind::kString,
             "host local time",
             "zone of the line's date and time, as \"GMT+08:00\""),
};
constexpr const ParamTable* kOndralParserParts[] = {&CommonParserOptions::sParams};

} // namespace

const ParamTable ProcessorParseOndralNative::sParams{kOndralParserKeys, kOndralParserParts};

bool ProcessorParseOndralNative::Init(const Json::Value& config) {
    if (!InitSourceKey(config)) {
        return false;
    }
    std::string errorMsg;
    // Seconds that ParseTime takes off a parsed date-time. A Timezone that cannot be used is
    // reported but does not make Init fail.
    mTimezoneAdjustment = 0;
    if (!GetOptionalStringParam(config, "Timezone", mTimezone, errorMsg)) {
        IgnoreParamWithWarning(*mContext, sName, errorMsg);
    } else if (!ParseTimeZoneAdjustment(mTimezone, mTimezoneAdjustment)) {
        IgnoreParamWithWarning(*mContext, sName, "string param Timezone is not valid");
    }
    return InitCommonOptions(config, true);
}

void ProcessorParseOndralNative::Process(PipelineEventGroup& group) {
    if (group.GetEvents().empty()) {
        return;
    }
    GroupState state(group, mCommonParserOptions);
    ParseLogEvents(group, mSourceKey, state, mMetrics, [&](LogEvent& event, StringView rawValue) {
        return ParseEvent(state, event, rawValue);
    });
}

bool ProcessorParseOndralNative::ParseEvent(GroupState& state, LogEvent& log, StringView rawValue) const {
    // Has to come before ParseTime, which reads the first byte unchecked. The event is kept and
    // counted as failed.
    if (rawValue.empty()) {
        ++state.mTally.mFailed;
        return true;
    }

    const CollectionPipelineContext& context = GetContext();
    AlarmManager& alarms = context.GetAlarm();
    int64_t microseconds = 0;
    const int64_t seconds = ParseTime(state, rawValue, microseconds);
    // ParseTime returns 0 when it finds no time, so this one test covers failures as well as times
    // at or before the epoch.
    if (seconds < 1) {
        const StringView excerpt = QuotedRecord(context, rawValue);
        // The report setting silences only the local warning here, whereas for outdated lines
        // below it silences the alarm as well.
        if (state.mReportEnabled && alarms.IsLowLevelAlarmValid()) {
            LOG_WARNING(sLogger,
                        ("discard error timeformat log", excerpt)("parsed time", seconds)(
                            "project", context.GetProjectName())("logstore", context.GetLogstoreName())("file",
                                                                                                        state.mFile));
        }
        std::string alarm(excerpt);
        alarm.append(" $ ").append(std::to_string(seconds));
        SendPipelineAlarm(context, PARSE_TIME_FAIL_ALARM, alarm);
        ++state.mTally.mFailed;
        return FinishParsedEvent(mCommonParserOptions, state, log, mSourceKey, rawValue, false, false);
    }

    // The limit itself still passes: with an interval of 60, a gap of 60 is kept and 61 is
    // dropped. A time ahead of the clock gives a negative gap and passes too. The drop is final,
    // as FinishParsedEvent is not asked.
    if (FLAGS_quenlo_discard_old_data && state.mNow - seconds > FLAGS_quenlo_discard_interval) {
        if (state.mReportEnabled) {
            const StringView excerpt = QuotedRecord(context, rawValue);
            if (alarms.IsLowLevelAlarmValid()) {
                LOG_WARNING(sLogger,
                            ("drop log event",
                             "log time falls more than " + std::to_string(FLAGS_quenlo_discard_interval)
                                 + " secs behind current time")("log time", seconds)("gap", state.mNow - seconds)(
                                "project", context.GetProjectName())("logstore", context.GetLogstoreName())(
                                "config", context.GetConfigName())("file", state.mFile));
            }
            std::string alarm("logTime: ");
            alarm.append(std::to_string(seconds)).append(", log:").append(excerpt);
            SendPipelineAlarm(context, OUTDATED_LOG_ALARM, alarm);
        }
        ++state.mTally.mHistoryFailure;
        ++state.mTally.mDiscarded;
        return false;
    }

    // The remainder is the part below one second, turned into nanoseconds: 1700000000123456 gives
    // 123456, then 123456000. The largest result, 999999000, fits in 32 bits.
    log.SetTimestamp(seconds, static_cast<uint32_t>(microseconds % 1000000 * 1000));
    bool sourceOverwritten = false;
    AddBracketFieldsAndPairs(log, rawValue, sourceOverwritten);
    // The digits go into the group's buffer because the content refers to them without a copy. One
    // byte is held back from to_chars for the NUL, which the content's length leaves out.
    char* microtime = state.mBuffer.Allocate(kMicrotimeBlock);
    const auto written = std::to_chars(microtime, microtime + kMicrotimeBlock - 1, microseconds);
    *written.ptr = '\0';
    log.SetContentNoCopy(kMicrotimeKey, StringView(microtime, static_cast<size_t>(written.ptr - microtime)));
    ++state.mTally.mSuccessful;
    return FinishParsedEvent(mCommonParserOptions, state, log, mSourceKey, rawValue, true, sourceOverwritten);
}

// Returns the seconds, or 0 when the line has no readable time, and then leaves `microseconds` as
// it was. The line must not be empty.
int64_t ProcessorParseOndralNative::ParseTime(GroupState& state, StringView line, int64_t& microseconds) const {
    if (line[0] != '[') {
        return 0;
    }
    const size_t close = line.find(']', 1);
    // A "1" after the bracket selects epoch seconds, as in "[1700000000]"; anything else, as in
    // "[2024-05-01 10:00:00.123456]", is read as date and time. Epoch seconds do not depend on a
    // zone, so no adjustment is applied to them.
    if (line.size() > 1 && line[1] == '1') {
        if (close == StringView::npos) {
            WarnTime(kTimeStage, line, nullptr);
            return 0;
        }
        TimeSpec time;
        int32_t fractionLength = 0;
        // The digits end at the bracket, so the reading stays inside the line.
        if (Strptime(line.data() + 1, kEpochFormat, time, fractionLength, -1) != line.data() + close) {
            // Reached when the conversion fails and also when it stops short of the bracket, as a
            // null end pointer differs from the bracket's address too.
            WarnTime(kTimeStage, line, kEpochFormat);
            return 0;
        }
        microseconds = time.tv_sec * 1000000 + time.tv_nsec / 1000;
        return time.tv_sec;
    }
    if (close == StringView::npos) {
        WarnTime(kTimeStage, line, nullptr);
        return 0;
    }
    // From after "[" through the closing bracket, which stops every conversion.
    const StringView text = line.substr(1, close);
    // The byte after the prefix must not be a digit: had a cached text ended in "10:00:1", the
    // line "10:00:12" would match it and get the wrong second. On a hit only the fraction is
    // parsed again.
    const StringView prefix = state.mCachedPrefix;
    if (!prefix.empty() && text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix
        && !IsDigit(text[prefix.size()])) {
        const int64_t nanoseconds = ParseNanoseconds(line, text, prefix.size());
        microseconds = state.mCachedSeconds * 1000000 + nanoseconds / 1000;
        return state.mCachedSeconds;
    }
    TimeSpec time;
    int32_t fractionLength = 0;
    const char* secondsEnd = Strptime(text.data(), kDateTimeFormat, time, fractionLength, -1);
    if (secondsEnd == nullptr) {
        WarnTime(kTimeStage, line, kDateTimeFormat);
        return 0;
    }
    const size_t consumed = static_cast<size_t>(secondsEnd - text.data());
    const int64_t nanoseconds = ParseNanoseconds(line, text, consumed);
    // Adjusted before the microseconds and the cache are derived from it, so a cache hit needs no
    // further correction.
    const int64_t seconds = time.tv_sec - mTimezoneAdjustment;
    microseconds = seconds * 1000000 + nanoseconds / 1000;
    // Stored only after the date and time were read; a line that fails earlier leaves the previous
    // entry usable.
    state.mCachedPrefix = text.substr(0, consumed);
    state.mCachedSeconds = seconds;
    return seconds;
}

// For "2024-05-01 10:00:00.123456]" secondsEnd is 19 and the size 27, so reading starts at index
// 20. Without a fraction the size is 20 and the test fails. A missing or unreadable fraction gives
// a warning and 0 but does not fail the line.
int64_t ProcessorParseOndralNative::ParseNanoseconds(StringView line, StringView text, size_t secondsEnd) const {
    // One separator byte, then the digits; a bracket right after the seconds means
    // there is no fraction, and nothing past the bracket is read.
    if (secondsEnd + 1 < text.size()) {
        TimeSpec fraction;
        int32_t fractionLength = 0;
        if (Strptime(text.data() + secondsEnd + 1, "%f", fraction, fractionLength, -1) != nullptr) {
            return fraction.tv_nsec;
        }
    }
    WarnTime(kFractionStage, line, kFractionFormat);
    return 0;
}

// A null `format` means the closing bracket was not found, so no format was tried. This writes
// only to the local log; counting and the alarm are left to ParseEvent.
void ProcessorParseOndralNative::WarnTime(const char* stage, StringView line, const char* format) const {
    if (!GetContext().GetAlarm().IsLowLevelAlarmValid()) {
        return;
    }
    if (format == nullptr) {
        LOG_WARNING(sLogger, (stage, "fail")("string", QuotedRecord(GetContext(), line)));
    } else {
        LOG_WARNING(sLogger, (stage, "fail")("string", QuotedRecord(GetContext(), line))("timeformat", format));
    }
}

// Works in two passes: bracket fields first, then the pairs behind the last closed field. In
// "[time]\t[ERROR]\t[123]\t[a/b.cpp:45]\tk:v" the fields end at the bracket before "k", and the
// pass over the pairs starts at the tab that follows. The line must not be empty, because the
// second loop ends only on reaching its size exactly.
void ProcessorParseOndralNative::AddBracketFieldsAndPairs(LogEvent& event,
                                                          StringView line,
                                                          bool& sourceOverwritten) const {
    const size_t size = line.size();
    // A "]" closes the field opened by the last "[" when a tab, a newline or the end
    // follows it; a "]\t" not followed by "[" ends the fields.
    StringView fields[kMaxBracketFields];
    size_t closed = 0;
    size_t fieldStart = StringView::npos;
    size_t lastClose = StringView::npos;
    for (size_t i = 0; i < size; ++i) {
        if (line[i] == '[') {
            // A later "[" restarts the field, so "[a[b]" followed by a tab yields "b".
            fieldStart = i + 1;
            continue;
        }
        if (line[i] != ']' || fieldStart == StringView::npos) {
            continue;
        }
        const bool atEnd = i + 1 == size;
        // Such a bracket belongs to the field's text: "[a]b]" followed by a tab yields "a]b".
        if (!atEnd && line[i + 1] != '\t' && line[i + 1] != '\n') {
            continue;
        }
        fields[closed++] = line.substr(fieldStart, i - fieldStart);
        lastClose = i;
        fieldStart = StringView::npos;
        // Stopping at the maximum keeps `closed` inside the array. The end tests come before the
        // reads of the next bytes, so nothing past the line is looked at.
        if (closed == kMaxBracketFields || atEnd || (line[i + 1] == '\t' && (i + 2 == size || line[i + 2] != '['))) {
            break;
        }
    }

    // The first field is the time stamp.
    bool level = false;
    bool thread = false;
    bool file = false;
    // Fields are told apart by their content, not their position, and the first match of each kind
    // wins. A second all-digit field is ignored, while "1.5" is taken as the file because of its
    // dot.
    for (size_t k = 1; k < closed && !(level && thread && file); ++k) {
        const StringView field = fields[k];
        if (!level && AllOf(field, IsUpperLetter)) {
            event.SetContentNoCopy(kLevelKey, field);
            level = true;
        } else if (!thread && AllOf(field, IsDigit)) {
            event.SetContentNoCopy(kThreadKey, field);
            thread = true;
        } else if (!file && !field.empty() && field.find_first_of("./") != StringView::npos) {
            // Split at the first colon: "a/b.cpp:45" gives "a/b.cpp" and "45".
            const size_t colon = field.find(':');
            if (colon == StringView::npos) {
                event.SetContentNoCopy(kFileKey, field);
            } else {
                event.SetContentNoCopy(kFileKey, field.substr(0, colon));
                event.SetContentNoCopy(kLineKey, field.substr(colon + 1));
            }
            file = true;
        }
    }

    // Pairs: tab-separated segments after the last field; the first segment's key
    // starts at the start of the line.
    size_t segmentStart = 0;
    size_t colon = StringView::npos;
    // With no closed field the scan starts behind the opening "[" that ParseTime required. It runs
    // up to and including j == size, so that the last segment is added without a tab after it.
    for (size_t j = lastClose == StringView::npos ? 1 : lastClose + 1;; ++j) {
        if (j == size || line[j] == '\t') {
            // A segment without a colon adds nothing.
            if (colon != StringView::npos) {
                const StringView key = line.substr(segmentStart, colon - segmentStart);
                event.AppendContentNoCopy(key, line.substr(colon + 1, j - colon - 1));
                if (key == mSourceKey) {
                    sourceOverwritten = true;
                }
            }
            if (j == size) {
                break;
            }
            segmentStart = j + 1;
            colon = StringView::npos;
        } else if (line[j] == ':' && colon == StringView::npos) {
            // Only the first colon separates, so "start:10:30" gives the key "start" and the value
            // "10:30".
            colon = j;
        }
    }
}

} // namespace ferrow
