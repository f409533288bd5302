// The file server of a child process (file_reading_driver) killed with SIGKILL at
// random moments while a file is appended to and rotated, and started again over the
// same directory. Exactly-once reading loses and doubles nothing and reads again just
// the ranges the kill left uncommitted; the default mode resumes at the offset of the
// checkpoint file, and the checker states which lines that loses (read and queued
// before the offset, not yet delivered) and doubles (delivered from the offset on);
// SIGTERM loses and doubles nothing in either mode.
//
// The kill cases take about ten seconds, and longer on a loaded machine: each starts
// the driver thirty-one times, and a start is spent mostly in loading the program and
// its fifty libraries. The thirty kills at random moments are what the cases test.
#include <gtest/gtest.h>
#include <json/json.h>
#include <leveldb/db.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "checkpoint/CheckpointManagerV2.h"
#include "common/JsonUtil.h"
#include "protobuf/zaq/checkpoint.pb.h"
#include "test/file_server/driver/RangeStore.h"
#include "test/support/ChildProcess.h"
#include "test/support/LineLedger.h"
#include "test/support/LongCase.h"
#include "test/support/NumberedLogWriter.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"

namespace ferrow::test {
namespace {

using namespace std::chrono_literals;

// Sanitizers and emulation make everything 5 to 20 times slower.
constexpr std::chrono::milliseconds kPatience = 180s;
constexpr int kSlots = 8;
constexpr int kQueueCapacity = 4;
constexpr int kReadBufferSize = 16384;
constexpr int kDumpIntervalMs = 100;
// The kill cases' writer batches, 600 in the plain build. A sanitizer makes every start
// and line 20 to 40 times dearer: there half the kills, lines and batches.
constexpr size_t kBatches = kSanitizedBuild ? 300 : 600;

// The lines the reader-state dump writes every few milliseconds.
const char* const kDumpLines[] = {"pause:", "resume:", "watch dirs:", "checkpoint dump:", "save log reader status:"};

const char* const kDriver = QUENLO_BINARY_DIR "/test/file_server/file_reading_driver";

// Whether the child has ended, without reaping it.
bool HasEnded(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

ino_t InodeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

uint64_t FileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

// The bytes of `path` from `offset` on.
std::string ReadFrom(const std::string& path, uint64_t offset) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The bytes of `path` from `offset` up to and including its last line feed.
std::string CompleteLines(const std::string& path, uint64_t offset = 0) {
    std::string bytes = ReadFrom(path, offset);
    const size_t last = bytes.rfind('\n');
    bytes.resize(last == std::string::npos ? 0 : last + 1);
    return bytes;
}

// Reads the complete records a file gains, from where the last call stopped.
class RecordFollower {
public:
    RecordFollower(std::string path, bool withText) : mPath(std::move(path)), mWithText(withText) {}

    // The records added since the last call.
    std::vector<DriverRange> Update() {
        const std::string bytes = ReadFrom(mPath, mDone);
        auto [ranges, length] = DecodeDriverRanges(bytes, mWithText);
        mDone += length;
        mAll.insert(mAll.end(), ranges.begin(), ranges.end());
        return ranges;
    }
    const std::vector<DriverRange>& All() const { return mAll; }

private:
    std::string mPath;
    bool mWithText;
    size_t mDone = 0;
    std::vector<DriverRange> mAll;
};

// The driver's child process, started again and again over one directory.
class Driver {
public:
    // `tailSizeKB` 0 reads every file first seen at a start whole.
    Driver(std::string work, int exactlyOnce, int latencyMs, int tailSizeKB = 0) : mWork(std::move(work)) {
        mArgs = {"--work_dir=" + mWork,
                 "--exactly_once=" + std::to_string(exactlyOnce),
                 "--dump_interval_ms=" + std::to_string(kDumpIntervalMs),
                 "--read_buffer_size=" + std::to_string(kReadBufferSize),
                 "--send_latency_ms=" + std::to_string(latencyMs),
                 "--bounded_process_queue_capacity=" + std::to_string(kQueueCapacity),
                 "--tail_size_kb=" + std::to_string(tailSizeKB)};
    }

    void Start() {
        ASSERT_TRUE(mChild.Start(kDriver, mArgs, mWork, Output()));
        ++mStarts;
        ASSERT_TRUE(WaitUntil([&] { return Started() >= mStarts || HasEnded(mChild.Pid()); }, kPatience));
        ASSERT_EQ(mStarts, Started()) << ReadAll(Output());
    }
    void Kill() {
        ASSERT_FALSE(HasEnded(mChild.Pid())) << "the driver ended by itself: " << ReadAll(Output());
        ASSERT_TRUE(mChild.Signal(SIGKILL));
        int status = 0;
        ASSERT_TRUE(mChild.WaitExit(kPatience, status));
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    void Terminate() {
        ASSERT_TRUE(mChild.Signal(SIGTERM));
        int status = 0;
        ASSERT_TRUE(mChild.WaitExit(kPatience, status));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadAll(Output());
        ASSERT_NE(std::string::npos, ReadAll(Output()).rfind("stopped\n"));
    }
    bool Ended() const { return HasEnded(mChild.Pid()); }
    std::string Path(const std::string& name) const { return mWork + "/" + name; }

private:
    std::string Output() const { return mWork + "/out.txt"; }
    int Started() const {
        const std::string out = ReadAll(Output());
        int count = 0;
        for (size_t at = out.find("started\n"); at != std::string::npos; at = out.find("started\n", at + 1)) {
            ++count;
        }
        return count;
    }

    std::string mWork;
    std::vector<std::string> mArgs;
    ChildProcess mChild;
    int mStarts = 0;
};

// Appends `lines` numbered lines to app.log on its own thread, in `batches` batches,
// the share of each interval between stops only once the stop before it happened, so
// that the writing is spread over all the runs; renames the file away at a third and
// at two thirds of the batches.
class PacedWriter {
public:
    PacedWriter(const std::string& dir, uint64_t lines, size_t batches, int stops, uint32_t seed)
        : mWriter(dir, {"app.log"}), mLines(lines), mBatches(batches), mStops(stops), mRandom(seed) {
        mThread = std::thread([this] { Run(); });
    }
    ~PacedWriter() {
        Allow(mStops);
        Join();
    }
    void Allow(int stops) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mAllowed = stops;
        }
        mCondition.notify_all();
    }
    void Join() {
        if (mThread.joinable()) {
            mThread.join();
        }
    }
    // After Join: the writer and each generation's path, oldest first.
    const NumberedLogWriter& Writer() const { return mWriter; }
    std::vector<std::string> GenerationPaths(const std::string& dir) const {
        std::vector<std::string> paths;
        for (const NumberedLogWriter::Generation& generation : mWriter.Generations(0)) {
            paths.push_back(dir + "/" + (generation.rotatedName.empty() ? "app.log" : generation.rotatedName));
        }
        return paths;
    }

private:
    void Run() {
        for (size_t batch = 0; batch < mBatches; ++batch) {
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mCondition.wait(lock, [&] { return batch * mStops < (mAllowed + 1) * mBatches; });
            }
            if (batch == mBatches / 3 || batch == 2 * mBatches / 3) {
                mWriter.RotateByRename(0, "app.log." + std::to_string(++mRotations));
            }
            mWriter.Append(0, (batch + 1) * mLines / mBatches - mWriter.Written(0));
            // Random pacing, not a wait for anything.
            std::this_thread::sleep_for(std::chrono::microseconds(mRandom() % 4000));
        }
    }

