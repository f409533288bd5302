/*
 * Runs raw event contents through ProcessorBbox and checks the log events, timestamps and warnings
 * that come out. Records built with RecordWriter are joined into contents and wrapped by RawGroup;
 * after Process has replaced the group's events in place, DecodedEvents turns them into pairs of
 * time and JSON to compare. Warnings come from the fixture's log capture, which is cleared between
 * walks that are judged separately. The groups only point at the contents, so a test keeps them
 * alive until its checks are done.
 */
#include "jex/plugin/processor/bbox/ProcessorParserBbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/decoded/plimsett/Plimsett.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {
namespace {

using test::LogCapture;
using test::bbox::Bytes;
using test::bbox::ExampleRecord;
using test::bbox::RecordWriter;

// Serves both to count summaries and to keep them out of DecoderWarnings, so a reworded message
// has to be followed here or both counts go wrong.
const char kDecodeFailed[] = "[bbox] decode event failed";

// A content whose bytes end where its allocation ends, so that AddressSanitizer sees
// any read past it.
struct ExactContent {
    explicit ExactContent(const Bytes& bytes) : size(bytes.size()), data(new uint8_t[bytes.size()]) {
        std::copy(bytes.begin(), bytes.end(), data.get());
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// The events refer to the contents without a copy, so these must outlive the group. The timestamp
// 7 differs from the record times 100 and -1 expected later, so a log event that kept the raw
// event's time would be noticed.
PipelineEventGroup RawGroup(const std::vector<const ExactContent*>& contents) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const ExactContent* content : contents) {
        RawEvent* event = group.AddRawEvent(false);
        event->SetContentNoCopy(StringView(reinterpret_cast<const char*>(content->data.get()), content->size));
        event->SetTimestamp(7);
    }
    return group;
}

Bytes Join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// What the decoder renders for a record.
std::string JsonOf(const Bytes& record) {
    return bbox::EventRaw::Plimsett(record.data(), record.size()).AsJsonStr();
}

// The record's three contents in order, or a failure.
struct Decoded {
    int64_t time;
    std::string json;
};
std::vector<Decoded> DecodedEvents(const PipelineEventGroup& group) {
    std::vector<Decoded> decoded;
    for (const auto& event : group.GetEvents()) {
        if (!event.Is<LogEvent>()) {
            ADD_FAILURE() << "not a log event";
            continue;
        }
        const test::Contents contents = test::ContentsOf(event.Cast<LogEvent>());
        EXPECT_EQ(3U, contents.size());
        // EXPECT only records the mismatch and carries on, so this guard keeps the indexing below
        // in range. The skipped event also shortens the result, which the callers' size checks
        // see.
        if (contents.size() != 3) {
            continue;
        }
        EXPECT_EQ("content", contents[0].first);
        EXPECT_EQ((std::pair<std::string, std::string>("__type__", "bbox")), contents[1]);
        EXPECT_EQ((std::pair<std::string, std::string>("date_type", "Json")), contents[2]);
        EXPECT_FALSE(event->GetTimestampNanosecond().has_value());
        decoded.push_back({event->GetTimestamp(), contents[0].second});
    }
    return decoded;
}

class ProcessorBboxTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mBbox.Init(Json::Value(Json::objectValue))); }

    // Warning lines other than the walk's summary.
    size_t DecoderWarnings() const {
        size_t n = 0;
        for (const std::string& line : mLog.LinesWithoutLocation()) {
            n += line.rfind("warning\t", 0) == 0 && line.find(kDecodeFailed) == std::string::npos ? 1 : 0;
        }
        return n;
    }

    // Declared before the processor, so the capture is constructed first and destroyed last.
    LogCapture mLog;
    test::ProcessorHarness<ProcessorBbox> mBbox;
};

TEST_F(ProcessorBboxTest, RecordsBecomeLogEventsInOrder) {
    const Bytes second = RecordWriter().Domain("net").Name("link").Type(1).Timestamp(~uint64_t{0}).String("s", "up").Build();
    // A separator byte follows each record here, while the next content ends with its record's
    // last byte, so both endings are covered.
    const ExactContent twoRecords(Join({ExampleRecord(), {0x0A}, second, {0x0A}}));
    const ExactContent endsExactly(ExampleRecord());
    PipelineEventGroup group = RawGroup({&twoRecords, &endsExactly});
    mBbox.Process(group);

    const std::vector<Decoded> decoded = DecodedEvents(group);
    ASSERT_EQ(3U, decoded.size()) << test::DescribeGroup(group);
    EXPECT_EQ(test::bbox::kExampleRecordJson, decoded[0].json);
    EXPECT_EQ(100, decoded[0].time);
    EXPECT_EQ(JsonOf(second), decoded[1].json);
    EXPECT_EQ(-1, decoded[1].time) << "the header's 64 bits, copied as they are";
    EXPECT_EQ(test::bbox::kExampleRecordJson, decoded[2].json) << "a record ending at the end";
    EXPECT_TRUE(mLog.Lines().empty()) << mLog.All();
}

