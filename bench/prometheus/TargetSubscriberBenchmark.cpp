// Costs of target discovery: one operator answer of 5 000 targets through
// OnSubscription, the first one (a scrape scheduler and its records per target) and
// an identical one again (the steady state, where nothing changes), and the number of
// live metrics records across 10 identical answers.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "common/http/HttpResponse.h"
#include "common/timer/TimerEvent.h"
#include "monitor/MetricManager.h"
#include "prometheus/PromClock.h"
#include "prometheus/schedulers/TargetSubscriberScheduler.h"

namespace ferrow {
namespace {

constexpr int kTargets = 5000;

std::string Answer(int targets) {
    std::string body = "[";
    for (int i = 0; i < targets; ++i) {
        const std::string address = "10." + std::to_string(i / 65536) + "." + std::to_string((i / 256) % 256) + "."
            + std::to_string(i % 256) + ":9100";
        body += i == 0 ? "" : ",";
        body += R"({"targets":[")" + address + R"("],"labels":{"__address__":")" + address
            + R"(","namespace":"default","pod":"pod-)" + std::to_string(i) + R"(","__meta_node":"n1"}})";
    }
    return body + "]";
}

// Scrape timer events are dropped unrun: the schedulers stay, nothing is sent.
struct DiscardingClock {
    // The clock is global. Holding it in an object declared before the subscriber keeps it in
    // place until the subscriber is gone, and the destructor then restores the default. Requests
    // are reported as accepted although none is sent.
    DiscardingClock() {
        PromClock clock;
        clock.pushTimerEvent = [](std::unique_ptr<TimerEvent>&&) {};
        clock.addRequest = [](std::unique_ptr<AsynHttpRequest>&&) { return true; };
        SetPromClockForTest(std::move(clock));
    }
    ~DiscardingClock() { SetPromClockForTest({}); }
};

std::shared_ptr<TargetSubscriberScheduler> MakeSubscriber() {
    Json::Value config;
    config["job_name"] = "bench";
    auto subscriber = std::make_shared<TargetSubscriberScheduler>();
    subscriber->Init(config);
    subscriber->SetOperator("127.0.0.1", 8888);
    subscriber->SetPodName("agent-0");
    subscriber->InitSelfMonitor({{"pipeline_name", "bench"}});
    return subscriber;
}

// Hands the answer straight to the subscriber, with no request to the operator. Each call copies
// the body into a new response, and in the timed loops that copy is part of the result.
void Apply(TargetSubscriberScheduler& subscriber, const std::string& body) {
    HttpResponse response;
    response.SetStatusCode(200);
    *response.GetBody<std::string>() = body;
    subscriber.OnSubscription(response, 0);
}

size_t LiveRecords() {
    size_t count = 0;
    const MetricsSnapshotList snapshot = WriteMetrics::GetInstance()->DoSnapshot();
    for (const MetricsRecordSnapshot* record = snapshot.GetHead(); record != nullptr; record = record->GetNext()) {
        ++count;
    }
    return count;
}

void BM_OnSubscriptionFirstAnswer(benchmark::State& state) {
    DiscardingClock clock;
    const std::string body = Answer(kTargets);
    for (auto _ : state) {
        // An answer is the first one just for a new subscriber, so each iteration makes its own
        // and times nothing but Apply.
        state.PauseTiming();
        auto subscriber = MakeSubscriber();
        state.ResumeTiming();
        Apply(*subscriber, body);
        state.PauseTiming();
        subscriber->Cancel();
        subscriber.reset();
        // The count is ignored; the call is there to take a snapshot once the cancelled subscriber
        // is gone, outside the timing.
        LiveRecords();
        state.ResumeTiming();
    }
    state.counters["targets"] = kTargets;
}
BENCHMARK(BM_OnSubscriptionFirstAnswer)->Unit(benchmark::kMillisecond);

void BM_OnSubscriptionSameAnswer(benchmark::State& state) {
    DiscardingClock clock;
    const std::string body = Answer(kTargets);
    auto subscriber = MakeSubscriber();
    // Taken after the subscriber is made, so its own records are not counted as the targets'.
    const size_t before = LiveRecords();
    Apply(*subscriber, body);
    const size_t afterFirst = LiveRecords();
    // Nine more answers make ten. If the two record counters are equal, repeating an answer leaves
    // no extra records behind.
    for (int i = 1; i < 10; ++i) {
        Apply(*subscriber, body);
    }
    const size_t afterTenth = LiveRecords();
    for (auto _ : state) {
        Apply(*subscriber, body);
    }
    state.counters["records_after_1st"] = static_cast<double>(afterFirst - before);
    state.counters["records_after_10th"] = static_cast<double>(afterTenth - before);
    // Reads 5000 when each target of the answer has its scheduler.
    state.counters["running"] = static_cast<double>(subscriber->GetScrapeSchedulers().size());
    subscriber->Cancel();
}
BENCHMARK(BM_OnSubscriptionSameAnswer)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
