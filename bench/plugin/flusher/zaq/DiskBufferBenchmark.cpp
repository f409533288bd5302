// The disk buffer at full speed: 1 MiB items written as records at exit (cipher,
// meta and one write each, a sync per 16), and records resent one by one against the
// fake service over HTTPS with the flow control off. The executable enters an
// isolated network of its own (root only), where "proj.zaq.test" is the in-process
// fake service on 127.0.0.1:443; without it only the write figure is measured.
// Reported: MB/s and allocations per item of the writes, records per second of the
// resends.
#include <benchmark/benchmark.h>
#include <gflags/gflags.h>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "bench/support/CountingAllocator.h"
#include "common/FileEncryption.h"
#include "common/compression/CompressorFactory.h"
#include "common/compression/LZ4Compressor.h"
#include "plugin/flusher/zaq/DiskBufferWriter.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/support/FakeZaqService.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

// Written once by main before the benchmarks run, then only read by BM_ResendRecords to decide
// whether it can run.
bool sIsolated = false;

// Everything one benchmark run needs to write buffer files. Both benchmarks make their own, so
// each run starts in a new directory with a new writer.
struct BufferBench {
    BufferBench() {
        FLAGS_file_encryption_key = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
        FLAGS_default_access_key_id = test::kFakeZaqAccessKeyId;
        FLAGS_default_access_key = test::kFakeZaqAccessKeySecret;
        Json::Value resource(Json::objectValue);
        resource["buffer_file_num"] = 2;
        AppConfigLoader(*AppConfig::GetInstance()).LoadResourceConf(resource);
        encryption = std::make_unique<FileEncryption>();
        // The flusher does not go through Init here. Its fields are filled by hand, and Item
        // copies project and region from them, so they must be set before the first item is made.
        flusher.mProject = "proj";
        flusher.mRegion = "region";
        flusher.mEndpoint = test::kFakeZaqEndpoint;
        flusher.mCompressor = CompressorFactory::GetInstance()->CreateByType(CompressType::LZ4);
        DiskBufferWriter::Options options;
        options.encryption = encryption.get();
        options.byteRateLimit = -1;
        options.bufferFilePath = dir.Path();
        writer = std::make_unique<DiskBufferWriter>(std::move(options));
        writer->SetBufferFilePath(dir.Path());
        writer->AddConfiguredDestination(flusher.mProject, flusher.mEndpoint);
    }

