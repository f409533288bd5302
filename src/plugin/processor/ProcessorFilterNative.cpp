/*
 * Filters a group's log events in place and rewrites the invalid UTF-8 of the survivors when
 * asked. Init settles on one mode by taking the first configured source among the condition tree,
 * the parallel key and expression lists, and the Include map, and compiles its expressions up
 * front. Process then hands each log event to Passes, which walks the tree or the rule; both end
 * in the same whole-value matcher, where a matching error counts as no match. Init has to succeed
 * before Process runs, since Process relies on the mode, the compiled expressions and the counter
 * it sets.
 */
#include "plugin/processor/ProcessorFilterNative.h"

#include <json/json.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <cstring>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "common/RegexUtil.h"
#include "common/StringTools.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "monitor/AlarmManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "plugin/processor/ParseFailureReport.h"

namespace ferrow {

const std::string ProcessorFilterNative::sName = "processor_filter_regex_native";

namespace {

// Longest part of a matching error quoted in the log and the alarm.
constexpr size_t kMaxReportedErrorSize = 1024;

// Null means the key is absent. A key that is present with a JSON null still gives a pointer, so
// callers check the type as well. The value passed in must be an object, or JsonCpp's lookup
// asserts.
const Json::Value* Member(const Json::Value& object, const char* key) {
    return object.find(key, key + std::strlen(key));
}

// Matches the whole value; an error while matching counts as no match and is reported,
// within the agent's low-level budget, when `report` allows.
bool MatchWholeValue(StringView value,
                     const boost::regex& regex,
                     bool report,
                     const CollectionPipelineContext& context) {
    std::string exception;
    // An empty view may carry a null pointer; the matcher gets a real address instead, with the
    // size unchanged.
    const char* data = value.data() != nullptr ? value.data() : "";
    // On a false result, `exception` tells the two cases apart: empty for a plain mismatch, filled
    // when the engine gave up with an error.
    if (BoostRegexMatch(data, value.size(), regex, exception)) {
        return true;
    }
    // The budget is asked first, so that a bad expression cannot flood the log.
    if (!exception.empty() && report && context.GetAlarm().IsLowLevelAlarmValid()) {
        const std::string error = exception.substr(0, kMaxReportedErrorSize);
        LOG_ERROR(context.GetLogger(), ("regex_match in Filter fail", error));
        context.GetAlarm().SendAlarm(REGEX_MATCH_ALARM,
                                     "regex_match in Filter fail:" + error,
                                     context.GetRegion(),
                                     context.GetProjectName(),
                                     context.GetConfigName(),
                                     context.GetLogstoreName());
    }
    return false;
}

} // namespace

// Constructor and destructor are defined here because the header only forward-declares
// boost::regex, and a vector of it needs the complete type to be built and destroyed.
ProcessorFilterNative::LogFilterRule::LogFilterRule() = default;
ProcessorFilterNative::LogFilterRule::~LogFilterRule() = default;

bool BinaryFilterOperatorNode::Match(const LogEvent& event, const CollectionPipelineContext& context) const {
    // A node lacking an operand is false whatever its operator, even an "or" whose other side
    // would match.
    if (!mLeft || !mRight) {
        return false;
    }
    switch (mOp) {
        case AND_OPERATOR:
            return mLeft->Match(event, context) && mRight->Match(event, context);
        case OR_OPERATOR:
            return mLeft->Match(event, context) || mRight->Match(event, context);
        default:
            return false;
    }
}

bool UnaryFilterOperatorNode::Match(const LogEvent& event, const CollectionPipelineContext& context) const {
    // A missing operand gives false, not the negation of false. An operand that is false because
    // of a matching error becomes true here.
    return mOperand && !mOperand->Match(event, context);
}

bool RegexFilterValueNode::Match(const LogEvent& event, const CollectionPipelineContext& context) const {
    const auto content = event.FindContent(mKey);
    if (content == event.cend()) {
        return false;
    }
    // The agent-wide switch is read at each match, so error reports from tree leaves follow it;
    // rule mode reports without asking it.
    return MatchWholeValue(content->second, *mRegex, AppConfig::GetInstance()->GetLogParseAlarmValid(), context);
}

namespace {

constexpr ParamSpec kFilterKeys[] = {
    Optional("ConditionExp",
             ParamKind::kObject,
             "",
             "condition tree a record must meet to be kept; when given, the other rules are not read"),
    Optional("FilterKey", ParamKind::kStringList, "", "fields that must match FilterRegex, one expression each"),
    Optional("FilterRegex", ParamKind::kStringList, "", "regular expressions of the FilterKey fields"),
    Optional("Include", ParamKind::kStringMap, "", "field name to regular expression; used without FilterKey"),
    Optional("DiscardingNonUTF8", ParamKind::kBool, "false", "drop records whose fields are not valid UTF-8"),
};

} // namespace

const ParamTable ProcessorFilterNative::sParams{kFilterKeys, {}};

// Sources are tried in order of priority, and each later one is read only while the mode is still
// NO_FILTER. With both FilterKey and Include given, Include is ignored; with none given, Init
// succeeds and every event is kept.
bool ProcessorFilterNative::Init(const Json::Value& config) {
    const CollectionPipelineContext& context = GetContext();
    std::string errorMsg;
    // A configuration that is not an object skips the lookup, which would assert on it, and counts
    // as having no ConditionExp.
    const Json::Value* condition = config.isObject() ? Member(config, "ConditionExp") : nullptr;
    if (condition != nullptr) {
        // The tree decides alone: the rule keys are not read at all.
        if (!condition->isObject()) {
            return AbortOnParamError(context, sName, "object param ConditionExp is not of type object");
        }
        mConditionExp = ParseConditionNode(*condition);
        if (!mConditionExp) {
            return AbortOnParamError(context, sName, "object param ConditionExp is not valid");
        }
        mFilterMode = EXPRESSION_MODE;
    }

    if (mFilterMode == NO_FILTER) {
        std::vector<std::string> keys;
        std::vector<std::string> regexes;
        if (!GetOptionalListParam(config, "FilterKey", keys, errorMsg)) {
            return AbortOnParamError(context, sName, errorMsg);
        }
        if (!GetOptionalListParam(config, "FilterRegex", regexes, errorMsg)) {
            return AbortOnParamError(context, sName, errorMsg);
        }
        // MatchesRule uses one index for both lists, so they must pair up exactly: two keys with
        // one expression are refused. Two empty lists pass and leave the choice to Include.
        if (keys.size() != regexes.size()) {
            return AbortOnParamError(context, sName, "param FilterKey and FilterRegex does not have the same size");
        }
        if (!keys.empty()) {
            // The rule is built aside and stored only once every expression has compiled, so a
            // refused configuration leaves no half-filled rule behind.
            auto rule = std::make_shared<LogFilterRule>();
            for (const std::string& regex : regexes) {
                // Asked first: a pattern the engine's parser never returns from is refused
                // before it is compiled.
                const std::string problem = RegexCompileProblem(regex);
                if (!problem.empty()) {
                    return AbortOnParamError(context, sName, "value in list param FilterRegex is not a valid regex: " + problem);
                }
                // The boost::regex constructor throws on a pattern it cannot compile; the
                // exception must not leave Init.
                try {
                    rule->FilterRegs.emplace_back(regex);
                } catch (...) {
                    return AbortOnParamError(context, sName, "value in list param FilterRegex is not a valid regex");
                }
            }
            rule->FilterKeys = std::move(keys);
            mFilterRule = std::move(rule);
            mFilterMode = RULE_MODE;
        }
    }

    if (mFilterMode == NO_FILTER) {
        if (!GetOptionalMapParam(config, "Include", mInclude, errorMsg)) {
            return AbortOnParamError(context, sName, errorMsg);
        }
        if (!mInclude.empty()) {
            auto rule = std::make_shared<LogFilterRule>();
            // The map's iteration order is unspecified, but expression and key are appended in the
            // same round, so entry i of both still belongs together. The order cannot change the
            // verdict, as all fields have to match.
            for (const auto& [key, regex] : mInclude) {
                // Asked first: a pattern the engine's parser never returns from is refused
                // before it is compiled.
                const std::string problem = RegexCompileProblem(regex);
                if (!problem.empty()) {
                    return AbortOnParamError(context, sName, "value in map param Include is not a valid regex: " + problem);
                }
                try {
                    rule->FilterRegs.emplace_back(regex);
                } catch (...) {
                    return AbortOnParamError(context, sName, "value in map param Include is not a valid regex");
                }
                rule->FilterKeys.push_back(key);
            }
            mFilterRule = std::move(rule);
            mFilterMode = RULE_MODE;
        }
    }

    // Unlike the filter keys, a bad value here does not stop Init: it is reported and the filter
    // stays in force.
    if (!GetOptionalBoolParam(config, "DiscardingNonUTF8", mDiscardNonUTF8, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mDiscardNonUTF8);
    }
    mRegexGiveUpTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_REGEX_GIVE_UP_TOTAL);
    return true;
}

