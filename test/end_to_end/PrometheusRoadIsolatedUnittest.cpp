// The built agent scraping Prometheus targets into the log service: a local operator
// that registers it and lists the job's targets, local exporters, the fake zaq service
// on 127.0.0.1:443 over TLS, and a pipeline "input_prometheus" into "flusher_zaq" given
// in the agent's own configuration directory. Every log the service accepted is read
// back and grouped into scrapes by target and scrape time.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/AgentRun.h"
#include "test/support/Emulation.h"
#include "test/support/ExpositionText.h"
#include "test/support/FakePrometheusOperator.h"
#include "test/support/FakeZaqService.h"
#include "test/support/LongCase.h"
#include "test/support/LoopbackHttpServer.h"

namespace ferrow {
namespace {

using test::AgentRun;
using test::FakePrometheusOperator;
using test::FakeZaqService;
using test::kFakeZaqProject;
using test::HttpReply;
using test::LoopbackHttpServer;
using test::WaitUntil;
using test::ZaqAnswer;

// Deliveries held back by an outage come after the sender's back-off.
constexpr std::chrono::seconds kLongTimeout(240);
constexpr char kPod[] = "agent-7";
constexpr char kMetricLogstore[] = "node-metrics";

// Four samples, one with a "job" of its own, one that the job's rule drops.
constexpr char kExposition[] = "# HELP http_requests_total Requests.\n"
                               "# TYPE http_requests_total counter\n"
                               "http_requests_total{code=\"200\",job=\"app\"} 10\n"
                               "http_requests_total{code=\"500\"} 2\n"
                               "# TYPE temperature gauge\n"
                               "temperature 21.5\n"
                               "dropped_total 1\n";
constexpr size_t kSamplesScraped = 4;
constexpr size_t kSamplesKept = 3;
const std::set<std::string> kHealthNames = {"scrape_duration_seconds", "scrape_body_size_bytes",
                                            "scrape_samples_scraped",  "scrape_timeout_seconds",
                                            "scrape_state",            "up"};
const std::set<std::string> kMetricKeys = {"__name__", "__value__", "__time_nano__", "__labels__"};

// One log of a metric, as the service holds it.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

// Everything delivered of one scrape of one target: the samples and the health metrics
// share the scrape's time.
struct Scrape {
    size_t samples = 0;
    std::vector<Sample> kept; // the samples themselves, when the ledger keeps them
    std::map<std::string, std::vector<Sample>> health;

    bool HasUp() const { return health.count("up") != 0; }
    bool Up() const { return HasUp() && health.at("up").front().value == 1; }
    // Health metrics once each, and every sample of a good scrape (none of a failed one).
    bool Whole(size_t expected) const {
        if (health.size() != kHealthNames.size()) {
            return false;
        }
        for (const auto& [name, metrics] : health) {
            if (metrics.size() != 1) {
                return false;
            }
        }
        return samples == (Up() ? expected : 0);
    }
    // More than one scrape can hold: something was delivered twice.
    bool Doubled(size_t expected) const {
        for (const auto& [name, metrics] : health) {
            if (metrics.size() > 1) {
                return true;
            }
        }
        return samples > expected;
    }
};

// "k#$#v|k#$#v" of "__labels__".
std::map<std::string, std::string> ParseLabels(const std::string& text) {
    std::map<std::string, std::string> labels;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('|', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string pair = text.substr(begin, end - begin);
        const size_t separator = pair.find("#$#");
        if (separator != std::string::npos) {
            labels[pair.substr(0, separator)] = pair.substr(separator + 3);
        } else {
            labels[pair] = "";
        }
        begin = end + 1;
    }
    return labels;
}

// Reads what the service accepted, as it arrives, into scrapes by target ("instance")
// and scrape time, and notes where each log group went and every malformed log.
class MetricDelivery {
public:
    MetricDelivery(const FakeZaqService& service, bool keepSamples) : mService(service), mKeepSamples(keepSamples) {}

