#include "common/JsonFile.h"

#include <json/reader.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

#include "common/FileSystemUtil.h"
#include "common/JsonUtil.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

// One pass of the reader; false with its messages in `errors`.
bool ReadJson(const std::string& content, Json::Value& out, std::string& errors) {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(content.data(), content.data() + content.size(), &out, &errors);
    } catch (const std::exception& e) { // the reader throws past its nesting limit
        errors = e.what();
        return false;
    }
}

} // namespace

int ParseConfig(const std::string& path, Json::Value& out, std::string* error) {
    std::string fullPath = IsRelativePath(path) ? GetProcessExecutionDir() + path : path;
    std::string content;
    errno = 0;
    if (!ReadFile(fullPath, content)) {
        if (error != nullptr) {
            const int err = errno;
            // A stream that fails to read a directory leaves no telling errno.
            std::error_code ignored;
            *error = std::filesystem::is_directory(fullPath, ignored) ? std::strerror(EISDIR)
                : err != 0                                             ? std::strerror(err)
                                                                       : "cannot be read";
        }
        return kParseConfigNotFound;
    }
    if (content.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())
        || !IsValidJson(content.data(), static_cast<int32_t>(content.size()))) {
        if (error != nullptr) {
            // Only asked for: the reader says where the text goes wrong.
            Json::Value ignored;
            std::string errors;
            *error = ReadJson(content, ignored, errors) ? "not one JSON object or array" : JsonErrorInOneLine(errors);
        }
        return kParseConfigInvalid;
    }
    std::string errors;
    if (!ReadJson(content, out, errors)) {
        // The reader's messages span lines; the log line says them in one.
        LOG_WARNING(sLogger, ("ConfigName", path)("ParseConfig error", JsonErrorInOneLine(errors)));
        if (error != nullptr) {
            *error = JsonErrorInOneLine(errors);
        }
        return kParseConfigInvalid;
    }
    return kParseConfigOk;
}

} // namespace ferrow
