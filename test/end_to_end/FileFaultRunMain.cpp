// file_fault_run: one scenario of faults against the built agent collecting one log
// file into the fake log service (test/support/FileRoad.h). A writer appends numbered
// lines at a steady rate to "app.log", rotating it by rename or copytruncate, while the
// agent is killed with SIGKILL and started again at once, the service answers 503 for
// a while, or the agent is stopped with SIGTERM during that outage and started after
// it. Once writing ends and the agent has caught up (or stopped delivering), it prints
// one JSON line: what was lost and doubled, and which losses the faults explain. Each
// SIGKILL is followed by a look at the checkpoint the restart will use: in the default
// mode the lines read before it but still unsent at the kill may be lost. A loss the
// kills, the writer's deletions, a file renamed away while the agent was stopped, or
// copytruncate's own window (the lines written between the copy's end and the
// truncation) do not explain is "unexplained"; a truncated generation's losses before
// that window are also counted by truncation, and as the time the writer took for them
// (the agent's lag at the truncation), whatever its rate. Other files may be written
// beside it (--busy_files), so that the agent reads many at once. The strict figures judge
// the same losses by stricter rules: a checkpoint entry counts only for the generation
// whose head it signed; a line a checkpoint showed as read is not excused by its file's
// deletion; and a line a kill explains is flagged as skipped when it lies before a line
// of its file delivered in the same life by more than the agent can hold. The agent may
// also be frozen (SIGSTOP, then SIGCONT) for a while, as a paused container is, and the
// file may be deleted when writing ends, while it is still unread. Enters an isolated
// network itself (needs root); bench/end_to_end/file_faults.sh runs campaigns.
#include <gflags/gflags.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/HashUtil.h"
#include "test/support/FakeZaqService.h"
#include "test/support/FileRoad.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/NumberedLogWriter.h"

DEFINE_string(scenario, "", "a name carried into the results");
DEFINE_string(mode, "default", "default or exactly-once");
DEFINE_double(write_seconds, 200, "how long the writer appends");
DEFINE_uint64(rate, 20000, "lines a second");
DEFINE_uint64(padding, 132, "padding bytes of a record (about 150 bytes a record)");
DEFINE_string(rotation, "none", "none, rename or copytruncate");
DEFINE_double(rotate_every, 5, "seconds between rotations");
DEFINE_uint64(truncate_after_ms, 0, "copytruncate: milliseconds between the copy's end and the truncation, in which "
                                    "the writer goes on (its lines are lost by the method); 0: the copy's own time");
DEFINE_uint64(busy_files, 0, "other files written beside app.log meanwhile (busy-<k>.log, each at --busy_rate), so "
                             "that the agent reads that many more files at once");
DEFINE_uint64(busy_rate, 10, "lines a second of each of --busy_files");
DEFINE_uint64(keep, 40, "rotated files kept; the writer deletes older ones");
DEFINE_double(kill_every, 0, "seconds between SIGKILLs; 0: none");
DEFINE_double(kill_jitter, 30, "percent by which each interval between kills varies");
DEFINE_double(outage_from, -1, "second of writing at which the service starts answering 503; <0: none");
DEFINE_double(outage_for, 0, "seconds of the outage");
DEFINE_bool(outage_frozen, false, "in the outage the service takes requests and answers them only when it ends, "
                                  "instead of answering 503");
DEFINE_bool(kills_in_outage, true, "SIGKILLs go on during the outage");
DEFINE_double(sigterm_at, -1, "second of writing at which the agent is stopped with SIGTERM; <0: never");
DEFINE_double(restart_at, -1, "second at which the agent stopped by SIGTERM starts again");
DEFINE_double(freeze_at, -1, "second of writing at which the agent is frozen with SIGSTOP; <0: never");
DEFINE_double(freeze_for, 0, "seconds the agent stays frozen before SIGCONT");
DEFINE_bool(delete_at_end, false, "the file is deleted when writing ends, whatever the agent read of it");
DEFINE_string(agent_settings, "", "name=value,... added to the agent's configuration file (numbers, as flags)");
DEFINE_uint64(seed, 1, "seed of the kills' jitter");
DEFINE_double(settle_cap, 600, "seconds the agent may take to catch up, plus a second per `rate` lines unsent");
DEFINE_double(quiet_for, 60, "seconds without any arrival after which the run stops waiting");
DEFINE_uint64(answer_delay_ms, 0, "when not 0, the service records each request on arrival and answers it this many "
                                  "milliseconds later (outside an outage)");
DEFINE_string(kill_at, "", "seconds of writing at which the agent is killed once each, comma-separated");
DEFINE_string(logs_fs, "", "ext4: the log directory is a small file system of its own, made afresh, on which the "
                           "next file made takes the inode of the one deleted last");
DEFINE_double(config_change_every, 0, "seconds between changes of the pipeline configurations; 0: none");
DEFINE_string(config_change, "other", "other: another pipeline is added, then changed each time; own: the collecting "
                                      "pipeline's own configuration is edited each time");
DEFINE_double(stall_around_change, 0, "the service stalls this many seconds before and after each configuration "
                                      "change: it takes requests and answers them when the stall ends");
DEFINE_double(state_full_at, -1, "second of writing at which the file system of the agent's state (a small one of "
                                 "its own) is filled and the agent killed, so that it starts with it full; <0: never");
DEFINE_double(state_full_for, 0, "seconds the state file system stays full");
DEFINE_bool(state_full_kill, true, "the agent is killed when the state file system is filled; false: it runs on "
                                   "with its database open on a full disk");
DEFINE_uint64(files, 1, "files written at once, `rate` lines a second between them: app.log, app1.log, ..., "
                        "every line of each looked for, unlike those of --busy_files (more than one: no rotation; "
                        "every figure counts all of them, each file's lines judged by the kill rule of the first "
                        "judge; the strict figures judge app.log only)");
DEFINE_uint64(descriptor_limit, 0, "when not 0, the agent runs under `ulimit -n` of this many descriptors");
DEFINE_string(state_fs_size, "64m", "size of the state file system (tmpfs) of --state_full_at and --state_fs");
DEFINE_bool(state_fs, false, "the agent's whole state, the checkpoint file and its buffer directory as well as the "
                             "exactly-once database, lies on one small file system of its own (--state_fs_size); "
                             "--state_full_at fills that one");
DEFINE_int32(checkpoint_dump_interval, 2, "the agent's check_point_dump_interval, seconds");
DEFINE_double(capacity, 0, "when not 0, the service works through this many times `rate` lines a second, one "
                           "request after another, recording each as it arrives and answering it when its turn is "
                           "over; duplicates cost their lines too");
DEFINE_uint64(answer_latency_ms, 0, "when not 0, every answer of the service to a request that passed its checks, "
                                    "copies dropped by their sequence id too, goes out this many milliseconds late; "
                                    "each such request is recorded as it arrives");
DEFINE_bool(default_batching, false, "the agent batches as it does by default (batches of 3 s, flushed once a second) "
                                     "instead of flushing its batches on every pass");
DEFINE_string(keep_dir, "", "a directory the agent's own files (all but the log files it read) and the writer's "
                            "generations are copied to at the end, for a run to be looked into");

