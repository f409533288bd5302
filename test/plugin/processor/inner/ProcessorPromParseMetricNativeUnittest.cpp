/*
 * Feeds groups of raw scrape lines through the parsing processor and compares the metric events
 * left in the group with expected texts. After a check of Init alone, the tests configure the
 * processor through the harness, build a group with the helpers of ScrapedGroups.h, process it in
 * place, and read the outcome from the group, the captured log and, for refusals, a counter. The
 * log is cleared between Init and Process, so what a check finds there was written while
 * processing. Group metadata steers the parser: it carries the scrape time, the text format, the
 * target and the scrape's number of groups.
 */
#include "plugin/processor/inner/ProcessorPromParseMetricNative.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/TimeUtil.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/SpanEvent.h"
#include "test/plugin/processor/inner/ScrapedGroups.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {

namespace {

constexpr auto kScrapeTime = EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC;

class ProcessorPromParseMetricNativeTest : public ::testing::Test {
protected:
    // Captures from warning level up, so a check sees errors as well as warnings.
    test::LogCapture mLog{kLogWarning};
    test::ProcessorHarness<ProcessorPromParseMetricNative> mHarness;
};

} // namespace

TEST_F(ProcessorPromParseMetricNativeTest, InitTakesTheJobKeys) {
    EXPECT_TRUE(mHarness.Init(R"({"job_name": "j"})"));
    EXPECT_EQ("processor_prom_parse_metric_native", mHarness.Plugin().Name());
    // An empty object lacks "job_name", the one key the first Init was given. In the next call
    // "1h1h" uses the same unit twice, and the error has to quote it.
    EXPECT_FALSE(mHarness.Init(R"({})"));
    EXPECT_FALSE(mHarness.Init(R"({"job_name": "j", "scrape_interval": "1h1h"})"));
    EXPECT_TRUE(mLog.Contains({"error\t", "scrape interval is invalid:1h1h"})) << mLog.All();
}

