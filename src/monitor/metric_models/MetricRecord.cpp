/*
 * Implements metric records, the owners that hand them out, and the snapshots taken of them. A
 * MetricsRecord gains separately allocated values one by one, while a CompactMetricsRecord gets a
 * fixed set of values, with its labels, in a single block. Collect copies either kind into a
 * MetricsSnapshotList, with the values grouped by type in the same order. Owners only mark a
 * published record deleted, and Reclaim later frees it according to its layout. Label lists and
 * value vectors are guarded by a lock taken from a small pool shared among records.
 */
#include "monitor/metric_models/MetricRecord.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_set>

#include "monitor/MetricManager.h"

namespace ferrow {

// The reference stays good until the process ends, so records may keep a plain pointer to the
// name. Entries are not removed, so each distinct name costs memory for good.
const std::string& InternMetricName(const std::string& name) {
    static std::mutex sMutex;
    // Node-based: a name, once in, never moves.
    static auto* sNames = new std::unordered_set<std::string>();
    std::lock_guard<std::mutex> lock(sMutex);
    return *sNames->insert(name).first;
}

namespace {
// No caller holds two of them at once.
std::mutex* SetupLockFor(const void* record) {
    constexpr size_t kLocks = 64;
    static auto* sLocks = new std::mutex[kLocks];
    // The lock is picked by address, so unrelated records can share one. With 16-byte alignment,
    // records 1024 bytes apart (16 * 64) get the same lock, and a thread that locked both would
    // block itself.
    return &sLocks[(reinterpret_cast<uintptr_t>(record) / alignof(std::max_align_t)) % kLocks];
}
} // namespace

// The `false` marks the layout with separate vectors, as opposed to the one-block layout; Collect
// and Reclaim choose their cast by that mark. Only the address of `this` is used before the base
// is built.
MetricsRecord::MetricsRecord(const std::string& category,
                             MetricLabelsPtr labels,
                             DynamicMetricLabelsPtr dynamicLabels)
    : RegisteredMetricsRecord(
        false, &InternMetricName(category), nullptr, std::move(labels), std::move(dynamicLabels), SetupLockFor(this)) {
}

namespace {
// Counts the bytes Pack writes for a length, at 7 bits a byte: 127 takes 1 byte, 128 takes 2 and
// 16384 takes 3. The two must stay in step, since the room for the labels is sized from this.
size_t PackedLength(size_t length) {
    size_t bytes = 1;
    for (; length >= 0x80; length >>= 7) {
        ++bytes;
    }
    return bytes;
}

// Writes the length, low 7 bits first, with the top bit set on each byte but the last, then the
// text without a terminator. A length of 300 becomes 0xAC 0x02. `at` ends just behind the text,
// ready for the next one.
void Pack(char*& at, const std::string& text) {
    size_t length = text.size();
    for (; length >= 0x80; length >>= 7) {
        *at++ = static_cast<char>(0x80 | (length & 0x7f));
    }
    *at++ = static_cast<char>(length);
    std::memcpy(at, text.data(), text.size());
    at += text.size();
}
} // namespace

// Covers only the bytes behind the object: the label job=api takes 1 + 3 + 1 + 3 = 8. The leading
// labels are not counted, because they are held by pointer.
size_t PackedMetricLabels::PackedSize(const MetricLabels& labels) {
    size_t size = 0;
    for (const auto& [name, value] : labels) {
        size += PackedLength(name.size()) + name.size() + PackedLength(value.size()) + value.size();
    }
    return size;
}

PackedMetricLabels::PackedMetricLabels(MetricLabelsPtr leadingLabels, const MetricLabels& labels)
    : mLeadingLabels(std::move(leadingLabels)), mCount(static_cast<uint32_t>(labels.size())) {
    // Writes past the end of the object, so it must be built in a block with PackedSize(labels)
    // more bytes behind it.
    char* at = reinterpret_cast<char*>(this + 1);
    for (const auto& [name, value] : labels) {
        Pack(at, name);
        Pack(at, value);
    }
}

const MetricLabelsPtr& MetricsRecordIdentity::GetLabels() const {
    std::lock_guard<std::mutex> lock(*mLock);
    if (!mLabels && mPackedLabels) {
        // Once, and for good: the list then stands for the packed labels.
        auto joined = std::make_shared<MetricLabels>();
        mPackedLabels->ForEach([&joined](std::string_view name, std::string_view value) {
            joined->emplace_back(std::string(name), std::string(value));
        });
        // Set only once the list is complete, so a failure while joining leaves the packed labels
        // to be joined by the next call. With neither form present the result is null.
        mLabels = std::move(joined);
    }
    return mLabels;
}

void MetricsRecordIdentity::AddLabels(const MetricLabels& labels) {
    std::lock_guard<std::mutex> lock(*mLock);
    if (!mLabels) {
        mLabels = std::make_shared<MetricLabels>();
    }
    // Labels go at the end without a search for the same name, so repeated names are kept.
    mLabels->insert(mLabels->end(), labels.begin(), labels.end());
}

// Builds a list that belongs to the caller, where GetLabels hands out the one the record keeps.
MetricLabels MetricsRecordIdentity::CopyLabels() const {
    MetricLabels labels;
    ForEachLabel([&labels](std::string_view name, std::string_view value) {
        labels.emplace_back(std::string(name), std::string(value));
    });
    return labels;
}

namespace {
template <typename T>
std::shared_ptr<T> AppendValue(std::vector<std::shared_ptr<T>>& values, const std::string& name, std::mutex& lock) {
    // Made before the lock is taken, so the allocation does not hold up other records that share
    // the lock. Collect walks the same vector under that lock, so the append itself must be inside
    // it.
    auto value = MakeLineValue<T>(name);
    std::lock_guard<std::mutex> guard(lock);
    values.push_back(value);
    return value;
}

} // namespace

CounterPtr MetricsRecord::CreateCounter(const std::string& name) {
    return AppendValue(mCounters, name, GetLock());
}

TimeCounterPtr MetricsRecord::CreateTimeCounter(const std::string& name) {
    return AppendValue(mTimeCounters, name, GetLock());
}

IntGaugePtr MetricsRecord::CreateIntGauge(const std::string& name) {
    return AppendValue(mIntGauges, name, GetLock());
}

DoubleGaugePtr MetricsRecord::CreateDoubleGauge(const std::string& name) {
    return AppendValue(mDoubleGauges, name, GetLock());
}

namespace {
using ValueSlot = MetricValueSlot;
// Exactly a slot: a snapshot's readers step from value to value by the type's own size.
template <typename T>
constexpr bool kFitsSlot = sizeof(T) == sizeof(ValueSlot) && alignof(T) <= alignof(ValueSlot)
    && std::is_trivially_destructible_v<T>;
// A value type that outgrows its slot stops the build here instead of overwriting its neighbour.
static_assert(kFitsSlot<Counter> && kFitsSlot<TimeCounter> && kFitsSlot<IntGauge> && kFitsSlot<DoubleGauge>);

} // namespace

namespace {
// The slots start right behind the snapshot object, so its size must leave them aligned.
static_assert(sizeof(MetricsRecordSnapshot) % alignof(ValueSlot) == 0);
static_assert(sizeof(ValueSlot) == 16);

template <typename T>
void CollectInto(ValueSlot*& next, const std::vector<std::shared_ptr<T>>& live) {
    for (const auto& value : live) {
        // Each copy is built in place in raw slot memory. `next` is a reference, so the call for
        // the following type goes on where this one stopped.
        new ((next++)->bytes) T(*value, value->CollectValue());
    }
}
} // namespace

// Records how many values of each type there are, but builds none of them: the slots stay raw
// until Collect fills them.
MetricsRecordSnapshot::MetricsRecordSnapshot(const MetricsRecordIdentity& identity, const uint32_t (&counts)[4])
    : MetricsRecordIdentity(identity), mCounts{counts[0], counts[1], counts[2], counts[3]} {
}

// Takes one piece of memory from `into` for the snapshot and its slots; counts of 2, 1, 0 and 1
// need 4 slots, 64 bytes behind the object. The snapshot is on the list before it has values, so
// the caller must fill every slot before the list is read. The list owns the result.
MetricsRecordSnapshot* RegisteredMetricsRecord::NewSnapshot(MetricsSnapshotList& into,
                                                            const uint32_t (&counts)[4]) const {
    const size_t values = size_t{counts[0]} + counts[1] + counts[2] + counts[3];
    void* room = into.Allocate(sizeof(MetricsRecordSnapshot) + values * sizeof(ValueSlot));
    auto* snapshot = new (room) MetricsRecordSnapshot(*this, counts);
    into.PushFront(snapshot);
    return snapshot;
}

const MetricsRecordSnapshot* MetricsRecord::Collect(MetricsSnapshotList& into) {
    // Held from counting to the last copy. A value appended in between would have no slot, and the
    // copies would run past the room allocated.
    std::lock_guard<std::mutex> lock(GetLock());
    const uint32_t counts[4] = {static_cast<uint32_t>(mCounters.size()),
                                static_cast<uint32_t>(mTimeCounters.size()),
                                static_cast<uint32_t>(mIntGauges.size()),
                                static_cast<uint32_t>(mDoubleGauges.size())};
    MetricsRecordSnapshot* snapshot = NewSnapshot(into, counts);
    ValueSlot* next = snapshot->Slots();
    // The order of these four calls must match the order of the counts, as the slots carry no type
    // of their own.
    CollectInto(next, mCounters);
    CollectInto(next, mTimeCounters);
    CollectInto(next, mIntGauges);
    CollectInto(next, mDoubleGauges);
    return snapshot;
}

// Header of one piece of list memory. Blocks are chained from the newest to the oldest, and `size`
// and `used` count the bytes behind the header only.
struct MetricsSnapshotList::Block {
    Block* next;
    size_t size;
    size_t used;
    // The records follow.
};

namespace {
constexpr size_t kMinBlockBytes = 4096;
} // namespace

// Snapshots stay where they are, since only the block and head pointers change hands. The source
// is left empty but keeps its size hint, so it can be filled again.
MetricsSnapshotList::MetricsSnapshotList(MetricsSnapshotList&& other) noexcept
    : mBlocks(other.mBlocks), mHead(other.mHead), mSizeHint(other.mSizeHint), mUsedBytes(other.mUsedBytes) {
    other.mBlocks = nullptr;
    other.mHead = nullptr;
    other.mUsedBytes = 0;
}

MetricsSnapshotList& MetricsSnapshotList::operator=(MetricsSnapshotList&& other) noexcept {
    // Moving a list onto itself must do nothing, as Clear would destroy the very snapshots to be
    // kept.
    if (this != &other) {
        Clear();
        mBlocks = other.mBlocks;
        mHead = other.mHead;
        mSizeHint = other.mSizeHint;
        mUsedBytes = other.mUsedBytes;
        other.mBlocks = nullptr;
        other.mHead = nullptr;
        other.mUsedBytes = 0;
    }
    return *this;
}

// Hands out room from the newest block, rounded up to 8 bytes, so 100 becomes 104. If it does not
// fit, a new block is put in front and the rest of the old one stays unused. There is no way to
// free a single piece; Clear frees them all.
void* MetricsSnapshotList::Allocate(size_t bytes) {
    constexpr size_t kBlockHeader = (sizeof(Block) + 15) / 16 * 16;
    bytes = (bytes + 7) / 8 * 8;
    if (mBlocks == nullptr || mBlocks->size - mBlocks->used < bytes) {
        // The first block as large as the hint says (with the agent's thousands of
        // records, large enough to come from the allocator's page heap rather than its
        // small-object spans); each further one at least as large as all before it, so
        // that a list that outgrows its hint takes few blocks.
        size_t size = mBlocks == nullptr ? mSizeHint + mSizeHint / 8 : 2 * mBlocks->size;
        // With a hint of 8000 the first block has 9000 bytes and the next 18000; with no hint they
        // have 4096 and 8192. A single larger request still gets a block that holds it.
        size = std::max({size, kMinBlockBytes, bytes});
        auto* block = static_cast<Block*>(::operator new(kBlockHeader + size));
        block->next = mBlocks;
        block->size = size;
        block->used = 0;
        mBlocks = block;
    }
    void* room = reinterpret_cast<unsigned char*>(mBlocks) + kBlockHeader + mBlocks->used;
    mBlocks->used += bytes;
    // Sums the rounded requests over all blocks, without headers or unused ends.
    mUsedBytes += bytes;
    return room;
}

// The newest snapshot comes first, so a walk from the head meets the records in the reverse of the
// order they were collected.
void MetricsSnapshotList::PushFront(MetricsRecordSnapshot* record) {
    record->mNext = mHead;
    mHead = record;
}

void MetricsSnapshotList::Clear() {
    // Snapshots lie inside the blocks, so they must all be destroyed before any block is freed.
    // The next pointer is read first for the same reason: it is part of the object being
    // destroyed.
    while (mHead != nullptr) {
        MetricsRecordSnapshot* next = mHead->mNext;
        // The values are trivially destructible; the label and dynamic-label pointers not.
        mHead->~MetricsRecordSnapshot();
        mHead = next;
    }
    while (mBlocks != nullptr) {
        Block* next = mBlocks->next;
        ::operator delete(mBlocks);
        mBlocks = next;
    }
    mUsedBytes = 0;
}

MetricsRecordRef::~MetricsRecordRef() {
    Release();
}

MetricsRecordRef::MetricsRecordRef(MetricsRecordRef&& other) noexcept
    : mRecord(other.mRecord), mPublished(other.mPublished) {
    // The source must forget the record, or both objects would release it.
    other.mRecord = nullptr;
    other.mPublished = false;
}

MetricsRecordRef& MetricsRecordRef::operator=(MetricsRecordRef&& other) noexcept {
    if (this != &other) {
        // The record held so far is let go before its pointer is overwritten. The self-check above
        // keeps this from releasing the record that is being assigned.
        Release();
        mRecord = other.mRecord;
        mPublished = other.mPublished;
        other.mRecord = nullptr;
        other.mPublished = false;
    }
    return *this;
}

// Takes over `record` and first releases the one held so far, so the two must not be the same.
// `published` must tell whether the registry knows the record, because Release decides by it how
// to let go.
void MetricsRecordRef::SetMetricsRecord(MetricsRecord* record, bool published) {
    Release();
    mRecord = record;
    mPublished = published;
}

void MetricsRecordRef::Release() {
    if (mRecord == nullptr) {
        return;
    }
    // A published record may be in use by a collection, so it is only marked and freed later
    // through Reclaim. An unpublished one is known to this owner alone and is deleted at once.
    // Clearing the pointer afterwards makes a second call do nothing.
    if (mPublished) {
        mRecord->MarkDeleted();
    } else {
        delete mRecord;
    }
    mRecord = nullptr;
    mPublished = false;
}

// Without a record the result is null and nothing is created; the three methods below do the same.
CounterPtr MetricsRecordRef::CreateCounter(const std::string& name) {
    return mRecord ? mRecord->CreateCounter(name) : nullptr;
}

TimeCounterPtr MetricsRecordRef::CreateTimeCounter(const std::string& name) {
    return mRecord ? mRecord->CreateTimeCounter(name) : nullptr;
}

IntGaugePtr MetricsRecordRef::CreateIntGauge(const std::string& name) {
    return mRecord ? mRecord->CreateIntGauge(name) : nullptr;
}

DoubleGaugePtr MetricsRecordRef::CreateDoubleGauge(const std::string& name) {
    return mRecord ? mRecord->CreateDoubleGauge(name) : nullptr;
}

void MetricsRecordRef::AddLabels(const MetricLabels& labels) {
    // Without a record the labels are dropped, not kept for a record set later.
    if (mRecord) {
        mRecord->AddLabels(labels);
    }
}

namespace {
// The getters return references, so the answer for a missing record must be an object that
// outlives the call.
const std::string kNoCategory;
const MetricLabelsPtr kNoLabels;
const DynamicMetricLabelsPtr kNoDynamicLabels;
} // namespace

const std::string& MetricsRecordRef::GetCategory() const {
    return mRecord ? mRecord->GetCategory() : kNoCategory;
}

const MetricLabelsPtr& MetricsRecordRef::GetLabels() const {
    return mRecord ? mRecord->GetLabels() : kNoLabels;
}

const DynamicMetricLabelsPtr& MetricsRecordRef::GetDynamicLabels() const {
    return mRecord ? mRecord->GetDynamicLabels() : kNoDynamicLabels;
}

// A shared record and everything it holds in one block: the control block of the
// shared pointer that owns the block, the record, its values by type, its packed labels.
// The values and the snapshots share the block through that pointer, and the record
// holds a share of it (its packed labels' pointer) until the registry reclaims it.
class CompactMetricsRecord final : public RegisteredMetricsRecord {
    // A private tag: std::allocate_shared needs a public constructor, but only code that can name
    // Key is able to call it.
    struct Key {};

public:
    static CompactMetricsRecord* Create(const std::string& category,
                                        const MetricLabelsPtr& leadingLabels,
                                        const MetricLabels& labels,
                                        DynamicMetricLabelsPtr dynamicLabels,
                                        const std::unordered_map<std::string, MetricType>& names);

