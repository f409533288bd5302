/*
 * Pins down how an adhoc job works through its files one at a time and how that state survives its
 * JSON file. The first tests drive a job in memory: records are added, read positions are
 * reported, and the job answers with a status, an index and log lines. The later ones dump, reload
 * and damage the document on disk. Records are shared pointers, so a test sees a status change in
 * the very object it handed to the job.
 */
#include "checkpoint/AdhocJobCheckpoint.h"

#include <json/value.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/JsonUtil.h"
#include "test/checkpoint/CheckpointFixture.h"

namespace ferrow::test {
namespace {

// Signature and device follow a fixed pattern, so expected values can be worked out from the
// inode: inode 2 gives DevInode(7, 2) and hash 1002. Status, offset and times keep the
// constructor's values until a test sets them.
std::shared_ptr<AdhocFileCheckpoint> MakeFile(const std::string& name, int64_t size, uint64_t inode) {
    auto file = std::make_shared<AdhocFileCheckpoint>();
    file->mFileName = name;
    file->mRealFileName = name;
    file->mSize = size;
    file->mDevInode = DevInode(7, inode);
    file->mSignatureSize = 4;
    file->mSignatureHash = 1000 + inode;
    return file;
}

AdhocFileKey KeyOf(const AdhocFileCheckpoint& file) {
    return AdhocFileKey(file.mDevInode, file.mSignatureSize, file.mSignatureHash);
}

using AdhocJobTest = CheckpointFixture;

TEST_F(AdhocJobTest, StatusTextsAndTheirInverse) {
    for (auto status : {STATUS_WAITING, STATUS_LOADING, STATUS_FINISHED, STATUS_LOST}) {
        EXPECT_EQ(status, AdhocFileStatusFromString(AdhocFileStatusToString(status)));
    }
    EXPECT_EQ("", AdhocFileStatusToString(static_cast<AdhocFileCheckpointStatus>(4)));
    EXPECT_EQ(STATUS_LOST, AdhocFileStatusFromString("Loading"));
    EXPECT_TRUE(mLog.Contains({"warning", "Adhoc file status wrong:Loading"}));
}

TEST_F(AdhocJobTest, ReportsMoveEachFileThroughItsStatuses) {
    struct Row {
        const char* what;
        AdhocFileCheckpointStatus before;
        bool keyMatches;
        int64_t offset; // of a file of size 10
        AdhocFileCheckpointStatus after;
        bool changed;
        int32_t index; // after the report, from 0
        // Beginnings of the expected log lines, in order; their number has to match exactly.
        std::vector<std::string> lines;
    };
    // With a size of 10, offset 4 leaves the file loading and the index at 0, while offset 10
    // finishes it and moves the index to 1. A waiting file read whole in one report passes through
    // both steps, hence its two lines. A wrong key or offset -1 loses the file, and the index
    // moves on as well, so one lost file does not hold up the job.
    const std::vector<Row> rows = {
        {"waiting, part read", STATUS_WAITING, true, 4, STATUS_LOADING, true, 0,
         {"info\t\tAdhoc file start reading, job name:job\tfile name:/l/a\tfile size:10\tdev:7\tinode:1"}},
        {"waiting, all read", STATUS_WAITING, true, 10, STATUS_FINISHED, true, 1,
         {"info\t\tAdhoc file start reading, job name:job", "info\t\tAdhoc file finish reading, job name:job"}},
        {"loading, part read", STATUS_LOADING, true, 4, STATUS_LOADING, false, 0, {}},
        {"loading, all read", STATUS_LOADING, true, 10, STATUS_FINISHED, true, 1,
         {"info\t\tAdhoc file finish reading, job name:job\tfile name:/l/a"}},
        {"key of another file", STATUS_LOADING, false, 4, STATUS_LOST, true, 1,
         {"warning\t\tGet AdhocFileCheckpoint fail:current FileCheckpoint in Job is not same as AdhocFileKey\t"
          "AdhocFileCheckpoint's name:/l/a\tAdhocFileCheckpoint's Inode:1\tAdhocFileKey's Inode:99",
          "warning\t\tAdhoc file lost, job name:job\tfile name:/l/a\tfile size:10\tdev:7\tinode:1"}},
        {"offset -1 with the right key", STATUS_WAITING, true, -1, STATUS_LOST, true, 1,
         {"warning\t\tAdhoc file lost, job name:job"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        AdhocJobCheckpoint job("job");
        auto file = MakeFile("/l/a", 10, 1);
        file->mStatus = row.before;
        job.AddFileCheckpoint(file);
        // A second file keeps the job unfinished when the index reaches 1.
        job.AddFileCheckpoint(MakeFile("/l/b", 5, 2));
        AdhocFileKey key = KeyOf(*file);
        if (!row.keyMatches) {
            // Only the inode differs; the signature still matches, so the inode alone is enough to
            // reject a key.
            key.mDevInode.inode = 99;
        }
        // Moves Now() away from the time of the set-up, so that a stamp made by the report can be
        // told apart.
        Advance(3);
        mLog.Clear();
        file->mOffset = row.offset;
        EXPECT_EQ(row.changed, job.UpdateFileCheckpoint(key, file));
        EXPECT_EQ(row.after, file->mStatus);
        EXPECT_EQ(row.index, job.GetCurrentFileIndex());
        EXPECT_EQ(Now(), file->mLastUpdateTime);
        // The start time is set on leaving the waiting status for loading or finished. Rows that
        // begin as loading were put there by hand, so theirs stays 0, and a lost file gets none.
        EXPECT_EQ(row.before == STATUS_WAITING && row.after != STATUS_LOST ? Now() : 0, file->mStartTime);
        const std::vector<std::string> lines = mLog.LinesWithoutLocation();
        EXPECT_EQ(row.lines.size(), lines.size()) << mLog.All();
        for (size_t i = 0; i < row.lines.size() && i < lines.size(); ++i) {
            EXPECT_EQ(0u, lines[i].find(row.lines[i])) << lines[i];
        }
    }
}

TEST_F(AdhocJobTest, AFinishedJobHandsOutNothingAndLosesWhatIsReported) {
    AdhocJobCheckpoint job("job");
    auto empty = MakeFile("/l/empty", 0, 1);
    job.AddFileCheckpoint(empty);
    ASSERT_EQ(empty, job.GetFileCheckpoint(KeyOf(*empty)));
    EXPECT_TRUE(job.UpdateFileCheckpoint(KeyOf(*empty), empty)) << "an empty file ends at its first report";
    EXPECT_EQ(STATUS_FINISHED, empty->mStatus);
    EXPECT_EQ(1, job.GetCurrentFileIndex());

    EXPECT_EQ(nullptr, job.GetFileCheckpoint(KeyOf(*empty)));
    EXPECT_TRUE(mLog.Contains({"warning", "Get AdhocFileCheckpoint fail, job is finished, job name:job"}));
    // A report after the end still returns true and moves the index, here to 2 with a single file,
    // so the index in memory may exceed the count.
    EXPECT_TRUE(job.UpdateFileCheckpoint(KeyOf(*empty), empty));
    EXPECT_EQ(STATUS_LOST, empty->mStatus) << "even a finished record";
    EXPECT_EQ(2, job.GetCurrentFileIndex());
}

class AdhocJobFileTest : public CheckpointFixture {
protected:
    std::string JobPath() const { return mDir.File("adhoc/job"); }
    // Reads the file again on each call, so the answer reflects the latest dump. A parse error is
    // recorded without ending the test, since a fatal assertion needs a function returning void.
    Json::Value Saved() const {
        Json::Value root;
        std::string err;
        EXPECT_TRUE(ParseJsonString(ReadAll(JobPath()), root, err)) << err;
        return root;
    }
};

TEST_F(AdhocJobFileTest, EachStatusWritesItsOwnMembers) {
    AdhocJobCheckpoint job("job");
    const std::vector<AdhocFileCheckpointStatus> statuses = {STATUS_WAITING, STATUS_LOADING, STATUS_FINISHED,
                                                             STATUS_LOST};
    for (size_t i = 0; i < statuses.size(); ++i) {
        auto file = MakeFile("/l/" + std::to_string(i), 100, i + 1);
        file->mStatus = statuses[i];
        // The records share offset and times, so a member absent from one entry is left out
        // because of its status and not for want of a value.
        file->mOffset = 40;
        file->mStartTime = 1700000001;
        file->mLastUpdateTime = 1700000002;
        file->mRealFileName = "/real/" + std::to_string(i);
        job.AddFileCheckpoint(file);
    }
    job.Dump(JobPath(), false);
    struct stat st;
    ASSERT_EQ(0, stat(JobPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const Json::Value root = Saved();
    EXPECT_EQ("job", root["job_name"].asString());
    EXPECT_EQ(4, root["job_file_count"].asInt());
    EXPECT_EQ(0, root["job_current_file_index"].asInt());
    // In the order waiting, loading, finished, lost. The names are alphabetical because jsoncpp
    // returns member names sorted, and the comparison covers the whole list, so an added member
    // fails it too.
    const std::vector<Json::Value::Members> members = {
        {"dev", "file_name", "inode", "size", "status"},
        {"dev", "file_name", "inode", "offset", "real_file_name", "sig_hash", "sig_size", "size", "start_time",
         "status", "update_time"},
        {"file_name", "real_file_name", "size", "start_time", "status", "update_time"},
        {"file_name", "status", "update_time"},
    };
    ASSERT_EQ(4u, root["job_files"].size());
    for (Json::ArrayIndex i = 0; i < 4; ++i) {
        SCOPED_TRACE(AdhocFileStatusToString(statuses[i]));
        EXPECT_EQ(members[i], root["job_files"][i].getMemberNames());
        EXPECT_TRUE(root["job_files"][i]["status"].isString());
    }

    // What a status does not write comes back as a default: the finished file was dumped with
    // offset 40 and inode 3, yet loads with offset 0 and an empty DevInode.
    AdhocJobCheckpoint loaded("job");
    ASSERT_TRUE(loaded.Load(JobPath()));
    ASSERT_EQ(4u, loaded.GetFileCheckpoints().size());
    const auto& loading = *loaded.GetFileCheckpoints()[1];
    EXPECT_EQ(STATUS_LOADING, loading.mStatus);
    EXPECT_EQ(DevInode(7, 2), loading.mDevInode);
    EXPECT_EQ(40, loading.mOffset);
    EXPECT_EQ(1002u, loading.mSignatureHash);
    EXPECT_EQ(4u, loading.mSignatureSize);
    EXPECT_EQ(1700000001, loading.mStartTime);
    EXPECT_EQ("/real/1", loading.mRealFileName);
    // No entry carries the job name, so Load fills it in.
    EXPECT_EQ("job", loading.mJobName);
    const auto& finished = *loaded.GetFileCheckpoints()[2];
    EXPECT_EQ(STATUS_FINISHED, finished.mStatus);
    EXPECT_EQ(DevInode(), finished.mDevInode);
    EXPECT_EQ(0, finished.mOffset);
    EXPECT_EQ(0u, finished.mSignatureHash);
    EXPECT_EQ(0u, finished.mSignatureSize);
    EXPECT_EQ(100, finished.mSize);
    const auto& lost = *loaded.GetFileCheckpoints()[3];
    EXPECT_EQ(0, lost.mSize);
    EXPECT_EQ(1700000002, lost.mLastUpdateTime);
    EXPECT_EQ("", lost.mRealFileName);
}

TEST_F(AdhocJobFileTest, PeriodicDumpsKeepFiveSecondsApart) {
    AdhocJobCheckpoint job("job");
    // The first periodic dump writes at once, with no files in the job yet; that count of 0 is
    // what the skipped dump below leaves in place.
    job.Dump(JobPath(), true);
    ASSERT_TRUE(std::filesystem::exists(JobPath()));
    job.AddFileCheckpoint(MakeFile("/l/a", 1, 1));
    Advance(4);
    job.Dump(JobPath(), true);
    EXPECT_EQ(0, Saved()["job_file_count"].asInt()) << "4 s after the last write";
    job.Dump(JobPath(), false);
    EXPECT_EQ(1, Saved()["job_file_count"].asInt()) << "a dump that is not periodic always writes";
    job.AddFileCheckpoint(MakeFile("/l/b", 1, 2));
    Advance(5);
    job.Dump(JobPath(), true);
    EXPECT_EQ(2, Saved()["job_file_count"].asInt());
}

TEST_F(AdhocJobFileTest, AFailedWriteIsReportedAndRetried) {
    AdhocJobCheckpoint job("job");
    // A directory with something in it at the target path cannot be replaced by a file.
    std::filesystem::create_directories(JobPath() + "/occupied");
    job.Dump(JobPath(), false);
    EXPECT_EQ(CheckpointAlarms("open adhoc check point file failed"), TakeAlarms());
    EXPECT_TRUE(mLog.Contains({"error", "open adhoc check point file error, file path:" + JobPath()}));
    EXPECT_EQ((std::vector<std::string>{"job"}), ListDir(mDir.File("adhoc"))) << "no temporary left";
    std::filesystem::remove_all(JobPath());
    job.Dump(JobPath(), false);
    EXPECT_EQ("job", Saved()["job_name"].asString());

    mDir.Write("blocker", "file");
    job.Dump(mDir.File("blocker/adhoc/job"), false);
    EXPECT_EQ(CheckpointAlarms("open adhoc check point file dir failed"), TakeAlarms());
}

TEST_F(AdhocJobFileTest, LoadingToleratesWhatItCanAndRefusesTheRest) {
    struct Case {
        const char* what;
        std::string text;
        bool loads;
        int32_t count;
        int32_t index;
        size_t files;
        std::string logged;
    };
    // Sizes are repaired while wrong types are refused. A count of 5 over a list of one becomes 1,
    // and the index 4 becomes 1 with it, one past the last file; an index of -3 becomes 0. A
    // missing status costs only that file, which loads as lost, but a count written as a string
    // rejects the whole document.
    const std::vector<Case> cases = {
        {"no files and no list", R"({"job_name":"j","job_file_count":0})", true, 0, 0, 0, ""},
        {"an empty list", R"({"job_name":"j","job_file_count":0,"job_files":[]})", true, 0, 0, 0, ""},
        {"a count but no list", R"({"job_name":"j","job_file_count":2})", false, 0, 0, 0,
         "Adhoc check point file lost field \"job_files\", file path:"},
        {"no job name", R"({"job_file_count":0})", false, 0, 0, 0,
         "Adhoc check point file does not have field \"job_name\", file path:"},
        {"a count above the list is clamped", R"({"job_name":"j","job_file_count":5,"job_current_file_index":4,
           "job_files":[{"file_name":"/a","status":"waiting"}]})",
         true, 1, 1, 1, "Adhoc check point file count differs from its files"},
        {"a negative index is clamped", R"({"job_name":"j","job_file_count":1,"job_current_file_index":-3,
           "job_files":[{"file_name":"/a","status":"waiting"}]})",
         true, 1, 0, 1, "Adhoc check point file index out of its files"},
        {"a missing status is lost", R"({"job_name":"j","job_file_count":1,"job_files":[{"file_name":"/a"}]})", true,
         1, 0, 1, "Adhoc file status wrong:"},
        {"an element that is no object", R"({"job_name":"j","job_file_count":1,"job_files":[3]})", false, 0, 0, 0,
         "failed to parse adhoc check point file"},
        {"a string for a number", R"({"job_name":"j","job_file_count":"1","job_files":[]})", false, 0, 0, 0,
         "failed to parse adhoc check point file"},
        {"no JSON", "job", false, 0, 0, 0, "Adhoc check point file is not a json object"},
        {"an array", "[1]", false, 0, 0, 0, "Adhoc check point file is not a json object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mDir.Write("adhoc/job", c.text);
        mLog.Clear();
        AdhocJobCheckpoint job("job");
        EXPECT_EQ(c.loads, job.Load(JobPath()));
        if (c.loads) {
            EXPECT_EQ(c.count, job.GetFileCount());
            EXPECT_EQ(c.index, job.GetCurrentFileIndex());
            EXPECT_EQ(c.files, job.GetFileCheckpoints().size());
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(mLog.Contains({c.logged})) << mLog.All();
        }
    }
    AdhocJobCheckpoint missing("job");
    EXPECT_FALSE(missing.Load(mDir.File("adhoc/none")));
}

TEST_F(AdhocJobFileTest, AClampedIndexNeverReadsPastTheList) {
    // Both numbers exceed the single entry: count 9 and index 7 each become 1. The entry itself is
    // complete, so the refusals below come from the index and not from a damaged record.
    mDir.Write("adhoc/job", R"({"job_name":"j","job_file_count":9,"job_current_file_index":7,
        "job_files":[{"file_name":"/a","status":"loading","dev":7,"inode":1,"size":3,"offset":3,"sig_hash":1001,"sig_size":4}]})");
    AdhocJobCheckpoint job("job");
    ASSERT_TRUE(job.Load(JobPath()));
    auto file = job.GetFileCheckpoints()[0];
    EXPECT_EQ(nullptr, job.GetFileCheckpoint(KeyOf(*file))) << "index 1 of 1: no file left";
    EXPECT_TRUE(job.UpdateFileCheckpoint(KeyOf(*file), file));
    EXPECT_EQ(STATUS_LOST, file->mStatus);
    EXPECT_EQ(nullptr, job.GetFileCheckpoint(KeyOf(*file)));
}

// Every prefix of a valid file either loads or is refused; none crashes or reads
// outside its text.
TEST_F(AdhocJobFileTest, EveryTruncationLoadsOrIsRefused) {
    AdhocJobCheckpoint job("job");
    for (auto status : {STATUS_WAITING, STATUS_LOADING, STATUS_FINISHED, STATUS_LOST}) {
        // The quotes in the name are escaped in the file, so some cuts fall inside an escape
        // sequence; one entry per status covers the four sets of members.
        auto file = MakeFile("/l/\"quoted\"", 100, static_cast<uint64_t>(status) + 1);
        file->mStatus = status;
        job.AddFileCheckpoint(file);
    }
    job.Dump(JobPath(), false);
    const std::string whole = ReadAll(JobPath());
    ASSERT_FALSE(whole.empty());
    size_t loaded = 0;
    // Runs from the empty text up to and including the whole one, which is the round that has to
    // load.
    for (size_t size = 0; size <= whole.size(); ++size) {
        mDir.Write("adhoc/job", whole.substr(0, size));
        AdhocJobCheckpoint truncated("job");
        if (truncated.Load(JobPath())) {
            ++loaded;
            // Two rules hold for whatever loads: the count equals the length of the list, and the
            // index is at most the count.
            EXPECT_EQ(truncated.GetFileCount(), static_cast<int32_t>(truncated.GetFileCheckpoints().size()));
            EXPECT_LE(truncated.GetCurrentFileIndex(), truncated.GetFileCount());
        }
    }
    // At least one, because a cut that removes nothing but trailing white space would still be
    // valid JSON.
    EXPECT_GE(loaded, 1u) << "the whole file loads";
}

} // namespace
} // namespace ferrow::test
