/*
 * Checks how the dispatcher dumps the state of its handlers: which calls each handler gets, what
 * lands in the directory and file checkpoints, and whether watches survive. DumpCheckPoint holds
 * the threads, collects from the handlers, writes the file and resumes the threads, and the shared
 * journal shows this order. Further tests cover a failing write, the timing of the periodic dump,
 * and the text listing of the watched directories. Handlers registered here without removal are
 * given to the manager by the test.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "checkpoint/CheckpointClock.h"
#include "test/file_server/FileServerFixture.h"
#include "test/support/FakeClock.h"

DECLARE_int32(check_point_dump_interval);
DECLARE_int32(default_max_inotify_watch_num);

namespace ferrow {
namespace {

using test::JournalHandler;

class HandlerDumpTest : public test::FileServerFixture {
protected:
    // Directories a and b of configuration "logs", and x of a configuration removed
    // since, each with a journalling handler of its own.
    void RegisterThree() {
        // The pattern with "**" and depth "5" covers the subdirectories a and b, which get a
        // handler each under this one configuration.
        test::FileConfig& logs = Add("logs", test::FilePathParams(mTree.Dir("logs") + "/**/*.log", "5"));
        test::FileConfig& removed = Add("removed", test::FilePathParams(mTree.Dir("x") + "/*.log", "0"));
        for (const char* dir : {"logs/a", "logs/b", "x"}) {
            EventHandler* handler = new JournalHandler(&mJournal);
            // A failure here leaves only this helper; the calling test goes on with fewer
            // handlers.
            ASSERT_TRUE(Register(mTree.Dir(dir), dir[0] == 'x' ? removed : logs, handler));
        }
        // The directory x was registered while its configuration existed and stays registered, but
        // from here on no configuration matches it.
        FileServer::GetInstance()->RemoveFileDiscoveryConfig("removed");
    }
    // Directory logs of configuration "logs" with a handler that dumps the file
    // logs/a.log (written with one line); returns the file's path.
    std::string RegisterLogsWithAFile() {
        test::FileConfig& logs = Add("logs", test::FilePathParams(mTree.Dir("logs") + "/*.log", "0"));
        const std::string file = mTree.File("logs/a.log", "data\n");
        EventHandler* handler = new JournalHandler(&mJournal, file);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns a string.
        EXPECT_TRUE(Register(mTree.Path("logs"), logs, handler));
        mManager->AdoptDirHandler(mTree.Path("logs"), handler);
        return file;
    }
    // A file that cannot be opened gives an empty string and no error, so a search in the result
    // simply finds nothing.
    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Each record lists the subdirectories saved under one parent. They are joined and sorted, so
    // that the result does not depend on how they were grouped.
    std::vector<std::string> DirCheckpoints() const {
        std::vector<std::string> dirs;
        for (const auto& [parent, record] : mStore.mDirs) {
            dirs.insert(dirs.end(), record->mSubDir.begin(), record->mSubDir.end());
        }
        std::sort(dirs.begin(), dirs.end());
        return dirs;
    }
};

TEST_F(HandlerDumpTest, DumpingAllHandlersWithRemovalTakesEveryWatchDown) {
    RegisterThree();
    mDispatcher->DumpAllHandlersMeta(true);
    // Every handler is asked for its rotated readers first, then for the others.
    EXPECT_EQ((std::vector<std::string>{"dump:true,true", "dump:true,true", "dump:true,true", "dump:false,true",
                                        "dump:false,true", "dump:false,true"}),
              Take());
    EXPECT_EQ(0, mDispatcher->GetWatchNum());
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("logs/a")));
    EXPECT_FALSE(mDispatcher->IsRegistered(mTree.Path("x")));
    // The directory that no configuration matches gets no directory checkpoint.
    EXPECT_EQ((std::vector<std::string>{mTree.Path("logs/a"), mTree.Path("logs/b")}), DirCheckpoints());
    EXPECT_TRUE(mLog.Contains({"save log reader status:succeeded"}));
    // All three handlers wait in the deletion list.
    mManager->DeleteHandlers();
}

TEST_F(HandlerDumpTest, DumpingWithoutRemovalKeepsTheRegistrations) {
    RegisterThree();
    mDispatcher->DumpAllHandlersMeta(false);
    EXPECT_EQ((std::vector<std::string>{"dump:true,false", "dump:true,false", "dump:true,false", "dump:false,false",
                                        "dump:false,false", "dump:false,false"}),
              Take());
    // All three directories are still watched, unlike after a dump with removal, which leaves 0.
    EXPECT_EQ(3, mDispatcher->GetWatchNum());
    EXPECT_EQ((std::vector<std::string>{mTree.Path("logs/a"), mTree.Path("logs/b"), mTree.Path("x")}),
              DirCheckpoints())
        << "without removal every directory is recorded";
    // RegisterThree gave the handlers to the dispatcher alone, and this dump put none of them up
    // for deletion. The manager therefore takes each one over, found again by its directory.
    for (const char* dir : {"logs/a", "logs/b", "x"}) {
        mManager->AdoptDirHandler(mTree.Path(dir), mDispatcher->FindDirHandler(mTree.Path(dir)));
    }
}

