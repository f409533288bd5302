// The scripted driver itself, driven through the source manager as the agent drives it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "common/FileSystemUtil.h"
#include "ebpf/SourceManager.h"
#include "test/support/ChildProcess.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"
#include "test/support/ebpf_driver/ScriptedDriverClient.h"

namespace ferrow::ebpf {

using holvet::PluginType;
using test::ScopedEnv;
using test::ScriptedDriver;
using test::TempDir;
using test::WaitUntil;

namespace {

// The limit given to each wait on another thread or process; a wait that runs out fails the check
// around it.
constexpr auto kWait = std::chrono::seconds(30);

// The kernel's thread id, not std::thread::id, because the same number has to match the driver's
// StartedThreads() and the entry names under /proc/self/task.
pid_t CurrentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Keeps the list's order and puts a comma after every pair, the last included: a=1 and b=2 give
// "a=1,b=2,". An empty list gives an empty string, so expected texts must allow for both forms.
std::string Tags(const holvet::TagList& tags) {
    std::string out;
    for (const auto& [key, value] : tags) {
        out += key + "=" + value + ",";
    }
    return out;
}

// Same format as the list overload, but in the map's iteration order: the feed test sends z before
// a and expects "a=2,z=1,".
std::string Tags(const holvet::TagMap& tags) {
    std::string out;
    for (const auto& [key, value] : tags) {
        out += key + "=" + value + ",";
    }
    return out;
}

// What the callbacks received, as text, with the thread each call came on.
class Received {
public:
    struct Item {
        pid_t tid;
        std::string text;
    };

    // Must be called directly from a callback, because the thread id is taken here and the tests
    // compare it with the driver's threads. The lock is needed since the test thread polls Size()
    // while driver threads add.
    void Add(std::string text) {
        std::lock_guard<std::mutex> lock(mMutex);
        mItems.push_back({CurrentTid(), std::move(text)});
    }
    // Returns a copy made under the lock, so a caller can walk the items while callbacks go on
    // adding.
    std::vector<Item> Items() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems;
    }
    // Takes no lock itself, because Items() does and std::mutex can't be locked twice by one
    // thread.
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const Item& item : Items()) {
            out.push_back(item.text);
        }
        return out;
    }
    size_t Size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems.size();
    }

private:
    mutable std::mutex mMutex;
    std::vector<Item> mItems;
};

// The callback holds a reference to `received`, so that object must outlive any manager still able
// to deliver. The tests get this by declaring Received before the manager, which is then destroyed
// first. Each statistics entry becomes one item, even when several arrive in one call.
void BindStatistics(holvet::eBPFConfig& record, Received& received) {
    record.mStatsCallback = [&received](std::vector<holvet::eBPFStatistics>& entries) {
        for (const holvet::eBPFStatistics& entry : entries) {
            std::ostringstream text;
            // The order of the fields is a contract with Stats() and the literal texts below:
            // type, updated, lost, received, logs, metrics, spans, cache entries, cache misses.
            // The type is cast to int so that it prints as a number.
            text << "stats " << static_cast<int>(entry.mPluginType) << " " << entry.mUpdated << " "
                 << entry.mLossKernelEventsTotal << " " << entry.mRecvKernelEventsTotal << " " << entry.mPushLogsTotal
                 << " " << entry.mPushMetricsTotal << " " << entry.mPushSpansTotal << " "
                 << entry.mProcessCacheEntitiesNum << " " << entry.mProcessCacheMissTotal;
            // The network part is optional; without it the text ends after the cache misses, which
            // is the form Stats() builds.
            if (entry.mNetwork) {
                const holvet::NetworkObserverStatistics& n = *entry.mNetwork;
                text << " network " << n.mConntrackerNum << " " << n.mConnStatsEventsTotal << " "
                     << n.mCtrlEventsTotal << " " << n.mDataEventsTotal << " " << n.mParseRecordsSuccessTotal << " "
                     << n.mParseRecordsFailedTotal << " " << n.mAggregateKeyNum;
            }
            received.Add(text.str());
        }
    };
}