    void Sync() {
        if (mService.RecordCount() == mSeen) {
            return;
        }
        const std::vector<test::ZaqRecord> records = mService.RecordsFrom(mSeen);
        mSeen += records.size();
        for (const test::ZaqRecord& record : records) {
            mDestinations.insert(record.api + " " + record.project + "/" + record.logstore);
            for (const auto& log : record.group.logs()) {
                Add(log);
            }
        }
    }

    const std::map<uint64_t, Scrape>& Of(const std::string& instance) {
        Sync();
        return mScrapes[instance];
    }
    size_t Count(const std::string& instance, const std::function<bool(const Scrape&)>& which) {
        size_t count = 0;
        for (const auto& [time, scrape] : Of(instance)) {
            count += which(scrape) ? 1 : 0;
        }
        return count;
    }
    size_t WholeUps(const std::string& instance, size_t expected) {
        return Count(instance, [&](const Scrape& s) { return s.Up() && s.Whole(expected); });
    }
    // Every scrape that has its health metrics is whole.
    bool Settled(const std::string& instance, size_t expected) {
        return Count(instance, [&](const Scrape& s) { return s.HasUp() && !s.Whole(expected); }) == 0;
    }
    const std::set<std::string>& Destinations() const { return mDestinations; }
    const std::vector<std::string>& Problems() const { return mProblems; }

private:
    void Add(const zaq_logs::Log& log) {
        std::map<std::string, std::string> contents;
        for (const auto& content : log.contents()) {
            if (!contents.emplace(content.key(), content.value()).second) {
                mProblems.push_back("key twice: " + content.key());
            }
        }
        std::set<std::string> keys;
        for (const auto& [key, value] : contents) {
            keys.insert(key);
        }
        if (keys != kMetricKeys) {
            mProblems.push_back("keys of a log: " + std::to_string(keys.size()));
            return;
        }
        Sample sample{contents["__name__"], ParseLabels(contents["__labels__"]),
                      std::strtod(contents["__value__"].c_str(), nullptr)};
        const uint64_t time = std::strtoull(contents["__time_nano__"].c_str(), nullptr, 10);
        Scrape& scrape = mScrapes[sample.labels["instance"]][time];
        if (kHealthNames.count(sample.name) != 0) {
            scrape.health[sample.name].push_back(std::move(sample));
            return;
        }
        ++scrape.samples;
        if (mKeepSamples) {
            scrape.kept.push_back(std::move(sample));
        }
    }

