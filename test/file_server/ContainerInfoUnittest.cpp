/*
 * Checks how container records are parsed from JSON and how FileDiscoveryOptions keeps a list of
 * them. The plain tests call the static ContainerInfo parsers directly. The fixture tests send
 * JSON commands through the options instead, where each parsed record passes TestResolver before
 * it is compared with the list or stored in it. The resolver reads a variable at namespace scope,
 * so SetUp has to clear it before each test. Log lines are checked beside return values, because
 * an ignored base directory still counts as a successful parse.
 */
#include "file_server/ContainerInfo.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "file_server/FileDiscoveryOptions.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow {

namespace {

using Mounts = std::vector<ContainerInfo::Mount>;
using Tags = std::vector<std::pair<std::string, std::string>>;
using Metadata = std::vector<std::pair<TagKey, std::string>>;

// Error texts end with the offending value in styled form, so the expected strings go through the
// same writer instead of spelling out its line breaks.
std::string StyledText(const std::string& json) {
    return test::ParseJsonText(json).toStyledString();
}

} // namespace

// A "Path" becomes the base directory only when it is the host view itself or lies below it.
// "/ferrow_host/../etc" has the right prefix but climbs out, and "/ferrow_hostile/x" shares the
// letters but not the path component. Such a path is dropped while the record still parses.
TEST(ContainerInfoTest, ParameterObjectsGiveRecordsOrErrors) {
    struct Row {
        const char* name;
        const char* params;
        bool ok;
        const char* id;
        const char* baseDir;
        const char* upperDir;
        const char* logPath;
        Mounts mounts;
        Tags tags;
        Metadata metadata;
        std::string error; // prefix of the error text
    };
    // UpperDir and both ends of a mount lose their trailing slash ("/u/" gives "/u"), while
    // LogPath stays as written. A mount lacking a string Source or Destination is skipped without
    // failing the record. MetaDatas drops unknown keys and a last key with no value. Its mere
    // presence, even as an empty array, also moves known keys such as "_namespace_" out of Tags;
    // without it they stay ordinary tags.
    const std::vector<Row> rows = {
        {"all keys", R"({"ID":"c1","UpperDir":"/u/","LogPath":"/l/x.log/","Mounts":[{"Source":"/s/","Destination":"/d/"}]})",
         true, "c1", "", "/u", "/l/x.log/", {{"/s", "/d"}}, {}, {}, ""},
        {"mount without destination skipped",
         R"({"ID":"c1","Mounts":[{"Source":"/a"},{"Source":"/b","Destination":"/c"},"x",{"Source":1,"Destination":"/e"}]})",
         true, "c1", "", "", "", {{"/b", "/c"}}, {}, {}, ""},
        {"metadata pairs", R"({"ID":"c1","MetaDatas":["_pod_name_","p1","foo","bar","_namespace_"]})", true, "c1", "", "",
         "", {}, {}, {{TagKey::K8S_POD_NAME, "p1"}}, ""},
        {"tags split with MetaDatas", R"({"ID":"c1","MetaDatas":[],"Tags":["_namespace_","ns","env","prod"]})", true,
         "c1", "", "", "", {}, {{"env", "prod"}}, {{TagKey::K8S_NAMESPACE, "ns"}}, ""},
        {"tags alone", R"({"ID":"c1","Tags":["_namespace_","ns","env","prod"]})", true, "c1", "", "", "", {},
         {{"_namespace_", "ns"}, {"env", "prod"}}, {}, ""},
        {"tag pair with a number", R"({"ID":"c1","Tags":["a",1,"b","c"]})", true, "c1", "", "", "", {}, {{"b", "c"}},
         {}, ""},
        {"ID as a number ignored", R"({"ID":7,"LogPath":"/x"})", true, "", "", "", "/x", {}, {}, {}, ""},
        {"empty ID", R"({"ID":""})", false, "", "", "", "", {}, {}, {},
         "container id is empty, param: " + StyledText(R"({"ID":""})")},
        {"not an object", R"("c1")", false, "", "", "", "", {}, {}, {},
         "container info param is not of type object, param: " + StyledText(R"("c1")")},
        {"Path inside the host view", R"({"ID":"c1","Path":"/ferrow_host/var/lib/c1/"})", true, "c1",
         "/ferrow_host/var/lib/c1", "", "", {}, {}, {}, ""},
        {"Path equal to the host view", R"({"ID":"c1","Path":"/ferrow_host"})", true, "c1", "/ferrow_host", "", "", {},
         {}, {}, ""},
        {"Path climbing out of the host view", R"({"ID":"c1","Path":"/ferrow_host/../etc"})", true, "c1", "", "", "",
         {}, {}, {}, ""},
        {"Path beside the host view", R"({"ID":"c1","Path":"/ferrow_hostile/x"})", true, "c1", "", "", "", {}, {}, {},
         ""},
        {"relative Path", R"({"ID":"c1","Path":"ferrow_host/x"})", true, "c1", "", "", "", {}, {}, {}, ""},
    };
    // Created outside the loop, so the counts at the end cover all rows together.
    test::LogCapture log;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ContainerInfo info;
        std::string error;
        const Json::Value params = test::ParseJsonText(row.params);
        ASSERT_EQ(row.ok, ContainerInfo::ParseFromJson(params, info, error)) << error;
        // A failing row is compared on its error text alone; the record's fields are not looked
        // at.
        if (!row.ok) {
            EXPECT_EQ(row.error, error);
            continue;
        }
        EXPECT_EQ(row.id, info.mID);
        EXPECT_EQ(row.baseDir, info.mContainerBaseDir);
        EXPECT_EQ(row.upperDir, info.mUpperDir);
        EXPECT_EQ(row.logPath, info.mLogPath);
        EXPECT_EQ(row.mounts, info.mMounts);
        EXPECT_EQ(row.tags, info.mTags);
        EXPECT_EQ(row.metadata, info.mMetadata);
        // The raw input is kept whole, including the keys and elements that the parser ignored.
        EXPECT_EQ(params, info.mParams);
    }
    EXPECT_EQ(1U, log.Count({"recover container base dir from checkpoint:/ferrow_host/var/lib/c1", "container id:c1"}));
    EXPECT_EQ(1U, log.Count({"ignore container base dir outside host path:/ferrow_host/../etc"}));
    EXPECT_EQ(1U, log.Count({"ignore container base dir outside host path:/ferrow_hostile/x"}));
    EXPECT_EQ(1U, log.Count({"ignore container base dir outside host path:ferrow_host/x"}));
}

