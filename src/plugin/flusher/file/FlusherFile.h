// "flusher_file": writes the events it is sent as JSON lines, one line per event and
// an empty line after each record, into a local file that rotates by size. Every event
// is a batch of its own (exactly-once groups are one record); the records go through
// an asynchronous logger on the logging thread pool, a few KiB of them to a message,
// registered under a name of its own so that the agent's exit writes what is still
// queued. Its sender queue exists but stays empty.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/batch/Batcher.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/serializer/Serializer.h"
#include "monitor/metric_models/MetricTypes.h"

namespace spdlog {
class logger;
}

namespace ferrow {

struct ParamTable;

struct FileWriteFailures;

class FlusherFile : public Flusher {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    FlusherFile();
    // Flushes the writer and takes it out of the registry; what is queued for it is
    // still written.
    ~FlusherFile() override;

    const std::string& Name() const override { return sName; }
    // False, with the configuration error, when "FilePath" is missing, not a text, names
    // a link or something other than a regular file, or cannot be opened; the sender
    // queue is created first either way.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    // Always true.
    bool Send(PipelineEventGroup&& group) override;
    bool Flush(size_t key) override;
    bool FlushAll() override;

private:
    bool SerializeAndPush(PipelineEventGroup&& group);
    bool SerializeAndPush(BatchedEventsList&& list);
    // Writes the batches of every list, then flushes the writer once when there was a
    // list.
    void WriteAll(std::vector<BatchedEventsList>&& lists);
    // The same without the flush.
    void WriteLists(std::vector<BatchedEventsList>& lists);
    // Serializes the batch and hands the text to the writer as one record.
    void Write(BatchedEvents&& batch);
    // False, logged, when the serializer refuses the batch.
    bool Serialize(BatchedEvents&& batch, std::string& text);

    // Records serialized one after another and handed to the writer as one message of
    // a few KiB, which tells the sink how many records it joins (the file gets the same
    // bytes as from one message per record). One at a time per thread: the text's
    // storage is the thread's.
    class JoinedRecords {
    public:
        JoinedRecords();
        // Writes the records once they fill a message.
        void Add(FlusherFile& flusher, BatchedEvents&& batch);
        // Writes what is gathered.
        void Write(FlusherFile& flusher);

    private:
        static std::string& ThreadText();
        std::string& mText;
        size_t mRecords = 0;
    };

    std::shared_ptr<spdlog::logger> mFileWriter;
    std::string mWriterName;
    std::string mFilePath;
    std::string mPattern = "%v";
    uint32_t mMaxFileSize = 10485760;
    uint32_t mMaxFileCount = 10;
    Batcher<EventBatchStatus> mBatcher;
    std::unique_ptr<Serializer<BatchedEvents>> mGroupSerializer;
    // Records handed to the writer.
    CounterPtr mSendCnt;
    // Shared with the writer, which may report after the flusher is gone.
    std::shared_ptr<FileWriteFailures> mWriteFailures;
};

} // namespace ferrow
