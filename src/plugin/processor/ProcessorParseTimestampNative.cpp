/*
 * Reads a time text from one field of each log event and makes it the event's timestamp, dropping
 * events that are too old. Init picks a shortcut from the shape of the format, and Process walks
 * the group with one GroupState. ParseTime first tries to reuse the seconds of the last full parse
 * when the text starts with the same bytes, and otherwise calls FullParse, which runs the whole
 * format and records a new prefix. The two must agree on where that prefix ends, since ParseTime
 * takes what follows it as the fraction or as ignorable text. Counts are collected locally and
 * added after the loop.
 */
#include "plugin/processor/ProcessorParseTimestampNative.h"

#include <json/json.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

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
#include "monitor/metric_models/MetricConstants.h"
#include "plugin/processor/ParseFailureReport.h"

namespace ferrow {

const std::string ProcessorParseTimestampNative::sName = "processor_parse_timestamp_native";

namespace {

// Fraction digits that `Strptime` keeps; a longer fraction is read but not counted.
constexpr int32_t kMaxFractionDigits = 9;
// Epoch seconds up to this value keep any nine further digits within 64 bits.
constexpr int64_t kMaxEpochSecondsWithFraction = 9223372035;

// Stops at the first other character: "123Z" gives 3, and an empty text gives 0.
inline size_t LeadingDigits(StringView text) {
    size_t n = 0;
    while (n < text.size() && IsDigit(text[n])) {
        ++n;
    }
    return n;
}

// Digits of the number that ends `text`, leading zeros not counted.
size_t SignificantTrailingDigits(StringView text) {
    // The first loop walks back to the start of the number, the second skips its zeros.
    // "0001700000000" gives 10, and a number of zeros only gives 0.
    size_t start = text.size();
    while (start > 0 && IsDigit(text[start - 1])) {
        --start;
    }
    while (start < text.size() && text[start] == '0') {
        ++start;
    }
    return text.size() - start;
}

// Whether a conversion of `format` sets the year ("%s" gives whole epoch seconds).
bool FormatSetsYear(const std::string& format) {
    if (format == "%s") {
        return true;
    }
    for (size_t i = 0; i + 1 < format.size(); ++i) {
        if (format[i] != '%') {
            continue;
        }
        // The E and O modifiers stand between '%' and the conversion letter, so "%Ey" is judged by
        // its 'y'. For "%%Y" the index moves onto the second '%', and the 'Y' after it is passed
        // over as plain text.
        size_t conversion = i + 1;
        if ((format[conversion] == 'E' || format[conversion] == 'O') && conversion + 1 < format.size()) {
            ++conversion;
        }
        if (std::strchr("YyCDFcx", format[conversion]) != nullptr) {
            return true;
        }
        // Also steps over the second '%' of "%%".
        i = conversion;
    }
    return false;
}

// Returns now minus then, held at the limits of 64 bits. Subtracting a negative value can only
// overflow upwards and a positive one only downwards, so the sign of `then` picks the limit.
// Without this, an extreme parsed time would be undefined behaviour in the age check.
int64_t SaturatingGap(int64_t now, int64_t then) {
    int64_t gap = 0;
    if (__builtin_sub_overflow(now, then, &gap)) {
        return then < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return gap;
}

// A NUL-terminated copy of a view for the C-string parser: on the stack for the
// usual short time texts, on the heap beyond.
class TerminatedText {
public:
    explicit TerminatedText(StringView text) {
        // The comparison is strict to leave room for the terminator: 127 characters fit into the
        // local array, 128 go to the heap.
        if (text.size() < sizeof(mLocal)) {
            if (!text.empty()) {
                std::memcpy(mLocal, text.data(), text.size());
            }
            mLocal[text.size()] = '\0';
            mData = mLocal;
        } else {
            mLong.assign(text.data(), text.size());
            mData = mLong.c_str();
        }
    }
    // mData may point into the object's own mLocal, so a member-wise copy would point into the
    // object it was copied from.
    TerminatedText(const TerminatedText&) = delete;
    TerminatedText& operator=(const TerminatedText&) = delete;

    const char* c_str() const { return mData; }

private:
    char mLocal[128];
    std::string mLong;
    const char* mData = nullptr;
};

} // namespace

// What one call of Process remembers of its last full parse: the result, and the part
// of the text before the fraction that a following text must repeat to share it.
struct ProcessorParseTimestampNative::GroupState {
    // The seconds have the zone offset already subtracted, so a text that reuses them must not
    // subtract it again.
    TimeSpec last;
    // A view into the value of an earlier event, not a copy, so those bytes must stay in place
    // until the loop ends. Empty means there is nothing to reuse.
    StringView prefix;
    // "%s" only: the prefix ends at the tenth significant digit, so digits after it
    // are the fraction.
    bool epochFraction = false;
};

namespace {

constexpr ParamSpec kTimestampParserKeys[] = {
    Required("SourceKey", ParamKind::kString, "field holding the time text"),
    Required("SourceFormat",
             ParamKind::kString,
             "strptime format of the time text, as \"%Y-%m-%d %H:%M:%S\"; %s: epoch seconds"),
    Optional("SourceTimezone",
             ParamKind::kString,
             "host local time",
             "zone of the time text, as \"GMT+08:00\""),
    Optional("SourceYear",
             ParamKind::kInt,
             "-1",
             "year of formats without one: negative takes none, 0 the current year, else that year"),
};

} // namespace

const ParamTable ProcessorParseTimestampNative::sParams{kTimestampParserKeys, {}};

// A missing or mistyped key or format stops the initialisation; problems with the zone or the year
// are only reported. The shortcut is chosen last, from the final format.
bool ProcessorParseTimestampNative::Init(const Json::Value& config) {
    const CollectionPipelineContext& context = GetContext();
    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "SourceKey", mSourceKey, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    if (!GetMandatoryStringParam(config, "SourceFormat", mSourceFormat, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    if (!GetOptionalStringParam(config, "SourceTimezone", mSourceTimezone, errorMsg)) {
        IgnoreParamWithWarning(context, sName, errorMsg);
    } else if (!ParseTimeZoneAdjustment(mSourceTimezone, mLogTimeZoneOffsetSecond)) {
        IgnoreParamWithWarning(context, sName, "string param SourceTimezone is not valid");
    }
    if (!GetOptionalIntParam(config, "SourceYear", mSourceYear, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mSourceYear);
    }
    // Only a warning: Init still succeeds. "%m-%d %H:%M:%S" with a year of -1 ends up here, while
    // a year of 0 or 2024 does not.
    if (mSourceYear < 0 && !FormatSetsYear(mSourceFormat)) {
        // Such a time converts to no positive time, so every event goes as outdated.
        const std::string message
            = "SourceFormat has no year and SourceYear is negative: every event will be discarded as outdated";
        LOG_WARNING(context.GetLogger(),
                    ("problem encountered in config parsing", message)("module", sName)("config",
                                                                                      context.GetConfigName()));
        context.GetAlarm().SendAlarm(CATEGORY_CONFIG_ALARM,
                                     message + ", module: " + sName + ", config: " + context.GetConfigName(),
                                     context.GetRegion(),
                                     context.GetProjectName(),
                                     context.GetConfigName(),
                                     context.GetLogstoreName());
    }

    // A shortcut is possible only when the part that varies comes last. "%H:%M:%S.%f" ends with
    // the fraction and gets kFraction. "%H:%M:%S.%f %d" has a field behind it that a shared prefix
    // would not cover, so it gets kNone and is parsed in full each time.
    const size_t fraction = mSourceFormat.find("%f");
    if (mSourceFormat == "%s") {
        mShortcut = Shortcut::kEpoch;
    } else if (fraction == std::string::npos) {
        mShortcut = Shortcut::kWhole;
    } else if (fraction + 2 == mSourceFormat.size()) {
        mShortcut = Shortcut::kFraction;
    } else {
        mShortcut = Shortcut::kNone;
    }

    mDiscardedEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_DISCARDED_EVENTS_TOTAL);
    mOutFailedEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_OUT_FAILED_EVENTS_TOTAL);
    mOutKeyNotFoundEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_OUT_KEY_NOT_FOUND_EVENTS_TOTAL);
    mOutSuccessfulEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_OUT_SUCCESSFUL_EVENTS_TOTAL);
    mHistoryFailureTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_HISTORY_FAILURE_TOTAL);
    return true;
}

