/*
 * Checks the agent's checkpoint store mainly through the file it writes and reads back. Tests fill
 * a store with file and directory records, dump it, then look at the JSON itself or load it into a
 * fresh store and compare. Hand-written documents cover the loading side, where a bad entry should
 * cost only itself. The dumping side covers the cut to the newest entries, records handed in as
 * views, the rule for a store's first dump, and failures, up to a child process killed in the
 * middle of a dump.
 */
#include <json/value.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "app_config/AgentPaths.h"
#include "checkpoint/CheckPointManager.h"
#include "common/JsonUtil.h"
#include "test/checkpoint/CheckpointFixture.h"
#include "test/support/ScopedEnv.h"

DECLARE_string(data_dir);

namespace ferrow::test {
namespace {

Json::Value ReadJson(const std::string& path) {
    Json::Value root;
    std::string err;
    EXPECT_TRUE(ParseJsonString(ReadAll(path), root, err)) << err;
    return root;
}

// Answers with fixed names; remembers what it was asked.
class FakeMatcher : public CheckpointConfigMatcher {
public:
    // The answer depends on the last argument alone, not on the path, so what a test learns about
    // the path comes from mAsked, with entries such as "/l|a.log|best".
    std::vector<std::string>
    FindConfigNames(const std::string& dirPath, const std::string& fileName, bool all) override {
        mAsked.push_back(dirPath + "|" + fileName + (all ? "|all" : "|best"));
        return all ? mAll : mBest;
    }
    std::vector<std::string> mAll;
    std::vector<std::string> mBest;
    // Not cleared between cases: it collects the questions of a whole test in order.
    std::vector<std::string> mAsked;
};

// Feeds the store hand-written documents at the configured path, including ones that a dump would
// not produce.
class CheckPointFileTest : public CheckpointFixture {
protected:
    void WriteCheckpointFile(const std::string& text) { mDir.Write("state/file_check_point", text); }
};

TEST_F(CheckPointFileTest, DumpAndLoadKeepEveryFieldButTheCache) {
    CheckPointManager store;
    // The store takes over the raw pointer, so the test never deletes it. The values would expose
    // narrowing: the offset does not fit in 32 bits, and the hash lies above the largest signed
    // 64-bit number.
    auto* cpt = new CheckPoint("/var/log/a.log", 123456789012LL, 77, 0xFFFFFFFFFFFFFFF0ULL, DevInode(2049, 1312), "c1",
                               "/var/log/a.log.1", true, true, "container-9", true);
    cpt->mUpdateTime = 1700000123;
    cpt->mCache = "partial line";
    cpt->mIdxInReaderArray = 3;
    store.AddCheckPoint(cpt);
    // Left mostly at its defaults, which shows that a reader index of -1 and cleared flags survive
    // the file as well.
    auto* plain = new CheckPoint();
    plain->mDevInode = DevInode(1, 2);
    plain->mConfigName = "c2";
    plain->mOffset = 5;
    store.AddCheckPoint(plain);
    store.AddDirCheckPoint("/var/log/x");
    store.AddDirCheckPoint("/var/log/y");
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    EXPECT_EQ(2, store.GetCheckPointCount());
    EXPECT_EQ(Now(), store.GetLastDumpTime());

    struct stat st;
    ASSERT_EQ(0, stat(CheckpointPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777) << "a new file is readable by the agent only";
    const Json::Value root = ReadJson(CheckpointPath());
    EXPECT_EQ(200u, root["version"].asUInt());
    // Entries are keyed by file name, device, inode and configuration joined with asterisks, so
    // one file read under two configurations gets two entries.
    const Json::Value& entry = root["check_point"]["/var/log/a.log*2049*1312*c1"];
    ASSERT_TRUE(entry.isObject()) << root.toStyledString();
    EXPECT_EQ("123456789012", entry["offset"].asString());
    // asString would also accept a number, so the type is checked on its own: offsets are written
    // as decimal text.
    EXPECT_TRUE(entry["offset"].isString());
    EXPECT_EQ("", entry["sig"].asString());
    EXPECT_FALSE(entry.isMember("cache"));
    EXPECT_EQ(ReadAll(CheckpointPath()).find("partial line"), std::string::npos);
    // The two directories added are not entries themselves; they are grouped under their parent as
    // its sub directories.
    EXPECT_EQ((Json::Value::Members{"/var/log"}), root["dir_check_point"].getMemberNames());

    // Puts the load at a later time than the dump, so that the directory stamp checked below can
    // only come from the load.
    Advance(5);
    CheckPointManager loaded;
    loaded.LoadCheckPoint();
    EXPECT_EQ(2, loaded.GetCheckPointCount());
    EXPECT_EQ(200, loaded.GetLoadedVersion());
    std::shared_ptr<CheckPoint> got;
    ASSERT_TRUE(loaded.GetCheckPoint(DevInode(2049, 1312), "c1", got));
    EXPECT_EQ("/var/log/a.log", got->mFileName);
    EXPECT_EQ("/var/log/a.log.1", got->mRealFileName);
    EXPECT_EQ(123456789012LL, got->mOffset);
    EXPECT_EQ(77u, got->mSignatureSize);
    EXPECT_EQ(0xFFFFFFFFFFFFFFF0ULL, got->mSignatureHash);
    EXPECT_EQ(1700000123, got->mUpdateTime);
    EXPECT_TRUE(got->mFileOpenFlag);
    EXPECT_TRUE(got->mContainerStopped);
    EXPECT_EQ("container-9", got->mContainerID);
    EXPECT_TRUE(got->mLastForceRead);
    EXPECT_EQ(3, got->mIdxInReaderArray);
    EXPECT_EQ("", got->mCache);
    ASSERT_TRUE(loaded.GetCheckPoint(DevInode(1, 2), "c2", got));
    EXPECT_EQ(5, got->mOffset);
    EXPECT_EQ(-1, got->mIdxInReaderArray);
    EXPECT_FALSE(got->mFileOpenFlag);
    std::shared_ptr<DirCheckPoint> dir;
    ASSERT_TRUE(loaded.GetDirCheckPoint("/var/log", dir));
    EXPECT_EQ((std::set<std::string>{"/var/log/x", "/var/log/y"}), dir->mSubDir);
    EXPECT_EQ(Now(), dir->mUpdateTime) << "a loaded directory record is stamped with the load time";
    EXPECT_TRUE(TakeAlarms().empty());
}

TEST_F(CheckPointFileTest, EmptyPartsAreWrittenAsNull) {
    CheckPointManager store;
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    Json::Value root = ReadJson(CheckpointPath());
    // Membership comes first because operator[] on a non-const jsoncpp object adds a missing
    // member as null; the null check alone would pass for a part that was never written.
    EXPECT_TRUE(root.isMember("check_point") && root["check_point"].isNull());
    EXPECT_TRUE(root.isMember("dir_check_point") && root["dir_check_point"].isNull());
    CheckPointManager loaded;
    loaded.LoadCheckPoint();
    EXPECT_EQ(0, loaded.GetCheckPointCount());
    EXPECT_TRUE(loaded.GetAllFileCheckPoint().empty());

    // Deleting the last sub directory leaves the parent record in place with an empty set, and
    // that state has to survive a dump and a load.
    store.AddDirCheckPoint("/a/b");
    store.DeleteDirCheckPoint("/a/b");
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    root = ReadJson(CheckpointPath());
    EXPECT_TRUE(root["dir_check_point"]["/a"].isMember("sub_dir"));
    EXPECT_TRUE(root["dir_check_point"]["/a"]["sub_dir"].isNull());
    CheckPointManager again;
    again.LoadCheckPoint();
    std::shared_ptr<DirCheckPoint> dir;
    ASSERT_TRUE(again.GetDirCheckPoint("/a", dir));
    EXPECT_TRUE(dir->mSubDir.empty());
}

TEST_F(CheckPointFileTest, LoadingRemembersWhichFilesEachNameHad) {
    // Two files are known under the name /l/a.log: inode 2, since rotated to another path, and
    // inode 3.
    WriteCheckpointFile(R"({"check_point":{
        "a":{"file_name":"/l/a.log","real_file_name":"/l/a.log.1","offset":"1","dev":1,"inode":2,"config_name":"c"},
        "b":{"file_name":"/l/a.log","offset":"1","dev":1,"inode":3,"config_name":"c"}}})");
    CheckPointManager store;
    store.LoadCheckPoint();
    // The periodic dump empties the store; what the load found stays known.
    store.RemoveAllCheckPoint();
    struct Row {
        const char* what;
        const char* config;
        const char* fileName;
        uint64_t inode;
        bool onlyOthers;
    };
    // The rows run in order against one store, and the last depends on the one before. Inode 4 is
    // not among the recorded 2 and 3, so the fifth row answers true; that answer uses the name up,
    // and the same question then gets false.
    const std::vector<Row> rows = {
        {"the rotated file of a checkpoint", "c", "/l/a.log", 2, false},
        {"the file of a checkpoint under its own name", "c", "/l/a.log", 3, false},
        {"another configuration", "d", "/l/a.log", 4, false},
        {"a name no checkpoint had", "c", "/l/b.log", 4, false},
        {"a file that came under the name after the dump", "c", "/l/a.log", 4, true},
        {"the same asked again: the name is taken", "c", "/l/a.log", 4, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.onlyOthers, store.TakeNameHeldByOtherFiles(row.config, row.fileName, row.inode));
    }
}

TEST_F(CheckPointFileTest, LoadingToleratesEachBadPartOnItsOwn) {
    const std::string file = mDir.Write("logs/app.log", "content");
    // The real device and inode, expected where an entry leaves them out and the load has to look
    // at the file.
    const DevInode fileId = GetFileDevInode(file);
    using Keys = std::vector<CheckPointManager::CheckPointKey>;
    // One document and what loading it should leave behind. alarms holds full alarm messages and
    // logged holds fragments of log lines; each is expected exactly once.
    struct Case {
        const char* what;
        std::string document; // "@FILE@" stands for a real file's path
        bool acceptMulti;
        Keys keys; // the file checkpoints loaded, in store order
        std::vector<std::string> dirs;
        std::vector<std::string> alarms;
        std::vector<std::string> logged; // one line holding this text
        bool atDefaultPath = false;
        std::function<void(CheckPointManager&)> more = nullptr;
    };
    // Directory records expire between these two ages: one of 301 s is ignored, one of 299 s
    // loads. A record without an update time counts as time 0 and is ignored too.
    const std::string old = std::to_string(Now() - 301);
    const std::string fresh = std::to_string(Now() - 299);
    // Failures stay small. "12a" fails its own entry while "+7" beside it loads, and the reported
    // count is still 2, although the store holds one record. 9223372036854775808 is one more than
    // a signed 64-bit integer holds, so it is refused instead of wrapped. Without a usable config
    // name the matcher is asked; when several configurations per file are accepted, one entry can
    // become two records, as with first and second. A part of the wrong type is skipped without
    // harming the other part.
    const std::vector<Case> cases = {
        {"a JSON integer offset loads",
         R"({"check_point":{"x":{"file_name":"/l/a","offset":42,"dev":1,"inode":2,"config_name":"c"}}})",
         false, Keys{{{1, 2}, "c"}}, {}, {}, {},
         false,
         [](CheckPointManager& s) { EXPECT_EQ(42, s.GetAllFileCheckPoint().begin()->second->mOffset); }},
        {"an offset with a letter fails its own entry only",
         R"({"check_point":{"a":{"file_name":"/l/a","offset":"12a","dev":1,"inode":2,"config_name":"c"},
                           "b":{"file_name":"/l/b","offset":"+7","dev":1,"inode":3,"config_name":"c"}}})",
         false, Keys{{{1, 3}, "c"}}, {}, {"failed to parse file checkpoint:offset of /l/a is not a decimal integer: 12a"},
         {"failed to parse file checkpoint:offset of /l/a"},
         false, [](CheckPointManager& s) { EXPECT_EQ(2, s.GetCheckPointCount()); }},
        {"offsets beyond 64 bits, empty or fractional fail",
         R"({"check_point":{"a":{"file_name":"/o/a","offset":"9223372036854775808","dev":1,"inode":2,"config_name":"c"},
                           "b":{"file_name":"/o/b","offset":"","dev":1,"inode":3,"config_name":"c"},
                           "c":{"file_name":"/o/c","offset":1.5,"dev":1,"inode":4,"config_name":"c"},
                           "d":{"file_name":"/o/d","dev":1,"inode":5,"config_name":"c"}}})",
         false, Keys{},
         {}, {"failed to parse file checkpoint:offset of /o/a is not a decimal integer: 9223372036854775808",
              "failed to parse file checkpoint:offset of /o/b is not a decimal integer: ",
              "failed to parse file checkpoint:offset of /o/c is not a decimal integer: 1.5",
              "failed to parse file checkpoint:offset of /o/d is missing"},
         {}},
        {"negative offsets fail their entry, minus zero loads",
         R"({"check_point":{"a":{"file_name":"/n/a","offset":"-5","dev":1,"inode":2,"config_name":"c"},
                           "b":{"file_name":"/n/b","offset":"-9223372036854775808","dev":1,"inode":3,"config_name":"c"},
                           "c":{"file_name":"/n/c","offset":-1,"dev":1,"inode":4,"config_name":"c"},
                           "d":{"file_name":"/n/d","offset":"-0","dev":1,"inode":5,"config_name":"c"}}})",
         false, Keys{{{1, 5}, "c"}},
         {}, {"failed to parse file checkpoint:offset of /n/a is negative: -5",
              "failed to parse file checkpoint:offset of /n/b is negative: -9223372036854775808",
              "failed to parse file checkpoint:offset of /n/c is negative: -1"},
         {}},
        {"a mistyped field fails the entry, update time included",
         R"({"check_point":{"a":{"offset":"1","dev":1,"inode":2,"config_name":"c","update_time":"soon"},
                           "b":{"offset":"1","dev":"x","inode":3,"config_name":"c"}}})",
         false, Keys{}, {}, {"failed to parse file checkpoint:Value is not convertible to Int.",
                             "failed to parse file checkpoint:Value is not convertible to UInt64."}, {}},
        {"missing dev and inode come from the file at the path",
         R"({"check_point":{"a":{"file_name":"@FILE@","offset":"1","config_name":"c"},
                           "b":{"file_name":"@FILE@","offset":"2","inode":0,"config_name":"d"}}})",
         false, Keys{{fileId, "c"}, {fileId, "d"}}, {}, {}, {}},
        {"both 0 is dropped",
         R"({"check_point":{"a":{"file_name":"/l/a","offset":"1","dev":0,"inode":0,"config_name":"c"},
                           "b":{"file_name":"/nonexistent/b","offset":"1","config_name":"c"}}})",
         false, Keys{}, {}, {}, {"can not find check point dev inode, discard it:/l/a"}},
        {"no config name, one match",
         R"({"check_point":{"a":{"file_name":"/l/a.log","offset":"1","dev":1,"inode":2}}})",
         false, Keys{{{1, 2}, "best"}}, {}, {}, {}},
        {"no config name, two matches, several configs per file",
         R"({"check_point":{"a":{"file_name":"/l/a.log","offset":"1","dev":1,"inode":2}}})",
         true, Keys{{{1, 2}, "first"}, {{1, 2}, "second"}}, {}, {}, {}},
        {"no config name and no directory part, or a bare directory",
         R"({"check_point":{"a":{"file_name":"a.log","offset":"1","dev":1,"inode":2},
                           "b":{"file_name":"/a.log","offset":"1","dev":1,"inode":3},
                           "c":{"file_name":"/l/","offset":"1","dev":1,"inode":4},
                           "d":{"file_name":"/l/b","offset":"1","dev":1,"inode":5,"config_name":7}}})",
         false, Keys{{{1, 5}, "best"}}, {}, {}, {}},
        {"directory checkpoints by age",
         R"({"dir_check_point":{"/old":{"update_time":)" + old + R"(,"sub_dir":["/old/a"]},
                               "/none":{"sub_dir":["/none/a"]},
                               "/new":{"update_time":)" + fresh + R"(,"sub_dir":["/new/b","/new/a"]},
                               "/bad":{"update_time":)" + fresh + R"(,"sub_dir":{"x":1}},
                               "/str":"text"}})",
         false, Keys{}, {"/new"},
         {"failed to parse dir checkpoint:sub_dir of /bad is not an array",
          "failed to parse dir checkpoint:dir checkpoint of /str is not an object"},
         {"load timeout dir check point, ignore:/old\t" + old + ":"},
         false,
         [this](CheckPointManager& s) {
             std::shared_ptr<DirCheckPoint> dir;
             ASSERT_TRUE(s.GetDirCheckPoint("/new", dir));
             EXPECT_EQ((std::set<std::string>{"/new/a", "/new/b"}), dir->mSubDir);
             // The stored time was 299 s in the past and is replaced by the load time.
             EXPECT_EQ(Now(), dir->mUpdateTime);
             EXPECT_TRUE(mLog.Contains({"load timeout dir check point, ignore:/none\t0:"}));
         }},
        {"invalid JSON", R"({"check_point":{"a":)", false, Keys{}, {}, {"content of check point file is not valid json"},
         {"load check point file fail, file content is not valid json:"}},
        {"a document that is no object", R"([{"check_point":null}])", false, Keys{}, {},
         {"content of check point file is not a json object"}, {}},
        {"parts that are no objects load nothing of that part",
         R"({"version":"2.0","check_point":[1,2],
             "dir_check_point":{"/d":{"update_time":)" + fresh + R"(,"sub_dir":null}}})",
         false, Keys{}, {"/d"}, {"failed to parse file checkpoint:check_point is not an object"},
         {"check point file version is not an unsigned integer"},
         false, [](CheckPointManager& s) { EXPECT_EQ(0, s.GetLoadedVersion()); }},
        {"a member that is no object",
         R"({"check_point":{"a":5,"b":{"offset":"1","dev":1,"inode":2,"config_name":"c"}},"dir_check_point":7})",
         false, Keys{{{1, 2}, "c"}}, {},
         {"failed to parse dir checkpoint:dir_check_point is not an object",
          "failed to parse file checkpoint:file checkpoint is not an object"},
         {}},
        {"the default path when the configured one has no file",
         R"({"version":100,"check_point":{"a":{"offset":"1","dev":1,"inode":2,"config_name":"c"}}})",
         false, Keys{{{1, 2}, "c"}}, {}, {}, {}, true,
         [](CheckPointManager& s) { EXPECT_EQ(100, s.GetLoadedVersion()); }},
    };
    // Declared outside the loop because the stores are given a pointer to it, and because its
    // questions are checked once after the last case.
    FakeMatcher matcher;
    matcher.mAll = {"first", "second"};
    matcher.mBest = {"best"};
    FLAGS_data_dir = mDir.File("data");
    // The agent paths are cached, so the new data directory counts only after this reset.
    ResetAgentPathCachesForTest();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A file left by an earlier case could be loaded instead: the case for the default path
        // needs the configured one to be absent, so both places are emptied.
        std::filesystem::remove_all(mDir.File("state"));
        std::filesystem::remove_all(FLAGS_data_dir);
        std::string document = c.document;
        // Searches from the start after each replacement; this ends because the path put in does
        // not contain the marker. The 6 is the marker's length.
        for (size_t at = document.find("@FILE@"); at != std::string::npos; at = document.find("@FILE@")) {
            document.replace(at, 6, file);
        }
        if (c.atDefaultPath) {
            mDir.Write("data/file_check_point", document);
            ASSERT_EQ(mDir.File("data/file_check_point"), GetCheckPointFilePath());
        } else {
            WriteCheckpointFile(document);
        }
        AppConfig::GetInstance()->SetAcceptMultiConfigForTest(c.acceptMulti);
        mLog.Clear();
        TakeAlarms();
        CheckPointManager store;
        store.SetConfigMatcher(&matcher);
        store.LoadCheckPoint();
        Keys keys;
        for (const auto& item : store.GetAllFileCheckPoint()) {
            keys.push_back(item.first);
        }
        EXPECT_EQ(c.keys, keys);
        std::vector<std::string> dirs;
        for (const auto& item : store.GetAllDirCheckPoint()) {
            dirs.push_back(item.first);
        }
        std::sort(dirs.begin(), dirs.end());
        EXPECT_EQ(c.dirs, dirs);
        for (const std::string& line : c.logged) {
            EXPECT_EQ(1u, mLog.Count({line})) << line << "\n" << mLog.All();
        }
        if (c.more) {
            c.more(store);
        }
        // Alarms of one type merge into one item: the count tells them apart, and the
        // error line of each names it.
        const std::vector<RaisedAlarm> alarms = TakeAlarms();
        int raised = 0;
        for (const RaisedAlarm& alarm : alarms) {
            EXPECT_EQ("CHECKPOINT_ALARM", alarm.type);
            raised += alarm.count;
        }
        EXPECT_EQ(static_cast<int>(c.alarms.size()), raised);
        // A single alarm still has its own text, so it can be compared in full; merged ones are
        // looked up in the log by their error lines.
        if (c.alarms.size() == 1 && alarms.size() == 1) {
            EXPECT_EQ(c.alarms[0], alarms[0].message);
        } else {
            for (const std::string& text : c.alarms) {
                EXPECT_EQ(1u, mLog.Count({"error", text})) << text;
            }
        }
    }
    // Three questions in all: the one match, the several matches, and the entry whose config_name
    // is the number 7. Names without a directory, directly under the root or without a file part
    // never reach the matcher.
    EXPECT_EQ((std::vector<std::string>{"/l|a.log|best", "/l|a.log|all", "/l|b|best"}), matcher.mAsked);
}