    NumberedLogWriter mWriter;
    uint64_t mLines;
    size_t mBatches;
    size_t mStops;
    std::minstd_rand mRandom;
    std::mutex mMutex;
    std::condition_variable mCondition;
    size_t mAllowed = 0;
    int mRotations = 0;
    std::thread mThread;
};

// Where each numbered line lies: its generation (by inode) and offset.
struct LinePlace {
    uint64_t inode = 0;
    int64_t offset = 0;
    int64_t length = 0;
};

std::map<uint64_t, LinePlace> PlaceLines(const std::vector<std::string>& generationPaths) {
    std::map<uint64_t, LinePlace> places;
    for (const std::string& path : generationPaths) {
        const uint64_t inode = InodeOf(path);
        const std::string text = ReadAll(path);
        for (size_t begin = 0; begin < text.size();) {
            const size_t end = text.find('\n', begin);
            const size_t space = text.find(' ', begin);
            places[std::strtoull(text.c_str() + space + 1, nullptr, 10)]
                = {inode, static_cast<int64_t>(begin), static_cast<int64_t>(end + 1 - begin)};
            begin = end + 1;
        }
    }
    return places;
}

// The numbers of the numbered lines in `text`.
std::vector<uint64_t> NumbersIn(const std::string& text) {
    std::vector<uint64_t> numbers;
    for (size_t begin = 0; begin < text.size();) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const size_t space = text.find(' ', begin);
        if (space < end) {
            numbers.push_back(std::strtoull(text.c_str() + space + 1, nullptr, 10));
        }
        begin = end + 1;
    }
    return numbers;
}