// An observer record with every callback bound.
std::unique_ptr<holvet::eBPFConfig> ObserverRecord(Received& received) {
    auto record = std::make_unique<holvet::eBPFConfig>();
    record->mPluginType = PluginType::NETWORK_OBSERVE;
    holvet::NetworkObserveConfig settings;
    // Adds one item per batch, not per event, so Size() counts batches. An empty batch still gives
    // an item, "event seq=0, []", which the ordering test relies on.
    settings.mEventCallback = [&received](std::vector<std::unique_ptr<holvet::ApplicationBatchEvent>>& batches) {
        for (const auto& batch : batches) {
            std::string text = "event " + Tags(batch->mTags) + " [";
            for (const auto& event : batch->mEvents) {
                // A batch may hold null events, as the feed test sends one; they are printed
                // rather than skipped so that their position stays visible.
                text += event ? Tags(event->mTags) + "@" + std::to_string(event->mTimestampNs) + " " : "null ";
            }
            received.Add(text + "]");
        }
    };
    settings.mSpanCallback = [&received](std::vector<std::unique_ptr<holvet::ApplicationBatchSpan>>& batches) {
        for (const auto& batch : batches) {
            std::string text = "span [";
            for (const auto& span : batch->mSpans) {
                text += Tags(span->mTags) + " " + span->mTraceId + "/" + span->mSpanId + "/" + span->mSpanName + "/"
                    + std::to_string(span->mSpanKind) + "/" + std::to_string(span->mStartTimeNs) + "-"
                    + std::to_string(span->mEndTimeNs) + " ";
            }
            received.Add(text + "]");
        }
    };
    // The timestamp belongs to the whole call, so it is repeated in the text of each batch of that
    // call.
    settings.mMeasureCallback
        = [&received](std::vector<std::unique_ptr<holvet::ApplicationBatchMeasure>>& batches, uint64_t timestamp) {
              for (const auto& batch : batches) {
                  std::string text = "measure @" + std::to_string(timestamp) + " [";
                  for (const auto& measure : batch->mMeasures) {
                      text += Tags(measure->mTags) + " " + std::to_string(measure->mMeasureType) + " "
                          + std::to_string(measure->mValue->mRequestCount) + " ";
                  }
                  received.Add(text + "]");
              }
          };
    // Moved in after the three callbacks are bound, since `settings` is a local and later changes
    // to it would not reach the record.
    record->mConfig = std::move(settings);
    BindStatistics(*record, received);
    return record;
}

// Unlike the observer's callbacks, this one adds one item per call, however many events the call
// brings. Types other than process and file security fall through to the network settings, so
// callers must pass one of the three security types.
std::unique_ptr<holvet::eBPFConfig> SecurityRecord(PluginType type, Received& received) {
    auto record = std::make_unique<holvet::eBPFConfig>();
    record->mPluginType = type;
    // Captures `type` by value because the parameter is gone when the driver calls back, and
    // `received` by reference so that the test sees the items.
    holvet::SecurityCallback callback
        = [&received, type](std::vector<std::unique_ptr<holvet::AbstractSecurityEvent>>& events) {
              std::string text = "security " + std::to_string(static_cast<int>(type)) + " [";
              for (const auto& event : events) {
                  text += Tags(event->mTags) + "@" + std::to_string(event->mTimestampNs) + " ";
              }
              received.Add(text + "]");
          };
    if (type == PluginType::PROCESS_SECURITY) {
        record->mConfig = holvet::ProcessConfig{false, {}, callback};
    } else if (type == PluginType::FILE_SECURITY) {
        record->mConfig = holvet::FileSecurityConfig{{}, callback};
    } else {
        record->mConfig = holvet::NetworkSecurityConfig{{}, callback};
    }
    BindStatistics(*record, received);
    return record;
}