TEST_F(CheckPointFileTest, TooManyCheckPointsWriteTheNewest) {
    // The limit is a flag (its default has a test of its own): a hundred entries show
    // the cut as well as a hundred thousand.
    FLAGS_check_point_max_count = 100;
    CheckPointManager store;
    // One more than the limit. 101 is prime, so multiplying by 41 gives 101 different ages; for i
    // = 50 the product is 101 * 41, the remainder 0 and the time 1000000, which makes inode 51 the
    // oldest.
    const int32_t total = 101;
    for (int32_t i = 0; i < total; ++i) {
        auto* cpt = new CheckPoint();
        cpt->mDevInode = DevInode(1, static_cast<uint64_t>(i) + 1);
        cpt->mConfigName = "c";
        // Shuffled ages: the oldest one, inode 51, sits in the middle of the map.
        cpt->mUpdateTime = 1000000 + ((i + total - total / 2) * 41) % total;
        store.AddCheckPoint(cpt);
    }
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    EXPECT_EQ(1u, mLog.Count({"warning", "Too many check point:101"}));
    EXPECT_EQ(CheckpointAlarms("Too many check point:101"), TakeAlarms());
    // The cut applies to the file only; the store keeps the entry it left out.
    EXPECT_EQ(static_cast<size_t>(total), store.GetAllFileCheckPoint().size());

    const Json::Value root = ReadJson(CheckpointPath());
    EXPECT_EQ(100u, root["check_point"].size());
    std::set<uint64_t> missing;
    // Starts with every inode and strikes out the written ones, so what remains is exactly what
    // the dump dropped.
    for (int32_t i = 0; i < total; ++i) {
        missing.insert(static_cast<uint64_t>(i) + 1);
    }
    for (const Json::Value& entry : root["check_point"]) {
        missing.erase(entry["inode"].asUInt64());
    }
    ASSERT_EQ((std::set<uint64_t>{51}), missing);
    std::shared_ptr<CheckPoint> oldest;
    ASSERT_TRUE(store.GetCheckPoint(DevInode(1, *missing.begin()), "c", oldest));
    EXPECT_EQ(1000000, oldest->mUpdateTime) << "the one left out is the oldest";
}