// The offset of every file of the driver's configuration in its checkpoint file, by
// inode; false when the file does not parse.
bool ReadCheckpointFile(const std::string& path, std::map<uint64_t, int64_t>& offsets) {
    const std::string text = ReadAll(path);
    if (text.empty()) {
        return true; // not written yet
    }
    Json::Value document;
    std::string error;
    if (!ParseJsonString(text, document, error) || !document.isObject()) {
        return false;
    }
    const Json::Value& entries = document["check_point"];
    if (entries.isNull()) {
        return true;
    }
    for (const std::string& name : entries.getMemberNames()) {
        const Json::Value& entry = entries[name];
        if (entry["config_name"].asString() == "driven") {
            offsets[entry["inode"].asUInt64()] = std::strtoll(entry["offset"].asString().c_str(), nullptr, 10);
        }
    }
    return true;
}

// The ranges of the exactly-once database that are not committed, as the next start
// finds them.
std::vector<DriverRange> UncommittedRanges(const std::string& dir) {
    std::vector<DriverRange> ranges;
    leveldb::Options options;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, dir, &raw).ok()) {
        ADD_FAILURE() << "cannot open " << dir;
        return ranges;
    }
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const std::string key = it->key().ToString();
        if (!IsRangeCheckpointKey(key)) {
            continue;
        }
        RangeCheckpointPB data;
        if (!data.ParseFromString(it->value().ToString())) {
            ADD_FAILURE() << "unparsable range " << key;
            continue;
        }
        if (data.committed()) {
            continue;
        }
        std::string primary;
        GetPrimaryKeyOfRangeKey(key, primary);
        const uint64_t inode = std::strtoull(primary.c_str() + primary.rfind('-') + 1, nullptr, 10);
        ranges.push_back({data.hash_key(), data.sequence_id(), inode, data.read_offset(), data.read_length(), ""});
    }
    return ranges;
}

bool ContainsAll(const std::vector<DriverRange>& have, const std::vector<DriverRange>& wanted) {
    return std::all_of(wanted.begin(), wanted.end(), [&](const DriverRange& range) {
        return std::any_of(have.begin(), have.end(), [&](const DriverRange& got) { return got.SameRange(range); });
    });
}

std::string Describe(const std::vector<DriverRange>& ranges) {
    std::ostringstream out;
    for (const DriverRange& range : ranges) {
        out << " [" << range.hashKey << " #" << range.sequenceId << " " << range.inode << "@" << range.offset << "+"
            << range.length << "]";
    }
    return out.str();
}

// The driver's log from its last start on, without the lines of the periodic dump:
// how the readers were made and what they read.
std::string LastStart(const std::string& log) {
    // From the beginning of the line that starts the run.
    const size_t start = log.rfind("AppConfig AppConfig:success");
    const size_t lineEnd = start == std::string::npos ? std::string::npos : log.rfind('\n', start);
    std::istringstream lines(log.substr(lineEnd == std::string::npos ? 0 : lineEnd + 1));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        const auto in = [&](const char* mark) { return line.find(mark) != std::string::npos; };
        if (std::none_of(std::begin(kDumpLines), std::end(kDumpLines), in)) {
            kept += line + "\n";
        }
    }
    return kept;
}

