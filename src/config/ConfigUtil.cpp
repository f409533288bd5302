#include "config/ConfigUtil.h"

#include <json/json.h>
#include <yaml-cpp/yaml.h>

#include "common/FileSystemUtil.h"
#include "common/JsonUtil.h"
#include "common/QuietConfigReports.h"
#include "common/YamlUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

// A file the operator meant as a pipeline that cannot become one is as much a
// configuration problem as a missing key: the alarm names it by its configuration name.
void AlarmUnusableFile(const std::filesystem::path& filepath, const std::string& problem) {
    const std::string name = filepath.stem().string();
    AlarmManager::GetInstance()->SendAlarm(
        CATEGORY_CONFIG_ALARM, problem + ": skip current object, config: " + name, "", "", name, "");
}

// An object or null has members to look up; anything else would make the JSON
// library throw.
bool HasMembers(const Json::Value& detail) {
    return detail.isObject() || detail.isNull();
}

} // namespace

bool LoadConfigDetailFromFile(const std::filesystem::path& filepath, Json::Value& detail) {
    const std::filesystem::path extension = filepath.extension();
    if (filepath.stem() == "region_config") {
        return false;
    }
    // A re-read of a file whose problem was reported when it changed says nothing again.
    const bool quiet = QuietConfigReports::Active();
    // A path streams in double quotes, its quotes and backslashes escaped.
    if (extension != ".json" && extension != ".yaml" && extension != ".yml") {
        if (!quiet) {
            LOG_WARNING(sLogger, ("unsupported config file format", "skip current object")("filepath", filepath));
        }
        return false;
    }
    std::string content;
    if (!ReadFile(filepath, content)) {
        if (!quiet) {
            LOG_WARNING(sLogger, ("failed to open config file", "skip current object")("filepath", filepath));
        }
        return false;
    }
    if (content.empty()) {
        if (!quiet) {
            LOG_WARNING(sLogger, ("empty config file", "skip current object")("filepath", filepath));
            AlarmUnusableFile(filepath, "empty config file");
        }
        return false;
    }
    std::string errorMsg;
    if (!ParseConfigDetail(content, extension.string(), detail, errorMsg)) {
        if (!quiet) {
            // The reader's messages span lines, and may quote a token of the file, which
            // can be a credential: the log line says them in one, without the token.
            const std::string shown
                = extension == ".json" ? JsonErrorInOneLine(RedactedJsonError(errorMsg)) : errorMsg;
            LOG_WARNING(sLogger,
                        ("config file format error", "skip current object")("error msg", shown)("filepath", filepath));
            AlarmUnusableFile(filepath, "config file format error: " + shown);
        }
        return false;
    }
    if (!HasMembers(detail)) {
        if (!quiet) {
            LOG_WARNING(sLogger,
                        ("config file format error", "skip current object")("error msg", "config is not of type object")(
                            "filepath", filepath));
            AlarmUnusableFile(filepath, "config file format error: config is not of type object");
        }
        return false;
    }
    return true;
}

bool ParseConfigDetail(const std::string& content,
                       const std::string& extension,
                       Json::Value& detail,
                       std::string& errorMsg) {
    if (extension == ".json") {
        return ParseJsonString(content, detail, errorMsg);
    }
    if (extension == ".yaml" || extension == ".yml") {
        YAML::Node root;
        return ParseYamlConfig(content, root, errorMsg) && ConvertYamlToJson(root, detail, errorMsg);
    }
    return false;
}

bool IsConfigEnabled(const std::string& name, const Json::Value& detail) {
    if (!detail.isObject() || !detail.isMember("enable")) {
        return true;
    }
    const Json::Value* enable = &detail["enable"];
    if (enable->isBool()) {
        return enable->asBool();
    }
    if (!QuietConfigReports::Active()) {
        LOG_WARNING(sLogger,
                    ("problem encountered in config parsing", "param enable is not of type bool")(
                        "action", "ignore the config")("config", name));
    }
    return false;
}

bool IsTaskConfig(const Json::Value& detail) {
    return detail.isObject() && detail.isMember("task");
}

} // namespace ferrow