// Readers hand their state in as views into their own strings; the file must be the one
// the same entries make as heap objects, byte for byte, merged by key with the entries
// the store holds (the last of a key winning, a reader's replacing a held one), cut to
// the newest entries alike, and the entries the same once the store is used again.
// The first dump of a life writes the files the checkpoint file did not hold: the files
// it held keep the positions the start resumed at, as the blocks read since may still be
// queued at a kill; later dumps write where the readers are.
TEST_F(CheckPointFileTest, TheFirstDumpOfALifeKeepsThePositionsItStartedAt) {
    CheckPointManager store;
    // Plays the part of a record the start took over: it is in the store before the first dump,
    // with offset 60.
    store.AddCheckPoint(new CheckPoint("/l/a.log", 60, 0, 0, DevInode(1, 6), "c", "", false, false, "", false));
    // The view points into a local object that is gone when the lambda returns, so the store has
    // to copy what it needs during the call.
    const auto handIn = [&store](uint64_t inode, int64_t offset, const char* file) {
        const CheckPoint reader(file, offset, 0, 0, DevInode(1, inode), "c", "", false, false, "", false);
        store.AddCheckPoint(reader.View());
    };
    const auto offsetOf = [this](const std::string& key) {
        return ReadJson(CheckpointPath())["check_point"][key]["offset"].asString();
    };
    // Inode 6 was held at 60, so the first dump ignores the reader's 62; inode 9 was not held, so
    // its 90 is written.
    handIn(6, 62, "/l/a.log");
    handIn(9, 90, "/l/new.log");
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    EXPECT_EQ("60", offsetOf("/l/a.log*1*6*c")) << "where the start resumed";
    EXPECT_EQ("90", offsetOf("/l/new.log*1*9*c")) << "the new file";
    // From here on the readers' positions count: 64 and 95 are written, although inode 6 was held
    // at the start.
    store.RemoveDumpedCheckPoints();
    handIn(6, 64, "/l/a.log");
    handIn(9, 95, "/l/new.log");
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    EXPECT_EQ("64", offsetOf("/l/a.log*1*6*c"));
    EXPECT_EQ("95", offsetOf("/l/new.log*1*9*c"));
}

