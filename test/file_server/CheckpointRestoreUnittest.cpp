/*
 * Checks how the dispatcher matches saved checkpoints with the files on disk after a restart. The
 * tests build real files in a temporary tree, take checkpoints of them with Of, then rename,
 * rewrite or delete the files and run ValidateCheckpoint or AddCheckpointEvents. The outcome is
 * read from the returned code, the changed checkpoint, the MODIFY events, the log and the alarms.
 * The checkpoint store, the file server and the handed-over files are process-wide singletons, so
 * what a test puts there has to be taken out again. A checkpoint must be taken before its file is
 * changed, as it holds the identity and signature of that moment.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "checkpoint/CheckPointManager.h"
#include "checkpoint/PrimaryCheckpointStore.h"
#include "common/DevInode.h"
#include "common/HashUtil.h"
#include "file_server/reader/HandedOverFiles.h"
#include "test/file_server/DiscoveryFixture.h"
#include "test/support/JsonText.h"
#include "test/support/RunningPipelines.h"

// Lets a test shrink the find cache until a single entry fills it.
DECLARE_int32(checkpoint_find_max_cache_size);

namespace ferrow {
namespace {

// Journals the batches it is given and answers the scan it was set up with.
class RecordingPrimaryStore : public PrimaryCheckpointStore {
public:
    PrimaryCheckpointList ScanCheckpoints(const std::vector<std::string>& configNames) override {
        // Kept so that a test can tell which configurations were asked for; it stays empty when no
        // scan happens.
        mScannedConfigs = configNames;
        return mScan;
    }
    // Keeps the last batch only, as each call replaces the one before. The returned 3 is a made-up
    // time, different from the 4 of the deletion, so the log shows which call each time came from.
    uint64_t UpdatePrimaryCheckpoints(const PrimaryCheckpointList& checkpoints, bool* = nullptr) override {
        mUpdated = checkpoints;
        return 3;
    }
    uint64_t DeletePrimaryCheckpoints(const PrimaryCheckpointList& checkpoints) override {
        mDeleted = checkpoints;
        return 4;
    }

    // Filled by the test before AddCheckpointEvents; the order of the entries here is the order
    // expected in the batch of deletions.
    PrimaryCheckpointList mScan;
    std::vector<std::string> mScannedConfigs;
    PrimaryCheckpointList mUpdated;
    PrimaryCheckpointList mDeleted;
};

// Sets up four configurations over one temporary tree: a plain one that covers sub-directories, a
// plain one in a separate directory, an exactly-once one, and one whose directory does not exist
// when the handlers are registered.
class CheckpointRestoreTest : public test::DiscoveryFixture {
protected:
    void SetUp() override {
        DiscoveryFixture::SetUp();
        // The store outlives each test; a checkpoint left in it would be verified and counted
        // here.
        CheckPointManager::Instance()->RemoveAllCheckPoint();
        mLogs = mTree.Dir("logs");
        mTree.Dir("logs/sub");
        mTree.Dir("other");
        mTree.Dir("eo");
        mTree.Dir("shared");
        Add("cfg", test::FilePathParams(mTemp.Path() + "/logs/**/*.log", "1"));
        Add("other", test::FilePathParams(mTemp.Path() + "/other/*.log", "0"));
        Add("eo", test::FilePathParams(mTemp.Path() + "/eo/*.log", "0"));
        // No "late" directory exists yet, so RegisterHandlers finds nothing to register for it. A
        // test that creates the directory afterwards gets the case of an unregistered directory.
        Add("unregistered", test::FilePathParams(mTemp.Path() + "/late/*.log", "0"));
        ASSERT_TRUE(mManager->RegisterHandlers());
        // The search for a renamed file may go one level below logs: it reaches logs/sub but not
        // logs/sub/sub2.
        RunPipeline("cfg", R"({"Type":"input_file","MaxCheckpointDirSearchDepth":1})");
        RunPipeline("other", R"({"Type":"input_file"})");
        RunPipeline("eo", R"({"Type":"input_file","EnableExactlyOnce":2})");
        RunPipeline("unregistered", R"({"Type":"input_file"})");
        // Sends the exactly-once scan, update and deletion to the recorder in this fixture, so no
        // database is needed.
        mDispatcher->SetPrimaryCheckpointStore(&mPrimary);
    }
    void TearDown() override {
        CheckPointManager::Instance()->RemoveAllCheckPoint();
        // Done for every test, though only one adds the entry; the file server is shared by the
        // whole process.
        FileServer::GetInstance()->RemoveExactlyOnceConcurrency("eo");
        DiscoveryFixture::TearDown();
    }

    // Wraps the one input in the "inputs" array of a pipeline configuration and gives it to a
    // running pipeline of that name. A checkpoint whose configuration has no such pipeline, like
    // "removed", counts as deleted.
    void RunPipeline(const std::string& name, const std::string& input) {
        mPipelines.Run(name)->SetConfigForTest(test::ParseJsonText(R"({"inputs":[)" + input + "]}"));
    }

    // A checkpoint of the file as it is now, under `fileName` (the file's path unless
    // given) and `config`.
    std::shared_ptr<CheckPoint> Of(const std::string& path,
                                   const std::string& config = "cfg",
                                   const std::string& fileName = "") {
        // Signature, device and inode are read from the disk now, so the file must still be at
        // `path`. Rename, unlink or rewrite it only after this call.
        uint64_t hash = 0;
        uint32_t size = 0;
        CalculateStringSignature(Content(path), hash, size);
        // The 7 is the offset, the same for every file whatever its length; a test can thus tell
        // an offset that was kept from one reset to 0. The following true and false are what the
        // log reports as the file being open and its container stopped at the dump.
        return std::make_shared<CheckPoint>(fileName.empty() ? path : fileName,
                                            7,
                                            size,
                                            hash,
                                            GetFileDevInode(path),
                                            config,
                                            "",
                                            true,
                                            false,
                                            "",
                                            false);
    }
    // Gives an empty string for a file that cannot be opened, the same as for an empty file.
    static std::string Content(const std::string& path) {
        std::string text;
        if (FILE* file = fopen(path.c_str(), "rb"); file != nullptr) {
            char buffer[4096];
            // Ends when fread returns 0, at the end of the file or on an error. A file of 10000
            // bytes takes reads of 4096, 4096 and 1808.
            for (size_t n; (n = fread(buffer, 1, sizeof(buffer), file)) > 0;) {
                text.append(buffer, n);
            }
            fclose(file);
        }
        return text;
    }
    std::string Logs(const std::string& name) const { return mLogs + "/" + name; }

    std::string mLogs;
    test::RunningPipelines mPipelines;
    RecordingPrimaryStore mPrimary;
};

