/*
 * Keeps the reading positions of files and the sub-directories of directories in memory, writes
 * them out as one JSON document and reads that document back. File entries come in as owned
 * records, which go straight into a map, or as views, which are copied into a flat list for a
 * cheap dump. Lookups, deletions and owned additions first fold the list into the map, while a
 * dump merges the two by key without folding. A periodic dump runs from BeginPeriodicDump through
 * the handing in of views and DumpCheckPointToLocal to RemoveDumpedCheckPoints, which relies on
 * the snapshot taken at the beginning. A separate function searches a directory tree for a file by
 * device and inode.
 */
#include "checkpoint/CheckPointManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <gflags/gflags.h>
#include <json/value.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "checkpoint/CheckpointClock.h"
#include "common/FileSystemUtil.h"
#include "common/HashUtil.h"
#include "common/JsonFile.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

// In seconds. NeedDump adds a random part on top, drawn with CheckpointRandom(60) for the default
// of 900.
DEFINE_int32(check_point_dump_interval, 900, "default 15 min");
// Bounds the directory entries one search looks at, over all its directories. The test is "greater
// than" and comes before the count goes up, so with 1000 the search gives up on meeting entry
// 1002.
DEFINE_int32(checkpoint_find_max_file_count, 1000, "");
// Despite its name, LoadDirCheckPoint uses it to drop directory records that are too old.
DEFINE_int32(file_check_point_time_out, 300, "seconds");
// Limits what one dump writes, not what is held in memory. A negative value counts as 0.
DEFINE_int32(check_point_max_count, 100000, "max check point count");
DEFINE_int32(check_point_version, 200, "now check point version xx.xx.xx such as 0.1.0 is 100");
DEFINE_int32(mem_check_point_time_out, 7200, "seconds");
DEFINE_int32(check_point_check_interval, 840, "default 15 min");

namespace ferrow {

namespace {

// The store's key of a handed-in entry, viewing its configuration name.
std::pair<DevInode, std::string_view> KeyOf(const CheckPointView& entry) {
    // The name is not copied, so the key is good only as long as the text behind the entry.
    return {entry.mDevInode, entry.mConfigName};
}

// The member, or null; the value must be an object or null.
const Json::Value* Member(const Json::Value& value, const char* key) {
    // A member stored as JSON null comes back as a pointer to a null value, so callers can tell it
    // from a missing one.
    return value.find(key, key + strlen(key));
}

void Alarm(const std::string& message) {
    AlarmManager::GetInstance()->SendAlarm(CHECKPOINT_ALARM, message);
}

template <typename T>
void AppendNumber(std::string& out, T value) {
    // The longest 64-bit decimal takes 20 characters, such as -9223372036854775808, so the
    // conversion cannot run out of room and ec needs no check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
    out.append(buf, end);
}

// The JSON text of the checkpoint file, built in one string. Strings are escaped as
// JSON asks (quote, backslash, control bytes); other bytes pass unchanged, as the
// reader takes them back.
class JsonTextWriter {
public:
    explicit JsonTextWriter(size_t reserve) { mText.reserve(reserve); }

    // Appends without escaping, so it is for punctuation and fixed text; data goes through String.
    void Raw(const char* text) { mText.append(text); }
    void String(std::string_view value) {
        mText.push_back('"');
        // Start of the run not yet written. Plain bytes are copied in whole runs: for a"b the
        // quote at index 1 writes "a", then the escaped quote, and the tail "b" follows after the
        // loop.
        size_t plain = 0;
        for (size_t i = 0; i < value.size(); ++i) {
            // Unsigned, since with a signed char the bytes from 0x80 up would be negative and be
            // taken for control bytes.
            const unsigned char c = static_cast<unsigned char>(value[i]);
            if (c >= 0x20 && c != '"' && c != '\\') {
                continue;
            }
            mText.append(value.substr(plain, i - plain));
            plain = i + 1;
            switch (c) {
                case '"':
                    mText.append("\\\"");
                    break;
                case '\\':
                    mText.append("\\\\");
                    break;
                case '\n':
                    mText.append("\\n");
                    break;
                case '\t':
                    mText.append("\\t");
                    break;
                default: {
                    static const char kHex[] = "0123456789abcdef";
                    const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                    mText.append(escaped, sizeof(escaped));
                }
            }
        }
        // When the last byte was an escaped one, plain equals the size and this appends nothing.
        mText.append(value.substr(plain));
        mText.push_back('"');
    }
    // One member line of an entry, three tabs deep.
    void Member(const char* name, std::string_view value, bool last = false) {
        Key(name);
        String(value);
        mText.append(last ? "\n" : ",\n");
    }
    // Puts a comma after the value in every case, so it cannot write the last member of an object.
    void NumberAsString(const char* name, int64_t value) {
        Key(name);
        mText.push_back('"');
        AppendNumber(mText, value);
        mText.append("\",\n");
    }
    // file name + "*" + device + "*" + inode + "*" + configuration, escaped as one string.
    void EntryName(const CheckPointView& cpt) {
        // The buffer is a field so that its capacity is reused from entry to entry.
        mName.assign(cpt.mFileName).append("*");
        AppendNumber(mName, cpt.mDevInode.dev);
        mName.append("*");
        AppendNumber(mName, cpt.mDevInode.inode);
        mName.append("*").append(cpt.mConfigName);
        String(mName);
    }
    // For numbers. Text must be passed as a string_view, which selects the overload above; a
    // std::string would match this template and not compile. A bool does not compile either, as
    // std::to_chars rejects it, hence the "? 1 : 0" at the calls.
    template <typename T>
    void Member(const char* name, T value, bool last = false) {
        Key(name);
        AppendNumber(mText, value);
        mText.append(last ? "\n" : ",\n");
    }
    std::string& Text() { return mText; }

private:
    // The name is not escaped, so it must be a plain literal.
    void Key(const char* name) {
        mText.append("\t\t\t\"").append(name).append("\": ");
    }