    // The item keeps a raw pointer to this bench's flusher and must not outlive the bench. `data`
    // is the body as it is to be stored, `rawSize` its size before compression.
    std::unique_ptr<ZAQSenderQueueItem> Item(std::string data, size_t rawSize) {
        auto item = std::make_unique<ZAQSenderQueueItem>(std::move(data), rawSize, &flusher, 0, "app");
        item->mProject = flusher.mProject;
        item->mRegion = flusher.mRegion;
        return item;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // writer goes while the encryption object, which it was given as a raw pointer, and the
    // directory still exist.
    test::TempDir dir;
    std::unique_ptr<FileEncryption> encryption;
    FlusherZAQ flusher;
    std::unique_ptr<DiskBufferWriter> writer;
};

// An LZ4 log group of about `rawBytes` serialized bytes.
std::string GroupBody(size_t rawBytes, size_t& rawSize) {
    zaq_logs::LogGroup group;
    // A fixed seed gives the same lines in every run, so results stay comparable.
    std::mt19937 random(7);
    size_t size = 0;
    for (int i = 0; size < rawBytes; ++i) {
        auto* log = group.add_logs();
        log->set_time(1700000000 + i);
        auto* content = log->add_contents();
        content->set_key("content");
        std::string line = "GET /api/v1/items/" + std::to_string(random()) + " HTTP/1.1 200 " + std::to_string(random() % 5000);
        // The 20 is a flat allowance for what a log holds besides its line, so the loop can stop
        // without serializing. A line has at most 46 characters, so 16384 bytes take at least 249
        // logs. The length must be read before the move below.
        size += line.size() + 20;
        content->set_value(std::move(line));
    }
    const std::string raw = group.SerializeAsString();
    rawSize = raw.size();
    std::string body;
    CompressLz4(raw, body);
    return body;
}

void BM_ExitWriteOneMiBItems(benchmark::State& state) {
    BufferBench bench;
    std::string data(1 << 20, '\0');
    std::mt19937 random(1);
    for (char& c : data) {
        c = static_cast<char>(random());
    }
    // The raw size is only declared: 3 MiB for a body of 1 MiB. The same item is written in every
    // iteration, as the writer gets just a pointer.
    auto item = bench.Item(std::move(data), 3 << 20);
    uint64_t written = 0;
    const uint64_t allocationsBefore = bench::HeapAllocationCount();
    for (auto _ : state) {
        // True when `written` is 15, 31, 47 and so on, which is every sixteenth write.
        const bool sync = (written % 16) == 15;
        if (!bench.writer->SendToBufferFile(item.get(), sync)) {
            state.SkipWithError("write failed");
            break;
        }
        ++written;
    }
    state.SetBytesProcessed(static_cast<int64_t>(written) * (1 << 20));
    // The divisor is at least 1, so a failure of the very first write does not divide by zero.
    state.counters["allocs_per_item"] = benchmark::Counter(
        static_cast<double>(bench::HeapAllocationCount() - allocationsBefore) / std::max<uint64_t>(written, 1));
}
BENCHMARK(BM_ExitWriteOneMiBItems)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResendRecords(benchmark::State& state) {
    if (!sIsolated) {
        state.SkipWithError("needs the isolated network (root)");
        return;
    }
    BufferBench bench;
    test::FakeZaqService::Options options;
    options.keepRecords = false;
    test::FakeZaqService fake(options);
    size_t rawSize = 0;
    // The argument is the size before compression. The body is built once, and each record gets a
    // copy.
    const std::string body = GroupBody(static_cast<size_t>(state.range(0)), rawSize);
    constexpr int kRecords = 200;
    uint64_t sent = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bench.writer->SetBufferFilePath(bench.dir.Path());
        for (int i = 0; i < kRecords; ++i) {
            auto item = bench.Item(body, rawSize);
            // Only the last of the 200 writes asks for a sync.
            bench.writer->SendToBufferFile(item.get(), i + 1 == kRecords);
        }
        const std::string path = bench.writer->GetBufferFileName();
        state.ResumeTiming();
        BufferFileLayout layout;
        // The check fills in the layout that the resend below needs, so it has to come first, and
        // its time counts.
        if (!bench.writer->CheckBufferFileHeader(path, layout)) {
            state.SkipWithError("unreadable buffer file");
            break;
        }
        bench.writer->SendEncryptionBuffer(path, layout);
        sent += kRecords;
    }
    state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    // Refusals over all iterations. `sent` counts records handed over, so read the rate together
    // with this figure.
    state.counters["rejected"] = static_cast<double>(fake.GetTotals().rejected);
}
BENCHMARK(BM_ResendRecords)->Arg(16 << 10)->Arg(512 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

} // namespace ferrow

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ferrow::test::IsolatedNetworkOptions options;
    // The "proj" here must match the project set in BufferBench.
    options.hosts.push_back("proj." + std::string(ferrow::test::kFakeZaqEndpoint));
    options.trustedCaFiles.push_back(ferrow::test::IsolatedNetworkCa().CaFile());
    std::string whyNot;
    ferrow::sIsolated = ferrow::test::EnterIsolatedNetwork(options, whyNot);
    // Not fatal: the write benchmark still runs.
    if (!ferrow::sIsolated) {
        std::fprintf(stderr, "no isolated network, resends not measured: %s\n", whyNot.c_str());
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
