// The start-up's loading of the agent configuration (its file and "config.d" fragments,
// then the settings of the document and the environment) into the settings object, whose
// fields it fills from above: it raises alarms and reads through the reporting helpers.
#pragma once

#include <string>

namespace Json {
class Value;
}

namespace ferrow {

class AppConfig;

class AppConfigLoader {
public:
    explicit AppConfigLoader(AppConfig& config) : mConfig(config) {}

    // Fills the settings and flags once at start-up, in this order: the agent
    // configuration file with its "config.d" fragments (older layout only), the local
    // instance configurations, the document's keys as flags, the environment as flags,
    // the resource and feature settings, and the proxy variables. Returns the proxy check.
    bool LoadAppConfig(const std::string& configFile);
    // The steps of LoadAppConfig.
    void LoadAgentConfigFile(const std::string& configFile);
    void LoadIncludeConfig(Json::Value& document);
    void LoadResourceConf(const Json::Value& document);
    void LoadOtherConf(const Json::Value& document);

private:
    AppConfig& mConfig;
};

} // namespace ferrow
