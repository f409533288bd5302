// The built agent scraping Prometheus targets: a local operator that registers it and
// lists the job's targets, local exporters, and a pipeline "input_prometheus" into
// "flusher_file" given in the agent's own configuration directory.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/AgentRun.h"
#include "test/support/ExpositionText.h"
#include "test/support/FakePrometheusOperator.h"
#include "test/support/LoopbackHttpServer.h"

namespace ferrow {
namespace {

using test::AgentRun;
using test::FakePrometheusOperator;
using test::HttpReply;
using test::LoopbackHttpServer;
using test::WaitUntil;

constexpr auto kTimeout = AgentRun::kTimeout;
constexpr char kPod[] = "agent-7";

// Four samples, one with a "job" of its own, one that the job's rule drops.
constexpr char kExposition[] = "# HELP http_requests_total Requests.\n"
                               "# TYPE http_requests_total counter\n"
                               "http_requests_total{code=\"200\",job=\"app\"} 10\n"
                               "http_requests_total{code=\"500\"} 2\n"
                               "# TYPE temperature gauge\n"
                               "temperature 21.5\n"
                               "dropped_total 1\n";
constexpr size_t kSamplesScraped = 4;
const std::vector<std::string> kKeptNames = {"http_requests_total", "http_requests_total", "temperature"};

struct Line {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// The text of the file and of its rotated copies ("metrics.1.json" is the newest).
std::string ReadAllRotated(const std::string& path) {
    const size_t dot = path.rfind('.');
    std::string all;
    for (int i = 9; i >= 1; --i) {
        all += test::ReadAll(path.substr(0, dot) + "." + std::to_string(i) + path.substr(dot));
    }
    return all + test::ReadAll(path);
}

std::vector<Line> ReadLines(const std::string& path) {
    std::vector<Line> lines;
    std::istringstream in(ReadAllRotated(path));
    std::string text;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    while (std::getline(in, text)) {
        Json::Value doc;
        std::string error;
        if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &doc, &error)) {
            continue; // the empty line after each record, or a line still being written
        }
        Line line{doc["__name__"].asString(), {}, doc["__value__"].asDouble()};
        for (const auto& key : doc["__labels__"].getMemberNames()) {
            line.labels[key] = doc["__labels__"][key].asString();
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The "up" lines of an instance, without parsing every line.
size_t CountUps(const std::string& path, const std::string& instance) {
    std::istringstream in(ReadAllRotated(path));
    const std::string name = R"("__name__":"up")";
    const std::string label = R"("instance":")" + instance + "\"";
    std::string text;
    size_t count = 0;
    while (std::getline(in, text)) {
        count += text.find(name) != std::string::npos && text.find(label) != std::string::npos ? 1 : 0;
    }
    return count;
}

std::vector<Line> Named(const std::vector<Line>& lines, const std::string& name, const std::string& instance) {
    std::vector<Line> named;
    for (const Line& line : lines) {
        if (line.name == name && line.labels.count("instance") != 0 && line.labels.at("instance") == instance) {
            named.push_back(line);
        }
    }
    return named;
}

std::string Address(const LoopbackHttpServer& server) {
    return "127.0.0.1:" + std::to_string(server.Port());
}

std::string TargetList(const std::vector<const LoopbackHttpServer*>& exporters) {
    std::string body = "[";
    for (const LoopbackHttpServer* exporter : exporters) {
        body += body.size() > 1 ? "," : "";
        body += R"({"targets":[")" + Address(*exporter) + R"("],"labels":{"__address__":")" + Address(*exporter)
            + R"(","rack":"r1"}})";
    }
    return body + "]";
}

// The agent in the compatibility layout: its configuration file (mode 0600) names the
// operator and the pod, and the pipeline file sits in its local configuration directory.
class PrometheusAgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* exporter : {&mFirst, &mSecond, &mThird}) {
            exporter->SetDefaultReply(HttpReply(200, {{"Content-Type", "text/plain; version=0.0.4"}}, kExposition));
        }
        mOperator.SetTargets("node", {TargetList({&mFirst, &mSecond}), ""});
    }

    void WriteConfiguration(const std::string& interval = "2s") {
        const std::string agentConfig = mAgent.Dir().Write(
            "quenlo_config.json",
            R"({"ferrow_sys_conf_dir": ")" + mAgent.Dir().File("sys") + R"(", "operator_service": "127.0.0.1",
                "operator_service_port": )" + std::to_string(mOperator.Port())
                + R"(, "_pod_name_": ")" + kPod + R"("})");
        chmod(agentConfig.c_str(), 0600);
        mAgent.Dir().Write("sys/config/local/prom.json", R"({"inputs": [{"Type": "input_prometheus",
            "ScrapeConfig": {"job_name": "node", "scrape_interval": ")" + interval + R"(", "scrape_timeout": "1s",
                "external_labels": {"cluster": "c1"},
                "metric_relabel_configs": [{"source_labels": ["__name__"], "regex": "dropped_total",
                                            "action": "drop"}]}}],
            "flushers": [{"Type": "flusher_file", "FilePath": ")" + Out() + R"("}]})");
    }
    std::string Out() const { return mAgent.Dir().File("metrics.json"); }
    size_t Ups(const LoopbackHttpServer& exporter) const { return CountUps(Out(), Address(exporter)); }

    FakePrometheusOperator mOperator;
    LoopbackHttpServer mFirst;
    LoopbackHttpServer mSecond;
    LoopbackHttpServer mThird;
    AgentRun mAgent{"harvane.LOG"};
};

