// A container path command from the plug-in host: which configuration it concerns,
// whether it removes the container, and the host's parameters. Created by the bridge,
// owned by the file server's ConfigManager from the moment it is handed over.
#pragma once

#include <json/value.h>

#include <string>

namespace ferrow {

struct ContainerPathCmd {
    ContainerPathCmd(std::string configName, bool isDelete, Json::Value params)
        : mConfigName(std::move(configName)), mDeleteFlag(isDelete), mParams(std::move(params)) {}

    std::string mConfigName;
    bool mDeleteFlag = false;
    Json::Value mParams;
};

} // namespace ferrow
