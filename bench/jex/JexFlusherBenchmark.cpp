// The device outputs' figures: serializer events per second (and heap allocations per
// event) for log events of ten contents and for bbox-like JSON contents, in whole and
// content-only records; HTTP requests per second from the HTTP flusher through the
// sending road to a loopback server; and lines per second written by the file flusher.
#include <benchmark/benchmark.h>
#include <json/json.h>
#include <spdlog/async.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "jex/plugin/flusher/file/FlusherJexFile.h"
#include "jex/plugin/flusher/http/FlusherHttp.h"
#include "jex/plugin/serializer/JexSerializer.h"
#include "models/LogEvent.h"
#include "runner/SendingRoad.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/MetricSnapshot.h"
#include "test/support/TempDir.h"
#include "test/support/TestPlugins.h"

namespace ferrow {
namespace {

// The serializer benchmark works on batches made directly from groups, while the HTTP and file
// benchmarks send groups through a real flusher held by a Rig. Sending is asynchronous in both, so
// each pass waits for proof of completion: the success counter for HTTP, the total size of the
// files for the file flusher. Both keep running totals across passes and compare them with
// everything sent so far. Preparing the events is timed in the HTTP case but paused in the other
// two.
constexpr int kEvents = 1000;

// The adjacent raw literals join into a single JSON text with nested objects and arrays, so the
// content is more than a flat string.
const char kBboxContent[]
    = R"({"id_":1234,"ver_":1,"type_":2,"tz_":"+0800","time_":1700000000123,"tag_":"PowerStats",)"
      R"("params":{"battery":87,"voltage":3.92,"charging":true,"temps":[31,33,35,29],)"
      R"("state":"discharging","cpu":{"big":1.8,"little":0.6},"apps":["launcher","camera","maps"]}})";

// Every value differs by event and key: event 3 holds "value 3 of content 2" under key_2.
PipelineEventGroup TenContentLogs(int count) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.SetTag(std::string("host"), std::string("device-0001"));
    for (int i = 0; i < count; ++i) {
        LogEvent* event = group.AddLogEvent();
        event->SetTimestamp(1700000000 + i);
        for (int k = 0; k < 10; ++k) {
            event->SetContent("key_" + std::to_string(k), "value " + std::to_string(i) + " of content " + std::to_string(k));
        }
    }
    return group;
}

PipelineEventGroup BboxLogs(int count) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (int i = 0; i < count; ++i) {
        LogEvent* event = group.AddLogEvent();
        event->SetTimestamp(1700000000 + i);
        event->SetContent(StringView("__type__"), StringView("bbox"));
        event->SetContent(StringView("date_type"), StringView("Json"));
        event->SetContent(StringView("content"), StringView(kBboxContent));
    }
    return group;
}

// Turns a group into a batch without a batcher. The shared pointer to the source buffer is taken
// along because the events' text may lie in it, so the buffer has to live as long as the batch.
// The group is left without its events.
BatchedEvents Batch(PipelineEventGroup&& group) {
    std::shared_ptr<SourceBuffer> buffer = group.GetSourceBuffer();
    return BatchedEvents(
        std::move(group.MutableEvents()), SizedMap(group.GetTags()), std::move(buffer), StringView(), nullptr);
}

// range(0): 0 ten-content logs, 1 bbox JSON contents; range(1): 1 whole records.
void BM_Serialize(benchmark::State& state) {
    CollectionPipelineContext context;
    context.SetConfigName("bench");
    test::TestFlusher flusher;
    // The context is set before the serializer is given the flusher, so the serializer never sees
    // a flusher without one.
    flusher.SetContext(context);
    JexEventGroupSerializer serializer(&flusher, state.range(1) == 1);
    JexRecords records;
    std::string error;
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BatchedEvents batch = Batch(state.range(0) == 0 ? TenContentLogs(kEvents) : BboxLogs(kEvents));
        // Read after the batch is built, so only allocations made from here to the reading below
        // are counted.
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        if (!serializer.DoSerializeRecords(std::move(batch), records, error)) {
            state.SkipWithError(error.c_str());
        }
        state.PauseTiming();
        allocations += bench::HeapAllocationCount() - before;
        // Releases what the batch still holds while the timer is stopped; otherwise its
        // destruction would fall into the measured time.
        batch = BatchedEvents();
        state.ResumeTiming();
    }
    state.counters["events_per_s"]
        = benchmark::Counter(static_cast<double>(state.iterations() * kEvents), benchmark::Counter::kIsRate);
    // 20000 allocations over 10 iterations of 1000 events give 2 per event.
    state.counters["allocs_per_event"]
        = static_cast<double>(allocations) / static_cast<double>(state.iterations() * kEvents);
    state.SetLabel(std::string(state.range(0) == 0 ? "ten contents" : "bbox json")
                   + (state.range(1) == 1 ? ", whole" : ", content only"));
}
BENCHMARK(BM_Serialize)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