    const FakeZaqService& mService;
    const bool mKeepSamples;
    size_t mSeen = 0;
    std::map<std::string, std::map<uint64_t, Scrape>> mScrapes;
    std::set<std::string> mDestinations;
    std::vector<std::string> mProblems;
};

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

// The state letter of /proc/<pid>/stat ('Z' for a zombie); "gone" without the file.
std::string ProcessState(pid_t pid) {
    const std::string stat = test::ReadAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? "gone" : stat.substr(paren + 2, 1);
}

uint64_t NowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The scrape job and the pipeline around it: the shortest interval a job can have, so
// that every case waits for as few wall-clock seconds as its scrapes need.
struct Job {
    std::string interval = "1s";
    std::string timeout = "1s";
    std::string telemetry = "metrics";
    // Further members of "ScrapeConfig".
    std::string scrapeExtra;
    // Further members of the agent configuration.
    std::string agentExtra;
    // A second pipeline that writes the agent's own metrics to SelfMetrics().
    bool selfMetrics = false;
};

// The agent in the compatibility layout: its configuration file (mode 0600: it holds
// the access key) names the operator and the pod, and the pipeline files sit in its
// local configuration directory.
class PrometheusZaqTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto* exporter : {&mFirst, &mSecond, &mThird}) {
            exporter->SetDefaultReply(HttpReply(200, {{"Content-Type", "text/plain; version=0.0.4"}}, kExposition));
        }
        mOperator.SetTargets("node", {TargetList({&mFirst, &mSecond}), ""});
    }

    void WriteConfiguration(const Job& job = Job()) {
        const std::string agentConfig = mAgent.Dir().Write(
            "quenlo_config.json",
            R"({"ferrow_sys_conf_dir": ")" + mAgent.Dir().File("sys") + R"(", "operator_service": "127.0.0.1",
                "operator_service_port": )" + std::to_string(mOperator.Port())
                + R"(, "_pod_name_": ")" + kPod + R"(", "default_access_key_id": ")" + test::kFakeZaqAccessKeyId
                + R"(", "default_access_key": ")" + test::kFakeZaqAccessKeySecret + "\"" + job.agentExtra + "}");
        chmod(agentConfig.c_str(), 0600);
        mAgent.Dir().Write("sys/config/local/prom.json", R"({"inputs": [{"Type": "input_prometheus",
            "ScrapeConfig": {"job_name": "node", "scrape_interval": ")" + job.interval + R"(",
                "scrape_timeout": ")" + job.timeout + R"(", "external_labels": {"cluster": "c1"},
                "metric_relabel_configs": [{"source_labels": ["__name__"], "regex": "dropped_total",
                                            "action": "drop"}])" + job.scrapeExtra + R"(}}],
            "flushers": [{"Type": "flusher_zaq", "Project": ")" + kFakeZaqProject
                               + R"(", "Logstore": ")" + kMetricLogstore
                               + R"(", "Endpoint": "zaq.test", "TelemetryType": ")" + job.telemetry + R"(",
                "CompressType": "lz4"}]})");
        if (job.selfMetrics) {
            mAgent.Dir().Write("sys/config/local/self.json", R"({"inputs": [{"Type": "input_internal_metrics",
                "PluginSource": {"Interval": 1}, "Agent": {"Enable": false}, "Runner": {"Enable": false},
                "Pipeline": {"Enable": false}, "Plugin": {"Enable": false}, "Component": {"Enable": false}}],
                "flushers": [{"Type": "flusher_file", "FilePath": ")" + SelfMetrics() + R"("}]})");
        }
    }
    std::string SelfMetrics() const { return mAgent.Dir().File("self_metrics.json"); }

    // The flusher sends a batch after 1 s rather than 3: the cases wait for deliveries.
    ::testing::AssertionResult StartAgent(std::vector<std::string> flags = {}) {
        flags.insert(flags.begin(), {"--ferrow_mode=true", "--batch_send_interval=1"});
        return mAgent.Start(flags);
    }

    // The samples of a target: the labels of the target, the job and the external
    // label, the exposition's own "job" kept as "exported_job", nothing internal.
    void ExpectSampleLabels(const std::string& instance) {
        for (const auto& [time, scrape] : mDelivery.Of(instance)) {
            for (const Sample& sample : scrape.kept) {
                SCOPED_TRACE(sample.name);
                EXPECT_NE("dropped_total", sample.name) << "the job's rule drops it";
                EXPECT_EQ("node", sample.labels.at("job"));
                EXPECT_EQ("r1", sample.labels.at("rack"));
                EXPECT_EQ("c1", sample.labels.at("cluster"));
                for (const auto& [key, value] : sample.labels) {
                    EXPECT_NE(0U, key.rfind("__", 0)) << key;
                }
                const auto code = sample.labels.find("code");
                if (code != sample.labels.end() && code->second == "200") {
                    EXPECT_EQ("app", sample.labels.at("exported_job")) << "the exposition's own job";
                } else {
                    EXPECT_EQ(0U, sample.labels.count("exported_job"));
                }
            }
        }
    }
    // Health metrics once per scrape; every kept sample of a good scrape once. A scrape
    // may fail only in the ways given: a loaded machine may time out a scrape of 1 s.
    void ExpectWholeScrapes(const std::string& instance,
                            size_t kept,
                            size_t scraped,
                            const std::set<std::string>& failures = {"ERR_TIMEOUT"}) {
        for (const auto& [time, scrape] : mDelivery.Of(instance)) {
            SCOPED_TRACE(instance + " at " + std::to_string(time));
            ASSERT_TRUE(scrape.Whole(kept)) << scrape.samples << " samples, " << scrape.health.size() << " health";
            const std::string status = scrape.health.at("scrape_state").front().labels.at("status");
            if (scrape.Up()) {
                EXPECT_EQ(scraped, scrape.health.at("scrape_samples_scraped").front().value);
                EXPECT_EQ("OK", status);
            } else {
                EXPECT_EQ(1U, failures.count(status)) << status;
            }
        }
    }
    void ExpectCleanService(const std::string& api) {
        EXPECT_EQ(std::set<std::string>({api + " " + kFakeZaqProject + "/" + kMetricLogstore}),
                  mDelivery.Destinations());
        EXPECT_TRUE(mDelivery.Problems().empty()) << mDelivery.Problems().front();
        const FakeZaqService::Totals totals = mZaq.GetTotals();
        EXPECT_EQ(0U, totals.badSignatures);
        EXPECT_EQ(0U, totals.duplicates);
        for (const auto& request : mZaq.Requests()) {
            EXPECT_EQ("lz4", request.Header("x-log-compresstype").value_or("")) << request.target;
        }
    }
    int StopAgent() {
        const int status = mAgent.Stop(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << mAgent.Log();
        return status;
    }

    FakePrometheusOperator mOperator;
    LoopbackHttpServer mFirst;
    LoopbackHttpServer mSecond;
    LoopbackHttpServer mThird;
    FakeZaqService mZaq;
    MetricDelivery mDelivery{mZaq, true};
    // Last: the agent ends before the services it talks to.
    AgentRun mAgent{"harvane.LOG"};
};

