// The raw-event builder side: Parse of a 100 KB flat JSON object (throughput and
// heap allocations per key-value pair), once of many small pairs and once of pairs
// that one record can hold; and Build of a record of the largest size a decoder
// accepts (time, and the bytes copied per record byte). Each Parse frees the
// builder it made; where the C library gives that heap back to the kernel and
// faults it in again on the next Parse, GLIBC_TUNABLES=glibc.malloc.trim_threshold
// set high shows the figure without that.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "common/BoundedCopy.h"
#include "jex/plugin/processor/bbox/event_raw/morvelt/EncodedParam.h"
#include "jex/plugin/processor/bbox/event_raw/morvelt/Morvelt.h"

namespace {

using namespace ferrow::bbox::EventRaw;

constexpr size_t kParseTextBytes = 100 * 1024;

struct FlatObject {
    std::string json;
    size_t pairs = 0;
};

// Fixed-part keys first, then parameters made by `value(i)` until the text holds
// 100 KB.
template <typename Value>
FlatObject MakeFlatObject(Value value) {
    FlatObject object;
    object.json = R"({"domain_":"camera","name_":"frame_pipeline","type_":3,"time_":1700000000,)"
                  R"("tz_":"+0800","pid_":4242,"tid_":4243,"id_":"00000000000987654321",)";
    object.pairs = 8;
    for (int i = 0; object.json.size() < kParseTextBytes; ++i, ++object.pairs) {
        char key[24];
        std::snprintf(key, sizeof(key), "\"field_%05d\":", i);
        object.json += key;
        object.json += value(i);
        object.json += ',';
    }
    object.json.back() = '}';
    return object;
}

template <typename T>
std::string List(int count, T item) {
    std::string list = "[";
    for (int k = 0; k < count; ++k) {
        list += (k ? "," : "") + item(k);
    }
    return list + "]";
}

// Many small pairs of every kind, some 45 bytes a pair.
FlatObject DensePairs() {
    return MakeFlatObject([](int i) -> std::string {
        switch (i % 6) {
            case 0:
                return R"("a string value of the kind devices report, some sixty bytes long")";
            case 1:
                return std::to_string(1000000007ULL * static_cast<uint64_t>(i));
            case 2:
                return "-" + std::to_string(123457 * i);
            case 3:
                return std::to_string(i) + ".625";
            case 4:
                return "[1,22,333,4444,55555,666666,7777777,88888888]";
            default:
                return R"(["first item","second item","third item"])";
        }
    });
}

// What one record can hold: fewer than 138 parameters, long texts and lists of up
// to 100 items, some 700 bytes a pair.
FlatObject RecordSizedPairs() {
    return MakeFlatObject([](int i) -> std::string {
        switch (i % 5) {
            case 0:
                return "\"" + std::string(1500, static_cast<char>('a' + i % 26)) + "\"";
            case 1:
                return List(100, [i](int k) { return std::to_string(1000003 * (k + i)); });
            case 2:
                return List(100, [](int k) { return "\"item " + std::to_string(k) + "\""; });
            case 3:
                return List(100, [](int k) { return std::to_string(k) + ".625"; });
            default:
                return std::to_string(i);
        }
    });
}

void Parse(benchmark::State& state, const FlatObject& object) {
    const uint64_t allocationsBefore = ferrow::bench::HeapAllocationCount();
    for (auto _ : state) {
        Morvelt parser(object.json);
        std::shared_ptr<RawDataBuilder> builder = parser.Parse();
        benchmark::DoNotOptimize(builder.get());
    }
    const uint64_t allocations = ferrow::bench::HeapAllocationCount() - allocationsBefore;
    const auto pairs = static_cast<double>(state.iterations()) * static_cast<double>(object.pairs);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(object.json.size()));
    state.counters["text_bytes"] = benchmark::Counter(static_cast<double>(object.json.size()));
    state.counters["pairs"] = benchmark::Counter(static_cast<double>(object.pairs));
    state.counters["allocs_per_pair"] = benchmark::Counter(static_cast<double>(allocations) / pairs);
}

