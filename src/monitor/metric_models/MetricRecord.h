// A component's metrics: the record that groups its values under a category and its
// labels, its snapshots, the handle through which the component uses it, and the
// shared per-label-set record handed out by PluginMetricManager. The registry
// (WriteMetrics) owns every published record; a component only ever holds a handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

class MetricsRecordSnapshot;
class MetricsSnapshotList;

// A shared record's labels (see ReentrantMetricsRecord): the leading labels of its
// manager, shared by all its records, and its own pairs packed once in the record's
// block, each as two lengths (7 bits a byte, low first) and the two texts. Immutable.
class PackedMetricLabels {
public:
    // The bytes a list of `labels` takes after the object.
    static size_t PackedSize(const MetricLabels& labels);
    // Packs `labels` into the PackedSize(labels) bytes right after the object.
    PackedMetricLabels(MetricLabelsPtr leadingLabels, const MetricLabels& labels);
    PackedMetricLabels(const PackedMetricLabels&) = delete;
    PackedMetricLabels& operator=(const PackedMetricLabels&) = delete;

    // Visits the leading labels, then the own ones. A visitor that takes string views
    // gets views of the packed texts; one that takes strings gets strings of this
    // thread, valid for the call.
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        if (mLeadingLabels) {
            for (const auto& [name, value] : *mLeadingLabels) {
                visit(name, value);
            }
        }
        const char* at = reinterpret_cast<const char*>(this + 1);
        for (uint32_t i = 0; i < mCount; ++i) {
            const std::string_view name = Read(at);
            const std::string_view value = Read(at);
            if constexpr (std::is_invocable_v<Visit&, std::string_view, std::string_view>) {
                visit(name, value);
            } else {
                thread_local std::string tName;
                thread_local std::string tValue;
                tName.assign(name);
                tValue.assign(value);
                visit(static_cast<const std::string&>(tName), static_cast<const std::string&>(tValue));
            }
        }
    }

private:
    static std::string_view Read(const char*& at) {
        size_t length = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*at++);
            length |= static_cast<size_t>(byte & 0x7f) << shift;
            if (byte < 0x80) {
                break;
            }
        }
        const std::string_view text(at, length);
        at += length;
        return text;
    }

    MetricLabelsPtr mLeadingLabels;
    uint32_t mCount = 0;
};

// What a record and its snapshots have alike: the category and the labels, either a
// list of the record's own or, for a shared record, its packed labels. A record and its
// snapshots share the lists and the record's set-up lock, which guards them.
class MetricsRecordIdentity {
public:
    const std::string& GetCategory() const { return *mCategory; }
    // The whole list. For packed labels it is a list of its own, made on the first call:
    // the self-monitor's readings never ask for it.
    const MetricLabelsPtr& GetLabels() const;
    const DynamicMetricLabelsPtr& GetDynamicLabels() const { return mDynamicLabels; }
    // A copy of the label list, safe while the live record's owner still adds labels.
    MetricLabels CopyLabels() const;
    // Calls `visit` (name, value) for every label in list order, as safe as the copy,
    // without making one. See PackedMetricLabels::ForEach for what a visitor gets.
    template <typename Visit>
    void ForEachLabel(Visit&& visit) const {
        std::lock_guard<std::mutex> lock(*mLock);
        if (mLabels) {
            for (const auto& [name, value] : *mLabels) {
                visit(name, value);
            }
        } else if (mPackedLabels) {
            mPackedLabels->ForEach(visit);
        }
    }

protected:
    MetricsRecordIdentity(const std::string* category,
                          std::shared_ptr<const PackedMetricLabels> packedLabels,
                          MetricLabelsPtr labels,
                          DynamicMetricLabelsPtr dynamicLabels,
                          std::mutex* lock)
        : mCategory(category),
          mPackedLabels(std::move(packedLabels)),
          mLabels(std::move(labels)),
          mDynamicLabels(std::move(dynamicLabels)),
          mLock(lock) {}
    // Taken under the lock by a snapshot.
    MetricsRecordIdentity(const MetricsRecordIdentity&) = default;
    MetricsRecordIdentity& operator=(const MetricsRecordIdentity&) = delete;
    ~MetricsRecordIdentity() = default;