// Two records are equal when their parsed content is, whatever raw JSON they came from and whether
// or not one is marked stopped. A changed mount destination does make them differ.
TEST(ContainerInfoTest, EqualityIgnoresParamsAndStopped) {
    ContainerInfo a;
    a.mID = "c1";
    a.mMounts = {{"/s", "/d"}};
    ContainerInfo b = a;
    b.mParams["x"] = 1;
    b.mStopped = true;
    EXPECT_TRUE(a == b);
    b.mMounts[0].mDestination = "/e";
    EXPECT_FALSE(a == b);
}

// A repeated ID keeps the position of its first element and takes the content of its last: a(1),
// b, a(2) gives a(2), b.
TEST(ContainerInfoTest, AllCommandKeepsArrayOrderWithLaterContent) {
    std::vector<ContainerInfo> out;
    std::string error;
    ASSERT_TRUE(ContainerInfo::ParseAllFromJson(
        test::ParseJsonText(R"([{"ID":"a","LogPath":"1"},{"ID":"b"},{"ID":"a","LogPath":"2"}])"), out, error));
    ASSERT_EQ(2U, out.size());
    EXPECT_EQ("a", out[0].mID);
    EXPECT_EQ("2", out[0].mLogPath);
    EXPECT_EQ("b", out[1].mID);

    // Null is a valid, empty list. The vector still holds two records from the call above, so this
    // also shows that old output is cleared.
    ASSERT_TRUE(ContainerInfo::ParseAllFromJson(Json::Value(), out, error));
    EXPECT_TRUE(out.empty());

    EXPECT_FALSE(ContainerInfo::ParseAllFromJson(Json::Value("x"), out, error));
    EXPECT_EQ("param is not of type array, param: " + Json::Value("x").toStyledString(), error);

    // One bad element fails the whole array, even after a good one, and its own error is appended
    // to a common prefix.
    EXPECT_FALSE(ContainerInfo::ParseAllFromJson(test::ParseJsonText(R"([{"ID":"a"},3])"), out, error));
    EXPECT_EQ("some container info is invalid: container info param is not of type object, param: "
                  + Json::Value(3).toStyledString(),
              error);
    EXPECT_FALSE(ContainerInfo::ParseAllFromJson(test::ParseJsonText(R"([{"ID":""}])"), out, error));
    EXPECT_EQ(0U, error.find("some container info is invalid: container id is empty, param: "));
}

