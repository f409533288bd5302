// The line parsers on their hot path: regular-expression parse of an access-log line,
// JSON parse of a flat and of a nested object, the delimiter parser over ten-column
// CSV (plain, quoted, with doubled quotes, over "||") and its quote-aware split alone,
// the ondral parser on its standard line, and removing half of a 1000-event group.
// Each benchmark parses batches of pooled events built outside the timed region and
// reports the heap allocations made while parsing, per line.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "common/FerrowCommonFlags.h"
#include "common/JsonUtil.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "plugin/processor/EventCompaction.h"
#include "plugin/processor/ProcessorParseDelimiterNative.h"
#include "plugin/processor/ProcessorParseJsonNative.h"
#include "plugin/processor/ProcessorParseOndralNative.h"
#include "plugin/processor/ProcessorParseRegexNative.h"
#include "plugin/processor/QuotedFieldSplitter.h"

namespace ferrow {
namespace {

constexpr size_t kBatch = 256;

// Groups of `events` pooled log events, each with "content" = one of `lines` in turn,
// copied into the group's buffer as a reader would.
PipelineEventGroup MakeGroup(const std::vector<std::string>& lines, size_t events) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (size_t i = 0; i < events; ++i) {
        group.AddLogEvent(true)->SetContent(StringView("content"), lines[i % lines.size()]);
    }
    return group;
}

// One processor as a pipeline holds it, parsing batches of prepared groups.
template <typename T>
class ParserRun {
public:
    explicit ParserRun(const char* config) : mInstance(std::make_unique<T>(), "1") {
        Json::Value value;
        std::string error;
        ParseJsonString(config, value, error);
        mContext.SetConfigName("bench");
        mOk = mInstance.Init(value, mContext);
    }

    // Parses `lines` in batches; reports lines per second, bytes per second and the
    // heap allocations of the parse per line.
    void Run(benchmark::State& state, const std::vector<std::string>& lines, size_t batch = kBatch) {
        if (!mOk) {
            state.SkipWithError("processor Init failed");
            return;
        }
        size_t lineBytes = 0;
        for (size_t i = 0; i < batch; ++i) {
            lineBytes += lines[i % lines.size()].size();
        }
        uint64_t allocations = 0;
        std::optional<PipelineEventGroup> group;
        for (auto _ : state) {
            state.PauseTiming();
            group.reset();
            group.emplace(MakeGroup(lines, batch));
            state.ResumeTiming();
            const uint64_t before = bench::HeapAllocationCount();
            mInstance.GetPlugin()->Process(*group);
            allocations += bench::HeapAllocationCount() - before;
            benchmark::DoNotOptimize(group->GetEvents().data());
        }
        group.reset();
        const auto parsed = static_cast<double>(state.iterations() * batch);
        state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * lineBytes));
        state.counters["allocs/line"] = benchmark::Counter(static_cast<double>(allocations) / parsed);
    }

private:
    CollectionPipelineContext mContext;
    ProcessorInstance mInstance;
    bool mOk = false;
};

const std::string kAccessLine = R"(192.168.1.27 - alice [10/Oct/2023:13:55:36 +0800] "GET /api/v1/items?id=42 HTTP/1.1" )"
                                R"(200 2326 "https://example.com/start" "Mozilla/5.0 (X11; Linux aarch64) Firefox/118.0")";

void BM_RegexAccessLog(benchmark::State& state) {
    ParserRun<ProcessorParseRegexNative> run(
        R"json({"SourceKey": "content",
          "Regex": "(\\S+) \\S+ (\\S+) \\[([^\\]]+)\\] \"(\\S+) (\\S+) [^\"]*\" (\\d+) (\\d+) \"([^\"]*)\" \"([^\"]*)\"",
          "Keys": ["ip", "user", "time", "method", "url", "status", "size", "referer", "agent"]})json");
    run.Run(state, {kAccessLine});
}
BENCHMARK(BM_RegexAccessLog);

// 300 bytes, ten members of strings and numbers.
const std::string kFlatJson =
    R"({"time":"2023-10-10T13:55:36.123+08:00","level":"INFO","logger":"com.example.orders.OrderService",)"
    R"("thread":"http-nio-8080-exec-17","trace":"4bf92f3577b34da6a3ce929d0e0e4736","span":"00f067aa0ba902b7",)"
    R"("latency":12.75,"status":200,"bytes":18342,"message":"order 918273 accepted for customer 5521 in 12 ms"})";
const std::string kNestedJson =
    R"({"time":"2023-10-10T13:55:36.123+08:00","level":"WARN","http":{"method":"POST","path":"/api/v1/orders",)"
    R"("status":503,"headers":{"content-type":"application/json","x-request-id":"a1b2c3"}},"user":{"id":5521,)"
    R"("roles":["buyer","beta"]},"timings":[1.5,2.25,12.75],"retry":{"count":2,"last":{"code":503,"ok":false}}})";

