// The keys one plug-in type reads from its configuration object, declared beside its
// Init: what the pipeline compares a configuration with to name the keys nothing reads
// (a misspelt optional key is otherwise dropped without a word), and what the
// configuration reference (docs/configuration.md) is generated from.
//
// A table holds its own keys and the tables of the option records the plug-in reads at
// the same level (file input: discovery, reader, tag options). An object or a list of
// objects may name the table of its members; without one its members are not checked
// (maps of the operator's own names, condition trees).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Json {
class Value;
}

namespace ferrow {

enum class ParamKind {
    kBool,
    kInt,
    kUInt,
    kDouble,
    kString,
    kStringList,
    kUIntList,
    kStringMap, // an object of the operator's names to strings
    kObject,
    kObjectList,
    kAny,
};

// How the reference names a kind ("bool", "list of strings").
std::string_view ParamKindName(ParamKind kind);

struct ParamTable;

struct ParamSpec {
    std::string_view key;
    ParamKind kind;
    std::string_view defaultValue; // as the reference shows it; empty when there is none
    bool required;
    std::string_view meaning; // one line; conditions of use included
    const ParamTable* members = nullptr; // of an object or of each element of a list of objects
};

constexpr ParamSpec Required(std::string_view key,
                             ParamKind kind,
                             std::string_view meaning,
                             const ParamTable* members = nullptr) {
    return {key, kind, {}, true, meaning, members};
}
constexpr ParamSpec Optional(std::string_view key,
                             ParamKind kind,
                             std::string_view defaultValue,
                             std::string_view meaning,
                             const ParamTable* members = nullptr) {
    return {key, kind, defaultValue, false, meaning, members};
}

struct ParamTable {
    std::span<const ParamSpec> keys;
    std::span<const ParamTable* const> parts;
};

// The spec of `key` in `table` or its parts (depth first, own keys first); null when
// none holds it.
const ParamSpec* FindParam(const ParamTable& table, std::string_view key);

// The known key nearest to `key`: fewest single-character edits (insertion, deletion,
// substitution, swap of neighbours), letter case ignored, and close enough to be a
// slip (at most a quarter of the key's length, at least one, at most three). Empty
// when none is.
std::string NearestParam(const ParamTable& table, std::string_view key);

// A member of a configuration that its table does not know: the path from the root of
// the pipeline configuration ("inputs[0].Multilne") and the nearest known key.
struct UnknownParam {
    std::string path;
    std::string nearest;
};

// Appends the unknown members of the object `config` (anything else has none), whose
// path is `path`, and those of the objects inside it whose keys have member tables.
void FindUnknownParams(const Json::Value& config,
                       const ParamTable& table,
                       const std::string& path,
                       std::vector<UnknownParam>& unknown);

} // namespace ferrow
