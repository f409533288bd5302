#include "common/ParamTable.h"

#include <json/json.h>

#include <algorithm>
#include <cctype>

namespace ferrow {

namespace {

char LowerAscii(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Edits between `a` and `b`, letter case ignored; a swap of neighbours is one edit.
size_t EditDistance(std::string_view a, std::string_view b) {
    // Three rows of the optimal string alignment table.
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same = LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && LowerAscii(a[i - 1]) == LowerAscii(b[j - 2])
                && LowerAscii(a[i - 2]) == LowerAscii(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[b.size()];
}

struct Nearest {
    std::string_view key;
    size_t distance = 0;
};

void FindNearest(const ParamTable& table, std::string_view key, Nearest& best) {
    for (const ParamSpec& spec : table.keys) {
        const size_t distance = EditDistance(key, spec.key);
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
    const size_t allowed = std::clamp<size_t>(key.size() / 4, 1, 3);
    return best.key.empty() || best.distance > allowed ? std::string() : std::string(best.key);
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
            FindUnknownParams(*it, *spec->members, memberPath, unknown);
        }
    }
}

} // namespace ferrow
