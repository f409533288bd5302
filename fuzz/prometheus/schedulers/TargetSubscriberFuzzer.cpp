// Operator answers for a scrape job's target discovery, on fake clocks with the timer
// and the HTTP runner left out: either the input's bytes as they are, or target groups
// built from it (addresses, schemes, paths and duration labels from tables of telling
// values or random text). Every answer is applied as a 200 would be,
// then each scrape scheduler it started walks a few steps of its grid, with and
// without a postponement. Nothing may crash or overflow, and every target that runs
// must have a port, an interval and a time-out in range and a grid that only moves on.
#include <fuzzer/FuzzedDataProvider.h>
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "common/http/HttpResponse.h"
#include "monitor/MetricManager.h"
#include "prometheus/PromClock.h"
#include "prometheus/Utils.h"
#include "prometheus/schedulers/TargetSubscriberScheduler.h"

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kSteadyNow = 1000 * kSecond;
constexpr int64_t kWallNow = 1700000000 * kSecond;

// Parameters and a relabel rule, so that answers reach the query and relabel code.
constexpr char kJob[] = R"({"job_name": "node", "params": {"module": ["x"]},
    "relabel_configs": [{"source_labels": ["__address__"], "target_label": "addr", "action": "replace"}]})";

void Setup() {
    ferrow::PromClock clock;
    clock.steadyNowNs = [] { return kSteadyNow; };
    clock.systemNowNs = [] { return kWallNow; };
    clock.pushTimerEvent = [](std::unique_ptr<ferrow::TimerEvent>&&) {};
    clock.addRequest = [](std::unique_ptr<ferrow::AsynHttpRequest>&&) { return true; };
    ferrow::SetPromClockForTest(std::move(clock));
}

const char* const kAddresses[] = {"h:1", "h:65535", "h:65536", "h:0", "h:-1", "h", "h:80x", "[::1]:9", ":9100", "h:"};
const char* const kDurations[] = {"30s", "0s", "86400s", "86401s", "1440m", "9223372036854775807s",
                                  "153722867280912931m", "1h", "", "5"};
const char* const kLabels[] = {"__address__", "__scheme__", "__metrics_path__", "__scrape_interval__",
                               "__scrape_timeout__", "__param_module", "instance", "job", "__meta_x"};

std::string Pick(FuzzedDataProvider& in, const char* const* table, size_t size) {
    return in.ConsumeBool() ? table[in.ConsumeIntegralInRange<size_t>(0, size - 1)] : in.ConsumeRandomLengthString(24);
}

std::string BuildAnswer(FuzzedDataProvider& in) {
    Json::Value groups(Json::arrayValue);
    for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 8); n > 0; --n) {
        Json::Value group(Json::objectValue);
        const std::string address = Pick(in, kAddresses, std::size(kAddresses));
        group["targets"].append(address);
        Json::Value& labels = group["labels"];
        labels["__address__"] = address;
        for (size_t m = in.ConsumeIntegralInRange<size_t>(0, 5); m > 0; --m) {
            const std::string name = Pick(in, kLabels, std::size(kLabels));
            if (in.ConsumeBool()) {
                labels[name] = Pick(in, kDurations, std::size(kDurations));
            } else if (in.ConsumeBool()) {
                labels[name] = Json::Int64(in.ConsumeIntegral<int64_t>());
            } else {
                labels[name] = in.ConsumeRandomLengthString(16);
            }
        }
        groups.append(std::move(group));
    }
    return groups.toStyledString();
}

void CheckGrid(ferrow::ScrapeScheduler& scheduler) {
    if (scheduler.GetPort() < 1 || scheduler.GetPort() > 65535 || scheduler.GetInterval() < 1
        || scheduler.GetInterval() > ferrow::kMaxDurationSeconds || scheduler.GetTimeout() < 1
        || scheduler.GetTimeout() > ferrow::kMaxDurationSeconds) {
        std::abort();
    }
    int64_t previous = scheduler.GetNextExecTime();
    for (int step = 0; step < 3; ++step) {
        if (step == 1) {
            scheduler.DelayExecTime(1);
        }
        scheduler.ExecDone();
        const int64_t next = scheduler.GetNextExecTime();
        if (next <= previous) {
            std::abort();
        }
        previous = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool sReady = [] {
        Setup();
        return true;
    }();
    (void)sReady;

    Json::Value job;
    Json::Reader().parse(kJob, job);
    auto subscriber = std::make_shared<ferrow::TargetSubscriberScheduler>();
    if (!subscriber->Init(job)) {
        std::abort();
    }
    subscriber->SetOperator("127.0.0.1", 8888);
    subscriber->SetPodName("agent-0");
    subscriber->InitSelfMonitor({});
    subscriber->SetFirstExecTime(kSteadyNow, kWallNow);

    ferrow::HttpResponse response;
    response.SetStatusCode(200);
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool()) {
        *response.GetBody<std::string>() = BuildAnswer(in);
    } else {
        *response.GetBody<std::string>() = in.ConsumeRemainingBytesAsString();
    }
    subscriber->OnSubscription(response, 0);
    for (auto& [hash, scheduler] : subscriber->GetScrapeSchedulers()) {
        if (scheduler == nullptr || scheduler->GetId() != hash) {
            std::abort();
        }
        CheckGrid(*scheduler);
    }
    subscriber->Cancel();
    subscriber.reset();
    // The records of the schedulers just gone are freed with the next snapshot.
    ferrow::WriteMetrics::GetInstance()->DoSnapshot();
    return 0;
}
