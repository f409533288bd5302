/*
 * Keeps a record of each file handed to it, stats those files about once per modify_check_interval
 * milliseconds, and turns what changed into events on the polling event queue. Other threads only
 * append names to two queues under mFileLock; an iteration swaps these out, merges them into
 * mModifyCache, and then walks the cache without that lock. A changed device, inode, size or
 * modification time yields EVENT_MODIFY, and an absence that lasts long enough yields
 * EVENT_DELETE. Records are erased after the walk, because they are remembered by position, and
 * mModifyCacheSize has to follow every insertion and removal.
 */
#include "file_server/polling/PollingModify.h"

#include <gflags/gflags.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>

#include "common/ThreadName.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileServer.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "file_server/polling/PollingEventQueue.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/metric_models/MetricRecord.h"

DEFINE_int32(modify_check_interval, 1000, "modify check interval ms");
DEFINE_int32(ignore_file_modify_timeout, 180, "if file modify time is up to XXX seconds, ignore it");
DEFINE_int32(modify_stat_count, 100, "sleep when dir file stat count up to");
// The pause taken after every modify_stat_count stat calls. With the defaults, 10000 files add 100
// pauses of 10 ms, so one second per iteration.
DEFINE_int32(modify_stat_sleepMs, 10, "sleep time when dir file stat up to 1000, ms");
// Reaching this count triggers a trim down to 80 percent of it. It is checked before a batch is
// added, so a batch can carry the cache past it: 99999 records plus 500 new names may give 100499.
DEFINE_int32(modify_cache_max, 100000, "max modify cache size, if exceed, delete 0.2 oldest");
DEFINE_int32(modify_cache_make_space_interval, 600, "second");

