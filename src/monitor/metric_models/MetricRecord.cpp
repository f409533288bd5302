#include "monitor/metric_models/MetricRecord.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <unordered_set>

#include "monitor/MetricManager.h"

namespace ferrow {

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
    return &sLocks[(reinterpret_cast<uintptr_t>(record) / alignof(std::max_align_t)) % kLocks];
}
} // namespace

MetricsRecord::MetricsRecord(const std::string* category,
                             MetricLabelsPtr leadingLabels,
                             MetricLabelsPtr labels,
                             DynamicMetricLabelsPtr dynamicLabels)
    : MetricsRecordIdentity(
        category, std::move(leadingLabels), std::move(labels), std::move(dynamicLabels), SetupLockFor(this)) {
}

MetricsRecord::MetricsRecord(const std::string& category,
                             MetricLabelsPtr labels,
                             DynamicMetricLabelsPtr dynamicLabels)
    : MetricsRecord(&InternMetricName(category), nullptr, std::move(labels), std::move(dynamicLabels)) {
}

MetricsRecord::MetricsRecord(const std::string& category,
                             MetricLabelsPtr leadingLabels,
                             MetricLabelsPtr labels,
                             DynamicMetricLabelsPtr dynamicLabels)
    : MetricsRecord(
        &InternMetricName(category), std::move(leadingLabels), std::move(labels), std::move(dynamicLabels)) {
}

const MetricLabelsPtr& MetricsRecordIdentity::GetLabels() const {
    std::lock_guard<std::mutex> lock(*mLock);
    if (mLeadingLabels) {
        // Once, and for good: later labels are appended to the joined list.
        auto joined = std::make_shared<MetricLabels>(*mLeadingLabels);
        if (mLabels) {
            joined->insert(joined->end(), mLabels->begin(), mLabels->end());
        }
        mLabels = std::move(joined);
        mLeadingLabels.reset();
    }
    return mLabels;
}

void MetricsRecordIdentity::AddLabels(const MetricLabels& labels) {
    std::lock_guard<std::mutex> lock(*mLock);
    if (!mLabels) {
        mLabels = std::make_shared<MetricLabels>();
    }
    mLabels->insert(mLabels->end(), labels.begin(), labels.end());
}

MetricLabels MetricsRecordIdentity::CopyLabels() const {
    MetricLabels labels;
    ForEachLabel([&labels](const std::string& name, const std::string& value) { labels.emplace_back(name, value); });
    return labels;
}

