#include "file_server/FileTagOptions.h"

#include <json/value.h>

#include "common/ParamExtractor.h"

namespace ferrow {

bool FileTagOptions::Init(const Json::Value& config,
                          const CollectionPipelineContext& ctx,
                          const std::string& pluginType,
                          bool enableContainerDiscovery) {
    std::string errorMsg;
    bool appendingLogPositionMeta = false;
    if (!GetOptionalBoolParam(config, "AppendingLogPositionMeta", appendingLogPositionMeta, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, false);
        appendingLogPositionMeta = false;
    }

    const Json::Value* tags = config.isObject() ? config.find("Tags", "Tags" + 4) : nullptr;
    if (tags != nullptr && !tags->isObject()) {
        IgnoreParamWithWarning(ctx, pluginType, "param Tags is not of type object");
        tags = nullptr;
    }

    // An explicit offset or inode key replaces the older switch altogether.
    if (tags != nullptr && (tags->isMember("FileOffsetKey") || tags->isMember("FileInodeTagKey"))) {
        ParseTagKey(tags, "FileOffsetKey", TagKey::FILE_OFFSET, mFileTags, ctx, pluginType, false);
        ParseTagKey(tags, "FileInodeTagKey", TagKey::FILE_INODE, mFileTags, ctx, pluginType, false);
    } else if (appendingLogPositionMeta) {
        mFileTags[TagKey::FILE_OFFSET] = GetDefaultTagKeyString(TagKey::FILE_OFFSET);
        mFileTags[TagKey::FILE_INODE] = GetDefaultTagKeyString(TagKey::FILE_INODE);
    }

    ParseTagKey(tags, "FilePathTagKey", TagKey::FILE_PATH, mFileTags, ctx, pluginType, true);

    if (enableContainerDiscovery) {
        ParseTagKey(tags, "K8sNamespaceTagKey", TagKey::K8S_NAMESPACE, mFileTags, ctx, pluginType, true);
        ParseTagKey(tags, "K8sPodNameTagKey", TagKey::K8S_POD_NAME, mFileTags, ctx, pluginType, true);
        ParseTagKey(tags, "K8sPodUidTagKey", TagKey::K8S_POD_UID, mFileTags, ctx, pluginType, true);
        ParseTagKey(tags, "ContainerNameTagKey", TagKey::CONTAINER_NAME, mFileTags, ctx, pluginType, true);
        ParseTagKey(tags, "ContainerIpTagKey", TagKey::CONTAINER_IP, mFileTags, ctx, pluginType, true);
        ParseTagKey(
            tags, "ContainerImageNameTagKey", TagKey::CONTAINER_IMAGE_NAME, mFileTags, ctx, pluginType, true);
    }
    return true;
}

StringView FileTagOptions::GetFileTagKeyName(TagKey key) const {
    auto it = mFileTags.find(key);
    return it == mFileTags.end() ? StringView() : StringView(it->second);
}

bool FileTagOptions::HasOffsetOrInodeTag() const {
    return !GetFileTagKeyName(TagKey::FILE_OFFSET).empty() || !GetFileTagKeyName(TagKey::FILE_INODE).empty();
}

} // namespace ferrow
