// The sending end of the log-service flusher at full speed: items of 1 MiB LZ4 bodies
// queued for the flusher runner, which builds each signed request (BuildRequest) and
// hands it to the HTTP sink, which sends it over HTTPS to the fake service, a program
// of its own (its CPU is not the agent's); the flusher's completion removes the item.
// Reported: requests per second, the agent's CPU per request (all its threads), the
// shares of request building and of the signature itself, and the peak extra memory
// of 15 requests of 8 MiB in flight.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <gflags/gflags.h>
#include <json/json.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "app_config/AppConfig.h"
#include "bench/common/LogLikeText.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/compression/LZ4Compressor.h"
#include "common/HashUtil.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "plugin/flusher/zaq/ZAQSignature.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "runner/FlusherRunner.h"
#include "runner/sink/http/HttpSink.h"
#include "test/support/ChildProcess.h"
#include "test/support/FakeZaqService.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Resident bytes now, and the peak since the last ResetPeakRss.
size_t StatusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return static_cast<size_t>(std::stoull(line.substr(prefix.size()))) << 10;
        }
    }
    return 0;
}
void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The fake service as a child process on a free port, with a CA of its own.
class FakeServiceProcess {
public:
    FakeServiceProcess() : mPort(test::LoopbackHttpServer::UnusedPort()) {
        mOk = mProcess.Start(QUENLO_BINARY_DIR "/test/support/fake_zaq_service",
                             {"--port", std::to_string(mPort), "--count-only", "--ca-out", mDir.File("ca.pem")},
                             mDir.Path(),
                             mDir.File("output.txt"));
        mOk = mOk && test::WaitUntil([&] {
                  std::ifstream out(mDir.File("output.txt"));
                  std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
                  return text.find("listening") != std::string::npos;
              }, std::chrono::seconds(30));
        mConnectTo = curl_slist_append(
            nullptr, ("proj." + std::string(test::kFakeZaqEndpoint) + ":443:127.0.0.1:" + std::to_string(mPort)).c_str());
    }
    ~FakeServiceProcess() { curl_slist_free_all(mConnectTo); }

    bool Ok() const { return mOk; }
    std::string CaFile() const { return mDir.File("ca.pem"); }
    curl_slist* ConnectTo() const { return mConnectTo; }

private:
    test::TempDir mDir;
    int mPort;
    test::ChildProcess mProcess;
    bool mOk = false;
    curl_slist* mConnectTo = nullptr;
};

// The flusher as the agent runs it; only the transfer is pointed at the fake service
// (the request keeps its host, port and certificate check) and BuildRequest is timed.
class BenchFlusher : public FlusherZAQ {
public:
    explicit BenchFlusher(const FakeServiceProcess& service) : mCaFile(service.CaFile()), mService(service) {}

    bool BuildRequest(SenderQueueItem* item,
                      std::unique_ptr<HttpSinkRequest>& request,
                      bool* keepItem,
                      std::string* errMsg) override {
        const double start = ThreadCpuSeconds();
        const bool built = FlusherZAQ::BuildRequest(item, request, keepItem, errMsg);
        mBuildSeconds += ThreadCpuSeconds() - start;
        return built;
    }
    void CustomizeCurlHandle(HttpSinkRequest*, CURL* curl) override {
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, mService.ConnectTo());
        curl_easy_setopt(curl, CURLOPT_CAINFO, mCaFile.c_str());
    }
    void OnSendDone(const HttpResponse& response, SenderQueueItem* item) override {
        if (response.GetStatusCode() != 200) {
            mFailures.fetch_add(1);
        }
        FlusherZAQ::OnSendDone(response, item);
        mDone.fetch_add(1);
    }

    std::string mCaFile;
    // Flusher runner thread only.
    double mBuildSeconds = 0;
    std::atomic<uint64_t> mDone{0};
    std::atomic<uint64_t> mFailures{0};

private:
    const FakeServiceProcess& mService;
};

// One serialized log group of log-like lines whose LZ4 form is about `bodyBytes` long.
std::string Lz4BodyOf(size_t bodyBytes, size_t& rawSize) {
    auto groupOf = [](const std::string& text) {
        zaq_logs::LogGroup group;
        for (size_t at = 0; at < text.size(); at += 512) {
            zaq_logs::Log* log = group.add_logs();
            log->set_time(1700000000);
            zaq_logs::Log_Content* content = log->add_contents();
            content->set_key("content");
            content->set_value(text.substr(at, 512));
        }
        return group.SerializeAsString();
    };
    const std::string sample = groupOf(bench::MakeLogLikeText(1 << 20));
    std::string compressed;
    CompressLz4(sample, compressed);
    const double ratio = static_cast<double>(sample.size()) / static_cast<double>(compressed.size());
    const std::string raw
        = groupOf(bench::MakeLogLikeText(static_cast<size_t>(static_cast<double>(bodyBytes) * ratio)));
    rawSize = raw.size();
    CompressLz4(raw, compressed);
    return compressed;
}

struct Setup {
    Setup() {
        FLAGS_default_access_key_id = test::kFakeZaqAccessKeyId;
        FLAGS_default_access_key = test::kFakeZaqAccessKeySecret;
        AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
        context.SetConfigName("bench");
        flusher.SetContext(context);
        flusher.SetPluginID("1");
        flusher.SetMetricsRecordRef(FlusherZAQ::sName, "1");
        Json::Value config;
        config["Project"] = "proj";
        config["Logstore"] = "store";
        config["Endpoint"] = test::kFakeZaqEndpoint;
        Json::Value unused;
        flusher.Init(config, unused);
        flusher.SetRunner(&runner);
        sink.Init();
        runner.Init([] { return false; });
    }
    ~Setup() {
        runner.StopNow();
        sink.Stop();
    }