TEST_F(CheckPointFileTest, EntriesHandedInAsViewsWriteTheSameFile) {
    struct Entry {
        uint64_t inode;
        const char* config;
        int64_t offset;
        int32_t updateTime;
        const char* file;
        const char* real;
        const char* container;
        const char* cache;
    };
    struct Case {
        const char* what;
        std::vector<Entry> held; // added as heap objects, as a load does
        std::vector<Entry> handedIn; // added as a dump's readers do
        int32_t maxCount;
    };
    // In the second case inode 6 under c is replaced by the reader's offset 62 while its record
    // under d stays, and of the two for inode 9 the later one, 91, wins. In the third, seven
    // entries compete for four places: update times 9, 7 and 7 are certain, and four records with
    // time 5 tie for the last place, where both stores have to pick the same one.
    const std::vector<Case> cases = {
        {"readers only, names to escape, real paths equal and not",
         {},
         {{7, "c", 1, 10, "/l/a \"q\"\\.log", "/l/a \"q\"\\.log", "", ""},
          {3, "c", 2, 11, "/l/b\n\x01.log", "/l/b.1", "ctr-1", "half a line"},
          {5, "other-config", 3, 12, "/l/c.log", "", "ctr-1", ""}},
         100000},
        {"held entries merged, one replaced, a key handed in twice",
         {{4, "c", 40, 20, "/l/held.log", "/l/held.log.1", "", ""},
          {6, "c", 60, 21, "/l/replaced.log", "", "", ""},
          {6, "d", 61, 22, "/l/other.log", "", "", ""}},
         {{9, "c", 90, 23, "/l/n.log", "/l/n.log", "", ""},
          {6, "c", 62, 24, "/l/replaced.log", "/l/replaced.log.1", "x", "kept"},
          {1, "c", 10, 25, "/l/first.log", "", "", ""},
          {9, "c", 91, 26, "/l/n.log", "/l/n.log.2", "", ""}},
         100000},
        {"cut to the newest, ties and all",
         {{2, "c", 2, 5, "/l/2", "", "", ""}, {8, "c", 8, 7, "/l/8", "", "", ""}},
         {{1, "c", 1, 5, "/l/1", "", "", ""},
          {3, "c", 3, 7, "/l/3", "", "", ""},
          {4, "c", 4, 5, "/l/4", "", "", ""},
          {5, "c", 5, 9, "/l/5", "", "", ""},
          {6, "c", 6, 5, "/l/6", "", "", ""}},
         4},
    };
    // Derives the remaining fields from the inode, so both stores get equal objects while flags
    // differ between entries: inode 6 sets the first two flags but not the last, and gets reader
    // index 3.
    const auto heap = [](const Entry& e) {
        auto* cpt = new CheckPoint(e.file, e.offset, 1024, e.inode * 31, DevInode(2049, e.inode), e.config, e.real,
                                   e.inode % 2 == 0, e.inode % 3 == 0, e.container, e.inode % 5 == 0);
        cpt->mUpdateTime = e.updateTime;
        cpt->mCache = e.cache;
        cpt->mIdxInReaderArray = static_cast<int32_t>(e.inode) - 3;
        return cpt;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FLAGS_check_point_max_count = c.maxCount;
        CheckPointManager expected;
        CheckPointManager viewed;
        for (CheckPointManager* store : {&expected, &viewed}) {
            for (const Entry& e : c.held) {
                store->AddCheckPoint(heap(e));
            }
            store->AddDirCheckPoint("/l/sub");
            // Not the first dump of a life, which keeps the held entries' positions.
            ASSERT_TRUE(store->DumpCheckPointToLocal());
        }
        for (const Entry& e : c.handedIn) {
            expected.AddCheckPoint(heap(e));
            const std::unique_ptr<CheckPoint> owner(heap(e));
            viewed.AddCheckPoint(owner->View()); // the owner goes at once: the store keeps copies
        }
        ASSERT_TRUE(expected.DumpCheckPointToLocal());
        // Both stores write to the same path, so this text must be read before the second dump
        // replaces it.
        const std::string expectedText = ReadAll(CheckpointPath());
        ASSERT_TRUE(viewed.DumpCheckPointToLocal());
        EXPECT_EQ(expectedText, ReadAll(CheckpointPath()));
        EXPECT_EQ(expected.GetCheckPointCount(), viewed.GetCheckPointCount());

        auto& want = expected.GetAllFileCheckPoint();
        auto& got = viewed.GetAllFileCheckPoint();
        ASSERT_EQ(want.size(), got.size());
        // The equal sizes asserted above keep the second iterator in range.
        for (auto w = want.begin(), g = got.begin(); w != want.end(); ++w, ++g) {
            EXPECT_EQ(w->first, g->first);
            EXPECT_EQ(w->second->mCache, g->second->mCache) << "the cache is kept, though never written";
            EXPECT_EQ(w->second->mRealFileName, g->second->mRealFileName);
            EXPECT_EQ(w->second->mContainerID, g->second->mContainerID);
            EXPECT_EQ(w->second->mIdxInReaderArray, g->second->mIdxInReaderArray);
        }
        // The case cut to four entries raises an alarm about too many; it is taken here so that it
        // does not stay behind.
        TakeAlarms();
    }
}