// Points the system temporary directory into memory for the object's lifetime, where a
// file system there has room for a test's files (a container's may be small): a kill
// loses no page cache, so the driver leaves the same files, and the syncs of its sink
// and databases cost nothing on a busy disk.
class MemoryTmpDir {
public:
    MemoryTmpDir() {
        struct statvfs info {};
        if (statvfs("/dev/shm", &info) == 0 && uint64_t{info.f_bavail} * info.f_frsize >= (uint64_t{1} << 30)) {
            mEnv.Set("TMPDIR", "/dev/shm");
        }
    }

private:
    ScopedEnv mEnv;
};

class FileReadingCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        mSeed = std::random_device{}();
        std::printf("seed %u\n", mSeed);
        mRandom.seed(mSeed);
        ASSERT_EQ(0, mkdir(Logs().c_str(), 0755));
    }
    void TearDown() override {
        // What the driver did in its last run, for a failure to be read without a rerun.
        if (HasFailure()) {
            const std::string out = ReadAll(mTemp.Path() + "/out.txt");
            std::printf("--- out.txt (end) ---\n%s\n", out.substr(out.size() > 2000 ? out.size() - 2000 : 0).c_str());
            const std::string log = LastStart(ReadAll(mTemp.Path() + "/driver.log"));
            const std::string shown
                = log.size() <= 20000 ? log : log.substr(0, 16000) + "\n[...]\n" + log.substr(log.size() - 4000);
            std::printf("--- driver.log (last start, without the periodic dumps) ---\n%s\n", shown.c_str());
        }
    }
    std::string Logs() const { return mTemp.Path() + "/logs"; }
    // A random moment within the next 60 ms.
    std::chrono::microseconds RandomDelay() { return std::chrono::microseconds(mRandom() % 60000); }

    uint32_t mSeed = 0;
    std::minstd_rand mRandom;
    MemoryTmpDir mInMemory;
    TempDir mTemp;
};

