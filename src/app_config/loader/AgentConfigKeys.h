// The keys of the agent configuration ("quenlo_config.json" and its "config.d"
// fragments): what the loaders read besides the flags, any of which the file may set by
// its name. The start-up compares the document with them, and the configuration
// reference (docs/configuration.md) lists them.
#pragma once

#include <string>
#include <vector>

#include "common/ParamTable.h"

namespace Json {
class Value;
}

namespace ferrow {

// The keys read from the document by name, with the JSON kind each needs; a flag's name
// is a key too, with the flag's type.
const ParamTable& AgentConfigParams();

// What is wrong with a document's key: `path` as written ("a.b" for the member b of a),
// and either the nearest known key of an unknown one (possibly empty) or the type a
// value of the wrong type needs.
struct AgentConfigKeyProblem {
    std::string path;
    bool unknown = false;
    std::string nearest;
    std::string expected;
    std::string found;
};
std::vector<AgentConfigKeyProblem> FindAgentConfigKeyProblems(const Json::Value& document);

// Each problem of `document`, read from `file`, as a WARNING and a FERROW_CONFIG_ALARM;
// neither shows a value.
void WarnAgentConfigKeyProblems(const Json::Value& document, const std::string& file);

} // namespace ferrow
