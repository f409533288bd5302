/*
 * Checks the manager that keeps the reading progress of one-off jobs, with one JSON file per job
 * in a single directory. File checkpoints are made from real files and grouped into a job; updates
 * address a file by its key, move the job on to its next file and write the job to disk, and
 * loading rebuilds the jobs from that directory. A restart is played by building another manager
 * on the same directory, so whatever it knows must come from disk. The fixture supplies the
 * temporary directory, the captured log, the raised alarms and a clock that can be moved forward.
 */
#include "checkpoint/AdhocCheckpointManager.h"

#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/HashUtil.h"
#include "common/JsonUtil.h"
#include "test/checkpoint/CheckpointFixture.h"

DECLARE_bool(ferrow_mode);
DECLARE_string(adhoc_check_point_file_dir);

namespace ferrow::test {
namespace {

// Points the manager at a directory inside the test's own temporary one. SetUp does not create it,
// because the first test expects loading to do so.
class AdhocManagerTest : public CheckpointFixture {
protected:
    void SetUp() override {
        CheckpointFixture::SetUp();
        FLAGS_ferrow_mode = true;
        FLAGS_adhoc_check_point_file_dir = Dir();
    }
    std::string Dir() const { return mDir.File("adhoc"); }
    std::vector<std::string> DirNames() const { return ListDir(Dir()); }
    // The identity under which updates find a file: device and inode, signature size and signature
    // hash. The path is not part of it.
    static AdhocFileKey KeyOf(const AdhocFileCheckpoint& file) {
        return AdhocFileKey(file.mDevInode, file.mSignatureSize, file.mSignatureHash);
    }
};

// Follows one job through three managers: created and half read, resumed and finished, then loaded
// once more to see that the finished state was stored.
TEST_F(AdhocManagerTest, AJobReadToTheEndResumesAfterARestart) {
    const std::string plain = mDir.Write("data/plain.log", "hello\nworld\n");
    // The explicit length keeps all five bytes; building the string from the literal alone would
    // stop at the NUL.
    const std::string withNul = mDir.Write("data/nul.log", std::string("ab\0cd", 5));
    const std::string empty = mDir.Write("data/empty.log", "");
    std::filesystem::create_directories(mDir.File("data/dir"));
    {
        // The block destroys the first manager before the next one loads, so nothing can be
        // carried over in memory.
        AdhocCheckpointManager manager;
        manager.LoadAdhocCheckpoint();
        ASSERT_TRUE(std::filesystem::is_directory(Dir())) << "a missing directory is created";
        std::vector<std::shared_ptr<AdhocFileCheckpoint>> files;
        for (const std::string& path : {plain, withNul, empty}) {
            files.push_back(manager.CreateAdhocFileCheckpoint("job", path));
            ASSERT_NE(nullptr, files.back()) << path;
        }
        // A directory exists but cannot be read as a file, hence a read error with nbytes -1; the
        // missing path below takes another branch and logs only a warning.
        EXPECT_EQ(nullptr, manager.CreateAdhocFileCheckpoint("job", mDir.File("data/dir")));
        EXPECT_TRUE(mLog.Contains({"error", "fail to read file:" + mDir.File("data/dir"), "nbytes:-1", "job name:job"}));
        EXPECT_EQ(nullptr, manager.CreateAdhocFileCheckpoint("job", mDir.File("data/none")));
        EXPECT_TRUE(mLog.Contains({"warning", "Create file checkpoint fail, job name:job", "file path:"}));

        EXPECT_EQ(12, files[0]->mSize);
        EXPECT_EQ(GetFileDevInode(plain), files[0]->mDevInode);
        EXPECT_EQ(STATUS_WAITING, files[0]->mStatus);
        EXPECT_EQ(plain, files[0]->mRealFileName);
        uint64_t hash = 0;
        uint32_t size = 0;
        // The expected signature covers just "ab", the two bytes before the NUL of the five-byte
        // file.
        CalculateStringSignature("ab", hash, size);
        EXPECT_EQ(2u, files[1]->mSignatureSize) << "the head ends at the NUL";
        EXPECT_EQ(hash, files[1]->mSignatureHash);
        // An empty file still gets a checkpoint, with a signature over zero bytes; it is not
        // treated as a failure.
        EXPECT_EQ(0u, files[2]->mSignatureSize);

        mLog.Clear();
        ASSERT_NE(nullptr, manager.CreateAdhocJobCheckpoint("job", files));
        const auto lines = mLog.LinesWithoutLocation();
        // Creating looks the job up first, so the warning about a missing job comes before the
        // success line even on a normal creation.
        ASSERT_EQ(2u, lines.size());
        EXPECT_EQ("warning\t\tGet AdhocJobCheckpoint fail, job checkpoint doesn't exist, job name:job", lines[0]);
        EXPECT_EQ("info\t\tCreate AdhocJobCheckpoint success, job name:job", lines[1]);
        EXPECT_TRUE(DirNames().empty()) << "creating writes nothing";

        // Half of the first file, then a restart.
        auto current = manager.GetAdhocFileCheckpoint("job", KeyOf(*files[0]));
        // The manager hands out the very object it was given, so setting mOffset below already
        // changes its record. The update call is still needed to derive the status and write the
        // file.
        ASSERT_EQ(files[0], current);
        // 6 of 12 bytes, the end of "hello\n": the file turns from waiting to loading, and that
        // change of status triggers the write.
        current->mOffset = 6;
        manager.UpdateAdhocFileCheckpoint("job", KeyOf(*current), current);
        EXPECT_EQ((std::vector<std::string>{"job"}), DirNames()) << "a status change writes at once";
    }
    AdhocCheckpointManager restarted;
    restarted.LoadAdhocCheckpoint();
    auto job = restarted.GetAdhocJobCheckpoint("job");
    ASSERT_NE(nullptr, job);
    // The first file is not finished at offset 6 of 12, so the job still stands at index 0.
    EXPECT_EQ(0, job->GetCurrentFileIndex());
    auto current = job->GetFileCheckpoints()[0];
    EXPECT_EQ(STATUS_LOADING, current->mStatus);
    EXPECT_EQ(6, current->mOffset);
    // The rest of the job, file after file.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        current = restarted.GetAdhocFileCheckpoint("job", KeyOf(*job->GetFileCheckpoints()[i]));
        ASSERT_NE(nullptr, current);
        // An offset equal to the size finishes the file and moves the index on, which makes the
        // next file the current one in the next round. The empty file finishes as well, since 0
        // equals 0.
        current->mOffset = current->mSize;
        restarted.UpdateAdhocFileCheckpoint("job", KeyOf(*current), current);
    }
    AdhocCheckpointManager again;
    again.LoadAdhocCheckpoint();
    auto reloaded = again.GetAdhocJobCheckpoint("job");
    ASSERT_NE(nullptr, reloaded);
    // An index equal to the number of files marks a job with nothing left to read.
    EXPECT_EQ(3, reloaded->GetCurrentFileIndex());
    ASSERT_EQ(3u, reloaded->GetFileCheckpoints().size());
    for (const auto& file : reloaded->GetFileCheckpoints()) {
        EXPECT_EQ(STATUS_FINISHED, file->mStatus) << file->mFileName;
        EXPECT_EQ("job", file->mJobName);
    }
    EXPECT_EQ(12, reloaded->GetFileCheckpoints()[0]->mSize);
}

TEST_F(AdhocManagerTest, CreatingAndDeletingKeepToRegisteredJobs) {
    AdhocCheckpointManager manager;
    auto file = std::make_shared<AdhocFileCheckpoint>();
    auto job = manager.CreateAdhocJobCheckpoint("job", {file});
    mLog.Clear();
    // A second creation under the same name returns the existing job, so the list of two records
    // leaves its count at 1.
    EXPECT_EQ(job, manager.CreateAdhocJobCheckpoint("job", {file, file}));
    EXPECT_EQ(1, job->GetFileCount()) << "the new records are ignored";
    EXPECT_EQ((std::vector<std::string>{"info\t\tJob checkpoint already exists, job name:job"}),
              mLog.LinesWithoutLocation());

    // The file lies in the directory but was never loaded, so the manager does not know the job,
    // and deleting by name must not touch it.
    mDir.Write("adhoc/ghost", "not a registered job");
    mLog.Clear();
    manager.DeleteAdhocJobCheckpoint("ghost");
    EXPECT_EQ("not a registered job", ReadAll(Dir() + "/ghost"));
    EXPECT_TRUE(mLog.Contains({"warning", "Delete AdhocJobCheckpoint fail, job checkpoint doesn't exist, job name:ghost"}));

    manager.UpdateAdhocFileCheckpoint("job", AdhocFileKey(), file); // written: the empty file ends
    ASSERT_TRUE(std::filesystem::exists(Dir() + "/job"));
    // Deleting takes away both the record in memory and the file on disk.
    manager.DeleteAdhocJobCheckpoint("job");
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/job"));
    EXPECT_EQ(nullptr, manager.GetAdhocJobCheckpoint("job"));
    EXPECT_TRUE(mLog.Contains({"info", "Delete AdhocJobCheckpoint success, job name:job"}));
}

// Two intervals are at work: one between save passes, one that spares a job written shortly
// before. The files are removed by hand after each write, so a name in the listing proves a new
// write.
TEST_F(AdhocManagerTest, SavePassesKeepTheirIntervals) {
    AdhocCheckpointManager manager;
    manager.CreateAdhocJobCheckpoint("a", {});
    manager.CreateAdhocJobCheckpoint("b", {std::make_shared<AdhocFileCheckpoint>()});
    manager.DumpAdhocCheckpoint();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), DirNames()) << "the first pass is due at once";

    std::filesystem::remove(Dir() + "/a");
    std::filesystem::remove(Dir() + "/b");
    Advance(5000);
    manager.DumpAdhocCheckpoint();
    EXPECT_TRUE(DirNames().empty()) << "5000 s are not more than 5000 s";

    // "b" is written by a status change 3 s before the next pass: that pass skips it.
    Advance(1);
    auto b = manager.GetAdhocJobCheckpoint("b");
    manager.UpdateAdhocFileCheckpoint("b", AdhocFileKey(), b->GetFileCheckpoints()[0]);
    std::filesystem::remove(Dir() + "/b");
    // The pass runs 5004 s after the first one and is due. Job "a" was last written 5004 s ago and
    // is saved; "b" was written 3 s ago and is left out.
    Advance(3);
    manager.DumpAdhocCheckpoint();
    EXPECT_EQ((std::vector<std::string>{"a"}), DirNames());
}

