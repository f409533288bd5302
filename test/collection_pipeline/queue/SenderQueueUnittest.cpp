/*
 * Checks one sender queue by itself: a ring of fixed capacity with an extra buffer behind it.
 * Pushes past capacity land in the buffer, a removal moves a buffered item into the ring, and
 * falling to the low watermark with the buffer empty gives feedback. Fetches mark items as sending
 * but leave them in the ring, so cases set them idle to fetch them again. A limit of 0 or more
 * respects not-before times and limiters, while -1 ignores them. Reading the metrics restarts the
 * counters, so a reading covers what happened since the one before.
 */
#include "collection_pipeline/queue/SenderQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "test/collection_pipeline/queue/QueueTestUtil.h"
#include "test/support/FakeWallClock.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using test::CountingFeedback;
using test::MakeContext;
using test::MakeSenderItem;
using test::ReadMetrics;

// Small enough to trace slot by slot; the item numbers expected below depend on it.
constexpr size_t kCapacity = 5;

// Holds the context, the clock and the feedback receiver shared by the cases. The context is named
// after the running case, which keeps the metrics of different cases apart.
class SenderQueueTest : public ::testing::Test {
protected:
    // The receiver is process-wide and cannot be taken back: it must outlive this case,
    // since queues of later cases in the process give feedback to it.
    void SetUp() override {
        // The receiver is static and keeps its count between cases, so it is set to 0 before each
        // one.
        sFeedback.mCalls = 0;
        BoundedSenderQueueInterface::SetFeedback(&sFeedback);
    }

    std::unique_ptr<SenderQueue> MakeQueue(size_t cap = kCapacity) {
        // The watermarks are cap - 1 and cap: with 5 slots the queue stops being valid to push at
        // 5 items and becomes valid again at 4.
        return std::make_unique<SenderQueue>(cap, cap - 1, cap, 1, "flusher-1", *mCtx, mClock.AsClock());
    }
    // Pushes items "0", "1", ... and returns them in push order.
    static std::vector<SenderQueueItem*> Fill(SenderQueue& queue, size_t count, size_t from = 0) {
        // The raw pointers stay usable while the queue holds the items. A push past capacity also
        // returns true, so filling beyond the ring is fine. Passing a different start number keeps
        // the data of several calls distinct.
        std::vector<SenderQueueItem*> items;
        for (size_t i = from; i < from + count; ++i) {
            auto item = MakeSenderItem(std::to_string(i));
            items.push_back(item.get());
            EXPECT_TRUE(queue.Push(std::move(item)));
        }
        return items;
    }
    // The data of every occupied slot in ring order; hands them all out.
    static std::vector<std::string> RingOrder(SenderQueue& queue) {
        std::vector<SenderQueueItem*> items;
        // An item already sending would be left out, so this shows the whole ring only if
        // everything in it is idle.
        queue.GetAvailableItems(items, -1);
        std::vector<std::string> data;
        for (SenderQueueItem* item : items) {
            data.push_back(item->mData);
            // Set idle again so that the helper can be called repeatedly and later fetches still
            // find the items. No limiter units need returning, as the unlimited fetch takes none.
            item->mStatus = SendingStatus::IDLE;
        }
        return data;
    }
    const std::string& Name() const { return mCtx->GetConfigName(); }

    std::unique_ptr<CollectionPipelineContext> mCtx
        = MakeContext(::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::FakeWallClock mClock;
    // Static, so that it outlives the fixture object of each case.
    static inline CountingFeedback sFeedback;
};

// Pushes eight items into five slots and removes five of them one by one, checking at which
// removal the queue opens again.
TEST_F(SenderQueueTest, PastCapacityItemsWaitInTheExtraBufferAndRefillFreedSlots) {
    auto queue = MakeQueue();
    auto items = Fill(*queue, kCapacity + 3);
    // The size counts the ring only; "5", "6" and "7" are in the extra buffer and show in its own
    // gauges.
    EXPECT_EQ(kCapacity, queue->Size());
    EXPECT_FALSE(queue->IsValidToPush());
    auto metrics = ReadMetrics(Name());
    EXPECT_EQ(3U, metrics.gauges["extra_buffer_size"]);
    // Each waiting item holds a single digit, so three items are also three bytes.
    EXPECT_EQ(3U, metrics.gauges["extra_buffer_size_bytes"]);
    EXPECT_EQ(kCapacity, metrics.gauges["queue_size"]);
    // Counted at the push, wherever the item lands, so the buffered ones are included.
    EXPECT_EQ(kCapacity + 3, metrics.counters["in_items_total"]);

    // Each removal refills the freed slot from the extra buffer: still full, no feedback.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(queue->Remove(items[i]));
        EXPECT_EQ(kCapacity, queue->Size());
        EXPECT_FALSE(queue->IsValidToPush());
    }
    EXPECT_EQ(0, sFeedback.mCalls);
    EXPECT_EQ(0U, ReadMetrics(Name()).gauges["extra_buffer_size"]);
    // Removing "0" moves the read cursor on before "5" takes the freed slot, so "5" comes last
    // rather than first. The same happens for "6" and "7", and push order is kept.
    EXPECT_EQ((std::vector<std::string>{"3", "4", "5", "6", "7"}), RingOrder(*queue));