    void AddLabels(const MetricLabels& labels);
    std::mutex& GetLock() const { return *mLock; }
    // A shared record's share of its own block (see ReentrantMetricsRecord).
    std::shared_ptr<const PackedMetricLabels>& PackedLabelsShare() { return mPackedLabels; }

private:
    // The one shared copy (InternMetricName): categories are a few fixed names, and
    // every record and its snapshot, thousands of each, would hold the text again.
    const std::string* mCategory;
    // A shared record's labels; the pointer also shares the record's block, which so
    // outlives the snapshots that read it.
    std::shared_ptr<const PackedMetricLabels> mPackedLabels;
    // The record's own list; for packed labels, the whole list once asked for, which
    // then stands for them.
    mutable MetricLabelsPtr mLabels;
    DynamicMetricLabelsPtr mDynamicLabels;
    // Components may create values and labels after their record was published; this
    // lock keeps that apart from a snapshot. Never taken on the update path. One of a
    // fixed set of locks, chosen by the record's address, not one of its own: there
    // are thousands of records and the lock is held only for a set-up step or a copy.
    std::mutex* mLock;
};

// What the registry lists: a record of a component (MetricsRecord) or a shared record
// of a plug-in's manager, whose values and labels sit in one block with it. Not
// polymorphic: thousands of shared records would each carry a table pointer.
class RegisteredMetricsRecord : public MetricsRecordIdentity {
public:
    RegisteredMetricsRecord(const RegisteredMetricsRecord&) = delete;
    RegisteredMetricsRecord& operator=(const RegisteredMetricsRecord&) = delete;

    void MarkDeleted() { mDeleted.store(true); }
    bool IsDeleted() const { return mDeleted.load(); }

    // The registry's list link.
    RegisteredMetricsRecord* GetNext() const { return mNext; }
    void SetNext(RegisteredMetricsRecord* next) { mNext = next; }

    // A snapshot, placed in `into` and put at its front: counters and time counters
    // are exchanged with 0, gauges read; the snapshot shares the label lists. Every
    // increment lands in exactly one snapshot.
    const MetricsRecordSnapshot* Collect(MetricsSnapshotList& into);
    // The registry lets go of a record it unlinked: frees it, or a shared record's share
    // of its block.
    void Reclaim();

protected:
    RegisteredMetricsRecord(bool shared,
                            const std::string* category,
                            std::shared_ptr<const PackedMetricLabels> packedLabels,
                            MetricLabelsPtr labels,
                            DynamicMetricLabelsPtr dynamicLabels,
                            std::mutex* lock)
        : MetricsRecordIdentity(category, std::move(packedLabels), std::move(labels), std::move(dynamicLabels), lock),
          mShared(shared) {}
    ~RegisteredMetricsRecord() = default;
    // Room for a snapshot with `counts` values of each type, its identity copied; the
    // caller places the values in its slots. Put at the front of `into`. Under the lock.
    MetricsRecordSnapshot* NewSnapshot(MetricsSnapshotList& into, const uint32_t (&counts)[4]) const;

private:
    RegisteredMetricsRecord* mNext = nullptr;
    std::atomic<bool> mDeleted{false};
    // A CompactMetricsRecord, else a MetricsRecord.
    const bool mShared;
};

class MetricsRecord : public RegisteredMetricsRecord {
public:
    // Shares both label lists (the pointers are copied, not the lists).
    MetricsRecord(const std::string& category, MetricLabelsPtr labels, DynamicMetricLabelsPtr dynamicLabels);

    // Each appends a new value of that name (0) to its list and returns it. Names need
    // not be unique: the same name twice gives two independent values.
    CounterPtr CreateCounter(const std::string& name);
    TimeCounterPtr CreateTimeCounter(const std::string& name);
    IntGaugePtr CreateIntGauge(const std::string& name);
    DoubleGaugePtr CreateDoubleGauge(const std::string& name);
    // Appends copies of the pairs at the end of the shared label list.
    using MetricsRecordIdentity::AddLabels;

    // The value lists. Read them on a live record only from its owner.
    const std::vector<CounterPtr>& GetCounters() const { return mCounters; }
    const std::vector<TimeCounterPtr>& GetTimeCounters() const { return mTimeCounters; }
    const std::vector<IntGaugePtr>& GetIntGauges() const { return mIntGauges; }
    const std::vector<DoubleGaugePtr>& GetDoubleGauges() const { return mDoubleGauges; }

    const MetricsRecordSnapshot* Collect(MetricsSnapshotList& into);

private:
    std::vector<CounterPtr> mCounters;
    std::vector<TimeCounterPtr> mTimeCounters;
    std::vector<IntGaugePtr> mIntGauges;
    std::vector<DoubleGaugePtr> mDoubleGauges;
};

