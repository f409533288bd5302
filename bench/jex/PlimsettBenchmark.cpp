// The decoder's whole path per record, as the bbox processor runs it: construct,
// IsValid, AsJsonStr; for the small example record and for a 16 KiB record of 138
// parameters of every kind. Heap allocations are counted per record.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/support/CountingAllocator.h"
#include "jex/plugin/processor/bbox/event_raw/decoded/plimsett/Plimsett.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"

namespace {

using ferrow::bbox::EventRaw::Plimsett;
namespace rec = ferrow::test::bbox;

// Times the decoder on two records that are built once, outside the measured loop, and then read
// again in each iteration. The large record is found by trial: it is rebuilt with a corrected
// length for one string until its total size is exact. Both benchmarks share one loop, which makes
// a new decoder per iteration and renders only after the validity check has passed.
constexpr size_t kLargeRecordBytes = 16 * 1024;

// 138 parameters cycling through the eight kinds; the first string is sized so that
// the record is exactly 16 KiB.
rec::Bytes MixedRecord(size_t fill) {
    rec::RecordWriter writer;
    writer.Domain("camera")
        .Name("frame_pipeline")
        .Type(3)
        .Timestamp(1700000000)
        .TimeZone(27)
        .Pid(4242)
        .Tid(4243)
        .Id(987654321);
    for (int i = 0; i < 138; ++i) {
        char key[16];
        std::snprintf(key, sizeof(key), "field_%03d", i);
        // Declared inside the loop, so each array parameter starts from an empty list.
        std::vector<rec::Bytes> elements;
        switch (i % 8) {
            case 0:
                writer.Unsigned(key, 1000000000000ULL * static_cast<uint64_t>(i + 1));
                break;
            case 1:
                for (int k = 0; k < 32; ++k) {
                    elements.push_back(rec::Varint(static_cast<uint64_t>(k) * 977 + static_cast<uint64_t>(i)));
                }
                writer.Param(key, rec::TypeByte(rec::kUnsignedCode, true), rec::Array(elements));
                break;
            case 2:
                // The LL suffix keeps the product in 64 bits; from i = 18 on, 19 * 123456789 =
                // 2345678991 no longer fits a 32-bit int.
                writer.Signed(key, -123456789LL * (i + 1));
                break;
            case 3:
                for (int k = 0; k < 32; ++k) {
                    // Gives both signs in one array: for i = 3 the elements are 3, -3568, -7139
                    // and so on down to -110698.
                    elements.push_back(rec::Zigzag(static_cast<int64_t>(k) * -3571 + i));
                }
                writer.Param(key, rec::TypeByte(rec::kSignedCode, true), rec::Array(elements));
                break;
            case 4:
                writer.Double(key, 0.001 * i + 1234.5678);
                break;
            case 5:
                for (int k = 0; k < 12; ++k) {
                    elements.push_back(rec::Float64(k * 0.37 - i * 1.5e3));
                }
                writer.Param(key, rec::TypeByte(rec::kDoubleCode, true), rec::Array(elements));
                break;
            case 6:
                // Only parameter 6 takes the variable length; the other strings stay at 120 bytes,
                // so a change of fill alters this one parameter.
                writer.String(key, std::string(i == 6 ? fill : 120, static_cast<char>('a' + i % 26)));
                break;
            case 7:
                for (int k = 0; k < 6; ++k) {
                    // The quotes inside the text have to be escaped in JSON, so rendering covers
                    // that path too.
                    elements.push_back(rec::Text("value \"" + std::to_string(k) + "\" of the list"));
                }
                writer.Param(key, rec::TypeByte(rec::kStringCode, true), rec::Array(elements));
                break;
        }
    }
    return writer.Build();
}

rec::Bytes LargeRecord() {
    size_t fill = 120;
    rec::Bytes record = MixedRecord(fill);
    while (record.size() != kLargeRecordBytes) {
        // If the record is already too large, the unsigned difference wraps and the addition wraps
        // back, which shortens the fill: at 16400 bytes, 120 becomes 104.
        fill += kLargeRecordBytes - record.size();
        record = MixedRecord(fill);
        // The record can grow by more than the fill did, for instance when a length field needs
        // another byte. One byte too many then takes one byte off the fill.
        if (record.size() > kLargeRecordBytes) {
            fill -= record.size() - kLargeRecordBytes;
            record = MixedRecord(fill);
        }
    }
    return record;
}

void DecodeAndRender(benchmark::State& state, const rec::Bytes& record) {
    size_t jsonBytes = 0;
    const uint64_t allocationsBefore = ferrow::bench::HeapAllocationCount();
    for (auto _ : state) {
        Plimsett decoder(record.data(), record.size());
        if (!decoder.IsValid()) {
            state.SkipWithError("record not valid");
            break;
        }
        std::string json = decoder.AsJsonStr();
        jsonBytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    // Read before the counters are set, so that their own allocations stay out of the figure.
    const uint64_t allocations = ferrow::bench::HeapAllocationCount() - allocationsBefore;
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(record.size()));
    state.counters["allocs_per_record"]
        = benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.counters["record_bytes"] = benchmark::Counter(static_cast<double>(record.size()));
    state.counters["json_bytes"] = benchmark::Counter(static_cast<double>(jsonBytes));
}

void BM_PlimsettExampleRecord(benchmark::State& state) {
    static const rec::Bytes sRecord = rec::ExampleRecord();
    DecodeAndRender(state, sRecord);
}
BENCHMARK(BM_PlimsettExampleRecord);

void BM_PlimsettMixed16KiB(benchmark::State& state) {
    // Static because the library may call this function several times while it settles the
    // iteration count; the search for the size then runs once.
    static const rec::Bytes sRecord = LargeRecord();
    DecodeAndRender(state, sRecord);
}
BENCHMARK(BM_PlimsettMixed16KiB);

} // namespace
