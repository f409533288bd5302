// The whole road to the log service, in an isolated network where "proj.zaq.test" is
// the fake service on 127.0.0.1:443: an input pushes numbered events into a pipeline
// with "flusher_zaq", the processing threads batch them, the flusher runner and the
// HTTP sink send signed requests, and the flusher judges each answer. Under quota
// answers, 5xx storms, resets, answers without request id and stalls every number
// arrives exactly once (at least once where the service recorded before it faulted).
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/TagConstants.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/creator/StaticPluginCreator.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/JsonUtil.h"
#include "config/ConfigDiff.h"
#include "models/LogEvent.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "runner/FlusherRunner.h"
#include "runner/ProcessorRunner.h"
#include "runner/sink/http/HttpSink.h"
#include "test/support/ChildProcess.h"
#include "test/support/Emulation.h"
#include "test/support/FakeZaqService.h"
#include "test/support/LogCapture.h"
#include "test/support/LongCase.h"
#include "test/support/QueueProbe.h"
#include "test/support/RecordingPlugins.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using test::FakeZaqService;
using test::WaitUntil;
using test::ZaqAnswer;

constexpr std::chrono::seconds kTimeout(180);
constexpr size_t kEventsPerGroup = 10;

std::string NumberOf(const zaq_logs::Log& log) {
    for (const auto& content : log.contents()) {
        if (content.key() == "n") {
            return content.value();
        }
    }
    return std::string();
}

std::string TagOf(const zaq_logs::LogGroup& group, const std::string& key) {
    for (const auto& tag : group.logtags()) {
        if (tag.key() == key) {
            return tag.value();
        }
    }
    return std::string();
}

// An instrumented or emulated build may read an answer after its time-out and send the
// data again: there, only nothing lost is checked.
bool AnswersMayBeReadLate() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return test::UnderEmulation();
#endif
}

// A sanitizer's quarantine keeps freed memory resident, so only a plain build measures.
constexpr bool kMeasuresRss = !test::kSanitizedBuild;