TEST_F(PrometheusAgentTest, RegistersScrapesEveryTargetAndUnregistersAtExit) {
    WriteConfiguration();
    ASSERT_TRUE(mAgent.Start({"--ferrow_mode=true"}));
    ASSERT_TRUE(WaitUntil([&] { return Ups(mFirst) >= 2 && Ups(mSecond) >= 2; }, kTimeout))
        << mAgent.Log() << test::ReadAll(Out());

    const auto registrations = mOperator.Requests("/register_collector");
    ASSERT_FALSE(registrations.empty());
    EXPECT_EQ(std::string("pod_name=") + kPod, FakePrometheusOperator::QueryOf(registrations[0].target));
    EXPECT_GE(mOperator.Count(FakePrometheusOperator::TargetsPath("node")), 1U);

    const std::vector<Line> lines = ReadLines(Out());
    for (const LoopbackHttpServer* exporter : {&mFirst, &mSecond}) {
        const std::string instance = Address(*exporter);
        SCOPED_TRACE(instance);
        const std::vector<Line> ups = Named(lines, "up", instance);
        // Each scrape's samples once, beside its health metrics.
        EXPECT_EQ(2 * ups.size(), Named(lines, "http_requests_total", instance).size());
        EXPECT_EQ(ups.size(), Named(lines, "temperature", instance).size());
        EXPECT_TRUE(Named(lines, "dropped_total", instance).empty()) << "the job's rule drops it";
        EXPECT_LE(ups.size(), exporter->RequestCount());
        for (const Line& up : ups) {
            EXPECT_EQ(1, up.value);
        }
        for (const Line& scraped : Named(lines, "scrape_samples_scraped", instance)) {
            EXPECT_EQ(kSamplesScraped, scraped.value);
        }
        for (const Line& line : lines) {
            if (line.labels.count("instance") == 0 || line.labels.at("instance") != instance
                || line.name.rfind("scrape_", 0) == 0 || line.name == "up") {
                continue;
            }
            SCOPED_TRACE(line.name);
            EXPECT_EQ("node", line.labels.at("job"));
            EXPECT_EQ("r1", line.labels.at("rack"));
            EXPECT_EQ("c1", line.labels.at("cluster"));
            for (const auto& [key, value] : line.labels) {
                EXPECT_NE(0U, key.rfind("__", 0)) << key;
            }
            if (line.labels.count("code") != 0 && line.labels.at("code") == "200") {
                EXPECT_EQ("app", line.labels.at("exported_job")) << "the exposition's own job";
            } else {
                EXPECT_EQ(0U, line.labels.count("exported_job"));
            }
        }
    }

    const int status = mAgent.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << mAgent.Log();
    EXPECT_EQ(0, WEXITSTATUS(status));
    const auto unregistrations = mOperator.Requests("/unregister_collector");
    ASSERT_EQ(1U, unregistrations.size());
    EXPECT_EQ(std::string("pod_name=") + kPod, FakePrometheusOperator::QueryOf(unregistrations[0].target));
    EXPECT_NE(std::string::npos, mAgent.Log().find("exit:bye!")) << mAgent.Log();
}

TEST_F(PrometheusAgentTest, AFailingExporterIsReportedDownAndRecovers) {
    WriteConfiguration();
    ASSERT_TRUE(mAgent.Start({"--ferrow_mode=true"}));
    ASSERT_TRUE(WaitUntil([&] { return Ups(mFirst) >= 1; }, kTimeout)) << mAgent.Log();
    const std::string page = "<html><body><h1>503 Service Unavailable</h1>\n<p>try later</p></body></html>\n";
    for (int i = 0; i < 3; ++i) {
        mFirst.Enqueue(HttpReply(503, {{"Content-Type", "text/html"}}, page));
    }
    const std::string instance = Address(mFirst);
    auto downs = [&] {
        size_t count = 0;
        for (const Line& up : Named(ReadLines(Out()), "up", instance)) {
            count += up.value == 0 ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return downs() == 3; }, kTimeout)) << test::ReadAll(Out());
    const size_t upsAtDown = Ups(mFirst);
    ASSERT_TRUE(WaitUntil([&] { return Ups(mFirst) >= upsAtDown + 1; }, kTimeout));
    const std::vector<Line> lines = ReadLines(Out());
    const std::vector<Line> ups = Named(lines, "up", instance);
    EXPECT_EQ(1, ups.back().value) << "back up after the three failures";
    size_t failedStates = 0;
    for (const Line& state : Named(lines, "scrape_state", instance)) {
        if (state.value == 0) {
            EXPECT_EQ("ERR_HTTP_503", state.labels.at("status"));
            ++failedStates;
        }
    }
    EXPECT_EQ(3U, failedStates);
    // Only the good scrapes made samples: none from the page.
    EXPECT_EQ(ups.size() - 3, Named(lines, "temperature", instance).size());
    EXPECT_EQ(2 * (ups.size() - 3), Named(lines, "http_requests_total", instance).size());
    EXPECT_EQ(0, mAgent.Stop(SIGTERM) >> 8);
}