    // Made by Create only (through the shared pointer's allocation).
    CompactMetricsRecord(Key, const std::string* category, DynamicMetricLabelsPtr dynamicLabels, const uint16_t (&counts)[4])
        : RegisteredMetricsRecord(true, category, nullptr, nullptr, std::move(dynamicLabels), SetupLockFor(this)),
          mCounts{counts[0], counts[1], counts[2], counts[3]} {}
    // The labels were built by hand in the tail, so they must be destroyed by hand. The values
    // need nothing, being trivially destructible.
    ~CompactMetricsRecord() { Labels()->~PackedMetricLabels(); }

    const MetricsRecordSnapshot* Collect(MetricsSnapshotList& into);
    void Reclaim();

    // The value of that type and name, sharing the block.
    template <typename T>
    std::shared_ptr<T> Find(MetricType type, const std::string& name) {
        // Steps over the groups of the lower types. With counts of 2, 1, 0 and 1, the group of
        // type 3 starts at slot 3. `T` must be the class that belongs to `type`, since nothing in
        // a slot tells which it is.
        ValueSlot* slot = Slots();
        for (int i = 0; i < type; ++i) {
            slot += mCounts[i];
        }
        for (uint32_t i = 0; i < mCounts[type]; ++i) {
            T* value = std::launder(reinterpret_cast<T*>(slot[i].bytes));
            if (value->GetName() == name) {
                // Points at the value but shares ownership of the whole block, so a value handed
                // out stays usable after the record is reclaimed. This works only while the record
                // still holds its own share, that is, before Reclaim.
                return std::shared_ptr<T>(PackedLabelsShare(), value);
            }
        }
        return nullptr;
    }

private:
    uint32_t ValueCount() const { return uint32_t{mCounts[0]} + mCounts[1] + mCounts[2] + mCounts[3]; }
    // Right after the object, which the block allocation extends (BlockAllocator).
    ValueSlot* Slots() { return reinterpret_cast<ValueSlot*>(this + 1); }
    // The labels start behind the last slot, so their place follows from mCounts, which must not
    // change after creation.
    PackedMetricLabels* Labels() { return reinterpret_cast<PackedMetricLabels*>(Slots() + ValueCount()); }

