/*
 * Reads typed parameters out of JSON configurations and turns what is wrong with them into a log
 * line and an alarm. A getter goes through Get, which finds the member with FindMember and
 * converts it with the Read of a kind struct; it returns false with an error text and reports
 * nothing itself. The caller then chooses to abort, ignore or use a default, and those functions
 * meet in ReportTo. The tag functions do both steps at once, and the agent configuration has its
 * own lookup and report at the end. The one shared state is a per-thread recorder that notes which
 * names were looked up.
 */
#include "common/ParamExtractor.h"

#include <json/json.h>

#include <boost/regex.hpp>
#include <sstream>
#include <string_view>

#include "common/ConfigReportContext.h"
#include "common/QuietConfigReports.h"
#include "common/RegexUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

// The innermost live recorder of this thread, or null when nobody records. Lookups made on other
// threads do not reach it.
thread_local ParamLookupRecorder* tLookupRecorder = nullptr;

} // namespace

// Only the innermost recorder gets the entry; outer ones are not told. The address of `holder` is
// noted, not its content, so the JSON value must still be alive and in place when the entries are
// matched to it.
void RecordParamLookup(const Json::Value& holder, const std::string& name) {
    if (tLookupRecorder != nullptr) {
        tLookupRecorder->mLookups.push_back({&holder, name});
    }
}

// The initializer saves the outer recorder before the body replaces it; the other way round the
// link to it would be lost.
ParamLookupRecorder::ParamLookupRecorder() : mOuter(tLookupRecorder) {
    tLookupRecorder = this;
}

// Recorders must end in reverse order of their creation and on the thread that created them, as
// scoped locals do. Otherwise the pointer would be set back to the wrong recorder.
ParamLookupRecorder::~ParamLookupRecorder() {
    tLookupRecorder = mOuter;
}

