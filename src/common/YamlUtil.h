// YAML configurations become the same JSON document model as JSON ones: parse the
// text into a node tree, then convert the tree, typing every plain scalar.
// Nothing here throws; yaml-cpp and JsonCpp stay out of this header.
#pragma once

#include <cstddef>
#include <string>

namespace YAML {
class Node;
}
namespace Json {
class Value;
}

namespace ferrow {

// Most JSON values, and most bytes of keys and scalar texts, one conversion may
// produce. Aliases repeat their node wherever they are used, so a short document could
// otherwise expand without bound: a few values can each be large.
inline constexpr size_t kMaxYamlConvertedNodes = 200000;
inline constexpr size_t kMaxYamlConvertedBytes = 32 * 1024 * 1024;

// Parses the first document of `text` into `root`. False, with `errorMsg` set, for a
// syntax error ("parse yaml failed: " + the parser's message) and for a tree in which
// a node contains itself ("yaml file contains cycle dependencies."). `root` keeps its
// earlier value when the text does not parse.
bool ParseYamlConfig(const std::string& text, YAML::Node& root, std::string& errorMsg);

// Builds the JSON value of a tree. False, with `errorMsg` set and `out` untouched,
// for a map key that is a sequence or a map, a node that contains itself, and a
// tree that expands to more than kMaxYamlConvertedNodes values or more than
// kMaxYamlConvertedBytes bytes of keys and scalars.
bool ConvertYamlToJson(const YAML::Node& root, Json::Value& out, std::string& errorMsg);

// One scalar: quoted and block scalars (tag "!") stay strings; plain ones become an
// integer, a real, a boolean or a string, the first that reads.
Json::Value ConvertYamlScalarToJson(const YAML::Node& scalar);

// True when some map value or sequence element is one of its own enclosing nodes.
// Shared nodes are walked once, so aliases cannot make the walk expensive.
bool HasYamlCycle(const YAML::Node& root);

} // namespace ferrow