bool ProcessorParseTimestampNative::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<LogEvent>();
}

void ProcessorParseTimestampNative::SetClock(WallClock clock) {
    mClock = OrSystemClock(std::move(clock));
}

// Removes outdated events only. An event of another type, without the source field or with an
// unreadable time stays in the group with its timestamp untouched and is just counted.
void ProcessorParseTimestampNative::Process(PipelineEventGroup& logGroup) {
    EventsContainer& events = logGroup.MutableEvents();
    if (events.empty() || mSourceKey.empty() || mSourceFormat.empty()) {
        return;
    }
    const StringView file = logGroup.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH);
    // Read once, so that all events of the group are measured against the same moment.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
    const bool discardOld = FLAGS_quenlo_discard_old_data;
    const int64_t discardInterval = FLAGS_quenlo_discard_interval;

    GroupState state;
    // Counted here and added once per group.
    uint64_t failed = 0;
    uint64_t keyNotFound = 0;
    uint64_t successful = 0;
    uint64_t outdated = 0;
    size_t kept = 0;
    // Compacts the container in place: `kept` is the next free slot and never passes `i`. If the
    // second of three events is outdated, the third moves to index 1 and the size becomes 2. The
    // order of the remaining events does not change.
    for (size_t i = 0; i < events.size(); ++i) {
        PipelineEventPtr& event = events[i];
        bool keep = true;
        if (!event) {
            // An entry another processor emptied stays as it is.
        } else if (!IsSupportedEvent(event)) {
            ++failed;
        } else {
            LogEvent& log = event.Cast<LogEvent>();
            const auto content = log.FindContent(mSourceKey);
            if (content == log.end()) {
                ++keyNotFound;
            } else {
                TimeSpec time;
                const StringView text = content->second;
                if (!ParseTime(text, state, time)) {
                    ++failed;
                    ReportParseFailure(text, file);
                } else if (time.tv_sec <= 0 || (discardOld && SaturatingGap(now, time.tv_sec) > discardInterval)) {
                    ReportOutdated(time.tv_sec, now, file);
                    ++outdated;
                    keep = false;
                } else {
                    log.SetTimestamp(time.tv_sec, static_cast<uint32_t>(time.tv_nsec));
                    ++successful;
                }
            }
        }
        if (keep) {
            // Skips moving an entry onto itself while nothing has been removed yet.
            if (kept != i) {
                events[kept] = std::move(event);
            }
            ++kept;
        }
    }
    events.resize(kept);

    auto add = [](const CounterPtr& counter, uint64_t amount) {
        if (amount != 0) {
            AddCounter(counter, amount);
        }
    };
    add(mOutFailedEventsTotal, failed);
    add(mOutKeyNotFoundEventsTotal, keyNotFound);
    add(mOutSuccessfulEventsTotal, successful);
    // An outdated event counts both as a history failure and as a discarded event.
    add(mHistoryFailureTotal, outdated);
    add(mDiscardedEventsTotal, outdated);
}