bool ProcessorFilterNative::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<LogEvent>();
}

// Compacts the container in one pass, keeping the order of the survivors. With events A, B, C and
// B rejected, A stays at 0, C moves to 1, `kept` ends at 2 and the tail is cut. Null entries and
// events of other types are kept untouched.
void ProcessorFilterNative::Process(PipelineEventGroup& logGroup) {
    EventsContainer& events = logGroup.MutableEvents();
    if (events.empty()) {
        return;
    }
    SourceBuffer& buffer = *logGroup.GetSourceBuffer();
    // Declared outside the loop so that its capacity is reused from event to event.
    std::vector<std::pair<StringView, StringView>> moved;
    // The count belongs to the thread, not to this plugin, so the value at the start is remembered
    // and only the difference is reported for this group.
    const uint64_t giveUps = RegexGiveUpsOfThisThread();
    size_t kept = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        PipelineEventPtr& event = events[i];
        bool keep = true;
        if (event && IsSupportedEvent(event)) {
            LogEvent& log = event.Cast<LogEvent>();
            // Filtering comes before the repair: expressions see the original bytes, and rejected
            // events cost no copies.
            keep = Passes(log);
            if (keep && mDiscardNonUTF8) {
                RepairNonUTF8(log, buffer, moved);
            }
        }
        if (keep) {
            // Skips moving an event onto itself while nothing has been dropped yet.
            if (kept != i) {
                events[kept] = std::move(event);
            }
            ++kept;
        }
    }
    events.resize(kept);
    ReportRegexGiveUps(GetContext(), sName, mRegexGiveUpTotal, RegexGiveUpsOfThisThread() - giveUps);
}