namespace ferrow {
namespace {

using Clock = std::chrono::steady_clock;
using test::Delivery;
using test::FakeZaqService;
using test::FileRoadAgent;
using test::NumberedLogWriter;
using test::Weather;

constexpr char kFile[] = "app.log";
constexpr auto kTick = std::chrono::milliseconds(10);
// What the agent can hold of one file between reading it and the service's answer,
// with the defaults it runs with here: the read in the reader's hands, the process
// queue's 5 (`bounded_process_queue_capacity`), the one being processed and batched
// (every pass of the processing thread flushes its batches in these runs), the sender
// queue's 15 (`sender_queue_capacity`: a request in flight stays in it, so
// `send_request_concurrency` adds none) and one past its capacity, each at most one
// read of the file: its read buffer, 512 KiB.
constexpr uint64_t kReadBufferBytes = 512 * 1024;
constexpr uint64_t kHeldBytes = (1 + 5 + 1 + 15 + 1) * kReadBufferBytes;
// How often the run looks whether the agent wrote its checkpoint file anew.
constexpr auto kCheckpointLook = std::chrono::seconds(1);

constexpr auto Seconds = test::FractionalSeconds;
constexpr auto Ending = test::MessageEnding;

// utime + stime of a process in seconds; 0 when it cannot be read.
double CpuSeconds(pid_t pid) {
    const std::string stat = test::ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // The fields after the name, from the state (field 3) on: utime and stime are 14 and 15.
    std::istringstream rest(stat.substr(close + 1));
    const std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() < 13) {
        return 0;
    }
    const uint64_t ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What the run knows of one generation of the file beside its numbers.
struct GenerationFacts {
    uint64_t dev = 0;
    uint64_t inode = 0;
    std::string path;
    // Still where the agent reads it: renamed files are read on by their reader; a
    // copytruncate copy is not, nor is a deleted file.
    bool watched = true;
    bool deleted = false;
    // Created (or truncated) while no agent ran.
    bool bornWhileDown = false;
    // Created and renamed away within one stop of the agent: it never carried a name
    // the agent watches while the agent ran.
    bool unseen = false;
    // Which stop of the agent it was created in; 0: the agent ran.
    uint64_t bornInStop = 0;
    // Copied away and truncated: what the agent had not read of it by then is lost.
    bool truncated = false;
};

struct GenerationView {
    NumberedLogWriter::Generation numbers;
    GenerationFacts facts;
};

// The generation number `n` went to; a number a copytruncate lost between its copy and
// its truncation counts as the copied generation's.
size_t GenerationOf(const std::vector<GenerationView>& views, uint64_t n) {
    const auto after = std::upper_bound(views.begin(), views.end(), n, [](uint64_t v, const GenerationView& g) {
        return v < g.numbers.first;
    });
    return static_cast<size_t>(after - views.begin()) - 1;
}

bool Marked(const std::vector<bool>& marks, uint64_t n) {
    return n < marks.size() && marks[n];
}

// The writer's thread: appends at a steady rate and rotates; the run's thread reads the
// generations under the same lock.
class SteadyWriter {
public:
    // `stop`: the number of the agent's current stop, 0 while it runs.
    SteadyWriter(const std::string& dir, const std::atomic<uint64_t>& stop)
        : mDir(dir), mWriter(dir, FileNames(), FLAGS_padding), mStop(stop) {
        mFacts.push_back({});
        mFacts.back().path = mWriter.Path(0);
    }

    // app.log, then app1.log, app2.log, ...
    static std::vector<std::string> FileNames() {
        std::vector<std::string> names{kFile};
        for (uint64_t i = 1; i < FLAGS_files; ++i) {
            names.push_back("app" + std::to_string(i) + ".log");
        }
        return names;
    }

    void Run() {
        const auto start = Clock::now();
        const auto end = start + Seconds(FLAGS_write_seconds);
        auto nextRotation = start + Seconds(FLAGS_rotate_every);
        uint64_t rotations = 0;
        // Many files: each gets a few lines a write rather than a write a line.
        const auto tick = FLAGS_files > 1 ? std::chrono::milliseconds(100) : kTick;
        for (auto at = start; at < end; at += tick) {
            std::this_thread::sleep_until(at);
            AppendDue(start);
            if (FLAGS_rotation != "none" && Clock::now() >= nextRotation) {
                Rotate(start, ++rotations);
                nextRotation += Seconds(FLAGS_rotate_every);
            }
        }
        AppendDue(start, end);
        if (FLAGS_delete_at_end) {
            std::lock_guard<std::mutex> lock(mMutex);
            std::filesystem::remove(mWriter.Path(0));
            // Still watched: the agent reads on through the descriptor it holds.
            mFacts.back().deleted = true;
        }
    }

    std::vector<GenerationView> Snapshot() const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<GenerationView> views;
        const std::vector<NumberedLogWriter::Generation>& generations = mWriter.Generations(0);
        for (size_t g = 0; g < generations.size(); ++g) {
            views.push_back({generations[g], mFacts[g]});
        }
        return views;
    }
    // Only once Run returned, or under Snapshot's lock.
    const NumberedLogWriter& Writer() const { return mWriter; }
    uint64_t Written() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWriter.Written(0);
    }
    size_t Files() const { return FLAGS_files; }

private:
    // Appends the lines due by `now` (the rate times the time since `start`).
    void AppendDue(Clock::time_point start, Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(mMutex);
        AppendDueLocked(start, now);
    }
    void AppendDueLocked(Clock::time_point start, Clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - start).count();
        const double perFile = static_cast<double>(FLAGS_rate) / static_cast<double>(FLAGS_files);
        const auto due = static_cast<uint64_t>(elapsed * perFile);
        for (size_t other = 1; other < FLAGS_files; ++other) {
            if (due > mWriter.Written(other)) {
                mWriter.Append(other, due - mWriter.Written(other));
            }
        }
        if (due <= mWriter.Written(0)) {
            return;
        }
        mWriter.Append(0, due - mWriter.Written(0));
        GenerationFacts& current = mFacts.back();
        if (current.inode == 0) {
            struct stat info {};
            if (stat(mWriter.Path(0).c_str(), &info) == 0) {
                current.dev = info.st_dev;
                current.inode = info.st_ino;
            }
        }
    }

    void Rotate(Clock::time_point start, uint64_t rotation) {
        std::lock_guard<std::mutex> lock(mMutex);
        const std::string rotated = std::string(kFile) + "." + std::to_string(rotation);
        GenerationFacts next;
        next.path = mWriter.Path(0);
        next.bornInStop = mStop.load();
        next.bornWhileDown = next.bornInStop != 0;
        if (FLAGS_rotation == "rename") {
            mWriter.RotateByRename(0, rotated);
            GenerationFacts& renamed = mFacts.back();
            renamed.path = mDir + "/" + rotated;
            if (renamed.bornInStop != 0 && renamed.bornInStop == mStop.load()) {
                renamed.unseen = true;
                renamed.watched = false;
            }
        } else {
            // What is due while the copy is made, and until the truncation, is appended
            // before it, as a writer that knows nothing of the rotation would.
            mWriter.RotateByCopyTruncate(0, rotated, [&] {
                const auto truncateAt = Clock::now() + std::chrono::milliseconds(FLAGS_truncate_after_ms);
                for (auto now = Clock::now(); now < truncateAt; now = Clock::now()) {
                    AppendDueLocked(start, now);
                    std::this_thread::sleep_until(std::min(now + kTick, truncateAt));
                }
                AppendDueLocked(start, Clock::now());
            });
            mFacts.back().watched = false;
            mFacts.back().truncated = true;
            next.dev = mFacts.back().dev;
            next.inode = mFacts.back().inode;
        }
        mFacts.push_back(next);
        if (rotation > FLAGS_keep) {
            const std::string oldest = std::string(kFile) + "." + std::to_string(rotation - FLAGS_keep);
            std::filesystem::remove(mDir + "/" + oldest);
            // Generation g went to "app.log.<g+1>".
            GenerationFacts& gone = mFacts[rotation - FLAGS_keep - 1];
            if (gone.watched) {
                gone.watched = false;
                gone.deleted = true;
            }
        }
    }

    const std::string mDir;
    mutable std::mutex mMutex;
    NumberedLogWriter mWriter;
    std::vector<GenerationFacts> mFacts;
    const std::atomic<uint64_t>& mStop;
};

// The other files of --busy_files, each appended every kBusyTick at --busy_rate until
// `stop`: the agent reads that many files at once beside app.log.
class BusyWriter {
public:
    explicit BusyWriter(const std::string& dir) : mWriter(dir, Names(), FLAGS_padding) {}

    void Run(const std::atomic<bool>& stop) {
        const auto start = Clock::now();
        for (auto tick = start; !stop.load(); tick += kBusyTick) {
            std::this_thread::sleep_until(tick);
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            const auto due = static_cast<uint64_t>(elapsed * static_cast<double>(FLAGS_busy_rate));
            for (size_t k = 0; k < FLAGS_busy_files; ++k) {
                if (due > mWriter.Written(k)) {
                    mWriter.Append(k, due - mWriter.Written(k));
                }
            }
        }
    }

private:
    static constexpr auto kBusyTick = std::chrono::milliseconds(50);
    static std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (size_t k = 0; k < FLAGS_busy_files; ++k) {
            names.push_back("busy-" + std::to_string(k) + ".log");
        }
        return names;
    }

    NumberedLogWriter mWriter;
};