    std::string mText;
    std::string mName;
};


// Reports one entry that could not be loaded; `kind` is "file" or "dir".
void ReportParseFailure(const char* kind, const char* what) {
    const std::string key = std::string("failed to parse ") + kind + " checkpoint";
    if (what != nullptr) {
        LOG_ERROR(sLogger, (key.c_str(), what));
        Alarm(key + ":" + what);
    } else {
        LOG_ERROR(sLogger, (key.c_str(), "unknown exception"));
        Alarm(key + ", unkonw exception");
    }
}

// An optional sign and decimal digits, nothing else, within 64 bits.
bool ParseOffset(const std::string& text, int64_t& out) {
    // Accepts "5", "+5" and "-5"; refuses "", "+-5", "12x" and anything outside 64 bits. After a
    // refusal out may still have been changed: "12x" leaves 12 in it, so callers must look at the
    // result first.
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') {
        ++begin; // from_chars takes "-" but not "+"
        // With the plus skipped, from_chars would read "+-5" as -5.
        if (begin != end && *begin == '-') {
            return false;
        }
    }
    auto [ptr, ec] = std::from_chars(begin, end, out);
    return begin != end && ec == std::errc() && ptr == end;
}

// The text before the last "/", not counting one in the last position; the whole path
// when there is no other "/"; "" for "/".
std::string ParentForAdd(const std::string& dir) {
    // For "/a/b/" the search starts at index 3, before the final slash, finds the slash at 2 and
    // gives "/a". For "/a" the slash is at 0 and the result is empty.
    size_t searchEnd = dir.size() - 1; // dir is not empty
    if (dir.back() == '/') {
        if (searchEnd == 0) {
            return std::string();
        }
        --searchEnd;
    }
    const size_t slash = dir.rfind('/', searchEnd);
    return slash == std::string::npos ? dir : dir.substr(0, slash);
}

} // namespace

CheckPointManager* CheckPointManager::Instance() {
    static CheckPointManager sInstance;
    return &sInstance;
}

// The interval is counted from construction, so the store does not look overdue when it has just
// been made.
CheckPointManager::CheckPointManager() : mLastDumpMs(CheckpointSteadyMs()) {
}

// Takes ownership of the record, which must not be null. A record of the same device, inode and
// configuration is replaced; holders of the old one keep it alive, but it is no longer in the
// store.
void CheckPointManager::AddCheckPoint(CheckPoint* checkPoint) {
    // Owned before anything else, so that an exception while folding does not leak the record.
    std::shared_ptr<CheckPoint> owned(checkPoint);
    FoldDumpEntries(); // an entry handed in earlier must not replace this one
    CheckPointKey key(owned->mDevInode, owned->mConfigName);
    mFileCheckPointMap.insert_or_assign(std::move(key), std::move(owned));
}

// Copies the entry's texts into the store's own blocks, so the caller's buffers may go once this
// returns. Duplicates are allowed here; they are settled when the list is sorted or folded.
void CheckPointManager::AddCheckPoint(const CheckPointView& checkPoint) {
    // A capacity of 0 marks the first entry since the last release. The size of the previous dump
    // serves as the estimate, with 16 as the minimum.
    if (mDumpEntries.capacity() == 0) {
        mDumpEntries.reserve(std::max<size_t>(mLastDumpEntries, 16));
    }
    // Most readers of a dump share their configuration and container; a real path
    // mostly equals the host path.
    const std::string_view lastConfig = mDumpEntries.empty() ? std::string_view() : mDumpEntries.back().mConfigName;
    const std::string_view lastContainer
        = mDumpEntries.empty() ? std::string_view() : mDumpEntries.back().mContainerID;
    // The two views above are read before this line because back() is the new entry afterwards.
    // They point into the text blocks and not into the vector, so they stay valid if the vector
    // grows here.
    CheckPointView& kept = mDumpEntries.emplace_back(checkPoint);
    kept.mConfigName = lastConfig == checkPoint.mConfigName ? lastConfig : KeepDumpText(checkPoint.mConfigName);
    kept.mContainerID
        = lastContainer == checkPoint.mContainerID ? lastContainer : KeepDumpText(checkPoint.mContainerID);
    kept.mFileName = KeepDumpText(checkPoint.mFileName);
    // Shares the bytes already kept for the file name instead of storing the same path twice.
    kept.mRealFileName
        = checkPoint.mRealFileName == checkPoint.mFileName ? kept.mFileName : KeepDumpText(checkPoint.mRealFileName);
    kept.mCache = KeepDumpText(checkPoint.mCache);
}

// Copies text into the current block and returns a view of the copy. Blocks do not move or shrink,
// so views stay valid until ReleaseDumpEntries, even when later calls add blocks. The unused tail
// of a full block is given up.
std::string_view CheckPointManager::KeepDumpText(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    if (text.size() > mDumpTextLeft) {
        // Large blocks: the allocator takes them from whole pages and gives them back.
        constexpr size_t kMinBlock = 16 * 1024;
        // The largest of four sizes: this text, what the last dump still lets us expect, as much
        // as is already used, and 16 KiB. On a first dump a short text gets 16384 bytes, and later
        // blocks at least match the bytes used, so few are needed. The inner min stops the
        // unsigned subtraction from wrapping once this dump outgrows the last.
        const size_t block = std::max({text.size(), mLastDumpTextBytes - std::min(mLastDumpTextBytes, mDumpTextUsed),
                                       mDumpTextUsed, kMinBlock});
        // Leaves the bytes uninitialised, which saves clearing memory that is about to be
        // overwritten.
        mDumpText.push_back(std::make_unique_for_overwrite<char[]>(block));
        mDumpTextNext = mDumpText.back().get();
        mDumpTextLeft = block;
    }
    char* kept = mDumpTextNext;
    std::memcpy(kept, text.data(), text.size());
    mDumpTextNext += text.size();
    mDumpTextLeft -= text.size();
    mDumpTextUsed += text.size();
    return {kept, text.size()};
}

