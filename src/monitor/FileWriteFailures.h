// What a file flusher's writer reports failed writes to: the lost records are counted,
// alarmed as DISCARD_DATA_ALARM with the pipeline's labels and logged at most once a
// minute with what was lost since. The labels are copied in because the writer, which
// holds this, may outlive the pipeline. Safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

struct FileWriteFailures {
    // The labels of `module` in the pipeline `configName`; `discardCnt` may be null.
    static std::shared_ptr<FileWriteFailures> Create(std::string module,
                                                     std::string configName,
                                                     std::string region,
                                                     std::string project,
                                                     std::string logstore,
                                                     CounterPtr discardCnt = nullptr);

    void OnFailure(size_t lostRecords, const std::string& error);

    std::string mModule;
    std::string mConfigName;
    std::string mRegion;
    std::string mProject;
    std::string mLogstore;
    // Null: not counted.
    CounterPtr mDiscardCnt;
    std::atomic<int64_t> mLastLog{0};
    std::atomic<uint64_t> mLostSinceLog{0};
};

} // namespace ferrow