namespace {

// "Tags.Host" gives "Host", and a name without a dot is its own key. The result is a view into
// `name`, which must outlive it. A JSON key that itself contains a dot cannot be reached this way,
// as only its last part would be looked up.
std::string_view CurrentKey(std::string_view name) {
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::string TypeError(const std::string& name, const char* type) {
    return "param " + name + " is not of type " + type;
}

// What a missing key means to the reader asking for it.
enum class Missing { kKeepDefault, kMandatory, kRequired };

// Looks the key of `name` up in `config`: `member` stays null when it is missing and
// that is fine. False, with the error text, for a missing key that is not fine and
// for a `config` that is neither an object nor null (the JSON library would throw).
bool FindMember(const Json::Value& config,
                const std::string& name,
                Missing missing,
                const Json::Value*& member,
                std::string& errorMsg) {
    // Callers may reuse one error string for many reads, so the text of an earlier failure must
    // not survive a success.
    errorMsg.clear();
    member = nullptr;
    // Recorded ahead of the checks, so a name counts as looked up even when it is missing or its
    // holder has the wrong type.
    RecordParamLookup(config, name);
    if (!config.isObject() && !config.isNull()) {
        // The fault lies with the holder, so the message names the parent: for "Tags.Host" it says
        // "param Tags is not of type map". A name without a dot has no parent to name.
        size_t dot = name.rfind('.');
        errorMsg = dot == std::string::npos ? "config holding param " + name + " is not of type map"
                                            : "param " + name.substr(0, dot) + " is not of type map";
        return false;
    }
    std::string_view key = CurrentKey(name);
    // find adds nothing to the configuration and returns null for a missing key, also when
    // `config` is null. A key that is present with the value null is found, so it goes on to the
    // type check instead of counting as missing.
    member = config.find(key.data(), key.data() + key.size());
    if (member != nullptr || missing == Missing::kKeepDefault) {
        return true;
    }
    errorMsg = (missing == Missing::kMandatory ? "mandatory param " : "param ") + name + " is missing";
    return false;
}

// The test and the conversion are template arguments and must belong together: the conversion runs
// only after its own test has passed. On a mismatch `out` keeps the value the caller put there.
template <auto kIs, auto kAs, typename T>
bool ReadScalar(const Json::Value& v, const std::string& name, const char* type, T& out, std::string& errorMsg) {
    if (!(v.*kIs)()) {
        errorMsg = TypeError(name, type);
        return false;
    }
    out = (v.*kAs)();
    return true;
}

// isInt/isUInt also take a real without fraction in range; isDouble takes any number.
struct BoolKind {
    static bool Read(const Json::Value& v, const std::string& name, bool& out, std::string& errorMsg) {
        return ReadScalar<&Json::Value::isBool, &Json::Value::asBool>(v, name, "bool", out, errorMsg);
    }
};
// 3.0 is read as 3, while 3.5 fails with "param <name> is not of type int".
struct IntKind {
    static bool Read(const Json::Value& v, const std::string& name, int32_t& out, std::string& errorMsg) {
        return ReadScalar<&Json::Value::isInt, &Json::Value::asInt>(v, name, "int", out, errorMsg);
    }
};
// A negative number such as -1 is a type error here; it does not wrap to a large value.
struct UIntKind {
    static bool Read(const Json::Value& v, const std::string& name, uint32_t& out, std::string& errorMsg) {
        return ReadScalar<&Json::Value::isUInt, &Json::Value::asUInt>(v, name, "uint", out, errorMsg);
    }
};
struct DoubleKind {
    static bool Read(const Json::Value& v, const std::string& name, double& out, std::string& errorMsg) {
        return ReadScalar<&Json::Value::isDouble, &Json::Value::asDouble>(v, name, "double", out, errorMsg);
    }
};
struct StringKind {
    static bool Read(const Json::Value& v, const std::string& name, std::string& out, std::string& errorMsg) {
        return ReadScalar<&Json::Value::isString, &Json::Value::asString>(v, name, "string", out, errorMsg);
    }
};
// Appends element by element; what was appended before a bad element stays.
struct StringListKind {
    static bool
    Read(const Json::Value& v, const std::string& name, std::vector<std::string>& out, std::string& errorMsg) {
        if (!v.isArray()) {
            errorMsg = TypeError(name, "list");
            return false;
        }
        for (const Json::Value& element : v) {
            if (!element.isString()) {
                errorMsg = "element in list param " + name + " is not of type string";
                return false;
            }
            // The list is not cleared first, so elements the caller put in stay in front: {"a"}
            // read with ["b"] becomes {"a", "b"}.
            out.push_back(element.asString());
        }
        return true;
    }
};
// Members come in the JSON model's order (ascending bytes of their names); entries
// stored before a bad value stay.
struct StringMapKind {
    static bool Read(const Json::Value& v,
                     const std::string& name,
                     std::unordered_map<std::string, std::string>& out,
                     std::string& errorMsg) {
        if (!v.isObject()) {
            errorMsg = TypeError(name, "map");
            return false;
        }
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!it->isString()) {
                errorMsg = "value in map param " + name + " is not of type string";
                return false;
            }
            // Merges into what the caller passed: an entry of the same name is replaced, the
            // others stay.
            out[it.name()] = it->asString();
        }
        return true;
    }
};

// True means "no error", not "value read": a missing key that is allowed also returns true, with
// `param` still holding the caller's default.
template <typename Kind, typename T>
bool Get(const Json::Value& config, const std::string& name, Missing missing, T& param, std::string& errorMsg) {
    const Json::Value* member = nullptr;
    if (!FindMember(config, name, missing, member, errorMsg)) {
        return false;
    }
    return member == nullptr || Kind::Read(*member, name, param, errorMsg);
}

// Checks the container alone, so an empty list or map passes and its elements are not looked at. A
// missing key is an error here, worded without "mandatory".
bool IsValidContainer(const Json::Value& config,
                      const std::string& name,
                      bool (Json::Value::*isKind)() const,
                      const char* kind,
                      std::string& errorMsg) {
    const Json::Value* member = nullptr;
    if (!FindMember(config, name, Missing::kRequired, member, errorMsg)) {
        return false;
    }
    if (!(member->*isKind)()) {
        errorMsg = TypeError(name, kind);
        return false;
    }
    return true;
}

// The form decides the log level, the first key of the log line and the ending of the alarm text.
// kDefault needs a non-null default value, because ReportTo dereferences it for that form.
enum class ReportForm { kAbort, kIgnore, kDefault };

