// The serializers on the sending side: a log batch through the hand-written zaq
// encoder against building the generated LogGroup and encoding it, batches of parsed
// access-log size taken in turn from memory rather than the cache, metric batches
// (tag sorting and value formatting included), span batches and JSON lines. Every
// benchmark counts the heap allocations made inside the serializer call; the output
// string is reused from call to call, as the thread-local buffer swaps storage with it.
// Linked with the agent's allocator where the build uses it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/serializer/JsonSerializer.h"
#include "collection_pipeline/serializer/ZAQSerializer.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/SpanEvent.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/collection_pipeline/batch/BatchTestUtil.h"

namespace ferrow {
namespace {

constexpr size_t kEvents = 1000;
constexpr size_t kContents = 10;
constexpr size_t kMetricTags = 8;
constexpr size_t kParsedEvents = 2400;
constexpr size_t kParsedFields = 11;

class BenchFlusher : public Flusher {
public:
    inline static const std::string sName = "flusher_bench";
    BenchFlusher() {
        mContext.SetConfigName("bench");
        SetContext(mContext);
        SetPluginID("1");
    }
    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value&, Json::Value&) override { return true; }
    bool Send(PipelineEventGroup&&) override { return true; }
    bool Flush(size_t) override { return true; }
    bool FlushAll() override { return true; }

private:
    CollectionPipelineContext mContext;
};

std::string Text(std::mt19937& random, size_t size) {
    std::string text(size, ' ');
    for (auto& c : text) {
        c = static_cast<char>('a' + random() % 26);
    }
    return text;
}

using test::TakeBatch;

void SetGroupTags(PipelineEventGroup& group) {
    group.SetTag("__topic__", "bench");
    group.SetTag("__source__", "10.0.0.1");
    group.SetTag("__pack_id__", "0123456789ABCDEF-1");
}

// 1000 log events of ten contents each: an 8-byte key and a 32-byte value.
BatchedEvents LogBatch() {
    std::mt19937 random(1);
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    SetGroupTags(group);
    for (size_t i = 0; i < kEvents; ++i) {
        LogEvent* log = group.AddLogEvent();
        log->SetTimestamp(1700000000 + static_cast<int64_t>(i / 100), 123456789);
        for (size_t c = 0; c < kContents; ++c) {
            log->SetContent("content" + std::to_string(c), Text(random, 32));
        }
    }
    return TakeBatch(group);
}

// 1000 metrics with eight tags each, given out of order.
BatchedEvents MetricBatch() {
    std::mt19937 random(2);
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    SetGroupTags(group);
    std::vector<std::string> keys;
    for (size_t t = 0; t < kMetricTags; ++t) {
        keys.push_back("label_" + std::to_string(t));
    }
    for (size_t i = 0; i < kEvents; ++i) {
        MetricEvent* metric = group.AddMetricEvent();
        metric->SetTimestamp(1700000000 + static_cast<int64_t>(i / 100));
        metric->SetName("http_requests_total");
        metric->SetValue(UntypedSingleValue{static_cast<double>(random() % 100000) / 7.0});
        std::shuffle(keys.begin(), keys.end(), random);
        for (const auto& key : keys) {
            metric->SetTag(key, Text(random, 12));
        }
    }
    return TakeBatch(group);
}

// 1000 spans with four tags, a scope tag, one link and one inner event.
BatchedEvents SpanBatch() {
    std::mt19937 random(3);
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    SetGroupTags(group);
    for (size_t i = 0; i < kEvents; ++i) {
        SpanEvent* span = group.AddSpanEvent();
        span->SetTimestamp(1700000000);
        span->SetTraceId(Text(random, 32));
        span->SetSpanId(Text(random, 16));
        span->SetParentSpanId(Text(random, 16));
        span->SetName("GET /api/v1/items");
        span->SetKind(SpanEvent::Kind::Server);
        span->SetStatus(SpanEvent::StatusCode::Ok);
        span->SetStartTime(1700000000000000000ULL + i);
        span->SetEndTime(1700000000000500000ULL + i);
        for (size_t t = 0; t < 4; ++t) {
            span->SetTag("attr_" + std::to_string(t), Text(random, 16));
        }
        span->SetScopeTag("otlp.scope.name", "bench");
        SpanEvent::SpanLink& link = span->AddLink();
        link.SetTraceId(Text(random, 32));
        link.SetSpanId(Text(random, 16));
        SpanEvent::InnerEvent& inner = span->AddEvent();
        inner.SetName("exception");
        inner.SetTimestamp(1700000000000100000ULL);
    }
    return TakeBatch(group);
}

// The generated message of a log batch, built the way an encoder without a size pass
// would: every key and value copied into the message.
void BuildGenerated(const BatchedEvents& batch, zaq_logs::LogGroup& group) {
    group.Clear();
    for (const auto& event : batch.mEvents) {
        const LogEvent& log = event.Cast<LogEvent>();
        zaq_logs::Log* out = group.add_logs();
        out->set_time(static_cast<uint32_t>(log.GetTimestamp()));
        for (const auto& content : log) {
            zaq_logs::Log_Content* c = out->add_contents();
            c->set_key(content.first.data(), content.first.size());
            c->set_value(content.second.data(), content.second.size());
        }
    }
    for (const auto& tag : batch.mTags) {
        if (tag.first == "__topic__") {
            group.set_topic(tag.second.data(), tag.second.size());
        } else if (tag.first == "__source__") {
            group.set_source(tag.second.data(), tag.second.size());
        } else {
            zaq_logs::LogTag* t = group.add_logtags();
            t->set_key(tag.first.data(), tag.first.size());
            t->set_value(tag.second.data(), tag.second.size());
        }
    }
}

void Report(benchmark::State& state, uint64_t allocations, uint64_t bytes) {
    const double calls = static_cast<double>(state.iterations());
    state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(allocations) / calls);
    state.counters["allocs/event"] = benchmark::Counter(static_cast<double>(allocations) / calls / kEvents);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// A serializer over one batch again and again: the zaq serializer only reads a log
// batch, so it stays whole.
template <typename S>
void SerializeRepeatedly(benchmark::State& state, BatchedEvents (*make)()) {
    BenchFlusher flusher;
    S serializer(&flusher);
    BatchedEvents batch = make();
    std::string output;
    std::string error;
    // Two calls grow both buffers that trade storage: the output and the thread's own.
    serializer.DoSerialize(std::move(batch), output, error);
    serializer.DoSerialize(std::move(batch), output, error);
    uint64_t allocations = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t before = bench::HeapAllocationCount();
        const bool ok = serializer.DoSerialize(std::move(batch), output, error);
        allocations += bench::HeapAllocationCount() - before;
        benchmark::DoNotOptimize(ok);
        bytes += output.size();
    }
    Report(state, allocations, bytes);
}

