/*
 * Walks a configuration object beside the table of its known keys and collects the path of each
 * member the table lacks, with a suggestion where one is close. FindUnknownParams looks each name
 * up with FindParam, turns to NearestParam when that fails, and recurses into members that have a
 * table of their own. Both lookups go through a table's own keys before its parts, and no state is
 * kept between calls.
 */
#include "common/ParamTable.h"

#include <json/json.h>

#include <algorithm>

#include "common/EditDistance.h"

namespace ferrow {

namespace {

struct Nearest {
    std::string_view key;
    size_t distance = 0;
};

void FindNearest(const ParamTable& table, std::string_view key, Nearest& best) {
    for (const ParamSpec& spec : table.keys) {
        const size_t distance = EditDistance(key, spec.key);
        // An empty key means no candidate yet. The strict comparison keeps the earlier key on a
        // tie, so own keys win over those of parts.
        if (best.key.empty() || distance < best.distance) {
            best = {spec.key, distance};
        }
    }
    for (const ParamTable* part : table.parts) {
        FindNearest(*part, key, best);
    }
}

} // namespace

std::string_view ParamKindName(ParamKind kind) {
    switch (kind) {
        case ParamKind::kBool:
            return "bool";
        case ParamKind::kInt:
            return "int";
        case ParamKind::kUInt:
            return "uint";
        case ParamKind::kDouble:
            return "number";
        case ParamKind::kString:
            return "string";
        case ParamKind::kStringList:
            return "list of strings";
        case ParamKind::kUIntList:
            return "list of uints";
        case ParamKind::kStringMap:
            return "map of strings";
        case ParamKind::kObject:
            return "object";
        case ParamKind::kObjectList:
            return "list of objects";
        case ParamKind::kAny:
            return "any";
    }
    return "any";
}

const ParamSpec* FindParam(const ParamTable& table, std::string_view key) {
    for (const ParamSpec& spec : table.keys) {
        if (spec.key == key) {
            return &spec;
        }
    }
    for (const ParamTable* part : table.parts) {
        if (const ParamSpec* spec = FindParam(*part, key)) {
            return spec;
        }
    }
    return nullptr;
}

std::string NearestParam(const ParamTable& table, std::string_view key) {
    Nearest best;
    FindNearest(table, key, best);
    // The limit follows the key as written: "Multilne" has 8 characters, a quarter allows 2 edits,
    // so "Multiline" at distance 1 is suggested.
    return best.key.empty() || best.distance > AllowedSlip(key.size()) ? std::string() : std::string(best.key);
}

void FindUnknownParams(const Json::Value& config,
                       const ParamTable& table,
                       const std::string& path,
                       std::vector<UnknownParam>& unknown) {
    if (!config.isObject()) {
        return;
    }
    for (auto it = config.begin(); it != config.end(); ++it) {
        const std::string name = it.name();
        const std::string memberPath = path.empty() ? name : path + "." + name;
        const ParamSpec* spec = FindParam(table, name);
        if (spec == nullptr) {
            unknown.push_back({memberPath, NearestParam(table, name)});
            // Without a spec there is no table for the contents, so only the outer path is
            // reported.
            continue;
        }
        if (spec->members == nullptr) {
            continue;
        }
        if (spec->kind == ParamKind::kObjectList && it->isArray()) {
            for (Json::ArrayIndex i = 0; i < it->size(); ++i) {
                FindUnknownParams((*it)[i], *spec->members, memberPath + "[" + std::to_string(i) + "]", unknown);
            }
        } else {
            // A list kind whose value is not an array also lands here: a lone object is checked
            // like one element, without an index, and other values return at once.
            FindUnknownParams(*it, *spec->members, memberPath, unknown);
        }
    }
}

} // namespace ferrow