TEST_F(FileReadingCrashTest, ExactlyOnceKillsLoseAndDoubleNothing) {
    constexpr int kKills = kSanitizedBuild ? 15 : 30;
    constexpr uint64_t kLines = kSanitizedBuild ? 50000 : 100000;
    Driver driver(mTemp.Path(), kSlots, 20);
    PacedWriter writer(Logs(), kLines, kBatches, kKills, mSeed);
    RecordFollower stored(driver.Path("ranges.bin"), true);
    RecordFollower replays(driver.Path("replays.txt"), false);
    LineLedger ledger;
    const auto pullStored = [&] {
        for (const DriverRange& range : stored.Update()) {
            ledger.AddText(StringView(range.text.data(), range.text.size()));
        }
    };

    // Left uncommitted by the last kill: what the next start must read again; those the
    // sink had stored already it drops, as the service does.
    std::vector<DriverRange> toReplay;
    size_t replayedTotal = 0;
    size_t replayedStored = 0;
    const auto countStored = [&](const std::vector<DriverRange>& ranges) {
        for (const DriverRange& range : ranges) {
            replayedStored += std::count_if(stored.All().begin(), stored.All().end(), [&](const DriverRange& kept) {
                return kept.hashKey == range.hashKey && kept.sequenceId == range.sequenceId;
            });
        }
    };
    for (int kill = 0; kill <= kKills; ++kill) {
        SCOPED_TRACE("run " + std::to_string(kill));
        pullStored();
        countStored(toReplay);
        const size_t storedBefore = stored.All().size();
        std::vector<DriverRange> replayedNow;
        driver.Start();
        ASSERT_FALSE(HasFatalFailure());
        if (kill == kKills) {
            writer.Join();
            break;
        }
        // The run has stored something, and has read again every range left
        // uncommitted; then a random moment.
        ASSERT_TRUE(WaitUntil(
            [&] {
                pullStored();
                const std::vector<DriverRange> added = replays.Update();
                replayedNow.insert(replayedNow.end(), added.begin(), added.end());
                return (stored.All().size() > storedBefore && ContainsAll(replayedNow, toReplay)) || driver.Ended();
            },
            kPatience))
            << "waiting for" << Describe(toReplay);
        std::this_thread::sleep_for(RandomDelay());
        driver.Kill();
        ASSERT_FALSE(HasFatalFailure());
        const std::vector<DriverRange> added = replays.Update();
        replayedNow.insert(replayedNow.end(), added.begin(), added.end());
        // Read again: exactly the ranges left uncommitted, with their offsets, lengths,
        // hash keys and sequence ids.
        EXPECT_EQ(toReplay.size(), replayedNow.size()) << Describe(replayedNow) << " for" << Describe(toReplay);
        EXPECT_TRUE(ContainsAll(replayedNow, toReplay)) << Describe(replayedNow) << " for" << Describe(toReplay);
        replayedTotal += replayedNow.size();
        toReplay = UncommittedRanges(driver.Path("data/exactly_once_checkpoint"));
        writer.Allow(kill + 1);
    }

    // The last run: everything is read; a clean stop.
    std::vector<DriverRange> replayedNow;
    const NumberedLogWriter& lines = writer.Writer();
    ASSERT_TRUE(WaitUntil(
        [&] {
            pullStored();
            const std::vector<DriverRange> added = replays.Update();
            replayedNow.insert(replayedNow.end(), added.begin(), added.end());
            return ledger.Received() >= kLines && ContainsAll(replayedNow, toReplay);
        },
        kPatience))
        << ledger.Count(lines, 0);
    driver.Terminate();
    ASSERT_FALSE(HasFatalFailure());
    pullStored();
    const std::vector<DriverRange> added = replays.Update();
    replayedNow.insert(replayedNow.end(), added.begin(), added.end());
    EXPECT_EQ(toReplay.size(), replayedNow.size()) << Describe(replayedNow) << " for" << Describe(toReplay);
    EXPECT_TRUE(ContainsAll(replayedNow, toReplay));
    replayedTotal += replayedNow.size();
    std::printf("ranges stored %zu; read again after the kills %zu, of them stored before the kill %zu\n",
                stored.All().size(),
                replayedTotal,
                replayedStored);

    // Once per hash key and sequence id, as the service keeps them.
    std::set<std::pair<std::string, uint64_t>> keys;
    for (const DriverRange& range : stored.All()) {
        EXPECT_TRUE(keys.emplace(range.hashKey, range.sequenceId).second) << range.hashKey << " " << range.sequenceId;
    }
    // Each generation of the file is covered by its ranges without a gap or an overlap,
    // and in offset order the ranges hold every line once, in order.
    std::vector<DriverRange> ordered = stored.All();
    const std::vector<std::string> paths = writer.GenerationPaths(Logs());
    ASSERT_EQ(3U, paths.size());
    std::map<uint64_t, size_t> generationOf;
    for (size_t g = 0; g < paths.size(); ++g) {
        generationOf[InodeOf(paths[g])] = g;
    }
    std::sort(ordered.begin(), ordered.end(), [&](const DriverRange& a, const DriverRange& b) {
        return std::make_pair(generationOf[a.inode], a.offset) < std::make_pair(generationOf[b.inode], b.offset);
    });
    LineLedger inOrder;
    std::vector<uint64_t> covered(paths.size(), 0);
    for (const DriverRange& range : ordered) {
        ASSERT_EQ(1U, generationOf.count(range.inode)) << range.inode;
        const size_t g = generationOf[range.inode];
        EXPECT_EQ(covered[g], range.offset) << "generation " << g;
        covered[g] = range.offset + range.length;
        inOrder.AddText(StringView(range.text.data(), range.text.size()));
    }
    for (size_t g = 0; g < paths.size(); ++g) {
        EXPECT_EQ(static_cast<uint64_t>(ReadAll(paths[g]).size()), covered[g]) << "generation " << g;
    }
    const LineLedger::FileCounts counts = inOrder.Count(lines, 0);
    EXPECT_EQ(kLines, counts.received) << counts;
    EXPECT_EQ(0U, counts.missing) << counts;
    EXPECT_EQ(0U, counts.doubled) << counts;
    EXPECT_EQ(0U, counts.outOfOrder) << counts;
    EXPECT_EQ(0U, inOrder.Corrupted());
}