// Who hears of a problem: the logger of its line and the alarm manager with the labels.
struct ReportTarget {
    // Borrowed, like the references below. A target is built within the call to ReportTo and must
    // not be kept after it.
    spdlog::logger* logger;
    AlarmManager& alarm;
    const std::string& configName;
    const ConfigAlarmLabels& labels;
};

// Writes the same facts twice, as one sentence for the alarm and as key-value pairs for the log.
// With kDefault, error "param X is not of type int", default "10", module "m" and config "c" the
// alarm reads "param X is not of type int: use default value instead, default value: 10, module:
// m, config: c". An empty module is left out of both.
void ReportTo(const ReportTarget& target,
              ReportForm form,
              const std::string& module,
              const std::string& errorMsg,
              const std::string* defaultValue,
              const SourceLocation& location) {
    std::string alarm = errorMsg;
    const char* firstKey = "problem encountered in config parsing";
    int level = kLogWarning;
    switch (form) {
        case ReportForm::kAbort:
            firstKey = "failed to parse config";
            level = kLogError;
            alarm += ": abort";
            break;
        case ReportForm::kIgnore:
            alarm += ": ignore param";
            break;
        case ReportForm::kDefault:
            alarm += ": use default value instead, default value: " + *defaultValue;
            break;
    }
    if (!module.empty()) {
        alarm += ", module: " + module;
    }
    alarm += ", config: " + target.configName;

    // The level gates the log line only; the alarm below is sent even when the logger drops this
    // level.
    if (logdetail::ShouldLog(target.logger, level)) {
        LogMaker pairs;
        pairs(firstKey, errorMsg);
        if (form == ReportForm::kIgnore) {
            pairs("action", "ignore param");
        } else if (form == ReportForm::kDefault) {
            pairs("action", "use default value instead")("default value", *defaultValue);
        }
        if (!module.empty()) {
            pairs("module", module);
        }
        pairs("config", target.configName);
        // The location handed in by the caller is logged, so the line points to the place that
        // reported the problem and not to this helper.
        logdetail::Write(
            target.logger, level, location.file_name(), static_cast<int>(location.line()), pairs.GetContent());
    }
    const ConfigAlarmLabels& labels = target.labels;
    target.alarm.SendAlarm(CATEGORY_CONFIG_ALARM, alarm, labels.region, labels.project, labels.config, labels.logstore);
}

void Report(ReportForm form,
            const ConfigReportContext& context,
            const std::string& module,
            const std::string& errorMsg,
            const std::string* defaultValue,
            const SourceLocation& location) {
    // Filled by position, so the order of the getters must match the order in which
    // ConfigAlarmLabels takes its values.
    const ConfigAlarmLabels labels{
        context.GetRegion(), context.GetProjectName(), context.GetConfigName(), context.GetLogstoreName()};
    ReportTo({context.GetLogger().get(), context.GetAlarm(), context.GetConfigName(), labels},
             form,
             module,
             errorMsg,
             defaultValue,
             location);
}

void Report(ReportForm form,
            const std::string& configName,
            const ConfigAlarmLabels& labels,
            const std::string& module,
            const std::string& errorMsg,
            const std::string* defaultValue,
            const SourceLocation& location) {
    // While quiet reports are active, neither the log line nor the alarm goes out. Callers still
    // get their return value, so an abort remains an abort.
    if (QuietConfigReports::Active()) {
        return;
    }
    ReportTo({sLogger.get(), *AlarmManager::GetInstance(), configName, labels},
             form,
             module,
             errorMsg,
             defaultValue,
             location);
}

// Reads an override present in `config` into `key` (on a type error `key` keeps its
// value, which the warning shows as the default) and resolves the marker.
bool ReadTagOverride(const Json::Value* config,
                     const std::string& configField,
                     const std::string& defaultTagKeyValue,
                     const ConfigReportContext& context,
                     const std::string& pluginType,
                     std::string& key) {
    // False tells the caller that nothing was configured, and each caller decides what that means:
    // the default key in ParseDefaultAddedTag, no key in ParseOptionalTag. A null `config` is
    // allowed.
    if (config == nullptr || !config->isObject() || !config->isMember(configField)) {
        return false;
    }
    std::string errorMsg;
    // `config` is already the map of tags. The "Tags." prefix serves the messages and the lookup
    // record, since FindMember searches only for the part after the last dot.
    if (!GetOptionalStringParam(*config, "Tags." + configField, key, errorMsg)) {
        DefaultParamWithWarning(context, pluginType, errorMsg, key);
    }
    // Runs after a type error too. ParseDefaultAddedTag starts with the marker in `key`, so a bad
    // value ends as the default key; ParseOptionalTag starts with an empty `key`, which stays
    // empty.
    if (key == TAG_KEY_DEFAULT_MARKER) {
        key = defaultTagKeyValue;
    }
    return true;
}

} // namespace

