// One pipeline configuration as the watcher found it, and what its topology check
// learnt: the plug-in entries of each module, which side (the agent or the plug-in
// host) runs them, how groups are routed to the flushers, and the labels under which
// problems with it are reported. The watcher builds and parses it; the pipeline
// manager and the pipeline build read its members; it is handed on by move only.
//
// Also the rewriting of environment references in configuration text.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Json {
class Value;
}

DECLARE_bool(enable_env_ref_in_config);

namespace ferrow {

struct CollectionConfig {
    // `detail` is not null.
    CollectionConfig(const std::string& name, std::unique_ptr<Json::Value>&& detail);
    ~CollectionConfig();
    // A move leaves the document where it is, so every pointer below stays valid.
    CollectionConfig(CollectionConfig&&) noexcept;
    CollectionConfig& operator=(CollectionConfig&&) noexcept;

    // The topology check; true when the configuration may be built. A rejection is
    // logged and alarmed once; the record must then not be used. Call once. A plug-in
    // type that nothing can run is reported first, as an "unknown plug-in type" with
    // where it stands; the checks follow as for any type.
    bool Parse();
    // Substitutes the document's environment references whatever the flag says; true
    // when at least one was found.
    bool ReplaceEnvVar();
    // The native flushers are fed through the extended pipeline: an extended input
    // without processors, or extended flushers beside native ones.
    bool ShouldNativeFlusherConnectedByExtendedPipeline() const {
        return (mHasExtendedInput && !mHasNativeInput && mProcessors.empty())
            || (mHasExtendedFlusher && mHasNativeFlusher);
    }

    std::string mName;
    std::unique_ptr<Json::Value> mDetail;
    uint32_t mCreateTime = 0;
    // Every pointer below points into *mDetail.
    const Json::Value* mGlobal = nullptr;
    std::vector<const Json::Value*> mInputs;
    std::optional<std::string> mSingletonInput;
    std::vector<const Json::Value*> mProcessors;
    std::vector<const Json::Value*> mAggregators;
    std::vector<const Json::Value*> mFlushers;
    std::vector<const Json::Value*> mExtensions;
    // In native flushing mode one route per flusher, in flusher order: its index and its
    // "Match" value, or null without one. Empty otherwise.
    std::vector<std::pair<size_t, const Json::Value*>> mRouter;

    bool mHasNativeInput = false;
    bool mHasExtendedInput = false;
    bool mHasNativeProcessor = false;
    bool mHasExtendedProcessor = false;
    bool mHasNativeFlusher = false;
    bool mHasExtendedFlusher = false;
    bool mIsFirstProcessorJson = false;

    // From the (last) "flusher_zaq" entry; they label every alarm of the check.
    std::string mProject;
    std::string mLogstore;
    std::string mRegion;
};

// Rewrites every string of `value` in place: "${NAME}" and "${NAME:default}" become the
// variable's value, or the default when it is unset; "$$" and "$}" outside references
// become "$" and "}". Member names stay. Inside "relabel_configs" and
// "metric_relabel_configs" the text is the relabel rules' own: only "${env:NAME}" and
// "${env:NAME:default}" are replaced there, and nothing is unescaped. Sets `found` when
// some reference was substituted and never clears it.
void ReplaceEnvVarRefInConf(Json::Value& value, bool& found);

// The range with every "$$" turned into "$" and every "$}" into "}".
std::string UnescapeDollar(const char* begin, const char* end);

} // namespace ferrow