TEST_F(ProcessorPromParseMetricNativeTest, TurnsSampleLinesIntoMetricEvents) {
    enum Extra { NONE, OTHER_KINDS };
    struct Row {
        const char* name;
        const char* config;
        std::vector<std::string> lines;
        Extra extra;
        test::GroupMetadataTexts metadata;
        // Each text reads name, value, seconds.nanoseconds, then the tags in stored order,
        // "__name__" after the line's own labels. A scrape time of 1700000000123 ms splits into
        // 1700000000 s and 123000000 ns; a zero fraction is written as a bare "0".
        std::vector<std::string> metrics;
    };
    const test::GroupMetadataTexts scrapedAt = {{kScrapeTime, "1700000000123"}};
    // The unit of a line's own time depends on the group's format: milliseconds by default, so
    // 1600000000500 becomes 1600000000.500000000, but seconds under "openmetrics", so
    // 1600000000.25 becomes 1600000000.250000000. A line without a time takes the scrape time, as
    // does a line with one when honor_timestamps is false.
    const Row rows[] = {
        {"four lines with one bad give three events in line order",
         R"({"job_name": "j"})",
         {"a 1", R"(b{x="y",z="w"} 2.5)", "{bad} 3", "  c 4"},
         NONE,
         scrapedAt,
         {"a 1 1700000000.123000000 __name__=a",
          "b 2.5 1700000000.123000000 x=y,z=w,__name__=b",
          "c 4 1700000000.123000000 __name__=c"}},
        {"honor_timestamps false ignores the line's timestamp",
         R"({"job_name": "j", "honor_timestamps": false})",
         {"a 1 1600000000000"},
         NONE,
         scrapedAt,
         {"a 1 1700000000.123000000 __name__=a"}},
        {"honor_timestamps true takes the line's timestamp",
         R"({"job_name": "j"})",
         {"a 1 1600000000500", "b 2"},
         NONE,
         scrapedAt,
         {"a 1 1600000000.500000000 __name__=a", "b 2 1700000000.123000000 __name__=b"}},
        {"OpenMetrics text: timestamps in seconds, an exemplar passed over",
         R"({"job_name": "j"})",
         {"a_total 1 1700000000", R"(b 2 1600000000.25 # {trace_id="t"} 1 1600000000.2)", "c 3"},
         NONE,
         {{kScrapeTime, "1700000000123"}, {EventGroupMetaKey::PROMETHEUS_EXPOSITION_FORMAT, "openmetrics"}},
         {"a_total 1 1700000000.0 __name__=a_total", "b 2 1600000000.250000000 __name__=b",
          "c 3 1700000000.123000000 __name__=c"}},
        {"a scrape time of 999 ms",
         R"({"job_name": "j"})",
         {"a 1"},
         NONE,
         {{kScrapeTime, "999"}},
         {"a 1 0.999000000 __name__=a"}},
        {"log, metric and span events are dropped",
         R"({"job_name": "j"})",
         {"a 1"},
         OTHER_KINDS,
         scrapedAt,
         {"a 1 1700000000.123000000 __name__=a"}},
        {"an empty group stays empty", R"({"job_name": "j"})", {}, NONE, scrapedAt, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(mHarness.Init(row.config));
        mLog.Clear();
        PipelineEventGroup group = test::MakeScrapedGroup(row.lines, {}, row.metadata);
        if (row.extra == OTHER_KINDS) {
            // The content would parse as the sample "x 1", so its absence from the expected texts
            // shows that the kind of the event decides, not what it holds.
            group.AddLogEvent()->SetContent("content", "x 1");
            group.AddMetricEvent()->SetName("m");
            group.AddSpanEvent()->SetName("s");
        }
        group.SetTag("instance", "h:9100");
        mHarness.Process(group);
        EXPECT_EQ(row.metrics, test::DescribeMetrics(group));
        // Tags and metadata go on to the relabelling unchanged.
        EXPECT_EQ("h:9100", group.GetTag("instance"));
        // at() throws on a missing key, so each row has to list a scrape time.
        EXPECT_EQ(row.metadata.at(kScrapeTime), group.GetMetadata(kScrapeTime));
        EXPECT_FALSE(mLog.Contains({"scrape_timestamp_milliseconds is not set"}));
    }
}

// A long refused line is quoted as every report quotes a record: cut at 1 KiB before a
// character the cut would split.
TEST_F(ProcessorPromParseMetricNativeTest, ALongRefusedLineIsQuotedWholeCharactersOnly) {
    ASSERT_TRUE(mHarness.Init(R"({"job_name": "j"})"));
    mLog.Clear();
    // 1023 bytes, then a two-byte character across the bound.
    const std::string head = "m " + std::string(1021, 'x');
    PipelineEventGroup group = test::MakeScrapedGroup(
        {head + "\xC3\xA9 1"}, {},
        {{kScrapeTime, "1700000000123"},
         {EventGroupMetaKey::PROMETHEUS_TARGET_HASH, "long-line"},
         {EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL, "1"}});
    mHarness.Process(group);
    // Byte 1024 would be 0xC3, the first half of the two-byte character, so the quote has to end
    // after 1023 bytes. The line is refused because the text after "m" is no number.
    EXPECT_TRUE(mLog.Contains({"text parser error parsing line:" + head, "long-line"})) << mLog.All();
    EXPECT_FALSE(mLog.Contains({head + "\xC3"})) << mLog.All();
}

// A series' second sample for the same time in a scrape is refused (the first stands,
// as in Prometheus' storage), whatever the order of its labels, and so is every line that
// is no sample; both are counted, and named in a warning. A scrape comes in one group or
// in several (the last one carrying their number), which share its series.
TEST_F(ProcessorPromParseMetricNativeTest, RefusedLinesAreCountedAndNamedOncePerCause) {
    // A metric's lines in one block, then blocks that come back later ("a" after "b").
    const std::vector<std::string> lines = {
        "a 1", "a 2", R"(b{x="1",y="2"} 3)", R"(b{y="2",x="1"} 4)", R"(b{ x = "1" } 5)", R"(b{x="1"} 6)",
        R"(b{x="q\"",y="2"} 7)", R"(b{y="2",x="q\""} 8)", "a 9 1600000000000", "a 10 1600000000000", "m 0x10",
        "m 1 1.5e12", "b 11", "a 12", R"(a{x="1"} 13)", "b 14"};
    // A series is its name with its whole label set, and its time counts too: "b 5" has only x and
    // so differs from "b 3", and "a 9" stands beside "a 1" because it brings its own timestamp. "a
    // 12" falls although lines of b came in between, as it repeats the series and time of "a 1".
    const std::vector<std::string> kept = {"a 1 1700000000.123000000 __name__=a",
                                           "b 3 1700000000.123000000 x=1,y=2,__name__=b",
                                           "b 5 1700000000.123000000 x=1,__name__=b",
                                           "b 7 1700000000.123000000 x=q\",y=2,__name__=b",
                                           "a 9 1600000000.0 __name__=a",
                                           "b 11 1700000000.123000000 __name__=b",
                                           "a 13 1700000000.123000000 x=1,__name__=a"};
    struct Case {
        const char* name;
        std::vector<size_t> groups; // lines in each group
    };
    // Cut as 6, 5 and 5 lines, "a 12" lies in the third group and "a 1" in the first, so it is
    // refused only if the series seen outlive a group.
    const Case cases[] = {
        {"one group", {16}},
        {"three groups", {6, 5, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mHarness.Init(R"({"job_name": "j"})"));
        mLog.Clear();
        // A target of its own for each case, which is also the text that ties a warning to the
        // scrape it came from.
        const std::string target = std::string("refusals-") + c.name;
        // `total`: the scrape's number of groups, on its last one; 0 on the others.
        auto scrape = [&](const char* time, size_t from, size_t count, size_t total) {
            test::GroupMetadataTexts metadata = {{kScrapeTime, time},
                                                 {EventGroupMetaKey::PROMETHEUS_TARGET_HASH, target}};
            if (total != 0) {
                metadata[EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL] = std::to_string(total);
            }
            PipelineEventGroup group = test::MakeScrapedGroup(
                std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(from),
                                         lines.begin() + static_cast<ptrdiff_t>(from + count)),
                {}, metadata);
            mHarness.Process(group);
            return test::DescribeMetrics(group);
        };
        std::vector<std::string> metrics;
        size_t from = 0;
        for (size_t g = 0; g < c.groups.size(); ++g) {
            // Only the last group carries the total, which tells the processor that the scrape is
            // complete.
            const size_t total = g + 1 == c.groups.size() ? c.groups.size() : 0;
            for (auto& metric : scrape("1700000000123", from, c.groups[g], total)) {
                metrics.push_back(std::move(metric));
            }
            from += c.groups[g];
        }
        EXPECT_EQ(kept, metrics);
        // Seven repeats (a 2, b 4, b 6, b 8, a 10, a 12, b 14) and two lines that are no samples
        // (m 0x10, m 1 1.5e12) make 9; with the 7 kept they account for all 16 lines.
        EXPECT_EQ(9U, mHarness.Counter("discarded_events_total"));
        EXPECT_TRUE(mLog.Contains({"warning\t", "repeated series in one scrape refused:a 2", target})) << mLog.All();
        EXPECT_TRUE(mLog.Contains({"warning\t", "text parser error parsing line:m 0x10invalid sample value", target}))
            << mLog.All();
        // The counts for each cause are looked for in the one-group case alone; the split case
        // checks the counter and the quoted lines.
        if (c.groups.size() == 1) {
            EXPECT_TRUE(mLog.Contains({"samples refused:7"})) << mLog.All();
            EXPECT_TRUE(mLog.Contains({"lines refused:2"})) << mLog.All();
        }
        // The next scrape starts afresh: of b 3, b 4 and b 5 two stand.
        EXPECT_EQ(2U, scrape("1700000015123", 2, 3, 1).size());
    }
}

