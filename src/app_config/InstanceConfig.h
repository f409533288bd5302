// One instance configuration: an agent-wide settings document found in an
// instance-configuration directory (local, or written by a remote provider), named by
// its file's stem. The watcher creates them; the agent configuration merges their
// details into its setting layers, so the record sits here, below both.
#pragma once

#include <json/value.h>

#include <string>
#include <utility>

namespace ferrow {

struct InstanceConfig {
    InstanceConfig(std::string name, Json::Value detail, std::string sourceDir)
        : mName(std::move(name)), mSourceDir(std::move(sourceDir)), mDetail(std::move(detail)) {}

    std::string mName;
    // The watched directory as it was registered with the watcher.
    std::string mSourceDir;
    Json::Value mDetail;
};

} // namespace ferrow
