/*
 * Turns YAML text into a node tree and the tree into a JSON value. Because aliases let one node
 * appear in many places, or even inside itself, both entry points first walk the tree for cycles.
 * The conversion then recurses through the tree under limits on depth, value count and bytes, and
 * hands each scalar to ConvertYamlScalarToJson for typing. Exceptions from the libraries are
 * caught at the two entry points and become error messages.
 */
#include "common/YamlUtil.h"

#include <json/json.h>
#include <yaml-cpp/yaml.h>

#include <unordered_map>
#include <vector>

namespace ferrow {

namespace {

// As deep as the JSON reader nests; a deeper value could not be read back from JSON
// either, and the recursive JSON destructor must not exhaust the stack.
constexpr size_t kMaxYamlDepth = 1000;

const char* const kCycleError = "yaml file contains cycle dependencies.";

bool IsContainer(const YAML::Node& node) {
    return node.IsMap() || node.IsSequence();
}

// yaml-cpp exposes node identity only through Node::is; the source position of a node
// is a good hash for it (shared nodes keep the position of their anchor).
class NodeIdentitySet {
public:
    bool Contains(const YAML::Node& node) const {
        // The position only narrows the search, and Node::is decides. Different nodes with the
        // same position therefore share a bucket without being confused.
        auto range = mNodes.equal_range(node.Mark().pos);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.is(node)) {
                return true;
            }
        }
        return false;
    }
    void Insert(const YAML::Node& node) { mNodes.emplace(node.Mark().pos, node); }
    void Erase(const YAML::Node& node) {
        auto range = mNodes.equal_range(node.Mark().pos);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second.is(node)) {
                mNodes.erase(it);
                // The erased iterator is no longer valid, so the loop must end here.
                return;
            }
        }
    }

private:
    std::unordered_multimap<int, YAML::Node> mNodes;
};

// Holds the running totals of one conversion. They are never reset, so each document needs a new
// Converter; the message is written only on failure.
class Converter {
public:
    explicit Converter(std::string& errorMsg) : mErrorMsg(errorMsg) {}

    bool Convert(const YAML::Node& node, Json::Value& out, size_t depth) {
        // Counts every visit, not every distinct node: a list of 10 values used through 5 aliases
        // adds 11 each time, the list itself included.
        if (++mCount > kMaxYamlConvertedNodes) {
            mErrorMsg = "yaml document expands to more than " + std::to_string(kMaxYamlConvertedNodes) + " values";
            return false;
        }
        if (depth > kMaxYamlDepth) {
            mErrorMsg = "yaml document is nested deeper than " + std::to_string(kMaxYamlDepth) + " levels";
            return false;
        }
        switch (node.Type()) {
            case YAML::NodeType::Sequence:
                out = Json::Value(Json::arrayValue);
                for (const YAML::Node& element : node) {
                    // append returns a reference to the new element, so the child is built in
                    // place inside the array.
                    if (!Convert(element, out.append(Json::Value()), depth + 1)) {
                        return false;
                    }
                }
                return true;
            case YAML::NodeType::Map:
                out = Json::Value(Json::objectValue);
                for (const auto& pair : node) {
                    std::string key;
                    if (pair.first.IsScalar()) {
                        key = pair.first.Scalar();
                    } else if (pair.first.IsNull()) {
                        // A null key, such as "~", is stored under the text "null".
                        key = "null";
                    } else {
                        const YAML::Mark mark = pair.first.Mark();
                        // Marks count lines and columns from 0, while the message counts from 1.
                        mErrorMsg = "convert yaml failed: map key at line " + std::to_string(mark.line + 1)
                            + ", column " + std::to_string(mark.column + 1) + " is not a scalar";
                        return false;
                    }
                    if (!CountBytes(key.size())) {
                        return false;
                    }
                    Json::Value value;
                    if (!Convert(pair.second, value, depth + 1)) {
                        return false;
                    }
                    // When two keys give the same text, for example "~" and a quoted "null", the
                    // later value replaces the earlier one.
                    out[key] = std::move(value);
                }
                return true;
            case YAML::NodeType::Scalar:
                if (!CountBytes(node.Scalar().size())) {
                    return false;
                }
                out = ConvertYamlScalarToJson(node);
                return true;
            // Null and undefined nodes both become a JSON null.
            default:
                out = Json::Value();
                return true;
        }
    }

private:
    // Counted before the bytes are copied, so a refused document never gets built.
    bool CountBytes(size_t n) {
        mBytes += n;
        if (mBytes > kMaxYamlConvertedBytes) {
            mErrorMsg = "yaml document expands to more than " + std::to_string(kMaxYamlConvertedBytes) + " bytes";
            return false;
        }
        return true;
    }