std::string ExtractCurrentKey(const std::string& name) {
    return std::string(CurrentKey(name));
}

// For the optional getters a missing key is success and leaves `param` alone. False means that the
// value has the wrong type or that `config` is not a map, and the caller then decides how to
// report it.
bool GetOptionalBoolParam(const Json::Value& config, const std::string& name, bool& param, std::string& errorMsg) {
    return Get<BoolKind>(config, name, Missing::kKeepDefault, param, errorMsg);
}
bool GetOptionalIntParam(const Json::Value& config, const std::string& name, int32_t& param, std::string& errorMsg) {
    return Get<IntKind>(config, name, Missing::kKeepDefault, param, errorMsg);
}
bool GetOptionalUIntParam(const Json::Value& config, const std::string& name, uint32_t& param, std::string& errorMsg) {
    return Get<UIntKind>(config, name, Missing::kKeepDefault, param, errorMsg);
}
bool GetOptionalDoubleParam(const Json::Value& config, const std::string& name, double& param, std::string& errorMsg) {
    return Get<DoubleKind>(config, name, Missing::kKeepDefault, param, errorMsg);
}
bool GetOptionalStringParam(const Json::Value& config,
                            const std::string& name,
                            std::string& param,
                            std::string& errorMsg) {
    return Get<StringKind>(config, name, Missing::kKeepDefault, param, errorMsg);
}

// The mandatory getters differ from the optional ones in treating a missing key as an error,
// "mandatory param <name> is missing".
bool GetMandatoryBoolParam(const Json::Value& config, const std::string& name, bool& param, std::string& errorMsg) {
    return Get<BoolKind>(config, name, Missing::kMandatory, param, errorMsg);
}
bool GetMandatoryIntParam(const Json::Value& config, const std::string& name, int32_t& param, std::string& errorMsg) {
    return Get<IntKind>(config, name, Missing::kMandatory, param, errorMsg);
}
bool GetMandatoryUIntParam(const Json::Value& config, const std::string& name, uint32_t& param, std::string& errorMsg) {
    return Get<UIntKind>(config, name, Missing::kMandatory, param, errorMsg);
}
bool GetMandatoryDoubleParam(const Json::Value& config,
                             const std::string& name,
                             double& param,
                             std::string& errorMsg) {
    return Get<DoubleKind>(config, name, Missing::kMandatory, param, errorMsg);
}
bool GetMandatoryStringParam(const Json::Value& config,
                             const std::string& name,
                             std::string& param,
                             std::string& errorMsg) {
    if (!Get<StringKind>(config, name, Missing::kMandatory, param, errorMsg)) {
        return false;
    }
    // An empty string counts as not given. By now it has already replaced the caller's value in
    // `param`, unlike after a type error.
    if (param.empty()) {
        errorMsg = "mandatory string param " + name + " is empty";
        return false;
    }
    return true;
}

bool GetOptionalListParam(const Json::Value& config,
                          const std::string& name,
                          std::vector<std::string>& param,
                          std::string& errorMsg) {
    return Get<StringListKind>(config, name, Missing::kKeepDefault, param, errorMsg);
}

bool GetMandatoryListParam(const Json::Value& config,
                           const std::string& name,
                           std::vector<std::string>& param,
                           std::string& errorMsg) {
    if (!Get<StringListKind>(config, name, Missing::kMandatory, param, errorMsg)) {
        return false;
    }
    // The whole vector is tested, including elements that were in it before the call, so it should
    // be passed in empty for this check to judge the configured list.
    if (param.empty()) {
        errorMsg = "mandatory list param " + name + " is empty";
        return false;
    }
    return true;
}

