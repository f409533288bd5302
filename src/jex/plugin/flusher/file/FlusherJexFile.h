// "flusher_jex_file": writes one line per event record into a local file that rotates by
// size: the content text of log and raw events, the JSON object of metric events. The
// lines go through an asynchronous logger on the agent's logging thread pool; flushers
// naming one file share its rotating sink, so that a pipeline replaced in place keeps
// one sequence of rotated files. Its sender queue exists but stays empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/batch/Batcher.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "monitor/metric_models/MetricTypes.h"

namespace spdlog {
class logger;
}

namespace ferrow {

struct ParamTable;

class JexEventGroupSerializer;
class NoFollowRotatingFileSink;

class FlusherJexFile : public Flusher {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    FlusherJexFile();
    // Flushes the writer and takes it out of the registry; what is queued for it is
    // still written.
    ~FlusherJexFile() override;

    const std::string& Name() const override { return sName; }
    // False, logged and alarmed, when "FilePath" is missing, not a text or empty, names
    // a link or something other than a regular file, or cannot be opened; the sender
    // queue is created first either way.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    // False when a batch could not be serialized (logged and alarmed).
    bool Send(PipelineEventGroup&& group) override;
    bool Flush(size_t key) override;
    bool FlushAll() override;

private:
    // The exactly-once path: the whole group is one line, separators included.
    bool SerializeAndPush(PipelineEventGroup&& group);
    // The lists a batcher handed out, then one flush.
    bool SerializeAndPush(std::vector<BatchedEventsList>&& lists);
    void ReportSerializeFailure(const std::string& errorMsg) const;

    std::shared_ptr<spdlog::logger> mFileWriter;
    std::string mWriterName;
    std::string mFilePath;
    std::string mPattern = "%v";
    uint32_t mMaxFileSize = 10485760;
    uint32_t mMaxFileCount = 10;
    Batcher<EventBatchStatus> mBatcher;
    std::unique_ptr<JexEventGroupSerializer> mSerializer;
    CounterPtr mSendCnt;
};

} // namespace ferrow
