#include "common/JsonFile.h"

#include <json/reader.h>

#include <limits>
#include <memory>

#include "common/FileSystemUtil.h"
#include "common/JsonUtil.h"
#include "logger/Logger.h"

namespace ferrow {

int ParseConfig(const std::string& path, Json::Value& out) {
    std::string fullPath = IsRelativePath(path) ? GetProcessExecutionDir() + path : path;
    std::string content;
    if (!ReadFile(fullPath, content)) {
        return kParseConfigNotFound;
    }
    if (content.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())
        || !IsValidJson(content.data(), static_cast<int32_t>(content.size()))) {
        return kParseConfigInvalid;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    bool parsed = false;
    try {
        parsed = reader->parse(content.data(), content.data() + content.size(), &out, &errors);
    } catch (const std::exception& e) { // the reader throws past its nesting limit
        errors = e.what();
    }
    if (!parsed) {
        LOG_WARNING(sLogger, ("ConfigName", path)("ParseConfig error", errors));
        return kParseConfigInvalid;
    }
    return kParseConfigOk;
}

} // namespace ferrow