class FaultRun {
public:
    FaultRun() : mRandom(static_cast<std::mt19937::result_type>(FLAGS_seed)) {
        FakeZaqService::Options options;
        options.keepRequests = false;
        options.capacityLinesPerSecond = FLAGS_capacity * static_cast<double>(FLAGS_rate);
        options.answerLatency = std::chrono::milliseconds(FLAGS_answer_latency_ms);
        mZaq = std::make_unique<FakeZaqService>(options);
        mWeather->slowDelay = std::chrono::milliseconds(FLAGS_answer_delay_ms);
        std::shared_ptr<Weather> weather = mWeather;
        std::shared_ptr<std::atomic<int64_t>> stallEnd = mStallEnd;
        mZaq->SetHandler([weather, stallEnd](const test::ZaqRequest&) -> std::optional<test::ZaqAnswer> {
            // A stalled service answers what it took only once the stall is over.
            const int64_t now = SteadyMs(Clock::now());
            if (now < stallEnd->load()) {
                test::ZaqAnswer answer;
                answer.delay = std::chrono::milliseconds(stallEnd->load() - now);
                return answer;
            }
            return weather->Answer();
        });
        mRoad.multiline = false;
        mRoad.parse = false;
        mRoad.padding = FLAGS_padding;
        mRoad.exactlyOnce = FLAGS_mode == "exactly-once" ? 8 : 0;
        mRoad.agentExtra = ", \"check_point_dump_interval\": " + std::to_string(FLAGS_checkpoint_dump_interval)
            + test::AgentSettingMembers(FLAGS_agent_settings);
        if (FLAGS_config_change_every > 0) {
            // Changes are taken within a second, not ten.
            mRoad.agentExtra += ", \"config_scan_interval\": 1";
        }
        mDelivery = std::make_unique<Delivery>(*mZaq, mRoad, true);
        if (FLAGS_mode == "default" && (FLAGS_kill_every > 0 || !FLAGS_kill_at.empty() || FLAGS_state_full_at >= 0)) {
            mDelivery->OnArrival([this](const std::string& file, uint64_t number) {
                if (file == kFile) {
                    mArrivals.push_back(number);
                }
            });
        }
        mAgent.WriteConfiguration(mRoad);
        mAgent.SetDescriptorLimit(FLAGS_descriptor_limit);
    }
    ~FaultRun() {
        for (auto mount = mMounts.rbegin(); mount != mMounts.rend(); ++mount) {
            Shell("umount -l '" + *mount + "'");
        }
    }

    // False with the reason on stderr when the agent would not start.
    bool Run() {
        if (!MountFileSystems()) {
            return false;
        }
        if (!Start()) {
            return false;
        }
        SteadyWriter writer(mAgent.Logs(), mStop);
        mWriter = &writer;
        std::promise<void> written;
        std::future<void> writing = written.get_future();
        std::atomic<bool> busyDone{false};
        std::thread busy;
        if (FLAGS_busy_files > 0) {
            busy = std::thread([&] { BusyWriter(mAgent.Logs()).Run(busyDone); });
        }
        std::thread thread([&] {
            writer.Run();
            busyDone = true;
            written.set_value();
        });
        const bool drove = Drive(writing);
        thread.join();
        if (busy.joinable()) {
            busy.join();
        }
        // No kill comes after writing: what arrives from now on is judged by no life.
        mDelivery->OnArrival(nullptr);
        if (!drove) {
            return false;
        }
        Settle();
        mHwmKiB = test::ProcessStatusKiB(mAgent.Pid(), "VmHWM");
        mCpuSeconds += CpuSeconds(mAgent.Pid());
        const ::testing::AssertionResult stopped = mAgent.StopCleanly();
        EndLife();
        mFinalStopOk = static_cast<bool>(stopped);
        if (!stopped) {
            std::cerr << "final stop: " << Ending(stopped.message()) << std::endl;
        }
        if (FLAGS_mode == "default") {
            const std::vector<test::CheckpointEntry> entries = test::CheckpointEntries(mAgent.CheckpointFile());
            SeeCheckpoint(entries, writer.Snapshot());
        }
        Report(writer);
        if (!FLAGS_keep_dir.empty()) {
            Keep(writer);
        }
        mWriter = nullptr;
        return true;
    }

private:
    // How far a walk along a generation got: its next number and that record's offset.
    struct Scan {
        uint64_t next = 0;
        uint64_t offset = 0;
    };

    // One judge's tally of the lost lines, each explained by a kill, excused by its
    // generation's deletion or by its never being seen, or unexplained.
    struct Verdict {
        uint64_t explained = 0;
        uint64_t deleted = 0;
        uint64_t unseen = 0;
        uint64_t unexplained = 0;
        uint64_t unexplainedOutsideLostEnd = 0;
        std::map<size_t, uint64_t> unexplainedPerGeneration;

        // False for an unexplained line. Explanations may overlap; each is counted.
        bool Count(size_t g, bool byKill, bool byDeletion, bool byUnseen, bool inLostEnd) {
            explained += byKill ? 1 : 0;
            deleted += byDeletion ? 1 : 0;
            unseen += byUnseen ? 1 : 0;
            if (byKill || byDeletion || byUnseen) {
                return true;
            }
            ++unexplained;
            ++unexplainedPerGeneration[g];
            unexplainedOutsideLostEnd += inLostEnd ? 0 : 1;
            return false;
        }
    };

    void Keep(const SteadyWriter& writer) {
        namespace fs = std::filesystem;
        const fs::path agentDir = mAgent.Dir().Path();
        fs::create_directories(FLAGS_keep_dir);
        for (const fs::directory_entry& entry : fs::directory_iterator(agentDir)) {
            if (entry.path() != fs::path(mAgent.Logs())) {
                fs::copy(entry.path(), fs::path(FLAGS_keep_dir) / entry.path().filename(),
                         fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            }
        }
        std::ostringstream out;
        const std::vector<GenerationView> views = writer.Snapshot();
        for (size_t g = 0; g < views.size(); ++g) {
            const GenerationView& view = views[g];
            out << g << " [" << view.numbers.first << "," << view.numbers.end << ") dev " << view.facts.dev
                << " inode " << view.facts.inode << " " << view.facts.path << (view.facts.deleted ? " deleted" : "")
                << "\n";
        }
        test::ReplaceFile(FLAGS_keep_dir + "/generations.txt", out.str());
    }

    bool Start() {
        mArrivals.clear();
        mLifeHighest.clear();
        std::vector<std::string> flags;
        if (FLAGS_default_batching) {
            flags = {"--batch_send_interval=3", "--default_flush_merged_buffer_interval=1"};
        }
        const ::testing::AssertionResult started = mAgent.StartReading(flags);
        if (!started) {
            // The first line names the step that failed; the agent's output may say why.
            const std::string message = started.message();
            std::cerr << "cannot start the agent: " << message.substr(0, message.find('\n')) << "\n"
                      << Ending(message) << "\noutput:\n" << Ending(mAgent.Output()) << std::endl;
            if (!FLAGS_keep_dir.empty() && mWriter != nullptr) {
                Keep(*mWriter);
            }
            return false;
        }
        ++mStarts;
        mStop = 0;
        mLifeStart = mZaq->GetTotals();
        return true;
    }

    // What the life that just ended cost: the ranges its start found uncommitted (the
    // agent's log), the requests it made and those the service dropped as copies.
    void EndLife() {
        const std::string log = mAgent.LogSinceStart();
        uint64_t uncommitted = 0;
        const std::string line = "uncommitted checkpoints";
        const std::string count = "count:";
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) {
            const size_t value = log.find(count, at);
            const size_t end = log.find('\n', at);
            if (value != std::string::npos && value < end) {
                uncommitted += std::strtoull(log.c_str() + value + count.size(), nullptr, 10);
            }
        }
        const FakeZaqService::Totals now = mZaq->GetTotals();
        mLives.push_back({uncommitted, now.requests - mLifeStart.requests, now.duplicates - mLifeStart.duplicates});
    }