// Puts the list into key order with one entry per key, as the merge in BuildDocument needs it.
void CheckPointManager::SortDumpEntries() {
    const auto keyLess = [](const CheckPointView& a, const CheckPointView& b) {
        return CheckPointKeyLess()(KeyOf(a), KeyOf(b));
    };
    // Must be stable: entries of one key then stay in the order they were handed in, and the last
    // of them is the newest.
    std::stable_sort(mDumpEntries.begin(), mDumpEntries.end(), keyLess);
    // Of entries of one key the last handed in replaces the others, as in the map.
    auto out = mDumpEntries.begin();
    for (auto it = mDumpEntries.begin(); it != mDumpEntries.end(); ++it) {
        const auto next = it + 1;
        // In sorted order "not less than the next" means equal keys, so this entry gives way to
        // the later one. A1, A2, B1 becomes A2, B1.
        if (next != mDumpEntries.end() && !keyLess(*it, *next)) {
            continue;
        }
        *out++ = *it;
    }
    mDumpEntries.erase(out, mDumpEntries.end());
}

// Turns each listed entry into a record of its own in the map. Walking the list in order lets a
// later entry of a key replace an earlier one, the same outcome as SortDumpEntries gives.
void CheckPointManager::FoldDumpEntriesSlow() {
    for (const CheckPointView& entry : mDumpEntries) {
        auto record = std::make_shared<CheckPoint>(std::string(entry.mFileName),
                                                   entry.mOffset,
                                                   entry.mSignatureSize,
                                                   entry.mSignatureHash,
                                                   entry.mDevInode,
                                                   std::string(entry.mConfigName),
                                                   std::string(entry.mRealFileName),
                                                   entry.mFileOpenFlag,
                                                   entry.mContainerStopped,
                                                   std::string(entry.mContainerID),
                                                   entry.mLastForceRead);
        record->mUpdateTime = entry.mUpdateTime;
        record->mCache = entry.mCache;
        record->mIdxInReaderArray = entry.mIdxInReaderArray;
        CheckPointKey key(record->mDevInode, record->mConfigName);
        mFileCheckPointMap.insert_or_assign(std::move(key), std::move(record));
    }
    // Only after the loop, since the entries view text in the blocks this frees.
    ReleaseDumpEntries();
}

// Empties the list and its text, remembering their sizes as the estimate for the next dump.
void CheckPointManager::ReleaseDumpEntries() {
    if (mDumpEntries.capacity() == 0 && mDumpText.empty()) {
        return; // the last dump's sizes stay the hint
    }
    mLastDumpEntries = mDumpEntries.size();
    mLastDumpTextBytes = mDumpTextUsed;
    // Swapping with a temporary frees the memory, where clear() would keep the capacity that
    // AddCheckPoint tests for 0.
    std::vector<CheckPointView>().swap(mDumpEntries);
    std::vector<std::unique_ptr<char[]>>().swap(mDumpText);
    mDumpTextNext = nullptr;
    mDumpTextLeft = 0;
    mDumpTextUsed = 0;
}

// On success the caller shares the stored record, so changes made through the pointer show in the
// store. On failure checkPoint is left as it was.
bool CheckPointManager::GetCheckPoint(DevInode devInode,
                                      const std::string& configName,
                                      std::shared_ptr<CheckPoint>& checkPoint) {
    FoldDumpEntries();
    // Looks up with a view of the name, which avoids building a key with its own string.
    auto found = mFileCheckPointMap.find(std::pair(devInode, std::string_view(configName)));
    if (found == mFileCheckPointMap.end()) {
        return false;
    }
    checkPoint = found->second;
    return true;
}

void CheckPointManager::DeleteCheckPoint(DevInode devInode, const std::string& configName) {
    FoldDumpEntries();
    if (auto found = mFileCheckPointMap.find(std::pair(devInode, std::string_view(configName)));
        found != mFileCheckPointMap.end()) {
        mFileCheckPointMap.erase(found);
    }
}

void CheckPointManager::RemoveAllCheckPoint() {
    ReleaseDumpEntries();
    mFileCheckPointMap.clear();
    mDirCheckPointMap.clear();
}

// Notes which records the map holds before the readers hand in theirs, so that
// RemoveDumpedCheckPoints can tell old from new. Folding first makes earlier listed entries count
// as held and lets the dump start with an empty list.
void CheckPointManager::BeginPeriodicDump() {
    FoldDumpEntries();
    mHeldBeforeDump.clear();
    mHeldBeforeDump.reserve(mFileCheckPointMap.size());
    for (const auto& item : mFileCheckPointMap) {
        mHeldBeforeDump.push_back(item.second.get());
    }
    // Sorted by address for the binary search in RemoveDumpedCheckPoints.
    std::sort(mHeldBeforeDump.begin(), mHeldBeforeDump.end());
}