bool GetOptionalMapParam(const Json::Value& config,
                         const std::string& name,
                         std::unordered_map<std::string, std::string>& param,
                         std::string& errorMsg) {
    return Get<StringMapKind>(config, name, Missing::kKeepDefault, param, errorMsg);
}

bool IsValidList(const Json::Value& config, const std::string& name, std::string& errorMsg) {
    return IsValidContainer(config, name, &Json::Value::isArray, "list", errorMsg);
}

bool IsValidMap(const Json::Value& config, const std::string& name, std::string& errorMsg) {
    return IsValidContainer(config, name, &Json::Value::isObject, "map", errorMsg);
}

bool IsValidRegex(const std::string& regex) {
    // An empty pattern is accepted without being compiled.
    if (regex.empty()) {
        return true;
    }
    // Has to come before the construction below: boost::regex parses the pattern in its
    // constructor, so a pattern turned away here never reaches that parser.
    if (RegexHangsTheParser(regex)) {
        return false;
    }
    try {
        // Built only for its exception: a syntax error makes the constructor throw, which becomes
        // false. Nothing is matched.
        boost::regex compiled(regex);
        return true;
    } catch (...) {
        return false;
    }
}

// An empty key means that the tag is not wanted. With `defaultAdded` a missing field gives the
// default key and a configured "" drops the tag; without it a missing field gives no tag and the
// default marker asks for the default key.
void ParseTagKey(const Json::Value* config,
                 const std::string& configField,
                 TagKey tagKey,
                 std::unordered_map<TagKey, std::string>& tagKeyMap,
                 const ConfigReportContext& context,
                 const std::string& pluginType,
                 bool defaultAdded) {
    std::string key;
    const std::string& defaultKey = GetDefaultTagKeyString(tagKey);
    if (defaultAdded) {
        ParseDefaultAddedTag(config, configField, defaultKey, context, pluginType, key);
    } else {
        ParseOptionalTag(config, configField, defaultKey, context, pluginType, key);
    }
    // Nothing is erased for an empty key, so an entry already in the map for this tag stays.
    if (!key.empty()) {
        tagKeyMap[tagKey] = key;
    }
}

void ParseDefaultAddedTag(const Json::Value* config,
                          const std::string& configField,
                          const std::string& defaultTagKeyValue,
                          const ConfigReportContext& context,
                          const std::string& pluginType,
                          std::string& key) {
    // The starting value matters on a type error: `key` keeps the marker, the warning shows the
    // marker as the default, and ReadTagOverride then turns it into the default key.
    key = TAG_KEY_DEFAULT_MARKER;
    if (!ReadTagOverride(config, configField, defaultTagKeyValue, context, pluginType, key)) {
        key = defaultTagKeyValue;
    }
}

void ParseOptionalTag(const Json::Value* config,
                      const std::string& configField,
                      const std::string& defaultTagKeyValue,
                      const ConfigReportContext& context,
                      const std::string& pluginType,
                      std::string& key) {
    // Drops whatever the caller had in `key`, so an absent or wrongly typed field leaves it empty,
    // meaning no tag. The result of ReadTagOverride is not needed for that.
    key.clear();
    ReadTagOverride(config, configField, defaultTagKeyValue, context, pluginType, key);
}

void WarnUnknownParams(const ConfigReportContext& context,
                       const std::string& module,
                       const std::vector<UnknownParam>& unknown,
                       SourceLocation location) {
    // Each parameter gets its own log line and alarm, for example "unknown param A.Foo (nearest
    // known param: A.Food)"; the hint is left out when no near name was found.
    for (const UnknownParam& param : unknown) {
        std::string message = "unknown param " + param.path;
        if (!param.nearest.empty()) {
            message += " (nearest known param: " + param.nearest + ")";
        }
        Report(ReportForm::kIgnore, context, module, message, nullptr, location);
    }
}