// One feed line with a single entry, where the sequence number travels as "received".
// StatisticsLine(0, 3) should reach the callback as "stats 0 1 0 3 0 0 0 0 0", which is Stats(0,
// 3).
std::string StatisticsLine(int type, int sequence) {
    return R"({"kind": "statistics", "type": )" + std::to_string(type) + R"(, "entries": [{"type": )"
        + std::to_string(type) + R"(, "updated": true, "received": )" + std::to_string(sequence) + "}]}";
}

// The text BindStatistics makes of a StatisticsLine: updated is 1, the fourth field is the
// sequence, and the counters the line leaves out are 0.
std::string Stats(int type, int sequence) {
    return "stats " + std::to_string(type) + " 1 0 " + std::to_string(sequence) + " 0 0 0 0 0";
}

// Linux keeps one directory per live thread of the process here, so this asks the kernel and not
// the driver's own bookkeeping.
bool TaskExists(pid_t tid) {
    return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

} // namespace

class ScriptedDriverTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so Driver() may dereference
    // Control() without a check. The tests' managers are locals of the body and are gone before
    // mDriver is released.
    void SetUp() override {
        mDriver = std::make_unique<ScriptedDriver>(GetProcessExecutionDir() + "libnetwork_observer.so");
        ASSERT_NE(nullptr, mDriver->Control()) << mDriver->Error();
    }

    test::ScriptedDriverControl& Driver() { return *mDriver->Control(); }

    std::unique_ptr<ScriptedDriver> mDriver;
};

TEST_F(ScriptedDriverTest, CallbacksArriveInOrderOnAThreadPerType) {
    Received observed;
    Received secured;
    std::vector<std::string> expectedObserved;
    std::vector<std::string> expectedSecured;
    {
        // The inner scope destroys the manager before the texts are compared, so nothing can be
        // added while they are read.
        SourceManager manager;
        manager.Init();
        ASSERT_TRUE(manager.StartPlugin(PluginType::NETWORK_OBSERVE, ObserverRecord(observed)));
        ASSERT_TRUE(manager.StartPlugin(PluginType::PROCESS_SECURITY,
                                        SecurityRecord(PluginType::PROCESS_SECURITY, secured)));
        for (int i = 0; i < 50; ++i) {
            const std::string seq = std::to_string(i);
            // Feeds the two types in turn, so a mix-up between their queues would show in either
            // list. For i = 7 the observer should get "event seq=7, []" and process security, type
            // 3, "security 3 [seq=7,@1 ]".
            ASSERT_TRUE(Driver().Feed(R"({"kind": "event", "batches": [{"tags": [["seq", ")" + seq
                                      + R"("]], "events": []}]})"));
            ASSERT_TRUE(Driver().Feed(R"({"kind": "security", "type": 3, "events": [{"tags": [["seq", ")" + seq
                                      + R"("]], "time": 1}]})"));
            expectedObserved.push_back("event seq=" + seq + ", []");
            expectedSecured.push_back("security 3 [seq=" + seq + ",@1 ]");
        }
        // The wait has to come before the scope ends: destroying the manager removes the plugins,
        // and removal drops what still waits.
        ASSERT_TRUE(WaitUntil([&] { return observed.Size() == 50 && secured.Size() == 50; }, kWait));
    }
    EXPECT_EQ(expectedObserved, observed.Texts());
    EXPECT_EQ(expectedSecured, secured.Texts());

    const pid_t observer = observed.Items()[0].tid;
    const pid_t security = secured.Items()[0].tid;
    EXPECT_NE(CurrentTid(), observer);
    EXPECT_NE(CurrentTid(), security);
    EXPECT_NE(observer, security) << "one thread per running type";
    for (const auto& item : observed.Items()) {
        EXPECT_EQ(observer, item.tid);
    }
    for (const auto& item : secured.Items()) {
        EXPECT_EQ(security, item.tid);
    }
    // The driver still lists these threads although the manager, and with it the plugins, is gone.
    const std::vector<pid_t> started = Driver().StartedThreads();
    EXPECT_NE(started.end(), std::find(started.begin(), started.end(), observer));
    EXPECT_NE(started.end(), std::find(started.begin(), started.end(), security));
}

