// The scrape road inside one process: the real registry, pipeline manager, processing
// threads and Prometheus runner, a local operator and one exporter, and a pipeline
// "input_prometheus" into "flusher_file".
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "common/JsonUtil.h"
#include "config/CollectionConfig.h"
#include "config/ConfigDiff.h"
#include "plugin/PluginRegistryLoader.h"
#include "prometheus/PromClock.h"
#include "prometheus/PrometheusInputRunner.h"
#include "prometheus/schedulers/TargetSubscriberScheduler.h"
#include "runner/ProcessorRunner.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakePrometheusOperator.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/TempDir.h"

// SetUp points these at the local fake operator and gives the agent a fixed pod name before any
// pipeline is created.
DECLARE_string(operator_service);
DECLARE_int32(operator_service_port);
DECLARE_string(_pod_name_);

namespace ferrow {
namespace {

using test::WaitUntil;

// An upper bound for slow machines; the waits return as soon as their condition holds.
constexpr std::chrono::seconds kTimeout(60);
// Holds three samples: two of requests_total and one of temperature. The test's expected counts, 2
// per scrape, 1 per scrape and "scrape_samples_scraped" 3, follow from this text and change with
// it.
constexpr char kExposition[] = "# TYPE requests_total counter\n"
                               "requests_total{code=\"200\"} 10\n"
                               "requests_total{code=\"500\"} 2\n"
                               "# TYPE temperature gauge\n"
                               "temperature 21.5\n";

// One JSON record of the output file, taken from its "__name__", "__labels__" and "__value__"
// members.
struct MetricLine {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// The metric lines of the file, skipping the empty line after each record. A last line
// without its newline is a record still being written, read again next time.
std::vector<MetricLine> ReadLines(const std::string& path) {
    std::vector<MetricLine> lines;
    std::istringstream in(test::ReadAll(path));
    std::string text;
    while (std::getline(in, text)) {
        // getline reaches the end of the stream only when the last text has no newline: from
        // "a\nb" the line "a" is kept and "b" is dropped, while "a\nb\n" yields both.
        if (in.eof()) {
            break;
        }
        if (text.empty()) {
            continue;
        }
        Json::Value doc;
        std::string error;
        // A complete line that does not parse fails the test, yet reading goes on so that the
        // remaining lines are still reported.
        if (!ParseJsonString(text, doc, error)) {
            ADD_FAILURE() << error << ": " << text;
            continue;
        }
        MetricLine line;
        // A missing member reads as an empty name, 0 or no labels, because jsoncpp returns a null
        // value for it; the test's label checks then catch the gap.
        line.name = doc["__name__"].asString();
        line.value = doc["__value__"].asDouble();
        for (const auto& key : doc["__labels__"].getMemberNames()) {
            line.labels[key] = doc["__labels__"][key].asString();
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

size_t CountNamed(const std::vector<MetricLine>& lines, const std::string& name) {
    size_t count = 0;
    for (const MetricLine& line : lines) {
        count += line.name == name ? 1 : 0;
    }
    return count;
}

// The scrapes that answered: on a loaded machine one may outlast its time-out, and a
// failed scrape writes its health metrics alone, with "up" 0.
size_t CountAnswered(const std::vector<MetricLine>& lines) {
    size_t count = 0;
    for (const MetricLine& line : lines) {
        count += line.name == "up" && line.value == 1 ? 1 : 0;
    }
    return count;
}

// Sets up both ends of the road. The operator tells the agent which target to scrape, the exporter
// answers the scrapes, and the processed metrics end in the file at mOut, which the test polls
// with ReadLines.
class PrometheusRoadTest : public ::testing::Test {
protected:
    // The exporter's port has to be known before the operator can list it as a target, and the
    // flags have to be set before a pipeline asks the operator for targets.
    void SetUp() override {
        mExporter.SetDefaultReply(test::HttpReply(200, {{"Content-Type", "text/plain"}}, kExposition));
        mAddress = "127.0.0.1:" + std::to_string(mExporter.Port());
        // The address appears twice, as the target and as its "__address__" label. "zone" is an
        // ordinary label that has to survive to the written metrics.
        mOperator.SetTargets("node",
                             {R"([{"targets":[")" + mAddress + R"("],"labels":{"__address__":")" + mAddress
                                  + R"(","zone":"z1"}}])",
                              ""});
        FLAGS_operator_service = "127.0.0.1";
        FLAGS_operator_service_port = mOperator.Port();
        FLAGS__pod_name_ = "agent-0";
        LoadPlugins(*PluginRegistry::GetInstance());
        ProcessorRunner::GetInstance()->Init();
    }
    // A failed ASSERT leaves the test before its own removal step, so the pipelines are stopped
    // and cleared here in any case, in that order.
    void TearDown() override {
        Manager()->StopAllPipelines();
        Manager()->ClearAllPipelines();
    }