// Brings the store back after a dump: of the file records only those stay that were held before it
// and were not handed in again. It needs the list as the dump left it, so it must run before
// anything folds or releases the list.
void CheckPointManager::RemoveDumpedCheckPoints() {
    if (!mFileCheckPointMap.empty()) {
        for (const CheckPointView& entry : mDumpEntries) {
            if (auto found = mFileCheckPointMap.find(KeyOf(entry));
                found != mFileCheckPointMap.end()) {
                mFileCheckPointMap.erase(found);
            }
        }
        // Catches records that entered the map during the dump, such as a handed-in entry that a
        // lookup folded. Its key is no longer in the list, but its address is missing from the
        // snapshot.
        std::erase_if(mFileCheckPointMap, [this](const auto& item) {
            return !std::binary_search(mHeldBeforeDump.begin(), mHeldBeforeDump.end(), item.second.get());
        });
    }
    std::vector<const CheckPoint*>().swap(mHeldBeforeDump);
    ReleaseDumpEntries();
    mDirCheckPointMap.clear();
}

// Files a directory under its parent's record: "/var/log/app" is added, with its full path, to the
// set of the record "/var/log". A second add of the same directory changes nothing.
void CheckPointManager::AddDirCheckPoint(const std::string& dirName) {
    if (dirName.empty()) {
        return;
    }
    std::string parent = ParentForAdd(dirName);
    auto& record = mDirCheckPointMap[parent];
    if (record == nullptr) {
        // The parent text can be moved now because the map took its own copy of the key on the
        // line above.
        record = std::make_shared<DirCheckPoint>(std::move(parent), CheckpointNow());
    }
    record->mSubDir.insert(dirName);
}

bool CheckPointManager::GetDirCheckPoint(const std::string& dirName, std::shared_ptr<DirCheckPoint>& dirCheckPoint) {
    auto found = mDirCheckPointMap.find(dirName);
    if (found == mDirCheckPointMap.end()) {
        return false;
    }
    dirCheckPoint = found->second;
    return true;
}

// Removes the directory's own record and its mention in the parent's. The parent's record stays
// even when its set becomes empty, and a dump then writes null for its sub_dir.
void CheckPointManager::DeleteDirCheckPoint(const std::string& dirName) {
    mDirCheckPointMap.erase(dirName);
    const size_t slash = dirName.rfind('/');
    if (slash == std::string::npos) {
        return;
    }
    auto parent = mDirCheckPointMap.find(dirName.substr(0, slash));
    if (parent != mDirCheckPointMap.end()) {
        parent->second->mSubDir.erase(dirName);
    }
}

// At least a second, and otherwise ten times what the last dump took, so requests cannot keep the
// process busy dumping: 50 ms gives 1000 ms, 300 ms gives 3000 ms.
int64_t CheckPointManager::RequestedDumpSpacingMs(int64_t lastDumpCostMs) {
    constexpr int64_t kMinSpacingMs = 1000;
    return std::max(kMinSpacingMs, lastDumpCostMs * 10);
}

void CheckPointManager::RequestDump() {
    mDumpRequested.store(true, std::memory_order_release);
    // The flag is set before the call, so a listener that leads to NeedDump finds the request.
    if (mDumpRequestListener) {
        mDumpRequestListener();
    }
}

// A dump is due for one of two reasons: a request whose spacing has passed, or the plain interval.
// The two use different clocks, mLastWrittenMs and mLastDumpMs. Before the first dump
// mLastWrittenMs is negative and a request is granted at once.
bool CheckPointManager::NeedDump() {
    const int64_t nowMs = CheckpointSteadyMs();
    if (IsDumpRequested()
        && (mLastWrittenMs < 0 || nowMs - mLastWrittenMs >= RequestedDumpSpacingMs(mLastDumpCostMs))) {
        return true;
    }
    // A negative interval counts as 0, so the divisor is never 0.
    const int32_t interval = std::max(FLAGS_check_point_dump_interval, 0);
    // Drawn anew on each call and widened to 64 bits before the step to milliseconds, which could
    // overflow 32 bits with a large interval.
    const int64_t threshold = static_cast<int64_t>(FLAGS_check_point_dump_interval) + CheckpointRandom(interval / 15);
    return nowMs - mLastDumpMs > threshold * 1000;
}

// Restarts the interval only; the spacing of requested dumps goes by mLastWrittenMs and is not
// affected.
void CheckPointManager::ResetLastDumpTime() {
    mLastDumpMs = CheckpointSteadyMs();
}

