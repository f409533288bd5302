// The modification poller: about once per modify_check_interval it stats every file
// the directory poller handed over and turns what changed into MODIFY events and what
// stayed missing into DELETE events, into the polling event queue in walk order, a
// group ahead of each stat pause. Its cache of watched files is bounded by
// modify_cache_max.
//
// Threads: the cache is used by the poller's thread only (or before it runs); the two
// hand-over queues are the one point other threads touch, under their own mutex, so
// the directory poller never waits for an iteration.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "file_server/FileNameTable.h"
#include "file_server/polling/PollingCache.h"
#include "file_server/polling/PollingThread.h"
#include "monitor/metric_models/MetricTypes.h"

struct stat;

namespace ferrow {

class Event;
class MetricsRecordRef;
class PollingEventQueue;

// (directory path, file name).
using PollingFileName = std::pair<std::string, std::string>;

class PollingModify : public PollingThread {
public:
    // Over the process's polling event queue; created on first use, never destroyed.
    static PollingModify* GetInstance();

    // `record` holds the gauge (null: the file server's record).
    explicit PollingModify(PollingEventQueue& queue, MetricsRecordRef* record = nullptr);

    // Both append in order; taken by the next iteration.
    void AddNewFile(std::vector<PollingFileName> files);
    void AddDeleteFile(const std::vector<PollingFileName>& files);

    // One iteration; waits while the poller is held.
    void PollingIteration();

    // Tests: the record of a watched file (null when none) and the cache size. Only
    // while no iteration runs.
    const ModifyCheckCache* FindRecordForTest(const std::string& dir, const std::string& name) const;
    size_t GetCacheSizeForTest() const { return mModifyCacheSize; }
    // Tests: the names handed over and not yet taken by an iteration, taken out.
    std::vector<PollingFileName> TakeNewFilesForTest();
    std::vector<PollingFileName> TakeDeletedFilesForTest();
    // Tests: back to the process's start, when the first trim always runs.
    static void ResetMakeSpaceTimeForTest();

private:
    void OnStart() override;
    void RunIteration() override { PollingIteration(); }
    int64_t IntervalMs() const override;

    void LoadFileNameInQueues();
    void MakeSpaceForModifyCache();
    // Appends a MODIFY event to `events` when the file changed; true when it did.
    bool UpdateFileModifyInfo(const std::string& dir,
                              std::string_view name,
                              ModifyCheckCache& record,
                              const struct stat& st,
                              int64_t nowSec,
                              std::vector<Event*>& events);
    // Appends a DELETE event once the file was missing often enough; true then.
    bool UpdateDeletedFile(const std::string& dir,
                           std::string_view name,
                           ModifyCheckCache& record,
                           std::vector<Event*>& events);
    // A directory's records, in name order.
    using NameRecords = FileNameTable<ModifyCheckCache>;
    using DirRecords = std::map<std::string, NameRecords>;
    // A record by its directory and its place there.
    using RecordPlace = std::pair<DirRecords::iterator, size_t>;
    // Drops the records, and a directory's entry with its last record; the places may
    // come in any order, a place more than once.
    void EraseRecords(std::vector<RecordPlace>& places);

    PollingEventQueue& mQueue;
    MetricsRecordRef* mMetricsRecord;

    std::mutex mFileLock;
    std::deque<PollingFileName> mNewFileNames;
    std::deque<PollingFileName> mDeletedFileNames;

    // Records by directory, then by file name, in (directory, name) order: a directory
    // of thousands of files keeps its path once, and its records in a few blocks.
    DirRecords mModifyCache;
    // Records in all.
    size_t mModifyCacheSize = 0;
    IntGaugePtr mModifyCacheSizeGauge;

    // The path of the record being stat-ed, kept to spare an allocation per record.
    std::string mPathBuffer;
};

} // namespace ferrow