    // Counters, time counters, int gauges, double gauges, in this order after the object.
    uint16_t mCounts[4];
};

namespace {
// No padding may be needed between the record and its first slot, since Slots starts exactly at
// the record's end.
static_assert(sizeof(CompactMetricsRecord) % alignof(ValueSlot) == 0);
// The labels follow the slots directly, and the block comes from plain operator new, so neither
// type may ask for a stricter alignment.
static_assert(alignof(PackedMetricLabels) <= alignof(ValueSlot) && alignof(CompactMetricsRecord) <= 16);

// Allocates the shared pointer's control block, which holds the record, with `tail`
// more bytes: the record's values and labels follow it there.
template <typename T>
struct BlockAllocator {
    using value_type = T;

    explicit BlockAllocator(size_t tail) : tail(tail) {}
    // std::allocate_shared converts the allocator to one for its own control block type, and the
    // tail size has to survive that.
    template <typename U>
    BlockAllocator(const BlockAllocator<U>& other) : tail(other.tail) {}

    // The tail is added once, behind the control block. Slots counts from the end of the record,
    // so the record must be the last thing in the control block, or the values would overwrite
    // what follows it.
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T) + tail)); }
    // The size passed in does not include the tail, so it is ignored and the unsized delete is
    // used.
    void deallocate(T* block, size_t) { ::operator delete(static_cast<void*>(block)); }

    template <typename U>
    bool operator==(const BlockAllocator<U>& other) const {
        return tail == other.tail;
    }
    template <typename U>
    bool operator!=(const BlockAllocator<U>& other) const {
        return tail != other.tail;
    }

    size_t tail;
};