std::string CheckPointManager::BuildDocument(bool heldFirst) {
    // Written by hand rather than through a JSON value tree: a dump of 100 000 entries
    // runs while reading is paused. Members are in name order, one per line. The
    // readers' entries of the dump are merged by key with the map's, replacing those of
    // the same key, as if they had been added to it; with `heldFirst` the map's stay.
    SortDumpEntries();
    // Holds views, not copies, into the map's records and the list's text, so neither may change
    // until the document is built.
    std::vector<CheckPointView> written;
    written.reserve(mFileCheckPointMap.size() + mDumpEntries.size());
    auto dumped = mDumpEntries.begin();
    // A merge of two sorted sequences in one pass, which is right only as long as the map is
    // ordered by CheckPointKeyLess too.
    for (const auto& [key, cpt] : mFileCheckPointMap) {
        for (; dumped != mDumpEntries.end() && CheckPointKeyLess()(KeyOf(*dumped), key);
             ++dumped) {
            written.push_back(*dumped);
        }
        // The loop above has passed the smaller keys, so a listed key that is not greater either
        // is the same key.
        if (dumped != mDumpEntries.end() && !CheckPointKeyLess()(key, KeyOf(*dumped))) {
            written.push_back(heldFirst ? cpt->View() : *dumped);
            ++dumped;
            continue;
        }
        written.push_back(cpt->View());
    }
    written.insert(written.end(), dumped, mDumpEntries.end());
    // Counted before the cut below, so the log shows how many entries there were, not how many
    // were written.
    mCheckPointCount = static_cast<int32_t>(written.size());

    const size_t maxCount = static_cast<size_t>(std::max(FLAGS_check_point_max_count, 0));
    if (written.size() > maxCount) {
        // Moves the most recently updated entries to the front without sorting them fully. With a
        // limit of 2 and update times 10, 30 and 20, those of 30 and 20 are kept. After a cut the
        // entries are no longer in key order, which the loader does not mind.
        std::nth_element(written.begin(),
                         written.begin() + static_cast<std::ptrdiff_t>(maxCount),
                         written.end(),
                         [](const CheckPointView& a, const CheckPointView& b) { return a.mUpdateTime > b.mUpdateTime; });
        LOG_WARNING(sLogger, ("Too many check point", written.size()));
        Alarm("Too many check point:" + std::to_string(written.size()));
        written.resize(maxCount);
    }

    // An estimate that saves regrowing a large string; longer entries still fit, as the string can
    // grow.
    JsonTextWriter out(written.size() * 480 + mDirCheckPointMap.size() * 128 + 128);
    out.Raw("{\n\t\"check_point\": ");
    if (written.empty()) {
        // LoadFileCheckPoint takes null as no entries.
        out.Raw("null");
    } else {
        out.Raw("{");
        bool first = true;
        for (const CheckPointView& cpt : written) {
            out.Raw(first ? "\n\t\t" : ",\n\t\t");
            first = false;
            // Keeps the members of the object apart. The loader does not take this name apart; it
            // reads the single fields below.
            out.EntryName(cpt);
            out.Raw(": {\n");
            out.Member("config_name", cpt.mConfigName);
            out.Member("container_id", cpt.mContainerID);
            out.Member("container_stopped", cpt.mContainerStopped ? 1 : 0);
            out.Member("dev", cpt.mDevInode.dev);
            out.Member("file_name", cpt.mFileName);
            out.Member("file_open", cpt.mFileOpenFlag ? 1 : 0);
            out.Member("idx_in_reader_array", cpt.mIdxInReaderArray);
            out.Member("inode", cpt.mDevInode.inode);
            out.Member("last_force_read", cpt.mLastForceRead ? 1 : 0);
            // A string: the older readers of the file take it so.
            out.NumberAsString("offset", cpt.mOffset);
            out.Member("real_file_name", cpt.mRealFileName);
            // Written empty; the signature travels as sig_hash and sig_size, which the loader
            // reads after this one so that they override it.
            out.Member("sig", std::string_view());
            out.Member("sig_hash", cpt.mSignatureHash);
            out.Member("sig_size", cpt.mSignatureSize);
            out.Member("update_time", cpt.mUpdateTime, true);
            out.Raw("\t\t}");
        }
        out.Raw("\n\t}");
    }
    out.Raw(",\n\t\"dir_check_point\": ");
    if (mDirCheckPointMap.empty()) {
        out.Raw("null");
    } else {
        out.Raw("{");
        bool first = true;
        for (const auto& item : mDirCheckPointMap) {
            out.Raw(first ? "\n\t\t" : ",\n\t\t");
            first = false;
            out.String(item.first);
            out.Raw(": {\n\t\t\t\"sub_dir\": ");
            if (item.second->mSubDir.empty()) {
                out.Raw("null");
            } else {
                out.Raw("[");
                bool firstSub = true;
                for (const std::string& sub : item.second->mSubDir) {
                    out.Raw(firstSub ? "\n\t\t\t\t" : ",\n\t\t\t\t");
                    firstSub = false;
                    out.String(sub);
                }
                out.Raw("\n\t\t\t]");
            }
            out.Raw(",\n");
            out.Member("update_time", item.second->mUpdateTime, true);
            out.Raw("\t\t}");
        }
        out.Raw("\n\t}");
    }
    out.Raw(",\n\t\"version\": ");
    // A bare unsigned number, since LoadCheckPoint uses 0 for any other kind of version.
    AppendNumber(out.Text(), static_cast<uint32_t>(FLAGS_check_point_version));
    out.Raw("\n}\n");
    // Text() returns a reference, so without the move the whole document would be copied.
    return std::move(out.Text());
}

// The reserve lies beside the checkpoint file, hence on the same file system; its room would be of
// no use to the dump elsewhere.
std::string CheckPointManager::ReservePathFor(const std::string& checkpointFile) {
    const std::string dir = ParentPath(checkpointFile);
    return (dir.empty() ? std::string(".") : dir) + "/checkpoint_space_reserve";
}