TEST_F(PrometheusAgentTest, AMovedTargetIsScrapedWhereTheOperatorNowPutsIt) {
    WriteConfiguration();
    ASSERT_TRUE(mAgent.Start({"--ferrow_mode=true"}));
    ASSERT_TRUE(WaitUntil([&] { return Ups(mFirst) >= 1 && Ups(mSecond) >= 1; }, kTimeout)) << mAgent.Log();
    mOperator.SetTargets("node", {TargetList({&mFirst, &mThird}), ""});
    ASSERT_TRUE(WaitUntil([&] { return mThird.RequestCount() >= 2; }, kTimeout)) << mAgent.Log();
    // A request in flight when the target moved may still arrive; after a whole interval
    // of the new target, none.
    const size_t oldCount = mSecond.RequestCount();
    ASSERT_TRUE(WaitUntil([&] { return mThird.RequestCount() >= 4; }, kTimeout));
    EXPECT_EQ(oldCount, mSecond.RequestCount()) << "the old target is asked no more";
    EXPECT_TRUE(WaitUntil([&] { return Ups(mThird) >= 2; }, kTimeout));
    EXPECT_GT(mFirst.RequestCount(), 2U) << "the target that stayed keeps being scraped";
    EXPECT_EQ(0, mAgent.Stop(SIGTERM) >> 8);
}

TEST_F(PrometheusAgentTest, ScrapingStartsOnceARefusedRegistrationSucceeds) {
    mOperator.ScriptRegister({HttpReply(500), HttpReply(500)}, HttpReply(200, {}, R"({"unRegisterMs":"1700000000000"})"));
    WriteConfiguration();
    ASSERT_TRUE(mAgent.Start({"--ferrow_mode=true"}));
    ASSERT_TRUE(WaitUntil([&] { return mAgent.Log().find("Register Success") != std::string::npos; }, kTimeout))
        << mAgent.Log();
    EXPECT_EQ(3U, mOperator.Count("/register_collector"));
    const size_t before = Ups(mFirst);
    EXPECT_TRUE(WaitUntil([&] { return Ups(mFirst) > before && Ups(mSecond) > 0; }, kTimeout)) << mAgent.Log();
    EXPECT_NE(std::string::npos, mAgent.Log().find("unRegisterMs:1699999999000")) << mAgent.Log();
    EXPECT_EQ(0, mAgent.Stop(SIGTERM) >> 8);
}

TEST_F(PrometheusAgentTest, ABodyOfSeveralStreamsGivesEverySampleOncePerScrape) {
    // Three times the agent's stream size: the scrape reaches the pipeline in parts.
    const test::ExpositionText large = test::MakeExpositionText(22, 3 * 1024 * 1024);
    mThird.SetDefaultReply(HttpReply(200, {{"Content-Type", "text/plain"}}, large.body));
    mOperator.SetTargets("node", {TargetList({&mThird}), ""});
    // Few scrapes, so that the rotated files still hold every one.
    WriteConfiguration("10s");
    ASSERT_TRUE(mAgent.Start({"--ferrow_mode=true"}));
    ASSERT_TRUE(WaitUntil([&] { return Ups(mThird) >= 2; }, kTimeout)) << mAgent.Log();
    const std::vector<Line> lines = ReadLines(Out());
    const std::string instance = Address(mThird);
    // A scrape's "up" follows its samples; samples after the last one belong to a scrape
    // still being written.
    size_t scrapes = 0;
    size_t samples = 0;
    size_t samplesOfEndedScrapes = 0;
    for (const Line& line : lines) {
        if (line.labels.count("instance") == 0 || line.labels.at("instance") != instance) {
            continue;
        }
        if (line.name == "up") {
            ++scrapes;
            samplesOfEndedScrapes = samples;
        } else if (line.name.rfind("scrape_", 0) != 0) {
            ++samples;
        }
    }
    EXPECT_EQ(scrapes * large.samples.size(), samplesOfEndedScrapes);
    for (const Line& scraped : Named(lines, "scrape_samples_scraped", instance)) {
        EXPECT_EQ(large.samples.size(), scraped.value) << "counted across the parts";
    }
    EXPECT_EQ(0, mAgent.Stop(SIGTERM) >> 8);
}

} // namespace
} // namespace ferrow