TEST_F(HandlerDumpTest, CheckpointDumpHoldsTheThreadsAroundTheWrite) {
    const std::string file = RegisterLogsWithAFile();
    // Looks at disk and store at the moment when the first thread is released. The entry lands
    // right behind "LogInput.Resume" and must say that the file is written and the store already
    // emptied; the two polling threads resume after that.
    mLogInput.mHook = [&](const std::string& call) {
        if (call == "Resume") {
            mJournal.push_back(std::string("file on disk:") + (std::filesystem::exists(CheckpointFile()) ? "yes" : "no")
                               + ", store size:"
                               + std::to_string(CheckPointManager::Instance()->GetAllFileCheckPoint().size()));
        }
    };
    mDispatcher->DumpCheckPoint();
    EXPECT_EQ((std::vector<std::string>{"PollingDirFile.HoldOn", "PollingModify.HoldOn", "LogInput.HoldOn",
                                        "dump:true,false", "dump:false,false", "LogInput.Resume",
                                        "file on disk:yes, store size:0", "PollingModify.Resume",
                                        "PollingDirFile.Resume"}),
              Take());
    // The file handed in by the handler must appear by its path in the written text.
    EXPECT_NE(std::string::npos, ReadAll(CheckpointFile()).find(file));
    EXPECT_TRUE(mLog.Contains({"info\t", "checkpoint dump:starts"}));
    EXPECT_TRUE(mLog.Contains({"info\t", "checkpoint dump:succeeded"}));
}

// A dump may come a second after a start, before the readers of the loaded entries are
// made: those entries are written and stay for their readers; one a live reader handed
// in again is that reader's.
TEST_F(HandlerDumpTest, ADumpKeepsTheLoadedEntriesNoReaderTookYet) {
    const std::string file = RegisterLogsWithAFile();
    CheckPointManager* store = CheckPointManager::Instance();
    // An identity that belongs to none of the files handled here, so no reader hands this entry in
    // again during the dump.
    const DevInode waiting(9, 99);
    store->AddCheckPoint(
        new CheckPoint("/w/waiting.log", 7, 4, 5, waiting, "cfg", "/w/waiting.log.1", false, false, "", false));
    // This entry has the identity and configuration name of the file that the handler reports, so
    // the dump treats it as belonging to a live reader and does not keep it.
    store->AddCheckPoint(new CheckPoint(file, 5, 0, 0, GetFileDevInode(file), "cfg", "", false, false, "", false));

    mDispatcher->DumpCheckPoint();
    EXPECT_NE(std::string::npos, ReadAll(CheckpointFile()).find("/w/waiting.log.1"));
    // Of the two entries added above only the waiting one is left, with its offset of 7 unchanged.
    ASSERT_EQ(1U, store->GetAllFileCheckPoint().size());
    std::shared_ptr<CheckPoint> kept;
    ASSERT_TRUE(store->GetCheckPoint(waiting, "cfg", kept));
    EXPECT_EQ(7, kept->mOffset);
    // The store is a singleton, and the entry that is kept on purpose would otherwise show up in
    // later tests.
    store->RemoveAllCheckPoint();
}

TEST_F(HandlerDumpTest, AFailedCheckpointWriteIsReportedAndTheOldFileStays) {
    test::FileConfig& logs = Add("logs", test::FilePathParams(mTree.Dir("logs") + "/*.log", "0"));
    EventHandler* handler = new JournalHandler(&mJournal, mTree.File("logs/a.log"));
    ASSERT_TRUE(Register(mTree.Path("logs"), logs, handler));
    mManager->AdoptDirHandler(mTree.Path("logs"), handler);
    // A directory in the file's place that holds a file: the new file cannot replace it.
    mTemp.Write("state/file_check_point/inside", "kept");
    mDispatcher->DumpCheckPoint();
    // Neither the directory nor the file inside it may be touched by the failed replacement.
    EXPECT_EQ("kept", ReadAll(CheckpointFile() + "/inside"));
    // The collected entries leave the store even though they could not be written.
    EXPECT_TRUE(CheckPointManager::Instance()->GetAllFileCheckPoint().empty());
    EXPECT_TRUE(mLog.Contains({"warning\t", "dump checkpoint to local:failed"}));
    EXPECT_TRUE(mLog.Contains({"warning\t", "checkpoint dump:failed"}));
    EXPECT_FALSE(mLog.Contains({"checkpoint dump:succeeded"}));
    // Three holds and two dump calls fill the places 0 to 4, so place 5 is the first resume, which
    // must come despite the failure.
    EXPECT_EQ("LogInput.Resume", Take()[5]) << "the threads run again";
}