// A job name becomes a file name, so each entry point has to check it. The two "kept" files, one
// beside the directory and one below it, show that no refused name reached the disk.
TEST_F(AdhocManagerTest, NamesThatAreNoPlainFileNameAreRefused) {
    mDir.Write("outside", "kept");
    mDir.Write("adhoc/sub/b", "kept");
    AdhocCheckpointManager manager;
    const std::vector<std::string> names = {"", ".", "..", "sub/b", std::string("a\0b", 3), ".hidden"};
    // A readable file, so that the null result below comes from the job name and not from the
    // path.
    const std::string real = mDir.Write("data/f", "x");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        mLog.Clear();
        EXPECT_EQ("", manager.GetAdhocJobCheckpointPath(name));
        EXPECT_EQ(nullptr, manager.CreateAdhocFileCheckpoint(name, real));
        EXPECT_EQ(nullptr, manager.CreateAdhocJobCheckpoint(name, {std::make_shared<AdhocFileCheckpoint>()}));
        EXPECT_EQ(nullptr, manager.GetAdhocJobCheckpoint(name));
        EXPECT_EQ(nullptr, manager.GetAdhocFileCheckpoint(name, AdhocFileKey()));
        manager.UpdateAdhocFileCheckpoint(name, AdhocFileKey(), std::make_shared<AdhocFileCheckpoint>());
        manager.DeleteAdhocJobCheckpoint(name);
        // One warning for each of the seven calls above; a call that skipped the check would leave
        // the count short.
        EXPECT_EQ(7u, mLog.Count({"warning", "invalid adhoc job name, refused"}));
    }
    manager.DumpAdhocCheckpoint();
    EXPECT_EQ("kept", ReadAll(mDir.File("outside")));
    EXPECT_EQ("kept", ReadAll(Dir() + "/sub/b"));
    EXPECT_EQ((std::vector<std::string>{"sub"}), DirNames());
}