bool ProcessorFilterNative::Passes(const LogEvent& event) const {
    // This test precedes the one for emptiness: without a filter even an event with no fields is
    // kept, while with one it is dropped, including under a "not" that would have been true for
    // it.
    if (mFilterMode == NO_FILTER) {
        return true;
    }
    if (event.Size() == 0) {
        return false;
    }
    const CollectionPipelineContext& context = GetContext();
    // An exception from matching rejects just this event and the rest of the group goes on. The
    // log line is subject to the same low-level budget as the matching errors.
    try {
        return mFilterMode == EXPRESSION_MODE ? mConditionExp->Match(event, context) : MatchesRule(event);
    } catch (...) {
        if (context.GetAlarm().IsLowLevelAlarmValid()) {
            LOG_ERROR(context.GetLogger(), ("filter error ", ""));
        }
        return false;
    }
}

bool ProcessorFilterNative::MatchesRule(const LogEvent& event) const {
    const CollectionPipelineContext& context = GetContext();
    // Stops at the first field that is absent or does not match, so putting the most selective
    // field first in FilterKey saves work.
    for (size_t i = 0; i < mFilterRule->FilterKeys.size(); ++i) {
        const auto content = event.FindContent(mFilterRule->FilterKeys[i]);
        if (content == event.cend()) {
            return false;
        }
        if (!MatchWholeValue(content->second, mFilterRule->FilterRegs[i], true, context)) {
            return false;
        }
    }
    return true;
}

// Repaired text is written to fresh copies in the group's source buffer, because the event stores
// views and the copies must outlive this call. Fields that are already valid are not copied.
void ProcessorFilterNative::RepairNonUTF8(LogEvent& event,
                                          SourceBuffer& buffer,
                                          std::vector<std::pair<StringView, StringView>>& moved) const {
    moved.clear();
    // The value is repaired before the key, so a field with both broken is queued with its
    // repaired value. Renamed fields wait in `moved` until the walk ends, so that it does not meet
    // them again.
    for (auto it = event.begin(); it != event.end(); ++it) {
        if (ContainsNonUTF8(it->second)) {
            // Same length: the entry's byte count stays right.
            StringBuffer value = buffer.CopyString(it->second);
            ReplaceNonUTF8(value.data, value.size);
            it->second = value;
        }
        if (ContainsNonUTF8(it->first)) {
            StringBuffer key = buffer.CopyString(it->first);
            ReplaceNonUTF8(key.data, key.size);
            // Queued before the deletion, while the entry's value can still be read through the
            // iterator.
            moved.emplace_back(key, it->second);
            event.DelContent(it->first);
        }
    }
    // A repaired key goes after the other fields, or into the field it now names.
    for (const auto& [key, value] : moved) {
        // Different broken keys can end up equal: "a" followed by byte FF and "a" followed by byte
        // FE both become "a" and a space, and are then set one after the other under that name.
        event.SetContentNoCopy(key, value);
    }
}