TEST_F(ScriptedDriverTest, BatchesWaitUntilTheTypeRuns) {
    const PluginType type = PluginType::NETWORK_OBSERVE;
    Received received;
    SourceManager manager;
    manager.Init();
    for (int i = 0; i < 3; ++i) {
        // Nothing has been started yet, so these batches go to the queue of a type that isn't
        // running. The counts below are compared as absolute numbers and so rely on counters that
        // start at zero.
        ASSERT_TRUE(Driver().Feed(StatisticsLine(0, i)));
    }
    EXPECT_EQ(3u, Driver().Waiting(type)) << "stopped: the batches wait";
    EXPECT_EQ(0u, Driver().Delivered(type));

    ASSERT_TRUE(manager.StartPlugin(type, ObserverRecord(received)));
    ASSERT_TRUE(WaitUntil([&] { return received.Size() == 3; }, kWait));
    ASSERT_TRUE(manager.SuspendPlugin(type));
    for (int i = 3; i < 5; ++i) {
        ASSERT_TRUE(Driver().Feed(StatisticsLine(0, i)));
    }
    EXPECT_EQ(2u, Driver().Waiting(type)) << "suspended: the batches wait";
    EXPECT_EQ(3u, Driver().Delivered(type));

    // Starting a plugin that was started before sends the driver an update, not a second init, and
    // the update ends the suspension.
    ASSERT_TRUE(manager.StartPlugin(type, ObserverRecord(received))) << "update resumes";
    ASSERT_TRUE(WaitUntil([&] { return received.Size() == 5; }, kWait));
    // The numbers 0 to 4 must come out in the order fed, across both the stopped and the suspended
    // stretch.
    EXPECT_EQ((std::vector<std::string>{Stats(0, 0), Stats(0, 1), Stats(0, 2), Stats(0, 3), Stats(0, 4)}),
              received.Texts());

    // A batch whose callback the record left unbound is dropped and counted.
    auto bare = std::make_unique<holvet::eBPFConfig>();
    // The update replaces the earlier record, so from here on no callback is bound for this type.
    ASSERT_TRUE(manager.UpdatePlugin(type, std::move(bare)));
    ASSERT_TRUE(Driver().Feed(R"({"kind": "span", "batches": [{"spans": []}]})"));
    // Waits on the drop counter because a dropped batch leaves no trace in `received`.
    EXPECT_TRUE(WaitUntil([&] { return Driver().Dropped(type) == 1; }, kWait));
    EXPECT_EQ(5u, received.Size());
}

