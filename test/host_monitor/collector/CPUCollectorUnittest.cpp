/*
 * Feeds hand-written statistics files to CPUCollector and checks the metric events it adds to a
 * group. The fixture points the process-wide settings at a temporary directory and puts the former
 * ones back afterwards. A test writes the file, runs one collection into a fresh group, and has
 * MetricsOf flatten the events into plain values that compare and print easily. The cases cover
 * event order, number parsing, bad core names and how often a missing file is logged; a last test
 * reads the system's own file.
 */
#include "host_monitor/collector/CPUCollector.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host_monitor/collector/HostSystemStat.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

using test::LogCapture;

constexpr int64_t kNow = 1700000000;

// A statistics file of the test's own, in place of the system's.
class CPUCollectorTest : public ::testing::Test {
protected:
    // Saves the process-wide settings before replacing them. With 100 ticks per second, a column
    // value of 250 reads as 2.5 seconds.
    void SetUp() override {
        mSaved = GetHostSystemSettings();
        SetHostSystemSettings({mDir.Path(), "stat", 100});
    }
    void TearDown() override { SetHostSystemSettings(mSaved); }

    void WriteStat(const std::string& content) { mDir.Write("stat", content); }
    bool Collect(PipelineEventGroup& group) { return mCollector.Collect({}, &group); }

    test::TempDir mDir;
    HostSystemSettings mSaved;
    // One collector per test keeps its state between Collect calls, which the outage test relies
    // on; the fixed clock makes timestamps exact.
    CPUCollector mCollector{[] { return kNow; }};
};

