// The raw-event builder side: Parse of a 100 KB flat JSON object (throughput and
// heap allocations per key-value pair), and Build of a record of the largest size
// a decoder accepts (time, and the bytes copied per record byte).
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

// Fixed-part keys first, then parameters cycling through the value kinds until the
// text holds 100 KB.
FlatObject MakeFlatObject() {
    size_t pairs = 0;
    std::string json = R"({"domain_":"camera","name_":"frame_pipeline","type_":3,"time_":1700000000,)"
                       R"("tz_":"+0800","pid_":4242,"tid_":4243,"id_":"00000000000987654321",)";
    pairs = 8;
    for (int i = 0; json.size() < kParseTextBytes; ++i, ++pairs) {
        char key[24];
        std::snprintf(key, sizeof(key), "\"field_%05d\":", i);
        json += key;
        switch (i % 6) {
            case 0:
                json += R"("a string value of the kind devices report, some sixty bytes long")";
                break;
            case 1:
                json += std::to_string(1000000007ULL * static_cast<uint64_t>(i));
                break;
            case 2:
                json += "-" + std::to_string(123457 * i);
                break;
            case 3:
                json += std::to_string(i) + ".625";
                break;
            case 4:
                json += "[1,22,333,4444,55555,666666,7777777,88888888]";
                break;
            case 5:
                json += R"(["first item","second item","third item"])";
                break;
        }
        json += ',';
    }
    json.back() = '}';
    return {json, pairs};
}

void BM_MorveltParse100KB(benchmark::State& state) {
    static const FlatObject sObject = MakeFlatObject();
    const std::string& sText = sObject.json;
    const size_t pairs = sObject.pairs;
    const uint64_t allocationsBefore = ferrow::bench::HeapAllocationCount();
    for (auto _ : state) {
        Morvelt parser(sText);
        std::shared_ptr<RawDataBuilder> builder = parser.Parse();
        benchmark::DoNotOptimize(builder.get());
    }
    const uint64_t allocations = ferrow::bench::HeapAllocationCount() - allocationsBefore;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sText.size()));
    state.counters["text_bytes"] = benchmark::Counter(static_cast<double>(sText.size()));
    state.counters["pairs"] = benchmark::Counter(static_cast<double>(pairs));
    state.counters["allocs_per_pair"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * static_cast<int64_t>(pairs)));
}
BENCHMARK(BM_MorveltParse100KB);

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