TEST_F(CheckpointRestoreTest, ValidationGivesOneCodeAndOneLinePerCase) {
    // One row per outcome. `make` runs inside the loop, just before the validation, so a row's
    // changes to the disk happen in table order and its cache holds only what it puts there.
    struct Case {
        const char* name;
        // Makes the checkpoint, and may prepare the cache and the disk.
        std::function<std::shared_ptr<CheckPoint>(FileFindCache&)> make;
        int code;
        std::vector<std::string> line;
        std::string realFileName; // after validation, when kept
    };
    // Named outside the table because both the lambdas and the expected texts need them.
    const std::string renamedBySearch = Logs("sub/search.log.1");
    const std::string renamedInCache = Logs("cached.log.1");
    const std::string renamedHeldBack = Logs("held.log.1");
    const std::vector<Case> cases = {
        {"unchanged, the device follows the file",
         [&](FileFindCache&) {
             auto cp = Of(mTree.File("logs/same.log", "same\n"));
             // Only the device differs while the inode still fits. The file counts as unchanged,
             // and the checkpoint has to take over the device now found, which the loop below
             // checks.
             cp->mDevInode.dev += 1;
             return cp;
         },
         0,
         {"info\t", "generate MODIFY event for file with checkpoint:nothing changed on the file", "config:cfg",
          "signature:", "last file position:7", "is file open when dumped:true",
          "is container stopped when dumped:false"},
         ""},
        {"pipeline removed",
         [&](FileFindCache&) { return Of(mTree.File("logs/gone.log"), "removed"); },
         1,
         {"delete checkpoint:the corresponding config is deleted", "config:removed", "log reader queue name:"},
         ""},
        {"no slash", [&](FileFindCache&) { return Of(mTree.File("logs/x.log"), "cfg", "x.log"); }, 2,
         {"delete checkpoint:invalid log reader queue name", "log reader queue name:x.log"}, ""},
        {"only a leading slash", [&](FileFindCache&) { return Of(mTree.File("logs/y.log"), "cfg", "/y.log"); }, 2,
         {"delete checkpoint:invalid log reader queue name", "log reader queue name:/y.log"}, ""},
        {"configuration no longer matches",
         [&](FileFindCache&) { return Of(mTree.File("logs/x.txt")); },
         3,
         {"delete checkpoint:original config no more matches the file path", "real file path:", "file device:",
          "file inode:"},
         ""},
        {"directory not registered",
         [&](FileFindCache&) { return Of(mTree.File("late/x.log"), "unregistered"); },
         4,
         {"delete checkpoint:file path no longer exists", "config:unregistered"},
         ""},
        {"renamed, found by the search",
         [&](FileFindCache&) {
             const std::string old = mTree.File("logs/search.log", "searched\n");
             auto cp = Of(old);
             // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not
             // compile in a lambda that returns a checkpoint.
             EXPECT_EQ(0, rename(old.c_str(), renamedBySearch.c_str()));
             return cp;
         },
         5,
         {"generate MODIFY event for file with checkpoint:file has been renamed, but still in the same dir",
          "original real file path:" + Logs("search.log"), "new real file path:" + renamedBySearch},
         renamedBySearch},
        {"renamed, found in the cache",
         [&](FileFindCache& cache) {
             const std::string old = mTree.File("logs/cached.log", "cached\n");
             auto cp = Of(old);
             EXPECT_EQ(0, rename(old.c_str(), renamedInCache.c_str()));
             // An entry maps device and inode to a directory and a name in it. The directory is
             // the file's old one, so the file counts as renamed in place.
             cache[cp->mDevInode] = {mLogs, "cached.log.1"};
             return cp;
         },
         5,
         {"file has been renamed, but still in the same dir", "new real file path:" + renamedInCache},
         renamedInCache},
        {"signature size 0 and a new inode",
         [&](FileFindCache&) {
             auto cp = Of(mTree.File("logs/empty.log", ""));
             // No file of the tree is meant to have this inode, so neither the name nor a search
             // leads to the checkpointed file.
             cp->mDevInode.inode += 100000;
             return cp;
         },
         10,
         {"delete checkpoint:cannot find the file any more"},
         ""},
        {"signature size 0 (never opened), renamed",
         [&](FileFindCache&) {
             const std::string old = mTree.File("logs/held.log", "written while held back\n");
             auto cp = Of(old);
             // A signature of size 0 has no head to compare, although the file has content; device
             // and inode alone must identify it.
             cp->mSignatureSize = 0;
             cp->mSignatureHash = 0;
             EXPECT_EQ(0, rename(old.c_str(), renamedHeldBack.c_str()));
             // A new file takes the old name, so going by the name would resume the wrong file.
             // The checkpoint has to follow its inode to held.log.1.
             mTree.File("logs/held.log", "its successor\n");
             return cp;
         },
         5,
         {"file has been renamed, but still in the same dir", "new real file path:" + renamedHeldBack},
         renamedHeldBack},
        {"head rewritten in place (copytruncate): kept, read from its start",
         [&](FileFindCache&) {
             const std::string path = mTree.File("logs/head.log", "first\n");
             auto cp = Of(path);
             // The same path is written again and keeps its inode. Both texts are six bytes long,
             // so the length cannot give the change away, only the signature.
             mTree.File("logs/head.log", "other\n");
             return cp;
         },
         6,
         {"generate MODIFY event for file with checkpoint:file rewritten in place, read from its start"},
         ""},
        {"head rewritten in place, exactly-once input",
         [&](FileFindCache&) {
             const std::string path = mTree.File("eo/head.log", "first\n");
             auto cp = Of(path, "eo");
             mTree.File("eo/head.log", "other\n");
             return cp;
         },
         6,
         {"generate MODIFY event for file with checkpoint:file rewritten in place, read from its start"},
         ""},
        {"head rewritten under a rotated name",
         [&](FileFindCache&) {
             const std::string path = mTree.File("logs/rot.log", "first\n");
             auto cp = Of(path);
             const std::string rotated = mTree.Path("logs/rot.log.1");
             EXPECT_EQ(0, rename(path.c_str(), rotated.c_str()));
             mTree.File("logs/rot.log.1", "other\n");
             // The checkpoint already knows the file by its rotated name. A changed head is taken
             // for a rewrite in place only under the log's own name; here the checkpoint is
             // deleted with code 7.
             cp->mRealFileName = rotated;
             return cp;
         },
         7,
         {"delete checkpoint:file device & inode remains the same but signature has changed"},
         ""},
        {"moved to another directory",
         [&](FileFindCache& cache) {
             const std::string old = mTree.File("logs/moved.log", "moved\n");
             auto cp = Of(old);
             const std::string moved = mTree.Path("other/moved.log");
             EXPECT_EQ(0, rename(old.c_str(), moved.c_str()));
             // The other directory belongs to a configuration too, but not to the checkpoint's
             // own, so finding the file there does not save the checkpoint.
             cache[cp->mDevInode] = {mTree.Path("other"), "moved.log"};
             return cp;
         },
         8,
         {"delete checkpoint:file has been moved to other dir", "new real file path:" + mTree.Path("other/moved.log")},
         ""},
        {"not found",
         [&](FileFindCache&) {
             const std::string path = mTree.File("logs/lost.log", "lost\n");
             auto cp = Of(path);
             // Unlinked after the checkpoint was taken: the name is gone, the cache is empty and
             // the search finds no such inode, which gives code 10.
             unlink(path.c_str());
             return cp;
         },
         10,
         {"delete checkpoint:cannot find the file any more"},
         ""},
        {"deleted, its open file handed over by its reader",
         [&](FileFindCache&) {
             const std::string path = mTree.File("logs/handed.log", "handed\n");
             auto cp = Of(path);
             HandedOverFiles::File held;
             // Opened before the unlink, as the open handle is what keeps the file readable
             // without a name. It is then moved into the store under configuration, device and
             // inode, where the validation finds it.
             held.handle.Open(path.c_str());
             HandedOverFiles::Instance().Put("cfg", cp->mDevInode, std::move(held));
             unlink(path.c_str());
             return cp;
         },
         11,
         {"generate MODIFY event for file with checkpoint:file no longer under its name, its open file is handed over"},
         ""},
        {"renamed in the cache with another head, plain input",
         [&](FileFindCache& cache) {
             const std::string old = mTree.File("logs/plain.log", "plain\n");
             auto cp = Of(old);
             unlink(old.c_str());
             // The cached name does not exist, so its signature cannot match. A plain input gives
             // up with code 7; an exactly-once input drops the entry and searches again, as a
             // later test shows.
             cache[cp->mDevInode] = {mLogs, "stale-name"};
             return cp;
         },
         7,
         {"ignore check point, file signature has changed:" + Logs("plain.log"), "inode:"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        // A new cache for each row, so that the result of one search cannot answer the next row.
        FileFindCache cache;
        std::vector<Event*> events;
        std::shared_ptr<CheckPoint> cp = c.make(cache);
        const std::string fileName = cp->mFileName;
        EXPECT_EQ(c.code, mDispatcher->ValidateCheckpoint(cp, cache, events));
        EXPECT_TRUE(mLog.Contains(c.line)) << mLog.All();
        // These four codes keep the checkpoint and give exactly one event; every other code
        // deletes it and gives none.
        const bool kept = c.code == 0 || c.code == 5 || c.code == 6 || c.code == 11;
        ASSERT_EQ(kept ? 1U : 0U, events.size());
        if (kept) {
            // The events come as raw pointers that the test has to free.
            std::unique_ptr<Event> event(events[0]);
            EXPECT_EQ(EVENT_MODIFY, event->GetType());
            // The event carries the name in the checkpoint, not the one found on disk. For the
            // file found by the search it says logs/search.log, while mRealFileName becomes
            // logs/sub/search.log.1.
            EXPECT_EQ(fileName, event->GetSource() + "/" + event->GetObject());
            EXPECT_EQ(Wd(fileName.substr(0, fileName.rfind('/'))), event->GetWd());
            EXPECT_EQ(cp->mDevInode.inode, event->GetInode());
            EXPECT_EQ(cp->mConfigName, event->GetConfigName());
            EXPECT_EQ(c.realFileName, cp->mRealFileName);
            // With code 11 the file has no name left to look up.
            if (c.code != 11) {
                EXPECT_EQ(GetFileDevInode(cp->mRealFileName.empty() ? fileName : cp->mRealFileName).dev,
                          cp->mDevInode.dev);
            }
            // The offset falls from 7 to 0 and the signature is cleared, so the new content is
            // read from its first byte.
            if (c.code == 6) {
                EXPECT_EQ(0, cp->mOffset);
                EXPECT_EQ(0U, cp->mSignatureSize);
            }
        }
    }
    EXPECT_TRUE(test::TakeAlarms().empty());
    // The row with the handed-over file left an open handle in the singleton. Nothing claims it
    // between these two calls, so the second one closes it.
    HandedOverFiles::Instance().BeginClaims();
    HandedOverFiles::Instance().CloseUnclaimed();
}

// Files moved into a sub-directory while no agent ran are all resumed: the first search
// fills the cache with where each file lies, and the others are found there. A cached
// file below the search depth has left the tree.
TEST_F(CheckpointRestoreTest, FilesMovedIntoASubDirectoryWithinTheDepthAreAllResumed) {
    std::vector<std::shared_ptr<CheckPoint>> checkpoints;
    for (const char* name : {"m1.log", "m2.log", "m3.log"}) {
        const std::string old = mTree.File(std::string("logs/") + name, std::string(name) + "\n");
        checkpoints.push_back(Of(old));
        ASSERT_EQ(0, rename(old.c_str(), Logs(std::string("sub/") + name).c_str()));
    }
    // One cache for all three files, unlike in the table above: the later files depend on what the
    // first search put into it.
    FileFindCache cache;
    std::vector<Event*> events;
    for (const auto& cp : checkpoints) {
        SCOPED_TRACE(cp->mFileName);
        EXPECT_EQ(EventDispatcher::kCheckpointRenamed, mDispatcher->ValidateCheckpoint(cp, cache, events));
        // The base name is unchanged and only the directory differs. logs/m1.log must be found as
        // logs/sub/m1.log.
        EXPECT_EQ(Logs("sub/" + cp->mFileName.substr(cp->mFileName.rfind('/') + 1)), cp->mRealFileName);
    }
    EXPECT_EQ(checkpoints.size(), events.size());
    for (Event* event : events) {
        delete event;
    }

    const std::string deep = mTree.File("logs/deep.log", "deep\n");
    auto cp = Of(deep);
    mTree.Dir("logs/sub/sub2");
    ASSERT_EQ(0, rename(deep.c_str(), Logs("sub/sub2/deep.log").c_str()));
    // Two levels below logs, one more than the configured depth of 1. The entry leads to the right
    // file, yet the checkpoint is refused for its place.
    cache[cp->mDevInode] = {Logs("sub/sub2"), "deep.log"};
    // The pointers in it were deleted above; the check below must see only new events.
    events.clear();
    EXPECT_EQ(EventDispatcher::kCheckpointMovedToOtherDir, mDispatcher->ValidateCheckpoint(cp, cache, events));
    EXPECT_TRUE(events.empty());
}

TEST_F(CheckpointRestoreTest, AFullFindCacheDeletesWithAnAlarm) {
    FLAGS_checkpoint_find_max_cache_size = 1;
    const std::string path = mTree.File("logs/full.log", "full\n");
    auto cp = Of(path);
    unlink(path.c_str());
    FileFindCache cache;
    // An unrelated entry brings the cache to its limit of 1. The missing file therefore ends with
    // code 9 and an alarm, where a cache with room gives code 10 and no alarm.
    cache[DevInode(1, 1)] = {"/x", "y"};
    std::vector<Event*> events;
    EXPECT_EQ(9, mDispatcher->ValidateCheckpoint(cp, cache, events));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(mLog.Contains({"warning\t", "delete checkpoint:cannot find the file because of full find cache"}));
    const std::vector<test::RaisedAlarm> expected = {
        {"CHECKPOINT_ALARM",
         "cannot find the file because of full find cache, delete the checkpoint, log reader queue name: " + path
             + ", real file path: " + path,
         "", "", "cfg", ""}};
    EXPECT_EQ(expected, test::TakeAlarms());
}

// A rotated file the checkpoint still names is deleted while the agent is down, and
// the next file under the queue name gets its freed inode. Its head tells the two
// apart: under that name it came after the dump and is read from its start, not its
// tail as a file the checkpoint knew would be.
TEST_F(CheckpointRestoreTest, AFileOnTheInodeOfADeletedCheckpointedFileCameAfterTheDump) {
    const std::string current = mTree.File("logs/app.log", "the file now under the name\n");
    // A test cannot make the file system hand out a freed inode, so the checkpoint is given the
    // identity of the file that exists now.
    const DevInode reused = GetFileDevInode(current);
    CheckPointManager* store = CheckPointManager::Instance();
    // The checkpoint comes in as JSON text. Its file_name is the current log, its real_file_name a
    // rotated file that does not exist, and its signature text differs from the head of the
    // current log, which has the same inode.
    store->LoadFileCheckPoint(test::ParseJsonText(
        R"({"check_point": {"rotated": {"file_name": ")" + current + R"(", "real_file_name": ")"
        + Logs("app.log.3") + R"(", "offset": "5000", "sig": "the rotated file, deleted since\n", "dev": )"
        + std::to_string(reused.dev) + R"(, "inode": )" + std::to_string(reused.inode)
        + R"(, "config_name": "cfg"}}})"));

    mDispatcher->AddCheckpointEvents();
    EXPECT_TRUE(store->GetAllFileCheckPoint().empty());
    EXPECT_TRUE(mLog.Contains({"delete checkpoint:file has been renamed but signature has changed"})) << mLog.All();
    // The checkpoint is gone, but the store still remembers that the name belonged to another
    // file. That memory is what tells a new file from one known at the dump.
    EXPECT_TRUE(store->TakeNameHeldByOtherFiles("cfg", current, reused.inode));
}