    static CollectionPipelineManager* Manager() { return CollectionPipelineManager::GetInstance(); }

    // The name stays "prom" whatever the interval, which is what lets a second Config be passed as
    // a modification of the first.
    CollectionConfig Config(const std::string& interval) const {
        const std::string json = R"({"inputs": [{"Type": "input_prometheus", "ScrapeConfig": {"job_name": "node",
            "scrape_interval": ")" + interval + R"(", "scrape_timeout": "1s"}}],
            "flushers": [{"Type": "flusher_file", "FilePath": ")" + mOut + R"("}]})";
        auto detail = std::make_unique<Json::Value>();
        std::string error;
        // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function that
        // returns void.
        EXPECT_TRUE(ParseJsonString(json, *detail, error)) << error;
        CollectionConfig config("prom", std::move(detail));
        EXPECT_TRUE(config.Parse());
        return config;
    }

    test::TempDir mDir;
    // Initialised from mDir, which therefore has to stay declared above it.
    std::string mOut = mDir.File("metrics.json");
    test::FakePrometheusOperator mOperator;
    test::LoopbackHttpServer mExporter;
    std::string mAddress;
};

// Takes one pipeline through addition, replacement and removal. After each update it looks both at
// the file and at the runner's subscriber for the job "node", because a leftover scheduler would
// show up as doubled samples or as a target that is not cancelled.
TEST_F(PrometheusRoadTest, ScrapesIntoTheFileAndAReplacementKeepsOneSchedulerPerTarget) {
    PipelineConfigDiff added;
    added.mAdded.push_back(Config("1s"));
    Manager()->UpdatePipelines(added);
    ASSERT_NE(nullptr, Manager()->FindConfigByName("prom"));

    // Two scrapes answered: two sets of samples and health metrics.
    ASSERT_TRUE(WaitUntil([&] { return CountAnswered(ReadLines(mOut)) >= 2; }, kTimeout)) << test::ReadAll(mOut);
    // The file keeps growing, so the counts below are all taken from this one snapshot. With two
    // answered scrapes it holds four requests_total lines and two temperature lines.
    std::vector<MetricLine> lines = ReadLines(mOut);
    const size_t scrapes = CountAnswered(lines);
    EXPECT_EQ(2 * scrapes, CountNamed(lines, "requests_total")) << "a failed scrape writes no samples";
    EXPECT_EQ(scrapes, CountNamed(lines, "temperature"));
    size_t scrapedThree = 0;
    // Copied on purpose: operator[] on the label map inserts a missing key, so it needs a line
    // that can be modified. A missing label then compares as an empty string and fails.
    for (MetricLine line : lines) {
        SCOPED_TRACE(line.name);
        EXPECT_EQ("node", line.labels["job"]);
        EXPECT_EQ(mAddress, line.labels["instance"]);
        EXPECT_EQ("z1", line.labels["zone"]) << "the target's own label";
        const bool health = line.name == "up" || line.name.rfind("scrape_", 0) == 0;
        // Labels beginning with "__" are internal and must be gone by now, such as the
        // "__address__" the operator sent.
        for (const auto& [key, value] : line.labels) {
            // Health metrics keep their "__name__" tag.
            EXPECT_TRUE(key.rfind("__", 0) != 0 || (health && key == "__name__")) << key;
        }
        if (line.name == "up") {
            EXPECT_TRUE(line.value == 1 || line.value == 0) << line.value;
        }
        if (line.name == "scrape_samples_scraped") {
            // An answered scrape reports 3 and a failed one 0; counting the threes ties this
            // metric to the number of "up" lines with value 1.
            EXPECT_TRUE(line.value == 3 || line.value == 0) << line.value;
            scrapedThree += line.value == 3 ? 1 : 0;
        }
    }
    EXPECT_EQ(scrapes, scrapedThree) << "each answered scrape counts its three samples";

    // The replacement: the old job is cancelled before the new one is handed over.
    PrometheusInputRunner* runner = PrometheusInputRunner::GetInstance();
    // Holding the pointer keeps the old subscriber alive, so the comparison with its successor
    // cannot be fooled by a reused address.
    const std::shared_ptr<TargetSubscriberScheduler> old = runner->GetSubscriber("node");
    ASSERT_NE(nullptr, old);
    ASSERT_EQ(1U, old->GetScrapeSchedulers().size());
    // Kept beyond the update so that the old scheduler can still be asked whether it was
    // cancelled.
    const std::shared_ptr<ScrapeScheduler> oldTarget = old->GetScrapeSchedulers().begin()->second;
    PipelineConfigDiff modified;
    modified.mModified.push_back(Config("2s"));
    Manager()->UpdatePipelines(modified);
    const std::shared_ptr<TargetSubscriberScheduler> current = runner->GetSubscriber("node");
    ASSERT_NE(nullptr, current);
    EXPECT_NE(old, current);
    EXPECT_TRUE(oldTarget->IsCancelled()) << "the old target's scrapes end with the old pipeline";
    // Asked at once as well as at its first grid point up to 5 s away: two answers
    // that list the target still make one scheduler.
    current->SubscribeOnce(PromSteadyNowNs());
    ASSERT_TRUE(WaitUntil([&] { return current->GetScrapeSchedulers().size() == 1; }, kTimeout));
    // The file still contains the first pipeline's records, so progress is measured from this
    // count and not from zero.
    const size_t before = CountAnswered(ReadLines(mOut));
    ASSERT_TRUE(WaitUntil([&] { return CountAnswered(ReadLines(mOut)) >= before + 2; }, kTimeout));
    // A copy of the map, whose shared pointers keep the scheduler alive for the cancellation check
    // after the pipeline is removed.
    const auto targets = current->GetScrapeSchedulers();
    ASSERT_EQ(1U, targets.size()) << "one scheduler per target";
    // The 2 comes from the replacement's "2s" and shows that the new configuration is in force,
    // not the old "1s".
    EXPECT_EQ(2, targets.begin()->second->GetInterval());
    EXPECT_EQ(current, runner->GetSubscriber("node"));
    lines = ReadLines(mOut);
    // Covers the records of both pipelines: had the old and new schedulers written the same
    // scrape, the ratio of two per answer would break.
    EXPECT_EQ(2 * CountAnswered(lines), CountNamed(lines, "requests_total")) << "no scrape written twice";

    PipelineConfigDiff removed;
    // A removal needs only the name, whereas additions and modifications carry the whole
    // configuration.
    removed.mRemoved.push_back("prom");
    Manager()->UpdatePipelines(removed);
    EXPECT_EQ(nullptr, runner->GetSubscriber("node"));
    EXPECT_TRUE(targets.begin()->second->IsCancelled());
}

} // namespace
} // namespace ferrow