namespace {

// The resolver of these tests: "/ferrow_host/<ID>" plus the suffix the test sets; a
// record with the ID "reject" is refused.
std::string sResolverSuffix;
// Stands in for the step that finds a container's directory on the host. With the suffix "/moved",
// container "a" resolves to "/ferrow_host/a/moved".
bool TestResolver(ContainerInfo& info, const CollectionPipelineContext*, const FileDiscoveryOptions*) {
    if (info.mID == "reject") {
        return false;
    }
    // A directory already taken from "Path" is kept.
    if (info.mContainerBaseDir.empty()) {
        info.mContainerBaseDir = "/ferrow_host/" + info.mID + sResolverSuffix;
    }
    return true;
}

// Holds options with discovery switched on, a resolver and an empty list. Updates need the list to
// exist, and the comparison with a command needs the flag, since with discovery off every command
// tested counts as unchanged.
class ContainerListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable outlives the fixture, so a suffix set by one test would otherwise leak into
        // the next.
        sResolverSuffix.clear();
        ASSERT_TRUE(mOptions.Init(test::ParseJsonText(R"({"FilePaths":["/logs/*.log"]})"), mCtx, ""));
        mOptions.SetEnableContainerDiscoveryFlag(true);
        mOptions.SetContainerBaseDirResolver(&TestResolver);
        mOptions.SetContainerInfo(std::make_shared<std::vector<ContainerInfo>>());
    }

    // Gives the IDs in list order, so tests can check positions as well as membership. It
    // dereferences the list, which SetUp has installed.
    std::vector<std::string> Ids() const {
        std::vector<std::string> ids;
        for (const ContainerInfo& info : *mOptions.GetContainerInfo()) {
            ids.push_back(info.mID);
        }
        return ids;
    }
    bool Update(const std::string& json) { return mOptions.UpdateContainerInfo(test::ParseJsonText(json), &mCtx); }
    bool Unchanged(const std::string& json) {
        return mOptions.IsContainerInfoUnchanged(test::ParseJsonText(json), &mCtx);
    }

    test::LogCapture mLog;
    CollectionPipelineContext mCtx;
    FileDiscoveryOptions mOptions;
};

} // namespace

TEST_F(ContainerListTest, SingleUpdatesReplaceInPlaceOrAppend) {
    ASSERT_TRUE(Update(R"({"ID":"a","LogPath":"1"})"));
    ASSERT_TRUE(Update(R"({"ID":"b"})"));
    // Marked by hand to show that an update replaces the whole record: the new "a" keeps index 0
    // but is no longer stopped.
    mOptions.GetContainerInfo()->at(0).mStopped = true;
    ASSERT_TRUE(Update(R"({"ID":"a","LogPath":"2"})"));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Ids());
    EXPECT_EQ("2", mOptions.GetContainerInfo()->at(0).mLogPath);
    EXPECT_FALSE(mOptions.GetContainerInfo()->at(0).mStopped);
    EXPECT_EQ("/ferrow_host/a", mOptions.GetContainerInfo()->at(0).mContainerBaseDir);

    // A record refused by the resolver and one that does not parse both fail, and neither touches
    // the list.
    EXPECT_FALSE(Update(R"({"ID":"reject"})"));
    EXPECT_FALSE(Update(R"({"ID":""})"));
    EXPECT_TRUE(mLog.Contains({"invalid container info update param:container id is empty", "ignore current cmd"}));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Ids());

    // Removing an ID that is not listed succeeds and changes nothing; only parameters that do not
    // parse make the removal fail.
    EXPECT_TRUE(mOptions.RemoveContainerInfo(test::ParseJsonText(R"({"ID":"zz"})")));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), Ids());
    EXPECT_TRUE(mOptions.RemoveContainerInfo(test::ParseJsonText(R"({"ID":"a"})")));
    EXPECT_EQ((std::vector<std::string>{"b"}), Ids());
    EXPECT_FALSE(mOptions.RemoveContainerInfo(test::ParseJsonText(R"({"ID":""})")));
}

TEST_F(ContainerListTest, AllCommandReplacesTheList) {
    ASSERT_TRUE(Update(R"({"ID":"old"})"));
    // The result is false because one element was refused, yet the others still replace the list.
    // "old" is gone, and "b" stays first with the LogPath of its second element.
    EXPECT_FALSE(Update(R"({"AllCmd":[{"ID":"b"},{"ID":"reject"},{"ID":"a"},{"ID":"b","LogPath":"x"}]})"));
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), Ids());
    EXPECT_EQ("x", mOptions.GetContainerInfo()->at(0).mLogPath);

    // An "AllCmd" that is not an array leaves the list alone, whereas null, further down, empties
    // it.
    EXPECT_FALSE(Update(R"({"AllCmd":"x"})"));
    EXPECT_TRUE(mLog.Contains({"invalid all docker container params:skip this path",
                               "errorMsg:param is not of type array, param: "}));
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), Ids());

    EXPECT_TRUE(Update(R"({"AllCmd":null})"));
    EXPECT_TRUE(Ids().empty());
}

TEST_F(ContainerListTest, UnchangedRunsTheResolverOnTheParsedCopies) {
    EXPECT_TRUE(Unchanged(R"({"AllCmd":null})"));
    EXPECT_FALSE(Unchanged(R"({"ID":"a"})")); // empty list
    ASSERT_TRUE(Update(R"({"AllCmd":[{"ID":"a","LogPath":"1"},{"ID":"b"}]})"));
    EXPECT_FALSE(Unchanged(R"({"AllCmd":null})"));

    EXPECT_TRUE(Unchanged(R"({"ID":"a","LogPath":"1"})"));
    EXPECT_FALSE(Unchanged(R"({"ID":"a","LogPath":"2"})"));
    // Order does not matter when a full list is compared, but both the number of containers and
    // their content do. The two commands below fail on an unknown ID and on a missing container.
    EXPECT_TRUE(Unchanged(R"({"AllCmd":[{"ID":"b"},{"ID":"a","LogPath":"1"}]})"));
    EXPECT_FALSE(Unchanged(R"({"AllCmd":[{"ID":"b"},{"ID":"c"}]})"));
    EXPECT_FALSE(Unchanged(R"({"AllCmd":[{"ID":"a","LogPath":"1"}]})"));
    // Unparsable or rejected commands change nothing.
    EXPECT_TRUE(Unchanged(R"({"ID":""})"));
    EXPECT_TRUE(Unchanged(R"({"AllCmd":3})"));
    EXPECT_TRUE(Unchanged(R"({"ID":"reject"})"));

    // The same command would now resolve to another base directory.
    sResolverSuffix = "/moved";
    // The stored record has "/ferrow_host/a" and the freshly resolved copy "/ferrow_host/a/moved",
    // so identical JSON now means a change.
    EXPECT_FALSE(Unchanged(R"({"ID":"a","LogPath":"1"})"));
    EXPECT_FALSE(Unchanged(R"({"AllCmd":[{"ID":"a","LogPath":"1"},{"ID":"b"}]})"));
    // The check works on copies, so the stored record keeps its old directory.
    EXPECT_EQ("/ferrow_host/a", mOptions.GetContainerInfo()->at(0).mContainerBaseDir);

    mOptions.SetEnableContainerDiscoveryFlag(false);
    EXPECT_TRUE(Unchanged(R"({"ID":"new"})"));
}

TEST_F(ContainerListTest, LogPathLookupPrefersTheLaterOfNestedDirectories) {
    // With no resolver the records keep exactly the "Path" they were given, which lets the
    // directories nest.
    mOptions.SetContainerBaseDirResolver(nullptr);
    ASSERT_TRUE(Update(R"({"ID":"outer","Path":"/ferrow_host/a"})"));
    ASSERT_TRUE(Update(R"({"ID":"inner","Path":"/ferrow_host/a/b"})"));
    // Both directories contain this path, and the record added later wins.
    EXPECT_EQ("inner", mOptions.GetContainerPathByLogPath("/ferrow_host/a/b/x")->mID);
    EXPECT_EQ("outer", mOptions.GetContainerPathByLogPath("/ferrow_host/a/c")->mID);
    // "/ferrow_host/a/bb" starts with the text of the inner directory but is not below it, because
    // matching respects whole path components.
    EXPECT_EQ("outer", mOptions.GetContainerPathByLogPath("/ferrow_host/a/bb")->mID);
    EXPECT_EQ(nullptr, mOptions.GetContainerPathByLogPath("/ferrow_host/ab"));

    // Options that were never given a list find nothing, and they refuse updates and removals
    // instead of creating one.
    FileDiscoveryOptions noList;
    EXPECT_EQ(nullptr, noList.GetContainerPathByLogPath("/ferrow_host/a"));
    EXPECT_FALSE(noList.UpdateContainerInfo(test::ParseJsonText(R"({"ID":"a"})"), &mCtx));
    EXPECT_FALSE(noList.RemoveContainerInfo(test::ParseJsonText(R"({"ID":"a"})")));
}

} // namespace ferrow
