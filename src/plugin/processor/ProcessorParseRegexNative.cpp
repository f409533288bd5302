/*
 * Compiles the configured expression once in Init and applies it to whole groups in Process, which
 * needs a successful Init first. Process builds a GroupState with the copied keys, the capture
 * slots and the counts, then lets ParseLogEvents call back with the source value of an event.
 * ParseByRegex fills the slots and hands them to the event, and FinishParsedEvent decides whether
 * the event stays. A value that does not fit goes to ReportFailure, which writes the log line and
 * the alarm.
 */
#include "plugin/processor/ProcessorParseRegexNative.h"

#include <json/json.h>

#include <algorithm>
#include <boost/regex.hpp>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "common/RegexUtil.h"
#include "common/StringTools.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "plugin/processor/ParseFailureReport.h"

namespace ferrow {

namespace {

// Compared as text with the configured expression, so an equivalent spelling such as "^(.*)$"
// still runs the matcher.
constexpr char kWholeLineRegex[] = "(.*)";

} // namespace

// Lives for one Process call. The parse methods are const, so whatever changes from event to event
// has to be kept here.
struct ProcessorParseRegexNative::GroupState : LineParseState {
    GroupState(PipelineEventGroup& group, const CommonParserOptions& options)
        : LineParseState(group, options), mReportEnabled(AppConfig::GetInstance()->GetLogParseAlarmValid()) {}

    // The keys copied into the group's buffer, so that the events do not point into
    // this processor.
    std::vector<StringView> mKeys;
    // One event's captures, reused by every event of the group.
    std::vector<StringView> mValues;
    // Read once per group, so a change of the setting takes effect with the next group.
    bool mReportEnabled;
};

// Both are defined here because the header only forward-declares boost::regex, and destroying the
// unique_ptr needs the complete type.
ProcessorParseRegexNative::ProcessorParseRegexNative() = default;
ProcessorParseRegexNative::~ProcessorParseRegexNative() = default;

namespace {

constexpr ParamSpec kRegexParserKeys[] = {
    Required("SourceKey", ParamKind::kString, "field holding the text to parse"),
    Required("Regex", ParamKind::kString, "regular expression (Perl syntax) whose groups become the fields"),
    Required("Keys", ParamKind::kStringList, "names of the fields, one per group of the expression"),
};
constexpr const ParamTable* kRegexParserParts[] = {&CommonParserOptions::sParams};

} // namespace

const ParamTable ProcessorParseRegexNative::sParams{kRegexParserKeys, kRegexParserParts};

bool ProcessorParseRegexNative::Init(const Json::Value& config) {
    if (!InitSourceKey(config)) {
        return false;
    }
    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "Regex", mRegex, errorMsg)) {
        return AbortOnParamError(*mContext, sName, errorMsg);
    }
    // The constructor of boost::regex throws on a malformed expression, so the text is checked
    // before the object is built.
    if (!IsValidRegex(mRegex)) {
        return AbortOnParamError(
            *mContext, sName, "mandatory string param Regex is not a valid regex: " + RegexCompileProblem(mRegex));
    }
    mReg = std::make_unique<boost::regex>(mRegex);
    mIsWholeLineMode = mRegex == kWholeLineRegex;

    mKeys.clear();
    if (!GetMandatoryListParam(config, "Keys", mKeys, errorMsg)) {
        return AbortOnParamError(*mContext, sName, errorMsg);
    }
    // A single entry with commas stands for several names: ["ip,time"] becomes "ip" and "time".
    // This must come before the checks below, which look at the final names.
    if (mKeys.size() == 1 && mKeys[0].find(',') != std::string::npos) {
        mKeys = SplitString(mKeys[0], ",");
    }
    mSourceKeyOverwritten = false;
    for (const std::string& key : mKeys) {
        if (key == mSourceKey) {
            mSourceKeyOverwritten = true;
        }
    }
    // The sort works on a copy, because the position in mKeys ties a name to its capture group.
    // Keys a, b, a sort to a, a, b, and the equal neighbours make mKeysDistinct false.
    std::vector<std::string> sorted = mKeys;
    std::sort(sorted.begin(), sorted.end());
    mKeysDistinct = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    const bool initialised = InitCommonOptions(config);
    mRegexGiveUpTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_REGEX_GIVE_UP_TOTAL);
    return initialised;
}