// A start resumes every file at its offset in the checkpoint file (a file without
// one: from its start when the driver collects its name, never when it was renamed
// away). So a run delivers nothing before that offset; what it read up to the offset
// saved at its kill it delivered, unless the kill found it still queued (those copies
// are gone: a line lost when no other run delivered it); what it delivered from the
// saved offset on comes again in a later run (a double, unless that copy is in turn
// lost at the next kill). The checker states each count, run by run.
TEST_F(FileReadingCrashTest, DefaultModeKillsResumeAtTheCheckpointOffset) {
    constexpr int kKills = kSanitizedBuild ? 15 : 30;
    constexpr uint64_t kLines = kSanitizedBuild ? 50000 : 100000;
    Driver driver(mTemp.Path(), 0, 8);
    PacedWriter writer(Logs(), kLines, kBatches, kKills, mSeed);
    const std::string delivered = driver.Path("delivered.txt");
    const std::string checkpointFile = driver.Path("data/file_check_point");

    struct Run {
        std::vector<uint64_t> delivered; // numbers, in delivery order
        std::map<uint64_t, int64_t> offsets; // in the checkpoint file at its kill, by inode
        uint64_t liveInode = 0; // the generation under the collected name at its kill
        std::set<uint64_t> existing; // the generations there were at its kill
    };
    std::vector<Run> runs;
    uint64_t deliveredBefore = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("run " + std::to_string(kill));
        const ino_t dumpedBefore = InodeOf(checkpointFile);
        driver.Start();
        ASSERT_FALSE(HasFatalFailure());
        // Something delivered in this run and, every other run, a checkpoint written
        // by it; then a random moment.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return (FileSize(delivered) > deliveredBefore
                        && (kill % 2 == 1 || InodeOf(checkpointFile) != dumpedBefore))
                    || driver.Ended();
            },
            kPatience));
        std::this_thread::sleep_for(RandomDelay());
        driver.Kill();
        ASSERT_FALSE(HasFatalFailure());
        Run run;
        const std::string text = CompleteLines(delivered, deliveredBefore);
        deliveredBefore += text.size();
        run.delivered = NumbersIn(text);
        ASSERT_TRUE(ReadCheckpointFile(checkpointFile, run.offsets)) << "kill " << kill;
        run.liveInode = InodeOf(Logs() + "/app.log");
        for (const char* name : {"app.log", "app.log.1", "app.log.2"}) {
            if (const ino_t inode = InodeOf(Logs() + "/" + name); inode != 0) {
                run.existing.insert(inode);
            }
        }
        runs.push_back(std::move(run));
        writer.Allow(kill + 1);
    }
    writer.Join();
    const std::map<uint64_t, LinePlace> places = PlaceLines(writer.GenerationPaths(Logs()));
    ASSERT_EQ(kLines, places.size());
    // Where the run after kill k starts each generation.
    const auto resumeAt = [&](size_t k, uint64_t inode) -> int64_t {
        const Run& at = runs[k];
        auto found = at.offsets.find(inode);
        if (found != at.offsets.end()) {
            return found->second;
        }
        // A generation made after the kill is read from its start, as is the one under
        // the collected name; one renamed away without an offset is not read again.
        return at.existing.count(inode) == 0 || inode == at.liveInode ? 0 : INT64_MAX;
    };
    // Before the first run and after the last kill everything is read from its start.
    const auto startOf = [&](size_t r, uint64_t inode) { return r == 0 ? 0 : resumeAt(r - 1, inode); };

    // The last run, clean: everything from the offsets of the last kill arrives.
    std::set<uint64_t> finalDue;
    for (const auto& [n, place] : places) {
        if (place.offset >= startOf(runs.size(), place.inode)) {
            finalDue.insert(n);
        }
    }
    driver.Start();
    ASSERT_FALSE(HasFatalFailure());
    Run last;
    std::set<uint64_t> lastSeen;
    const auto pullLast = [&] {
        const std::string text = CompleteLines(delivered, deliveredBefore);
        deliveredBefore += text.size();
        for (uint64_t n : NumbersIn(text)) {
            last.delivered.push_back(n);
            lastSeen.insert(n);
        }
    };
    EXPECT_TRUE(WaitUntil(
        [&] {
            pullLast();
            return std::includes(lastSeen.begin(), lastSeen.end(), finalDue.begin(), finalDue.end());
        },
        kPatience))
        << lastSeen.size() << " of " << finalDue.size() << " arrived";
    driver.Terminate();
    ASSERT_FALSE(HasFatalFailure());
    pullLast();
    runs.push_back(std::move(last));

    std::map<uint64_t, uint64_t> copies;
    std::set<uint64_t> lostCopyOf;
    uint64_t beforeOffset = 0;
    // Doubles as the offsets account for them: a line delivered at or after the offset
    // saved at the kill comes again, unless that copy is lost at a later kill.
    uint64_t doublesDue = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
        const bool killed = r + 1 < runs.size();
        std::set<uint64_t> deliveredNow;
        uint64_t toComeAgain = 0;
        // Copies before this run: a lost copy of such a line was one that was due.
        const std::map<uint64_t, uint64_t> copiesBefore = copies;
        for (uint64_t n : runs[r].delivered) {
            const LinePlace& place = places.at(n);
            ++copies[n];
            deliveredNow.insert(n);
            // Resumed at the offset: nothing before it is read again.
            if (place.offset < startOf(r, place.inode)) {
                ++beforeOffset;
            }
            if (killed && place.offset >= resumeAt(r, place.inode)) {
                ++toComeAgain;
            }
        }
        // Read, and saved as read at the kill: delivered in this run, or queued at the
        // kill and gone.
        uint64_t lostCopies = 0;
        int64_t lostBytes = 0;
        for (const auto& [n, place] : places) {
            const int64_t start = startOf(r, place.inode);
            const int64_t end = killed ? resumeAt(r, place.inode) : INT64_MAX;
            if (place.offset >= start && place.offset < end && deliveredNow.count(n) == 0) {
                ++lostCopies;
                lostBytes += place.length;
                lostCopyOf.insert(n);
                if (copiesBefore.count(n) > 0) {
                    --doublesDue;
                }
            }
        }
        doublesDue += toComeAgain;
        std::printf("run %zu: delivered %zu lines, %llu to come again, %llu read copies lost at the kill\n",
                    r,
                    runs[r].delivered.size(),
                    static_cast<unsigned long long>(toComeAgain),
                    static_cast<unsigned long long>(lostCopies));
        if (killed) {
            // At most the blocks in the process queue and the one the sink held.
            EXPECT_LE(lostBytes, int64_t{kQueueCapacity + 1} * kReadBufferSize) << "run " << r;
        } else {
            EXPECT_EQ(0U, lostCopies) << "the clean run lost lines";
        }
    }
    EXPECT_EQ(0U, beforeOffset) << "lines read again before the offset they resumed at";

    std::set<uint64_t> missing;
    uint64_t doubled = 0;
    for (const auto& [n, place] : places) {
        const auto found = copies.find(n);
        if (found == copies.end()) {
            missing.insert(n);
        } else {
            doubled += found->second - 1;
        }
    }
    // A line is missing only when every copy read was queued at a kill.
    for (uint64_t n : missing) {
        EXPECT_EQ(1U, lostCopyOf.count(n)) << "line " << n << " lost outside a queue";
    }

    LineLedger ledger;
    const std::string all = CompleteLines(delivered);
    ledger.AddText(StringView(all.data(), all.size()));
    const LineLedger::FileCounts counts = ledger.Count(writer.Writer(), 0);
    std::printf("lost %zu, doubled %llu: %s\n",
                missing.size(),
                static_cast<unsigned long long>(doubled),
                ::testing::PrintToString(counts).c_str());
    EXPECT_EQ(missing.size(), counts.missing);
    EXPECT_EQ(doubled, counts.doubled);
    EXPECT_EQ(doublesDue, doubled);
    EXPECT_EQ(0U, ledger.Corrupted());
}

