// One container whose files a container-mode file input collects: where its files sit
// on the host, its mounts, and the tags and metadata its events carry. Records are
// parsed from the parameter objects of the container path commands and kept in the
// discovery options' container list.
#pragma once

#include <json/value.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection_pipeline/TagConstants.h"

namespace ferrow {

struct ContainerInfo {
    struct Mount {
        std::string mSource; // host side
        std::string mDestination; // inside the container

        bool operator==(const Mount&) const = default;
    };

    std::string mID;
    // Host-side directory that holds the configured base path of this container.
    std::string mContainerBaseDir;
    std::string mLogPath;
    std::string mUpperDir;
    std::vector<Mount> mMounts;
    std::vector<std::pair<std::string, std::string>> mTags;
    std::vector<std::pair<TagKey, std::string>> mMetadata;
    // The whole parameter object the record came from.
    Json::Value mParams;
    bool mStopped = false;

    // Everything but mParams and mStopped.
    bool operator==(const ContainerInfo& other) const;

    // Fills a fresh `info` from one container's parameter object. False, with `error`,
    // for a value that is not an object and for an empty "ID"; keys of another type
    // than expected are ignored.
    static bool ParseFromJson(const Json::Value& params, ContainerInfo& info, std::string& error);
    // The value of an "AllCmd": null (no containers) or an array of parameter objects.
    // `out` keeps the array's order; a later object with an ID seen before replaces the
    // earlier record in its place. False, with `error`, at the first bad element or for
    // any other value.
    static bool ParseAllFromJson(const Json::Value& value, std::vector<ContainerInfo>& out, std::string& error);
};

// Whether a lexically normalised path lies inside the host's file system as the agent
// sees it (`default_container_host_path`, or that directory itself). Host paths that
// come from outside (a saved base directory, a resolved container log path) are taken
// only inside it, so that they cannot point a configuration at an arbitrary directory.
bool IsBelowHostPath(const std::string& normalised);

// The metadata key names a container command may carry and the tag kinds they map to.
const std::unordered_map<std::string, TagKey>& ContainerMetadataKeys();

} // namespace ferrow