// Room for any one value type: every type is an atomic word and a name pointer, all
// trivially destructible, so blocks of them need no destructor calls.
struct alignas(8) MetricValueSlot {
    unsigned char bytes[16];
};

// The values of one type in a snapshot, read as the record's lists are: each element
// points to a value (`value->GetName()`, `value->GetValue()`).
template <typename T>
class SnapshotValues {
public:
    class Iterator {
    public:
        explicit Iterator(const T* at) : mAt(at) {}
        const T* operator*() const { return mAt; }
        Iterator& operator++() {
            ++mAt;
            return *this;
        }
        bool operator==(const Iterator& other) const { return mAt == other.mAt; }
        bool operator!=(const Iterator& other) const { return mAt != other.mAt; }

    private:
        const T* mAt;
    };

    SnapshotValues(const T* first, size_t count) : mFirst(first), mCount(count) {}
    Iterator begin() const { return Iterator(mFirst); }
    Iterator end() const { return Iterator(mFirst + mCount); }
    size_t size() const { return mCount; }
    bool empty() const { return mCount == 0; }
    const T* operator[](size_t i) const { return mFirst + i; }

private:
    const T* mFirst;
    size_t mCount;
};

// What MetricsRecord::Collect makes: the category, the shared label lists and a copy
// of every value, in one piece of a MetricsSnapshotList with the values right after it.
// A pass snapshots every record of the agent, thousands with a file input, and the
// snapshot lives until the next pass: a record of its own with four lists of values
// would cost several allocations each.
class MetricsRecordSnapshot : public MetricsRecordIdentity {
public:
    MetricsRecordSnapshot(const MetricsRecordSnapshot&) = delete;
    MetricsRecordSnapshot& operator=(const MetricsRecordSnapshot&) = delete;

    SnapshotValues<Counter> GetCounters() const { return Values<Counter>(0); }
    SnapshotValues<TimeCounter> GetTimeCounters() const { return Values<TimeCounter>(1); }
    SnapshotValues<IntGauge> GetIntGauges() const { return Values<IntGauge>(2); }
    SnapshotValues<DoubleGauge> GetDoubleGauges() const { return Values<DoubleGauge>(3); }

    // The next record of the list (a newer one in a registry snapshot); null at its end.
    const MetricsRecordSnapshot* GetNext() const { return mNext; }

private:
    friend class RegisteredMetricsRecord;
    friend class MetricsRecord;
    friend class CompactMetricsRecord;
    friend class MetricsSnapshotList;

    MetricsRecordSnapshot(const MetricsRecordIdentity& identity, const uint32_t (&counts)[4]);
    ~MetricsRecordSnapshot() = default;

    MetricValueSlot* Slots() { return reinterpret_cast<MetricValueSlot*>(this + 1); }
    const MetricValueSlot* Slots() const { return reinterpret_cast<const MetricValueSlot*>(this + 1); }
    template <typename T>
    SnapshotValues<T> Values(int type) const {
        uint32_t first = 0;
        for (int i = 0; i < type; ++i) {
            first += mCounts[i];
        }
        return SnapshotValues<T>(std::launder(reinterpret_cast<const T*>(Slots() + first)), mCounts[type]);
    }

    MetricsRecordSnapshot* mNext = nullptr;
    // Counters, time counters, int gauges, double gauges, in this order after the object.
    uint32_t mCounts[4];
};

// The snapshot records of one pass, newest put in front, in a few large blocks owned
// by the list: the pass's memory stays apart from the long-lived small objects of the
// agent, so once the list goes its blocks go back whole instead of leaving holes among
// them. Movable, not copyable.
class MetricsSnapshotList {
public:
    MetricsSnapshotList() = default;
    // `sizeHint`: the bytes the records will likely take (the last pass's); the first
    // block is made that large, so a steady pass takes one allocation.
    explicit MetricsSnapshotList(size_t sizeHint) : mSizeHint(sizeHint) {}
    ~MetricsSnapshotList() { Clear(); }
    MetricsSnapshotList(MetricsSnapshotList&& other) noexcept;
    MetricsSnapshotList& operator=(MetricsSnapshotList&& other) noexcept;
    MetricsSnapshotList(const MetricsSnapshotList&) = delete;
    MetricsSnapshotList& operator=(const MetricsSnapshotList&) = delete;

    const MetricsRecordSnapshot* GetHead() const { return mHead; }
    bool Empty() const { return mHead == nullptr; }
    // The bytes the records take.
    size_t GetUsedBytes() const { return mUsedBytes; }
    // Destroys every record and frees the blocks.
    void Clear();

private:
    friend class RegisteredMetricsRecord;