void ProcessorParseRegexNative::Process(PipelineEventGroup& group) {
    if (group.GetEvents().empty()) {
        return;
    }
    GroupState state(group, mCommonParserOptions);
    state.mKeys = CopyKeys(state.mBuffer, mKeys);
    state.mValues.resize(state.mKeys.size());
    // The count belongs to the thread and keeps growing, so the value from before the loop is
    // subtracted after it: 7 before and 9 after report 2 for this group.
    const uint64_t giveUps = RegexGiveUpsOfThisThread();
    ParseLogEvents(group, mSourceKey, state, mMetrics, [&](LogEvent& event, StringView rawValue) {
        bool success = true;
        if (mIsWholeLineMode) {
            event.SetContentNoCopy(state.mKeys[0], rawValue);
        } else {
            success = ParseByRegex(state, event, rawValue);
        }
        if (!FinishParsedEvent(
                mCommonParserOptions, state, event, mSourceKey, rawValue, success, mSourceKeyOverwritten)) {
            return false;
        }
        // A failed event that stays counts as output too.
        ++state.mTally.mSuccessful;
        return true;
    });
    ReportRegexGiveUps(GetContext(), sName, mRegexGiveUpTotal, RegexGiveUpsOfThisThread() - giveUps);
}

bool ProcessorParseRegexNative::ParseByRegex(GroupState& state, LogEvent& event, StringView rawValue) const {
    std::string exception;
    size_t marks = 0;
    // The groups' views go straight into the values set below.
    if (!BoostRegexMatchGroups(
            rawValue.data(), rawValue.size(), *mReg, exception, state.mValues.data(), state.mKeys.size(), marks)) {
        ReportFailure(state, rawValue, exception, 0);
        ++state.mTally.mFailed;
        return false;
    }
    // The count includes the whole match as group 0. Three keys therefore need at least 4: an
    // expression with two groups gives 3 and fails, while one with four groups gives 5 and its
    // last group goes unused.
    if (marks <= state.mKeys.size()) {
        ReportFailure(state, rawValue, exception, marks);
        return false;
    }
    // With a repeated name the captures are set one at a time in key order. Either way the event
    // gets views into the raw value, not copies.
    if (mKeysDistinct) {
        event.SetContentsNoCopy(state.mKeys.data(), state.mValues.data(), state.mKeys.size());
    } else {
        for (size_t i = 0; i < state.mKeys.size(); ++i) {
            event.SetContentNoCopy(state.mKeys[i], state.mValues[i]);
        }
    }
    return true;
}

void ProcessorParseRegexNative::ReportFailure(const GroupState& state,
                                              StringView rawValue,
                                              const std::string& exception,
                                              size_t matchSize) const {
    if (!state.mReportEnabled) {
        return;
    }
    const CollectionPipelineContext& context = GetContext();
    // Asked once per failure, and it limits the local log line only; the alarm at the end is sent
    // regardless.
    const bool logLine = context.GetAlarm().IsLowLevelAlarmValid();
    const StringView excerpt = QuotedRecord(context, rawValue);
    std::string alarm;
    // The group count is tested first because this case is a match without an exception. With
    // matchSize 0 the exception text separates a matcher error from a plain mismatch.
    if (matchSize != 0) {
        if (logLine) {
            LOG_WARNING(sLogger,
                        ("parse key count not match", matchSize)("parse regex log fail", excerpt)(
                            "project", context.GetProjectName())("logstore", context.GetLogstoreName())("file",
                                                                                                        state.mFile));
        }
        alarm.append("parse key count not match").append(std::to_string(matchSize));
        alarm.append("errorlog:").append(excerpt);
    } else if (!exception.empty()) {
        if (logLine) {
            LOG_ERROR(sLogger,
                      ("parse regex log fail", excerpt)("exception", exception)("project", context.GetProjectName())(
                          "logstore", context.GetLogstoreName())("file", state.mFile));
        }
        alarm.append("errorlog:").append(excerpt).append(" | exception:").append(exception);
    } else {
        if (logLine) {
            LOG_WARNING(sLogger,
                        ("parse regex log fail", excerpt)("project", context.GetProjectName())(
                            "logstore", context.GetLogstoreName())("file", state.mFile));
        }
        alarm.append("errorlog:").append(excerpt);
    }
    SendPipelineAlarm(context, REGEX_MATCH_ALARM, alarm);
}

} // namespace ferrow