// Builds the tree from the leaves up by recursion. One invalid node anywhere makes every level
// above it return null, so a tree is accepted whole or not at all.
std::shared_ptr<BaseFilterNode> ProcessorFilterNative::ParseConditionNode(const Json::Value& node) {
    if (!node.isObject()) {
        return nullptr;
    }
    const Json::Value* op = Member(node, "operator");
    const Json::Value* operands = Member(node, "operands");
    // Only a string operator together with an array of operands makes an operator node. Anything
    // else is read as a leaf, so an "and" whose operands are an object fails below for want of a
    // key.
    if (op != nullptr && op->isString() && operands != nullptr && operands->isArray()) {
        // Operator names are compared in lower case, so "AND" works too.
        const std::string name = ToLowerCaseString(op->asString());
        if (name == "and" || name == "or") {
            // Exactly two operands are taken; a condition over three fields has to be nested, as
            // in and(a, and(b, c)).
            if (operands->size() != 2) {
                return nullptr;
            }
            std::shared_ptr<BaseFilterNode> left = ParseConditionNode((*operands)[0]);
            if (!left) {
                return nullptr;
            }
            std::shared_ptr<BaseFilterNode> right = ParseConditionNode((*operands)[1]);
            if (!right) {
                return nullptr;
            }
            return std::make_shared<BinaryFilterOperatorNode>(
                name == "and" ? AND_OPERATOR : OR_OPERATOR, std::move(left), std::move(right));
        }
        if (name == "not") {
            if (operands->size() != 1) {
                return nullptr;
            }
            std::shared_ptr<BaseFilterNode> operand = ParseConditionNode((*operands)[0]);
            if (!operand) {
                return nullptr;
            }
            return std::make_shared<UnaryFilterOperatorNode>(std::move(operand));
        }
        LOG_ERROR(sLogger, ("invalid operator", name));
        return nullptr;
    }

    const Json::Value* key = Member(node, "key");
    const Json::Value* exp = Member(node, "exp");
    const Json::Value* type = Member(node, "type");
    const bool typeIsString = type != nullptr && type->isString();
    const std::string typeName = typeIsString ? ToLowerCaseString(type->asString()) : std::string();
    // A leaf lacking a string key or exp is refused, with a log line only if its type is not a
    // string either.
    if (key == nullptr || !key->isString() || exp == nullptr || !exp->isString()) {
        if (!typeIsString) {
            LOG_ERROR(sLogger, ("invalid func type", typeName));
        }
        return nullptr;
    }
    // An absent type has left the name empty, so it is refused here as well; there is no default
    // function.
    if (typeName != "regex") {
        LOG_ERROR(sLogger, ("invalid func type", typeName));
        return nullptr;
    }
    std::shared_ptr<const boost::regex> regex;
    // Must come before the compilation below, since the try block can catch a throwing constructor
    // but not one that does not return.
    if (RegexHangsTheParser(exp->asString())) {
        return nullptr;
    }
    try {
        regex = std::make_shared<const boost::regex>(exp->asString());
    } catch (...) {
        return nullptr;
    }
    return std::make_shared<RegexFilterValueNode>(key->asString(), std::move(regex));
}

bool ProcessorFilterNative::ContainsNonUTF8(StringView text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    // The search gives the offset of the first invalid byte, or the size when there is none, so
    // empty text counts as valid.
    return FindInvalidUtf8(bytes, text.size(), 0) != text.size();
}

void ProcessorFilterNative::ReplaceNonUTF8(char* data, size_t size) {
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    // Resuming one byte further may find the rest of a broken sequence invalid too: the bytes E4
    // B8 followed by "x" become two spaces and "x". For "a", FF, "b" the search stops at 1, then
    // returns 3 and the loop ends.
    for (size_t i = FindInvalidUtf8(bytes, size, 0); i < size; i = FindInvalidUtf8(bytes, size, i + 1)) {
        bytes[i] = ' ';
    }
}

} // namespace ferrow
