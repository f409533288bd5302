// Typed readers of plug-in parameters, and the three ways a plug-in reports a
// parameter it cannot use (abort, ignore, default), so that every configuration
// problem reads the same way in the log and in the configuration alarm.
//
// Getters take the object that directly holds the key and the parameter's dotted name
// ("Multiline.StartPattern"); only the last part is looked up, the whole name is used
// in error texts. They never log or throw: false plus `errorMsg` (cleared first). A
// missing optional key keeps the caller's default in the output; on a type error
// scalar outputs keep their value, lists and maps what was stored before the bad
// element. A JSON null holder has no members; any other non-object holder is a type
// error.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/ParamTable.h"
#include "common/SourceLocation.h"
#include "common/TagConstants.h"

namespace Json {
class Value;
}

namespace ferrow {

class ConfigReportContext;

// The text after the last "." of `name`, or the whole name.
std::string ExtractCurrentKey(const std::string& name);

bool GetOptionalBoolParam(const Json::Value& config, const std::string& name, bool& param, std::string& errorMsg);
bool GetOptionalIntParam(const Json::Value& config, const std::string& name, int32_t& param, std::string& errorMsg);
bool GetOptionalUIntParam(const Json::Value& config, const std::string& name, uint32_t& param, std::string& errorMsg);
bool GetOptionalDoubleParam(const Json::Value& config, const std::string& name, double& param, std::string& errorMsg);
bool GetOptionalStringParam(const Json::Value& config,
                            const std::string& name,
                            std::string& param,
                            std::string& errorMsg);

// A missing key is an error ("mandatory param <name> is missing"), reported before
// the kind is checked.
bool GetMandatoryBoolParam(const Json::Value& config, const std::string& name, bool& param, std::string& errorMsg);
bool GetMandatoryIntParam(const Json::Value& config, const std::string& name, int32_t& param, std::string& errorMsg);
bool GetMandatoryUIntParam(const Json::Value& config, const std::string& name, uint32_t& param, std::string& errorMsg);
bool GetMandatoryDoubleParam(const Json::Value& config, const std::string& name, double& param, std::string& errorMsg);
// Also refuses the empty string (the output then holds it).
bool GetMandatoryStringParam(const Json::Value& config,
                             const std::string& name,
                             std::string& param,
                             std::string& errorMsg);

// Appends the array's strings to `param` (what it held stays in front).
bool GetOptionalListParam(const Json::Value& config,
                          const std::string& name,
                          std::vector<std::string>& param,
                          std::string& errorMsg);
// Also refuses a list that is still empty after reading.
bool GetMandatoryListParam(const Json::Value& config,
                           const std::string& name,
                           std::vector<std::string>& param,
                           std::string& errorMsg);
// Stores the object's string members into `param`, replacing entries of the same name.
bool GetOptionalMapParam(const Json::Value& config,
                         const std::string& name,
                         std::unordered_map<std::string, std::string>& param,
                         std::string& errorMsg);

// Present and an array / an object; a missing key is an error.
bool IsValidList(const Json::Value& config, const std::string& name, std::string& errorMsg);
bool IsValidMap(const Json::Value& config, const std::string& name, std::string& errorMsg);

// True for the empty pattern and for one that Boost.Regex compiles (Perl syntax).
bool IsValidRegex(const std::string& regex);

// Reads the override of one tag key from member `configField` of `config` (may be
// null) into `tagKeyMap`. "__default__" stands for the tag's default key; the empty
// string switches the tag off. A default-added tag without override gets its default
// key, an optional one stays absent. A non-string override is reported with
// DefaultParamWithWarning under the name "Tags." + `configField`.
void ParseTagKey(const Json::Value* config,
                 const std::string& configField,
                 TagKey tagKey,
                 std::unordered_map<TagKey, std::string>& tagKeyMap,
                 const ConfigReportContext& context,
                 const std::string& pluginType,
                 bool defaultAdded);
void ParseDefaultAddedTag(const Json::Value* config,
                          const std::string& configField,
                          const std::string& defaultTagKeyValue,
                          const ConfigReportContext& context,
                          const std::string& pluginType,
                          std::string& key);
void ParseOptionalTag(const Json::Value* config,
                      const std::string& configField,
                      const std::string& defaultTagKeyValue,
                      const ConfigReportContext& context,
                      const std::string& pluginType,
                      std::string& key);

// The reporting forms: one line through the context's logger at the caller's source
// location and one CATEGORY_CONFIG_ALARM labelled with the context's region, project,
// config and logstore. `module` is the plug-in type; empty leaves it out.
//   if (!GetMandatoryStringParam(config, "Regex", mRegex, errorMsg)) {
//       return AbortOnParamError(*mContext, sName, errorMsg);
//   }
// Returns false, for the caller's Init to return.
bool AbortOnParamError(const ConfigReportContext& context,
                       const std::string& module,
                       const std::string& errorMsg,
                       SourceLocation location = SourceLocation::current());
void IgnoreParamWithWarning(const ConfigReportContext& context,
                            const std::string& module,
                            const std::string& errorMsg,
                            SourceLocation location = SourceLocation::current());
// One ignored-parameter warning per key its table does not know: "unknown param " + the
// path, and " (nearest known param: " + key + ")" when one is close.
void WarnUnknownParams(const ConfigReportContext& context,
                       const std::string& module,
                       const std::vector<UnknownParam>& unknown,
                       SourceLocation location = SourceLocation::current());

// Test seam: while one lives on a thread, the getters called there record the names
// they look up (present or not) and the object they look in, so a test can check that a
// plug-in's table holds every key its Init reads from its configuration.
class ParamLookupRecorder {
public:
    struct Lookup {
        const Json::Value* holder;
        std::string name;
    };

