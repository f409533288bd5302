/*
 * Checks the plug-in topology of one JSON document and collects pointers to its entries. Parse
 * first substitutes environment references if the flag asks for it, so the later tests see the
 * final text. It then walks inputs, processors and flushers in that order, because what a module
 * may hold depends on the flags the earlier ones set; routes, aggregators and extensions follow
 * from the result. The helpers put a message in a shared string and leave it to Parse to reject.
 * The first broken rule ends the walk and leaves the members filled up to that point.
 */
#include "config/CollectionConfig.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <boost/regex.hpp>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "collection_pipeline/plugin/PluginRegistry.h"
#include "common/EditDistance.h"
#include "common/ParamExtractor.h"
#include "common/QuietConfigReports.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

DEFINE_bool(enable_env_ref_in_config, false, "enable environment variable reference replacement in configuration");

namespace ferrow {

namespace {

// A member of an object, or null when absent; `object` is an object or null.
const Json::Value* MemberOf(const Json::Value& object, std::string_view key) {
    // JsonCpp's find asserts on a value that is neither an object nor null, so callers test the
    // type first. The key is passed by its length and needs no terminator.
    return object.find(key.data(), key.data() + key.size());
}

// The text of a string value, without a copy.
std::string_view StringOf(const Json::Value& value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    // The end pointer gives the length, so a zero byte inside the text is kept. The view points
    // into the value's own storage and is dead once the value is reassigned.
    value.getString(&begin, &end);
    return {begin, static_cast<size_t>(end - begin)};
}

// An absent or non-string value compares unequal, so callers can pass the result of MemberOf
// unchecked.
bool IsStringEqual(const Json::Value* value, std::string_view text) {
    return value != nullptr && value->isString() && StringOf(*value) == text;
}

// The tests every entry of a module passes before its type is used; false with the
// rejection message in `errorMsg`.
bool ReadEntryType(const Json::Value& entry,
                   const char* module,
                   Json::ArrayIndex index,
                   std::string& type,
                   std::string& errorMsg) {
    const char* problem = nullptr;
    // The lookup waits for the object test, since an entry such as a bare number must not reach
    // find. The tests below then tell a non-object apart from an object without the member.
    const Json::Value* value = entry.isObject() ? MemberOf(entry, "Type") : nullptr;
    if (!entry.isObject()) {
        problem = " is not of type object";
    } else if (value == nullptr) {
        problem = ".Type is missing";
    } else if (!value->isString()) {
        problem = ".Type is not of type string";
    }
    if (problem != nullptr) {
        // The third input without a type gives "param inputs[2].Type is missing".
        errorMsg = std::string("param ") + module + "[" + std::to_string(index) + "]" + problem;
        return false;
    }
    type.assign(StringOf(*value));
    return true;
}

// A module that must hold at least one entry; null, with the rejection message in
// `errorMsg`, when it is missing, no array or empty.
const Json::Value* MandatoryModule(const Json::Value& doc, const char* module, std::string& errorMsg) {
    const Json::Value* entries = MemberOf(doc, module);
    // The order matters: emptiness is asked of an array alone. A null document has no members, so
    // it ends in the first case, as "mandatory inputs module is missing".
    const char* problem = entries == nullptr ? " module is missing"
        : !entries->isArray()                ? " module is not of type array"
        : entries->empty()                   ? " module has no plugin"
                                             : nullptr;
    if (problem != nullptr) {
        errorMsg = std::string("mandatory ") + module + problem;
        return nullptr;
    }
    return entries;
}

// How a type stands in a module of `category`: a native plug-in of that category,
// extended (registered in no category), or neither (registered for another category).
enum class PluginKind { kNative, kExtended, kOther };

// The default case stands for flushers, so a category added to the enum would be looked up among
// the flushers until it gets a case here.
bool IsRegistered(const PluginRegistry& registry, PluginCategory category, const std::string& type) {
    switch (category) {
        case PLUGIN_INPUT:
            return registry.HasInputPlugin(type);
        case PLUGIN_PROCESSOR:
            return registry.HasProcessorPlugin(type);
        default:
            return registry.HasFlusherPlugin(type);
    }
}

// The entry's own category is asked first, so a type registered both as input and as flusher is
// native in either module. One registered as a flusher alone is kOther under "inputs". A misspelt
// name is found in no category and comes out as kExtended, which is why FindUnknownType exists
// beside this.
PluginKind Classify(const PluginRegistry& registry, PluginCategory category, const std::string& type) {
    if (IsRegistered(registry, category, type)) {
        return PluginKind::kNative;
    }
    for (PluginCategory other : {PLUGIN_INPUT, PLUGIN_PROCESSOR, PLUGIN_FLUSHER}) {
        if (other != category && IsRegistered(registry, other, type)) {
            return PluginKind::kOther;
        }
    }
    return PluginKind::kExtended;
}

// The first entry, in module order, whose type no native creator serves while nothing
// can run extended plug-ins: its type and where it stands ("processors[1]").
struct UnknownType {
    std::string type;
    std::string where;
    std::string nearest; // the native type of its module it is most likely a slip of
};

// The native type of `category` that `type` is a slip of; empty when none is.
std::string NearestNativeType(const PluginRegistry& registry, PluginCategory category, const std::string& type) {
    // An empty best means no candidate yet, so the first one is taken whatever its distance. After
    // that a strictly smaller distance is needed: with distances 2, 1 and 1 the second entry wins,
    // and a tie keeps the earlier one in the registry's list.
    std::string best;
    size_t bestDistance = 0;
    for (const PluginRegistry::PluginEntry& entry : registry.ListPlugins()) {
        if (entry.category != category || !IsSlipOf(type, entry.name)) {
            continue;
        }
        const size_t distance = EditDistance(type, entry.name);
        if (best.empty() || distance < bestDistance) {
            best = entry.name;
            bestDistance = distance;
        }
    }
    return best;
}

// Runs ahead of the structural checks, so it must cope with malformed modules and entries: it
// steps over them and leaves their rejection to Parse. With a host for extended plug-ins
// available, a name without a native creator may still be served, so nothing is reported.
std::optional<UnknownType> FindUnknownType(const Json::Value& doc, const PluginRegistry& registry) {
    if (registry.CanRunExtendedPlugins()) {
        return std::nullopt;
    }
    for (const char* module : {"inputs", "processors", "aggregators", "flushers", "extensions"}) {
        const Json::Value* entries = MemberOf(doc, module);
        if (entries == nullptr || !entries->isArray()) {
            continue;
        }
        for (Json::ArrayIndex i = 0; i < entries->size(); ++i) {
            const Json::Value& entry = (*entries)[i];
            const Json::Value* type = entry.isObject() ? MemberOf(entry, "Type") : nullptr;
            if (type != nullptr && type->isString() && registry.IsExtendedPlugin(type->asString())) {
                const std::string_view name(module);
                const PluginCategory category = name == "inputs" ? PLUGIN_INPUT
                    : name == "processors"                       ? PLUGIN_PROCESSOR
                                                                 : PLUGIN_FLUSHER;
                // Aggregators and extensions have no native category. The category computed above
                // is then a mere filler, and the suggestion stays empty instead of naming a
                // flusher.
                std::string nearest = name == "inputs" || name == "processors" || name == "flushers"
                    ? NearestNativeType(registry, category, type->asString())
                    : std::string();
                return UnknownType{
                    type->asString(), std::string(module) + "[" + std::to_string(i) + "]", std::move(nearest)};
            }
        }
    }
    return std::nullopt;
}

// These inputs get special treatment in Parse: they are the native ones that may be followed by
// extended processors or flushers, and in return such an input must be the sole one.
bool IsFileInput(const std::string& type) {
    return type == "input_file" || type == "input_container_stdio";
}

// "${NAME}" or "${NAME:default}"; neither the opening "$" nor the closing brace may
// follow a "$". Group 1 is the name, group 3 the default.
const boost::regex& EnvReferencePattern() {
    // Compiled on the first call and shared afterwards; initialising a local static is
    // thread-safe.
    static const boost::regex sPattern(R"((?<!\$)\${([\w]+)(:(.*?))?(?<!\$)})");
    return sPattern;
}

// Copies the text between references through UnescapeDollar and puts the variable's value in place
// of each reference. Substituted values are neither unescaped nor searched again: a variable
// holding "${B}" leaves those characters in the result. The new text is built apart and assigned
// last, because `text` views the storage of the value being replaced.
void ReplaceInString(Json::Value& value, bool& found) {
    const std::string_view text = StringOf(value);
    // Without a "$" there is neither a reference nor an escape: most strings end here.
    if (std::memchr(text.data(), '$', text.size()) == nullptr) {
        return;
    }
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    // A reference starts with "${"; without one only the escapes remain.
    const size_t opening = text.find("${");
    if (opening == std::string_view::npos) {
        // UnescapeDollar has returned its own string before the assignment releases the text that
        // begin and end point into.
        value = Json::Value(UnescapeDollar(begin, end));
        return;
    }
    std::string result;
    result.reserve(text.size());
    const char* copied = begin;
    bool matched = false;
    boost::cmatch match;
    // Each search starts where the last match ended; the look-behinds may look back to
    // the start of the text.
    for (const char* from = begin + opening;
         boost::regex_search(from, end, match, EnvReferencePattern(), boost::match_default, begin);
         from = match[0].second) {
        result += UnescapeDollar(copied, match[0].first);
        const std::string name = match[1].str();
        // A variable set to the empty string counts as set, so its default is not used. An unset
        // one without a default vanishes from the text and still counts as found.
        if (const char* env = std::getenv(name.c_str())) {
            result += env;
        } else if (match[3].matched) {
            // The default goes in as written, without unescaping: with A unset, "${A:x$}y}"
            // becomes "x$}y", since the brace after the "$" does not close the reference.
            result.append(match[3].first, match[3].second);
        }
        copied = match[0].second;
        matched = true;
    }
    // The tail after the last match, or the whole text when "${" occurred but nothing matched,
    // still has its escapes to resolve.
    result += UnescapeDollar(copied, end);
    found = found || matched;
    value = Json::Value(result);
}

// Prometheus relabel rules, whose "$1", "${1}", "${name}" and "$$" are the rules' own.
bool IsRelabelRuleList(const char* name, const char* end) {
    const std::string_view text(name, static_cast<size_t>(end - name));
    return text == "relabel_configs" || text == "metric_relabel_configs";
}

// "${env:NAME}" or "${env:NAME:default}": the only references inside relabel rules.
const boost::regex& RelabelEnvReferencePattern() {
    static const boost::regex sPattern(R"(\$\{env:(\w+)(:([^}]*))?\})");
    return sPattern;
}

// Goes down through nested arrays and objects without looking at member names, so the whole
// subtree under a rule list follows the relabel syntax.
void ReplaceInRelabelRules(Json::Value& value, bool& found) {
    if (value.isArray() || value.isObject()) {
        for (Json::Value& element : value) {
            ReplaceInRelabelRules(element, found);
        }
        return;
    }
    if (!value.isString()) {
        return;
    }
    const std::string_view text = StringOf(value);
    // A plain "${1}" or "$$" ends here, so the value is not even rewritten.
    if (text.find("${env:") == std::string_view::npos) {
        return;
    }
    std::string result;
    const char* copied = text.data();
    const char* const end = text.data() + text.size();
    boost::cmatch match;
    // This pattern has no look-behind, so no base is needed. A preceding "$" is ordinary text:
    // with A set to "x", "$${env:A}" becomes "$x".
    for (const char* from = copied; boost::regex_search(from, end, match, RelabelEnvReferencePattern());
         from = match[0].second) {
        // Copied byte for byte, unlike in ReplaceInString: turning "$$" into "$" here would change
        // the meaning of the rule.
        result.append(copied, match[0].first);
        if (const char* env = std::getenv(match[1].str().c_str())) {
            result += env;
        } else if (match[3].matched) {
            result.append(match[3].first, match[3].second);
        }
        copied = match[0].second;
    }
    result.append(copied, end);
    found = true;
    value = Json::Value(result);
}

} // namespace

// Walks the document depth first and assigns strings in their slots, so no element or member is
// added, removed or moved. Numbers, booleans and nulls are left alone.
void ReplaceEnvVarRefInConf(Json::Value& value, bool& found) {
    switch (value.type()) {
        case Json::stringValue:
            ReplaceInString(value, found);
            break;
        case Json::arrayValue:
            for (Json::Value& element : value) {
                ReplaceEnvVarRefInConf(element, found);
            }
            break;
        case Json::objectValue:
            for (auto it = value.begin(); it != value.end(); ++it) {
                const char* end = nullptr;
                const char* name = it.memberName(&end);
                // The switch to the relabel syntax hangs on the member name at any depth, and the
                // name is compared by length, using the end pointer from memberName.
                if (IsRelabelRuleList(name, end)) {
                    ReplaceInRelabelRules(*it, found);
                } else {
                    ReplaceEnvVarRefInConf(*it, found);
                }
            }
            break;
        default:
            break;
    }
}

std::string UnescapeDollar(const char* begin, const char* end) {
    // The escapes are "$$" and "$}", taken left to right without overlap.
    std::string result;
    result.reserve(static_cast<size_t>(end - begin));
    const char* p = begin;
    while (p != end) {
        const char* dollar = static_cast<const char*>(std::memchr(p, '$', static_cast<size_t>(end - p)));
        if (dollar == nullptr) {
            result.append(p, end);
            break;
        }
        // The "$" is copied along with the text before it, and overwritten if it proves to open an
        // escape. For "a$$}b" the result is first "a$", the second "$" is consumed with it, and
        // "}b" follows unchanged: "a$}b". A lone "$", at the end or before another character,
        // stays.
        result.append(p, dollar + 1);
        p = dollar + 1;
        if (p != end && (*p == '$' || *p == '}')) {
            result.back() = *p;
            ++p;
        }
    }
    return result;
}

CollectionConfig::CollectionConfig(const std::string& name, std::unique_ptr<Json::Value>&& detail)
    : mName(name), mDetail(std::move(detail)) {
}

// The destructor and the moves are defined here because the header only declares Json::Value, and
// destroying the unique_ptr needs the complete type.
CollectionConfig::~CollectionConfig() = default;
CollectionConfig::CollectionConfig(CollectionConfig&&) noexcept = default;
CollectionConfig& CollectionConfig::operator=(CollectionConfig&&) noexcept = default;

// Parse calls this before it reads labels or types, so a "Type" or "Project" written as a
// reference is judged by its substituted value. The document must still be owned by this record.
bool CollectionConfig::ReplaceEnvVar() {
    bool found = false;
    ReplaceEnvVarRefInConf(*mDetail, found);
    return found;
}

// The flags and lists are added to and never reset, which is why a second call on the same record
// would mix two results.
bool CollectionConfig::Parse() {
    const Json::Value& doc = *mDetail;
    // The labels are read when an alarm is raised, so they carry what step 2 filled in.
    const ConfigAlarmLabels labels{mRegion, mProject, mName, mLogstore};
    auto reject = [&](const std::string& message, const std::string& module = std::string()) {
        return AbortOnConfigError(mName, labels, module, message);
    };
    // Only an object (or null, which has no members) can be looked into.
    if (!doc.isObject() && !doc.isNull()) {
        return reject("config is not of type object");
    }

    if (FLAGS_enable_env_ref_in_config && ReplaceEnvVar()) {
        LOG_INFO(sLogger, ("env vars in config are replaced, config", mName));
    }

    std::string errorMsg;
    // Entries are read loosely here because their shape has not been checked yet; a "flushers"
    // that is no array is passed over and rejected further down. Doing this early lets rejections
    // of inputs and processors carry the labels too.
    if (const Json::Value* flushers = MemberOf(doc, "flushers"); flushers != nullptr && flushers->isArray()) {
        for (const Json::Value& flusher : *flushers) {
            if (flusher.isObject() && IsStringEqual(MemberOf(flusher, "Type"), "flusher_zaq")) {
                GetMandatoryStringParam(flusher, "Project", mProject, errorMsg);
                GetMandatoryStringParam(flusher, "Logstore", mLogstore, errorMsg);
                GetMandatoryStringParam(flusher, "Region", mRegion, errorMsg);
            }
        }
    }

    // A type nothing can run (a misspelt "Type", most often) is what the operator must
    // learn first; the checks below, and the build when they pass, then say how it does
    // not fit, as they always did.
    if (const std::optional<UnknownType> unknown = FindUnknownType(doc, *PluginRegistry::GetInstance());
        unknown && !QuietConfigReports::Active()) {
        // Reporting does not end the check. Classify treats the unknown type as extended, so the
        // rules below may still reject it with a second message, or let it pass.
        LOG_ERROR(sLogger,
                  ("unknown plug-in type", unknown->type)("found at", unknown->where)("config", mName)(
                      "nearest native type", unknown->nearest));
        AlarmManager::GetInstance()->SendAlarm(CATEGORY_CONFIG_ALARM,
                                               "unknown plug-in type: " + unknown->type + ", found at: "
                                                   + unknown->where + ", config: " + mName
                                                   + (unknown->nearest.empty()
                                                          ? std::string()
                                                          : ", nearest native type: " + unknown->nearest),
                                               mRegion,
                                               mProject,
                                               mName,
                                               mLogstore);
    }

    // An unreadable createTime does not cost the configuration: a warning names the value in use
    // and the check goes on.
    if (!GetOptionalUIntParam(doc, "createTime", mCreateTime, errorMsg)) {
        DefaultConfigValueWithWarning(mName, labels, "", errorMsg, std::to_string(mCreateTime));
    }

    if (const Json::Value* global = MemberOf(doc, "global")) {
        if (!global->isObject()) {
            return reject("global module is not of type object");
        }
        mGlobal = global;
    }

    const PluginRegistry& registry = *PluginRegistry::GetInstance();
    std::string type;

    const Json::Value* inputs = MandatoryModule(doc, "inputs", errorMsg);
    if (inputs == nullptr) {
        return reject(errorMsg);
    }
    bool hasFileInput = false;
    for (Json::ArrayIndex i = 0; i < inputs->size(); ++i) {
        const Json::Value& entry = (*inputs)[i];
        if (!ReadEntryType(entry, "inputs", i, type, errorMsg)) {
            return reject(errorMsg);
        }
        // Looked up for every entry, as the singleton may stand anywhere: at index 1 of two inputs
        // it is caught in the second round.
        if (registry.IsSingletonInputPlugin(type)) {
            mSingletonInput = type;
            if (inputs->size() > 1) {
                return reject("more than 1 input plugin is given when global singleton input plugin is used");
            }
        }
        // Entry 0 fixes the side and later entries are compared with it. After a native entry 0,
        // an extended entry 1 is refused as coexisting and a flusher's type as unsupported. Past
        // this loop exactly one of mHasNativeInput and mHasExtendedInput is true, which the later
        // modules rely on.
        const PluginKind kind = Classify(registry, PLUGIN_INPUT, type);
        if (i == 0) {
            // Entry 0 decides the side.
            if (kind == PluginKind::kOther) {
                return reject("unsupported input plugin", type);
            }
            (kind == PluginKind::kExtended ? mHasExtendedInput : mHasNativeInput) = true;
        } else if (kind == (mHasExtendedInput ? PluginKind::kNative : PluginKind::kExtended)) {
            return reject("native and extended input plugins coexist");
        } else if (kind == PluginKind::kOther) {
            return reject("unsupported input plugin", type);
        }
        mInputs.push_back(&entry);
        hasFileInput = hasFileInput || IsFileInput(type);
    }
    // Tested after the loop because the file input may be the first or a later entry; one beside
    // any other native input is refused as well.
    if (hasFileInput && inputs->size() > 1) {
        return reject("more than 1 input_file or input_container_stdio is given");
    }

    if (const Json::Value* processors = MemberOf(doc, "processors")) {
        if (!processors->isArray()) {
            return reject("processors module is not of type array");
        }
        // With native input the processors form a native run followed by an extended run, either
        // of which may be empty. This turns false at the first extended one, after which a native
        // one is refused: native, native, extended passes, while native, extended, native fails at
        // index 2.
        bool stillNative = true;
        for (Json::ArrayIndex j = 0; j < processors->size(); ++j) {
            const Json::Value& entry = (*processors)[j];
            if (!ReadEntryType(entry, "processors", j, type, errorMsg)) {
                return reject(errorMsg);
            }
            const PluginKind kind = Classify(registry, PLUGIN_PROCESSOR, type);
            if (kind == PluginKind::kOther) {
                return reject("unsupported processor plugin", type);
            }
            // Behind an extended input the data is already on the extended side, so each processor
            // must be extended as well and the order needs no tracking.
            if (mHasExtendedInput) {
                if (kind == PluginKind::kNative) {
                    return reject("native processor plugins coexist with extended input plugins");
                }
                mHasExtendedProcessor = true;
            } else if (stillNative) {
                if (kind == PluginKind::kExtended) {
                    if (!hasFileInput) {
                        return reject("extended processor plugins coexist with native input plugins other than "
                                      "input_file or input_container_stdio");
                    }
                    mHasExtendedProcessor = true;
                    stillNative = false;
                } else if (type != "processor_tovask" || (j == 0 && processors->size() == 1)) {
                    mHasNativeProcessor = true;
                } else {
                    return reject("native processor plugins coexist with tovask processor");
                }
            } else {
                if (kind == PluginKind::kNative) {
                    return reject("native processor plugin comes after extended processor plugin", type);
                }
                mHasExtendedProcessor = true;
            }
            mProcessors.push_back(&entry);
            if (j == 0 && (type == "processor_parse_json_native" || type == "processor_json")) {
                mIsFirstProcessorJson = true;
            }
        }
    }

    const Json::Value* flushers = MandatoryModule(doc, "flushers", errorMsg);
    if (flushers == nullptr) {
        return reject(errorMsg);
    }
    size_t nativeFlushers = 0;
    bool hasNativeZaq = false;
    for (Json::ArrayIndex k = 0; k < flushers->size(); ++k) {
        const Json::Value& entry = (*flushers)[k];
        if (!ReadEntryType(entry, "flushers", k, type, errorMsg)) {
            return reject(errorMsg);
        }
        const PluginKind kind = Classify(registry, PLUGIN_FLUSHER, type);
        if (kind == PluginKind::kExtended) {
            // The native inputs let through here are the file inputs, the same exception as for
            // extended processors.
            if (mHasNativeInput && !hasFileInput) {
                return reject("extended flusher plugins coexist with native input plugins other than input_file or "
                              "input_container_stdio");
            }
            mHasExtendedFlusher = true;
        } else if (kind == PluginKind::kOther) {
            return reject("unsupported flusher plugin", type);
        } else {
            mHasNativeFlusher = true;
            ++nativeFlushers;
            hasNativeZaq = hasNativeZaq || type == "flusher_zaq";
        }
        mFlushers.push_back(&entry);
    }
    // Judged once all flushers are counted, so their order does not matter. One "flusher_zaq"
    // beside two extended flushers passes; two of them beside one extended flusher do not.
    if (mHasExtendedFlusher) {
        if (nativeFlushers > 1) {
            return reject("more than 1 native flusher plugins coexist with extended flusher plugins");
        }
        if (nativeFlushers == 1 && !hasNativeZaq) {
            return reject("native flusher plugins other than flusher_zaq coexist with extended flusher plugins");
        }
    }

    // In the other mode the extended pipeline reaches the flushers, so the agent routes nothing.
    const bool nativeFlushing
        = !(mHasExtendedFlusher || mHasExtendedProcessor || ShouldNativeFlusherConnectedByExtendedPipeline());
    // With an extended input nativeFlushing is false in every case: its processors, if there are
    // some, are extended, and without them the flushers are fed by the extended pipeline. A file
    // input with one extended processor is false too, so a "Match" there is refused and mRouter
    // stays empty.
    for (size_t k = 0; k < mFlushers.size(); ++k) {
        const Json::Value* match = MemberOf(*mFlushers[k], "Match");
        if (match != nullptr && !nativeFlushing) {
            return reject("route found in non-native flushing mode");
        }
        // A flusher without "Match" gets a route with a null condition, so mRouter and mFlushers
        // stay the same length.
        if (nativeFlushing) {
            mRouter.emplace_back(k, match);
        }
    }

    // The mode is tested before the shape, so in native flushing mode the mere presence of the
    // member rejects the configuration.
    if (const Json::Value* aggregators = MemberOf(doc, "aggregators")) {
        if (nativeFlushing) {
            return reject("aggregator plugins exist in native flushing mode");
        }
        if (!aggregators->isArray()) {
            return reject("aggregators module is not of type array");
        }
        if (aggregators->size() != 1) {
            return reject("more than 1 aggregator is given");
        }
        const Json::Value& entry = (*aggregators)[0];
        if (!ReadEntryType(entry, "aggregators", 0, type, errorMsg)) {
            return reject(errorMsg);
        }
        // The registry has no category for aggregators, so Classify does not apply: the type has
        // to be an extended one. Extensions are tested in the same way.
        if (!registry.IsExtendedPlugin(type)) {
            return reject("unsupported aggregator plugin", type);
        }
        mAggregators.push_back(&entry);
    }

    // Needs the flags of all three earlier modules, so it comes last. An empty array is accepted
    // once some extended plug-in is present.
    if (const Json::Value* extensions = MemberOf(doc, "extensions")) {
        if (!mHasExtendedFlusher && !mHasExtendedProcessor && !mHasExtendedInput) {
            return reject("extension plugins exist when no extended plugin is given");
        }
        if (!extensions->isArray()) {
            return reject("extensions module is not of type array");
        }
        for (Json::ArrayIndex i = 0; i < extensions->size(); ++i) {
            const Json::Value& entry = (*extensions)[i];
            if (!ReadEntryType(entry, "extensions", i, type, errorMsg)) {
                return reject(errorMsg);
            }
            if (!registry.IsExtendedPlugin(type)) {
                return reject("unsupported extension plugin", type);
            }
            mExtensions.push_back(&entry);
        }
    }
    return true;
}

} // namespace ferrow
