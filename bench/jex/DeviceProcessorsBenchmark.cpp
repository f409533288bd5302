// The device processors' figures on one core: bbox records per second from a raw
// event of 93-byte records through "processor_bbox", the HTTP flusher's batcher and
// serializer and the building of each record's request; extra-data events per second
// with the 128 KiB and the 10 MiB limits; seconds per 100 MB crash directory of log
// text or of incompressible bytes.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app_config/AgentPaths.h"
#include "bench/common/LogLikeText.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/batch/Batcher.h"
#include "common/FerrowCommonFlags.h"
#include "jex/plugin/flusher/http/FlusherHttp.h"
#include "jex/plugin/processor/bbox/ProcessorParserBbox.h"
#include "jex/plugin/processor/exdata/ProcessorParserExdata.h"
#include "jex/plugin/processor/rdr/ProcessorRdr.h"
#include "jex/plugin/serializer/JexSerializer.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"
#include "runner/sink/http/HttpSinkRequest.h"
#include "test/jex/plugin/flusher/JexFlusherTestSupport.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"
#include "test/support/ProcessorHarness.h"
#include "test/support/TempDir.h"

namespace ferrow {
namespace {

// Processors run inside test harnesses on inputs prepared before the loop, and each pass builds a
// new group because processing changes it. The bbox benchmark carries a group through up to three
// stages and checks at the end that the number of records is exact. The two archive benchmarks
// send one triggering log event, read the archive's path back from that event and delete the
// archive with the timer paused, so cleanup is not measured and archives do not pile up.
constexpr int kBboxRecords = 1000;

PipelineEventGroup LogGroup(const std::string& content, int64_t timestamp) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    LogEvent* event = group.AddLogEvent();
    event->SetTimestamp(timestamp);
    event->SetContent(StringView("content"), StringView(content));
    return group;
}

// Reads the path that the processor stored in the event. The group must hold at least one event
// and the first must be a log event. The result is a copy, so it stays valid after the group is
// gone.
std::string PostFile(const PipelineEventGroup& group) {
    return std::string(group.GetEvents()[0].Cast<LogEvent>().GetContent("filepath_postfile"));
}

// Deletes the whole directory around the archive, not just the file: for /x/ex/a/b it removes
// /x/ex/a. Nothing else worth keeping may therefore live beside an archive. An empty path and
// "None" both stand for no archive and are ignored.
void RemoveArchive(const std::string& path) {
    if (!path.empty() && path != "None") {
        std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    }
}

// range(0): how far the records go: 0 the processor, 1 and the serializer, 2 and the
// requests (the figure of the road).
void BM_BboxRecordsToRequests(benchmark::State& state) {
    const int64_t stages = state.range(0);
    const test::bbox::Bytes record = test::bbox::ExampleRecord();
    std::string content;
    for (int i = 0; i < kBboxRecords; ++i) {
        // Each record is closed by a newline, so 1000 records of 93 bytes make an event of 94000
        // bytes.
        content.append(record.begin(), record.end());
        content += '\n';
    }
    test::ProcessorHarness<ProcessorBbox> bbox;
    test::JexFlusherRig<FlusherHttp> rig("bench-bbox");
    Json::Value config;
    config["RemoteIP"] = "127.0.0.1";
    config["Port"] = 8080;
    config["RemoteURL"] = "/bbox";
    if (!bbox.Init(Json::Value(Json::objectValue)) || !rig.Init(config)) {
        state.SkipWithError("init failed");
        return;
    }
    FlusherHttp& flusher = rig.flusher();
    // The flusher's own road: a batch per event, its records, one request per record.
    Batcher<EventBatchStatus> batcher;
    batcher.Init(Json::Value(), &flusher, DefaultFlushStrategyOptions{4294967295U, 0, 0, 0});
    JexEventGroupSerializer serializer(&flusher, true);
    JexRecords records;
    std::string error;
    uint64_t requests = 0;
    for (auto _ : state) {
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        // The text is first copied into the group's own source buffer. SetContentNoCopy then
        // refers to memory that lives with the group, and the copy is part of the measured time.
        group.AddRawEvent(false)->SetContentNoCopy(group.GetSourceBuffer()->CopyString(content));
        bbox.Process(group);
        if (stages == 0) {
            // Stage 0 counts the events left after processing, which must be one per record for
            // the check at the end to hold.
            requests += group.GetEvents().size();
            continue;
        }
        std::vector<BatchedEventsList> lists;
        // The group is moved away here; from now on its events are reached through `lists`. Events
        // held back by the batcher would show up as missing in the final count.
        batcher.Add(std::move(group), lists);
        for (BatchedEventsList& list : lists) {
            for (BatchedEvents& batch : list) {
                // `records` is reused for every batch, so the loop below has to finish with it
                // before the next call.
                if (!serializer.DoSerializeRecords(std::move(batch), records, error)) {
                    state.SkipWithError(error.c_str());
                    return;
                }
                for (size_t i = 0; i < records.Count(); ++i) {
                    if (stages == 1) {
                        ++requests;
                        continue;
                    }
                    const std::string_view text = records.Record(i);
                    // The item receives its own copy of the text. The request is built from it but
                    // not sent, so no network time is included.
                    JexHttpSenderQueueItem item(std::string(text), text.size(), &flusher, flusher.GetQueueKey());
                    std::unique_ptr<HttpSinkRequest> request;
                    bool keep = false;
                    flusher.BuildRequest(&item, request, &keep, &error);
                    benchmark::DoNotOptimize(request);
                    ++requests;
                }
            }
        }
    }
    // The comparison is exact: 3 iterations must give 3000, and a surplus fails just as a shortage
    // does.
    if (requests != static_cast<uint64_t>(state.iterations()) * kBboxRecords) {
        state.SkipWithError("a record was lost");
    }
    state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BboxRecordsToRequests)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// range(0): the size limit in KiB. The listed file holds 12 MiB of log text.
void BM_ExdataEvents(benchmark::State& state) {
    test::TempDir dir;
    // 12 MiB is 12582912 bytes, more than the larger limit of 10240 KiB (10485760 bytes). In both
    // runs it is the limit, not the end of the file, that bounds the data.
    const std::string file = dir.Write("app.log", bench::MakeLogLikeText(12 << 20));
    test::ProcessorHarness<ProcessorExdata> exdata;
    // The JSON is joined by hand and the paths are not escaped, so they must contain no quotes or
    // backslashes. The key "panic" has to occur in the event text used below.
    const std::string config = R"({"ExDir": ")" + dir.File("ex") + R"(", "Files": [{"name": "app", "filelist": [")"
        + file + R"("], "key": ["panic"], "size": )" + std::to_string(state.range(0)) + "}]}";
    if (!exdata.Init(test::ParseConfig(config))) {
        state.SkipWithError("init failed");
        return;
    }
    int64_t timestamp = 1700000000;
    for (auto _ : state) {
        // Raising the timestamp gives each pass an event time of its own.
        PipelineEventGroup group = LogGroup("kernel panic", ++timestamp);
        exdata.Process(group);
        state.PauseTiming();
        const std::string archive = PostFile(group);
        if (archive.empty()) {
            state.SkipWithError("no archive");
            return;
        }
        RemoveArchive(archive);
        state.ResumeTiming();
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Counts the size limit as the bytes of one event, 131072 for 128 KiB, rather than the size of
    // the archive.
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1024);
}
BENCHMARK(BM_ExdataEvents)->Arg(128)->Arg(10240)->Unit(benchmark::kMillisecond);