void BM_JsonFlat(benchmark::State& state) {
    ParserRun<ProcessorParseJsonNative> run(R"({"SourceKey": "content"})");
    run.Run(state, {kFlatJson});
}
BENCHMARK(BM_JsonFlat);

void BM_JsonNested(benchmark::State& state) {
    ParserRun<ProcessorParseJsonNative> run(R"({"SourceKey": "content"})");
    run.Run(state, {kNestedJson});
}
BENCHMARK(BM_JsonNested);

const std::string kCsvPlain = "2023-10-10 13:55:36,INFO,orders,918273,5521,accepted,12.75,200,18342,eu-west-1";
const std::string kCsvQuoted =
    R"("2023-10-10 13:55:36","INFO","orders","918273","5521","accepted, paid","12.75","200","18342","eu-west-1")";
const std::string kCsvDoubled =
    R"("2023-10-10 13:55:36","INFO","orders","918273","5521","said ""ok""","12.75","200","18342","eu ""west""")";
const std::string kBars = "2023-10-10 13:55:36||INFO||orders||918273||5521||accepted||12.75||200||18342||eu-west-1";
constexpr char kTenKeys[] = R"(["time", "level", "app", "order", "customer", "state", "ms", "status", "bytes", "region"])";

void BM_DelimiterCsv(benchmark::State& state, const std::string& line, const std::string& separator) {
    const std::string config = R"({"SourceKey": "content", "Separator": ")" + separator + R"(", "Keys": )" + kTenKeys
        + "}";
    ParserRun<ProcessorParseDelimiterNative> run(config.c_str());
    run.Run(state, {line});
}
BENCHMARK_CAPTURE(BM_DelimiterCsv, plain, kCsvPlain, ",");
BENCHMARK_CAPTURE(BM_DelimiterCsv, quoted, kCsvQuoted, ",");
BENCHMARK_CAPTURE(BM_DelimiterCsv, doubled_quotes, kCsvDoubled, ",");
BENCHMARK_CAPTURE(BM_DelimiterCsv, bars, kBars, "||");

// The quote-aware split alone, over a block of lines, as bytes per second.
void BM_QuotedFieldSplit(benchmark::State& state, const std::string& line) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    LogEvent* event = group.AddLogEvent();
    const QuotedFieldSplitter splitter('"', ',');
    std::vector<StringView> columns;
    columns.reserve(32);
    for (auto _ : state) {
        columns.clear();
        splitter.Split(line.data(), 0, static_cast<int32_t>(line.size()), columns, *event);
        benchmark::DoNotOptimize(columns.data());
        // Copies of doubled quotes go to the group's buffer: start a new one now and then.
        if (group.GetSourceBuffer()->GetAllocatedBytes() > (4u << 20)) {
            group = PipelineEventGroup(std::make_shared<SourceBuffer>());
            event = group.AddLogEvent();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK_CAPTURE(BM_QuotedFieldSplit, plain, kCsvPlain);
BENCHMARK_CAPTURE(BM_QuotedFieldSplit, quoted, kCsvQuoted);
BENCHMARK_CAPTURE(BM_QuotedFieldSplit, doubled_quotes, kCsvDoubled);

const std::string kOndralLine = "[2024-05-01 10:00:00.123456]\t[INFO]\t[1234]\t[/src/orders/OrderService.x:118]\t"
                                "order:918273\tcustomer:5521\tstate:accepted";

void BM_OndralStandardLine(benchmark::State& state) {
    ParserRun<ProcessorParseOndralNative> run(R"({"SourceKey": "content"})");
    // The line's time stays recent: the parser drops lines half a day old.
    FLAGS_quenlo_discard_old_data = false;
    run.Run(state, {kOndralLine});
    FLAGS_quenlo_discard_old_data = true;
}
BENCHMARK(BM_OndralStandardLine);

// Removing every second event of a 1000-event group: the compaction alone, and
// inside the JSON parser where half of the lines fail and are dropped.
void BM_CompactHalfDropped(benchmark::State& state) {
    constexpr size_t kEvents = 1000;
    std::optional<PipelineEventGroup> group;
    for (auto _ : state) {
        state.PauseTiming();
        group.reset();
        group.emplace(MakeGroup({"x"}, kEvents));
        state.ResumeTiming();
        size_t index = 0;
        RetainEvents(*group, [&index](const PipelineEventPtr&) { return index++ % 2 == 0; });
        benchmark::DoNotOptimize(group->GetEvents().size());
    }
    group.reset();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_CompactHalfDropped);

void BM_JsonHalfDropped(benchmark::State& state) {
    ParserRun<ProcessorParseJsonNative> run(R"({"SourceKey": "content"})");
    run.Run(state, {kFlatJson, "[\"no object\"]"}, 1000);
}
BENCHMARK(BM_JsonHalfDropped);

} // namespace
} // namespace ferrow