    // With the extra buffer empty, reaching the low watermark gives the one feedback.
    EXPECT_TRUE(queue->Remove(items[3]));
    EXPECT_TRUE(queue->IsValidToPush());
    EXPECT_EQ(1, sFeedback.mCalls);
    EXPECT_TRUE(queue->Remove(items[4]));
    // Going from 4 to 3 crosses no watermark, since the queue was already valid to push.
    EXPECT_EQ(1, sFeedback.mCalls);
    metrics = ReadMetrics(Name());
    // The three earlier removals went into the reading that checked the empty extra buffer,
    // leaving the two made after it.
    EXPECT_EQ(2U, metrics.counters["out_items_total"]) << "since the last reading";
    EXPECT_EQ(3U, metrics.gauges["queue_size"]);
    EXPECT_EQ(1U, metrics.gauges["valid_to_push_status"]);
}

// Walks the ring by hand. "0", "1" and "2" take slots 0 to 2, and removing "1" leaves a hole in
// slot 1 that "3" fills.
TEST_F(SenderQueueTest, HolesAreFilledFirstAndTheReadCursorSkipsThem) {
    auto queue = MakeQueue();
    auto items = Fill(*queue, 3);
    ASSERT_TRUE(queue->Remove(items[1]));
    auto filler = Fill(*queue, 1, 3);
    EXPECT_EQ((std::vector<std::string>{"0", "3", "2"}), RingOrder(*queue)) << "the hole took the new item";

    // Removing the first item with a hole behind it moves the read cursor past both: the
    // next item goes behind "2", not into the freed slots.
    ASSERT_TRUE(queue->Remove(filler[0]));
    ASSERT_TRUE(queue->Remove(items[0]));
    Fill(*queue, 1, 4);
    EXPECT_EQ((std::vector<std::string>{"2", "4"}), RingOrder(*queue));
    // The ring wraps: capacity items fit again without the extra buffer.
    Fill(*queue, kCapacity - 2, 5);
    EXPECT_EQ(kCapacity, queue->Size());
    EXPECT_EQ(0U, ReadMetrics(Name()).gauges["extra_buffer_size"]);
    EXPECT_EQ((std::vector<std::string>{"2", "4", "5", "6", "7"}), RingOrder(*queue));
}

// Covers a null pointer, an item the queue has never seen and one it owns but has not yet moved
// into the ring.
TEST_F(SenderQueueTest, RemovingAnItemNotHeldChangesNothing) {
    auto queue = MakeQueue(2);
    auto held = Fill(*queue, 2);
    auto extra = Fill(*queue, 1, 2);
    auto stranger = MakeSenderItem("stranger");
    // Also restarts the counters, so the reading after the failed removals reflects those alone.
    const auto before = ReadMetrics(Name());
    EXPECT_FALSE(queue->Remove(nullptr));
    EXPECT_FALSE(queue->Remove(stranger.get()));
    EXPECT_FALSE(queue->Remove(extra[0])) << "still in the extra buffer";
    const auto after = ReadMetrics(Name());
    EXPECT_EQ(0U, after.counters.at("out_items_total"));
    EXPECT_EQ(before.gauges, after.gauges);
    EXPECT_EQ(2U, queue->Size());
    // Shows that the refused removals did not disturb the items really held.
    EXPECT_TRUE(queue->Remove(held[0]));
}

// Items leave this queue through Remove, after a fetch; Pop reports false and leaves the pointer
// alone even with an idle item present.
TEST_F(SenderQueueTest, IsNeverPopped) {
    auto queue = MakeQueue();
    Fill(*queue, 1);
    std::unique_ptr<SenderQueueItem> item;
    EXPECT_FALSE(queue->Pop(item));
    EXPECT_EQ(nullptr, item);
}