// Writes the document and returns whether it reached its place; each failure is logged and
// alarmed. It changes neither the map nor the records, but it sorts the list and drops its
// duplicates.
bool CheckPointManager::DumpCheckPointToLocal() {
    // The first dump of a life comes at its start, for the files the checkpoint file
    // does not hold yet: the files it does hold keep the positions it had (what the
    // start resumed at), since the blocks read since are still queued and a kill would
    // lose them in default mode. A request stands for one more dump a second later, as
    // it came before, which moves the positions on.
    const bool firstOfLife = mLastWrittenMs < 0;
    // First, so that a failing dump is retried after one more interval, not every pass.
    mLastDumpMs = CheckpointSteadyMs();
    // Set at the start of the attempt, so it moves on even when the write fails.
    mLastWrittenMs = mLastDumpMs;
    // Cleared before the document is built, so a request that arrives during the writing stays set
    // and leads to another dump.
    mDumpRequested.store(firstOfLife && IsDumpRequested(), std::memory_order_release);
    // The destructor takes the time on every way out, failures included, and so feeds
    // RequestedDumpSpacingMs.
    struct Cost {
        CheckPointManager& store;
        ~Cost() { store.mLastDumpCostMs = CheckpointSteadyMs() - store.mLastDumpMs; }
    } cost{*this};
    const std::string path = AppConfig::GetInstance()->GetCheckPointFilePath();
    const std::string dir = ParentPath(path);
    if (!dir.empty() && !Mkdirs(dir)) {
        LOG_ERROR(sLogger, ("open check point file dir error", path));
        Alarm("open check point file dir failed");
        return false;
    }
    const std::string text = BuildDocument(firstOfLife);

    // Room held for the dump on the file's file system: without the file, a file met and
    // renamed while the disk was full would not be found again after a kill.
    if (mReserve == nullptr || mReserve->Path() != ReservePathFor(path)) {
        mReserve = std::make_unique<SpaceReserve>(ReservePathFor(path));
    }
    int err = 0;
    AtomicWriteStage stage = AtomicWriteFileStage(path, text, 0600, err);
    // One retry, and only for a full disk where the reserve did give up room. The order of the
    // tests keeps the reserve untouched on other errors.
    if (stage != AtomicWriteStage::kDone && err == ENOSPC && mReserve->Release()) {
        stage = AtomicWriteFileStage(path, text, 0600, err);
    }
    if (stage == AtomicWriteStage::kDone) {
        // Only after success, so the freed room is not claimed again while the dump itself still
        // lacks it.
        mReserve->Renew(mLastDumpMs / 1000);
    }
    switch (stage) {
        case AtomicWriteStage::kDone:
            break;
        case AtomicWriteStage::kOpen:
            LOG_ERROR(sLogger, ("open check point file error", path)("errno", err));
            Alarm("open check point file failed");
            return false;
        case AtomicWriteStage::kWrite:
        case AtomicWriteStage::kClose:
            LOG_ERROR(sLogger, ("dump check point to file failed", path)("errno", err));
            Alarm("dump check point to file failed");
            return false;
        case AtomicWriteStage::kRename:
            LOG_ERROR(sLogger, ("rename check point file fail, errno", err));
            Alarm("rename check point file fail, errno " + std::to_string(err));
            return false;
    }
    LOG_DEBUG(sLogger,
              ("dump checkpoint, version", FLAGS_check_point_version)("file check point", mCheckPointCount)(
                  "dir check point", mDirCheckPointMap.size()));
    return true;
}

// Adds the stored entries to whatever the store already holds. The default path is tried only when
// the configured file does not exist; a file that is broken ends the load without a fallback.
void CheckPointManager::LoadCheckPoint() {
    const std::string path = AppConfig::GetInstance()->GetCheckPointFilePath();
    Json::Value root;
    int result = ParseConfig(path, root);
    if (result == kParseConfigNotFound) {
        const std::string defaultPath = GetCheckPointFilePath();
        if (defaultPath != path) {
            // Starts from an empty value, so nothing is left over from the first attempt.
            root = Json::Value();
            result = ParseConfig(defaultPath, root);
        }
    }
    if (result == kParseConfigNotFound) {
        LOG_INFO(sLogger, ("no check point file to load", path));
        return;
    }
    if (result != kParseConfigOk) {
        LOG_ERROR(sLogger, ("load check point file fail, file content is not valid json", path));
        Alarm("content of check point file is not valid json");
        return;
    }
    if (!root.isObject()) {
        LOG_ERROR(sLogger, ("load check point file fail, file content is not a json object", path));
        Alarm("content of check point file is not a json object");
        return;
    }
    mLoadedVersion = 0;
    if (const Json::Value* version = Member(root, "version"); version != nullptr) {
        if (version->isUInt()) {
            mLoadedVersion = static_cast<int32_t>(version->asUInt());
        } else {
            LOG_WARNING(sLogger, ("check point file version is not an unsigned integer, use", 0));
        }
    }
    LOG_INFO(sLogger, ("check point file version", mLoadedVersion));
    // The table describes one load; names from an earlier one would make TakeNameHeldByOtherFiles
    // answer for the wrong file.
    mLoadedNames.clear();
    LoadDirCheckPoint(root);
    LoadFileCheckPoint(root);
    LOG_INFO(sLogger,
             ("load checkpoint, version", mLoadedVersion)("file check point", mFileCheckPointMap.size())(
                 "dir check point", mDirCheckPointMap.size()));
}

void CheckPointManager::LoadDirCheckPoint(const Json::Value& root) {
    const Json::Value* dirs = root.isObject() ? Member(root, "dir_check_point") : nullptr;
    if (dirs == nullptr || dirs->isNull()) {
        return;
    }
    if (!dirs->isObject()) {
        ReportParseFailure("dir", "dir_check_point is not an object");
        return;
    }
    const int32_t now = CheckpointNow();
    for (auto it = dirs->begin(); it != dirs->end(); ++it) {
        const std::string dirName = it.name();
        // Each entry has its own try, so a malformed one is reported and the rest still load.
        try {
            const Json::Value& entry = *it;
            if (!entry.isObject()) {
                throw std::runtime_error("dir checkpoint of " + dirName + " is not an object");
            }
            const int32_t updateTime = entry.get("update_time", 0).asInt();
            // A missing time reads as 0 and counts as too old. With now at 10000 and a timeout of
            // 300, 9700 is kept and 9699 is dropped. The 64-bit arithmetic avoids overflow at the
            // ends of the range.
            if (static_cast<int64_t>(updateTime) < static_cast<int64_t>(now) - FLAGS_file_check_point_time_out) {
                LOG_INFO(sLogger, ("load timeout dir check point, ignore", dirName)(std::to_string(updateTime).c_str(), now));
                continue;
            }
            // Gets the present time instead of the stored one, so its age starts again with this
            // load.
            auto record = std::make_shared<DirCheckPoint>(dirName, now);
            const Json::Value& subDirs = entry["sub_dir"];
            if (!subDirs.isNull() && !subDirs.isArray()) {
                throw std::runtime_error("sub_dir of " + dirName + " is not an array");
            }
            // Text that cannot be converted throws before the record is stored, so a directory is
            // loaded whole or not at all. A null sub_dir gives no rounds here.
            for (const Json::Value& sub : subDirs) {
                record->mSubDir.insert(sub.asString());
            }
            // A record already in the store wins, unlike for files, where AddCheckPoint lets the
            // loaded one replace it.
            mDirCheckPointMap.try_emplace(dirName, std::move(record));
        } catch (const std::exception& e) {
            ReportParseFailure("dir", e.what());
        } catch (...) {
            ReportParseFailure("dir", nullptr);
        }
    }
}

