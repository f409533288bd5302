#include "collection_pipeline/batch/Batcher.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "test/support/AlarmCapture.h"
#include "test/support/BlockGroup.h"
#include "test/support/FakeWallClock.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/TestPlugins.h"
#include "test/support/LongCase.h"

DECLARE_int64(batcher_max_held_bytes);

namespace ferrow {

namespace {

// 2023-11-14 22:13:20 UTC: minute 28333333, 20 s into it.
constexpr int64_t kStart = 1700000000;

// A flusher owning a batcher as real flushers do; its Flush finishes into mFlushed.
template <typename T>
class BatchingFlusher : public test::TestFlusher {
public:
    BatchingFlusher(const WallClock& clock, TimeoutFlushManager* manager) : mBatcher(clock, manager) {}
    bool Flush(size_t key) override {
        mBatcher.FlushQueue(key, mFlushed);
        return true;
    }

    Batcher<T> mBatcher;
    BatchedEventsList mFlushed;
};

// Everything one scenario needs: a clock, a timeout flush manager on it and a flusher
// whose batcher runs on both, bound to a context of its own.
template <typename T = EventBatchStatus>
struct Rig {
    // `batcherClock`, when given, is the batcher's alone; the rig's clock drives the rest.
    explicit Rig(const std::string& id, const WallClock& batcherClock = nullptr)
        : manager(clock.AsClock()), flusher(batcherClock ? batcherClock : clock.AsClock(), &manager) {
        context.SetConfigName("batch-cfg");
        context.SetProjectName("proj");
        flusher.SetContext(context);
        flusher.SetPluginID(id);
    }
    void Init(DefaultFlushStrategyOptions options, bool groupBatch = false, const Json::Value& config = Json::Value()) {
        flusher.mBatcher.Init(config, &flusher, options, groupBatch);
    }
    void Advance(int64_t seconds) { clock.Advance(std::chrono::seconds(seconds)); }

    test::FakeWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
    TimeoutFlushManager manager;
    CollectionPipelineContext context;
    BatchingFlusher<T> flusher;
};

// `events` log events of `contentSize` bytes each, stamped `timestamp`, tagged `tag`.
PipelineEventGroup LogGroup(size_t events, size_t contentSize = 10, const std::string& tag = "a",
                            int64_t timestamp = kStart) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.SetTag(StringView("tag"), StringView(tag));
    const std::string content(contentSize, 'x');
    for (size_t i = 0; i < events; ++i) {
        LogEvent* event = group.AddLogEvent();
        event->SetContent(StringView("c"), StringView(content));
        event->SetTimestamp(timestamp);
    }
    return group;
}

PipelineEventGroup MetricGroup(int64_t timestamp) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.SetTag(StringView("tag"), StringView("m"));
    MetricEvent* event = group.AddMetricEvent();
    event->SetName("m");
    event->SetValue(UntypedSingleValue{1.0});
    event->SetTimestamp(timestamp);
    return group;
}

// Events per batch of each list, in order.
std::vector<std::vector<size_t>> Shape(const std::vector<BatchedEventsList>& lists) {
    std::vector<std::vector<size_t>> shape;
    for (const auto& list : lists) {
        shape.emplace_back();
        for (const auto& batch : list) {
            shape.back().push_back(batch.mEvents.size());
        }
    }
    return shape;
}

std::vector<size_t> Shape(const BatchedEventsList& list) {
    std::vector<size_t> shape;
    for (const auto& batch : list) {
        shape.push_back(batch.mEvents.size());
    }
    return shape;
}

// The batcher's eight metrics as a snapshot collects them (counters since the last one).
struct BatcherMetrics {
    uint64_t inEvents = 0;
    uint64_t inSize = 0;
    uint64_t outEvents = 0;
    uint64_t eventBatches = 0;
    uint64_t bufferedGroups = 0;
    uint64_t bufferedEvents = 0;
    uint64_t bufferedSize = 0;

    bool operator==(const BatcherMetrics&) const = default;
};

std::ostream& operator<<(std::ostream& out, const BatcherMetrics& m) {
    return out << "in " << m.inEvents << "/" << m.inSize << " out " << m.outEvents << " batches " << m.eventBatches
               << " buffered " << m.bufferedGroups << "/" << m.bufferedEvents << "/" << m.bufferedSize;
}

BatcherMetrics Metrics(const std::string& pluginId) {
    test::MetricSnapshot snapshot;
    const MetricsRecordSnapshot* record = snapshot.Find("component", "flusher_plugin_id", pluginId);
    if (record == nullptr) {
        ADD_FAILURE() << "no batcher record for " << pluginId;
        return {};
    }
    EXPECT_EQ((std::vector<std::string>{"in_events_total", "in_size_bytes", "out_events_total", "total_add_time_ms"}),
              test::MetricSnapshot::ValueNames(*record));
    auto gauge = [&](const char* name) { return test::MetricSnapshot::IntGaugeValue(*record, name).value_or(~0ULL); };
    auto counter = [&](const char* name) { return test::MetricSnapshot::CounterValue(*record, name).value_or(~0ULL); };
    return {counter("in_events_total"),
            counter("in_size_bytes"),
            counter("out_events_total"),
            gauge("event_batches_total"),
            gauge("buffered_groups_total"),
            gauge("buffered_events_total"),
            gauge("buffered_size_bytes")};
}

constexpr DefaultFlushStrategyOptions kFileOptions{4294967295U, 0, 0, 0};

// Two events of 10 bytes each at `offset` (moved past them), in a new range of `file`.
PipelineEventGroup RangeBlock(const std::shared_ptr<ExactlyOnceFileState>& file, uint64_t& offset, bool endsFile = false) {
    PipelineEventGroup group = LogGroup(2, 100);
    for (size_t i = 0; i < 2; ++i, offset += 10) {
        group.MutableEvents()[i].Cast<LogEvent>().SetPosition(offset, 10);
    }
    auto checkpoint = std::make_shared<RangeCheckpoint>();
    checkpoint->fbKey = 1;
    checkpoint->file = file;
    checkpoint->endsFile = endsFile;
    group.SetExactlyOnceCheckpoint(std::move(checkpoint));
    return group;
}

} // namespace