namespace {
template <typename T>
std::shared_ptr<T> AppendValue(std::vector<std::shared_ptr<T>>& values, const std::string& name, std::mutex& lock) {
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
static_assert(kFitsSlot<Counter> && kFitsSlot<TimeCounter> && kFitsSlot<IntGauge> && kFitsSlot<DoubleGauge>);

template <typename T>
void PlaceValue(const std::shared_ptr<ValueSlot[]>& block,
                size_t& next,
                const std::string& name,
                std::vector<std::shared_ptr<T>>& values) {
    T* value = new (block[next++].bytes) T(name);
    values.emplace_back(block, value);
}
} // namespace

void MetricsRecord::CreateValues(const std::unordered_map<std::string, MetricType>& names) {
    size_t perType[METRIC_TYPE_DOUBLE_GAUGE + 1] = {};
    for (const auto& entry : names) {
        if (entry.second >= METRIC_TYPE_COUNTER && entry.second <= METRIC_TYPE_DOUBLE_GAUGE) {
            ++perType[entry.second];
        }
    }
    const size_t count = perType[0] + perType[1] + perType[2] + perType[3];
    if (count == 0) {
        return;
    }
    auto block = std::make_shared<ValueSlot[]>(count);
    size_t next = 0;
    std::lock_guard<std::mutex> lock(GetLock());
    mCounters.reserve(mCounters.size() + perType[METRIC_TYPE_COUNTER]);
    mTimeCounters.reserve(mTimeCounters.size() + perType[METRIC_TYPE_TIME_COUNTER]);
    mIntGauges.reserve(mIntGauges.size() + perType[METRIC_TYPE_INT_GAUGE]);
    mDoubleGauges.reserve(mDoubleGauges.size() + perType[METRIC_TYPE_DOUBLE_GAUGE]);
    for (const auto& [name, type] : names) {
        switch (type) {
            case METRIC_TYPE_COUNTER:
                PlaceValue(block, next, name, mCounters);
                break;
            case METRIC_TYPE_TIME_COUNTER:
                PlaceValue(block, next, name, mTimeCounters);
                break;
            case METRIC_TYPE_INT_GAUGE:
                PlaceValue(block, next, name, mIntGauges);
                break;
            case METRIC_TYPE_DOUBLE_GAUGE:
                PlaceValue(block, next, name, mDoubleGauges);
                break;
        }
    }
}

namespace {
static_assert(sizeof(MetricsRecordSnapshot) % alignof(ValueSlot) == 0);
static_assert(sizeof(ValueSlot) == 16);

template <typename T>
void CollectInto(ValueSlot*& next, const std::vector<std::shared_ptr<T>>& live) {
    for (const auto& value : live) {
        new ((next++)->bytes) T(*value, value->CollectValue());
    }
}
} // namespace

MetricsRecordSnapshot::MetricsRecordSnapshot(const MetricsRecordIdentity& identity, const uint32_t (&counts)[4])
    : MetricsRecordIdentity(identity), mCounts{counts[0], counts[1], counts[2], counts[3]} {
}

const MetricsRecordSnapshot* MetricsRecord::Collect(MetricsSnapshotList& into) {
    std::lock_guard<std::mutex> lock(GetLock());
    const uint32_t counts[4] = {static_cast<uint32_t>(mCounters.size()),
                                static_cast<uint32_t>(mTimeCounters.size()),
                                static_cast<uint32_t>(mIntGauges.size()),
                                static_cast<uint32_t>(mDoubleGauges.size())};
    const size_t values = size_t{counts[0]} + counts[1] + counts[2] + counts[3];
    void* room = into.Allocate(sizeof(MetricsRecordSnapshot) + values * sizeof(ValueSlot));
    auto* snapshot = new (room) MetricsRecordSnapshot(*this, counts);
    ValueSlot* next = snapshot->Slots();
    CollectInto(next, mCounters);
    CollectInto(next, mTimeCounters);
    CollectInto(next, mIntGauges);
    CollectInto(next, mDoubleGauges);
    into.PushFront(snapshot);
    return snapshot;
}

struct MetricsSnapshotList::Block {
    Block* next;
    size_t size;
    size_t used;
    // The records follow.
};

namespace {
constexpr size_t kMinBlockBytes = 4096;
} // namespace

MetricsSnapshotList::MetricsSnapshotList(MetricsSnapshotList&& other) noexcept
    : mBlocks(other.mBlocks), mHead(other.mHead), mSizeHint(other.mSizeHint), mUsedBytes(other.mUsedBytes) {
    other.mBlocks = nullptr;
    other.mHead = nullptr;
    other.mUsedBytes = 0;
}

MetricsSnapshotList& MetricsSnapshotList::operator=(MetricsSnapshotList&& other) noexcept {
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

void* MetricsSnapshotList::Allocate(size_t bytes) {
    constexpr size_t kBlockHeader = (sizeof(Block) + 15) / 16 * 16;
    bytes = (bytes + 7) / 8 * 8;
    if (mBlocks == nullptr || mBlocks->size - mBlocks->used < bytes) {
        // The first block as large as the hint says (with the agent's thousands of
        // records, large enough to come from the allocator's page heap rather than its
        // small-object spans); each further one at least as large as all before it, so
        // that a list that outgrows its hint takes few blocks.
        size_t size = mBlocks == nullptr ? mSizeHint + mSizeHint / 8 : 2 * mBlocks->size;
        size = std::max({size, kMinBlockBytes, bytes});
        auto* block = static_cast<Block*>(::operator new(kBlockHeader + size));
        block->next = mBlocks;
        block->size = size;
        block->used = 0;
        mBlocks = block;
    }
    void* room = reinterpret_cast<unsigned char*>(mBlocks) + kBlockHeader + mBlocks->used;
    mBlocks->used += bytes;
    mUsedBytes += bytes;
    return room;
}

void MetricsSnapshotList::PushFront(MetricsRecordSnapshot* record) {
    record->mNext = mHead;
    mHead = record;
}

void MetricsSnapshotList::Clear() {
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
    other.mRecord = nullptr;
    other.mPublished = false;
}

MetricsRecordRef& MetricsRecordRef::operator=(MetricsRecordRef&& other) noexcept {
    if (this != &other) {
        Release();
        mRecord = other.mRecord;
        mPublished = other.mPublished;
        other.mRecord = nullptr;
        other.mPublished = false;
    }
    return *this;
}

void MetricsRecordRef::SetMetricsRecord(MetricsRecord* record, bool published) {
    Release();
    mRecord = record;
    mPublished = published;
}

void MetricsRecordRef::Release() {
    if (mRecord == nullptr) {
        return;
    }
    if (mPublished) {
        mRecord->MarkDeleted();
    } else {
        delete mRecord;
    }
    mRecord = nullptr;
    mPublished = false;
}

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
    if (mRecord) {
        mRecord->AddLabels(labels);
    }
}

namespace {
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

void ReentrantMetricsRecord::Init(const std::string& category,
                                  const MetricLabelsPtr& leadingLabels,
                                  MetricLabels&& labels,
                                  DynamicMetricLabels& dynamicLabels,
                                  const std::unordered_map<std::string, MetricType>& metricNames) {
    // Values first, publication last: no snapshot ever sees the record half built.
    WriteMetrics::GetInstance()->PrepareMetricsRecordRef(
        mMetricsRecordRef, category, leadingLabels, std::move(labels), std::move(dynamicLabels));
    mMetricsRecordRef->CreateValues(metricNames);
    WriteMetrics::GetInstance()->CommitMetricsRecordRef(mMetricsRecordRef);
}

namespace {
// The lists are complete once Init returned and never change afterwards.
template <typename T>
std::shared_ptr<T> FindValue(const std::vector<std::shared_ptr<T>>& values, const std::string& name) {
    for (const auto& value : values) {
        if (value->GetName() == name) {
            return value;
        }
    }
    return nullptr;
}
} // namespace

CounterPtr ReentrantMetricsRecord::GetCounter(const std::string& name) const {
    return mMetricsRecordRef.IsBound() ? FindValue(mMetricsRecordRef->GetCounters(), name) : nullptr;
}

TimeCounterPtr ReentrantMetricsRecord::GetTimeCounter(const std::string& name) const {
    return mMetricsRecordRef.IsBound() ? FindValue(mMetricsRecordRef->GetTimeCounters(), name) : nullptr;
}

IntGaugePtr ReentrantMetricsRecord::GetIntGauge(const std::string& name) const {
    return mMetricsRecordRef.IsBound() ? FindValue(mMetricsRecordRef->GetIntGauges(), name) : nullptr;
}

DoubleGaugePtr ReentrantMetricsRecord::GetDoubleGauge(const std::string& name) const {
    return mMetricsRecordRef.IsBound() ? FindValue(mMetricsRecordRef->GetDoubleGauges(), name) : nullptr;
}

} // namespace ferrow