// Both pointers are advanced by reference, so after one type they stand at the first slot of the
// next, in the record and in the snapshot alike.
template <typename T>
void CollectSlots(ValueSlot*& to, ValueSlot*& from, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++to, ++from) {
        T* value = std::launder(reinterpret_cast<T*>(from->bytes));
        new (to->bytes) T(*value, value->CollectValue());
    }
}
} // namespace

// Works in two passes over `names`: the first counts the values of each type, which gives the
// block's size, and the second builds them in their slots. Both passes must skip the same entries,
// or slots would be left unbuilt. The result is a plain pointer to a record that keeps itself
// alive, so it has to be given to the registry to be freed in the end.
CompactMetricsRecord* CompactMetricsRecord::Create(const std::string& category,
                                                   const MetricLabelsPtr& leadingLabels,
                                                   const MetricLabels& labels,
                                                   DynamicMetricLabelsPtr dynamicLabels,
                                                   const std::unordered_map<std::string, MetricType>& names) {
    // A table holds a few names; past 65535 of one type (none does) the rest are left out.
    constexpr uint16_t kMostOfAType = UINT16_MAX;
    uint16_t counts[4] = {};
    for (const auto& entry : names) {
        // A type outside the four has no group; the check also keeps the index within `counts`.
        if (entry.second >= METRIC_TYPE_COUNTER && entry.second <= METRIC_TYPE_DOUBLE_GAUGE
            && counts[entry.second] < kMostOfAType) {
            ++counts[entry.second];
        }
    }
    const std::string* categoryName = &InternMetricName(category);
    const size_t values = size_t{counts[0]} + counts[1] + counts[2] + counts[3];
    // Must match the layout that Slots and Labels compute: the slots, then the label object, then
    // its packed bytes.
    const size_t tail
        = values * sizeof(ValueSlot) + sizeof(PackedMetricLabels) + PackedMetricLabels::PackedSize(labels);
    const std::shared_ptr<CompactMetricsRecord> owner = std::allocate_shared<CompactMetricsRecord>(
        BlockAllocator<CompactMetricsRecord>(tail), Key(), categoryName, std::move(dynamicLabels), counts);
    CompactMetricsRecord* record = owner.get();
    // First: the record's destructor destroys them.
    PackedMetricLabels* packed = new (record->Labels()) PackedMetricLabels(leadingLabels, labels);
    // By type, each type's values in the table's order.
    ValueSlot* next[4] = {};
    ValueSlot* end[4] = {};
    // Each group starts where the one before ends. Counts of 2, 1, 0 and 1 give starts at slots 0,
    // 2, 3 and 3, and ends at 2, 3, 3 and 4.
    for (int type = 0; type < 4; ++type) {
        next[type] = type == 0 ? record->Slots() : end[type - 1];
        end[type] = next[type] + counts[type];
    }
    for (const auto& [name, type] : names) {
        // A group that is full takes no more, which leaves out the same number of names as the
        // limit in the counting pass did.
        if (type < METRIC_TYPE_COUNTER || type > METRIC_TYPE_DOUBLE_GAUGE || next[type] == end[type]) {
            continue;
        }
        unsigned char* room = (next[type]++)->bytes;
        switch (type) {
            case METRIC_TYPE_COUNTER:
                new (room) Counter(name);
                break;
            case METRIC_TYPE_TIME_COUNTER:
                new (room) TimeCounter(name);
                break;
            case METRIC_TYPE_INT_GAUGE:
                new (room) IntGauge(name);
                break;
            case METRIC_TYPE_DOUBLE_GAUGE:
                new (room) DoubleGauge(name);
                break;
        }
    }
    // The record now holds a share of the block it lives in, so it outlives `owner`, which goes
    // out of scope here. This cycle is broken only by Reclaim.
    record->PackedLabelsShare() = std::shared_ptr<const PackedMetricLabels>(owner, packed);
    return record;
}