// range(0): 0 a directory of log text, 1 of incompressible bytes; 100 files of 1 MB.
void BM_RdrDirectoryOf100MB(benchmark::State& state) {
    test::TempDir dir;
    FLAGS_data_dir = dir.File("data");
    // Follows the flag change, so that paths worked out from the earlier data directory are not
    // used again.
    ResetAgentPathCachesForTest();
    // Used both in the directory name and in the event text, which is how the event refers to this
    // crash directory. The two must stay the same.
    const std::string time = "20240101-080000";
    dir.Write("crash/" + time + "/bbox_split_bin/BBOX_HEAD_INFO.txt", "head");
    // A fixed seed repeats the same bytes in every run, so results can be compared.
    std::mt19937_64 random(100);
    for (int i = 0; i < 100; ++i) {
        std::string bytes;
        if (state.range(0) == 0) {
            bytes = bench::MakeLogLikeText(1000000, std::to_string(i));
        } else {
            bytes.resize(1000000);
            for (char& c : bytes) {
                c = static_cast<char>(random());
            }
        }
        dir.Write("crash/" + time + "/part" + std::to_string(i), bytes);
    }
    CollectionPipeline pipeline;
    pipeline.SetConfigForTest(test::ParseConfig(R"({"flushers": [{"Type": "flusher_jex_http"}]})"));
    test::ProcessorHarness<ProcessorRdr> rdr;
    // Set before Init, so the pipeline's configuration is already there when the processor is
    // initialised. The pipeline is declared first and outlives the harness.
    rdr.Context().SetPipeline(&pipeline);
    if (!rdr.Init(test::ParseConfig(R"({"RdrPath": ")" + dir.File("crash") + R"("})"))) {
        state.SkipWithError("init failed");
        return;
    }
    const std::string text = "system exception core [cpu0], reason [panic:oops], time [" + time
        + "][x], sysreboot [yes], bootup_keypoint [1]";
    for (auto _ : state) {
        PipelineEventGroup group = LogGroup(text, 0);
        rdr.Process(group);
        state.PauseTiming();
        const std::string archive = PostFile(group);
        // Here a missing archive shows as "None", while the exdata benchmark tests for an empty
        // path.
        if (archive == "None") {
            state.SkipWithError("no archive");
            return;
        }
        RemoveArchive(archive);
        state.ResumeTiming();
    }
    // 100 files of 1000000 bytes each; the few bytes of the head file are left out.
    state.SetBytesProcessed(state.iterations() * 100000000);
    state.SetLabel(state.range(0) == 0 ? "log text" : "incompressible");
}
BENCHMARK(BM_RdrDirectoryOf100MB)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(3);

} // namespace
} // namespace ferrow