// A SIGTERM holds reading, saves the checkpoints and drains the queues: the next start
// goes on with nothing lost and nothing twice, in both modes.
TEST_F(FileReadingCrashTest, TerminationsLoseAndDoubleNothing) {
    constexpr int kStops = 6;
    constexpr uint64_t kLines = 30000;
    for (const int exactlyOnce : {0, kSlots}) {
        SCOPED_TRACE(exactlyOnce == 0 ? "default mode" : "exactly once");
        TempDir work;
        ASSERT_EQ(0, mkdir((work.Path() + "/logs").c_str(), 0755));
        Driver driver(work.Path(), exactlyOnce, exactlyOnce == 0 ? 2 : 20);
        PacedWriter writer(work.Path() + "/logs", kLines, 120, kStops, mSeed);
        RecordFollower stored(driver.Path("ranges.bin"), true);
        const std::string delivered = driver.Path("delivered.txt");
        const auto received = [&] {
            if (exactlyOnce == 0) {
                return NumbersIn(CompleteLines(delivered)).size();
            }
            stored.Update();
            size_t count = 0;
            for (const DriverRange& range : stored.All()) {
                count += NumbersIn(range.text).size();
            }
            return count;
        };
        for (int stop = 0; stop <= kStops; ++stop) {
            SCOPED_TRACE("run " + std::to_string(stop));
            const size_t before = received();
            driver.Start();
            ASSERT_FALSE(HasFatalFailure());
            if (stop == kStops) {
                writer.Join();
                ASSERT_TRUE(WaitUntil([&] { return received() >= kLines || driver.Ended(); }, kPatience));
            } else {
                ASSERT_TRUE(WaitUntil([&] { return received() > before || driver.Ended(); }, kPatience));
                std::this_thread::sleep_for(RandomDelay());
            }
            driver.Terminate();
            ASSERT_FALSE(HasFatalFailure());
            writer.Allow(stop + 1);
        }
        LineLedger ledger;
        if (exactlyOnce == 0) {
            const std::string all = CompleteLines(delivered);
            ledger.AddText(StringView(all.data(), all.size()));
        } else {
            for (const DriverRange& range : stored.All()) {
                ledger.AddText(StringView(range.text.data(), range.text.size()));
            }
            // Every range was committed before each exit: none is read again.
            EXPECT_EQ("", ReadAll(driver.Path("replays.txt")));
        }
        const LineLedger::FileCounts counts = ledger.Count(writer.Writer(), 0);
        EXPECT_EQ(kLines, counts.received) << counts;
        EXPECT_EQ(0U, counts.missing) << counts;
        EXPECT_EQ(0U, counts.doubled) << counts;
        EXPECT_EQ(0U, ledger.Corrupted());
    }
}