    struct Block;
    // Room for `bytes`, 8-aligned, in the current block or a new one.
    void* Allocate(size_t bytes);
    void PushFront(MetricsRecordSnapshot* record);

    Block* mBlocks = nullptr;
    MetricsRecordSnapshot* mHead = nullptr;
    size_t mSizeHint = 0;
    size_t mUsedBytes = 0;
};

// A component's handle on its record, bound once by the registry. Destroying a bound
// handle marks the record deleted; the registry frees it in its next snapshot. Held by
// exactly one owner: movable, not copyable.
class MetricsRecordRef {
public:
    MetricsRecordRef() = default;
    ~MetricsRecordRef();
    MetricsRecordRef(MetricsRecordRef&& other) noexcept;
    MetricsRecordRef& operator=(MetricsRecordRef&& other) noexcept;
    MetricsRecordRef(const MetricsRecordRef&) = delete;
    MetricsRecordRef& operator=(const MetricsRecordRef&) = delete;

    // Create a value on the bound record; an unbound handle returns an empty pointer.
    CounterPtr CreateCounter(const std::string& name);
    TimeCounterPtr CreateTimeCounter(const std::string& name);
    IntGaugePtr CreateIntGauge(const std::string& name);
    DoubleGaugePtr CreateDoubleGauge(const std::string& name);
    // Appends the pairs, in order, to the bound record's labels.
    void AddLabels(const MetricLabels& labels);

    bool IsBound() const { return mRecord != nullptr; }
    const std::string& GetCategory() const;
    const MetricLabelsPtr& GetLabels() const;
    const DynamicMetricLabelsPtr& GetDynamicLabels() const;
    MetricsRecord* operator->() const { return mRecord; }

private:
    friend class WriteMetrics;
    // Called by the registry only. A record that is prepared but never committed is
    // unreachable from the registry, so the handle frees it itself.
    void SetMetricsRecord(MetricsRecord* record, bool published);
    void MarkPublished() { mPublished = true; }
    void Release();

    MetricsRecord* mRecord = nullptr;
    bool mPublished = false;
};

class CompactMetricsRecord;

// A record shared by all users of one label set (see PluginMetricManager). Its record,
// the values of the manager's metric-name table and its own labels are one block: there
// is one for every file a file input reads, thousands at once. Users look values up by
// name in the record's slots.
class ReentrantMetricsRecord {
public:
    ReentrantMetricsRecord() = default;
    // Marks the record deleted: the registry drops it in its next snapshot.
    ~ReentrantMetricsRecord();
    ReentrantMetricsRecord(const ReentrantMetricsRecord&) = delete;
    ReentrantMetricsRecord& operator=(const ReentrantMetricsRecord&) = delete;

    // Creates the record and its values, then publishes it. The labels are
    // `leadingLabels` (shared, may be empty) followed by `labels`.
    void Init(const std::string& category,
              const MetricLabelsPtr& leadingLabels,
              MetricLabels&& labels,
              DynamicMetricLabels& dynamicLabels,
              const std::unordered_map<std::string, MetricType>& metricNames);

    // The stored value of that name and type, or an empty pointer. A linear search of a
    // few values: callers look their values up once, when they are set up. The value
    // shares the record's block, which so outlives the record if need be.
    CounterPtr GetCounter(const std::string& name) const;
    TimeCounterPtr GetTimeCounter(const std::string& name) const;
    IntGaugePtr GetIntGauge(const std::string& name) const;
    DoubleGaugePtr GetDoubleGauge(const std::string& name) const;

    const MetricLabelsPtr& GetLabels() const;
    const DynamicMetricLabelsPtr& GetDynamicLabels() const;
    // The labels in list order, without building the whole list (see MetricsRecordIdentity).
    template <typename Visit>
    void ForEachLabel(Visit&& visit) const {
        if (mRecord != nullptr) {
            Identity().ForEachLabel(visit);
        }
    }

private:
    friend class PluginMetricManager;

    const MetricsRecordIdentity& Identity() const;

    // Owned by the registry, which frees it only after this object marked it deleted.
    CompactMetricsRecord* mRecord = nullptr;
    // The manager's count of users, under its mutex.
    size_t mUsers = 0;
};

using ReentrantMetricsRecordRef = std::shared_ptr<ReentrantMetricsRecord>;

} // namespace ferrow