void CheckPointManager::LoadFileCheckPoint(const Json::Value& root) {
    const Json::Value* files = root.isObject() ? Member(root, "check_point") : nullptr;
    if (files == nullptr) {
        return;
    }
    if (!files->isNull() && !files->isObject()) {
        ReportParseFailure("file", "check_point is not an object");
        return;
    }
    // The number of entries in the file, including those refused or discarded below.
    mCheckPointCount = static_cast<int32_t>(files->size());
    for (const Json::Value& entry : *files) {
        try {
            AddLoadedCheckPoint(entry);
        } catch (const std::exception& e) {
            ReportParseFailure("file", e.what());
        } catch (...) {
            ReportParseFailure("file", nullptr);
        }
    }
}

// Turns one JSON entry into one record, or into several when it names no configuration. Malformed
// content throws and is reported by the caller; an entry without a usable device and inode, or
// without a configuration, is logged or dropped quietly. Nothing enters the store before these
// tests are done.
void CheckPointManager::AddLoadedCheckPoint(const Json::Value& entry) {
    if (!entry.isObject()) {
        throw std::runtime_error("file checkpoint is not an object");
    }
    auto cpt = std::make_unique<CheckPoint>();
    cpt->mFileName = entry.get("file_name", "").asString();
    if (const Json::Value* v = Member(entry, "real_file_name")) {
        cpt->mRealFileName = v->asString();
    }
    const Json::Value* offset = Member(entry, "offset");
    if (offset == nullptr) {
        throw std::runtime_error("offset of " + cpt->mFileName + " is missing");
    }
    const std::string offsetText = offset->asString(); // a JSON integer through its decimal text
    if (!ParseOffset(offsetText, cpt->mOffset)) {
        throw std::runtime_error("offset of " + cpt->mFileName + " is not a decimal integer: " + offsetText);
    }
    if (cpt->mOffset < 0) {
        // No file has such a position: a reader resuming there would never read again.
        throw std::runtime_error("offset of " + cpt->mFileName + " is negative: " + offsetText);
    }
    // Read before sig_size and sig_hash on purpose: a signature given as text is hashed first, and
    // the stored numbers then take precedence when present.
    if (const Json::Value* v = Member(entry, "sig")) {
        CalculateStringSignature(v->asString(), cpt->mSignatureHash, cpt->mSignatureSize);
    }
    if (const Json::Value* v = Member(entry, "sig_size")) {
        cpt->mSignatureSize = static_cast<uint32_t>(v->asUInt64());
    }
    if (const Json::Value* v = Member(entry, "sig_hash")) {
        cpt->mSignatureHash = v->asUInt64();
    }
    cpt->mUpdateTime = entry.get("update_time", 0).asInt();
    cpt->mFileOpenFlag = entry.get("file_open", 0).asInt() != 0;
    cpt->mContainerStopped = entry.get("container_stopped", 0).asInt() != 0;
    if (const Json::Value* v = Member(entry, "container_id")) {
        cpt->mContainerID = v->asString();
    }
    cpt->mLastForceRead = entry.get("last_force_read", 0).asInt() != 0;
    cpt->mIdxInReaderArray = entry.get("idx_in_reader_array", -1).asInt();

    const Json::Value* dev = Member(entry, "dev");
    const Json::Value* inode = Member(entry, "inode");
    cpt->mDevInode.dev = dev != nullptr ? dev->asUInt64() : 0;
    cpt->mDevInode.inode = inode != nullptr ? inode->asUInt64() : 0;
    if (dev == nullptr || inode == nullptr) {
        // Asks the file system for what the entry lacks, by file name. Without dev and inode both
        // are taken from the file; with only an inode other than 0, that inode stays and just the
        // device is filled in; with only a device, the device stays.
        const DevInode found = GetFileDevInode(cpt->mFileName);
        if (dev == nullptr) {
            cpt->mDevInode.dev = found.dev;
        }
        if (inode == nullptr || (dev == nullptr && cpt->mDevInode.inode == 0)) {
            cpt->mDevInode.inode = found.inode;
        }
    }
    if (!cpt->mDevInode.IsValid()) {
        LOG_WARNING(sLogger, ("can not find check point dev inode, discard it", cpt->mFileName));
        return;
    }

    // A name that is not a string is treated like a missing one. The names table must be filled
    // before release(), which gives the record away.
    if (const Json::Value* v = Member(entry, "config_name"); v != nullptr && v->isString()) {
        cpt->mConfigName = v->asString();
        mLoadedNames[{cpt->mConfigName, cpt->mFileName}].insert(cpt->mDevInode.inode);
        AddCheckPoint(cpt.release());
        return;
    }
    // Files written before configuration names were stored: the configurations that
    // match the file now take it.
    const size_t slash = cpt->mFileName.rfind('/');
    // Needs both a directory and a file name: "a.log", "/a.log" and "/var/" are dropped here.
    // "/var/log/a.log" is split into "/var/log" and "a.log".
    if (slash == std::string::npos || slash == 0 || slash + 1 == cpt->mFileName.size()) {
        return;
    }
    std::vector<std::string> names;
    // Without a matcher the list stays empty and the entry is dropped, so the matcher has to be
    // set before loading for such entries to survive.
    if (mConfigMatcher != nullptr) {
        names = mConfigMatcher->FindConfigNames(cpt->mFileName.substr(0, slash),
                                                cpt->mFileName.substr(slash + 1),
                                                AppConfig::GetInstance()->GetAcceptMultiConfig());
    }
    if (names.empty()) {
        LOG_WARNING(sLogger, ("can not find config for checkpoint", cpt->mFileName));
        return;
    }
    for (std::string& name : names) {
        // A separate record per configuration, since each one moves its own position forward.
        auto copy = std::make_unique<CheckPoint>(*cpt);
        copy->mConfigName = std::move(name);
        mLoadedNames[{copy->mConfigName, copy->mFileName}].insert(copy->mDevInode.inode);
        AddCheckPoint(copy.release());
    }
}