TEST_F(CheckPointFileTest, AFailedDumpLeavesTheOldFileWhole) {
    CheckPointManager store;
    store.AddCheckPoint(new CheckPoint("/l/a", 1, 0, 0, DevInode(1, 2), "c", "", false, false, "", false));
    // The target is a directory that holds a file: the rename cannot replace it.
    std::filesystem::create_directories(CheckpointPath());
    mDir.Write("state/file_check_point/inside", "kept");
    EXPECT_FALSE(store.DumpCheckPointToLocal());
    EXPECT_EQ("kept", ReadAll(CheckpointPath() + "/inside"));
    EXPECT_EQ((std::vector<std::string>{"file_check_point"}), ListDir(mDir.File("state"))) << "no temporary file left behind";
    const auto alarms = TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    // EISDIR is what rename reports when a plain file is moved onto a directory.
    EXPECT_EQ("rename check point file fail, errno " + std::to_string(EISDIR), alarms[0].message);
    EXPECT_EQ(1u, mLog.Count({"error", "rename check point file fail, errno:" + std::to_string(EISDIR)}));

    // A parent that cannot be made: one alarm per attempt, and the next attempt is due
    // only one interval later.
    mDir.Write("blocker", "a regular file");
    AppConfig::GetInstance()->SetCheckPointFilePathForTest(mDir.File("blocker/state/file_check_point"));
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(store.DumpCheckPointToLocal());
        EXPECT_EQ(CheckpointAlarms("open check point file dir failed"), TakeAlarms());
        // A failed dump restarts the interval too: after exactly 900 s no dump is due, at 901 s it
        // is. Without that, a lasting failure would be retried and raise an alarm on every check.
        Advance(900);
        EXPECT_FALSE(store.NeedDump());
        Advance(1);
        EXPECT_TRUE(store.NeedDump());
    }
    EXPECT_EQ(2u, mLog.Count({"error", "open check point file dir error:" + mDir.File("blocker/state/file_check_point")}));
}