// Runs a table of fetches, each on a fresh queue with a concurrency limiter of limit 3, and
// compares the items, the limiter's count and the counters. A fetch on a non-empty queue counts as
// valid even if it hands out nothing, as the row with limit 0 shows.
TEST_F(SenderQueueTest, FetchHandsOutIdleItemsUnderTheLimiters) {
    // What a row's prepare step may change before the fetch under test.
    struct Setup {
        SenderQueue& queue;
        std::vector<SenderQueueItem*> items;
        std::shared_ptr<ConcurrencyLimiter> limiter;
    };
    // inFlight is the limiter's count after the fetch and includes units that prepare took. The
    // remaining numbers are counter values from that one fetch.
    struct Case {
        const char* what;
        size_t items;
        // Runs after the items were pushed, before the fetch.
        std::function<void(Setup&)> prepare;
        int32_t limit;
        std::vector<std::string> handedOut;
        uint32_t inFlight;
        uint64_t fetched;
        uint64_t validFetches;
        uint64_t rateRejects;
        uint64_t limiterRejects;
    } cases[] = {
        {"limit 0", 1, nullptr, 0, {}, 0, 0, 1, 0, 0},
        {"limit 5 with a sending item before two idle ones",
         3,
         [](Setup& s) { s.items[0]->mStatus = SendingStatus::SENDING; },
         5,
         {"1", "2"},
         2,
         2,
         1,
         0,
         0},
        {"a rate limiter over its byte count refuses",
         2,
         [](Setup& s) {
             // The first fetch starts at 0 bytes, so it is admitted whatever the item's size and
             // brings the count to 1000. With the clock standing still, the fetch under test finds
             // 1000 over 100 and refuses.
             s.queue.SetRateLimiter(100);
             s.items[0]->mRawSize = 1000;
             std::vector<SenderQueueItem*> first;
             s.queue.GetAvailableItems(first, 1);
             ASSERT_EQ(1U, first.size());
             first[0]->mStatus = SendingStatus::IDLE;
             // Returns the unit taken by the preparing fetch, so that the expected count is 0 and
             // the refusal can come only from the rate limiter.
             first[0]->ReleaseLimiterUnits();
         },
         5,
         {},
         0,
         0,
         1,
         1,
         0},
        {"a concurrency limiter at its limit refuses",
         2,
         [](Setup& s) {
             // Takes all three units without any item, leaving the limiter full. Two items are
             // idle, but the expected reject count is 1: it is counted for the fetch, not for each
             // item.
             for (uint32_t i = 0; i < s.limiter->GetCurrentLimit(); ++i) {
                 s.limiter->PostPop();
             }
         },
         5,
         {},
         3,
         0,
         1,
         0,
         1},
        {"the unlimited mode touches no limiter and counts every occupied slot",
         3,
         [](Setup& s) {
             // Both limiters would refuse a limited fetch or soon stop it. The unlimited one still
             // hands out "0" and "2", while the fetched count of 3 includes the sending item.
             s.queue.SetRateLimiter(1);
             s.items[1]->mStatus = SendingStatus::SENDING;
             for (uint32_t i = 0; i < s.limiter->GetCurrentLimit(); ++i) {
                 s.limiter->PostPop();
             }
         },
         -1,
         {"0", "2"},
         3,
         3,
         1,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row's index makes the name unique, so no row reads the metrics of another.
        auto ctx = MakeContext(Name() + "-" + std::to_string(&c - cases));
        SenderQueue queue(kCapacity, kCapacity - 1, kCapacity, 1, "flusher-1", *ctx, mClock.AsClock());
        Setup setup{queue, Fill(queue, c.items), std::make_shared<ConcurrencyLimiter>("test", 3)};
        // The map key supplies the counter's name, logstore_reject_times_total, read at the end of
        // the loop.
        queue.SetConcurrencyLimiters({{"logstore", setup.limiter}});
        if (c.prepare) {
            c.prepare(setup);
        }
        // Discards what the pushes and prepare counted; without it a preparing fetch would make
        // fetch_times_total 2.
        ReadMetrics(ctx->GetConfigName());
        std::vector<SenderQueueItem*> items;
        queue.GetAvailableItems(items, c.limit);
        std::vector<std::string> handedOut;
        for (SenderQueueItem* item : items) {
            handedOut.push_back(item->mData);
            EXPECT_EQ(SendingStatus::SENDING, item->mStatus.load());
        }
        EXPECT_EQ(c.handedOut, handedOut);
        EXPECT_EQ(c.inFlight, setup.limiter->GetInSendingCount());
        auto counters = ReadMetrics(ctx->GetConfigName()).counters;
        EXPECT_EQ(1U, counters["fetch_times_total"]);
        EXPECT_EQ(c.fetched, counters["fetched_items_total"]);
        EXPECT_EQ(c.validFetches, counters["valid_fetch_times_total"]);
        EXPECT_EQ(c.rateRejects, counters["rate_reject_times_total"]);
        EXPECT_EQ(c.limiterRejects, counters["logstore_reject_times_total"]);
    }
}

// The byte count is checked before an item is added to it, so a second can run over its maximum by
// up to one item.
TEST_F(SenderQueueTest, RateLimiterAdmitsAgainInTheNextSecond) {
    auto queue = MakeQueue();
    auto items = Fill(*queue, 3);
    for (SenderQueueItem* item : items) {
        item->mRawSize = 50;
    }
    queue->SetRateLimiter(100);
    std::vector<SenderQueueItem*> fetched;
    queue->GetAvailableItems(fetched, 5);
    EXPECT_EQ(3U, fetched.size()) << "0, 50 and 100 bytes so far: a count equal to the maximum still admits";
    for (SenderQueueItem* item : fetched) {
        item->mStatus = SendingStatus::IDLE;
    }
    // A fetch appends, so the old pointers must go for the vector to show the next result alone.
    fetched.clear();
    ReadMetrics(Name());
    queue->GetAvailableItems(fetched, 5);
    EXPECT_TRUE(fetched.empty()) << "150 bytes in this second";
    EXPECT_EQ(1U, ReadMetrics(Name()).counters["rate_reject_times_total"]);

    // A new second starts with a fresh count, so the same 150 bytes pass again.
    mClock.Advance(1s);
    queue->GetAvailableItems(fetched, 5);
    EXPECT_EQ(3U, fetched.size());
}

// A put-back item waits out its not-before time in a limited fetch, without holding up
// the items behind it; the fetch at exit takes it whatever the time.
TEST_F(SenderQueueTest, LimitedFetchPassesOverItemsBeforeTheirNotBeforeTime) {
    auto queue = MakeQueue();
    auto items = Fill(*queue, 3);
    // Two seconds ahead, so the first item in the ring is the one that has to wait.
    items[0]->mNotBefore = mClock.Now() + 2s;
    items[2]->mNotBefore = mClock.Now(); // due now
    auto fetchData = [&](int32_t limit) {
        std::vector<SenderQueueItem*> fetched;
        queue->GetAvailableItems(fetched, limit);
        std::vector<std::string> data;
        for (SenderQueueItem* item : fetched) {
            data.push_back(item->mData);
            // Set idle again so that the next limit is tried on the same three items.
            item->mStatus = SendingStatus::IDLE;
        }
        return data;
    };
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), fetchData(5));
    EXPECT_EQ((std::vector<std::string>{"1"}), fetchData(1)) << "the waiting item takes no share of the limit";
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), fetchData(-1));
    // Brings the clock exactly to the first item's time, which already counts as due.
    mClock.Advance(2s);
    EXPECT_EQ((std::vector<std::string>{"0", "1", "2"}), fetchData(5)) << "order unchanged once it is due";
}