TEST_F(AdhocManagerTest, LoadingTakesEachJobFileOnItsOwn) {
    // Takes the file name and the stored job name separately, so that a case can make them differ.
    auto write = [this](const std::string& name, const std::string& jobName) {
        mDir.Write("adhoc/" + name, R"({"job_name":")" + jobName + R"(","job_file_count":0})");
    };
    write("good", "good");
    write("renamed", "original");
    // Broken JSON costs just this one job; the others in the directory must still load.
    mDir.Write("adhoc/broken", "{");
    write(".hidden", ".hidden");
    write("good.tmp.999999999.0", "good"); // a crashed writer's leftover
    write("good.tmp." + std::to_string(getpid()) + ".7", "good"); // one still being written
    std::filesystem::create_directories(Dir() + "/subdir");
    AdhocCheckpointManager manager;
    manager.LoadAdhocCheckpoint();
    EXPECT_NE(nullptr, manager.GetAdhocJobCheckpoint("good"));
    auto renamed = manager.GetAdhocJobCheckpoint("renamed");
    ASSERT_NE(nullptr, renamed);
    EXPECT_EQ("renamed", renamed->GetJobName()) << "the file name wins";
    EXPECT_TRUE(mLog.Contains({"warning", "adhoc checkpoint job name differs from its file name", "job_name:original"}));
    EXPECT_EQ(nullptr, manager.GetAdhocJobCheckpoint("broken"));
    // The number after ".tmp." is the writer's process id. 999999999 is beyond any Linux process
    // id, so that writer is gone and its file is removed, while the one with this process's own id
    // stays.
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/good.tmp.999999999.0"));
    EXPECT_TRUE(std::filesystem::exists(Dir() + "/good.tmp." + std::to_string(getpid()) + ".7"));

    // A save pass writes the renamed job to its own file, never to "original".
    manager.DumpAdhocCheckpoint();
    EXPECT_FALSE(std::filesystem::exists(Dir() + "/original"));
    Json::Value root;
    std::string err;
    ASSERT_TRUE(ParseJsonString(ReadAll(Dir() + "/renamed"), root, err));
    EXPECT_EQ("renamed", root["job_name"].asString());

    // An unlistable directory.
    FLAGS_adhoc_check_point_file_dir = mDir.Write("plainfile", "x");
    AdhocCheckpointManager unlistable;
    // Drops the alarms raised so far, so the comparison below sees only those of the next load.
    TakeAlarms();
    unlistable.LoadAdhocCheckpoint();
    EXPECT_EQ(CheckpointAlarms("Load adhoc check point files failed"), TakeAlarms());
    // The parent of this path is a plain file, so the directory cannot be created; this has an
    // alarm text of its own, apart from the listing failure.
    FLAGS_adhoc_check_point_file_dir = mDir.File("plainfile/adhoc");
    AdhocCheckpointManager uncreatable;
    uncreatable.LoadAdhocCheckpoint();
    EXPECT_EQ(CheckpointAlarms("Create adhoc check point dir failed"), TakeAlarms());
}