    ParamLookupRecorder();
    ~ParamLookupRecorder();
    ParamLookupRecorder(const ParamLookupRecorder&) = delete;
    ParamLookupRecorder& operator=(const ParamLookupRecorder&) = delete;

    const std::vector<Lookup>& Lookups() const { return mLookups; }

private:
    friend void RecordParamLookup(const Json::Value& holder, const std::string& name);
    std::vector<Lookup> mLookups;
    ParamLookupRecorder* mOuter;
};

// Shortest stream form of a real ("0.5", "1e+06").
std::string FormatDefaultValue(double value);

// `defaultValue` is shown as given; the overloads render booleans as "true"/"false"
// and numbers in decimal.
void DefaultParamWithWarning(const ConfigReportContext& context,
                             const std::string& module,
                             const std::string& errorMsg,
                             const std::string& defaultValue,
                             SourceLocation location = SourceLocation::current());
inline void DefaultParamWithWarning(const ConfigReportContext& context,
                                    const std::string& module,
                                    const std::string& errorMsg,
                                    const char* defaultValue,
                                    SourceLocation location = SourceLocation::current()) {
    DefaultParamWithWarning(context, module, errorMsg, std::string(defaultValue), location);
}
inline void DefaultParamWithWarning(const ConfigReportContext& context,
                                    const std::string& module,
                                    const std::string& errorMsg,
                                    bool defaultValue,
                                    SourceLocation location = SourceLocation::current()) {
    DefaultParamWithWarning(context, module, errorMsg, std::string(defaultValue ? "true" : "false"), location);
}
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T> && !std::is_same_v<T, bool>>>
void DefaultParamWithWarning(const ConfigReportContext& context,
                             const std::string& module,
                             const std::string& errorMsg,
                             T defaultValue,
                             SourceLocation location = SourceLocation::current()) {
    if constexpr (std::is_integral_v<T>) {
        DefaultParamWithWarning(context, module, errorMsg, std::to_string(defaultValue), location);
    } else {
        DefaultParamWithWarning(context, module, errorMsg, FormatDefaultValue(defaultValue), location);
    }
}

// Keys of the agent configuration ("quenlo_config.json") that hold a list, an object or
// a text. A value of another JSON kind is an error: an ERROR "agent config key has the
// wrong type" with its path, the kind expected and the kind found, and a
// FERROW_CONFIG_ALARM; what it configures stays as if the key were absent.
// The member `key` of `holder` (anything but an object has none), whose own path is
// `path` ("" at the top): null when absent, and when reported as above. `kind` is
// kString, kObject, or a list kind for an array.
const Json::Value* GetAgentConfigMember(const Json::Value& holder,
                                        const std::string& key,
                                        ParamKind kind,
                                        const std::string& path = std::string());
// The report of `value`, found at `path`, for not being of `kind`.
void ReportAgentConfigKind(const std::string& path, ParamKind kind, const Json::Value& value);

// The same two forms for checks that run before any pipeline context exists (the
// configuration records): the line goes to sLogger and names `configName`; the alarm
// carries `labels`, which may leave the configuration out.
struct ConfigAlarmLabels {
    const std::string& region;
    const std::string& project;
    const std::string& config;
    const std::string& logstore;
};
// Returns false, for the caller's check to return.
bool AbortOnConfigError(const std::string& configName,
                        const ConfigAlarmLabels& labels,
                        const std::string& module,
                        const std::string& errorMsg,
                        SourceLocation location = SourceLocation::current());
void DefaultConfigValueWithWarning(const std::string& configName,
                                   const ConfigAlarmLabels& labels,
                                   const std::string& module,
                                   const std::string& errorMsg,
                                   const std::string& defaultValue,
                                   SourceLocation location = SourceLocation::current());

} // namespace ferrow