TEST_F(ScriptedDriverTest, RemovalDropsWhatWaitsAndTheQueueIsBounded) {
    Received received;
    SourceManager manager;
    manager.Init();
    ASSERT_TRUE(manager.StartPlugin(PluginType::FILE_SECURITY, SecurityRecord(PluginType::FILE_SECURITY, received)));
    ASSERT_TRUE(manager.SuspendPlugin(PluginType::FILE_SECURITY));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Driver().Feed(R"({"kind": "security", "type": 4, "events": [{"time": 1}]})"));
    }
    EXPECT_EQ(4u, Driver().Waiting(PluginType::FILE_SECURITY));
    // Removal turns the four waiting batches into four dropped ones; none may reach the callback,
    // although one was bound.
    ASSERT_TRUE(manager.StopPlugin(PluginType::FILE_SECURITY));
    EXPECT_EQ(0u, Driver().Waiting(PluginType::FILE_SECURITY));
    EXPECT_EQ(4u, Driver().Dropped(PluginType::FILE_SECURITY));
    EXPECT_EQ(0u, received.Size());

    const size_t extra = 5;
    const PluginType type = PluginType::NETWORK_SECURITY;
    // Push() hands over a built batch without going through JSON. The type hasn't been started, so
    // nothing drains the queue while it is overfilled by five.
    for (size_t i = 0; i < test::ScriptedDriverControl::kMaxWaiting + extra; ++i) {
        test::StatisticsEntries entries;
        entries.entries.resize(1);
        entries.entries[0].mPluginType = type;
        entries.entries[0].mUpdated = true;
        entries.entries[0].mRecvKernelEventsTotal = i;
        Driver().Push({type, std::move(entries)});
    }
    EXPECT_EQ(test::ScriptedDriverControl::kMaxWaiting, Driver().Waiting(type));
    EXPECT_EQ(extra, Driver().Dropped(type)) << "the oldest are dropped";
    ASSERT_TRUE(manager.StartPlugin(type, SecurityRecord(type, received)));
    ASSERT_TRUE(WaitUntil([&] { return received.Size() == test::ScriptedDriverControl::kMaxWaiting; }, kWait));
    const std::vector<std::string> texts = received.Texts();
    // Entries 0 to 4 gave way to the newest five, so the first text carries 5. The last index is
    // kMaxWaiting + 5 - 1 = 10004, which ties this literal to a limit of 10000: change them
    // together.
    EXPECT_EQ(Stats(5, 5), texts.front());
    EXPECT_EQ(Stats(5, 10004), texts.back());
}

TEST_F(ScriptedDriverTest, DeinitLeavesNoThread) {
    TempDir tmp;
    ASSERT_EQ(0, mkfifo(tmp.File("feed").c_str(), 0600));
    ScopedEnv env;
    // Set before the manager starts the driver, because the feed reader counted below depends on
    // it.
    env.Set("QUENLO_SCRIPTED_DRIVER_FEED", tmp.File("feed"));
    Received received;
    // The list of started threads keeps threads that have ended, so the test counts from a
    // baseline instead of from zero.
    const size_t before = Driver().StartedThreads().size();
    auto manager = std::make_unique<SourceManager>();
    manager->Init();
    ASSERT_TRUE(manager->StartPlugin(PluginType::NETWORK_OBSERVE, ObserverRecord(received)));
    ASSERT_TRUE(manager->StartPlugin(PluginType::PROCESS_SECURITY,
                                     SecurityRecord(PluginType::PROCESS_SECURITY, received)));
    EXPECT_EQ(3u, Driver().LiveThreads()) << "two types and the feed reader";
    const std::vector<pid_t> all = Driver().StartedThreads();
    ASSERT_EQ(before + 3, all.size());
    const std::vector<pid_t> started(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());

    // The destructor removes both plugins and calls deinit, and the driver must have no live
    // thread as soon as it returns, hence no wait on the next check.
    manager.reset();
    EXPECT_EQ(0u, Driver().LiveThreads());
    for (pid_t tid : started) {
        // Polled, because the kernel may drop a thread's entry slightly after the thread is seen
        // as finished.
        EXPECT_TRUE(WaitUntil([&] { return !TaskExists(tid); }, kWait)) << "thread " << tid;
    }
}

