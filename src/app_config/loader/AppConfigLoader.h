// The loading of the agent configuration into the settings object at start-up: the
// configuration file with its "config.d" fragments, then the settings read from the
// document and the environment. It raises the configuration alarm and reads parameters
// through the reporting helpers, which sit above the settings object, so it is a class
// of its own that fills the object's fields.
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
