/*
 * Keeps shared records in a hash table that is keyed by the records' own sorted labels, with a use
 * count in each record. Getting and releasing sort the caller's labels first, then take the mutex
 * and probe the table. A get that finds nothing builds and inserts a record; the release that ends
 * the last use erases it. The table, the use counts and the gauge pointer are handled here under
 * that one mutex.
 */
#include "monitor/PluginMetricManager.h"

#include <algorithm>

#include "common/HashUtil.h"
#include "monitor/metric_models/KeyEscape.h"

namespace ferrow {

// An empty default list is stored as null and gives the table a leading count of 0. mRecords reads
// mDefaultLabels, so that member must stay declared before it.
PluginMetricManager::PluginMetricManager(const MetricLabelsPtr& defaultLabels,
                                         std::unordered_map<std::string, MetricType> metricNames,
                                         std::string category)
    : mDefaultLabels(defaultLabels && !defaultLabels->empty() ? std::make_shared<MetricLabels>(*defaultLabels)
                                                              : nullptr),
      mMetricNames(std::move(metricNames)),
      mCategory(std::move(category)),
      mRecords(mDefaultLabels ? mDefaultLabels->size() : 0) {
}

namespace {
void HashLabel(uint64_t& seed, std::string_view name, std::string_view value) {
    HashCombine(seed, HashString(name));
    HashCombine(seed, HashString(value));
}

// Must be a power of two, because probes wrap with size - 1 as a mask and later sizes come from
// doubling or quartering this one.
constexpr size_t kFirstCapacity = 16;
} // namespace

size_t PluginMetricManager::RecordTable::Hash(const MetricLabels& sorted) const {
    uint64_t seed = 0;
    for (const auto& [name, value] : sorted) {
        HashLabel(seed, name, value);
    }
    return static_cast<size_t>(seed);
}

size_t PluginMetricManager::RecordTable::Hash(const ReentrantMetricsRecord& record) const {
    uint64_t seed = 0;
    size_t at = 0;
    record.ForEachLabel([&](std::string_view name, std::string_view value) {
        // Skips the manager's own labels, so a stored record hashes the same sequence as the
        // sorted list a caller looks up. If the two overloads differed, Find would start at the
        // wrong slot.
        if (at++ >= mLeading) {
            HashLabel(seed, name, value);
        }
    });
    return static_cast<size_t>(seed);
}

bool PluginMetricManager::RecordTable::Equal(const MetricLabels& sorted, const ReentrantMetricsRecord& record) const {
    size_t at = 0;
    bool same = true;
    record.ForEachLabel([&](std::string_view name, std::string_view value) {
        if (at >= mLeading) {
            const size_t own = at - mLeading;
            // The bound is tested before the list is indexed, since the record may have more
            // labels than `sorted`.
            same = same && own < sorted.size() && sorted[own].first == name && sorted[own].second == value;
        }
        ++at;
    });
    // Catches a record with fewer labels: with 2 leading labels and 3 sorted ones, a record of 4
    // labels ends at 4, not 5.
    return same && at == mLeading + sorted.size();
}

ReentrantMetricsRecordRef* PluginMetricManager::RecordTable::Find(const MetricLabels& sorted) {
    // An empty table may have no array at all, and the mask would then be meaningless.
    if (mSize == 0) {
        return nullptr;
    }
    const size_t mask = mSlots.size() - 1;
    // The loop ends because Insert keeps at least a quarter of the slots free.
    for (size_t i = Hash(sorted) & mask;; i = (i + 1) & mask) {
        if (mSlots[i] == nullptr) {
            return nullptr;
        }
        if (Equal(sorted, *mSlots[i])) {
            return &mSlots[i];
        }
    }
}

void PluginMetricManager::RecordTable::Insert(ReentrantMetricsRecordRef record) {
    // With 16 slots the 12th record still fits (48 > 48 is false), and the 13th doubles the array
    // first (52 > 48).
    if ((mSize + 1) * 4 > mSlots.size() * 3) {
        Resize(mSlots.empty() ? kFirstCapacity : mSlots.size() * 2);
    }
    Place(std::move(record));
    ++mSize;
}

// Neither looks for an equal record nor counts the new one, which lets Resize use it too. It needs
// at least one free slot, or the probe would not end.
void PluginMetricManager::RecordTable::Place(ReentrantMetricsRecordRef record) {
    const size_t mask = mSlots.size() - 1;
    size_t i = Hash(*record) & mask;
    while (mSlots[i] != nullptr) {
        i = (i + 1) & mask;
    }
    mSlots[i] = std::move(record);
}

void PluginMetricManager::RecordTable::Erase(ReentrantMetricsRecordRef* slot) {
    const size_t mask = mSlots.size() - 1;
    size_t hole = static_cast<size_t>(slot - mSlots.data());
    mSlots[hole].reset();
    --mSize;
    // Moves back every record of the run after the hole that may stand in it, so no
    // probe stops at the hole before reaching its record.
    for (size_t i = (hole + 1) & mask; mSlots[i] != nullptr; i = (i + 1) & mask) {
        // Distances are taken modulo the table size, so runs that wrap work too. With 16 slots,
        // hole 14 and i 1, a record with home 13 moves (4 >= 3), while one with home 15 stays (2
        // >= 3 is false).
        const size_t home = Hash(*mSlots[i]) & mask;
        // The record may move when its home is not in the cyclic range (hole, i].
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            mSlots[hole] = std::move(mSlots[i]);
            hole = i;
        }
    }
    if (mSize == 0) {
        // A table whose files all went gives its array back.
        std::vector<ReentrantMetricsRecordRef>().swap(mSlots);
    } else if (mSlots.size() > kFirstCapacity && mSize * 8 < mSlots.size()) {
        // Shrinking waits until the table is under an eighth full and leaves it under half full,
        // so the next few inserts do not grow it again. With 64 slots and 7 records left it goes
        // down to 16.
        Resize(std::max(kFirstCapacity, mSlots.size() / 4));
    }
}