// The result must equal that of FullParse for the same text; the shortcuts only save work.
// Whenever the bytes behind the prefix could change the seconds, the text is parsed in full.
bool ProcessorParseTimestampNative::ParseTime(StringView text, GroupState& state, TimeSpec& time) const {
    const StringView prefix = state.prefix;
    if (prefix.empty() || text.size() < prefix.size() || std::memcmp(text.data(), prefix.data(), prefix.size()) != 0) {
        return FullParse(text, state, time);
    }
    const StringView rest = text.substr(prefix.size());
    const bool restIsNumber = !rest.empty() && IsDigit(rest[0]);
    // Parses only the bytes behind the prefix and takes the seconds from the last full parse. The
    // year argument is -1 because "%f" has no use for one.
    auto readFraction = [&] {
        const TerminatedText copy(rest);
        TimeSpec fraction;
        int32_t fractionLength = 0;
        if (Strptime(copy.c_str(), "%f", fraction, fractionLength, -1) == nullptr) {
            return false;
        }
        time.tv_sec = state.last.tv_sec;
        time.tv_nsec = fraction.tv_nsec;
        return true;
    };
    switch (mShortcut) {
        case Shortcut::kFraction:
            // Fails for a text without digits there, as the full format would.
            return readFraction();
        case Shortcut::kEpoch:
            // Without a further digit the number ended with the prefix, so the seconds are the
            // same and there is no fraction.
            if (!restIsNumber) {
                time = {state.last.tv_sec, 0};
                return true;
            }
            // After "1700000000" a text "1700000000456" leaves "456", which is the fraction. If
            // the prefix is a shorter number, more digits would make it another number of seconds,
            // so epochFraction must be set. More than nine digits also go to the full parse.
            if (state.epochFraction && LeadingDigits(rest) <= static_cast<size_t>(kMaxFractionDigits)) {
                return readFraction();
            }
            break;
        // With the prefix "10:00:0", the text "10:00:05" leaves "5", which belongs to the seconds,
        // so it is parsed again.
        case Shortcut::kWhole:
            // A digit there could extend the last number the format read.
            if (!restIsNumber) {
                time = {state.last.tv_sec, 0};
                return true;
            }
            break;
        case Shortcut::kNone:
            break;
    }
    return FullParse(text, state, time);
}

