/*
 * Looks up the keys of a configuration in tables of known keys and warns about those found in
 * none. WarnUnknownPipelineParams checks the document's top level, then the inputs, processors and
 * flushers, where CheckEntries picks each entry's table from the registry and CheckEntry joins it
 * with the keys the framework reads. WarnUnknownGlobalParams does the same for "global", whose
 * keys are split between GlobalConfig and the tag processor. Findings go into a local list that is
 * reported at once; nothing is returned to the caller.
 */
#include "collection_pipeline/UnknownParams.h"

#include <json/json.h>

#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/GlobalConfig.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "common/ParamExtractor.h"
#include "common/ParamTable.h"
#include "config/CollectionConfig.h"

namespace ferrow {

namespace {

// Hands its other keys to the plug-in host when the pipeline flushes through it.
constexpr char kHostFedZaqFlusher[] = "flusher_zaq";
// Reads its keys from the "global" object.
constexpr char kTagProcessorKeysOwner[] = "processor_tag_native";

// Every entry is checked by its own type's table.
constexpr ParamSpec kPipelineKeys[] = {
    Optional("enable", ParamKind::kBool, "true", "false leaves the pipeline out"),
    Optional("createTime", ParamKind::kUInt, "0", "creation time, kept from the config server"),
    Optional("version", ParamKind::kInt, "", "version of a configuration the config server gave, kept with it"),
    Optional("global", ParamKind::kObject, "", "settings of the whole pipeline"),
    Required("inputs", ParamKind::kObjectList, "the inputs, each with its \"Type\""),
    Optional("processors", ParamKind::kObjectList, "", "the processors, in the order they run"),
    Optional("aggregators", ParamKind::kObjectList, "", "one aggregator of the plug-in host"),
    Required("flushers", ParamKind::kObjectList, "the flushers, each with its \"Type\""),
    Optional("extensions", ParamKind::kObjectList, "", "extensions of the plug-in host"),
};

constexpr ParamSpec kPluginFrameworkKeys[] = {
    Required("Type", ParamKind::kString, "the plug-in type"),
};

// One table serves both match types, so "DiscardingTag" in an "event_type" match counts as known
// although only "tag" uses it.
constexpr ParamSpec kMatchKeys[] = {
    Required("Type", ParamKind::kString, "\"event_type\" or \"tag\""),
    Optional("Key", ParamKind::kString, "", "the tag (type \"tag\")"),
    Required("Value", ParamKind::kString, "the tag's value, or \"log\", \"metric\" or \"trace\" (type \"event_type\")"),
    Optional("DiscardingTag", ParamKind::kBool, "false", "remove the tag from groups that match (type \"tag\")"),
};

} // namespace

// Stands outside the unnamed namespaces because the header declares it extern, and ahead of
// kFlusherFrameworkKeys, which takes its address.
const ParamTable kFlusherMatchParams{kMatchKeys, {}};

namespace {

constexpr ParamSpec kFlusherFrameworkKeys[] = {
    Required("Type", ParamKind::kString, "the plug-in type"),
    Optional("Match", ParamKind::kObject, "all groups", "which groups this flusher gets", &kFlusherMatchParams),
};

// One table of what the framework reads of an entry and what the type reads.
void CheckEntry(const Json::Value& entry,
                std::span<const ParamSpec> frameworkKeys,
                const ParamTable& pluginTable,
                const std::string& path,
                const std::string& type,
                const CollectionPipelineContext& context) {
    // The two sets are joined before the search. Checked one after the other, the plug-in's table
    // could report "Type" and the framework's keys would report the plug-in's own.
    const ParamTable* parts[] = {&pluginTable};
    const ParamTable table{frameworkKeys, parts};
    std::vector<UnknownParam> unknown;
    FindUnknownParams(entry, table, path, unknown);
    WarnUnknownParams(context, type, unknown);
}

void CheckEntries(const std::vector<const Json::Value*>& entries,
                  const char* module,
                  PluginCategory category,
                  std::span<const ParamSpec> frameworkKeys,
                  const PluginRegistry& registry,
                  const CollectionPipelineContext& context) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const Json::Value& entry = *entries[i];
        // The object test comes first because a JSON value of another kind, such as a string or a
        // number, cannot be searched by key.
        const Json::Value* typeValue = entry.isObject() ? entry.find("Type", "Type" + 4) : nullptr;
        // Without a string "Type" there is no table to choose, so the entry is passed over here
        // without a warning.
        if (typeValue == nullptr || !typeValue->isString()) {
            continue;
        }
        const std::string type = typeValue->asString();
        const ParamTable* table = registry.GetParamTable(category, type);
        // A type the registry has no table for cannot be judged: all its keys would look unknown.
        if (table == nullptr
            || (category == PLUGIN_FLUSHER && type == kHostFedZaqFlusher && context.IsFlushingThroughExtendedPipeline())) {
            continue;
        }
        // The index is the position in the list, and skipped entries count too: the second input
        // is "inputs[1]" even when the first was passed over.
        CheckEntry(entry, frameworkKeys, *table, std::string(module) + "[" + std::to_string(i) + "]", type, context);
    }
}

} // namespace

const ParamTable kPipelineConfigParams{kPipelineKeys, {}};

void WarnUnknownPipelineParams(const Json::Value& document,
                               const CollectionConfig& config,
                               const PluginRegistry& registry,
                               const CollectionPipelineContext& context) {
    std::vector<UnknownParam> unknown;
    // The empty path and, below, the empty type mark keys of the document itself, which belong to
    // no plug-in.
    FindUnknownParams(document, kPipelineConfigParams, "", unknown);
    WarnUnknownParams(context, "", unknown);
    CheckEntries(config.mInputs, "inputs", PLUGIN_INPUT, kPluginFrameworkKeys, registry, context);
    CheckEntries(config.mProcessors, "processors", PLUGIN_PROCESSOR, kPluginFrameworkKeys, registry, context);
    // Flushers get their own framework keys, since "Match" is read only there. The entries of
    // "aggregators" and "extensions" are not looked into; just the two names are known at the top
    // level.
    CheckEntries(config.mFlushers, "flushers", PLUGIN_FLUSHER, kFlusherFrameworkKeys, registry, context);
}

void WarnUnknownGlobalParams(const Json::Value& global,
                             const PluginRegistry& registry,
                             const CollectionPipelineContext& context) {
    const ParamTable* tagger = registry.GetParamTable(PLUGIN_PROCESSOR, kTagProcessorKeysOwner);
    // Without this table the tag processor's keys in "global" would be reported as unknown, so the
    // whole check is dropped instead.
    if (tagger == nullptr) {
        return;
    }
    const ParamTable* parts[] = {&GlobalConfig::sParams, tagger};
    std::vector<UnknownParam> unknown;
    // No framework keys are given, as the two tables hold all that is known here: "Priority" is
    // found in the first, while a misspelt "Priorty" is in neither and is reported under "global".
    FindUnknownParams(global, ParamTable{{}, parts}, "global", unknown);
    WarnUnknownParams(context, "global", unknown);
}

} // namespace ferrow