void BM_ZAQSerializeLogBatch(benchmark::State& state) {
    SerializeRepeatedly<ZAQEventGroupSerializer>(state, LogBatch);
}
BENCHMARK(BM_ZAQSerializeLogBatch)->Unit(benchmark::kMicrosecond);

// A batch the size of one the access-log parser hands the flusher: 2,400 events of
// eleven fields of 1 to 40 bytes, about 1.5 MB of events, contents and text.
BatchedEvents ParsedBatch(uint32_t seed) {
    std::mt19937 random(seed);
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    SetGroupTags(group);
    for (size_t i = 0; i < kParsedEvents; ++i) {
        LogEvent* log = group.AddLogEvent();
        log->SetTimestamp(1700000000);
        for (size_t c = 0; c < kParsedFields; ++c) {
            log->SetContent("field" + std::to_string(c), Text(random, 1 + random() % 40));
        }
    }
    return TakeBatch(group);
}

// Eight such batches in turn, more than a core's cache holds: each call reads its
// batch from memory, as the flusher does after the parser went through the group.
void BM_ZAQSerializeColdParsedBatches(benchmark::State& state) {
    constexpr size_t kBatches = 8;
    BenchFlusher flusher;
    ZAQEventGroupSerializer serializer(&flusher);
    std::vector<BatchedEvents> batches;
    for (size_t b = 0; b < kBatches; ++b) {
        batches.push_back(ParsedBatch(static_cast<uint32_t>(b)));
    }
    std::string output;
    std::string error;
    for (BatchedEvents& batch : batches) {
        serializer.DoSerialize(std::move(batch), output, error);
    }
    size_t next = 0;
    uint64_t allocations = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t before = bench::HeapAllocationCount();
        const bool ok = serializer.DoSerialize(std::move(batches[next]), output, error);
        allocations += bench::HeapAllocationCount() - before;
        benchmark::DoNotOptimize(ok);
        next = (next + 1) % kBatches;
        bytes += output.size();
    }
    state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(allocations) / state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kParsedEvents));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ZAQSerializeColdParsedBatches)->Unit(benchmark::kMicrosecond);