void PluginMetricManager::RecordTable::Resize(size_t capacity) {
    // The new array is allocated before the swap, so a failed allocation leaves the table as it
    // was.
    std::vector<ReentrantMetricsRecordRef> old(capacity);
    old.swap(mSlots);
    for (ReentrantMetricsRecordRef& record : old) {
        if (record != nullptr) {
            Place(std::move(record));
        }
    }
}

void PluginMetricManager::RegisterSizeGauge(const IntGaugePtr& gauge) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSizeGauge = gauge;
}

// The caller's list itself is left sorted. The pairs b=2 and a=x;y give the key a=x\;y;b=2;
// whatever order they came in.
std::string PluginMetricManager::GenerateKey(MetricLabels& labels) {
    std::sort(labels.begin(), labels.end());
    static constexpr char kSeparators[] = "=;";
    std::string key;
    for (const auto& [name, value] : labels) {
        AppendKeyPart(key, name, kSeparators);
        key.push_back('=');
        AppendKeyPart(key, value, kSeparators);
        key.push_back(';');
    }
    return key;
}

ReentrantMetricsRecordRef PluginMetricManager::GetOrCreateReentrantMetricsRecordRef(
    MetricLabels labels, DynamicMetricLabels dynamicLabels) {
    // Find compares position by position, so the order must be settled first; doing it before the
    // lock keeps the locked part short.
    std::sort(labels.begin(), labels.end());
    std::lock_guard<std::mutex> lock(mMutex);
    if (ReentrantMetricsRecordRef* found = mRecords.Find(labels); found != nullptr) {
        ++(*found)->mUsers;
        return *found;
    }
    auto record = std::make_shared<ReentrantMetricsRecord>();
    // Done under the mutex, so two first users of one label set cannot both create a record.
    // `labels` is given away here and must not be read afterwards.
    record->Init(mCategory, mDefaultLabels, std::move(labels), dynamicLabels, mMetricNames);
    record->mUsers = 1;
    mRecords.Insert(record);
    UpdateSizeGauge();
    return record;
}

void PluginMetricManager::ReleaseReentrantMetricsRecordRef(MetricLabels labels) {
    std::sort(labels.begin(), labels.end());
    std::lock_guard<std::mutex> lock(mMutex);
    ReentrantMetricsRecordRef* found = mRecords.Find(labels);
    if (found == nullptr) {
        return;
    }
    if ((*found)->mUsers > 1) {
        --(*found)->mUsers;
        return;
    }
    // Drops only the table's pointer; the record itself lasts as long as someone still holds a
    // reference. `found` is invalid after this, as Erase may move or free the array.
    mRecords.Erase(found);
    UpdateSizeGauge();
}

size_t PluginMetricManager::GetSize() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords.Size();
}

void PluginMetricManager::UpdateSizeGauge() {
    SetIntGauge(mSizeGauge, mRecords.Size());
}

} // namespace ferrow