TEST_F(PrometheusZaqTest, EveryScrapeOfEveryTargetReachesTheMetricstoreOnce) {
    WriteConfiguration();
    ASSERT_TRUE(StartAgent());
    const std::string first = Address(mFirst);
    const std::string second = Address(mSecond);
    ASSERT_TRUE(WaitUntil(
        [&] { return mDelivery.WholeUps(first, kSamplesKept) >= 2 && mDelivery.WholeUps(second, kSamplesKept) >= 2; },
        AgentRun::kTimeout))
        << mAgent.Log();

    const auto registrations = mOperator.Requests("/register_collector");
    ASSERT_FALSE(registrations.empty());
    EXPECT_EQ(std::string("pod_name=") + kPod, FakePrometheusOperator::QueryOf(registrations[0].target));
    EXPECT_GE(mOperator.Count(FakePrometheusOperator::TargetsPath("node")), 1U);

    StopAgent();
    // After the exit nothing more arrives: every scrape seen is whole, none twice.
    for (const LoopbackHttpServer* exporter : {&mFirst, &mSecond}) {
        const std::string instance = Address(*exporter);
        ExpectWholeScrapes(instance, kSamplesKept, kSamplesScraped);
        ExpectSampleLabels(instance);
        EXPECT_LE(mDelivery.Of(instance).size(), exporter->RequestCount());
    }
    ExpectCleanService("metricstore");

    const auto unregistrations = mOperator.Requests("/unregister_collector");
    ASSERT_EQ(1U, unregistrations.size());
    EXPECT_EQ(std::string("pod_name=") + kPod, FakePrometheusOperator::QueryOf(unregistrations[0].target));
    // At exit the runners stop first, the Prometheus runner unregistering, and the
    // pipelines' batches are flushed after them.
    const std::string log = mAgent.Log();
    const size_t exitStart = log.find("stop all pipelines:starts");
    const size_t unregistered = log.find("Unregister Success:agent-7");
    ASSERT_NE(std::string::npos, unregistered) << log;
    EXPECT_LT(exitStart, unregistered) << log;
    EXPECT_LT(unregistered, log.find("stop all pipelines:succeeded")) << log;
    EXPECT_NE(std::string::npos, log.find("exit:bye!")) << log;
}