// Checks how limiter names become counter names, then that a rate of 0 and an empty limiter map do
// different things: the first changes nothing, the second takes the limiters away.
TEST_F(SenderQueueTest, LimiterMapAndRateSettings) {
    auto queue = MakeQueue();
    auto region = std::make_shared<ConcurrencyLimiter>("region", 1);
    auto other = std::make_shared<ConcurrencyLimiter>("other", 1);
    // The three entries differ on purpose: "region" gets the usual suffix, "other_reject" is used
    // as the counter name unchanged, and the null limiter gets no counter.
    queue->SetConcurrencyLimiters({{"region", region}, {"other_reject", other}, {"project", nullptr}});
    std::vector<std::string> counters;
    {
        test::MetricSnapshot snapshot;
        counters = test::MetricSnapshot::ValueNames(*test::FindRecord(snapshot, Name()));
    }
    EXPECT_EQ((std::vector<std::string>{"in_items_total",
                                        "in_size_bytes",
                                        "out_items_total",
                                        "rate_reject_times_total",
                                        "fetch_times_total",
                                        "valid_fetch_times_total",
                                        "fetched_items_total",
                                        "other_reject",
                                        "region_reject_times_total",
                                        "total_delay_ms"}),
              counters);

    // A rate of 0 keeps the rate limiter there is.
    queue->SetRateLimiter(1);
    queue->SetRateLimiter(0);
    auto items = Fill(*queue, 2);
    items[0]->mRawSize = 2;
    // Takes away the limiters of limit 1. Left in place, they too would stop the second item, and
    // the check below would prove nothing about the rate.
    queue->SetConcurrencyLimiters({});
    std::vector<SenderQueueItem*> fetched;
    queue->GetAvailableItems(fetched, 5);
    EXPECT_EQ(1U, fetched.size()) << "2 bytes over the budget of 1 stop the second item";
}

} // namespace
} // namespace ferrow
