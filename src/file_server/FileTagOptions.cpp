/*
 * Turns the tag settings of a file input into a map from tag kind to key name. Init settles the
 * offset and inode tags first, because two settings compete for them, then the path tag, and the
 * container tags only with container discovery on. Lookups turn a missing entry into an empty
 * name, so callers need a single test for a tag that is off.
 */
#include "file_server/FileTagOptions.h"

#include <json/value.h>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"

namespace ferrow {

namespace {

// Each names the tag its file or container value is added under: "__default__" or no
// key for the default name, "" to leave the tag out.
constexpr ParamSpec kTagKeys[] = {
    Optional("FilePathTagKey", ParamKind::kString, "__path__", "tag of the file's path"),
    Optional("FileOffsetKey", ParamKind::kString, "", "tag of the record's offset in its file; none by default"),
    Optional("FileInodeTagKey", ParamKind::kString, "", "tag of the file's inode; none by default"),
    Optional("K8sNamespaceTagKey", ParamKind::kString, "_namespace_", "tag of the pod's namespace (containers)"),
    Optional("K8sPodNameTagKey", ParamKind::kString, "_pod_name_", "tag of the pod's name (containers)"),
    Optional("K8sPodUidTagKey", ParamKind::kString, "_pod_uid_", "tag of the pod's UID (containers)"),
    Optional("ContainerNameTagKey", ParamKind::kString, "_container_name_", "tag of the container's name"),
    Optional("ContainerIpTagKey", ParamKind::kString, "_container_ip_", "tag of the container's IP address"),
    Optional("ContainerImageNameTagKey", ParamKind::kString, "_image_name_", "tag of the container's image"),
};
// Defined ahead of the outer table, whose "Tags" entry holds its address.
constexpr ParamTable kTagTable{kTagKeys, {}};

constexpr ParamSpec kFileTagKeys[] = {
    Optional("AppendingLogPositionMeta",
             ParamKind::kBool,
             "false",
             "add the offset and inode tags under their default names (unless \"Tags\" names them)"),
    Optional("Tags",
             ParamKind::kObject,
             "",
             "names of the file and container tags: `__default__` or absent for the default name, \"\" to leave "
             "a tag out",
             &kTagTable),
};

} // namespace

// Init spells the key names itself rather than walking this table, so a key added or renamed here
// must be changed there too.
const ParamTable FileTagOptions::sParams{kFileTagKeys, {}};

bool FileTagOptions::Init(const Json::Value& config,
                          const CollectionPipelineContext& ctx,
                          const std::string& pluginType,
                          bool enableContainerDiscovery) {
    std::string errorMsg;
    bool appendingLogPositionMeta = false;
    if (!GetOptionalBoolParam(config, "AppendingLogPositionMeta", appendingLogPositionMeta, errorMsg)) {
        DefaultParamWithWarning(ctx, pluginType, errorMsg, false);
        // Set back explicitly, so the result does not depend on what the failed read left behind.
        appendingLogPositionMeta = false;
    }

    const Json::Value* tags = config.isObject() ? config.find("Tags", "Tags" + 4) : nullptr;
    // From here on tags is either null or an object, which the isMember calls below rely on.
    if (tags != nullptr && !tags->isObject()) {
        IgnoreParamWithWarning(ctx, pluginType, "param Tags is not of type object");
        tags = nullptr;
    }

    // An explicit offset or inode key replaces the older switch altogether.
    if (tags != nullptr && (tags->isMember("FileOffsetKey") || tags->isMember("FileInodeTagKey"))) {
        // One of the two keys is enough to get here. With the switch on and only "FileOffsetKey"
        // given, the inode tag does not get the switch's default name. The final false matches
        // "none by default" in the table above.
        ParseTagKey(tags, "FileOffsetKey", TagKey::FILE_OFFSET, mFileTags, ctx, pluginType, false);
        ParseTagKey(tags, "FileInodeTagKey", TagKey::FILE_INODE, mFileTags, ctx, pluginType, false);
    } else if (appendingLogPositionMeta) {
        mFileTags[TagKey::FILE_OFFSET] = GetDefaultTagKeyString(TagKey::FILE_OFFSET);
        mFileTags[TagKey::FILE_INODE] = GetDefaultTagKeyString(TagKey::FILE_INODE);
    }

    // Runs with tags null as well, when "Tags" is absent or of the wrong type.
    ParseTagKey(tags, "FilePathTagKey", TagKey::FILE_PATH, mFileTags, ctx, pluginType, true);

    // Without discovery these keys are not even read, so naming them in "Tags" adds no entry.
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
    // Looking up with find inserts nothing, so concurrent readers leave the map unchanged.
    auto it = mFileTags.find(key);
    return it == mFileTags.end() ? StringView() : StringView(it->second);
}

bool FileTagOptions::HasOffsetOrInodeTag() const {
    return !GetFileTagKeyName(TagKey::FILE_OFFSET).empty() || !GetFileTagKeyName(TagKey::FILE_INODE).empty();
}

} // namespace ferrow
