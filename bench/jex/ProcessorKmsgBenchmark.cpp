// processor_kmsg over one 2 MiB batch: kernel records of 120 bytes, and two texts made
// to be hard for the record expression.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <optional>
#include <string>

#include "bench/support/CountingAllocator.h"
#include "jex/plugin/processor/ProcessorKmsg.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"

namespace ferrow {
namespace {

constexpr size_t kBatchBytes = 2 * 1024 * 1024;

// Records of exactly 120 bytes, line feed included, as the device hands them out.
std::string KernelRecords(size_t& records) {
    std::string text;
    records = 0;
    while (text.size() + 120 <= kBatchBytes) {
        std::string record = "6," + std::to_string(records) + "," + std::to_string(1234567 + records * 1000)
            + ",-;usb 1-1: new high-speed USB device number " + std::to_string(records % 100) + " using xhci_hcd";
        record.resize(119, '.');
        text += record + "\n";
        ++records;
    }
    return text;
}

// Digits and commas without any ",-;": every position looks like a header start.
std::string DigitsAndCommas() {
    std::string text;
    while (text.size() < kBatchBytes) {
        text += "123,45,6789,0,";
    }
    text.resize(kBatchBytes);
    return text;
}

// A header begins every 3 bytes: "1,1,1,-;" overlapping its neighbours' fields, with
// a line feed before every one, so each is at a line start.
std::string DenseHeaders() {
    std::string text;
    while (text.size() < kBatchBytes) {
        text += "1,1,1,-;\n";
    }
    text.resize(kBatchBytes);
    return text;
}

void RunBatch(benchmark::State& state, const std::string& text, size_t records) {
    ProcessorKmsg processor;
    processor.Init(Json::Value());
    auto makeGroup = [&text] {
        std::optional<PipelineEventGroup> group(std::in_place, std::make_shared<SourceBuffer>());
        group->AddRawEvent(false)->SetContentNoCopy(text.data(), text.size());
        return group;
    };
    // A processing thread's event pool is warm after its first batches.
    {
        std::optional<PipelineEventGroup> warm = makeGroup();
        processor.Process(*warm);
    }
    int64_t events = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<PipelineEventGroup> group = makeGroup();
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        processor.Process(*group);
        state.PauseTiming();
        allocations += bench::HeapAllocationCount() - before;
        events += static_cast<int64_t>(group->GetEvents().size());
        // The group goes back to the pool outside the measured time.
        group.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * static_cast<int64_t>(state.iterations()));
    state.counters["events_per_batch"] = static_cast<double>(events) / static_cast<double>(state.iterations());
    if (records > 0) {
        state.counters["allocs_per_record"]
            = static_cast<double>(allocations) / static_cast<double>(records * state.iterations());
    }
}

void BM_KernelRecords(benchmark::State& state) {
    size_t records = 0;
    const std::string text = KernelRecords(records);
    RunBatch(state, text, records);
}
BENCHMARK(BM_KernelRecords)->Unit(benchmark::kMillisecond);

void BM_DigitsAndCommas(benchmark::State& state) {
    RunBatch(state, DigitsAndCommas(), 0);
}
BENCHMARK(BM_DigitsAndCommas)->Unit(benchmark::kMillisecond);

void BM_DenseHeaders(benchmark::State& state) {
    RunBatch(state, DenseHeaders(), 0);
}
BENCHMARK(BM_DenseHeaders)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