const MetricsRecordSnapshot* CompactMetricsRecord::Collect(MetricsSnapshotList& into) {
    // The identity's copy reads the label list, which GetLabels may set.
    std::lock_guard<std::mutex> lock(GetLock());
    const uint32_t counts[4] = {mCounts[0], mCounts[1], mCounts[2], mCounts[3]};
    MetricsRecordSnapshot* snapshot = NewSnapshot(into, counts);
    ValueSlot* to = snapshot->Slots();
    ValueSlot* from = Slots();
    // The snapshot uses the record's own order of types, so each call leaves `from` at the group
    // the next one reads.
    CollectSlots<Counter>(to, from, mCounts[METRIC_TYPE_COUNTER]);
    CollectSlots<TimeCounter>(to, from, mCounts[METRIC_TYPE_TIME_COUNTER]);
    CollectSlots<IntGauge>(to, from, mCounts[METRIC_TYPE_INT_GAUGE]);
    CollectSlots<DoubleGauge>(to, from, mCounts[METRIC_TYPE_DOUBLE_GAUGE]);
    return snapshot;
}

// Gives up only the record's own share. The block stays until the values handed out and the
// snapshots have dropped theirs. The share is moved to a local so that the member is already empty
// when the block is freed, and nothing may touch the record after that.
void CompactMetricsRecord::Reclaim() {
    // Last: without this share the block, this record with it, may go at once.
    const std::shared_ptr<const PackedMetricLabels> share = std::move(PackedLabelsShare());
}