TEST_F(ProcessorBboxTest, DamagedContentTable) {
    const Bytes example = ExampleRecord();
    // A record whose declared size covers a forged record in its padding.
    const Bytes forged = RecordWriter().Domain("cam").Name("outer").Unsigned("n", 1).Trailing({0}).Trailing(example).Build();
    // The fixed seed gives the same garbage on each run, so a failure can be repeated.
    std::mt19937 random(74);
    Bytes garbage(2 << 20);
    for (uint8_t& byte : garbage) {
        byte = static_cast<uint8_t>(random());
    }
    struct Case {
        const char* name;
        Bytes content;
        size_t events;
        // The summary's numbers when they are known; no summary when both are 0.
        std::optional<std::pair<uint64_t, uint64_t>> refusedAndFailed;
    };
    // The outer record's size includes its trailing bytes, so the walk steps over the example
    // inside them. The truncated case leaves 60 bytes of a record that declares 93, and each of
    // those positions is refused: 60, the separator not counted. NoCount gives a record of 84
    // bytes that also declares 84, so its bounds hold but its count is missing: one failed record,
    // no refused position, and the example after it still gives an event.
    const std::vector<Case> cases = {
        {"padding is not read as records", Join({forged, {0}}), 1, std::make_pair(0, 0)},
        {"a truncated last record gives nothing more", Join({example, {0}, Bytes(example.begin(), example.begin() + 60)}), 1,
         std::make_pair(60, 0)},
        {"a record cut after its header fails once, the walk goes on after it",
         Join({RecordWriter().Domain("cam").NoCount().Build(), {0}, example}), 1, std::make_pair(0, 1)},
        {"2 MiB of garbage", garbage, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        const ExactContent content(c.content);
        PipelineEventGroup group = RawGroup({&content});
        mBbox.Process(group);
        EXPECT_EQ(c.events, DecodedEvents(group).size());
        if (c.refusedAndFailed && c.refusedAndFailed->first + c.refusedAndFailed->second == 0) {
            EXPECT_EQ(0U, mLog.Count({kDecodeFailed})) << mLog.All();
            continue;
        }
        // One summary per walk, however many positions it refused; for the garbage its numbers are
        // not known, so only its presence is checked.
        EXPECT_EQ(1U, mLog.Count({kDecodeFailed})) << mLog.All();
        if (c.refusedAndFailed) {
            const std::string summary = std::string(kDecodeFailed) + ":\tpositions refused:"
                + std::to_string(c.refusedAndFailed->first)
                + "\trecords failed:" + std::to_string(c.refusedAndFailed->second);
            EXPECT_EQ(1U, mLog.Count({summary})) << mLog.All();
        }
        // The decoder's own warnings are capped at 10 per walk, so megabytes of garbage cannot
        // flood the log.
        EXPECT_GE(10U, DecoderWarnings()) << mLog.All();
    }
}

TEST_F(ProcessorBboxTest, EmptyContentAndOtherEventsLeaveNothing) {
    const ExactContent record(ExampleRecord());
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.AddLogEvent()->SetContent(StringView("content"), StringView("a log event"));
    group.AddRawEvent(false);
    PipelineEventGroup empty(std::make_shared<SourceBuffer>());
    mBbox.Process(empty);
    EXPECT_TRUE(empty.GetEvents().empty());

    mBbox.Process(group);
    EXPECT_TRUE(group.GetEvents().empty()) << test::DescribeGroup(group);
    // Two events were removed, but only the raw event without content is reported; the log event
    // goes silently, as did the empty group before.
    EXPECT_EQ((std::vector<std::string>{"warning\t\t[bbox] empty event:"}), mLog.LinesWithoutLocation());

    // The decoder warnings' cap ends with the walk: a later walk logs its own.
    mLog.Clear();
    const ExactContent bad(Bytes{0xFF, 0xFF, 0xFF, 0xFF});
    // Each walk refuses all 4 positions, which gives 3 * 4 = 12 warnings. A cap of 10 shared by
    // the walks would have stopped short of that.
    for (int i = 0; i < 3; ++i) {
        PipelineEventGroup badGroup = RawGroup({&bad});
        mBbox.Process(badGroup);
    }
    EXPECT_EQ(3U, mLog.Count({kDecodeFailed}));
    EXPECT_EQ(12U, DecoderWarnings()) << "4 refused positions each: " << mLog.All();
}

TEST_F(ProcessorBboxTest, GroupsOnSeveralThreadsDecodeAlike) {
    const Bytes example = ExampleRecord();
    std::vector<std::unique_ptr<ExactContent>> contents;
    for (size_t i = 0; i < 8; ++i) {
        Bytes bytes;
        for (size_t k = 0; k <= i; ++k) {
            // Group i gets i + 1 records with times i * 10 + k, 70 to 77 for the last, so no time
            // occurs in two groups and a record that strayed between threads would show.
            bytes = Join({bytes, RecordWriter().Domain("cam").Timestamp(i * 10 + k).Unsigned("k", k).Build(), {0}});
        }
        // Two bytes that form no record make each walk take its failure path as well.
        contents.push_back(std::make_unique<ExactContent>(Join({bytes, {0xFF, 0xFF}})));
    }
    const auto [concurrent, alone] = test::RunOnThreads(
        contents.size(),
        [&](size_t i) { return RawGroup({contents[i].get()}); },
        [&](PipelineEventGroup& group) { mBbox.Process(group); });
    EXPECT_EQ(alone, concurrent);
    // Two equal results could both be empty, so the last group is also checked for its 8 records,
    // one line each.
    EXPECT_EQ(std::count(alone.back().begin(), alone.back().end(), '\n'), 8);
}

} // namespace
} // namespace ferrow