// On failure `state` stays as it was, so one unreadable text does not cost the following events
// their shared prefix.
bool ProcessorParseTimestampNative::FullParse(StringView text, GroupState& state, TimeSpec& time) const {
    // The value is a view without a terminator (a regex group ends inside its line).
    const TerminatedText copy(text);
    TimeSpec parsed;
    int32_t fractionLength = 0;
    const char* end = Strptime(copy.c_str(), mSourceFormat.c_str(), parsed, fractionLength, mSourceYear);
    if (end == nullptr) {
        return false;
    }
    time.tv_sec = parsed.tv_sec - mLogTimeZoneOffsetSecond;
    time.tv_nsec = parsed.tv_nsec;
    state.last = time;
    // Cleared before the cases below, so a branch that sets no prefix makes the next text take the
    // full parse as well.
    state.prefix = StringView();
    state.epochFraction = false;
    // Process drops such an event, and with the prefix left empty its seconds are not reused.
    if (time.tv_sec <= 0) {
        return true;
    }
    // The prefix ends where the fraction began: where the parse stopped, minus the
    // fraction digits, so text after the fraction ("...00.123Z") is not part of it.
    const size_t parsedLength = static_cast<size_t>(end - copy.c_str());
    // "12:00:01.123Z" stops after 12 characters with 3 fraction digits, so the cut is 9 and the
    // prefix is "12:00:01.".
    const size_t cut = parsedLength - static_cast<size_t>(fractionLength);
    switch (mShortcut) {
        // With ten fraction digits, "12:00:01.1234567891" stops at 19 and reports 9, so the cut is
        // 10 and falls behind the digit '1'. That prefix would swallow part of the fraction, so
        // none is kept. With exactly nine digits the cut falls behind the '.' and the prefix is
        // good.
        case Shortcut::kFraction:
            // Nine kept digits may stand for a longer fraction; behind a digit its start
            // is then unknown.
            if (fractionLength < kMaxFractionDigits || cut == 0 || !IsDigit(text[cut - 1])) {
                state.prefix = text.substr(0, cut);
            }
            break;
        case Shortcut::kEpoch:
            state.prefix = text.substr(0, cut);
            // Digits may follow as a fraction if this text already had one or its number is ten
            // digits long. "1700000000" qualifies; "170000000" has nine, so another digit would
            // still belong to the seconds. The upper bound keeps seconds times 10^9 plus the
            // fraction within 64 bits.
            state.epochFraction = parsed.tv_sec <= kMaxEpochSecondsWithFraction
                && (fractionLength > 0 || SignificantTrailingDigits(state.prefix) == 10);
            break;
        case Shortcut::kWhole:
            state.prefix = text.substr(0, parsedLength);
            break;
        case Shortcut::kNone:
            break;
    }
    return true;
}

// The setting is checked first, so with reports switched off a bad text costs nothing more here.
void ProcessorParseTimestampNative::ReportParseFailure(StringView text, StringView file) const {
    if (!AppConfig::GetInstance()->GetLogParseAlarmValid()) {
        return;
    }
    const CollectionPipelineContext& context = GetContext();
    // A time field can hold a whole record: the reports quote its first KiB only.
    const StringView excerpt = QuotedRecord(context, text);
    // The log level is tested first, so a warning that would not be written does not ask for the
    // low-level budget. The alarm below is sent either way.
    if (logdetail::ShouldLog(sLogger.get(), kLogWarning) && context.GetAlarm().IsLowLevelAlarmValid()) {
        LOG_WARNING(sLogger,
                    ("parse time fail", excerpt)("project", context.GetProjectName())(
                        "logstore", context.GetLogstoreName())("file", file));
    }
    // The alarm shows the text followed by the format it failed on, such as "12:xx %H:%M".
    std::string message(excerpt);
    message += ' ';
    message += mSourceFormat;
    context.GetAlarm().SendAlarm(PARSE_TIME_FAIL_ALARM,
                                 message,
                                 context.GetRegion(),
                                 context.GetProjectName(),
                                 context.GetConfigName(),
                                 context.GetLogstoreName());
}

// Called before Process removes the event, once for each dropped one. The gap is computed with
// saturation here too, since the time may be any value the format produced.
void ProcessorParseTimestampNative::ReportOutdated(int64_t logTime, int64_t now, StringView file) const {
    if (!AppConfig::GetInstance()->GetLogParseAlarmValid()) {
        return;
    }
    const CollectionPipelineContext& context = GetContext();
    if (logdetail::ShouldLog(sLogger.get(), kLogWarning) && context.GetAlarm().IsLowLevelAlarmValid()) {
        LOG_WARNING(sLogger,
                    ("drop log event",
                     "log time falls more than " + std::to_string(FLAGS_quenlo_discard_interval)
                         + " secs behind current time")("log time", logTime)("gap", SaturatingGap(now, logTime))(
                        "project", context.GetProjectName())("logstore", context.GetLogstoreName())(
                        "config", context.GetConfigName())("file", file));
    }
    context.GetAlarm().SendAlarm(OUTDATED_LOG_ALARM,
                                 "logTime: " + std::to_string(logTime),
                                 context.GetRegion(),
                                 context.GetProjectName(),
                                 context.GetConfigName(),
                                 context.GetLogstoreName());
}

} // namespace ferrow