// Chooses the layout by the flag set at construction, so the cast is right only if each subclass
// passes its own value there.
const MetricsRecordSnapshot* RegisteredMetricsRecord::Collect(MetricsSnapshotList& into) {
    return mShared ? static_cast<CompactMetricsRecord*>(this)->Collect(into)
                   : static_cast<MetricsRecord*>(this)->Collect(into);
}

void RegisteredMetricsRecord::Reclaim() {
    if (mShared) {
        static_cast<CompactMetricsRecord*>(this)->Reclaim();
    } else {
        // The cast comes before the delete so that the vectors and values of the full type are
        // destroyed too.
        delete static_cast<MetricsRecord*>(this);
    }
}

ReentrantMetricsRecord::~ReentrantMetricsRecord() {
    if (mRecord != nullptr) {
        // Only marks the record, as a collection may be reading it. Values obtained from it keep
        // working, since they share its block.
        mRecord->MarkDeleted();
    }
}

void ReentrantMetricsRecord::Init(const std::string& category,
                                  const MetricLabelsPtr& leadingLabels,
                                  MetricLabels&& labels,
                                  DynamicMetricLabels& dynamicLabels,
                                  const std::unordered_map<std::string, MetricType>& metricNames) {
    // A second Init replaces the record. Values handed out before stay tied to the old one and do
    // not show up in the new.
    if (mRecord != nullptr) {
        mRecord->MarkDeleted();
    }
    // Values first, publication last: no snapshot ever sees the record half built.
    mRecord = CompactMetricsRecord::Create(category,
                                           leadingLabels,
                                           labels,
                                           WriteMetrics::ShareDynamicLabels(std::move(dynamicLabels)),
                                           metricNames);
    WriteMetrics::GetInstance()->PublishMetricsRecord(mRecord);
}