TEST_F(CheckpointRestoreTest, ExactlyOnceRetriesTheSearchWithoutTheStaleCacheEntry) {
    const std::string old = mTree.File("eo/a.log", "exactly once\n");
    auto cp = Of(old, "eo");
    const std::string renamed = mTree.Path("eo/a.log.1");
    ASSERT_EQ(0, rename(old.c_str(), renamed.c_str()));
    FileFindCache cache;
    // The directory is right and the name is wrong: the same stale entry that costs a plain input
    // its checkpoint.
    cache[cp->mDevInode] = {mTree.Path("eo"), "stale-name"};
    std::vector<Event*> events;
    EXPECT_EQ(5, mDispatcher->ValidateCheckpoint(cp, cache, events));
    EXPECT_TRUE(mLog.Contains({"exactly once checkpoint:delete cache and retry search", "old real path:" + old}));
    EXPECT_EQ(renamed, cp->mRealFileName);
    ASSERT_EQ(1U, events.size());
    delete events[0];
    // The search put the file back under its new name.
    ASSERT_EQ(1U, cache.count(cp->mDevInode));
    EXPECT_EQ("a.log.1", cache[cp->mDevInode].second);
}

// Seven checkpoints go in. "gone.log" has no configuration and "lost.log" no file, so five
// survive. The events are sorted by the length of the path, and r.log, b.log and a.log, being
// equally long, come in descending order.
TEST_F(CheckpointRestoreTest, RestoringKeepsTheSurvivorsAndQueuesTheirEventsLongestFirst) {
    CheckPointManager* store = CheckPointManager::Instance();
    // The store gets a heap copy of its own, so what the validation changes there does not touch
    // the test's checkpoint.
    const auto add = [&](const std::shared_ptr<CheckPoint>& cp) { store->AddCheckPoint(new CheckPoint(*cp)); };
    add(Of(mTree.File("logs/a.log", "a\n")));
    add(Of(mTree.File("logs/b.log", "b\n")));
    add(Of(mTree.File("logs/zz.log", "zz\n")));
    add(Of(mTree.File("logs/sub/x.log", "x\n")));
    const std::string old = mTree.File("logs/r.log", "renamed\n");
    add(Of(old));
    ASSERT_EQ(0, rename(old.c_str(), Logs("r.log.1").c_str()));
    add(Of(mTree.File("logs/gone.log", "gone\n"), "removed"));
    const std::string lost = mTree.File("logs/lost.log", "lost\n");
    add(Of(lost));
    unlink(lost.c_str());

    mDispatcher->AddCheckpointEvents();
    EXPECT_TRUE(mLog.Contains({"start to verify existed checkpoints, total checkpoint count:7"}));
    EXPECT_TRUE(mLog.Contains(
        {"checkpoint verification ends, generated event count:5", "checkpoint deletion count:2"}))
        << mLog.All();
    std::vector<std::string> kept;
    for (const auto& [key, cp] : store->GetAllFileCheckPoint()) {
        // Cuts off the logs directory and its slash, so ".../logs/sub/x.log" becomes "sub/x.log".
        kept.push_back(cp->mFileName.substr(mLogs.size() + 1));
    }
    // Sorted because the order in the store's map is not the order of insertion.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ((std::vector<std::string>{"a.log", "b.log", "r.log", "sub/x.log", "zz.log"}), kept);
    // ".../sub/x.log" is the longest; "zz.log" beats the other names of equal length.
    EXPECT_EQ((std::vector<std::string>{"x.log", "zz.log", "r.log", "b.log", "a.log"}), mSink.Objects());
    // All five events arrive in a single push, not one by one.
    EXPECT_EQ(1, mSink.mPushes);
    // No exactly-once configuration: nothing scanned.
    EXPECT_TRUE(mPrimary.mScannedConfigs.empty());
}

