// A multiline file read as it grows: 130,000 lines of 4 bytes (520 KB) appended 4 KiB at
// a time, each append read at once and every block cut into records by the reader and
// split by the multiline processor, as a file input with a start pattern runs them. Arg
// 1: one record (a start line, then lines that continue it), held by the reader while it
// grows; arg 0: the same number of lines and bytes, each a record of its own. A final
// start line closes the last record. The figure is the process CPU of the reading and
// splitting (the appends are not timed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <memory>
#include <string>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "bench/support/BoundProcessor.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/DevInode.h"
#include "file_server/MultilineOptions.h"
#include "file_server/reader/FileReaderOptions.h"
#include "file_server/reader/LogBuffer.h"
#include "file_server/reader/LogFileReader.h"
#include "logger/Logger.h"
#include "models/PipelineEventGroup.h"
#include "plugin/processor/inner/ProcessorSplitMultilineLogStringNative.h"

namespace ferrow {
namespace {

constexpr int kLines = 130000;
constexpr size_t kAppendBytes = 4096;
constexpr char kStartLine[] = "1ab\n";
constexpr char kContinuedLine[] = " ab\n";

std::string FileText(bool oneRecord) {
    std::string text;
    text.reserve(static_cast<size_t>(kLines + 1) * 4);
    for (int i = 0; i < kLines; ++i) {
        text += i == 0 || !oneRecord ? kStartLine : kContinuedLine;
    }
    return text + kStartLine;
}

void BM_GrowingMultilineFile(benchmark::State& state) {
    sLogger = std::make_shared<spdlog::logger>("bench-multiline", std::make_shared<spdlog::sinks::null_sink_mt>());
    const bool oneRecord = state.range(0) != 0;
    const std::string text = FileText(oneRecord);
    const std::string dir = "/tmp";
    const std::string name = "quenlo-multiline-bench-" + std::to_string(getpid()) + ".log";
    const std::string path = dir + "/" + name;

    bench::Bound<ProcessorSplitMultilineLogStringNative> split(R"({"StartPattern": "\\d"})");
    CollectionPipelineContext& context = split.context;
    FileReaderOptions options;
    MultilineOptions multiline;
    multiline.mStartPatternReg = std::make_shared<boost::regex>("\\d");
    int64_t records = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto reader = std::make_shared<LogFileReader>(dir, name, GetFileDevInode(path),
                                                      FileReaderConfig{&options, &context},
                                                      MultilineConfig{&multiline, &context},
                                                      FileTagConfig{nullptr, &context});
        reader->SetFirstWatched(false);
        reader->UpdateFilePtr();
        for (size_t at = 0; at < text.size(); at += kAppendBytes) {
            const size_t length = std::min(kAppendBytes, text.size() - at);
            if (write(fd, text.data() + at, length) != static_cast<ssize_t>(length)) {
                state.SkipWithError("append failed");
                break;
            }
            reader->CheckFileSignatureAndOffset(false);
            state.ResumeTiming();
            bool more = true;
            while (more) {
                LogBuffer buffer;
                more = reader->ReadLog(buffer, nullptr);
                if (buffer.text.empty()) {
                    continue;
                }
                PipelineEventGroup group = LogFileReader::GenerateEventGroup(reader, &buffer);
                split.processor->Process(group);
                records += static_cast<int64_t>(group.GetEvents().size());
            }
            state.PauseTiming();
        }
        close(fd);
        reader.reset();
        unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["records"] = benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_GrowingMultilineFile)
    ->ArgName("one_record")
    ->Arg(0)
    ->Arg(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace ferrow
