// Agent settings the log-service client reads, switched by the tests of this folder
// through the configuration loaders, with the environment overrides kept out of the way.
#pragma once

#include <json/value.h>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "test/support/ScopedEnv.h"

namespace ferrow::test {

class ZaqSettings {
public:
    ZaqSettings() {
        mEnv.Unset("CORVEX_FERROW_ENABLE_LOG_TIME_AUTO_ADJUST").Unset("CORVEX_FERROW_ENABLE_RESPONSE_VERIFICATION");
    }
    ~ZaqSettings() {
        SetTimeAutoAdjust(false);
        SetResponseVerification(true);
    }
    ZaqSettings(const ZaqSettings&) = delete;
    ZaqSettings& operator=(const ZaqSettings&) = delete;

    static void SetTimeAutoAdjust(bool on) {
        Json::Value document(Json::objectValue);
        document["enable_log_time_auto_adjust"] = on;
        AppConfigLoader(*AppConfig::GetInstance()).LoadOtherConf(document);
    }
    static void SetResponseVerification(bool on) {
        Json::Value document(Json::objectValue);
        document["enable_response_verification"] = on;
        AppConfigLoader(*AppConfig::GetInstance()).LoadResourceConf(document);
    }

private:
    ScopedEnv mEnv;
};

} // namespace ferrow::test
