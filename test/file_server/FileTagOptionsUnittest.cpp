/*
 * Feeds JSON parameters to FileTagOptions::Init and compares the resulting map from tag kind to
 * tag name, along with the reports made on the way. Every case is one row of a table and goes
 * through the same checks: the map itself, the name lookup for each kind, the test for offset or
 * inode tags, and the alarm and log line. A parameter of the wrong type never makes Init fail; it
 * is reported once and replaced by a default. Alarms and log are emptied between rows so that
 * exact counts can be demanded.
 */
#include "file_server/FileTagOptions.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

using TagMap = std::map<TagKey, std::string>;

// The tags expected when containers are on and no parameter says otherwise. With containers off,
// only the path tag of these remains.
const TagMap kContainerDefaults = {
    {TagKey::FILE_PATH, "__path__"},
    {TagKey::K8S_NAMESPACE, "_namespace_"},
    {TagKey::K8S_POD_NAME, "_pod_name_"},
    {TagKey::K8S_POD_UID, "_pod_uid_"},
    {TagKey::CONTAINER_NAME, "_container_name_"},
    {TagKey::CONTAINER_IP, "_container_ip_"},
    {TagKey::CONTAINER_IMAGE_NAME, "_image_name_"},
};

} // namespace

TEST(FileTagOptionsTest, ParametersGiveTheTagMapAndReports) {
    // One call of Init with its expected outcome. An empty pluginType stands for a report without
    // the module part.
    struct Row {
        const char* name;
        const char* params;
        bool containers;
        const char* pluginType;
        TagMap tags;
        std::string alarm; // empty for no report
    };
    // The common end of the report texts. The last row spells its text out because it has no
    // plug-in type.
    const std::string mod = ", module: input_file, config: cfg";
    // "__default__" selects a tag's usual name and an empty string switches the tag off. The
    // legacy switch turns on offset and inode together, but only while neither is given under
    // Tags: with FileInodeTagKey "ino" the offset tag stays off. A mistyped FileOffsetKey still
    // counts as given and falls back to the empty string, so that row ends with the path tag
    // alone. Two kinds may share one name, as with "k".
    const std::vector<Row> rows = {
        {"nothing", "{}", false, "input_file", {{TagKey::FILE_PATH, "__path__"}}, ""},
        {"nothing, containers on", "{}", true, "input_file", kContainerDefaults, ""},
        {"legacy switch", R"({"AppendingLogPositionMeta":true})", false, "input_file",
         {{TagKey::FILE_OFFSET, "__file_offset__"}, {TagKey::FILE_INODE, "__inode__"}, {TagKey::FILE_PATH, "__path__"}},
         ""},
        {"explicit inode disables the legacy switch",
         R"({"AppendingLogPositionMeta":true,"Tags":{"FileInodeTagKey":"ino"}})", false, "input_file",
         {{TagKey::FILE_INODE, "ino"}, {TagKey::FILE_PATH, "__path__"}}, ""},
        {"default marker", R"({"Tags":{"FileOffsetKey":"__default__"}})", false, "input_file",
         {{TagKey::FILE_OFFSET, "__file_offset__"}, {TagKey::FILE_PATH, "__path__"}}, ""},
        {"empty offset key switches both off", R"({"AppendingLogPositionMeta":true,"Tags":{"FileOffsetKey":""}})",
         false, "input_file", {{TagKey::FILE_PATH, "__path__"}}, ""},
        {"path off", R"({"Tags":{"FilePathTagKey":""}})", false, "input_file", {}, ""},
        {"container key with containers off", R"({"Tags":{"K8sPodNameTagKey":"pod"}})", false, "input_file",
         {{TagKey::FILE_PATH, "__path__"}}, ""},
        {"container key renamed", R"({"Tags":{"K8sPodNameTagKey":"pod","ContainerIpTagKey":""}})", true, "input_file",
         {{TagKey::FILE_PATH, "__path__"},
          {TagKey::K8S_NAMESPACE, "_namespace_"},
          {TagKey::K8S_POD_NAME, "pod"},
          {TagKey::K8S_POD_UID, "_pod_uid_"},
          {TagKey::CONTAINER_NAME, "_container_name_"},
          {TagKey::CONTAINER_IMAGE_NAME, "_image_name_"}},
         ""},
        {"same name twice", R"({"Tags":{"FilePathTagKey":"k","FileOffsetKey":"k"}})", false, "input_file",
         {{TagKey::FILE_OFFSET, "k"}, {TagKey::FILE_PATH, "k"}}, ""},
        {"Tags not an object", R"({"Tags":"x","AppendingLogPositionMeta":true})", false, "input_file",
         {{TagKey::FILE_OFFSET, "__file_offset__"}, {TagKey::FILE_INODE, "__inode__"}, {TagKey::FILE_PATH, "__path__"}},
         "param Tags is not of type object: ignore param" + mod},
        {"path key mistyped", R"({"Tags":{"FilePathTagKey":3}})", false, "input_file",
         {{TagKey::FILE_PATH, "__path__"}},
         "param Tags.FilePathTagKey is not of type string: use default value instead, default value: __default__" + mod},
        {"offset key mistyped", R"({"AppendingLogPositionMeta":true,"Tags":{"FileOffsetKey":3}})", false, "input_file",
         {{TagKey::FILE_PATH, "__path__"}},
         "param Tags.FileOffsetKey is not of type string: use default value instead, default value: " + mod},
        {"legacy switch mistyped", R"({"AppendingLogPositionMeta":"yes"})", false, "input_file",
         {{TagKey::FILE_PATH, "__path__"}},
         "param AppendingLogPositionMeta is not of type bool: use default value instead, default value: false" + mod},
        {"no module without plug-in type", R"({"Tags":1})", false, "", {{TagKey::FILE_PATH, "__path__"}},
         "param Tags is not of type object: ignore param, config: cfg"},
    };
    test::LogCapture log;
    CollectionPipelineContext ctx;
    // These four values come back in every expected alarm, where they stand in the order region,
    // project, configuration, logstore.
    ctx.SetConfigName("cfg");
    ctx.SetProjectName("proj");
    ctx.SetLogstoreName("store");
    ctx.SetRegion("region");
    // Drops alarms that earlier tests raised, which would otherwise be counted against the first
    // row.
    test::TakeAlarms();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log.Clear();
        FileTagOptions options;
        // Init has to return true in every row, also in those with mistyped parameters.
        EXPECT_TRUE(options.Init(test::ParseJsonText(row.params), ctx, row.pluginType, row.containers));
        // Copying into a std::map compares contents alone, whatever order the options keep their
        // tags in.
        EXPECT_EQ(row.tags, TagMap(options.mFileTags.begin(), options.mFileTags.end()));
        // Goes through the kinds by number, so that the ones missing from the row are checked too:
        // their name must be the empty string.
        for (int kind = 0; kind <= 15; ++kind) {
            auto it = row.tags.find(static_cast<TagKey>(kind));
            EXPECT_EQ(it == row.tags.end() ? "" : it->second, options.GetFileTagKeyName(static_cast<TagKey>(kind)));
        }
        // The sum is taken before the comparison, so one of the two tags is enough. The row with
        // the empty offset key has 0 + 0 and expects false.
        EXPECT_EQ(row.tags.count(TagKey::FILE_OFFSET) + row.tags.count(TagKey::FILE_INODE) > 0,
                  options.HasOffsetOrInodeTag());
        // Taking the alarms also empties the list, so the next row starts without them.
        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        if (row.alarm.empty()) {
            EXPECT_TRUE(alarms.empty());
            // The silent rows are checked in the log as well as in the alarms, so a report through
            // either way alone would be noticed.
            EXPECT_EQ(0U, log.Count({"problem encountered in config parsing:"})) << log.All();
        } else {
            EXPECT_EQ((std::vector<test::RaisedAlarm>{{"CATEGORY_CONFIG_ALARM", row.alarm, "region", "proj", "cfg", "store"}}),
                      alarms);
            EXPECT_EQ(1U, log.Count({"warning\t", "problem encountered in config parsing:"})) << log.All();
        }
    }
}

} // namespace ferrow