    // Queues `count` items of `body`; returns when every one is done.
    bool SendAll(const std::string& body, size_t rawSize, uint64_t count) {
        const uint64_t target = flusher.mDone.load() + count;
        for (uint64_t i = 0; i < count; ++i) {
            auto item = std::make_unique<ZAQSenderQueueItem>(
                std::string(body), rawSize, &flusher, flusher.GetQueueKey(), "store");
            item->mProject = "proj";
            item->mRegion = flusher.mRegion;
            while (SenderQueueManager::GetInstance()->PushQueue(flusher.GetQueueKey(), std::move(item)) != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return test::WaitUntil([&] { return flusher.mDone.load() >= target; }, std::chrono::seconds(300));
    }

    FakeServiceProcess service;
    CollectionPipelineContext context;
    BenchFlusher flusher{service};
    FlusherRunner runner{&sink, SenderQueueManager::GetInstance()};
    HttpSink sink{&runner};
};

// Made at the first use; its threads end when the process exits.
Setup& GetSetup() {
    static Setup sSetup;
    return sSetup;
}

} // namespace

// One iteration: a round of 15 requests (the default send concurrency) from queue to
// the service's answer. CPU time is the process's, every agent thread included.
static void BM_FlusherZAQRequestsToFakeService(benchmark::State& state) {
    Setup& setup = GetSetup();
    if (!setup.service.Ok()) {
        state.SkipWithError("the fake service did not start");
        return;
    }
    size_t rawSize = 0;
    const std::string body = Lz4BodyOf(static_cast<size_t>(state.range(0)), rawSize);
    constexpr uint64_t kRound = 15;
    setup.SendAll(body, rawSize, kRound); // connections and sessions made
    setup.flusher.mBuildSeconds = 0;
    uint64_t requests = 0;
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpuStart = ProcessCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        if (!setup.SendAll(body, rawSize, kRound)) {
            state.SkipWithError("requests did not finish");
            break;
        }
        cpu += ProcessCpuSeconds() - cpuStart;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        requests += kRound;
    }
    // The signature alone, over the headers of a built request of the same body.
    auto item = std::make_unique<ZAQSenderQueueItem>(std::string(body), rawSize, &setup.flusher, 0, "store");
    item->mProject = "proj";
    std::unique_ptr<HttpSinkRequest> request;
    setup.flusher.FlusherZAQ::BuildRequest(item.get(), request, nullptr, nullptr);
    const std::string digest = request->mHeader["Content-MD5"];
    constexpr int kSignings = 2000;
    const double signStart = ThreadCpuSeconds();
    for (int i = 0; i < kSignings; ++i) {
        benchmark::DoNotOptimize(CalcSignatureFromDigest(
            "POST", request->mPath, request->mHeader, {}, digest, test::kFakeZaqAccessKeySecret));
    }
    const double signSeconds = (ThreadCpuSeconds() - signStart) / kSignings;

    const double perRequestCpu = requests > 0 ? cpu / static_cast<double>(requests) : 0;
    state.counters["requests_per_s"] = wall > 0 ? static_cast<double>(requests) / wall : 0;
    state.counters["cpu_us_per_request"] = perRequestCpu * 1e6;
    state.counters["build_share_pct"]
        = cpu > 0 ? 100.0 * setup.flusher.mBuildSeconds / cpu : 0; // digest, copy and signature
    state.counters["sign_share_pct"] = perRequestCpu > 0 ? 100.0 * signSeconds / perRequestCpu : 0;
    state.counters["body_mib"] = static_cast<double>(body.size()) / (1 << 20);
    state.counters["failures"] = static_cast<double>(setup.flusher.mFailures.load());
    state.SetBytesProcessed(static_cast<int64_t>(requests * body.size()));
}
BENCHMARK(BM_FlusherZAQRequestsToFakeService)->Arg(1 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

// 15 items of 8 MiB queued at once, all in flight together: the peak resident memory
// above what the queued items themselves hold (the requests' bodies and the transfers).
static void BM_FlusherZAQPeakMemoryInFlight(benchmark::State& state) {
    Setup& setup = GetSetup();
    if (!setup.service.Ok()) {
        state.SkipWithError("the fake service did not start");
        return;
    }
    size_t rawSize = 0;
    const std::string body = Lz4BodyOf(8 << 20, rawSize);
    constexpr uint64_t kInFlight = 15;
    setup.SendAll(body, rawSize, kInFlight);
    double peakExtra = 0;
    for (auto _ : state) {
        // The items' bytes are counted as the base: what sending adds is the figure.
        const size_t base = StatusBytes("VmRSS") + kInFlight * body.size();
        ResetPeakRss();
        if (!setup.SendAll(body, rawSize, kInFlight)) {
            state.SkipWithError("requests did not finish");
            break;
        }
        const size_t peak = StatusBytes("VmHWM");
        peakExtra = std::max(peakExtra, peak > base ? static_cast<double>(peak - base) : 0.0);
    }
    state.counters["peak_extra_mib"] = peakExtra / (1 << 20);
    state.counters["items_mib"] = static_cast<double>(kInFlight * body.size()) / (1 << 20);
}
BENCHMARK(BM_FlusherZAQPeakMemoryInFlight)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace ferrow
