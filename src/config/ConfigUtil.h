// Configuration files and texts to configuration details (JSON documents; YAML is
// converted to the same model), and the two tests the watchers apply to a detail.
// Used by the pipeline and instance watchers and by the remote providers.
#pragma once

#include <filesystem>
#include <string>

namespace Json {
class Value;
}

namespace ferrow {

// Loads a ".json", ".yaml" or ".yml" file (extensions compared exactly) into `detail`.
// False, with a warning naming the file, for any other extension, a file that cannot
// be read, an empty file, a text that does not parse and a document that is neither
// an object nor null; false without a line for a file whose stem is "region_config".
// After false the caller does not use `detail`.
bool LoadConfigDetailFromFile(const std::filesystem::path& filepath, Json::Value& detail);

// Parses `content` as the kind `extension` names (".json", ".yaml", ".yml"). On false
// `errorMsg` holds the parser's explanation (left alone for an unknown extension), and
// a YAML failure leaves `detail` untouched. Never logs.
bool ParseConfigDetail(const std::string& content,
                       const std::string& extension,
                       Json::Value& detail,
                       std::string& errorMsg);

// False when "enable" is false or, with a warning, not a boolean; true without it.
bool IsConfigEnabled(const std::string& name, const Json::Value& detail);

// The detail has a member "task", of any type: a task configuration.
bool IsTaskConfig(const Json::Value& detail);

} // namespace ferrow