TEST_F(HandlerDumpTest, PeriodicDumpRunsOnlyWhenDue) {
    // Always drawing the largest value makes the randomly stretched interval as long as it can be,
    // so the moment when a dump is due is known.
    SetCheckpointRandomSource([](int32_t maxInclusive) { return maxInclusive; });
    test::FakeClock steadyMs(1000);
    SetCheckpointSteadySource(steadyMs.AsFunction());
    // Comes after both sources are set, so that the waiting time is counted from the fake clock.
    CheckPointManager::Instance()->ResetLastDumpTime();
    // The random part adds at most a fifteenth of the interval, in whole seconds. An interval of
    // 900, for example, would give 900 + 60 = 960 seconds, or 960000 ms.
    const int64_t longestMs = (FLAGS_check_point_dump_interval + FLAGS_check_point_dump_interval / 15) * 1000LL;
    steadyMs.Advance(longestMs);
    // Exactly at the longest interval a dump is not yet due; one second later it is.
    mDispatcher->DumpCheckPointPeriod();
    EXPECT_TRUE(Take().empty());
    EXPECT_FALSE(std::filesystem::exists(CheckpointFile()));
    steadyMs.Advance(1000);
    mDispatcher->DumpCheckPointPeriod();
    // No handler is registered in this test, so there are no dump entries: three holds and three
    // resumes make six.
    EXPECT_EQ(6U, Take().size());
    EXPECT_TRUE(std::filesystem::exists(CheckpointFile()));
    // Both sources are process-wide and the clock is a local of this test, so they are reset
    // before it goes away.
    SetCheckpointSteadySource(nullptr);
    SetCheckpointRandomSource(nullptr);
}

TEST_F(HandlerDumpTest, WatcherDumpMatchesItsGoldenText) {
    const std::string path = mTemp.File("inotify_watcher_dirs");
    // With nothing registered, the listing still has its line of counters and its column heading.
    mDispatcher->DumpInotifyWatcherDirs(path);
    EXPECT_EQ("WatchNum: 0, NotifyNum: 0, WdUpdateTimeMap: 0, PathWdMap: 0, WdDirInfoMap: 0, BrokenLinkSet: 0\n"
              "directory\twatch_descriptor\n",
              ReadAll(path));

    test::FileConfig& logs = Add("logs", test::FilePathParams(mTree.Dir("logs") + "/**/*.log", "5"));
    ASSERT_TRUE(Register(mTree.Dir("logs/watched"), logs));
    // With a limit of 1 and one directory watched already, the next one is still registered, but
    // without an inotify watch, and its descriptor is negative.
    FLAGS_default_max_inotify_watch_num = 1;
    ASSERT_TRUE(Register(mTree.Dir("logs/unwatched"), logs));
    ASSERT_LT(Wd(mTree.Path("logs/unwatched")), 0);
    mDispatcher->DumpInotifyWatcherDirs(path);
    // Both directories count in WatchNum and in the two maps, but only one in NotifyNum. The rows
    // below the heading list only the directory that has a real descriptor.
    EXPECT_EQ("WatchNum: 2, NotifyNum: 1, WdUpdateTimeMap: 0, PathWdMap: 2, WdDirInfoMap: 2, BrokenLinkSet: 0\n"
              "directory\twatch_descriptor\n"
                  + mTree.Path("logs/watched") + "\t" + std::to_string(Wd(mTree.Path("logs/watched"))) + "\n",
              ReadAll(path));
    struct stat info{};
    ASSERT_EQ(0, stat(path.c_str(), &info));
    // The mask strips the file type from st_mode and leaves the permission bits.
    EXPECT_EQ(0644U, info.st_mode & 0777);
    // Only regular files directly in the temporary directory are collected, so subdirectories do
    // not matter and a leftover from writing would appear as a second name.
    EXPECT_EQ((std::vector<std::string>{"inotify_watcher_dirs"}),
              [&] {
                  std::vector<std::string> names;
                  for (const auto& entry : std::filesystem::directory_iterator(mTemp.Path())) {
                      if (entry.is_regular_file()) {
                          names.push_back(entry.path().filename().string());
                      }
                  }
                  return names;
              }())
        << "no temporary file left behind";
}

} // namespace
} // namespace ferrow