TEST(BatcherTest, GroupsAtMostTheMinimumSizeStayOpenLargerOnesAreCutAtOnce) {
    struct Row {
        const char* name;
        // Minimum size relative to the group's data size.
        int64_t minSizeDelta;
        std::vector<std::vector<size_t>> handedOut;
        uint64_t eventBatches;
    };
    const Row rows[] = {
        {"size equal to the minimum: per event, stays open", 0, {}, 1},
        {"one byte more than the minimum: large group, one batch", -1, {{3}}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<> rig(row.name);
        PipelineEventGroup group = LogGroup(3);
        const size_t size = group.DataSize();
        rig.Init({1000000, static_cast<uint32_t>(static_cast<int64_t>(size) + row.minSizeDelta), 0, 3});
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(std::move(group), res);
        EXPECT_EQ(row.handedOut, Shape(res));
        const bool open = row.handedOut.empty();
        EXPECT_EQ((BatcherMetrics{3, size, open ? 0U : 3U, row.eventBatches, open ? 1U : 0U, open ? 3U : 0U,
                                  open ? size : 0U}),
                  Metrics(row.name));
        if (!open) {
            EXPECT_EQ(size, res[0][0].mSizeBytes) << "a batch of one whole group has the group's size";
        }
    }
}

TEST(BatcherTest, OverTheHeldBytesLimitTheOldestOpenBatchesFinishFirst) {
    // Three tag sets of about 1,100 bytes each, opened in turn, under a limit of 3,000:
    // the third one's events push the oldest batch out, long before its time-out.
    struct Case {
        const char* name;
        bool groupBatch;
        std::vector<std::vector<size_t>> atTheThird;
        // The batches still open, in any order.
        std::multiset<size_t> leftOpen;
    };
    const Case cases[] = {
        {"each batch by itself", false, {{1}}, {2, 3}},
        {"through the group queue, which leaves once large enough", true, {{1, 2}}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gflags::FlagSaver saver;
        FLAGS_batcher_max_held_bytes = 3000;
        Rig<> rig(c.name);
        rig.Init({1U << 20, 2000, 0, 60}, c.groupBatch);
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(LogGroup(1, 1000, "a"), res);
        rig.flusher.mBatcher.Add(LogGroup(2, 480, "b"), res);
        EXPECT_TRUE(res.empty());
        rig.flusher.mBatcher.Add(LogGroup(3, 300, "c"), res);
        EXPECT_EQ(c.atTheThird, Shape(res));
        std::vector<BatchedEventsList> rest;
        rig.flusher.mBatcher.FlushAll(rest);
        std::multiset<size_t> open;
        for (const std::vector<size_t>& list : Shape(rest)) {
            open.insert(list.begin(), list.end());
        }
        EXPECT_EQ(c.leftOpen, open);
        EXPECT_EQ(0U, Metrics(c.name).bufferedSize);
    }
}

TEST(BatcherTest, CountSizeAndAgeCloseBatches) {
    // The count closes an open batch at exactly the minimum count.
    {
        SCOPED_TRACE("count at exactly 4000");
        Rig<> rig("count");
        rig.Init({8738133, 524288, 4000, 3});
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(LogGroup(3999), res);
        EXPECT_TRUE(res.empty());
        rig.flusher.mBatcher.Add(LogGroup(2), res);
        EXPECT_EQ((std::vector<std::vector<size_t>>{{4000}}), Shape(res));
        const BatcherMetrics m = Metrics("count");
        EXPECT_EQ(4000U, m.outEvents);
        EXPECT_EQ(1U, m.bufferedEvents);
        EXPECT_EQ(1U, m.bufferedGroups);
    }
    // A large group is cut by the maximum size only: the count is not asked there.
    {
        SCOPED_TRACE("large group cut at the maximum size");
        Rig<> rig("max");
        PipelineEventGroup one = LogGroup(1, 100);
        const uint32_t eventSize = static_cast<uint32_t>(one.GetEvents()[0]->DataSize());
        rig.Init({eventSize * 4, 0, 2, 3});
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(LogGroup(10, 100), res);
        EXPECT_EQ((std::vector<std::vector<size_t>>{{4}, {4}, {2}}), Shape(res));
        EXPECT_EQ((BatcherMetrics{10, 72 + 4 + 10 * eventSize, 10, 0, 0, 0, 0}), Metrics("max"));
    }
    // The file flusher's settings: every event is a batch of its own.
    {
        SCOPED_TRACE("file flusher settings");
        Rig<> rig("file");
        rig.Init(kFileOptions);
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(LogGroup(3), res);
        EXPECT_EQ((std::vector<std::vector<size_t>>{{1}, {1}, {1}}), Shape(res));
        rig.flusher.mBatcher.Add(PipelineEventGroup(std::make_shared<SourceBuffer>()), res);
        EXPECT_EQ(3U, res.size()) << "a group without events hands out nothing";
        EXPECT_EQ(0U, Metrics("file").eventBatches) << "no item outlives its group";
    }
    // Handed out while cut: the same batches in the same order, never all at once.
    {
        SCOPED_TRACE("file flusher settings, handed out");
        Rig<> rig("file-handed");
        rig.Init(kFileOptions);
        PipelineEventGroup group = LogGroup(200);
        const size_t size = group.DataSize();
        std::vector<const PipelineEvent*> sent;
        for (const auto& event : group.GetEvents()) {
            sent.push_back(event.Get());
        }
        std::vector<const PipelineEvent*> seen;
        std::vector<size_t> handOuts;
        const auto take = [&](std::vector<BatchedEventsList>& lists) {
            handOuts.push_back(lists.size());
            for (const auto& list : lists) {
                ASSERT_EQ(1U, list.size());
                ASSERT_EQ(1U, list[0].mEvents.size());
                seen.push_back(list[0].mEvents[0].Get());
            }
        };
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(std::move(group), res, take);
        take(res);
        const size_t run = Batcher<EventBatchStatus>::kHandOutLists;
        EXPECT_EQ((std::vector<size_t>{run, run, run, 200 - 3 * run}), handOuts);
        EXPECT_EQ(sent, seen);
        EXPECT_EQ((BatcherMetrics{200, size, 200, 0, 0, 0, 0}), Metrics("file-handed"));
    }
    // The hand-out serializes outside the lock: another thread's calls go on meanwhile.
    {
        SCOPED_TRACE("file flusher settings, another thread adds during a hand-out");
        Rig<> rig("file-handed-parallel");
        rig.Init(kFileOptions);
        Batcher<EventBatchStatus>& batcher = rig.flusher.mBatcher;
        size_t handed = 0;
        std::vector<BatchedEventsList> other;
        // Outside the hand-out: a call held up by it must be waited for after Add.
        std::future<void> adding;
        const auto take = [&](std::vector<BatchedEventsList>& lists) {
            handed += lists.size();
            if (adding.valid()) {
                return;
            }
            adding = std::async(std::launch::async, [&] {
                batcher.Add(LogGroup(1, 10, "b"), other);
                BatchedEventsList flushed;
                batcher.FlushQueue(12345, flushed);
            });
            EXPECT_EQ(std::future_status::ready, adding.wait_for(std::chrono::seconds(30)))
                << "held up by the hand-out";
        };
        std::vector<BatchedEventsList> res;
        batcher.Add(LogGroup(200), res, take);
        adding.wait();
        take(res);
        EXPECT_EQ(200U, handed);
        EXPECT_EQ((std::vector<std::vector<size_t>>{{1}}), Shape(other));
        EXPECT_EQ(201U, Metrics("file-handed-parallel").outEvents);
    }
    // Age: an open batch closes when an event arrives after the time-out.
    {
        SCOPED_TRACE("age");
        Rig<> rig("age");
        rig.Init({8738133, 524288, 4000, 3});
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(LogGroup(2), res);
        rig.Advance(2);
        rig.flusher.mBatcher.Add(LogGroup(1), res);
        EXPECT_TRUE(res.empty()) << "2 s old, time-out 3";
        rig.Advance(1);
        rig.flusher.mBatcher.Add(LogGroup(1), res);
        EXPECT_EQ((std::vector<std::vector<size_t>>{{3}}), Shape(res));
    }
}

// A time-out of 0 cuts every event off, whenever the clock's second turns: the batch's
// create time and the age it is asked for come from one reading, taken again after a
// hand-out. Here every reading is a second after the one before.
TEST(BatcherTest, ATimeOutOfZeroCutsEveryEventWhileTheClockTurns) {
    struct Row {
        const char* name;
        DefaultFlushStrategyOptions options;
        size_t events;
        bool handOut;
        std::vector<std::vector<size_t>> shape;
    };
    const std::vector<std::vector<size_t>> ones(200, std::vector<size_t>{1});
    const Row rows[] = {
        {"a large group cut at once", kFileOptions, 3, false, {{1}, {1}, {1}}},
        {"a large group handed out as it is cut", kFileOptions, 200, true, ones},
        {"a small group held open", {8738133, 524288, 4000, 0}, 3, false, {{1}, {1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::FakeWallClock turning{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
        Rig<> rig(std::string("turning-") + row.name, [&turning] {
            turning.Advance(std::chrono::seconds(1));
            return turning.Now();
        });
        rig.Init(row.options);
        std::vector<BatchedEventsList> res;
        std::vector<BatchedEventsList> handed;
        const auto take = [&](std::vector<BatchedEventsList>& lists) {
            std::move(lists.begin(), lists.end(), std::back_inserter(handed));
        };
        if (row.handOut) {
            rig.flusher.mBatcher.Add(LogGroup(row.events), res, take);
        } else {
            rig.flusher.mBatcher.Add(LogGroup(row.events), res);
        }
        take(res);
        EXPECT_EQ(row.shape, Shape(handed));
    }
}

// A small group (a read of a few lines) gives its strings to the batch, which copies
// them into one block of its own sized to them, and its buffer goes with the group; a
// large group's buffer is held whole, once however many groups of it join.
TEST(BatcherTest, SmallGroupsAreCopiedIntoTheBatchLargeOnesHeld) {
    Rig<> rig("buffers");
    rig.Init({8738133, 524288, 4000, 3});
    std::vector<BatchedEventsList> res;
    std::vector<std::shared_ptr<SourceBuffer>> smallBuffers;
    {
        PipelineEventGroup first = LogGroup(1, 10, "same");
        first.SetMetadata(EventGroupMetaKey::SOURCE_ID, StringView("pack"));
        PipelineEventGroup second = LogGroup(2, 10, "same");
        second.SetMetadata(EventGroupMetaKey::SOURCE_ID, StringView("pack"));
        PipelineEventGroup raw(std::make_shared<SourceBuffer>());
        raw.SetTag(StringView("tag"), StringView("same"));
        raw.SetMetadata(EventGroupMetaKey::SOURCE_ID, StringView("pack"));
        RawEvent* rawEvent = raw.AddRawEvent();
        rawEvent->SetContent(StringView("raw line"));
        rawEvent->SetTimestamp(kStart);
        for (const PipelineEventGroup* group : {&first, &second, &raw}) {
            smallBuffers.push_back(group->GetSourceBuffer());
        }
        rig.flusher.mBatcher.Add(std::move(first), res);
        rig.flusher.mBatcher.Add(std::move(second), res);
        rig.flusher.mBatcher.Add(std::move(raw), res);
    }
    PipelineEventGroup big = LogGroup(1, 20000, "big");
    big.SetMetadata(EventGroupMetaKey::SOURCE_ID, StringView("bigpack"));
    // A second group on the large one's buffer adds no hold of its own.
    PipelineEventGroup onBig(big.GetSourceBuffer());
    onBig.SetTag(StringView("tag"), StringView("big"));
    onBig.SetMetadata(EventGroupMetaKey::SOURCE_ID, StringView("bigpack"));
    LogEvent* onBigEvent = onBig.AddLogEvent();
    onBigEvent->SetContent(StringView("c"), StringView("y"));
    onBigEvent->SetTimestamp(kStart);
    const std::shared_ptr<SourceBuffer> bigBuffer = big.GetSourceBuffer();
    rig.flusher.mBatcher.Add(std::move(big), res);
    rig.flusher.mBatcher.Add(std::move(onBig), res);
    for (const auto& buffer : smallBuffers) {
        EXPECT_EQ(1, buffer.use_count()) << "no batch holds a small group's buffer";
    }
    rig.flusher.mBatcher.FlushAll(res);
    ASSERT_EQ(2U, res.size()) << ::testing::PrintToString(Shape(res));
    const BatchedEvents& small = res[0][0].mEvents.size() == 4 ? res[0][0] : res[1][0];
    const BatchedEvents& large = res[0][0].mEvents.size() == 4 ? res[1][0] : res[0][0];

    ASSERT_EQ(1U, small.mSourceBuffers.size());
    const SourceBuffer& copies = *small.mSourceBuffers[0];
    // One block per group: the tags "tag"/"same" and the prefix "pack" with the first
    // group, then each log's "c" and ten bytes, each string 8-aligned with its NUL.
    EXPECT_EQ(3U, copies.GetBlockCount());
    EXPECT_EQ((8 + 8 + 8 + 8 + 16) + 2 * (8 + 16) + 16, copies.GetAllocatedBytes());
    std::vector<std::string> contents;
    for (const auto& event : small.mEvents) {
        if (event.Is<RawEvent>()) {
            contents.emplace_back(event.Cast<RawEvent>().GetContent());
            continue;
        }
        const LogEvent& log = event.Cast<LogEvent>();
        EXPECT_FALSE(copies.FindBlock(log.GetContent(StringView("c")).data()).empty());
        contents.emplace_back(log.GetContent(StringView("c")));
    }
    const std::string ten(10, 'x');
    EXPECT_EQ((std::vector<std::string>{ten, ten, ten, "raw line"}), contents);
    EXPECT_EQ("pack", std::string(small.mPackIdPrefix));
    EXPECT_EQ("same", std::string(small.mTags.Get(StringView("tag"))));
    EXPECT_FALSE(copies.FindBlock(small.mPackIdPrefix.data()).empty());

    EXPECT_EQ((std::vector<std::shared_ptr<SourceBuffer>>{bigBuffer}), large.mSourceBuffers);
    EXPECT_EQ("bigpack", std::string(large.mPackIdPrefix));
    EXPECT_EQ(6U, Metrics("buffers").outEvents);
}

using Range = std::pair<uint64_t, uint64_t>; // offset, length

// The file ranges the batches' exactly-once checkpoints carry, in hand-out order.
std::vector<Range> RangesOf(const std::vector<BatchedEventsList>& res) {
    std::vector<Range> ranges;
    for (const auto& list : res) {
        for (const auto& batch : list) {
            ranges.emplace_back(batch.mExactlyOnceCheckpoint->data.read_offset(),
                                batch.mExactlyOnceCheckpoint->data.read_length());
        }
    }
    return ranges;
}

// A batch carrying an exactly-once checkpoint covers one forward file range of one
// reader: a block that goes back (the file was cut and read from its start), another
// reader's block or a replayed range closes it.
TEST(BatcherTest, AnExactlyOnceBatchCoversOneForwardRangeOfOneReader) {
    struct Block {
        uint64_t offset;
        QueueKey queue;
        bool replayed;
    };
    struct Row {
        const char* name;
        Block first;
        Block second;
        std::vector<Range> ranges;
    };
    const Row rows[] = {
        {"the next block", {0, 1, false}, {10, 1, false}, {{0, 20}}},
        {"a block after dropped lines", {0, 1, false}, {30, 1, false}, {{0, 40}}},
        {"the file cut and read from its start", {5000, 1, false}, {0, 1, false}, {{5000, 10}, {0, 10}}},
        {"another reader's block", {0, 1, false}, {10, 2, false}, {{0, 10}, {10, 10}}},
        {"a replayed range", {0, 1, true}, {10, 1, false}, {{0, 10}, {10, 10}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<> rig(row.name);
        rig.Init({8738133, 524288, 4000, 3});
        std::vector<BatchedEventsList> res;
        for (const Block& block : {row.first, row.second}) {
            PipelineEventGroup group = test::MakeBlockGroup(StringView("0123456789"), block.offset);
            auto checkpoint = std::make_shared<RangeCheckpoint>();
            checkpoint->fbKey = block.queue;
            if (block.replayed) {
                checkpoint->data.set_hash_key("H0");
            }
            group.SetExactlyOnceCheckpoint(checkpoint);
            rig.flusher.mBatcher.Add(std::move(group), res);
        }
        rig.flusher.mBatcher.FlushAll(res);
        const std::vector<Range> ranges = RangesOf(res);
        EXPECT_EQ(row.ranges, ranges);
    }
}

// One exactly-once group cut into several batches: each batch carries a range of its own.
// Sharing the group's checkpoint, a later batch's range overwrote an earlier one's while
// that batch still waited for a free slot, and both were placed as the later range.
TEST(BatcherTest, AGroupCutIntoBatchesGivesEachItsOwnRange) {
    struct Row {
        const char* name;
        size_t events;
        bool large; // larger than the minimum size: cut at once by the maximum size
        std::vector<Range> ranges;
    };
    const Row rows[] = {
        {"a large group cut at the maximum size", 10, true, {{0, 40}, {40, 40}, {80, 20}}},
        {"an open group cut at the minimum count", 4, false, {{0, 20}, {20, 20}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<> rig(row.name);
        PipelineEventGroup group = LogGroup(row.events, 100);
        for (size_t i = 0; i < row.events; ++i) {
            group.MutableEvents()[i].Cast<LogEvent>().SetPosition(i * 10, 10);
        }
        const uint32_t eventSize = static_cast<uint32_t>(group.GetEvents()[0]->DataSize());
        auto checkpoint = std::make_shared<RangeCheckpoint>();
        checkpoint->fbKey = 1;
        group.SetExactlyOnceCheckpoint(checkpoint);
        rig.Init(row.large ? DefaultFlushStrategyOptions{eventSize * 4, 0, 0, 3}
                           : DefaultFlushStrategyOptions{8738133, 524288, 2, 3});
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(std::move(group), res);
        rig.flusher.mBatcher.FlushAll(res);
        const std::vector<Range> ranges = RangesOf(res);
        std::set<const RangeCheckpoint*> distinct;
        for (const auto& list : res) {
            for (const auto& batch : list) {
                distinct.insert(batch.mExactlyOnceCheckpoint.get());
            }
        }
        EXPECT_EQ(row.ranges, ranges);
        EXPECT_EQ(ranges.size(), distinct.size());
    }
}

// A block larger than the minimum size is cut at once; one that goes on with the open
// batch's new range takes it over. Finished alone, the open part (the rest of the read
// that filled the range before, followed by a grown read) took one of its file's slots,
// which while no answer comes hold one range each until the file is gone.
TEST(BatcherTest, ALargeBlockTakesOverTheOpenRangeItContinues) {
    struct Block {
        size_t events; // 10 bytes of the file each
        QueueKey queue;
        bool replayed;
    };
    struct Row {
        const char* name;
        Block large; // after an open block of 2 events at offset 0 of queue 1
        std::vector<Range> ranges;
    };
    const Row rows[] = {
        {"the new range goes on", {10, 1, false}, {{0, 120}}},
        {"cut at the maximum size, the open part in the first batch", {30, 1, false}, {{0, 250}, {250, 70}}},
        {"another reader's block", {10, 2, false}, {{0, 20}, {20, 100}}},
        {"a replayed range", {10, 1, true}, {{0, 20}, {20, 100}}},
    };
    const uint32_t eventSize = static_cast<uint32_t>(LogGroup(1, 100).GetEvents()[0]->DataSize());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<> rig(row.name);
        rig.Init({25 * eventSize, 4 * eventSize, 4000, 3});
        std::vector<BatchedEventsList> res;
        uint64_t offset = 0;
        for (const Block& block : {Block{2, 1, false}, row.large}) {
            PipelineEventGroup group = LogGroup(block.events, 100);
            for (size_t i = 0; i < block.events; ++i, offset += 10) {
                group.MutableEvents()[i].Cast<LogEvent>().SetPosition(offset, 10);
            }
            auto checkpoint = std::make_shared<RangeCheckpoint>();
            checkpoint->fbKey = block.queue;
            if (block.replayed) {
                checkpoint->data.set_hash_key("H0");
            }
            group.SetExactlyOnceCheckpoint(std::move(checkpoint));
            rig.flusher.mBatcher.Add(std::move(group), res);
        }
        const std::vector<Range> ranges = RangesOf(res);
        EXPECT_EQ(row.ranges, ranges);
        EXPECT_EQ(2 + row.large.events, Metrics(row.name).outEvents) << "each event counted out once";
    }
}

// A block that ends what its reader reads of the file (renamed away, deleted, its held
// tail forced out) finishes its range's batch: no later block would join it, and a batch
// left for the time-out is never sent in lives shorter than that, its tail read again in
// each of them.
TEST(BatcherTest, ARangeThatEndsItsFileGoesAtOnce) {
    struct Row {
        const char* name;
        std::vector<bool> endsFile; // per block of 2 events, 20 bytes each
        std::vector<size_t> handedOut; // events per batch handed out by Add
    };
    const Row rows[] = {
        {"blocks of a growing file wait for more", {false, false}, {}},
        {"the last block of a file takes the range's batch with it", {false, true}, {4}},
        {"a file's only block", {true}, {2}},
        {"a block after the end (a late writer) opens a batch of its own", {true, false}, {2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<> rig(row.name);
        rig.Init({8738133, 524288, 4000, 3});
        auto file = std::make_shared<ExactlyOnceFileState>();
        std::vector<BatchedEventsList> res;
        uint64_t offset = 0;
        for (const bool ends : row.endsFile) {
            rig.flusher.mBatcher.Add(RangeBlock(file, offset, ends), res);
        }
        std::vector<size_t> handedOut;
        for (const auto& list : res) {
            for (const auto& batch : list) {
                handedOut.push_back(batch.mEvents.size());
                EXPECT_EQ(0U, batch.mExactlyOnceCheckpoint->data.read_offset());
                EXPECT_EQ(handedOut.back() * 10, batch.mExactlyOnceCheckpoint->data.read_length());
            }
        }
        EXPECT_EQ(row.handedOut, handedOut);
    }
}

// A new range of a file whose slots wait for their answers is batched larger, by count and
// by size alike: twice for each slot taken beyond half of them, at most 8 times; with half
// of them taken or fewer, the usual size.
TEST(BatcherTest, ARangeOfAFileWhoseSlotsWaitIsBatchedLarger) {
    const uint32_t eventSize = static_cast<uint32_t>(LogGroup(1, 100).GetEvents()[0]->DataSize());
    struct Row {
        const char* name;
        DefaultFlushStrategyOptions options;
        uint32_t slotsTaken; // of 8
        std::vector<size_t> handedOut; // events per batch, of 40 in blocks of 2
    };
    const DefaultFlushStrategyOptions byCount{8738133, 524288, 4, 3};
    const DefaultFlushStrategyOptions bySize{8738133, 4 * eventSize, 4000, 3};
    const Row rows[] = {
        {"half the slots taken: 4 events", byCount, 4, std::vector<size_t>(10, 4)},
        {"six taken: 16 events", byCount, 6, {16, 16}},
        {"all taken: 32 events, no more", byCount, 8, {32}},
        {"six taken, cut by size: 16 events", bySize, 6, {16, 16}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<> rig(row.name);
        rig.Init(row.options);
        auto file = std::make_shared<ExactlyOnceFileState>();
        file->SetSlotsTaken(row.slotsTaken, 8);
        std::vector<BatchedEventsList> res;
        uint64_t offset = 0;
        for (size_t block = 0; block < 20; ++block) {
            rig.flusher.mBatcher.Add(RangeBlock(file, offset), res);
        }
        std::vector<size_t> handedOut;
        for (const auto& list : res) {
            for (const auto& batch : list) {
                handedOut.push_back(batch.mEvents.size());
            }
        }
        EXPECT_EQ(row.handedOut, handedOut);
    }
}

// A block of an exactly-once reader counts as delivered only when every batch carrying
// any of it is: the reader checkpoint goes back to the first block not delivered, and a
// start without stored ranges resumes there. The batches' copies of the range once held
// no block, so a block was finished as the batcher handed it out, before any batch of it
// was stored or sent.
TEST(BatcherTest, AnExactlyOnceBlockIsDeliveredOnlyWhenEveryBatchOfItIs) {
    constexpr int64_t kNone = -1;
    struct Block {
        uint64_t offset;
        size_t events; // 10 bytes of the file each
    };
    const uint32_t eventSize = static_cast<uint32_t>(LogGroup(1, 100).GetEvents()[0]->DataSize());
    const DefaultFlushStrategyOptions open{8738133, 524288, 4000, 3};
    struct Row {
        const char* name;
        DefaultFlushStrategyOptions options;
        std::vector<Block> blocks;
        std::vector<size_t> releases; // batches in hand-out order, let go one by one
        std::vector<int64_t> firstUnfinished; // before the first release and after each
    };
    const Row rows[] = {
        {"one block in one batch", open, {{0, 4}}, {0}, {0, kNone}},
        {"a block cut at the maximum size", {eventSize * 4, 0, 0, 3}, {{0, 10}}, {2, 0, 1}, {0, 0, 0, kNone}},
        {"two blocks in one batch", open, {{0, 2}, {20, 2}}, {0}, {0, kNone}},
        {"a block's rest joined by the next block", {8738133, 524288, 3, 3}, {{0, 4}, {40, 2}}, {1, 0}, {0, 0, kNone}},
        {"the next block in a batch of its own", {8738133, 524288, 2, 3}, {{0, 2}, {20, 2}}, {0, 1}, {0, 20, kNone}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<> rig(row.name);
        rig.Init(row.options);
        auto file = std::make_shared<ExactlyOnceFileState>();
        std::vector<BatchedEventsList> res;
        for (const Block& block : row.blocks) {
            PipelineEventGroup group = LogGroup(block.events, 100);
            for (size_t i = 0; i < block.events; ++i) {
                group.MutableEvents()[i].Cast<LogEvent>().SetPosition(block.offset + i * 10, 10);
            }
            auto checkpoint = std::make_shared<RangeCheckpoint>();
            checkpoint->fbKey = 1;
            checkpoint->file = file;
            checkpoint->block = file->AddBlock(static_cast<int64_t>(block.offset), "");
            group.SetExactlyOnceCheckpoint(std::move(checkpoint));
            rig.flusher.mBatcher.Add(std::move(group), res);
        }
        rig.flusher.mBatcher.FlushAll(res);
        std::vector<BatchedEvents*> batches;
        for (auto& list : res) {
            for (auto& batch : list) {
                batches.push_back(&batch);
            }
        }
        ASSERT_EQ(row.releases.size(), batches.size());
        auto firstUnfinished = [&] {
            int64_t offset = 0;
            std::string cache;
            return file->FirstUnfinished(offset, cache) ? offset : kNone;
        };
        std::vector<int64_t> seen{firstUnfinished()};
        for (size_t release : row.releases) {
            batches[release]->mExactlyOnceCheckpoint.reset();
            seen.push_back(firstUnfinished());
        }
        EXPECT_EQ(row.firstUnfinished, seen);
    }
}

// Each batch knows its file and where its data begins there, taken per batch: a log
// event's own offset, or else (raw events carry none) the start of the block its group
// was read as; a batch that groups of one reader join keeps its first group's place.
TEST(BatcherTest, EachBatchKnowsWhereItsDataBeginsInItsFile) {
    const DevInode file(7, 70);
    struct Row {
        const char* name;
        bool logEvents;
        bool large; // cut at once by the maximum size
        size_t groups;
        std::vector<int64_t> offsets;
    };
    const Row rows[] = {
        {"log events cut at the maximum size", true, true, 1, {1000, 1040, 1080}},
        {"raw events cut at the maximum size", false, true, 1, {1000, 1000, 1000}},
        {"two groups of a reader in one open batch", true, false, 2, {1000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<> rig(row.name);
        std::vector<PipelineEventGroup> groups;
        for (size_t g = 0; g < row.groups; ++g) {
            const int64_t block = 1000 + static_cast<int64_t>(g) * 100;
            PipelineEventGroup group(std::make_shared<SourceBuffer>());
            group.SetTag(StringView("tag"), StringView("a"));
            for (size_t i = 0; i < 10; ++i) {
                if (row.logEvents) {
                    LogEvent* event = group.AddLogEvent();
                    event->SetContent(StringView("c"), StringView(std::string(100, 'x')));
                    event->SetTimestamp(kStart);
                    event->SetPosition(static_cast<uint64_t>(block) + i * 10, 10);
                } else {
                    RawEvent* event = group.AddRawEvent();
                    event->SetContent(StringView(std::string(100, 'x')));
                    event->SetTimestamp(kStart);
                }
            }
            group.SetSourcePosition({file, block});
            groups.push_back(std::move(group));
        }
        const uint32_t eventSize = static_cast<uint32_t>(groups[0].GetEvents()[0]->DataSize());
        rig.Init(row.large ? DefaultFlushStrategyOptions{eventSize * 4, 0, 0, 3}
                           : DefaultFlushStrategyOptions{8738133, 524288, 100, 3});
        std::vector<BatchedEventsList> res;
        for (PipelineEventGroup& group : groups) {
            rig.flusher.mBatcher.Add(std::move(group), res);
        }
        rig.flusher.mBatcher.FlushAll(res);
        std::vector<int64_t> offsets;
        for (const auto& list : res) {
            for (const auto& batch : list) {
                EXPECT_EQ(file, batch.mSource.devInode);
                offsets.push_back(batch.mSource.offset);
            }
        }
        EXPECT_EQ(row.offsets, offsets);
    }
    // Not read from a file: no place to go back to.
    Rig<> rig("not a file's");
    rig.Init(DefaultFlushStrategyOptions{8738133, 524288, 100, 3});
    std::vector<BatchedEventsList> res;
    rig.flusher.mBatcher.Add(LogGroup(3), res);
    rig.flusher.mBatcher.FlushAll(res);
    ASSERT_EQ(1U, res.size());
    EXPECT_FALSE(res[0][0].mSource.IsSet());
}

TEST(BatcherTest, ZaqBatchesKeepToOneMinuteOfLogsAndFiveMinutesOfMetrics) {
    struct Row {
        const char* name;
        int64_t firstTimestamp;
        int64_t secondTimestamp;
        bool metric;
        bool closes;
    };
    // kStart is 20 s into its minute.
    const Row rows[] = {
        {"log in the same minute", kStart - 20, kStart + 39, false, false},
        {"log of the next minute", kStart - 20, kStart + 40, false, true},
        {"metric 300 s before the batch began", kStart, kStart - 300, true, false},
        {"metric 301 s before the batch began", kStart, kStart - 301, true, true},
        {"metric 301 s after the batch began", kStart, kStart + 301, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<ZAQEventBatchStatus> rig(row.name);
        rig.Init({8738133, 524288, 4000, 3});
        std::vector<BatchedEventsList> res;
        auto group = [&](int64_t timestamp) {
            return row.metric ? MetricGroup(timestamp) : LogGroup(1, 10, "a", timestamp);
        };
        rig.flusher.mBatcher.Add(group(row.firstTimestamp), res);
        rig.flusher.mBatcher.Add(group(row.secondTimestamp), res);
        EXPECT_EQ(row.closes ? std::vector<std::vector<size_t>>{{1}} : std::vector<std::vector<size_t>>{},
                  Shape(res));
    }
}

// A group held whole (its buffer too large to copy) joins an open batch in runs: each
// run must end exactly where an event by event batcher would close the batch, at the
// minimum count, at the event that reaches the minimum size, before a log of another
// minute; the buffered gauges count what stays open.
TEST(BatcherTest, AGroupHeldWholeClosesTheOpenBatchWhereItsCountSizeOrMinuteDo) {
    struct Row {
        const char* name;
        uint32_t minCntOrZero;
        uint32_t minSizeInEvents; // 0: far above the groups
        size_t nextMinuteFrom;    // of the second group's events; 40: none
        std::vector<std::vector<size_t>> handedOut;
        uint64_t stillOpen;
    };
    const Row rows[] = {
        {"the count closes in the middle of the group", 50, 0, 40, {{50}}, 20},
        {"the size closes at the event that reaches it", 0, 45, 40, {{45}}, 25},
        {"a log of the next minute closes it before joining", 0, 0, 10, {{40}}, 30},
        {"nothing closes it", 0, 0, 40, {}, 70},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<ZAQEventBatchStatus> rig(row.name);
        const uint32_t eventSize = static_cast<uint32_t>(LogGroup(1, 1000).GetEvents()[0]->DataSize());
        const uint32_t minSize = row.minSizeInEvents != 0 ? row.minSizeInEvents * eventSize : 1U << 20;
        rig.Init({1U << 24, minSize, row.minCntOrZero, 3});
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(LogGroup(30, 1000, "a", kStart - 20), res);
        PipelineEventGroup second = LogGroup(40, 1000, "a", kStart - 20);
        for (size_t i = row.nextMinuteFrom; i < 40; ++i) {
            second.MutableEvents()[i]->SetTimestamp(kStart + 40);
        }
        rig.flusher.mBatcher.Add(std::move(second), res);
        EXPECT_EQ(row.handedOut, Shape(res));
        EXPECT_EQ(row.stillOpen, Metrics(row.name).bufferedEvents);
        std::vector<BatchedEventsList> rest;
        rig.flusher.mBatcher.FlushAll(rest);
        for (const std::vector<size_t>& list : Shape(rest)) {
            EXPECT_EQ(std::vector<size_t>{row.stillOpen}, list);
        }
    }
}

// A large group is cut wherever an event by event batcher would cut it: where its
// logs' minute changes and where a batch reaches the maximum size, each batch counting
// the size of exactly its own events.
TEST(BatcherTest, ALargeZaqGroupIsCutAtEachMinuteAndAtTheMaximumSize) {
    struct Row {
        const char* name;
        std::vector<int64_t> timestamps;
        std::vector<size_t> handedOut;
    };
    const Row rows[] = {
        {"minute change, then the size", {0, 0, 0, 60, 60, 60, 60, 60, 60, 60}, {3, 4, 3}},
        {"size, then a minute change and back", {0, 0, 0, 0, 0, 60, 0, 0}, {4, 1, 1, 2}},
        {"one minute, under the size", {10, 20, 30}, {3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<ZAQEventBatchStatus> rig(row.name);
        PipelineEventGroup group = LogGroup(row.timestamps.size(), 100, "a", kStart - 20);
        const uint32_t eventSize = static_cast<uint32_t>(group.GetEvents()[0]->DataSize());
        for (size_t i = 0; i < row.timestamps.size(); ++i) {
            group.MutableEvents()[i]->SetTimestamp(kStart - 20 + row.timestamps[i]);
        }
        rig.Init({eventSize * 4, 0, 0, 3});
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(std::move(group), res);
        std::vector<size_t> shape;
        for (const BatchedEventsList& list : res) {
            for (const BatchedEvents& batch : list) {
                shape.push_back(batch.mEvents.size());
                EXPECT_EQ(72 + 4 + batch.mEvents.size() * eventSize, batch.mSizeBytes);
            }
        }
        EXPECT_EQ(row.handedOut, shape);
    }
}

TEST(BatcherTest, GroupBatchingHandsItemsOverAndTheGroupQueueOutByTimeoutRecords) {
    Rig<> rig("group");
    rig.Init({8738133, 524288, 4000, 3}, true);
    ASSERT_TRUE(rig.flusher.mBatcher.GetGroupFlushStrategy().has_value());
    EXPECT_EQ(1U, rig.flusher.mBatcher.GetGroupFlushStrategy()->GetTimeoutSecs());
    EXPECT_EQ(2U, rig.flusher.mBatcher.GetEventFlushStrategy().GetTimeoutSecs());

    std::vector<BatchedEventsList> res;
    PipelineEventGroup a = LogGroup(2, 10, "a");
    const uint64_t sizeA = a.DataSize();
    rig.flusher.mBatcher.Add(std::move(a), res);
    rig.flusher.mBatcher.Add(LogGroup(1, 10, "b"), res);
    rig.Advance(1);
    rig.manager.FlushTimeoutBatch();
    EXPECT_TRUE(rig.flusher.mFlushed.empty()) << "the items' records have 2 s";

    rig.Advance(1);
    rig.manager.FlushTimeoutBatch();
    EXPECT_TRUE(rig.flusher.mFlushed.empty()) << "both items went into the group queue";
    const uint64_t sizeB = 72 + 4 + LogGroup(1).GetEvents()[0]->DataSize();
    EXPECT_EQ((BatcherMetrics{3, sizeA + sizeB, 0, 0, 2, 3, sizeA + sizeB}), Metrics("group"))
        << "two items, erased from the map, wait in the group queue";

    rig.Advance(1);
    rig.manager.FlushTimeoutBatch();
    EXPECT_EQ(2U, rig.flusher.mFlushed.size()) << "the record of key 0 handed the group queue out after 1 s";
    EXPECT_TRUE(res.empty());
    EXPECT_EQ((BatcherMetrics{0, 0, 3, 0, 0, 0, 0}), Metrics("group"));

    // On Add: an item 2 s old goes into the group queue when the next event comes, and a
    // group queue 1 s old goes out when the next item comes in.
    rig.flusher.mFlushed.clear();
    rig.flusher.mBatcher.Add(LogGroup(1, 10, "a"), res);
    rig.Advance(2);
    rig.flusher.mBatcher.Add(LogGroup(1, 10, "a"), res);
    EXPECT_TRUE(res.empty());
    rig.Advance(2);
    rig.flusher.mBatcher.Add(LogGroup(1, 10, "a"), res);
    EXPECT_EQ((std::vector<std::vector<size_t>>{{1}}), Shape(res));
    const BatcherMetrics m = Metrics("group");
    EXPECT_EQ(1U, m.outEvents);
    EXPECT_EQ(2U, m.bufferedGroups) << "one item in the group queue, one open";
    EXPECT_EQ(2U, m.bufferedEvents);
    EXPECT_EQ(1U, m.eventBatches);
}

// A batch that goes out by itself, full or cut from a large group, goes after the group
// queue, which may hold an older batch of the same source: its pack id must come later.
TEST(BatcherTest, ABatchSentByItselfFollowsTheGroupQueue) {
    struct Row {
        const char* name;
        PipelineEventGroup (*next)();
        std::vector<std::vector<size_t>> shape;
    };
    const Row rows[] = {
        {"a full batch", [] { return LogGroup(2, 10, "a"); }, {{1}, {3}}},
        {"a large group", [] { return LogGroup(1, 600000, "a"); }, {{1}, {1}, {1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<> rig(row.name);
        rig.Init({8738133, 524288, 3, 3}, true);
        std::vector<BatchedEventsList> res;
        rig.flusher.mBatcher.Add(LogGroup(1, 10, "a"), res);
        rig.Advance(2);
        // The first batch, 2 s old, goes into the group queue.
        rig.flusher.mBatcher.Add(LogGroup(1, 10, "a"), res);
        ASSERT_TRUE(res.empty());
        rig.flusher.mBatcher.Add(row.next(), res);
        EXPECT_EQ(row.shape, Shape(res));
        EXPECT_EQ(0U, Metrics(row.name).bufferedGroups);
    }
}

TEST(BatcherTest, FlushQueueAndFlushAll) {
    struct Row {
        const char* name;
        bool groupBatch;
        size_t key; // 0: the group queue; 1: a key without an item
    };
    const Row rows[] = {
        {"unknown key", false, 1},
        {"key 0 without group batching", false, 0},
        {"unknown key with group batching", true, 1},
        {"key 0 with group batching: the group queue is empty", true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig<> rig(row.name);
        rig.Init({8738133, 524288, 4000, 3}, row.groupBatch);
        std::vector<BatchedEventsList> res;
        PipelineEventGroup group = LogGroup(2);
        const uint64_t size = group.DataSize();
        rig.flusher.mBatcher.Add(std::move(group), res);
        const BatcherMetrics before = Metrics(row.name);
        EXPECT_EQ((BatcherMetrics{2, size, 0, 1, 1, 2, size}), before);
        BatchedEventsList list;
        rig.flusher.mBatcher.FlushQueue(row.key, list);
        EXPECT_TRUE(list.empty());
        EXPECT_EQ((BatcherMetrics{0, 0, 0, 1, 1, 2, size}), Metrics(row.name)) << "nothing changed";

        rig.flusher.mBatcher.FlushAll(res);
        EXPECT_EQ((std::vector<std::vector<size_t>>{{2}}), Shape(res)) << "with group batching via the group queue";
        EXPECT_EQ((BatcherMetrics{0, 0, 2, 0, 0, 0, 0}), Metrics(row.name));
        res.clear();
        rig.flusher.mBatcher.FlushAll(res);
        EXPECT_TRUE(res.empty()) << "the map is empty";
    }

    // FlushQueue of an open key hands its batch out and forgets the key.
    Rig<> rig("open key");
    rig.Init({8738133, 524288, 4000, 3});
    std::vector<BatchedEventsList> res;
    PipelineEventGroup group = LogGroup(2);
    const size_t key = group.GetTagsHash();
    rig.flusher.mBatcher.Add(std::move(group), res);
    BatchedEventsList list;
    rig.flusher.mBatcher.FlushQueue(key, list);
    EXPECT_EQ(std::vector<size_t>{2}, Shape(list));
    EXPECT_EQ(0U, Metrics("open key").eventBatches);
}

TEST(BatcherTest, ConfigOverridesAndRefusals) {
    test::LogCapture log;
    test::TakeAlarms();
    Rig<> rig("config");
    Json::Value config;
    config["MinSizeBytes"] = 9000000;
    config["MinCnt"] = "many";
    config["TimeoutSecs"] = 7;
    rig.Init({8738133, 524288, 4000, 3}, false, config);
    const auto& strategy = rig.flusher.mBatcher.GetEventFlushStrategy();
    EXPECT_EQ(8738133U, strategy.GetMinSizeBytes()) << "lowered to the maximum size";
    EXPECT_EQ(4000U, strategy.GetMinCnt()) << "the default for a value of the wrong kind";
    EXPECT_EQ(7U, strategy.GetTimeoutSecs());
    EXPECT_EQ(8738133U, strategy.GetMaxSizeBytes());
    EXPECT_TRUE(log.Contains({"warning", "problem encountered in config parsing", "MinCnt",
                              "default value:4000", "module:test_flusher", "config:batch-cfg"}));
    EXPECT_TRUE(log.Contains({"warning", "problem encountered in config parsing", "MinSizeBytes",
                              "default value:8738133"}));
    size_t configAlarms = 0;
    for (const auto& alarm : test::TakeAlarms()) {
        if (alarm.type == "CATEGORY_CONFIG_ALARM") {
            configAlarms += alarm.count;
            EXPECT_NE(std::string::npos, alarm.message.find(": use default value instead, default value: "));
            EXPECT_EQ("batch-cfg", alarm.config);
            EXPECT_EQ("proj", alarm.project);
        }
    }
    EXPECT_EQ(2U, configAlarms);
}

TEST(BatcherTest, ConcurrentAddsUnderTimeoutFlushesLoseAndRepeatNothing) {
    constexpr size_t kThreads = 4;
    // A sanitizer makes each step 20 to 40 times dearer: there a fraction of the plain
    // build's count, which still interleaves the threads thoroughly.
    constexpr size_t kEventsPerThread = test::kSanitizedBuild ? 25000 : 100000;
    constexpr size_t kEventsPerGroup = 50;
    TimeoutFlushManager manager;
    CollectionPipelineContext context;
    context.SetConfigName("concurrent");
    std::atomic<uint64_t> handedOut{0};
    std::mutex seenMux;
    std::set<std::string> seen;
    // Counts the events of every batch it is handed, by content, so a repeat shows.
    auto take = [&](BatchedEventsList& list) {
        std::lock_guard<std::mutex> lock(seenMux);
        for (auto& batch : list) {
            handedOut += batch.mEvents.size();
            for (auto& event : batch.mEvents) {
                EXPECT_TRUE(seen.insert(std::string(event.Cast<LogEvent>().GetContent(StringView("id")))).second);
            }
        }
        list.clear();
    };
    class Flushing : public test::TestFlusher {
    public:
        Flushing(TimeoutFlushManager* manager, std::function<void(BatchedEventsList&)> take)
            : mBatcher(nullptr, manager), mTake(std::move(take)) {}
        bool Flush(size_t key) override {
            BatchedEventsList list;
            mBatcher.FlushQueue(key, list);
            mTake(list);
            return true;
        }
        Batcher<EventBatchStatus> mBatcher;
        std::function<void(BatchedEventsList&)> mTake;
    } flusher(&manager, take);
    flusher.SetContext(context);
    flusher.SetPluginID("concurrent");
    // Time-out 0: every pass flushes whatever is open.
    flusher.mBatcher.Init(Json::Value(), &flusher, {8738133, 524288, 4000, 0});

    std::atomic<bool> done{false};
    std::thread flushes([&] {
        while (!done.load()) {
            manager.FlushTimeoutBatch();
        }
    });
    std::vector<std::thread> producers;
    for (size_t t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            std::vector<BatchedEventsList> res;
            for (size_t sent = 0; sent < kEventsPerThread; sent += kEventsPerGroup) {
                PipelineEventGroup group(std::make_shared<SourceBuffer>());
                group.SetTag(StringView("tag"), StringView(t % 2 == 0 ? "even" : "odd"));
                for (size_t i = 0; i < kEventsPerGroup; ++i) {
                    group.AddLogEvent()->SetContent(StringView("id"),
                                                    StringView(std::to_string(t) + "/" + std::to_string(sent + i)));
                }
                flusher.mBatcher.Add(std::move(group), res);
                for (auto& list : res) {
                    take(list);
                }
                res.clear();
            }
        });
    }
    for (auto& producer : producers) {
        producer.join();
    }
    done = true;
    flushes.join();
    std::vector<BatchedEventsList> rest;
    flusher.mBatcher.FlushAll(rest);
    for (auto& list : rest) {
        take(list);
    }
    EXPECT_EQ(kThreads * kEventsPerThread, handedOut.load());
    EXPECT_EQ(kThreads * kEventsPerThread, seen.size());
}

} // namespace ferrow
