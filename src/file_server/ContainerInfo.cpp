/*
 * Turns the JSON parameter objects of containers into ContainerInfo records and decides which host
 * directories such a record may name. ParseAllFromJson walks an array, has ParseFromJson fill a
 * fresh record per element and merges records by ID. ParseFromJson reads each key on its own, so
 * an absent or mistyped key leaves its field at the default. A "Path" reaches the record only
 * through IsBelowHostPath, and the table behind ContainerMetadataKeys decides which key-value
 * pairs become metadata.
 */
#include "file_server/ContainerInfo.h"

#include <filesystem>

#include "common/FerrowCommonFlags.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

// The member `key` of an object, or null.
const Json::Value* Member(const Json::Value& object, std::string_view key) {
    return object.find(key.data(), key.data() + key.size());
}

// Only one slash goes: "/data/" becomes "/data", "/data//" becomes "/data/", and "/" becomes the
// empty string.
void RemoveOneTrailingSlash(std::string& path) {
    if (!path.empty() && path.back() == '/') {
        path.pop_back();
    }
}

// Pairs (0, 1), (2, 3), ... of a string array; a pair counts only when both are
// strings, a last unpaired element is ignored.
template <typename Visit>
void ForEachStringPair(const Json::Value& array, Visit visit) {
    // Writing the bound as i + 1 < size avoids size() - 1, which would wrap around for an empty
    // array because the index type is unsigned. With five elements the pairs (0, 1) and (2, 3) are
    // visited and element 4 is skipped.
    for (Json::ArrayIndex i = 0; i + 1 < array.size(); i += 2) {
        const Json::Value& key = array[i];
        const Json::Value& value = array[i + 1];
        if (key.isString() && value.isString()) {
            visit(key.asString(), value.asString());
        }
    }
}

} // namespace

bool IsBelowHostPath(const std::string& normalised) {
    std::string host = std::filesystem::path(FLAGS_default_container_host_path).lexically_normal().string();
    // Normalising keeps a trailing slash, so a flag of "/host/" has to lose it here; otherwise the
    // test below would look for a second slash after the prefix.
    RemoveOneTrailingSlash(host);
    if (host.empty()) { // the host path is "/" itself
        return !normalised.empty() && normalised.front() == '/';
    }
    // The prefix must end at a path boundary. With a host path of "/host", both "/host" and
    // "/host/a" pass, while "/hostel" fails because the byte after the prefix is 'e'.
    return normalised.compare(0, host.size(), host) == 0
        && (normalised.size() == host.size() || normalised[host.size()] == '/');
}

const std::unordered_map<std::string, TagKey>& ContainerMetadataKeys() {
    static const std::unordered_map<std::string, TagKey> sKeys = {
        {"_namespace_", TagKey::K8S_NAMESPACE},
        {"_pod_name_", TagKey::K8S_POD_NAME},
        {"_pod_uid_", TagKey::K8S_POD_UID},
        {"_container_name_", TagKey::CONTAINER_NAME},
        {"_container_ip_", TagKey::CONTAINER_IP},
        {"_image_name_", TagKey::CONTAINER_IMAGE_NAME},
    };
    return sKeys;
}

bool ContainerInfo::operator==(const ContainerInfo& other) const {
    return mID == other.mID && mContainerBaseDir == other.mContainerBaseDir && mLogPath == other.mLogPath
        && mUpperDir == other.mUpperDir && mMounts == other.mMounts && mMetadata == other.mMetadata
        && mTags == other.mTags;
}