    std::string& mErrorMsg;
    size_t mCount = 0;
    size_t mBytes = 0;
};

} // namespace

// Keeps two sets: the nodes enclosing the current position, and those already walked to the end.
// Meeting an enclosing node again is a cycle, as in "&x [*x]". Meeting a finished one is plain
// sharing, as in "a: &x [1]" followed by "b: *x", and is skipped.
bool HasYamlCycle(const YAML::Node& root) {
    if (!IsContainer(root)) {
        return false;
    }
    // Depth-first with an explicit stack: aliases can nest far deeper than the text.
    struct Frame {
        YAML::Node node;
        YAML::const_iterator it;
        YAML::const_iterator end;
    };
    NodeIdentitySet onPath;
    NodeIdentitySet finished; // walked without a cycle; cannot lead back to the path
    std::vector<Frame> stack;
    auto push = [&](const YAML::Node& node) {
        onPath.Insert(node);
        stack.push_back(Frame{node, node.begin(), node.end()});
    };
    push(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        // All children are done, so the node leaves the path and becomes finished. If it stayed on
        // the path, a later alias to it would be taken for a cycle.
        if (top.it == top.end) {
            onPath.Erase(top.node);
            finished.Insert(top.node);
            stack.pop_back();
            continue;
        }
        YAML::Node child = top.node.IsMap() ? YAML::Node(top.it->second) : YAML::Node(*top.it);
        // Advanced before the push below, which may reallocate the stack and leave `top` dangling.
        ++top.it;
        if (!IsContainer(child) || finished.Contains(child)) {
            continue;
        }
        if (onPath.Contains(child)) {
            return true;
        }
        push(child);
    }
    return false;
}

bool ParseYamlConfig(const std::string& text, YAML::Node& root, std::string& errorMsg) {
    try {
        // reset() rebinds; assignment would rewrite the node the caller held before.
        root.reset(YAML::Load(text));
        // By now `root` already refers to the new tree, so after a cycle error it no longer holds
        // the caller's earlier node.
        if (HasYamlCycle(root)) {
            errorMsg = kCycleError;
            return false;
        }
        return true;
    } catch (const YAML::ParserException& e) {
        errorMsg = std::string("parse yaml failed: ") + e.what();
    } catch (const std::exception& e) {
        errorMsg = std::string("unknown exception: ") + e.what();
    } catch (...) {
        errorMsg = "unknown error";
    }
    return false;
}

bool ConvertYamlToJson(const YAML::Node& root, Json::Value& out, std::string& errorMsg) {
    try {
        if (HasYamlCycle(root)) {
            errorMsg = kCycleError;
            return false;
        }
        // Built aside and moved out only on success, which is what keeps `out` untouched when the
        // conversion stops halfway.
        Json::Value result;
        // The root is level 1, so a scalar inside a top-level list is at level 2.
        if (!Converter(errorMsg).Convert(root, result, 1)) {
            return false;
        }
        out = std::move(result);
        return true;
    } catch (const std::exception& e) {
        errorMsg = std::string("convert yaml failed: ") + e.what();
    } catch (...) {
        errorMsg = "convert yaml failed: unknown error";
    }
    return false;
}

Json::Value ConvertYamlScalarToJson(const YAML::Node& scalar) {
    // Without this test a quoted "42" would turn into a number.
    if (scalar.Tag() == "!") {
        return Json::Value(scalar.Scalar());
    }
    int intValue = 0;
    // Integers are tried before reals because a real also reads "42". A whole number too large for
    // int, such as 3000000000, falls through and becomes a real.
    if (YAML::convert<int>::decode(scalar, intValue)) {
        return Json::Value(intValue);
    }
    double doubleValue = 0;
    if (YAML::convert<double>::decode(scalar, doubleValue)) {
        return Json::Value(doubleValue);
    }
    bool boolValue = false;
    if (YAML::convert<bool>::decode(scalar, boolValue)) {
        return Json::Value(boolValue);
    }
    return Json::Value(scalar.Scalar());
}

} // namespace ferrow