// Compares values exactly, so NaN never equals itself and the NaN case has to use std::isnan.
struct Metric {
    std::string name;
    std::string cpu;
    std::string mode;
    double value;
    bool operator==(const Metric&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Metric& m) {
    return out << m.name << "{cpu=" << m.cpu << ",mode=" << m.mode << "} " << m.value;
}

// Expects each event to be a metric with a single untyped value, and keeps the group's order, so
// an index into the result is the event's position.
std::vector<Metric> MetricsOf(const PipelineEventGroup& group) {
    std::vector<Metric> metrics;
    for (const auto& event : group.GetEvents()) {
        const MetricEvent& metric = event.Cast<MetricEvent>();
        metrics.push_back({std::string(metric.GetName()), std::string(metric.GetTag("cpu")),
                           std::string(metric.GetTag("mode")), metric.GetValue<UntypedSingleValue>()->mValue});
    }
    return metrics;
}

// Modes of the first eight columns, in column order. The last two columns reuse "user" and "nice"
// under the guest metric's name.
constexpr const char* kModes[] = {"user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal"};

TEST_F(CPUCollectorTest, TenEventsPerCoreInFileAndTableOrder) {
    WriteStat("cpu  400 0 200 4000 0 0 0 0 0 0\n"
              "cpu0 1 2 3 4 5 6 7 8 9 10\n"
              "cpu1 0 0 0 0 0 0 0 0 0 0\n"
              "cpu2 0 0 0 0 0 0 0 0 0 0\n"
              "cpu3 100 0 50 1000 0 0 0 0 0 0\n"
              "intr 12345 0 0\n"
              "btime 1700000000\n");
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    ASSERT_TRUE(Collect(group));
    const std::vector<Metric> metrics = MetricsOf(group);
    // Four core lines times ten columns; "cpu" without a number, "intr" and "btime" add nothing.
    ASSERT_EQ(40U, metrics.size()) << "the summary line gives none";

    for (size_t row = 0; row < 10; ++row) {
        SCOPED_TRACE(row);
        const bool guest = row >= 8;
        // The columns of cpu0 hold 1 to 10, so a swapped pair shows: row 0 expects 0.01 and row 9,
        // guest nice, 0.1.
        const Metric expected{guest ? "node_cpu_guest_seconds_total" : "node_cpu_seconds_total", "0",
                              guest ? (row == 8 ? "user" : "nice") : kModes[row], (row + 1) / 100.0};
        EXPECT_EQ(expected, metrics[row]);
    }
    for (size_t i = 0; i < metrics.size(); ++i) {
        EXPECT_EQ(std::to_string(i / 10), metrics[i].cpu);
    }
    // The index is core times 10 plus column: 33 is core 3, idle, where 1000 ticks give 10
    // seconds.
    EXPECT_EQ((Metric{"node_cpu_seconds_total", "3", "user", 1.0}), metrics[30]);
    EXPECT_EQ((Metric{"node_cpu_seconds_total", "3", "idle", 10.0}), metrics[33]);
    EXPECT_EQ((Metric{"node_cpu_guest_seconds_total", "3", "user", 0.0}), metrics[38]);
    EXPECT_EQ((Metric{"node_cpu_guest_seconds_total", "3", "nice", 0.0}), metrics[39]);

    const MetricEvent& first = group.GetEvents()[0].Cast<MetricEvent>();
    EXPECT_EQ(kNow, first.GetTimestamp());
    // The fallback 1 makes a missing nanosecond part fail as well, since 0 is expected.
    EXPECT_EQ(0U, first.GetTimestampNanosecond().value_or(1));
    std::vector<std::string> tagKeys;
    for (auto it = first.TagsBegin(); it != first.TagsEnd(); ++it) {
        tagKeys.emplace_back(it->first);
    }
    EXPECT_EQ((std::vector<std::string>{"cpu", "mode"}), tagKeys);
}

TEST_F(CPUCollectorTest, ColumnsAndCoreNumbersParseStrictly) {
    struct Case {
        const char* name;
        const char* line;
        std::vector<double> values; // user, nice, system, idle (the rest 0)
        // The tenth column, which would come out wrong if a run of spaces shifted the columns
        // before it.
        double guestNice;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Expected values are the parsed numbers divided by 100: ".5" gives 0.005 and "1E1" gives 0.1.
    // A column that does not parse as a whole counts as 0, and the line still yields ten events.
    const std::vector<Case> cases = {
        {"fewer than ten columns give 0", "cpu0 100 200", {1, 2, 0, 0}, 0},
        {"runs of spaces do not shift columns", "cpu0   100  200     300 400 0 0 0 0 0 700", {1, 2, 3, 4}, 7},
        {"signs, a plus included", "cpu0 +100 -200 +-1 --1 0 0 0 0 0 0", {1, -2, 0, 0}, 0},
        {"nan, inf and infinity in any case", "cpu0 inf INFINITY -Inf 0 0 0 0 0 0 0", {inf, inf, -inf, 0}, 0},
        {"an unfinished exponent, hexadecimal and trailing text give 0", "cpu0 1e 1e+ 0x10 12abc 0 0 0 0 0 1e2",
         {0, 0, 0, 0}, 1},
        {"decimals and exponents", "cpu0 1.5e2 .5 5. 1E1 0 0 0 0 0 0", {1.5, 0.005, 0.05, 0.1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteStat(std::string(c.line) + "\n");
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        ASSERT_TRUE(Collect(group));
        const std::vector<Metric> metrics = MetricsOf(group);
        ASSERT_EQ(10U, metrics.size());
        for (size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_EQ(c.values[i], metrics[i].value) << kModes[i];
        }
        EXPECT_EQ(c.guestNice, metrics[9].value);
    }
    SCOPED_TRACE("nan");
    WriteStat("cpu0 nan NaN(123) nan(x 0 0 0 0 0 0 0\n");
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    ASSERT_TRUE(Collect(group));
    const std::vector<Metric> metrics = MetricsOf(group);
    EXPECT_TRUE(std::isnan(metrics[0].value));
    EXPECT_TRUE(std::isnan(metrics[1].value));
    EXPECT_EQ(0, metrics[2].value) << "an unclosed parenthesis is trailing text";
}

TEST_F(CPUCollectorTest, BadCoreNumberSkipsOnlyItsLine) {
    LogCapture log;
    WriteStat("cpu0 1 0 0 0 0 0 0 0 0 0\ncpuX 2 0 0 0 0 0 0 0 0 0\ncpu1 3 0 0 0 0 0 0 0 0 0\ncpu 1 2\n");
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    ASSERT_TRUE(Collect(group));
    const std::vector<Metric> metrics = MetricsOf(group);
    // Two good lines give ten events each; the bad one and the summary line give none, so cpu1
    // starts at index 10.
    ASSERT_EQ(20U, metrics.size());
    EXPECT_EQ("0", metrics[0].cpu);
    EXPECT_EQ("1", metrics[10].cpu);
    EXPECT_EQ(0.03, metrics[10].value);
    EXPECT_EQ(1U, log.Count({"error\t", "failed to parse cpu index:skip\twrong cpu index:cpuX"})) << log.All();
}

TEST_F(CPUCollectorTest, MissingFileIsReportedOncePerOutage) {
    LogCapture log;
    const std::string warning = "failed to get system cpu:invalid CPU collector\terror msg:file does not exist: " +
        mDir.File("stat");
    for (int i = 0; i < 3; ++i) {
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        EXPECT_FALSE(Collect(group));
        EXPECT_EQ(0U, group.GetEvents().size());
    }
    EXPECT_EQ(1U, log.Count({"warning\t", warning})) << log.All();

    // A successful read ends the outage and rearms the warning, which is why removing the file
    // again raises the count to 2.
    WriteStat("cpu0 1 0 0 0 0 0 0 0 0 0\n");
    PipelineEventGroup recovered(std::make_shared<SourceBuffer>());
    EXPECT_TRUE(Collect(recovered));
    EXPECT_EQ(10U, recovered.GetEvents().size());
    EXPECT_EQ(1U, log.Lines().size()) << "recovery is silent: " << log.All();

    std::filesystem::remove(mDir.File("stat"));
    PipelineEventGroup again(std::make_shared<SourceBuffer>());
    EXPECT_FALSE(Collect(again));
    EXPECT_EQ(2U, log.Count({"warning\t", warning})) << "a new outage is reported again";
    EXPECT_FALSE(mCollector.Collect({}, nullptr));
}

// Runs outside the fixture, so it reads the file that the process-wide settings name when no test
// has replaced them.
TEST(CPUCollectorSystemTest, RealProcReportsTenEventsPerOnlineCore) {
    CPUCollector collector;
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    ASSERT_TRUE(collector.Collect({}, &group));
    // The file lists the cores that are online, as the configured count does here.
    EXPECT_EQ(10U * static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN)), group.GetEvents().size());
}

} // namespace
} // namespace ferrow