bool ContainerInfo::ParseFromJson(const Json::Value& params, ContainerInfo& info, std::string& error) {
    if (!params.isObject()) {
        error = "container info param is not of type object, param: " + params.toStyledString();
        return false;
    }
    info.mParams = params;
    const auto& metadataKeys = ContainerMetadataKeys();

    if (const Json::Value* id = Member(params, "ID"); id != nullptr && id->isString()) {
        info.mID = id->asString();
        // Only an ID that is present and empty is an error. A missing or non-string ID leaves mID
        // empty and parsing goes on.
        if (info.mID.empty()) {
            error = "container id is empty, param: " + params.toStyledString();
            return false;
        }
    }
    if (const Json::Value* mounts = Member(params, "Mounts"); mounts != nullptr && mounts->isArray()) {
        for (const Json::Value& mount : *mounts) {
            if (!mount.isObject()) {
                continue;
            }
            const Json::Value* source = Member(mount, "Source");
            const Json::Value* destination = Member(mount, "Destination");
            if (source == nullptr || !source->isString() || destination == nullptr || !destination->isString()) {
                continue;
            }
            // Both ends lose a trailing slash, so a mount of the root directory is stored as an
            // empty string rather than "/".
            Mount m{source->asString(), destination->asString()};
            RemoveOneTrailingSlash(m.mSource);
            RemoveOneTrailingSlash(m.mDestination);
            info.mMounts.push_back(std::move(m));
        }
    }
    if (const Json::Value* upper = Member(params, "UpperDir"); upper != nullptr && upper->isString()) {
        info.mUpperDir = upper->asString();
        RemoveOneTrailingSlash(info.mUpperDir);
    }
    if (const Json::Value* logPath = Member(params, "LogPath"); logPath != nullptr && logPath->isString()) {
        info.mLogPath = logPath->asString();
    }
    // Looked up outside the condition because the "Tags" step below also depends on whether this
    // key is present. Pairs whose key is not in the table are dropped here.
    const Json::Value* metadatas = Member(params, "MetaDatas");
    if (metadatas != nullptr && metadatas->isArray()) {
        ForEachStringPair(*metadatas, [&](const std::string& key, const std::string& value) {
            if (auto it = metadataKeys.find(key); it != metadataKeys.end()) {
                info.mMetadata.emplace_back(it->second, value);
            }
        });
    }
    if (const Json::Value* tags = Member(params, "Tags"); tags != nullptr && tags->isArray()) {
        // The mere presence of "MetaDatas" counts, whatever its type. With it, a known key such as
        // "_pod_name_" found among the tags goes to mMetadata; without it, the same pair stays an
        // ordinary tag.
        const bool splitMetadata = metadatas != nullptr;
        ForEachStringPair(*tags, [&](const std::string& key, const std::string& value) {
            if (splitMetadata) {
                if (auto it = metadataKeys.find(key); it != metadataKeys.end()) {
                    info.mMetadata.emplace_back(it->second, value);
                    return;
                }
            }
            info.mTags.emplace_back(key, value);
        });
    }
    if (const Json::Value* path = Member(params, "Path"); path != nullptr && path->isString()) {
        // Normalising first resolves ".." in the text: with a host path of "/host", "/host/../etc"
        // becomes "/etc" and is refused below. A refused path is only logged, so the record still
        // parses, with an empty base directory.
        std::string normalised = std::filesystem::path(path->asString()).lexically_normal().string();
        if (normalised.size() > 1) {
            RemoveOneTrailingSlash(normalised);
        }
        if (IsBelowHostPath(normalised)) {
            info.mContainerBaseDir = std::move(normalised);
            LOG_INFO(sLogger,
                     ("recover container base dir from checkpoint", info.mContainerBaseDir)("container id", info.mID));
        } else {
            LOG_WARNING(sLogger, ("ignore container base dir outside host path", path->asString()));
        }
    }
    return true;
}

bool ContainerInfo::ParseAllFromJson(const Json::Value& value, std::vector<ContainerInfo>& out, std::string& error) {
    // Cleared before any check, so null yields an empty list and success. After a failure `out`
    // holds the records that preceded the bad element.
    out.clear();
    if (value.isNull()) {
        return true;
    }
    if (!value.isArray()) {
        error = "param is not of type array, param: " + value.toStyledString();
        return false;
    }
    std::unordered_map<std::string, size_t> positions;
    for (const Json::Value& element : value) {
        ContainerInfo info;
        std::string elementError;
        if (!ParseFromJson(element, info, elementError)) {
            error = "some container info is invalid: " + elementError;
            return false;
        }
        // The stored position is out.size() before the push, which is the slot the new record
        // takes. For the IDs a, b, a the positions are a=0 and b=1, and the third object
        // overwrites out[0], leaving two records.
        auto [it, inserted] = positions.try_emplace(info.mID, out.size());
        if (inserted) {
            out.push_back(std::move(info));
        } else {
            out[it->second] = std::move(info);
        }
    }
    return true;
}

} // namespace ferrow