// Tells whether the load knew this name, under this configuration, only for other inodes. If the
// load saw inode 7, asking with 7 gives false and asking with 9 gives true. A true answer uses the
// name up, so asking again gives false.
bool CheckPointManager::TakeNameHeldByOtherFiles(const std::string& configName,
                                                 const std::string& fileName,
                                                 uint64_t inode) {
    const auto found = mLoadedNames.find({configName, fileName});
    if (found == mLoadedNames.end() || found->second.count(inode) > 0) {
        return false;
    }
    mLoadedNames.erase(found);
    return true;
}

void CheckPointManager::ForgetLoadedInode(const std::string& configName, const std::string& fileName, uint64_t inode) {
    if (const auto found = mLoadedNames.find({configName, fileName}); found != mLoadedNames.end()) {
        // The name stays even with no inodes left, so TakeNameHeldByOtherFiles then answers true
        // for any inode, including this one.
        found->second.erase(inode);
    }
}

// Walks breadth first, so shallower directories are searched before deeper ones. Depth 0 covers
// the root alone, and depth 1 adds its direct sub-directories. Returns the first path whose device
// and inode match; with a cache, regular files met on the way are remembered too, even when the
// search fails.
std::optional<std::string> SearchFilePathByDevInodeInDirectory(const std::string& root,
                                                               uint16_t depth,
                                                               const DevInode& wanted,
                                                               FileFindCache* cache) {
    static const char* const kMethod = "SearchFilePathByDevInodeInDirectory";
    std::deque<std::pair<std::string, uint16_t>> queue;
    queue.emplace_back(root, 0);
    int64_t examined = 0; // over every directory of this search
    while (!queue.empty()) {
        auto [dirPath, level] = std::move(queue.front());
        queue.pop_front();
        DIR* dir = opendir(dirPath.c_str());
        if (dir == nullptr) {
            // Saved at once, since the calls that follow may change errno.
            const int err = errno;
            Alarm("Failed to open dir : " + dirPath + ";\terrno : " + std::to_string(err));
            LOG_ERROR(sLogger,
                      ("method", kMethod)("inode", wanted.inode)("message", "open dir error")("dir", dirPath));
            continue;
        }
        LOG_DEBUG(sLogger, ("method", kMethod)("inode", wanted.inode)("dir", dirPath));
        // Avoids a double slash when the root is "/" or ends in one.
        const bool needSlash = !dirPath.empty() && dirPath.back() != '/';
        while (struct dirent* ent = readdir(dir)) {
            const char* name = ent->d_name;
            // Skips "." and "..", which would send the walk back to the same directory or its
            // parent. Hidden names such as ".a" are examined.
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            // Ends the whole search, not just this directory, so directories still in the queue
            // are not visited.
            if (examined > FLAGS_checkpoint_find_max_file_count) {
                LOG_WARNING(sLogger,
                            ("method", kMethod)("inode", wanted.inode)("exceed max search count",
                                                                        FLAGS_checkpoint_find_max_file_count));
                closedir(dir);
                return std::nullopt;
            }
            // Relative to the open directory: no walk of the whole path per entry.
            struct stat st;
            // Symbolic links are followed: a link to a file is compared by its target's device and
            // inode, and a link to a directory is walked. The depth limit is what ends a loop of
            // links.
            const bool known = fstatat(dirfd(dir), name, &st, 0) == 0;
            // The path is built only for entries that need it; sockets, devices and directories
            // beyond the depth cost no string.
            if (!known || S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && level < depth)) {
                std::string path = needSlash ? dirPath + "/" + name : dirPath + name;
                if (!known) {
                    LOG_ERROR(sLogger, ("method", kMethod)("inode", wanted.inode)("get file info error: ", path));
                } else if (S_ISREG(st.st_mode)) {
                    const DevInode found(st.st_dev, st.st_ino);
                    if (cache != nullptr) {
                        // Where the file lies: a later lookup of a file in a
                        // sub-directory must not look for it in the root.
                        cache->try_emplace(found, dirPath, name);
                    }
                    if (found == wanted) {
                        closedir(dir);
                        return path;
                    }
                } else {
                    queue.emplace_back(std::move(path), static_cast<uint16_t>(level + 1));
                }
            }
            // Counts every entry that got this far, whatever its type and even when fstatat failed
            // on it.
            ++examined;
        }
        closedir(dir);
    }
    return std::nullopt;
}

} // namespace ferrow
