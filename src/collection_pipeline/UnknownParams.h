// The check that names the keys of a pipeline configuration that nothing reads (a
// misspelt optional key is otherwise dropped without a word), run by the pipeline
// build. Each such key is one WARNING and one CATEGORY_CONFIG_ALARM through the
// pipeline's context, with its path and the nearest known key; the pipeline is built
// as before. Keys that a plug-in host library may read are not checked: those of the
// plug-ins it runs, of processors loaded from libraries, and the ones the build hands
// on to the host's halves of the pipeline.
#pragma once

namespace Json {
class Value;
}

namespace ferrow {

struct CollectionConfig;
class CollectionPipelineContext;
class PluginRegistry;
struct ParamTable;

// The keys of a pipeline configuration document itself ("inputs", "global", ...), and
// those of a flusher's "Match" object, which the router reads.
extern const ParamTable kPipelineConfigParams;
extern const ParamTable kFlusherMatchParams;

// The top level of `document` and its native inputs, processors and flushers, with the
// types `registry` knows. A "flusher_zaq" is left out when the pipeline flushes through
// the plug-in host, which receives its other keys.
void WarnUnknownPipelineParams(const Json::Value& document,
                               const CollectionConfig& config,
                               const PluginRegistry& registry,
                               const CollectionPipelineContext& context);

// The "global" object, for a pipeline that has no half in the plug-in host (which
// receives its other keys). Not checked when the tag processor's keys cannot be known.
void WarnUnknownGlobalParams(const Json::Value& global,
                             const PluginRegistry& registry,
                             const CollectionPipelineContext& context);

} // namespace ferrow