// A child dumping in a loop is killed at random moments: the file is always one whole
// version, never a mix or a torn write. A kill loses no page cache, so the file lives
// in memory where the file system offers one: the fsyncs then cost nothing, and the
// rename is as atomic there. The moment is drawn within a dump after the child's first
// one has finished (its first dump is slowed down by the copies of the pages it
// touches), so that the size of the document does not matter: a thousand entries are
// a document of half a megabyte.
TEST_F(CheckPointFileTest, AKilledDumpLeavesAWholeVersion) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a child forked from a process the thread checker runs may hang in it; no race is at stake";
#endif
    constexpr int kEntries = 1000;
    ScopedEnv env;
    if (std::filesystem::is_directory("/dev/shm")) {
        // Set before the temporary directory is made, since that is when the location is chosen.
        env.Set("TMPDIR", "/dev/shm");
    }
    TempDir memoryDir;
    const std::string path = memoryDir.File("file_check_point");
    AppConfig::GetInstance()->SetCheckPointFilePathForTest(path);
    CheckPointManager store;
    // Offset 0 in each entry marks version 0; the children later store their version number in the
    // offsets.
    for (int i = 0; i < kEntries; ++i) {
        store.AddCheckPoint(new CheckPoint("/var/log/app/" + std::to_string(i) + ".log", 0, 1024, 99,
                                           DevInode(2049, static_cast<uint64_t>(i) + 1), "config", "", true, false,
                                           "", false));
    }
    // Version 0 is in place before the first child starts; its dump sets the pace.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(store.DumpCheckPointToLocal());
    // Measured in microseconds, so the delays drawn below fit the speed of the machine: a dump of
    // 4000 us gives kills between 0 and 6000 us after the first report.
    const int64_t oneDump =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    std::mt19937 random(12345);
    std::uniform_int_distribution<int64_t> moment(0, oneDump * 3 / 2);
    int64_t lastVersion = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        int done[2];
        ASSERT_EQ(0, pipe(done));
        // The child works on its own copy of the store, so its offsets do not reach the parent's,
        // and the parent learns versions from the file alone.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(done[0]);
            for (int64_t version = lastVersion + 1;; ++version) {
                // Every entry gets the same number, so a file mixed from two dumps would show two
                // different offsets.
                for (auto& item : store.GetAllFileCheckPoint()) {
                    item.second->mOffset = version;
                }
                if (!store.DumpCheckPointToLocal() || write(done[1], "d", 1) != 1) {
                    // _exit leaves without running the exit handlers and buffer flushes inherited
                    // from the test process.
                    _exit(1);
                }
            }
        }
        // With the parent's write end closed, a child that dies before reporting makes the read
        // return 0; left open, the read would wait forever.
        close(done[1]);
        // Within the child's second dump or the start of its third.
        char report = 0;
        const ssize_t got = read(done[0], &report, 1);
        usleep(static_cast<useconds_t>(moment(random)));
        // SIGKILL cannot be caught, so the child stops wherever it is, with no chance to tidy up.
        kill(child, SIGKILL);
        // Closed only after the kill: without a reader the child's next write would fail or raise
        // SIGPIPE and could end it before the drawn moment.
        close(done[0]);
        int status = 0;
        // The child is gone once this returns, so it cannot write the file while it is checked;
        // the outcome is asserted only after that, which leaves no child running.
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_EQ(1, got) << "the child's first dump failed";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;

        // Not const, because ParseInsitu decodes inside this buffer and the document's strings
        // point into it; it has to live as long as root.
        std::string text = ReadAll(path);
        rapidjson::Document root;
        root.ParseInsitu(text.data());
        ASSERT_FALSE(root.HasParseError()) << "offset " << root.GetErrorOffset();
        ASSERT_TRUE(root.IsObject() && root.HasMember("check_point") && root["check_point"].IsObject());
        const auto& entries = root["check_point"];
        // A mix that happened to parse but lacked entries would show up here.
        ASSERT_EQ(static_cast<rapidjson::SizeType>(kEntries), entries.MemberCount());
        const std::string version = entries.MemberBegin()->value["offset"].GetString();
        for (auto it = entries.MemberBegin(); it != entries.MemberEnd(); ++it) {
            ASSERT_EQ(version, it->value["offset"].GetString()) << "one version throughout";
        }
        const int64_t value = std::stoll(version);
        EXPECT_GE(value, lastVersion) << "never older than a version seen before";
        // The next child counts on from the version found, so versions rise over the rounds: after
        // finding 2, it starts with 3.
        lastVersion = value;
    }
}

} // namespace
} // namespace ferrow::test
