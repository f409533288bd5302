// Reading one JSON document from a file: the agent configuration and its fragments,
// the file tags, checkpoints, local events and the docker path configuration.
#pragma once

#include <string>

namespace Json {
class Value;
}

namespace ferrow {

enum ParseConfigResult : int {
    kParseConfigOk = 0,
    kParseConfigNotFound = 1, // cannot be opened or read
    kParseConfigInvalid = 2, // not valid JSON
};

// Reads the whole file (a relative path is taken relative to the executable's
// directory) and parses it, comments dropped. Text that does not look like one object or
// array is rejected quietly; a parse error is logged at warning level. `error`, when
// given, gets why in one line: the system's reason, or the parser's position and message.
int ParseConfig(const std::string& path, Json::Value& out, std::string* error = nullptr);

} // namespace ferrow