TEST_F(ProcessorPromParseMetricNativeTest, GroupWithoutScrapeTimeUsesTheProcessingTime) {
    ASSERT_TRUE(mHarness.Init(R"({"job_name": "j"})"));
    // Missing, not wholly a number, and empty: all three have to fall back in the same way.
    const char* const scrapeTimes[] = {nullptr, "12x", ""};
    for (const char* scrapeTime : scrapeTimes) {
        SCOPED_TRACE(scrapeTime == nullptr ? "missing" : scrapeTime);
        mLog.Clear();
        test::GroupMetadataTexts metadata;
        if (scrapeTime != nullptr) {
            metadata[kScrapeTime] = scrapeTime;
        }
        PipelineEventGroup group = test::MakeScrapedGroup({"a 1", "b 2", "c 3"}, {}, metadata);
        const int64_t before = GetCurrentTimeInMilliSeconds();
        mHarness.Process(group);
        const int64_t after = GetCurrentTimeInMilliSeconds();
        ASSERT_EQ(3U, group.GetEvents().size());
        for (const PipelineEventPtr& event : group.GetEvents()) {
            // Seconds and nanoseconds are joined back into milliseconds, the unit of the two clock
            // readings, so the bounds can be inclusive even if processing takes less than a
            // millisecond.
            const int64_t ms = event->GetTimestamp() * 1000 + *event->GetTimestampNanosecond() / 1000000;
            EXPECT_LE(before, ms);
            EXPECT_GE(after, ms);
        }
        // Three samples but one warning: it is given for the group, not for each line.
        EXPECT_EQ(1U, mLog.Count({"warning\t", "\tscrape_timestamp_milliseconds is not set:"})) << mLog.All();
    }
}

} // namespace ferrow