TEST_F(CheckpointRestoreTest, ExactlyOnceCheckpointsAreRepairedOrDeletedInTheDatabase) {
    // Puts "eo" among the configurations to scan. Without this entry the store is not asked at
    // all, as the test above shows.
    FileServer::GetInstance()->AddExactlyOnceConcurrency("eo", 2);
    // Builds the database record from a checkpoint of the file as it is now, so it has to run
    // before the file is renamed, removed or rewritten.
    const auto primary = [&](const std::string& path) {
        const std::shared_ptr<CheckPoint> cp = Of(path, "eo");
        PrimaryCheckpointPB message;
        message.set_concurrency(2);
        message.set_sig_size(cp->mSignatureSize);
        message.set_sig_hash(cp->mSignatureHash);
        message.set_config_name("eo");
        message.set_log_path(path);
        message.set_dev(cp->mDevInode.dev);
        message.set_inode(cp->mDevInode.inode);
        return message;
    };
    // This file does not change: it gives an event but needs neither an update nor a deletion.
    mPrimary.mScan.emplace_back("k-same", primary(mTree.File("eo/same.log", "same\n")));
    const std::string old = mTree.File("eo/rotated.log", "rotated\n");
    mPrimary.mScan.emplace_back("k-rotated", primary(old));
    ASSERT_EQ(0, rename(old.c_str(), mTree.Path("eo/rotated.log.1").c_str()));
    // Cut and written again in place before any dump named it (copytruncate, then a
    // kill); made before the unlink below, which would free an inode for it.
    const std::string cut = mTree.File("eo/cut.log", "before the cut\n");
    const std::string lost = mTree.File("eo/lost.log", "lost\n");
    mPrimary.mScan.emplace_back("k-lost", primary(lost));
    unlink(lost.c_str());
    mPrimary.mScan.emplace_back("k-cut", primary(cut));
    // Rewritten only after its record was made, so the record holds the signature of the old text
    // while the inode stays the same.
    mTree.File("eo/cut.log", "after\n");

    mDispatcher->AddCheckpointEvents();
    EXPECT_EQ((std::vector<std::string>{"eo"}), mPrimary.mScannedConfigs);
    // Only the renamed file needs a repair: its record gets the new real path.
    ASSERT_EQ(1U, mPrimary.mUpdated.size());
    EXPECT_EQ("k-rotated", mPrimary.mUpdated[0].first);
    EXPECT_EQ(mTree.Path("eo/rotated.log.1"), mPrimary.mUpdated[0].second.real_path());
    // The cut file's record is deleted although the file still exists, because its signature and
    // progress belong to the old text.
    ASSERT_EQ(2U, mPrimary.mDeleted.size());
    EXPECT_EQ("k-lost", mPrimary.mDeleted[0].first);
    EXPECT_EQ("k-cut", mPrimary.mDeleted[1].first);
    EXPECT_TRUE(mLog.Contains({"exactly once file rotate:k-rotated", "new path:" + mTree.Path("eo/rotated.log.1")}));
    EXPECT_TRUE(mLog.Contains({"warning\t", "delete invalid exactly once checkpoint:10", "key:k-lost"}));
    EXPECT_TRUE(mLog.Contains({"warning\t", "delete invalid exactly once checkpoint:6", "key:k-cut"}));
    // Of the four records all but the lost one give an event, the cut file included although its
    // record is deleted. The times 3 and 4 are the recorder's return values.
    EXPECT_TRUE(mLog.Contains({"finish add exactly once checkpoint events", "update size:1", "update used time:3",
                               "event size:3", "delete size:2", "delete used time:4"}));
    // Longest name first again: 11, 8 and 7 characters in the same directory.
    EXPECT_EQ((std::vector<std::string>{"rotated.log", "same.log", "cut.log"}), mSink.Objects());
    // Only the cut file enters the file checkpoint store: its reader begins at 0, not
    // at its tail.
    const CheckPointManager::CheckPointMap& stored = CheckPointManager::Instance()->GetAllFileCheckPoint();
    ASSERT_EQ(1U, stored.size());
    const CheckPoint& begin = *stored.begin()->second;
    EXPECT_EQ(cut, begin.mFileName);
    EXPECT_EQ(GetFileDevInode(cut), begin.mDevInode);
    EXPECT_EQ(0, begin.mOffset);
    EXPECT_EQ(0U, begin.mSignatureSize);
}

} // namespace
} // namespace ferrow