// Needs an earlier Init: unlike the getters below, it has no fallback for a missing record.
const MetricsRecordIdentity& ReentrantMetricsRecord::Identity() const {
    return *mRecord;
}

// Null when the name is unknown, and also when it belongs to a value of another type, because only
// the counters' slots are searched. The three getters below work the same way.
CounterPtr ReentrantMetricsRecord::GetCounter(const std::string& name) const {
    return mRecord != nullptr ? mRecord->Find<Counter>(METRIC_TYPE_COUNTER, name) : nullptr;
}

TimeCounterPtr ReentrantMetricsRecord::GetTimeCounter(const std::string& name) const {
    return mRecord != nullptr ? mRecord->Find<TimeCounter>(METRIC_TYPE_TIME_COUNTER, name) : nullptr;
}

IntGaugePtr ReentrantMetricsRecord::GetIntGauge(const std::string& name) const {
    return mRecord != nullptr ? mRecord->Find<IntGauge>(METRIC_TYPE_INT_GAUGE, name) : nullptr;
}

DoubleGaugePtr ReentrantMetricsRecord::GetDoubleGauge(const std::string& name) const {
    return mRecord != nullptr ? mRecord->Find<DoubleGauge>(METRIC_TYPE_DOUBLE_GAUGE, name) : nullptr;
}

const MetricLabelsPtr& ReentrantMetricsRecord::GetLabels() const {
    return mRecord != nullptr ? mRecord->GetLabels() : kNoLabels;
}

const DynamicMetricLabelsPtr& ReentrantMetricsRecord::GetDynamicLabels() const {
    return mRecord != nullptr ? mRecord->GetDynamicLabels() : kNoDynamicLabels;
}

} // namespace ferrow