TEST_F(ScriptedDriverTest, FifoFeedFromAnotherProcess) {
    TempDir tmp;
    const std::string feed = tmp.File("feed");
    ASSERT_EQ(0, mkfifo(feed.c_str(), 0600));
    ScopedEnv env;
    env.Set("QUENLO_SCRIPTED_DRIVER_FEED", feed);
    Received observed;
    Received secured;
    SourceManager manager;
    manager.Init();
    ASSERT_TRUE(manager.StartPlugin(PluginType::NETWORK_OBSERVE, ObserverRecord(observed)));
    ASSERT_TRUE(manager.StartPlugin(PluginType::NETWORK_SECURITY,
                                    SecurityRecord(PluginType::NETWORK_SECURITY, secured)));

    // Opening a FIFO for writing blocks until a reader has it open, so this works only once the
    // plugins, and with them the feed reader, are started. It is called twice, which also shows
    // that the reader goes on after a writer closes its end. An ASSERT in here leaves the lambda,
    // not the test.
    auto write = [&](const std::string& lines) {
        const std::string file = tmp.Write("lines", lines);
        test::ChildProcess writer;
        ASSERT_TRUE(writer.Start("/bin/sh", {"-c", "cat '" + file + "' > '" + feed + "'"}, tmp.Path(),
                                 tmp.File("writer.out")));
        int status = 0;
        ASSERT_TRUE(writer.WaitExit(kWait, status));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::ReadAll(tmp.File("writer.out"));
    };
    // Seven lines, of which the third is no JSON and the fourth has a type that isn't a number.
    // Both must be skipped without stopping the reader, which leaves four batches for the observer
    // and one for network security.
    write(R"({"kind": "event", "batches": [{"tags": [["host", "h1"]], "events": [{"tags": [["a", "1"], ["b", "2"]], "time": 5000000007}, null]}]}
{"kind": "span", "batches": [{"spans": [{"tags": {"z": "1", "a": "2"}, "trace_id": "t1", "span_id": "s1", "name": "GET", "kind": 2, "start": 10, "end": 20}]}]}
this line is no JSON
{"kind": "security", "type": "three", "events": []}
{"kind": "measure", "timestamp": 1700000000, "batches": [{"measures": [{"tags": {"svc": "x"}, "type": 0, "request_count": 5}]}]}
{"kind": "statistics", "entries": [{"type": 0, "updated": true, "lost": 1, "received": 2, "logs": 3, "metrics": 4, "spans": 5, "cache_entries": 6, "cache_misses": 7, "network": {"conntrackers": 8, "conn_stats": 9, "ctrl_events": 10, "data_events": 11, "parsed": 12, "failed": 13, "aggregate_keys": 14}}]}
{"kind": "security", "type": 5, "events": [{"tags": [["k", "v"]], "time": 42}]}
)");
    ASSERT_TRUE(WaitUntil([&] { return observed.Size() == 4 && secured.Size() == 1; }, kWait));
    // The statistics use a different number for each counter, 1 to 14, so that two swapped fields
    // would change the text.
    EXPECT_EQ((std::vector<std::string>{
                  "event host=h1, [a=1,b=2,@5000000007 null ]",
                  "span [a=2,z=1, t1/s1/GET/2/10-20 ]",
                  "measure @1700000000 [svc=x, 0 5 ]",
                  "stats 0 1 1 2 3 4 5 6 7 network 8 9 10 11 12 13 14",
              }),
              observed.Texts());
    EXPECT_EQ(std::vector<std::string>{"security 5 [k=v,@42 ]"}, secured.Texts());

    // Generated batches: 5 events of 3 tags each, until the rate goes to 0.
    write(R"({"kind": "generate", "type": 0, "rate": 200, "batch_size": 5, "tags": 3})" "\n");
    // Four items are there already, so six means at least two generated batches. It can't be an
    // exact count, because generation goes on until the next line stops it.
    ASSERT_TRUE(WaitUntil([&] { return observed.Size() >= 6; }, kWait));
    ASSERT_TRUE(Driver().Feed(R"({"kind": "generate", "type": 0, "rate": 0})"));
    // Index 4 is the first generated batch. Later ones may still be arriving, so the checks look
    // at this one alone.
    const std::string generated = observed.Texts()[4];
    // The two spaces come from the batch having no tags of its own: "event ", nothing, then " [".
    EXPECT_EQ(0u, generated.find("event  [key0=value")) << generated;
    // Each event prints one @ before its time and each tag one =, so 5 events of 3 tags give 5 and
    // 15.
    EXPECT_EQ(5, std::count(generated.begin(), generated.end(), '@')) << generated;
    EXPECT_EQ(15, std::count(generated.begin(), generated.end(), '=')) << generated;
}

} // namespace ferrow::ebpf
