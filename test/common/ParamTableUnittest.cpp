/*
 * Checks how a configuration is compared with a table of its known keys, and which known key is
 * suggested for an unknown one. The constexpr tables describe a small plug-in: kPluginTable has
 * its own keys, points to member tables for nested objects, and takes in kRecordTable as a part.
 * Unknown parses a text and runs FindUnknownParams from that root, while NearestParam is also
 * called directly on single tables.
 */
#include "common/ParamTable.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "test/support/JsonText.h"

namespace ferrow {

namespace {

// A plug-in of the shape the real ones have: own keys, an option record read at the
// same level, an object and a list of objects with member tables, a map.
constexpr ParamSpec kPatternKeys[] = {
    Optional("Mode", ParamKind::kString, "custom", ""),
    Optional("StartPattern", ParamKind::kString, "", ""),
};
constexpr ParamTable kPatternTable{kPatternKeys, {}};
constexpr ParamSpec kRuleKeys[] = {
    Optional("regex", ParamKind::kString, "", ""),
    Required("action", ParamKind::kString, ""),
};
constexpr ParamTable kRuleTable{kRuleKeys, {}};
constexpr ParamSpec kRecordKeys[] = {
    Optional("TailSizeKB", ParamKind::kUInt, "1024", ""),
    Optional("CompressType", ParamKind::kString, "lz4", ""),
};
constexpr ParamTable kRecordTable{kRecordKeys, {}};
constexpr ParamSpec kPluginKeys[] = {
    Required("FilePaths", ParamKind::kStringList, ""),
    Optional("Multiline", ParamKind::kObject, "", "", &kPatternTable),
    Optional("relabel_configs", ParamKind::kObjectList, "", "", &kRuleTable),
    Optional("ExternalEnvTag", ParamKind::kStringMap, "", ""),
    Optional("Tag", ParamKind::kString, "", ""),
};
// A part adds its keys to the level of the plug-in itself: CompresType is reported as
// inputs[0].CompresType, with no name for the record in the path.
constexpr const ParamTable* kPluginParts[] = {&kRecordTable};
constexpr ParamTable kPluginTable{kPluginKeys, kPluginParts};

// The prefix inputs[0] is where the paths begin, so the expected ones start with it.
std::vector<UnknownParam> Unknown(const std::string& json) {
    std::vector<UnknownParam> unknown;
    FindUnknownParams(test::ParseJsonText(json), kPluginTable, "inputs[0]", unknown);
    return unknown;
}

} // namespace

TEST(ParamTableTest, UnknownKeysAreNamedByPathWithTheNearestKnownKey) {
    // paths and nearest run in parallel, and an empty nearest means that no known key is close
    // enough. Only unknown names count: rows without the required FilePaths or with a string for
    // Multiline report nothing about that. Zeta is written before Alpha but comes out second, as
    // the members are walked by name.
    struct Case {
        const char* title;
        const char* config;
        std::vector<std::string> paths;
        std::vector<std::string> nearest;
    };
    const Case cases[] = {
        {"a letter left out", R"({"FilePaths": [], "Multilne": {}})", {"inputs[0].Multilne"}, {"Multiline"}},
        {"a key of the option record, a letter left out",
         R"({"CompresType": "zstd"})",
         {"inputs[0].CompresType"},
         {"CompressType"}},
        {"two letters swapped", R"({"TailSzieKB": 1})", {"inputs[0].TailSzieKB"}, {"TailSizeKB"}},
        {"another letter case", R"({"multiline": {}})", {"inputs[0].multiline"}, {"Multiline"}},
        {"a letter too many in a short key", R"({"Tags": ""})", {"inputs[0].Tags"}, {"Tag"}},
        {"nothing close", R"({"Colour": "red"})", {"inputs[0].Colour"}, {""}},
        {"inside an object with a member table",
         R"({"Multiline": {"StartPatern": "^\\d"}})",
         {"inputs[0].Multiline.StartPatern"},
         {"StartPattern"}},
        {"inside each object of a list",
         R"({"relabel_configs": [{"action": "keep"}, {"regx": "a", "action": "drop"}]})",
         {"inputs[0].relabel_configs[1].regx"},
         {"regex"}},
        {"the members of a map are the operator's names", R"({"ExternalEnvTag": {"ANY_NAME": "tag"}})", {}, {}},
        {"known keys, own and the record's", R"({"FilePaths": ["/a/*.log"], "TailSizeKB": 4, "Tag": "t"})", {}, {}},
        {"members of an object given as a string are not looked into", R"({"Multiline": "x"})", {}, {}},
        {"two unknown keys, in the document's order",
         R"({"Zeta": 1, "Alpha": 2})",
         {"inputs[0].Alpha", "inputs[0].Zeta"},
         {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<std::string> paths;
        std::vector<std::string> nearest;
        for (const UnknownParam& param : Unknown(c.config)) {
            paths.push_back(param.path);
            nearest.push_back(param.nearest);
        }
        EXPECT_EQ(c.paths, paths);
        EXPECT_EQ(c.nearest, nearest);
    }
}

// Tga becomes Tag by one swap and FilePath becomes FilePaths by one added letter, while
// Compression is too far from CompressType. A key that is known is its own nearest.
TEST(ParamTableTest, NearestKeyIsOnlyAKeyWithinASlipOfTheGivenOne) {
    struct Case {
        const char* key;
        const char* nearest;
    };
    const Case cases[] = {
        {"Multiline", "Multiline"}, {"Multilin", "Multiline"}, {"Mulitline", "Multiline"},
        {"FilePath", "FilePaths"}, {"Tga", "Tag"}, {"X", ""}, {"Mod", ""}, {"Compression", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // The key of a member table is found only in that table.
        EXPECT_EQ(c.nearest, NearestParam(kPluginTable, c.key));
    }
    // The same Mod that found nothing in kPluginTable gives Mode when its own table is asked.
    EXPECT_EQ("Mode", NearestParam(kPatternTable, "Mod"));
}

} // namespace ferrow
