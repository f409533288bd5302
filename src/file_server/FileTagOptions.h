// Which file and container attributes a file-collecting pipeline attaches to its
// events, and under which key names. Filled once by Init by the file inputs, then read
// by the file readers without a lock.
#pragma once

#include <string>
#include <unordered_map>

#include "collection_pipeline/TagConstants.h"
#include "models/StringView.h"

namespace Json {
class Value;
}

namespace ferrow {

class CollectionPipelineContext;
struct ParamTable;

class FileTagOptions {
public:
    // The keys Init reads.
    static const ParamTable sParams;

    // Never fails: problems are reported on the context. `enableContainerDiscovery`
    // switches the six container kinds on.
    bool Init(const Json::Value& config,
              const CollectionPipelineContext& ctx,
              const std::string& pluginType,
              bool enableContainerDiscovery);
    // The key name of `key`; an empty view when the kind is off. Valid while the
    // options live.
    StringView GetFileTagKeyName(TagKey key) const;
    bool HasOffsetOrInodeTag() const;

    // A kind is on exactly when it has an entry; entries never hold an empty name.
    std::unordered_map<TagKey, std::string> mFileTags;
};

} // namespace ferrow