void BM_GeneratedLogGroupSerialize(benchmark::State& state) {
    BatchedEvents batch = LogBatch();
    std::string output;
    uint64_t allocations = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t before = bench::HeapAllocationCount();
        zaq_logs::LogGroup group;
        BuildGenerated(batch, group);
        group.SerializeToString(&output);
        allocations += bench::HeapAllocationCount() - before;
        bytes += output.size();
    }
    Report(state, allocations, bytes);
}
BENCHMARK(BM_GeneratedLogGroupSerialize)->Unit(benchmark::kMicrosecond);

// Both paths side by side in every iteration, so that the ratio of their event rates
// (the regression bar: at least 2) comes from the same moments of the machine.
void BM_ZAQSerializerVsGenerated(benchmark::State& state) {
    BenchFlusher flusher;
    ZAQEventGroupSerializer serializer(&flusher);
    BatchedEvents batch = LogBatch();
    std::string output;
    std::string generated;
    std::string error;
    serializer.DoSerialize(std::move(batch), output, error);
    serializer.DoSerialize(std::move(batch), output, error);
    std::chrono::nanoseconds zaq{0};
    std::chrono::nanoseconds proto{0};
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(serializer.DoSerialize(std::move(batch), output, error));
        auto t1 = std::chrono::steady_clock::now();
        zaq_logs::LogGroup group;
        BuildGenerated(batch, group);
        group.SerializeToString(&generated);
        auto t2 = std::chrono::steady_clock::now();
        zaq += t1 - t0;
        proto += t2 - t1;
    }
    const double events = static_cast<double>(state.iterations() * kEvents);
    const double zaqRate = events / std::chrono::duration<double>(zaq).count();
    const double protoRate = events / std::chrono::duration<double>(proto).count();
    state.counters["zaq_events/s"] = benchmark::Counter(zaqRate);
    state.counters["generated_events/s"] = benchmark::Counter(protoRate);
    state.counters["ratio"] = benchmark::Counter(zaqRate / protoRate);
}
BENCHMARK(BM_ZAQSerializerVsGenerated)->Unit(benchmark::kMicrosecond);

// The serializer sorts each metric's tags in place, so every iteration gets a fresh
// batch with its tags out of order (built outside the timing).
void BM_ZAQSerializeMetricBatch(benchmark::State& state) {
    BenchFlusher flusher;
    ZAQEventGroupSerializer serializer(&flusher);
    std::string output;
    std::string error;
    serializer.DoSerialize(MetricBatch(), output, error);
    serializer.DoSerialize(MetricBatch(), output, error);
    uint64_t allocations = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        BatchedEvents batch = MetricBatch();
        state.ResumeTiming();
        const uint64_t before = bench::HeapAllocationCount();
        benchmark::DoNotOptimize(serializer.DoSerialize(std::move(batch), output, error));
        allocations += bench::HeapAllocationCount() - before;
        bytes += output.size();
        state.PauseTiming();
        batch = BatchedEvents();
        state.ResumeTiming();
    }
    Report(state, allocations, bytes);
}
BENCHMARK(BM_ZAQSerializeMetricBatch)->Unit(benchmark::kMicrosecond);

void BM_ZAQSerializeSpanBatch(benchmark::State& state) {
    SerializeRepeatedly<ZAQEventGroupSerializer>(state, SpanBatch);
}
BENCHMARK(BM_ZAQSerializeSpanBatch)->Unit(benchmark::kMicrosecond);

// JSON lines of the log batch: items are lines.
void BM_JsonSerializeLogBatch(benchmark::State& state) {
    SerializeRepeatedly<JsonEventGroupSerializer>(state, LogBatch);
}
BENCHMARK(BM_JsonSerializeLogBatch)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ferrow