TEST_F(AdhocManagerTest, TheDirectoryIsPrivateAndRefusedWhenSomeoneElseMadeIt) {
    AdhocCheckpointManager created;
    created.LoadAdhocCheckpoint();
    struct stat info {};
    ASSERT_EQ(0, stat(Dir().c_str(), &info));
    // The mask strips the file type and keeps the permission, set-id and sticky bits, so anything
    // beyond owner access would show.
    EXPECT_EQ(0700u, info.st_mode & 07777);
    std::filesystem::remove(Dir());

    const std::string job = R"({"job_name":"job","job_file_count":0})";
    const std::string elsewhere = mDir.File("elsewhere");
    // A valid job waits behind the link, so loading through it would produce a job and be noticed.
    mDir.Write("elsewhere/job", job);
    const struct {
        const char* name;
        std::function<void()> make;
        const char* reason;
    } cases[] = {
        {"a symbolic link", [&] { std::filesystem::create_directory_symlink(elsewhere, Dir()); }, "it is a symbolic link"},
        {"a directory of another user",
         [&] {
             mDir.Write("adhoc/job", job);
             // Changing the owner needs the privilege to do so. A privileged process could still
             // read and write there, so the refusal has to come from an ownership check and not
             // from a failed access.
             ASSERT_EQ(0, chown(Dir().c_str(), geteuid() + 1, getegid()));
         },
         "it is owned by another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes a link itself and not what it points to, so the job file in "elsewhere" is still
        // there for the comparison.
        std::filesystem::remove_all(Dir());
        c.make();
        const std::string jobFile = Dir() + "/job";
        // A single alarm is taken out of the list so that its count can be raised for the second
        // comparison.
        RaisedAlarm refused = CheckpointAlarms("adhoc check point dir refused: " + Dir() + ", " + c.reason)[0];
        AdhocCheckpointManager manager;
        TakeAlarms();
        manager.LoadAdhocCheckpoint();
        EXPECT_EQ(nullptr, manager.GetAdhocJobCheckpoint("job")) << "nothing is loaded from it";
        EXPECT_EQ(std::vector<RaisedAlarm>{refused}, TakeAlarms());
        EXPECT_TRUE(mLog.Contains({"error", "adhoc checkpoint dir refused:" + Dir(), c.reason})) << mLog.All();

        // Neither written nor removed through it: a status change, a save pass, a delete.
        auto file = std::make_shared<AdhocFileCheckpoint>();
        manager.CreateAdhocJobCheckpoint("job", {file});
        manager.UpdateAdhocFileCheckpoint("job", AdhocFileKey(), file);
        manager.DumpAdhocCheckpoint();
        manager.DeleteAdhocJobCheckpoint("job");
        // Read through the refused path: the content must be exactly as before, neither
        // overwritten by the new job nor deleted.
        EXPECT_EQ(job, ReadAll(jobFile));
        // The update, the save pass and the delete are each refused once and fold into one alarm
        // with count 3; creating the job writes nothing and adds none.
        refused.count = 3;
        EXPECT_EQ(std::vector<RaisedAlarm>{refused}, TakeAlarms());
    }
}

} // namespace
} // namespace ferrow::test