    Clock::duration NextKillIn() {
        std::uniform_real_distribution<double> jitter(-FLAGS_kill_jitter / 100, FLAGS_kill_jitter / 100);
        return Seconds(FLAGS_kill_every * (1 + jitter(mRandom)));
    }

    // The scenario's events until writing ends and a stopped agent runs again.
    bool Drive(std::future<void>& writing) {
        const auto start = Clock::now();
        const bool outage = FLAGS_outage_from >= 0 && FLAGS_outage_for > 0;
        const auto outageStart = start + Seconds(FLAGS_outage_from);
        const auto outageEnd = outageStart + Seconds(FLAGS_outage_for);
        const auto sigtermAt = start + Seconds(FLAGS_sigterm_at);
        const auto restartAt = start + Seconds(FLAGS_restart_at);
        const bool freeze = FLAGS_freeze_at >= 0;
        const auto freezeAt = start + Seconds(FLAGS_freeze_at);
        const auto thawAt = freezeAt + Seconds(FLAGS_freeze_for);
        bool frozen = false;
        bool thawed = false;
        // The writer started first, so it is done by then or within its last appends.
        const auto writeEnd = start + Seconds(FLAGS_write_seconds);
        bool stopped = false;
        bool restarted = false;
        auto nextKill = start + NextKillIn();
        std::vector<TimedStep> steps = TimedSteps(start);
        size_t nextStep = 0;
        for (;;) {
            const bool isWriting = writing.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
            const auto now = Clock::now();
            // An outage or a freeze may outlast the writing.
            if (!isWriting && (!stopped || restarted) && (!frozen || thawed) && (!outage || now >= outageEnd)) {
                break;
            }
            if (freeze && !frozen && now >= freezeAt) {
                frozen = true;
                kill(mAgent.Pid(), SIGSTOP);
            }
            if (frozen && !thawed && now >= thawAt) {
                thawed = true;
                kill(mAgent.Pid(), SIGCONT);
            }
            const bool inOutage = outage && now >= outageStart && now < outageEnd;
            mWeather->kind = inOutage && !FLAGS_outage_frozen ? Weather::Kind::Down
                : FLAGS_answer_delay_ms > 0                   ? Weather::Kind::Slow
                                                              : Weather::Kind::Fine;
            mStallEnd->store(inOutage && FLAGS_outage_frozen ? SteadyMs(outageEnd) : StallEnd(start, now));
            for (; nextStep < steps.size() && now >= steps[nextStep].at; ++nextStep) {
                if (!steps[nextStep].act()) {
                    return false;
                }
            }
            if (FLAGS_sigterm_at >= 0 && !stopped && now >= sigtermAt) {
                stopped = true;
                StopInOutage();
            }
            if (stopped && !restarted && now >= restartAt) {
                restarted = true;
                if (!Start()) {
                    return false;
                }
            }
            const bool kills = FLAGS_kill_every > 0 && isWriting;
            if (kills && (!stopped || restarted) && now >= nextKill && (FLAGS_kills_in_outage || !inOutage)) {
                if (!KillAndRestart()) {
                    return false;
                }
                // From the last kill's due time, not from when its restart ended: the
                // kills keep their rate however long a start takes.
                nextKill += NextKillIn();
            }
            mDelivery->Sync();
            if (FLAGS_mode == "default" && Clock::now() >= mNextLook) {
                LookAtCheckpoint();
                mNextLook = Clock::now() + kCheckpointLook;
            }
            if (mArrivals.size() > (1u << 16)) {
                FoldArrivals(mWriter->Snapshot());
            }

            // Until the next event is due, woken by every arrival, which Sync takes out
            // of the service so that its memory stays bounded.
            std::vector<Clock::time_point> due;
            if (FLAGS_mode == "default") {
                due.push_back(mNextLook);
            }
            if (outage && now < outageStart) {
                due.push_back(outageStart);
            }
            if (outage && now < outageEnd) {
                due.push_back(outageEnd);
            }
            if (FLAGS_sigterm_at >= 0 && !stopped) {
                due.push_back(sigtermAt);
            }
            if (stopped && !restarted) {
                due.push_back(restartAt);
            }
            if (freeze && !frozen) {
                due.push_back(freezeAt);
            }
            if (frozen && !thawed) {
                due.push_back(thawAt);
            }
            if (kills && (!stopped || restarted) && (FLAGS_kills_in_outage || !inOutage)) {
                due.push_back(nextKill);
            }
            const auto later = Clock::now();
            if (isWriting && later >= writeEnd) {
                // Its last appends.
                writing.wait();
                continue;
            }
            if (isWriting) {
                due.push_back(writeEnd);
            }
            if (nextStep < steps.size()) {
                due.push_back(steps[nextStep].at);
            }
            if (FLAGS_stall_around_change > 0) {
                due.push_back(later + std::chrono::milliseconds(100));
            }
            const Clock::time_point next = *std::min_element(due.begin(), due.end());
            if (next <= later) {
                continue;
            }
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - later)
                + std::chrono::milliseconds(1);
            mZaq->WaitForRecords(mZaq->RecordCount() + 1, wait);
        }
        mWeather->kind = Weather::Kind::Fine;
        mStallEnd->store(0);
        return true;
    }

    void StopInOutage() {
        mCpuSeconds += CpuSeconds(mAgent.Pid());
        mStop = ++mStops;
        const ::testing::AssertionResult stopped = mAgent.StopCleanly();
        EndLife();
        mSigtermOk = static_cast<bool>(stopped);
        mBufferFilesAtSigterm = mAgent.BufferFiles().size();
        if (!stopped) {
            std::cerr << "SIGTERM in the outage: " << Ending(stopped.message()) << std::endl;
        }
        if (FLAGS_mode == "default") {
            // What was read by then the agent keeps over its stop: no later kill explains it.
            const std::vector<test::CheckpointEntry> entries = test::CheckpointEntries(mAgent.CheckpointFile());
            const std::vector<GenerationView> views = mWriter->Snapshot();
            SeeCheckpoint(entries, views);
            Judge(false, views);
        }
    }

    struct TimedStep {
        Clock::time_point at;
        std::function<bool()> act;
    };

    static int Shell(const std::string& command) {
        const int status = std::system((command + " >/dev/null 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The file systems the scenario asks for, mounted where the agent and the writer
    // look; private to the run's mount namespace.
    bool MountFileSystems() {
        if (FLAGS_logs_fs == "ext4") {
            const std::string image = mAgent.Dir().File("logs.img");
            if (Shell("truncate -s 512M '" + image + "'") != 0 || Shell("mkfs.ext4 -q -F '" + image + "'") != 0
                || Shell("mount -o loop '" + image + "' '" + mAgent.Logs() + "'") != 0) {
                std::cerr << "cannot mount an ext4 file system on " << mAgent.Logs() << std::endl;
                return false;
            }
            mMounts.push_back(mAgent.Logs());
            Shell("rmdir '" + mAgent.Logs() + "/lost+found'");
        } else if (!FLAGS_logs_fs.empty()) {
            std::cerr << "--logs_fs is ext4 or empty" << std::endl;
            return false;
        }
        if (!FLAGS_state_fs && FLAGS_state_full_at < 0) {
            return true;
        }
        const std::string state = StateFileSystem();
        std::filesystem::create_directories(state);
        if (Shell("mount -t tmpfs -o size=" + FLAGS_state_fs_size + " tmpfs '" + state + "'") != 0) {
            std::cerr << "cannot mount a tmpfs on " << state << std::endl;
            return false;
        }
        mMounts.push_back(state);
        if (FLAGS_state_fs) {
            // One file system under both places the agent keeps state in its layout.
            for (const auto& [part, where] : {std::pair<const char*, const char*>{"checkpoint", "checkpoint"},
                                              std::pair<const char*, const char*>{"database", "sys/checkpoint_v2"}}) {
                const std::string from = state + "/" + part;
                const std::string to = mAgent.Dir().File(where);
                std::filesystem::create_directories(from);
                std::filesystem::create_directories(to);
                if (Shell("mount --bind '" + from + "' '" + to + "'") != 0) {
                    std::cerr << "cannot bind " << from << " on " << to << std::endl;
                    return false;
                }
                mMounts.push_back(to);
            }
        }
        return true;
    }

    // The mount point of the small file system of the agent's state: the exactly-once
    // database's directory, or one that holds it and the checkpoint file's.
    std::string StateFileSystem() const {
        return mAgent.Dir().File(FLAGS_state_fs ? "state" : "sys/checkpoint_v2");
    }

    // The scenario's one-off events in time order: single kills, configuration
    // changes, the state file system filled and emptied.
    std::vector<TimedStep> TimedSteps(Clock::time_point start) {
        std::vector<TimedStep> steps;
        std::stringstream kills(FLAGS_kill_at);
        for (std::string at; std::getline(kills, at, ',');) {
            if (!at.empty()) {
                steps.push_back({start + Seconds(std::stod(at)), [this] { return KillAndRestart(); }});
            }
        }
        if (FLAGS_config_change_every > 0) {
            for (double at = FLAGS_config_change_every; at < FLAGS_write_seconds; at += FLAGS_config_change_every) {
                steps.push_back({start + Seconds(at), [this] { return ChangeConfiguration(); }});
            }
        }
        if (FLAGS_state_full_at >= 0) {
            const std::string filler = StateFileSystem() + "/filler";
            steps.push_back({start + Seconds(FLAGS_state_full_at), [this, filler] {
                                 Shell("dd if=/dev/zero of='" + filler + "' bs=1M");
                                 if (!FLAGS_state_full_kill) {
                                     return true;
                                 }
                                 mStateFull = true;
                                 return KillAndRestart();
                             }});
            steps.push_back({start + Seconds(FLAGS_state_full_at + FLAGS_state_full_for), [filler] {
                                 std::filesystem::remove(filler);
                                 return true;
                             }});
        }
        std::stable_sort(steps.begin(), steps.end(), [](const TimedStep& a, const TimedStep& b) { return a.at < b.at; });
        return steps;
    }

    static int64_t SteadyMs(Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    }

    // The end of the stall around the nearest configuration change when `now` is in
    // it; 0 otherwise.
    static int64_t StallEnd(Clock::time_point start, Clock::time_point now) {
        if (FLAGS_config_change_every <= 0 || FLAGS_stall_around_change <= 0) {
            return 0;
        }
        const double t = std::chrono::duration<double>(now - start).count();
        const double nearest = std::round(t / FLAGS_config_change_every) * FLAGS_config_change_every;
        if (nearest <= 0 || nearest >= FLAGS_write_seconds || std::abs(t - nearest) >= FLAGS_stall_around_change) {
            return 0;
        }
        return SteadyMs(start + Seconds(nearest + FLAGS_stall_around_change));
    }

    // Another pipeline, collecting another directory into another logstore, is added and
    // then changed; or the collecting pipeline's own configuration is edited. Either
    // way the agent makes every file reader again.
    bool ChangeConfiguration() {
        ++mConfigChanges;
        if (FLAGS_config_change == "own") {
            test::Road edited = mRoad;
            edited.flushTimeoutSecs = mRoad.flushTimeoutSecs + static_cast<unsigned>(mConfigChanges % 2);
            mAgent.WriteConfiguration(edited);
            return true;
        }
        const std::string other = mAgent.Dir().File("other");
        std::filesystem::create_directories(other);
        mAgent.Dir().Write("sys/config/local/other.json",
                           R"({"inputs": [{"Type": "input_file", "FilePaths": [")" + other
                               + R"(/*.log"], "FlushTimeoutSecs": )" + std::to_string(1 + mConfigChanges % 2)
                               + R"(}], "flushers": [{"Type": "flusher_zaq", "Project": ")" + test::kFakeZaqProject
                               + R"(", "Logstore": "other", "Endpoint": "zaq.test"}]})");
        return true;
    }

    bool KillAndRestart() {
        mCpuSeconds += CpuSeconds(mAgent.Pid());
        mStop = ++mStops;
        const ::testing::AssertionResult killed = mAgent.Kill();
        if (!killed) {
            std::cerr << "kill: " << Ending(killed.message()) << std::endl;
            return false;
        }
        ++mKills;
        EndLife();
        // The service records nothing of the dead agent's requests from now on.
        mDelivery->Sync();
        if (FLAGS_mode == "default") {
            // The generations after the entries: each entry's file is among them.
            const std::vector<test::CheckpointEntry> entries = test::CheckpointEntries(mAgent.CheckpointFile());
            const std::vector<GenerationView> views = mWriter->Snapshot();
            FoldArrivals(views);
            ExplainByInode(entries, views);
            ExplainOthersByInode(entries);
            SeeCheckpoint(entries, views);
            Judge(true, views);
        }
        return Start();
    }

    // Moves `scan` over the records of `numbers` that end at or before `offset`.
    void Walk(Scan& scan, const NumberedLogWriter::Generation& numbers, uint64_t offset) const {
        if (scan.next < numbers.first) {
            scan.next = numbers.first;
        }
        while (scan.next < numbers.end) {
            const uint64_t size = mWriter->Writer().Record(0, scan.next).size();
            if (scan.offset + size > offset) {
                break;
            }
            scan.offset += size;
            ++scan.next;
        }
    }

    // Marks the numbers in [from, to) that have not arrived.
    void MarkNotArrived(std::vector<bool>& marks, uint64_t from, uint64_t to) {
        if (marks.size() < to) {
            marks.resize(to, false);
        }
        for (uint64_t n = mDelivery->FirstNotArrived(kFile, from, to); n < to;
             n = mDelivery->FirstNotArrived(kFile, n + 1, to)) {
            marks[n] = true;
        }
    }

    // The watched generation an entry's device and inode name, preferring the one at the
    // entry's path; views.size() for none.
    static size_t InodeGeneration(const test::CheckpointEntry& entry, const std::vector<GenerationView>& views) {
        size_t chosen = views.size();
        for (size_t g = 0; g < views.size(); ++g) {
            const GenerationFacts& facts = views[g].facts;
            if (!facts.watched || facts.dev != entry.dev || facts.inode != entry.inode) {
                continue;
            }
            if (chosen == views.size() || facts.path == entry.fileName || facts.path == entry.realFileName) {
                chosen = g;
            }
        }
        return chosen;
    }

    // The first bytes of generation `g` as far as a signature reaches.
    const std::string& Head(size_t g, const std::vector<GenerationView>& views) {
        mHeads.resize(std::max(mHeads.size(), views.size()));
        std::string& head = mHeads[g];
        if (head.size() < kSignatureMaxSize) {
            head.clear();
            const NumberedLogWriter::Generation& numbers = views[g].numbers;
            for (uint64_t n = numbers.first; n < numbers.end && head.size() < kSignatureMaxSize; ++n) {
                head += mWriter->Writer().Record(0, n);
            }
        }
        return head;
    }

    // The generation, deleted or not, whose head the entry signed on its device and
    // inode: under copytruncate every generation has the same inode, and a new file
    // often takes a deleted one's. views.size() for none; an entry that signed nothing
    // read nothing.
    size_t SignedGeneration(const test::CheckpointEntry& entry, const std::vector<GenerationView>& views) {
        size_t chosen = views.size();
        if (entry.sigSize == 0) {
            return chosen;
        }
        for (size_t g = 0; g < views.size(); ++g) {
            const GenerationFacts& facts = views[g].facts;
            if (facts.dev != entry.dev || facts.inode != entry.inode) {
                continue;
            }
            const std::string& head = Head(g, views);
            if (head.size() < entry.sigSize
                || HashSignatureString(head.data(), static_cast<int32_t>(entry.sigSize)) != entry.sigHash) {
                continue;
            }
            if (chosen == views.size() || facts.path == entry.fileName || facts.path == entry.realFileName) {
                chosen = g;
            }
        }
        return chosen;
    }

    // The first judge, kept so that earlier figures stay comparable: marks the lines
    // that end at or before the offset of the watched generation with the entry's
    // device and inode and had not arrived: read before the checkpoint, still unsent at
    // the kill. A line once looked at stays judged: what arrived by then is never lost,
    // and what had not arrived before the checkpoint cannot arrive later. Counts the
    // entries it applies to content they did not sign.
    void ExplainByInode(const std::vector<test::CheckpointEntry>& entries, const std::vector<GenerationView>& views) {
        mScanned.resize(views.size());
        for (const test::CheckpointEntry& entry : entries) {
            const size_t chosen = InodeGeneration(entry, views);
            if (chosen == views.size()) {
                continue;
            }
            mMisapplied += chosen != SignedGeneration(entry, views) ? 1 : 0;
            Scan& scan = mScanned[chosen];
            if (scan.next < views[chosen].numbers.first) {
                scan.next = views[chosen].numbers.first;
            }
            const uint64_t from = scan.next;
            Walk(scan, views[chosen].numbers, entry.offset);
            MarkNotArrived(mExplained, from, scan.next);
        }
    }

    // The first judge's rule for the other files of a run of many: the lines of a file
    // that end at or before its checkpoint's offset and had not arrived at the kill.
    void ExplainOthersByInode(const std::vector<test::CheckpointEntry>& entries) {
        const NumberedLogWriter& numbered = mWriter->Writer();
        mOthers.resize(mWriter->Files());
        for (size_t i = 1; i < mOthers.size(); ++i) {
            OtherFile& file = mOthers[i];
            if (!file.found) {
                struct stat info {};
                if (::stat(numbered.Path(i).c_str(), &info) != 0) {
                    continue;
                }
                file = OtherFile{true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), {}, {}};
            }
            for (const test::CheckpointEntry& entry : entries) {
                if (entry.dev != file.dev || entry.inode != file.inode) {
                    continue;
                }
                const uint64_t from = file.scan.next;
                while (file.scan.offset + numbered.Record(i, file.scan.next).size() <= entry.offset) {
                    file.scan.offset += numbered.Record(i, file.scan.next).size();
                    ++file.scan.next;
                }
                if (file.explained.size() < file.scan.next) {
                    file.explained.resize(file.scan.next, false);
                }
                for (uint64_t n = mDelivery->FirstNotArrived(numbered.Name(i), from, file.scan.next);
                     n < file.scan.next; n = mDelivery->FirstNotArrived(numbered.Name(i), n + 1, file.scan.next)) {
                    file.explained[n] = true;
                }
            }
        }
    }

    // How far the checkpoints seen show each generation read, an entry counting only
    // for the content it signed.
    void SeeCheckpoint(const std::vector<test::CheckpointEntry>& entries, const std::vector<GenerationView>& views) {
        mRead.resize(std::max(mRead.size(), views.size()));
        for (const test::CheckpointEntry& entry : entries) {
            const size_t g = SignedGeneration(entry, views);
            if (g != views.size()) {
                Walk(mRead[g], views[g].numbers, entry.offset);
            }
        }
    }

    // The checkpoint file, when the agent wrote it anew since the last look.
    void LookAtCheckpoint() {
        struct stat info {};
        if (stat(mAgent.CheckpointFile().c_str(), &info) != 0
            || (info.st_mtim.tv_sec == mCheckpointTime.tv_sec && info.st_mtim.tv_nsec == mCheckpointTime.tv_nsec)) {
            return;
        }
        mCheckpointTime = info.st_mtim;
        const std::vector<test::CheckpointEntry> entries = test::CheckpointEntries(mAgent.CheckpointFile());
        SeeCheckpoint(entries, mWriter->Snapshot());
    }

    // The highest number of each generation that arrived in this life.
    void FoldArrivals(const std::vector<GenerationView>& views) {
        for (const uint64_t n : mArrivals) {
            const auto [highest, added] = mLifeHighest.emplace(GenerationOf(views, n), n);
            if (!added && highest->second < n) {
                highest->second = n;
            }
        }
        mArrivals.clear();
    }

    // Judges the lines shown read since the last kill or clean stop. At a kill, the
    // strict judge explains those that had not arrived, and flags those among them that
    // lie before a line of their generation delivered in the killed life by more than
    // the agent can hold. The measure is what had not arrived from the line on up to
    // that delivered one: all of it was in the agent's hands at the kill, unless some
    // was skipped; what arrived in between was not, however its requests were ordered.
    void Judge(bool killed, const std::vector<GenerationView>& views) {
        mRead.resize(std::max(mRead.size(), views.size()));
        mJudged.resize(std::max(mJudged.size(), views.size()), 0);
        for (size_t g = 0; g < views.size(); ++g) {
            const NumberedLogWriter::Generation& numbers = views[g].numbers;
            const uint64_t from = std::max(mJudged[g], numbers.first);
            const uint64_t to = mRead[g].next;
            if (to <= from) {
                continue;
            }
            mJudged[g] = to;
            if (!killed) {
                continue;
            }
            MarkNotArrived(mStrictExplained, from, to);
            const auto highest = mLifeHighest.find(g);
            if (highest == mLifeHighest.end()) {
                continue;
            }
            const uint64_t delivered = std::min(highest->second, numbers.end);
            std::vector<uint64_t> held;
            for (uint64_t n = mDelivery->FirstNotArrived(kFile, from, delivered); n < delivered;
                 n = mDelivery->FirstNotArrived(kFile, n + 1, delivered)) {
                held.push_back(n);
            }
            uint64_t bytes = 0;
            for (auto n = held.rbegin(); n != held.rend(); ++n) {
                bytes += mWriter->Writer().Record(0, *n).size();
                if (bytes > kHeldBytes && *n < to) {
                    if (mSkipped.size() <= *n) {
                        mSkipped.resize(*n + 1, false);
                    }
                    mSkipped[*n] = true;
                }
            }
        }
    }

    // Waits until every line of a watched generation arrived (but those a kill lost) or
    // nothing arrived for a while, within a cap that grows with what is still unsent.
    void Settle() {
        const std::vector<GenerationView> views = mWriter->Snapshot();
        std::vector<uint64_t> arrivedBelow;
        for (const GenerationView& view : views) {
            arrivedBelow.push_back(view.numbers.first);
        }
        const NumberedLogWriter& numbered = mWriter->Writer();
        std::vector<uint64_t> otherArrivedBelow(mWriter->Files(), 0);
        auto unsent = [&] {
            uint64_t count = 0;
            for (size_t other = 1; other < mWriter->Files(); ++other) {
                uint64_t& n = otherArrivedBelow[other];
                n = mDelivery->FirstNotArrived(numbered.Name(other), n, numbered.Written(other));
                count += numbered.Written(other) - n;
            }
            for (size_t g = 0; g < views.size(); ++g) {
                if (!views[g].facts.watched) {
                    continue;
                }
                // A line a kill left unsent before the checkpoint never comes.
                const uint64_t end = views[g].numbers.end;
                uint64_t& n = arrivedBelow[g];
                for (n = mDelivery->FirstNotArrived(kFile, n, end); n < end && Marked(mStrictExplained, n);
                     n = mDelivery->FirstNotArrived(kFile, n + 1, end)) {
                }
                count += end - n;
            }
            return count;
        };
        const uint64_t backlog = unsent();
        const auto start = Clock::now();
        auto lastArrival = start;
        size_t lastCount = mZaq->RecordCount();
        const auto cap = Seconds(FLAGS_settle_cap + static_cast<double>(backlog) / static_cast<double>(FLAGS_rate));
        test::WaitUntil(
            [&] {
                if (mZaq->RecordCount() != lastCount) {
                    lastCount = mZaq->RecordCount();
                    lastArrival = Clock::now();
                }
                return unsent() == 0 || Clock::now() - lastArrival > Seconds(FLAGS_quiet_for);
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(cap));
        mSettledAll = unsent() == 0;
        mSettleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    }

    // Generations made with the inode of an earlier one of the run.
    static size_t InodeReuses(const std::vector<GenerationView>& views) {
        std::set<std::pair<uint64_t, uint64_t>> seen;
        size_t reuses = 0;
        for (const GenerationView& view : views) {
            if (view.facts.inode != 0 && !seen.emplace(view.facts.dev, view.facts.inode).second) {
                ++reuses;
            }
        }
        return reuses;
    }

    // Per life, in order: ranges found uncommitted at its start, requests, copies dropped;
    // and the largest and middle of each.
    std::string LivesJson() const {
        std::string json;
        auto series = [&](const char* name, uint64_t Life::*field) {
            std::vector<uint64_t> values;
            std::string list;
            for (const Life& life : mLives) {
                values.push_back(life.*field);
                list += (list.empty() ? "" : ",") + std::to_string(life.*field);
            }
            std::sort(values.begin(), values.end());
            const uint64_t max = values.empty() ? 0 : values.back();
            const uint64_t median = values.empty() ? 0 : values[values.size() / 2];
            json += std::string(",\"") + name + "_per_life\":[" + list + "],\"" + name + "_max\":" + std::to_string(max)
                + ",\"" + name + "_median\":" + std::to_string(median);
        };
        series("uncommitted", &Life::uncommitted);
        series("requests", &Life::requests);
        series("duplicates", &Life::duplicates);
        return json;
    }

    void Report(const SteadyWriter& writer) {
        const NumberedLogWriter& numbered = writer.Writer();
        const std::vector<GenerationView> views = writer.Snapshot();
        const test::LineLedger::FileCounts counts = mDelivery->Count(numbered, 0);
        const std::set<uint64_t>& byMethod = numbered.LostByRotation(0);
        const uint64_t written = numbered.Written(0);
        // Where each generation's lost end starts: a truncation loses only the unread end
        // of what it cut.
        std::vector<uint64_t> lostEnd;
        for (const GenerationView& view : views) {
            uint64_t n = view.numbers.end;
            while (n > view.numbers.first && mDelivery->Times(kFile, n - 1) == 0) {
                --n;
            }
            lostEnd.push_back(n);
        }
        uint64_t lost = 0;
        uint64_t lostByMethod = 0;
        uint64_t outsideLostEnd = 0;
        uint64_t unexplainedBornWhileDown = 0;
        uint64_t readThenDeleted = 0;
        uint64_t explainedSkipped = 0;
        // Lines of a truncated generation lost before its truncation's own window (the
        // lines written between the copy's end and the truncation): the agent had them
        // to read and did not in time. By truncation, a kill's excuse aside.
        std::map<size_t, uint64_t> lostBeforeWindow;
        Verdict first;
        Verdict strict;
        for (uint64_t n = mDelivery->FirstNotArrived(kFile, 0, written); n < written;
             n = mDelivery->FirstNotArrived(kFile, n + 1, written)) {
            ++lost;
            if (byMethod.count(n) != 0) {
                ++lostByMethod;
                continue;
            }
            const size_t g = GenerationOf(views, n);
            const bool deleted = views[g].facts.deleted;
            const bool unseen = views[g].facts.unseen;
            const bool explained = Marked(mExplained, n);
            if (views[g].facts.truncated && !explained) {
                ++lostBeforeWindow[g];
            }
            const bool inLostEnd = n >= lostEnd[g];
            outsideLostEnd += inLostEnd ? 0 : 1;
            if (!first.Count(g, explained, deleted, unseen, inLostEnd)) {
                unexplainedBornWhileDown += views[g].facts.bornWhileDown ? 1 : 0;
            }
            // A line a checkpoint showed as read was in the agent's hands: neither its
            // file's deletion nor its name excuses its loss.
            const bool shownRead = g < mRead.size() && n < mRead[g].next;
            const bool strictlyExplained = Marked(mStrictExplained, n);
            strict.Count(g, strictlyExplained, deleted && !shownRead, unseen && !shownRead, inLostEnd);
            readThenDeleted += deleted && shownRead ? 1 : 0;
            explainedSkipped += strictlyExplained && Marked(mSkipped, n) ? 1 : 0;
        }
        auto sample = [&](const std::map<size_t, uint64_t>& perGeneration) {
            std::string text;
            for (const auto& [g, count] : perGeneration) {
                if (text.size() > 600) {
                    break;
                }
                const NumberedLogWriter::Generation& numbers = views[g].numbers;
                text += (text.empty() ? "" : "; ") + std::to_string(count) + " of generation " + std::to_string(g)
                    + " [" + std::to_string(numbers.first) + "," + std::to_string(numbers.end) + ")"
                    + (views[g].facts.bornWhileDown ? " born while down" : "")
                    + (views[g].facts.deleted ? " deleted" : "") + ", first "
                    + std::to_string(mDelivery->FirstNotArrived(kFile, numbers.first, numbers.end));
            }
            return text;
        };
        size_t truncations = 0;
        for (const GenerationView& view : views) {
            truncations += view.facts.truncated ? 1 : 0;
        }
        uint64_t lostBeforeWindows = 0;
        uint64_t lostBeforeWindowMax = 0;
        for (const auto& [g, count] : lostBeforeWindow) {
            lostBeforeWindows += count;
            lostBeforeWindowMax = std::max(lostBeforeWindowMax, count);
        }
        // As the time the writer took to write them: the agent's lag at a truncation.
        const auto lagMs = [](double lines) { return FLAGS_rate == 0 ? 0 : 1000.0 * lines / static_cast<double>(FLAGS_rate); };
        // The other files of a run of many: written, lost and doubled, and how many never
        // arrived at all or not whole. The first file is app.log, judged above.
        uint64_t othersWritten = 0;
        uint64_t othersLost = 0;
        uint64_t othersDoubled = 0;
        uint64_t filesNeverRead = lost == written && written > 0 ? 1 : 0;
        uint64_t filesIncomplete = lost > 0 ? 1 : 0;
        // Each judged line by line by the first judge's kill rule: explained, or not.
        uint64_t othersExplained = 0;
        uint64_t othersUnexplained = 0;
        uint64_t filesUnexplained = first.unexplained > 0 ? 1 : 0;
        uint64_t unexplainedFileMax = first.unexplained;
        std::string unexplainedFiles;
        mOthers.resize(writer.Files());
        for (size_t other = 1; other < writer.Files(); ++other) {
            const test::LineLedger::FileCounts file = mDelivery->Count(numbered, other);
            const uint64_t fileWritten = numbered.Written(other);
            othersWritten += fileWritten;
            othersLost += file.missing;
            othersDoubled += file.doubled;
            filesNeverRead += file.received == 0 && fileWritten > 0 ? 1 : 0;
            filesIncomplete += file.missing > 0 ? 1 : 0;
            const std::vector<bool>& explainedLines = mOthers[other].explained;
            uint64_t fileUnexplained = 0;
            for (uint64_t n = mDelivery->FirstNotArrived(numbered.Name(other), 0, fileWritten); n < fileWritten;
                 n = mDelivery->FirstNotArrived(numbered.Name(other), n + 1, fileWritten)) {
                const bool explained = n < explainedLines.size() && explainedLines[n];
                othersExplained += explained ? 1 : 0;
                fileUnexplained += explained ? 0 : 1;
            }
            othersUnexplained += fileUnexplained;
            unexplainedFileMax = std::max(unexplainedFileMax, fileUnexplained);
            if (fileUnexplained > 0) {
                ++filesUnexplained;
                if (unexplainedFiles.size() < 600) {
                    unexplainedFiles += (unexplainedFiles.empty() ? "" : "; ") + std::to_string(fileUnexplained)
                        + " of " + numbered.Name(other);
                }
            }
        }
        const FakeZaqService::Totals totals = mZaq->GetTotals();
        size_t deletedGenerations = 0;
        for (const GenerationView& view : views) {
            deletedGenerations += view.facts.deleted ? 1 : 0;
        }
        std::ostringstream json;
        json << "{\"scenario\":\"" << FLAGS_scenario << "\",\"mode\":\"" << FLAGS_mode << "\",\"seed\":" << FLAGS_seed
             << ",\"write_seconds\":" << FLAGS_write_seconds << ",\"rate\":" << FLAGS_rate << ",\"rotation\":\""
             << FLAGS_rotation << "\",\"rotate_every\":" << FLAGS_rotate_every << ",\"keep\":" << FLAGS_keep
             << ",\"kill_every\":" << FLAGS_kill_every << ",\"kill_jitter\":" << FLAGS_kill_jitter
             << ",\"outage_from\":" << FLAGS_outage_from << ",\"outage_for\":" << FLAGS_outage_for << ",\"outage_frozen\":" << (FLAGS_outage_frozen ? "true" : "false")
             << ",\"kills_in_outage\":" << (FLAGS_kills_in_outage ? "true" : "false")
             << ",\"sigterm_at\":" << FLAGS_sigterm_at << ",\"restart_at\":" << FLAGS_restart_at
             << ",\"freeze_at\":" << FLAGS_freeze_at << ",\"freeze_for\":" << FLAGS_freeze_for
             << ",\"delete_at_end\":" << (FLAGS_delete_at_end ? "true" : "false")
             << ",\"kills\":" << mKills << ",\"starts\":" << mStarts << ",\"generations\":" << views.size()
             << ",\"inode_reuses\":" << InodeReuses(views) << ",\"config_changes\":" << mConfigChanges
             << ",\"started_with_state_full\":" << (mStateFull ? "true" : "false")
             << ",\"deleted_generations\":" << deletedGenerations << ",\"written\":" << written + othersWritten
             << ",\"received\":" << written + othersWritten - lost - othersLost << ",\"lost\":" << lost + othersLost
             << ",\"doubled\":" << counts.doubled + othersDoubled << ",\"files\":" << writer.Files()
             << ",\"files_never_read\":" << filesNeverRead << ",\"files_incomplete\":" << filesIncomplete
             << ",\"fake_duplicates\":" << totals.duplicates << ",\"lost_deleted\":" << first.deleted << ",\"lost_unseen\":" << first.unseen
             << ",\"lost_copytruncate_method\":" << lostByMethod << ",\"truncations\":" << truncations
             << ",\"truncate_after_ms\":" << FLAGS_truncate_after_ms << ",\"busy_files\":" << FLAGS_busy_files
             << ",\"lost_before_truncation_windows\":" << lostBeforeWindows
             << ",\"lost_before_truncation_window_max\":" << lostBeforeWindowMax
             << ",\"truncation_lag_mean_ms\":"
             << (truncations == 0 ? 0 : lagMs(static_cast<double>(lostBeforeWindows) / static_cast<double>(truncations)))
             << ",\"truncation_lag_max_ms\":" << lagMs(static_cast<double>(lostBeforeWindowMax))
             << ",\"lost_explained\":" << first.explained + othersExplained
             << ",\"unexplained\":" << first.unexplained + othersUnexplained
             << ",\"files_with_unexplained\":" << filesUnexplained
             << ",\"unexplained_file_max\":" << unexplainedFileMax
             << ",\"unexplained_born_while_down\":" << unexplainedBornWhileDown
             << ",\"lost_outside_suffix\":" << outsideLostEnd
             << ",\"unexplained_outside_suffix\":" << first.unexplainedOutsideLostEnd
             << ",\"strict_lost_explained\":" << strict.explained << ",\"strict_lost_deleted\":" << strict.deleted
             << ",\"strict_lost_unseen\":" << strict.unseen << ",\"lost_read_then_deleted\":" << readThenDeleted
             << ",\"strict_unexplained\":" << strict.unexplained
             << ",\"strict_unexplained_outside_suffix\":" << strict.unexplainedOutsideLostEnd
             << ",\"explained_skipped\":" << explainedSkipped << ",\"skip_bound_bytes\":" << kHeldBytes
             << ",\"entries_misapplied_by_inode\":" << mMisapplied << ",\"corrupted\":" << mDelivery->Corrupted()
             << ",\"problems\":" << mDelivery->Problems().size() << ",\"settled_all\":"
             << (mSettledAll ? "true" : "false") << ",\"settle_seconds\":" << mSettleSeconds
             << ",\"sigterm_ok\":" << (FLAGS_sigterm_at < 0 ? "null" : mSigtermOk ? "true" : "false")
             << ",\"buffer_files_at_sigterm\":" << mBufferFilesAtSigterm
             << ",\"final_stop_ok\":" << (mFinalStopOk ? "true" : "false") << ",\"requests\":" << totals.requests
             << ",\"rejected\":" << totals.rejected << LivesJson() << ",\"agent_hwm_kib\":" << mHwmKiB
             << ",\"agent_cpu_seconds\":" << mCpuSeconds << ",\"unexplained_sample\":\""
             << sample(first.unexplainedPerGeneration) << "\",\"strict_unexplained_sample\":\""
             << sample(strict.unexplainedPerGeneration) << "\",\"unexplained_files_sample\":\"" << unexplainedFiles
             << "\"}";
        std::cout << json.str() << std::endl;
    }

    std::mt19937 mRandom;
    std::shared_ptr<Weather> mWeather = std::make_shared<Weather>();
    std::shared_ptr<std::atomic<int64_t>> mStallEnd = std::make_shared<std::atomic<int64_t>>(0);
    test::Road mRoad;
    std::unique_ptr<FakeZaqService> mZaq;
    std::unique_ptr<Delivery> mDelivery;
    std::atomic<uint64_t> mStop{0};
    uint64_t mStops = 0;
    SteadyWriter* mWriter = nullptr;
    // The first judge's walks and the lines it explains by a kill.
    std::vector<Scan> mScanned;
    std::vector<bool> mExplained;
    uint64_t mMisapplied = 0;
    // The strict judge, per generation: how far the checkpoints seen showed it read, and
    // up to which number a kill or a clean stop judged it; the lines it explains by a
    // kill, and those of them it flags as skipped.
    std::vector<Scan> mRead;
    std::vector<uint64_t> mJudged;
    std::vector<bool> mStrictExplained;
    // The other files of a run of many, never rotated: their device and inode, how far
    // the kills' checkpoints walked each, and the lines they explain by the first
    // judge's rule.
    struct OtherFile {
        bool found = false;
        uint64_t dev = 0;
        uint64_t inode = 0;
        Scan scan;
        std::vector<bool> explained;
    };
    std::vector<OtherFile> mOthers;
    std::vector<bool> mSkipped;
    std::vector<std::string> mHeads;
    timespec mCheckpointTime{};
    Clock::time_point mNextLook;
    // The numbers that arrived in this life, now and then folded into the highest of
    // each generation.
    std::vector<uint64_t> mArrivals;
    std::map<size_t, uint64_t> mLifeHighest;
    uint64_t mKills = 0;
    uint64_t mStarts = 0;
    struct Life {
        uint64_t uncommitted = 0;
        uint64_t requests = 0;
        uint64_t duplicates = 0;
    };
    std::vector<Life> mLives;
    FakeZaqService::Totals mLifeStart;
    uint64_t mConfigChanges = 0;
    bool mStateFull = false;
    std::vector<std::string> mMounts;
    bool mSigtermOk = false;
    size_t mBufferFilesAtSigterm = 0;
    bool mFinalStopOk = false;
    bool mSettledAll = false;
    double mSettleSeconds = 0;
    uint64_t mHwmKiB = 0;
    double mCpuSeconds = 0;
    // Last: the agent ends before the service it talks to.
    FileRoadAgent mAgent;
};

} // namespace
} // namespace ferrow

int main(int argc, char** argv) {
    gflags::SetUsageMessage("one scenario of faults against the built agent; prints one JSON line");
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    if (FLAGS_mode != "default" && FLAGS_mode != "exactly-once") {
        std::cerr << "--mode is default or exactly-once" << std::endl;
        return 2;
    }
    if (FLAGS_rotation != "none" && FLAGS_rotation != "rename" && FLAGS_rotation != "copytruncate") {
        std::cerr << "--rotation is none, rename or copytruncate" << std::endl;
        return 2;
    }
    if (FLAGS_files == 0 || (FLAGS_files > 1 && FLAGS_rotation != "none")) {
        std::cerr << "--files is at least 1, and more than one only without rotation" << std::endl;
        return 2;
    }
    if (!ferrow::test::EnterFakeZaqNetwork()) {
        return 1;
    }
    ferrow::FaultRun run;
    return run.Run() ? 0 : 1;
}