// Holds one initialised flusher together with the context it runs in. The callback fills the
// configuration before Init, and `ok` keeps Init's result, which callers test before using
// flusher(). The context is declared before the instance, so it is destroyed after it.
template <typename T>
struct Rig {
    Rig(const std::string& name, const std::function<void(Json::Value&)>& configure) {
        context.SetConfigName(name);
        Json::Value config;
        configure(config);
        Json::Value goPipeline;
        ok = instance.Init(config, context, 0, goPipeline);
    }
    // The unchecked cast holds because the instance is built from a T just below. The reference is
    // valid only while the Rig lives.
    T& flusher() const { return static_cast<T&>(*instance.GetPlugin()); }
    CollectionPipelineContext context;
    FlusherInstance instance{std::make_unique<T>(), "1"};
    bool ok = false;
};

// Adds the latest reading to `sum` and returns the total, treating each snapshot's value as the
// successes since the one before. A caller must therefore pass the same variable every time. If
// the record is not found, the total stays as it was.
uint64_t Successes(const std::string& configName, uint64_t& sum) {
    test::MetricSnapshot snapshot;
    if (const MetricsRecordSnapshot* record = snapshot.Find("plugin", "pipeline_name", configName)) {
        sum += test::MetricSnapshot::CounterValue(*record, "success_total").value_or(0);
    }
    return sum;
}

// Each iteration sends 200 log events (one request each) and waits for their answers.
void BM_HttpRequests(benchmark::State& state) {
    constexpr int kBatch = 200;
    AppConfig::GetInstance()->SetSendRequestGlobalConcurrency(22);
    test::LoopbackHttpServer server;
    server.KeepRequests(false);
    // Started before the flusher is set up and declared ahead of it, so it is there for the
    // flusher's whole life.
    SendingRoad road;
    road.Start();
    Rig<FlusherHttp> rig("bench-http", [&](Json::Value& config) {
        config["RemoteIP"] = "127.0.0.1";
        // The port comes from the running server, which is why the server is created before the
        // configuration is filled in.
        config["Port"] = server.Port();
        config["RemoteURL"] = "/bench";
    });
    if (!rig.ok) {
        state.SkipWithError("init failed");
        return;
    }
    uint64_t done = 0;
    uint64_t requests = 0;
    for (auto _ : state) {
        rig.flusher().Send(TenContentLogs(kBatch));
        requests += kBatch;
        // Both numbers run over all passes: in the second pass the wait lasts until 400 successes
        // have been seen. Only successes count towards it.
        while (Successes("bench-http", done) < requests) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}
// Real time is used because this thread mostly sleeps while others do the sending; its own
// processor time would make the rate look far too high.
BENCHMARK(BM_HttpRequests)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Each iteration sends 1000 lines of 40 bytes and waits until they are in the file.
void BM_FileLines(benchmark::State& state) {
    // An existing pool is kept, since another init would replace it under any loggers already
    // using it. A new one gets a queue of 1024 messages and one thread.
    if (!spdlog::thread_pool()) {
        spdlog::init_thread_pool(1024, 1);
    }
    test::TempDir dir;
    const std::string path = dir.File("bench.log");
    Rig<FlusherJexFile> rig("bench-file", [&](Json::Value& config) { config["FilePath"] = path; });
    if (!rig.ok) {
        state.SkipWithError("init failed");
        return;
    }
    // 39 characters and the newline make 40 bytes, so each pass adds 40000 bytes to `written`.
    const std::string line(39, 'l');
    uint64_t lines = 0;
    uint64_t written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        for (int i = 0; i < kEvents; ++i) {
            group.AddLogEvent()->SetContent(StringView("content"), StringView(line));
        }
        state.ResumeTiming();
        rig.flusher().Send(std::move(group));
        lines += kEvents;
        written += kEvents * (line.size() + 1);
        // Rotation starts new files: what left the writer is the sum over all of them.
        while (true) {
            // Starts from zero at each poll, because the loop below adds up the full size of every
            // file again.
            uint64_t size = 0;
            for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
                size += entry.file_size();
            }
            // Past ten rotations the oldest files go: then the sizes no longer add up.
            if (size >= written || written > 10485760ULL * 10) {
                // The limit is 104857600 bytes. At 40000 bytes a pass it is first exceeded in pass
                // 2622, and from then on a pass ends without waiting for the file.
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FileLines)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
} // namespace ferrow