namespace ferrow {

namespace {

// Process-wide: the first trim of the process always runs.
std::atomic<int64_t> sLastMakeSpaceTime{0};

constexpr PollingThread::Names kModifyNames{"polling modify pause",
                                            "polling modify resume",
                                            "polling modify",
                                            "stop polling modify thread failed",
                                            "PollingModify",
                                            "PollingModify::Polling",
                                            true,
                                            "stop",
                                            "polling_modify"};

// dir + "/" + name into `out` without a fresh string (as PathJoin joins).
void JoinInto(std::string& out, const std::string& dir, std::string_view name) {
    // Assigning into the caller's buffer lets it reuse its capacity from file to file. "/var/log"
    // and "a.log" give "/var/log/a.log", "/" gives "/a.log", and an empty directory gives the bare
    // name.
    out.assign(dir);
    if (!out.empty() && out.back() != '/') {
        out.push_back('/');
    }
    out.append(name);
}

} // namespace

PollingModify* PollingModify::GetInstance() {
    static PollingModify* sInstance = [] {
        auto* poller = new PollingModify(*PollingEventQueue::GetInstance());
        // Set before the instance is handed out, so that no iteration of the shared poller can run
        // without the inotify check.
        poller->SetInotifyCoverage(
            [](const std::string& dir) { return EventDispatcher::GetInstance()->InotifyCoverageStart(dir); });
        return poller;
    }();
    return sInstance;
}

PollingModify::PollingModify(PollingEventQueue& queue, MetricsRecordRef* record)
    : PollingThread(kModifyNames),
      mQueue(queue),
      mMetricsRecord(record != nullptr ? record : &FileServer::GetInstance()->GetMetricsRecordRef()) {
}

void PollingModify::ResetMakeSpaceTimeForTest() {
    sLastMakeSpaceTime.store(0);
}

int64_t PollingModify::IntervalMs() const {
    return FLAGS_modify_check_interval;
}

// Starts from nothing: names queued before this point are discarded together with the cache. The
// lock is needed for the two queues, which other threads may be filling.
void PollingModify::OnStart() {
    {
        std::lock_guard<std::mutex> lock(mFileLock);
        mModifyCache.clear();
        mModifyCacheSize = 0;
        mNewFileNames.clear();
        mDeletedFileNames.clear();
    }
    mModifyCacheSizeGauge = mMetricsRecord->CreateIntGauge("polling_modify_cache_size");
}

// Only queues the names; they become records at the start of the next iteration. The strings are
// moved, which keeps the time under the lock short.
void PollingModify::AddNewFile(std::vector<PollingFileName> files) {
    std::lock_guard<std::mutex> lock(mFileLock);
    mNewFileNames.insert(mNewFileNames.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
}

void PollingModify::AddDeleteFile(const std::vector<PollingFileName>& files) {
    std::lock_guard<std::mutex> lock(mFileLock);
    mDeletedFileNames.insert(mDeletedFileNames.end(), files.begin(), files.end());
}

// Takes no lock, and iterations change the cache without one, so call it only while no iteration
// runs.
const ModifyCheckCache* PollingModify::FindRecordForTest(const std::string& dir, const std::string& name) const {
    const auto records = mModifyCache.find(dir);
    return records == mModifyCache.end() ? nullptr : records->second.Find(name);
}

// Empties the queue as well, so the next iteration will not see the names returned here.
std::vector<PollingFileName> PollingModify::TakeNewFilesForTest() {
    std::lock_guard<std::mutex> lock(mFileLock);
    std::vector<PollingFileName> out(mNewFileNames.begin(), mNewFileNames.end());
    mNewFileNames.clear();
    return out;
}

std::vector<PollingFileName> PollingModify::TakeDeletedFilesForTest() {
    std::lock_guard<std::mutex> lock(mFileLock);
    std::vector<PollingFileName> out(mDeletedFileNames.begin(), mDeletedFileNames.end());
    mDeletedFileNames.clear();
    return out;
}

// A negative setting means no room at all, like 0; it must never make the trim remove
// more records than the cache holds.
static int64_t ModifyCacheMax() {
    // With -10 and 5 records, the trim would otherwise compute 5 - (-8) = 13 records to remove;
    // clamped to 0 it removes exactly 5.
    return std::max<int64_t>(0, FLAGS_modify_cache_max);
}

void PollingModify::LoadFileNameInQueues() {
    // Swapped out whole, so the lock is held for no copy.
    std::deque<PollingFileName> newNames;
    std::deque<PollingFileName> deletedNames;
    {
        std::lock_guard<std::mutex> lock(mFileLock);
        newNames.swap(mNewFileNames);
        deletedNames.swap(mDeletedFileNames);
    }
    const int64_t cacheMax = ModifyCacheMax();
    if (static_cast<int64_t>(mModifyCacheSize) >= cacheMax) {
        MakeSpaceForModifyCache();
    }
    // Checked again because the trim may have been skipped by its interval. If the cache is still
    // full, the whole batch of new names is dropped, while the deletions below are still applied
    // and can free room.
    if (static_cast<int64_t>(mModifyCacheSize) >= cacheMax) {
        const size_t dropped = newNames.size();
        LOG_ERROR(sLogger, ("total modify polling stat count is exceeded, drop event", dropped));
        AlarmManager::GetInstance()->SendAlarm(MODIFY_FILE_EXCEED_ALARM,
                                               "total modify polling stat count is exceeded, drop event:"
                                                   + std::to_string(dropped));
    } else {
        // The directories that took names, with their sizes before: appended, the names
        // are put in order once per directory.
        std::vector<std::pair<NameRecords*, size_t>> grown;
        // Remembers the directory of the previous name, so a run of names from one directory costs
        // a single map lookup. The pointers kept in grown need the map to leave its values in
        // place while directories are added.
        DirRecords::iterator records = mModifyCache.end();
        for (PollingFileName& name : newNames) {
            if (records == mModifyCache.end() || records->first != name.first) {
                records = mModifyCache.try_emplace(std::move(name.first)).first;
                grown.emplace_back(&records->second, records->second.Size());
            }
            // A name that already has a record keeps it, with its known state, and does not count
            // again.
            mModifyCacheSize += records->second.TryEmplace(name.second).second ? 1 : 0;
        }
        // A directory met twice keeps the smaller size: from there its names are new.
        std::sort(grown.begin(), grown.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? std::less<const NameRecords*>()(a.first, b.first) : a.second < b.second;
        });
        // If a directory had 3 names, took 2, and came up again later, grown holds 3 and 5 for it;
        // the sort puts 3 first and only that entry is used.
        for (size_t i = 0; i < grown.size(); ++i) {
            if (i == 0 || grown[i].first != grown[i - 1].first) {
                grown[i].first->SortByName(grown[i].second);
            }
        }
    }
    // Deletions come after additions, so a name waiting in both queues ends up without a record.
    // Positions are looked up only now, once sorting can no longer move them.
    std::vector<RecordPlace> gone;
    for (const PollingFileName& name : deletedNames) {
        const auto records = mModifyCache.find(name.first);
        if (records != mModifyCache.end()) {
            if (const size_t i = records->second.IndexOf(name.second); i != NameRecords::npos) {
                gone.emplace_back(records, i);
            }
        }
    }
    EraseRecords(gone);
}

// Removes the records at the given places, which may come in any order and repeat. All must have
// been taken since the tables last changed, as an erasure shifts the positions behind it.
void PollingModify::EraseRecords(std::vector<RecordPlace>& places) {
    const auto byPlace = [](const RecordPlace& a, const RecordPlace& b) {
        if (a.first != b.first) {
            return std::less<const NameRecords*>()(&a.first->second, &b.first->second);
        }
        return a.second < b.second;
    };
    std::sort(places.begin(), places.end(), byPlace);
    // A repeated place, such as a file named twice in the deletion queue, would stall the loop
    // below: positions 4, 1, 4 must become 1, 4, since next moves on only when its position is
    // visited.
    places.erase(std::unique(places.begin(), places.end()), places.end());
    for (size_t next = 0; next < places.size();) {
        const DirRecords::iterator dir = places[next].first;
        // Walks the table and the sorted places side by side. Comparing the directory too stops a
        // position that belongs to the next table from matching in this one.
        mModifyCacheSize -= dir->second.EraseIf([&](size_t i, std::string_view, const ModifyCheckCache&) {
            if (next < places.size() && places[next].first == dir && places[next].second == i) {
                ++next;
                return true;
            }
            return false;
        });
        // A directory without records would otherwise stay in the map and be checked for inotify
        // coverage on every iteration.
        if (dir->second.Empty()) {
            mModifyCache.erase(dir);
        }
    }
}

// Drops the records with the oldest modification times, at most once per
// modify_cache_make_space_interval. With a maximum of 100000 and 100500 records, 20500 go and
// 80000 remain.
void PollingModify::MakeSpaceForModifyCache() {
    const int64_t now = FileServerSteadySec();
    if (now - sLastMakeSpaceTime.load() <= FLAGS_modify_cache_make_space_interval) {
        return;
    }
    sLastMakeSpaceTime.store(now);
    const int64_t count = static_cast<int64_t>(mModifyCacheSize);
    const int64_t remove = count - static_cast<int64_t>(ModifyCacheMax() * 0.8);
    // Covers a maximum of 0 with an empty cache, where remove - 1 below would point before the
    // first entry.
    if (remove <= 0) {
        return;
    }
    AlarmManager::GetInstance()->SendAlarm(MODIFY_FILE_EXCEED_ALARM,
                                           "modify cache is up limit, delete old cache, modify file count:"
                                               + std::to_string(count) + "  delete count : " + std::to_string(remove));
    LOG_ERROR(sLogger, ("modify cache is up limit, delete old cache, modify file count", count));
    std::vector<RecordPlace> byAge;
    byAge.reserve(mModifyCacheSize);
    for (auto dir = mModifyCache.begin(); dir != mModifyCache.end(); ++dir) {
        for (size_t i = 0; i < dir->second.Size(); ++i) {
            byAge.emplace_back(dir, i);
        }
    }
    // Only the set of oldest records matters, not their order, so a partial selection replaces a
    // full sort.
    std::nth_element(
        byAge.begin(), byAge.begin() + (remove - 1), byAge.end(), [](const RecordPlace& a, const RecordPlace& b) {
            return a.first->second.ValueAt(a.second).mModifySec < b.first->second.ValueAt(b.second).mModifySec;
        });
    byAge.resize(static_cast<size_t>(remove));
    EraseRecords(byAge);
}

// Brings the record up to date and adds a modify event if the file is new, replaced or changed;
// returns whether it did.
bool PollingModify::UpdateFileModifyInfo(const std::string& dir,
                                         std::string_view name,
                                         ModifyCheckCache& record,
                                         const struct stat& st,
                                         int64_t nowSec,
                                         std::vector<Event*>& events) {
    const uint64_t dev = st.st_dev;
    const uint64_t inode = st.st_ino;
    const int64_t size = st.st_size;
    const int64_t sec = st.st_mtim.tv_sec;
    const int64_t nsec = st.st_mtim.tv_nsec;
    const bool firstWatch = record.mDev == 0 && record.mInode == 0;
    if (firstWatch || record.mDev != dev || record.mInode != inode) {
        record.UpdateFileProperty(dev, inode, size, sec, nsec);
        // The record is already updated, so an old file stays silent until its next change. With
        // the default 180, an age of 180 seconds still makes an event and 181 does not. Changes to
        // a file already known skip this test.
        if (nowSec - sec > FLAGS_ignore_file_modify_timeout) {
            LOG_DEBUG(sLogger,
                      (firstWatch ? "first watch this file and the modify time is old, wait for next polling"
                                  : "rotate file, check modify time, wait for next polling",
                       dir + "/" + std::string(name))("last modify time", sec));
            return false;
        }
    } else if (record.mSize != size || record.mModifySec != sec || record.mModifyNsec != nsec) {
        record.UpdateFileProperty(size, sec, nsec);
    } else {
        return false;
    }
    events.push_back(new Event(dir, std::string(name), EVENT_MODIFY, -1, 0, dev, inode));
    return true;
}

bool PollingModify::UpdateDeletedFile(const std::string& dir,
                                      std::string_view name,
                                      ModifyCheckCache& record,
                                      std::vector<Event*>& events) {
    // One failed stat need not mean deletion: until the record's own count of misses says so, it
    // stays in place and no event is made.
    if (!record.IncreaseNotExistTimes()) {
        return false;
    }
    // The file can no longer be asked, so the event carries the device and inode last recorded.
    events.push_back(new Event(dir, std::string(name), EVENT_DELETE, -1, 0, record.mDev, record.mInode));
    return true;
}

void PollingModify::PollingIteration() {
    PollingIterationScope scope(*this);
    LoadFileNameInQueues();
    SetIntGauge(mModifyCacheSizeGauge, mModifyCacheSize);
    if (mModifyCacheSize == 0) {
        return;
    }
    std::vector<Event*> events;
    std::vector<RecordPlace> removed;
    const int32_t statCount = FLAGS_modify_stat_count;
    // Read once, so every file of the iteration is judged against the same time.
    const int64_t nowSec = FileServerNowSec();
    int64_t stats = 0;
    // When told to stop, both loops end early, but the events and removals gathered so far are
    // still carried out below.
    for (auto records = mModifyCache.begin(); records != mModifyCache.end() && ShouldGoOn(); ++records) {
        // One answer serves a directory's records.
        const std::string& dir = records->first;
        if (IsCoveredByInotify(dir)) {
            // inotify reports their changes; the records wait, unchanged, in case it stops.
            continue;
        }
        NameRecords& names = records->second;
        for (size_t i = 0; i < names.Size() && ShouldGoOn(); ++i) {
            const std::string_view name = names.NameAt(i);
            ModifyCheckCache& record = names.ValueAt(i);
            JoinInto(mPathBuffer, dir, name);
            struct stat st {};
            if (stat(mPathBuffer.c_str(), &st) == 0) {
                UpdateFileModifyInfo(dir, name, record, st, nowSec, events);
            } else if (errno == ENOENT) {
                LOG_DEBUG(sLogger, ("file deleted", mPathBuffer));
                if (UpdateDeletedFile(dir, name, record, events)) {
                    removed.emplace_back(records, i);
                }
            } else {
                LOG_DEBUG(sLogger, ("get file info error", mPathBuffer));
            }
            ++stats;
            // Counts stat calls across directories, failed ones included. A modify_stat_count of 0
            // or less turns off the pauses and the early pushes.
            if (statCount > 0 && stats % statCount == 0) {
                // The events so far go ahead of the pause, for the event thread to handle
                // meanwhile: a first round over thousands of fresh files never holds them
                // all at once. A full queue keeps them for the push at the end, so an
                // iteration still waits for room once at most.
                if (!events.empty() && mQueue.HasRoom()) {
                    mQueue.PushEvent(events);
                    events.clear();
                }
                FileServerSleepMs(FLAGS_modify_stat_sleepMs);
            }
        }
    }
    if (!events.empty()) {
        mQueue.PushEvent(events);
    }
    // Waits until the walk is over, since erasing earlier would shift the positions collected in
    // removed and disturb the tables being iterated.
    EraseRecords(removed);
}

} // namespace ferrow