// A rotation while the agent is down leaves under the collected name a file that no
// checkpoint knows but that came after the last one: all of it is read, not its tail.
TEST_F(FileReadingCrashTest, AFileRotatedInWhileStoppedIsReadWhole) {
    Driver driver(mTemp.Path(), 0, 2, 1);
    NumberedLogWriter writer(Logs(), {"app.log"});
    const std::string delivered = driver.Path("delivered.txt");
    const auto arrived = [&](uint64_t lines) {
        return WaitUntil([&] { return NumbersIn(CompleteLines(delivered)).size() >= lines || driver.Ended(); },
                         kPatience);
    };
    writer.Append(0, 10);
    driver.Start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(arrived(10));
    driver.Terminate();
    ASSERT_FALSE(HasFatalFailure());

    writer.RotateByRename(0, "app.log.1");
    writer.Append(0, 200); // some 10 KiB, far beyond the 1 KiB tail
    driver.Start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(arrived(210));
    driver.Terminate();
    ASSERT_FALSE(HasFatalFailure());
    LineLedger ledger;
    const std::string all = CompleteLines(delivered);
    ledger.AddText(StringView(all.data(), all.size()));
    const LineLedger::FileCounts counts = ledger.Count(writer, 0);
    EXPECT_EQ(0U, counts.missing) << counts;
    EXPECT_EQ(0U, counts.doubled) << counts;
}

} // namespace
} // namespace ferrow::test