size_t RssBytes() {
    FILE* file = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    unsigned long resident = 0;
    if (file != nullptr) {
        if (std::fscanf(file, "%lu %lu", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(file);
    }
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A pipeline "input_native" -> "flusher_zaq" to the fake service, with the runner, the
// sink and the processing threads of its own.
class Delivery {
public:
    explicit Delivery(const std::string& name, const std::string& batch = R"({"MinCnt": 200, "TimeoutSecs": 1})")
        : mName(name), mRoad(std::make_unique<Road>()) {
        FLAGS_default_access_key_id = test::kFakeZaqAccessKeyId;
        FLAGS_default_access_key = test::kFakeZaqAccessKeySecret;
        // The agent's start-up sets the cap on requests in flight; without it none would go.
        AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
        test::RegisterRecordingPlugins({"input_native"}, {"processor_tag_native"}, {});
        PluginRegistry::GetInstance()->RegisterFlusherCreator(std::make_unique<StaticFlusherCreator<FlusherZAQ>>());
        Json::Value doc;
        std::string error;
        EXPECT_TRUE(ParseJsonString(R"({"inputs": [{"Type": "input_native"}], "flushers": [{"Type": "flusher_zaq",
            "Project": "proj", "Logstore": "store", "Endpoint": "zaq.test", "Batch": )"
                                        + batch + "}]}",
                                    doc,
                                    error))
            << error;
        CollectionConfig config(name, std::make_unique<Json::Value>(doc));
        EXPECT_TRUE(config.Parse());
        PipelineConfigDiff added;
        added.mAdded.push_back(std::move(config));
        CollectionPipelineManager::GetInstance()->UpdatePipelines(added);
        auto pipeline = CollectionPipelineManager::GetInstance()->FindConfigByName(name);
        EXPECT_NE(nullptr, pipeline);
        if (pipeline == nullptr) {
            return;
        }
        mFlusher = static_cast<FlusherZAQ*>(pipeline->GetFlushers()[0]->GetPlugin());
        mFlusher->SetRunner(&mRoad->runner);
        mProcessKey = QueueKeyManager::GetInstance()->GetKey(name);
        mSenderKey = mFlusher->GetQueueKey();
        EXPECT_TRUE(mRoad->sink.Init());
        mRoad->runner.Init([] { return false; });
        mProcessors.Init();
    }
    ~Delivery() {
        mProcessors.Stop();
        mRoad->runner.StopNow();
        mRoad->sink.Stop();
        mRoad.reset();
        PipelineConfigDiff removed;
        removed.mRemoved.push_back(mName);
        CollectionPipelineManager::GetInstance()->UpdatePipelines(removed);
    }

    bool Ready() const { return mFlusher != nullptr; }

    // Pushes events numbered [first, first + count) in groups of kEventsPerGroup, each
    // event's "n" its number, optionally padded by `padding` bytes; waits while the
    // process queue refuses and counts the refusals.
    void Push(uint64_t first, uint64_t count, size_t padding = 0) {
        for (uint64_t n = first; n < first + count; n += kEventsPerGroup) {
            PipelineEventGroup group(std::make_shared<SourceBuffer>());
            group.SetTag(std::string(RESERVED_KEY_TOPIC), std::string("topic-e2e"));
            group.SetTag(std::string(RESERVED_KEY_SOURCE), std::string("source-e2e"));
            group.SetTag(std::string("run"), mName);
            for (uint64_t i = n; i < std::min(n + kEventsPerGroup, first + count); ++i) {
                LogEvent* log = group.AddLogEvent();
                log->SetTimestamp(1700000000);
                log->SetContent(std::string("n"), std::to_string(i));
                if (padding > 0) {
                    log->SetContent(std::string("pad"), std::string(padding, 'p'));
                }
            }
            while (!mProcessors.PushQueue(mProcessKey, 0, std::move(group), 1)) {
                mRefusals.fetch_add(1);
                NoteSizes();
                std::this_thread::sleep_for(2ms);
            }
            NoteSizes();
        }
    }
    void NoteSizes() {
        mMaxProcessQueue = std::max(mMaxProcessQueue.load(), test::QueueProbe::ProcessQueue(mProcessKey).size);
        mMaxSenderQueue = std::max(mMaxSenderQueue.load(), test::QueueProbe::SenderQueue(mSenderKey).size);
    }
    bool SenderQueueEmpty() const { return test::QueueProbe::SenderQueue(mSenderKey).size == 0; }

    std::string mName;
    FlusherZAQ* mFlusher = nullptr;
    QueueKey mProcessKey = -1;
    QueueKey mSenderKey = -1;
    std::atomic<uint64_t> mRefusals{0};
    std::atomic<size_t> mMaxProcessQueue{0};
    std::atomic<size_t> mMaxSenderQueue{0};

private:
    struct Road {
        Road() : runner(&sink, SenderQueueManager::GetInstance()), sink(&runner) {}
        FlusherRunner runner;
        HttpSink sink;
    };
    std::unique_ptr<Road> mRoad;
    ProcessorRunner mProcessors{2, ProcessQueueManager::GetInstance(), CollectionPipelineManager::GetInstance()};
};

// Every event number the service recorded, with how often; checks each recorded
// group's tags, topic, source and pack id on the way.
std::map<uint64_t, int> Tally(const FakeZaqService& fake, const std::string& run) {
    std::map<uint64_t, int> counts;
    std::set<std::string> packIds;
    std::set<std::string> packPrefixes;
    for (const test::ZaqRecord& record : fake.Records()) {
        EXPECT_EQ("proj", record.project);
        EXPECT_EQ("store", record.logstore);
        EXPECT_EQ("topic-e2e", record.group.topic());
        EXPECT_EQ("source-e2e", record.group.source());
        EXPECT_EQ(run, TagOf(record.group, "run"));
        const std::string packId = TagOf(record.group, RESERVED_KEY_PACK_ID);
        EXPECT_NE(std::string::npos, packId.find('-')) << packId;
        packPrefixes.insert(packId.substr(0, packId.find('-')));
        packIds.insert(packId);
        for (const auto& log : record.group.logs()) {
            ++counts[std::stoull(NumberOf(log))];
        }
    }
    EXPECT_EQ(1U, packPrefixes.size()) << "one source, one pack-id prefix";
    return counts;
}

// Every number below `events` arrived; the records are copied and read only once the
// logs are enough in number.
bool AllArrived(const FakeZaqService& fake, const std::string& run, uint64_t events) {
    return fake.GetTotals().logs >= events && Tally(fake, run).size() == events;
}

// How the service answers its n-th checked request (from 0); nullopt accepts. A
// faulted answer that records first adds the request's numbers to `duplicated`.
struct Trouble {
    const char* name;
    std::function<std::optional<ZaqAnswer>(size_t n)> answer;
    // The limiter that must show a decrease ("logstore", "region" or none).
    const char* limiter = "";
    bool stalls = false;
};

const Trouble kTroubles[] = {
    {"quota30",
     [](size_t n) -> std::optional<ZaqAnswer> {
         if (n % 10 < 3) {
             return ZaqAnswer::Error(403, "ShardWriteQuotaExceed", "shard quota");
         }
         return std::nullopt;
     },
     "logstore"},
    {"storm5xx",
     [](size_t n) -> std::optional<ZaqAnswer> {
         if (n < 40) {
             return n % 2 == 0 ? ZaqAnswer::Html(502, "<html><body>bad gateway</body></html>")
                               : ZaqAnswer::Error(503, "ServerBusy", "busy");
         }
         return std::nullopt;
     },
     "region"},
    {"resets",
     [](size_t n) -> std::optional<ZaqAnswer> {
         if (n < 30 && n % 3 == 0) {
             ZaqAnswer answer;
             answer.fault = ZaqAnswer::Fault::Reset;
             return answer;
         }
         return std::nullopt;
     }},
    {"noRequestId",
     [](size_t n) -> std::optional<ZaqAnswer> {
         if (n < 30 && n % 3 == 1) {
             ZaqAnswer answer;
             answer.requestId = false;
             return answer;
         }
         return std::nullopt;
     }},
    {"stalls",
     [](size_t n) -> std::optional<ZaqAnswer> {
         if (n < 20 && n % 5 == 2) {
             ZaqAnswer answer;
             answer.fault = ZaqAnswer::Fault::Stall;
             return answer;
         }
         return std::nullopt;
     },
     "",
     true},
    {"recordedThenReset",
     [](size_t n) -> std::optional<ZaqAnswer> {
         if (n < 20 && n % 4 == 1) {
             ZaqAnswer answer;
             answer.fault = n % 8 == 1 ? ZaqAnswer::Fault::Reset : ZaqAnswer::Fault::Stall;
             answer.recordFirst = true;
             return answer;
         }
         return std::nullopt;
     },
     "",
     true},
};

class FlusherZAQDeliveryTest : public ::testing::TestWithParam<size_t> {};

} // namespace

TEST(FlusherZAQDeliveryCleanTest, EveryNumberArrivesOnceSignedAndTagged) {
    gflags::FlagSaver saver;
    FakeZaqService fake;
    Delivery delivery("clean");
    ASSERT_TRUE(delivery.Ready());
    constexpr uint64_t kEvents = 10000;
    delivery.Push(0, kEvents);
    ASSERT_TRUE(WaitUntil([&] { return AllArrived(fake, "clean", kEvents); }, kTimeout))
        << fake.GetTotals().requests << " requests, " << fake.GetTotals().logs << " logs, sender queue "
        << test::QueueProbe::SenderQueue(delivery.mSenderKey).size;
    ASSERT_TRUE(WaitUntil([&] { return delivery.SenderQueueEmpty(); }, kTimeout));
    const std::map<uint64_t, int> counts = Tally(fake, "clean");
    EXPECT_EQ(kEvents, counts.size());
    for (const auto& [number, times] : counts) {
        if (AnswersMayBeReadLate()) {
            EXPECT_LE(1, times) << number;
        } else {
            EXPECT_EQ(1, times) << number;
        }
    }
    const FakeZaqService::Totals totals = fake.GetTotals();
    EXPECT_EQ(0U, totals.badSignatures);
    EXPECT_EQ(0U, totals.rejected);
    EXPECT_EQ(totals.requests, totals.recordedRequests);
}

TEST_P(FlusherZAQDeliveryTest, EveryNumberArrivesUnderTrouble) {
    gflags::FlagSaver saver;
    const Trouble& trouble = kTroubles[GetParam()];
    // Stalled answers end at the client's time-out. It stays long enough that a 200
    // handed out whole is also read on a busy machine: one read too late is a resend
    // of recorded data, which the rows without recordFirst must not show.
    FLAGS_default_http_request_timeout_sec = trouble.stalls ? 5 : 15;
    FakeZaqService fake;
    std::mutex mutex;
    size_t checked = 0;
    std::set<uint64_t> duplicated;
    // Trouble meets one item twice at most: a lone retry late in the run would otherwise
    // fall into the pattern again and again and wait out back-offs of 1, 2, 4, 8 s. Its
    // doubled back-off still shows.
    std::map<uint64_t, int> troubled;
    fake.SetHandler([&](const test::ZaqRequest& request) {
        std::lock_guard<std::mutex> lock(mutex);
        std::optional<ZaqAnswer> answer = trouble.answer(checked++);
        if (answer && !answer->recordFirst && !request.groups.empty() && request.groups[0].logs_size() > 0
            && ++troubled[std::stoull(NumberOf(request.groups[0].logs(0)))] > 2) {
            return std::optional<ZaqAnswer>();
        }
        if (answer && answer->recordFirst) {
            // A resend of a request recorded already is accepted: each is recorded twice
            // at most.
            if (!request.groups.empty() && request.groups[0].logs_size() > 0
                && duplicated.count(std::stoull(NumberOf(request.groups[0].logs(0)))) != 0) {
                return std::optional<ZaqAnswer>();
            }
            for (const auto& group : request.groups) {
                for (const auto& log : group.logs()) {
                    duplicated.insert(std::stoull(NumberOf(log)));
                }
            }
        }
        return answer;
    });
    Delivery delivery(trouble.name, R"({"MinCnt": 100, "TimeoutSecs": 1})");
    ASSERT_TRUE(delivery.Ready());

    std::shared_ptr<ConcurrencyLimiter> limiter;
    if (std::string(trouble.limiter) == "logstore") {
        limiter = GetLogstoreConcurrencyLimiter("proj", "store");
    } else if (std::string(trouble.limiter) == "region") {
        limiter = GetRegionConcurrencyLimiter(FlusherZAQ::GetDefaultRegion());
    }
    std::atomic<bool> sampling{true};
    std::atomic<uint32_t> lowest{limiter ? limiter->GetCurrentLimit() : 0};
    std::thread sampler([&] {
        while (limiter && sampling.load()) {
            lowest = std::min(lowest.load(), limiter->GetCurrentLimit());
            std::this_thread::sleep_for(5ms);
        }
    });

    // 40 requests of 100: the sender queue of 15 lets the others through only as fast as
    // the troubled ones' back-offs end, and every pattern of kTroubles lies within them.
    constexpr uint64_t kEvents = 4000;
    delivery.Push(0, kEvents);
    const bool allArrived = WaitUntil([&] { return AllArrived(fake, trouble.name, kEvents); }, kTimeout);
    const bool drained = WaitUntil([&] { return delivery.SenderQueueEmpty(); }, kTimeout);
    sampling = false;
    sampler.join();
    ASSERT_TRUE(allArrived);
    ASSERT_TRUE(drained);

    std::set<uint64_t> expectedTwice;
    {
        std::lock_guard<std::mutex> lock(mutex);
        expectedTwice = duplicated;
    }
    // The fake records an accepted request once its answer is written, which the agent
    // may have read before: the resend of a request recorded first may be recorded only
    // after the sender queue is empty.
    WaitUntil(
        [&] {
            const std::map<uint64_t, int> counts = Tally(fake, trouble.name);
            return std::all_of(expectedTwice.begin(), expectedTwice.end(), [&](uint64_t number) {
                const auto found = counts.find(number);
                return found != counts.end() && found->second >= 2;
            });
        },
        kTimeout);
    for (const auto& [number, times] : Tally(fake, trouble.name)) {
        if (AnswersMayBeReadLate()) {
            EXPECT_LE(expectedTwice.count(number) != 0 ? 2 : 1, times) << number;
        } else {
            EXPECT_EQ(expectedTwice.count(number) != 0 ? 2 : 1, times) << number;
        }
    }
    // The trouble happened: requests were recorded twice, or went unrecorded.
    if (std::string(trouble.name) == "recordedThenReset") {
        EXPECT_FALSE(expectedTwice.empty());
    } else {
        EXPECT_TRUE(expectedTwice.empty());
        EXPECT_GT(fake.GetTotals().requests, fake.GetTotals().recordedRequests);
    }
    EXPECT_EQ(0U, fake.GetTotals().badSignatures);
    if (limiter) {
        EXPECT_LT(lowest.load(), limiter->GetMaxConcurrency()) << "the limiter stepped down";
        if (std::string(trouble.limiter) == "region") {
            EXPECT_GT(limiter->GetCurrentLimit(), lowest.load()) << "and up again once the storm was over";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Troubles,
                         FlusherZAQDeliveryTest,
                         ::testing::Range<size_t>(0, std::size(kTroubles)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kTroubles[info.param].name; });

// The service takes a request's body and then resets the connection: the body went out
// once, and only the flusher sends it again, after its back-off.
TEST(FlusherZAQDeliveryCleanTest, ABodyTheServiceTookIsPostedOncePerSend) {
    gflags::FlagSaver saver;
    FakeZaqService fake;
    std::atomic<bool> resetting{true};
    fake.SetHandler([&](const test::ZaqRequest&) -> std::optional<ZaqAnswer> {
        if (!resetting.load()) {
            return std::nullopt;
        }
        ZaqAnswer answer;
        answer.fault = ZaqAnswer::Fault::Reset;
        return answer;
    });
    test::LogCapture log(3); // outlives the sink's thread
    Delivery delivery("resetOnce", R"({"MinCnt": 10, "TimeoutSecs": 1})");
    ASSERT_TRUE(delivery.Ready());
    delivery.Push(0, kEventsPerGroup);
    ASSERT_TRUE(WaitUntil([&] { return log.Count({"failed to send request:network error"}) >= 1; }, kTimeout));
    EXPECT_EQ(1U, fake.GetTotals().requests) << "the sink posted the body again at once";
    resetting = false;
    ASSERT_TRUE(WaitUntil([&] { return AllArrived(fake, "resetOnce", kEventsPerGroup); }, kTimeout));
    EXPECT_EQ(2U, fake.GetTotals().requests);
}

// "Unauthorized" tells no limiter: only the items' back-off keeps the retries from
// running at full speed. Each item is tried at most about once a second after its
// first few tries, however long the run lasts.
TEST(FlusherZAQDeliveryCleanTest, UnauthorizedForeverIsRetriedAtMostOnceASecondPerItem) {
    gflags::FlagSaver saver;
    FakeZaqService fake;
    fake.SetHandler([](const test::ZaqRequest&) -> std::optional<ZaqAnswer> {
        return ZaqAnswer::Error(401, "Unauthorized", "denied");
    });
    Delivery delivery("unauthorized", R"({"MinCnt": 10, "TimeoutSecs": 1})");
    ASSERT_TRUE(delivery.Ready());
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return static_cast<size_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
    };
    delivery.Push(0, 50);
    ASSERT_TRUE(fake.WaitForRequests(5, kTimeout));
    // The bound is taken from the time that really passed, at every look. Watched over
    // the items' first three tries (at 0, 1 and 3 s): retries at full speed pass it
    // within milliseconds, whenever they start.
    const size_t items = 5;
    EXPECT_FALSE(WaitUntil([&] { return fake.GetTotals().requests > items * (3 + elapsed()); }, 3s))
        << fake.GetTotals().requests << " requests over " << elapsed() << " s";
    EXPECT_EQ(0U, fake.GetTotals().recordedRequests);
}

// A service that takes every connection and answers none, while the input keeps
// pushing: the queues stay at their capacities, the input is held back, memory stays
// flat; then everything arrives once. The stall lasts until it has shown all that: an
// input that is not held back grows the memory by megabytes a second, and a retry that
// queues an item twice shows on the second round of tries.
TEST(FlusherZAQDeliveryCleanTest, StalledServiceKeepsQueuesAndMemoryBounded) {
    gflags::FlagSaver saver;
    // Only the totals: the service, in this process too, keeps no request it holds.
    FakeZaqService::Options options;
    options.keepRecords = false;
    FakeZaqService fake(options);
    std::atomic<bool> stalled{false};
    std::atomic<size_t> stalledAnswers{0};
    fake.SetHandler([&](const test::ZaqRequest&) -> std::optional<ZaqAnswer> {
        if (!stalled.load()) {
            return std::nullopt;
        }
        stalledAnswers.fetch_add(1);
        ZaqAnswer answer;
        answer.fault = ZaqAnswer::Fault::Stall;
        return answer;
    });
    Delivery delivery("stalled", R"({"MinCnt": 100, "TimeoutSecs": 1})");
    ASSERT_TRUE(delivery.Ready());
    // The agent at work first: threads, connections and buffers made.
    constexpr uint64_t kWarmUp = 2000;
    delivery.Push(0, kWarmUp, 256);
    ASSERT_TRUE(WaitUntil([&] { return fake.GetTotals().logs >= kWarmUp; }, kTimeout));
    // Requests built from now on give up after 1 s.
    delivery.mFlusher->SetRequestTimeoutSecs(1);
    stalled = true;
    const size_t rssStart = RssBytes();
    size_t rssPeak = rssStart;
    std::atomic<uint64_t> pushed{kWarmUp};
    std::atomic<bool> pushing{true};
    std::thread input([&] {
        for (uint64_t n = kWarmUp; pushing.load(); n += 100) {
            delivery.Push(n, 100, 256);
            pushed = n + 100;
        }
    });
    // A warm-up answer read after its time-out on a busy machine is sent again and may
    // be recorded once more before the stall: what counts is the total once the
    // service stalls. The service's one thread writes (and so records) each accepted
    // answer at once, before it takes the request it stalls first.
    EXPECT_TRUE(WaitUntil([&] { return stalledAnswers.load() > 0; }, kTimeout)) << "the service stalled";
    const size_t warmUpLogs = fake.GetTotals().logs;
    const uint64_t refusalsBefore = delivery.mRefusals.load();
    EXPECT_LE(warmUpLogs, kWarmUp + 22 * 100) << "none twice beyond the requests in flight";
    // The stall has shown enough with the sender queue full, the input refused since,
    // and twice as many stalled answers as items fit in the queue and the processing
    // threads: every item, on average, timed out, was put back and was tried again.
    // Memory grown past its bound ends it at once.
    constexpr size_t kSenderQueueCapacity = 15;
    constexpr size_t kMostItems = kSenderQueueCapacity + 2;
    constexpr size_t kRssGrowthBound = 20U << 20;
    const auto shown = [&] {
        return delivery.mMaxSenderQueue.load() >= kSenderQueueCapacity && delivery.mRefusals.load() > refusalsBefore
            && stalledAnswers.load() >= 2 * kMostItems;
    };
    WaitUntil(
        [&] {
            rssPeak = std::max(rssPeak, RssBytes());
            return shown() || (kMeasuresRss && rssPeak - rssStart > kRssGrowthBound);
        },
        kTimeout);
    pushing = false;
    EXPECT_TRUE(shown()) << stalledAnswers.load() << " stalled answers, sender queue at most "
                         << delivery.mMaxSenderQueue.load();
    EXPECT_GT(delivery.mRefusals.load(), refusalsBefore) << "the input was held back";
    EXPECT_EQ(warmUpLogs, fake.GetTotals().logs) << "nothing recorded while the service stalls";
    const auto processQueue = test::QueueProbe::ProcessQueue(delivery.mProcessKey);
    EXPECT_LE(delivery.mMaxProcessQueue.load(), processQueue.capacity);
    EXPECT_LE(delivery.mMaxSenderQueue.load(), kMostItems) << "the ring and at most one item per processing thread";
    if (kMeasuresRss) {
        EXPECT_LE(rssPeak - rssStart, kRssGrowthBound) << "RSS grew by " << ((rssPeak - rssStart) >> 10) << " KiB";
    }

    // Back to a time-out that a busy machine's answers meet, so that none is resent.
    delivery.mFlusher->SetRequestTimeoutSecs(15);
    stalled = false;
    input.join();
    const uint64_t total = pushed.load();
    ASSERT_TRUE(WaitUntil([&] { return fake.GetTotals().logs >= total; }, kTimeout));
    ASSERT_TRUE(WaitUntil([&] { return delivery.SenderQueueEmpty(); }, kTimeout));
    // A request built with the 1 s time-out just before the service recovered may be
    // answered and still read too late on a busy machine, and so sent again: none may
    // be lost, and at most those in flight come twice.
    EXPECT_LE(total, fake.GetTotals().logs) << "none lost";
    EXPECT_LE(fake.GetTotals().logs - warmUpLogs, total - kWarmUp + 22 * 100)
        << "none twice beyond the requests in flight";
}

} // namespace ferrow