TEST_F(PrometheusZaqTest, TheLogsTelemetryTypeDeliversTheSameOnTheLogstorePath) {
    Job job;
    job.telemetry = "logs";
    WriteConfiguration(job);
    ASSERT_TRUE(StartAgent());
    const std::string first = Address(mFirst);
    const std::string second = Address(mSecond);
    ASSERT_TRUE(WaitUntil(
        [&] { return mDelivery.WholeUps(first, kSamplesKept) >= 2 && mDelivery.WholeUps(second, kSamplesKept) >= 2; },
        AgentRun::kTimeout))
        << mAgent.Log();
    StopAgent();
    for (const LoopbackHttpServer* exporter : {&mFirst, &mSecond}) {
        ExpectWholeScrapes(Address(*exporter), kSamplesKept, kSamplesScraped);
        ExpectSampleLabels(Address(*exporter));
    }
    ExpectCleanService("logstore");
}

TEST_F(PrometheusZaqTest, AFailingExporterIsReportedDownAndRecovers) {
    WriteConfiguration();
    ASSERT_TRUE(StartAgent());
    const std::string instance = Address(mFirst);
    ASSERT_TRUE(WaitUntil([&] { return mDelivery.WholeUps(instance, kSamplesKept) >= 1; }, AgentRun::kTimeout))
        << mAgent.Log();
    const std::string page = "<html><body><h1>503 Service Unavailable</h1>\n<p>try later</p></body></html>\n";
    for (int i = 0; i < 3; ++i) {
        mFirst.Enqueue(HttpReply(503, {{"Content-Type", "text/html"}}, page));
    }
    auto failed = [](const Scrape& s) {
        return s.HasUp() && !s.Up() && s.health.count("scrape_state") != 0
            && s.health.at("scrape_state").front().labels.at("status") == "ERR_HTTP_503";
    };
    ASSERT_TRUE(WaitUntil([&] { return mDelivery.Count(instance, failed) == 3; }, AgentRun::kTimeout)) << mAgent.Log();
    uint64_t lastFailure = 0;
    for (const auto& [time, scrape] : mDelivery.Of(instance)) {
        lastFailure = failed(scrape) ? time : lastFailure;
    }
    auto recoveredAfter = [&] {
        for (const auto& [time, scrape] : mDelivery.Of(instance)) {
            if (time > lastFailure && scrape.Up() && scrape.Whole(kSamplesKept)) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil(recoveredAfter, AgentRun::kTimeout)) << mAgent.Log();
    StopAgent();

    for (const auto& [time, scrape] : mDelivery.Of(instance)) {
        if (failed(scrape)) {
            EXPECT_EQ(0U, scrape.samples) << "no sample made from the page";
            EXPECT_EQ(0, scrape.health.at("scrape_state").front().value);
        }
    }
    ExpectWholeScrapes(instance, kSamplesKept, kSamplesScraped, {"ERR_HTTP_503", "ERR_TIMEOUT"});
    // The page of an error answer is not taken for an exposition: none of it is parsed.
    EXPECT_EQ(std::string::npos, mAgent.Log().find("text parser error parsing line:<html>")) << mAgent.Log();
    ExpectCleanService("metricstore");
}

TEST_F(PrometheusZaqTest, AMovedTargetIsScrapedWhereTheOperatorNowPutsIt) {
    WriteConfiguration();
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(
        WaitUntil([&] { return mFirst.RequestCount() >= 1 && mSecond.RequestCount() >= 1; }, AgentRun::kTimeout))
        << mAgent.Log();
    mOperator.SetTargets("node", {TargetList({&mFirst, &mThird}), ""});
    ASSERT_TRUE(WaitUntil([&] { return mThird.RequestCount() >= 2; }, AgentRun::kTimeout)) << mAgent.Log();
    // A request in flight when the target moved may still arrive; after two more
    // intervals of the new target, none.
    const size_t oldCount = mSecond.RequestCount();
    // On a failure: whether the agent, its discovery and its whole pipeline still went
    // on, or only this target stopped.
    ASSERT_TRUE(WaitUntil([&] { return mThird.RequestCount() >= 4; }, AgentRun::kTimeout))
        << mThird.RequestCount() << " requests; the target that stayed " << mFirst.RequestCount()
        << ", target lists " << mOperator.Count(FakePrometheusOperator::TargetsPath("node")) << ", records "
        << mZaq.RecordCount() << ", rejected " << mZaq.GetTotals().rejected << ", agent state "
        << ProcessState(mAgent.Pid()) << "\n"
        << mAgent.Log() << "\noutput:\n"
        << mAgent.Output();
    EXPECT_EQ(oldCount, mSecond.RequestCount()) << "the old target is asked no more";
    const std::string third = Address(mThird);
    EXPECT_TRUE(WaitUntil([&] { return mDelivery.WholeUps(third, kSamplesKept) >= 2; }, AgentRun::kTimeout));
    EXPECT_GT(mFirst.RequestCount(), 2U) << "the target that stayed keeps being scraped";
    StopAgent();
    ExpectWholeScrapes(third, kSamplesKept, kSamplesScraped);
    ExpectSampleLabels(third);
}

TEST_F(PrometheusZaqTest, ScrapingStartsOnceARefusedRegistrationSucceeds) {
    mOperator.ScriptRegister({HttpReply(500), HttpReply(500)}, HttpReply(200, {}, R"({"unRegisterMs":"1700000000000"})"));
    WriteConfiguration();
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(
        WaitUntil([&] { return mAgent.Log().find("Register Success") != std::string::npos; }, AgentRun::kTimeout))
        << mAgent.Log();
    EXPECT_EQ(3U, mOperator.Count("/register_collector"));
    EXPECT_TRUE(WaitUntil(
        [&] {
            return mDelivery.WholeUps(Address(mFirst), kSamplesKept) >= 1
                && mDelivery.WholeUps(Address(mSecond), kSamplesKept) >= 1;
        },
        AgentRun::kTimeout))
        << mAgent.Log();
    EXPECT_NE(std::string::npos, mAgent.Log().find("unRegisterMs:1699999999000")) << mAgent.Log();
    StopAgent();
    EXPECT_EQ(1U, mOperator.Count("/unregister_collector"));
}

TEST_F(PrometheusZaqTest, ABodyOfSeveralStreamsGivesEverySampleOncePerScrape) {
    // Three times the agent's stream size, which the flag makes small: the scrape
    // reaches the pipeline in parts, and only the last part knows how many there were.
    constexpr size_t kStreamBytes = 64 * 1024;
    const test::ExpositionText large = test::MakeExpositionText(22, 3 * kStreamBytes);
    mThird.SetDefaultReply(HttpReply(200, {{"Content-Type", "text/plain"}}, large.body));
    mOperator.SetTargets("node", {TargetList({&mThird}), ""});
    MetricDelivery delivery(mZaq, false);
    Job job;
    // A time-out of the whole interval: a part already delivered makes a timed-out
    // scrape a broken one, so the body has ample time.
    job.interval = "2s";
    job.timeout = "2s";
    // Every sample then carries the scrape's time, which groups it with its scrape.
    job.scrapeExtra = R"(, "honor_timestamps": false)";
    WriteConfiguration(job);
    ASSERT_TRUE(StartAgent({"--prom_stream_bytes_size=" + std::to_string(kStreamBytes)}));
    const std::string instance = Address(mThird);
    const size_t samples = large.samples.size();
    // Parts of one scrape may arrive in any order: a scrape whose health metrics came
    // first is whole once its other parts follow.
    ASSERT_TRUE(WaitUntil(
        [&] { return delivery.WholeUps(instance, samples) >= 2 && delivery.Settled(instance, samples); },
        kLongTimeout))
        << mAgent.Log();
    for (const auto& [time, scrape] : delivery.Of(instance)) {
        SCOPED_TRACE(time);
        EXPECT_FALSE(scrape.Doubled(samples));
        if (scrape.HasUp()) {
            EXPECT_TRUE(scrape.Whole(samples));
            EXPECT_EQ(samples, scrape.health.at("scrape_samples_scraped").front().value) << "counted across the parts";
            EXPECT_EQ(large.body.size(), scrape.health.at("scrape_body_size_bytes").front().value);
        }
    }
    EXPECT_TRUE(delivery.Problems().empty()) << delivery.Problems().front();
    EXPECT_EQ(0U, mZaq.GetTotals().badSignatures);
    StopAgent();
}

// The sum of "prom_scrape_delay_total" over the target records of the job in the
// agent's own metrics, and the number of readings that carried it.
std::pair<double, size_t> ScrapeDelays(const std::string& path) {
    std::istringstream in(test::ReadAll(path));
    std::string text;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    double total = 0;
    size_t readings = 0;
    while (std::getline(in, text)) {
        Json::Value doc;
        std::string error;
        if (text.empty() || !reader->parse(text.data(), text.data() + text.size(), &doc, &error)) {
            continue; // the empty line after each record, or a line still being written
        }
        const Json::Value& value = doc["__value__"];
        if (value.isObject() && value.isMember("prom_scrape_delay_total")) {
            total += value["prom_scrape_delay_total"].asDouble();
            ++readings;
        }
    }
    return {total, readings};
}

TEST_F(PrometheusZaqTest, AnOutageOfTheServicePostponesScrapesAndLosesNothing) {
    const test::ExpositionText body = test::MakeExpositionSamples(61, 2000);
    for (auto* exporter : {&mFirst, &mSecond}) {
        exporter->SetDefaultReply(HttpReply(200, {{"Content-Type", "text/plain"}}, body.body));
    }
    const size_t samples = body.samples.size();
    MetricDelivery delivery(mZaq, false);
    // Shared with the service's thread, which may outlive this body when it fails.
    auto down = std::make_shared<std::atomic<bool>>(false);
    mZaq.SetHandler([down](const test::ZaqRequest&) -> std::optional<ZaqAnswer> {
        if (down->load()) {
            return ZaqAnswer::Error(503, "ServerBusy", "down for a while");
        }
        return std::nullopt;
    });
    Job job;
    // A time-out of the whole interval: no scrape is tried twice, so each request an
    // exporter counts is one scrape.
    job.timeout = job.interval;
    job.scrapeExtra = R"(, "honor_timestamps": false)";
    job.agentExtra = R"(, "bounded_process_queue_capacity": 1, "sender_queue_capacity": 2)";
    job.selfMetrics = true;
    WriteConfiguration(job);
    ASSERT_TRUE(StartAgent());
    const std::string first = Address(mFirst);
    const std::string second = Address(mSecond);
    ASSERT_TRUE(WaitUntil(
        [&] { return delivery.WholeUps(first, samples) >= 1 && delivery.WholeUps(second, samples) >= 1; },
        AgentRun::kTimeout))
        << mAgent.Log();

    // The outage lasts 15 intervals of 1 s, and until scrapes were postponed while the
    // queue was full. Over 10 s: the scrapes falling due over that many intervals are
    // what the memory check below needs, and the sender's back-off after the outage adds
    // its seconds. The subscriber's status to the operator counts the postponed seconds,
    // unless a scrape that passed its queue check just before the queue filled waits in
    // its push: that holds the HTTP runner's thread, and every status with it, until the
    // outage ends. The agent's own metrics, read once a minute, count them then.
    constexpr auto kOutage = std::chrono::seconds(15);
    const uint64_t rssBefore = test::ProcessStatusKiB(mAgent.Pid(), "VmRSS");
    const size_t operatorCallsBefore = mOperator.Count(FakePrometheusOperator::TargetsPath("node"));
    auto reported = [&] {
        const std::vector<std::string> statuses = mOperator.StatusBodies("node");
        for (size_t i = operatorCallsBefore; i < statuses.size(); ++i) {
            Json::Value status;
            std::istringstream(statuses[i]) >> status;
            if (status["AgentInfo"]["ScrapeDelaySeconds"].asUInt64() > 0) {
                return true;
            }
        }
        return false;
    };
    const double delaysBefore = ScrapeDelays(SelfMetrics()).first;
    auto postponed = [&] { return reported() || ScrapeDelays(SelfMetrics()).first > delaysBefore; };
    const auto outageStart = std::chrono::steady_clock::now();
    down->store(true);
    uint64_t rssPeak = rssBefore;
    ASSERT_TRUE(WaitUntil(
        [&] {
            rssPeak = std::max(rssPeak, test::ProcessStatusKiB(mAgent.Pid(), "VmRSS"));
            return std::chrono::steady_clock::now() - outageStart >= kOutage && postponed();
        },
        kLongTimeout))
        << "no scrape was postponed\n"
        << mAgent.Log();
    const FakeZaqService::Totals duringOutage = mZaq.GetTotals();
    EXPECT_GT(duringOutage.rejected, 0U);

    // Every scrape requested up to now was made before `cut` and must arrive, once.
    down->store(false);
    const size_t firstAsked = mFirst.RequestCount();
    const size_t secondAsked = mSecond.RequestCount();
    const uint64_t cut = NowNs();
    auto before = [&](const std::string& instance) {
        size_t count = 0;
        for (const auto& [time, scrape] : delivery.Of(instance)) {
            count += time < cut && scrape.HasUp() && scrape.Whole(samples) ? 1 : 0;
        }
        return count;
    };
    ASSERT_TRUE(WaitUntil([&] { return before(first) >= firstAsked && before(second) >= secondAsked; }, kLongTimeout))
        << before(first) << " of " << firstAsked << ", " << before(second) << " of " << secondAsked << "\n"
        << mAgent.Log();
    // At most the one request per target that was on its way when `cut` was taken.
    EXPECT_LE(before(first), firstAsked + 1);
    EXPECT_LE(before(second), secondAsked + 1);
    for (const std::string& instance : {first, second}) {
        for (const auto& [time, scrape] : delivery.Of(instance)) {
            SCOPED_TRACE(instance + " at " + std::to_string(time));
            EXPECT_FALSE(scrape.Doubled(samples));
            if (time < cut) {
                EXPECT_TRUE(scrape.Whole(samples)) << scrape.samples << " samples";
            }
        }
    }
    EXPECT_TRUE(delivery.Problems().empty()) << delivery.Problems().front();
    EXPECT_EQ(0U, mZaq.GetTotals().badSignatures);
    // A status held up by the outage carries the postponed seconds once it goes out.
    EXPECT_TRUE(WaitUntil(reported, kLongTimeout)) << "no status body reported a delay\n" << mAgent.Log();
    // Bounded queues hold a few scrapes, whatever the outage's length; the scrapes due
    // over the outage, held instead of postponed, would take tens of MiB. A sanitizer's
    // quarantine or the emulator's own memory would say nothing here.
    if (!test::kSanitizedBuild && !test::UnderEmulation()) {
        EXPECT_LT(rssPeak, rssBefore + 32 * 1024) << "KiB before " << rssBefore << ", peak " << rssPeak;
    }
    StopAgent();
    // The agent's own metrics count the postponed scrapes too; their last reading is
    // written at exit.
    EXPECT_GT(ScrapeDelays(SelfMetrics()).first, 0) << test::ReadAll(SelfMetrics());
}

} // namespace
} // namespace ferrow