void BM_MorveltParse100KBDensePairs(benchmark::State& state) {
    static const FlatObject sObject = DensePairs();
    Parse(state, sObject);
}
BENCHMARK(BM_MorveltParse100KBDensePairs);

void BM_MorveltParse100KBRecordSized(benchmark::State& state) {
    static const FlatObject sObject = RecordSizedPairs();
    std::shared_ptr<RawData> record;
    if (!Morvelt(sObject.json).Parse()->Build(record)) {
        state.SkipWithError("the text does not fit one record");
        return;
    }
    Parse(state, sObject);
    state.counters["record_bytes"] = benchmark::Counter(static_cast<double>(record->GetSize()));
}
BENCHMARK(BM_MorveltParse100KBRecordSized);

std::atomic<uint64_t> sCopiedBytes{0};

int CountCopy(void*, size_t, const void*, size_t count) {
    sCopiedBytes.fetch_add(count, std::memory_order_relaxed);
    return 0;
}

// 137 parameters of every kind and one string that fills the record to `size`.
std::unique_ptr<RawDataBuilder> BuilderOfSize(uint64_t size) {
    auto make = [](size_t fill) {
        auto builder = std::make_unique<RawDataBuilder>();
        builder->AppendDomain("camera").AppendName("frame_pipeline").AppendType(3).AppendTraceId(77);
        for (int i = 0; i < 137; ++i) {
            const std::string key = "field_" + std::to_string(i);
            std::vector<uint64_t> numbers(32, 1000003ULL * static_cast<uint64_t>(i));
            switch (i % 4) {
                case 0:
                    builder->AppendValue(std::make_shared<UnsignedVarintEncodedArrayParam<uint64_t>>(key, numbers));
                    break;
                case 1:
                    builder->AppendValue(std::make_shared<FloatingNumberEncodedArrayParam<double>>(
                        key, std::vector<double>(16, 0.5 * i)));
                    break;
                case 2:
                    builder->AppendValue(std::make_shared<StringEncodedParam>(key, std::string(200, 'v')));
                    break;
                case 3:
                    builder->AppendValue(std::make_shared<SignedVarintEncodedParam<int64_t>>(key, -7 * i));
                    break;
            }
        }
        builder->AppendValue(std::make_shared<StringEncodedParam>("fill", std::string(fill, 'f')));
        return builder;
    };
    size_t fill = 0;
    for (;;) {
        std::unique_ptr<RawDataBuilder> builder = make(fill);
        std::shared_ptr<RawData> record;
        if (!builder->Build(record)) {
            // Too large: the length prefix grew by a byte; step back.
            --fill;
            continue;
        }
        if (record->GetSize() == size) {
            return builder;
        }
        fill += size - record->GetSize();
    }
}

void BM_RawDataBuilderBuildLargest(benchmark::State& state) {
    const auto size = static_cast<uint64_t>(kRawEventMaxTotalSize);
    static const std::unique_ptr<RawDataBuilder> sBuilder = BuilderOfSize(size);
    sCopiedBytes.store(0);
    ferrow::SetBoundedCopyFaultHook(&CountCopy);
    const uint64_t allocationsBefore = ferrow::bench::HeapAllocationCount();
    for (auto _ : state) {
        std::shared_ptr<RawData> record;
        if (!sBuilder->Build(record) || record->GetSize() != size) {
            state.SkipWithError("record not built");
            break;
        }
        benchmark::DoNotOptimize(record->GetData());
    }
    const uint64_t allocations = ferrow::bench::HeapAllocationCount() - allocationsBefore;
    ferrow::SetBoundedCopyFaultHook(nullptr);
    const double records = static_cast<double>(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    state.counters["record_bytes"] = benchmark::Counter(static_cast<double>(size));
    state.counters["copied_per_record_byte"]
        = benchmark::Counter(static_cast<double>(sCopiedBytes.load()) / (records * static_cast<double>(size)));
    state.counters["allocs_per_record"] = benchmark::Counter(static_cast<double>(allocations) / records);
}
BENCHMARK(BM_RawDataBuilderBuildLargest)->Unit(benchmark::kMillisecond);

} // namespace