// Uses the stream's default format of six significant digits: 10.0 gives "10" and 1234567.0 gives
// "1.23457e+06". Fit for messages, not for reading the value back exactly.
std::string FormatDefaultValue(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Returns false in every case, so a parsing function can report and fail in a single return
// statement.
bool AbortOnParamError(const ConfigReportContext& context,
                       const std::string& module,
                       const std::string& errorMsg,
                       SourceLocation location) {
    Report(ReportForm::kAbort, context, module, errorMsg, nullptr, location);
    return false;
}

void IgnoreParamWithWarning(const ConfigReportContext& context,
                            const std::string& module,
                            const std::string& errorMsg,
                            SourceLocation location) {
    Report(ReportForm::kIgnore, context, module, errorMsg, nullptr, location);
}

// Only reports. The caller must already hold the default in its variable, and `defaultValue` is
// the text shown for it.
void DefaultParamWithWarning(const ConfigReportContext& context,
                             const std::string& module,
                             const std::string& errorMsg,
                             const std::string& defaultValue,
                             SourceLocation location) {
    Report(ReportForm::kDefault, context, module, errorMsg, &defaultValue, location);
}

namespace {

const char* JsonKindName(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            return "null";
        case Json::intValue:
        case Json::uintValue:
            return "integer";
        case Json::realValue:
            return "number";
        case Json::stringValue:
            return "string";
        case Json::booleanValue:
            return "bool";
        case Json::arrayValue:
            return "list";
        case Json::objectValue:
            return "object";
    }
    // Reached only for a type outside the cases above, so that the function returns a name on
    // every path.
    return "value";
}

// Tells only strings, objects and lists apart. Elements are not examined, so a list of strings
// passes as kUIntList, and kinds without a case of their own are accepted whatever the value is.
// Callers must check those themselves.
bool IsOfKind(const Json::Value& value, ParamKind kind) {
    switch (kind) {
        case ParamKind::kString:
            return value.isString();
        case ParamKind::kObject:
        case ParamKind::kStringMap:
            return value.isObject();
        case ParamKind::kStringList:
        case ParamKind::kUIntList:
        case ParamKind::kObjectList:
            return value.isArray();
        default:
            return true;
    }
}

} // namespace

// Names the kind of the value found and never the value, so the content of a setting does not
// reach the log or the alarm.
void ReportAgentConfigKind(const std::string& path, ParamKind kind, const Json::Value& value) {
    const std::string expected(ParamKindName(kind));
    LOG_ERROR(sLogger,
              ("agent config key has the wrong type", path)("expected", expected)("found", JsonKindName(value))(
                  "action", "ignore the key"));
    AlarmManager::GetInstance()->SendAlarm(FERROW_CONFIG_ALARM,
                                           "agent config key " + path + " is not of type " + expected + " but "
                                               + JsonKindName(value) + ": ignore the key");
}

// Null covers three cases: the holder is not an object, the key is absent, or the kind is wrong;
// only the last is reported. Unlike in FindMember the key is taken whole, dots included, and the
// lookup is not recorded. The pointer leads into `holder` and is good only while that value lives
// unchanged.
const Json::Value* GetAgentConfigMember(const Json::Value& holder,
                                        const std::string& key,
                                        ParamKind kind,
                                        const std::string& path) {
    const Json::Value* member = holder.isObject() ? holder.find(key.data(), key.data() + key.size()) : nullptr;
    if (member == nullptr || IsOfKind(*member, kind)) {
        return member;
    }
    // `path` names the holder and may be empty at the top level: key "k" is reported as "k" there
    // and as "a.k" under path "a".
    ReportAgentConfigKind(path.empty() ? key : path + "." + key, kind, *member);
    return nullptr;
}

// For callers that have a configuration name and labels but no report context. The result is false
// even when quiet reports suppress the message.
bool AbortOnConfigError(const std::string& configName,
                        const ConfigAlarmLabels& labels,
                        const std::string& module,
                        const std::string& errorMsg,
                        SourceLocation location) {
    Report(ReportForm::kAbort, configName, labels, module, errorMsg, nullptr, location);
    return false;
}

// Goes the same way as AbortOnConfigError, so it too is silent while quiet reports are active;
// applying the default is left to the caller.
void DefaultConfigValueWithWarning(const std::string& configName,
                                   const ConfigAlarmLabels& labels,
                                   const std::string& module,
                                   const std::string& errorMsg,
                                   const std::string& defaultValue,
                                   SourceLocation location) {
    Report(ReportForm::kDefault, configName, labels, module, errorMsg, &defaultValue, location);
}

} // namespace ferrow
