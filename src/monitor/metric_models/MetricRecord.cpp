#include "monitor/metric_models/MetricRecord.h"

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
    : mCategory(category),
      mLeadingLabels(std::move(leadingLabels)),
      mLabels(std::move(labels)),
      mDynamicLabels(std::move(dynamicLabels)),
      mSetupLock(SetupLockFor(this)) {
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

const MetricLabelsPtr& MetricsRecord::GetLabels() const {
    std::lock_guard<std::mutex> lock(*mSetupLock);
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
    return AppendValue(mCounters, name, *mSetupLock);
}

TimeCounterPtr MetricsRecord::CreateTimeCounter(const std::string& name) {
    return AppendValue(mTimeCounters, name, *mSetupLock);
}

IntGaugePtr MetricsRecord::CreateIntGauge(const std::string& name) {
    return AppendValue(mIntGauges, name, *mSetupLock);
}

DoubleGaugePtr MetricsRecord::CreateDoubleGauge(const std::string& name) {
    return AppendValue(mDoubleGauges, name, *mSetupLock);
}

namespace {
// Room for any one value type: every type is an atomic word and a name pointer, and
// all are trivially destructible, so the block needs no destructor calls.
struct alignas(8) ValueSlot {
    std::byte bytes[16];
};
template <typename T>
constexpr bool kFitsSlot = sizeof(T) <= sizeof(ValueSlot) && alignof(T) <= alignof(ValueSlot)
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
    std::lock_guard<std::mutex> lock(*mSetupLock);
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

void MetricsRecord::AddLabels(const MetricLabels& labels) {
    std::lock_guard<std::mutex> lock(*mSetupLock);
    if (!mLabels) {
        mLabels = std::make_shared<MetricLabels>();
    }
    mLabels->insert(mLabels->end(), labels.begin(), labels.end());
}

MetricLabels MetricsRecord::CopyLabels() const {
    MetricLabels labels;
    ForEachLabel([&labels](const std::string& name, const std::string& value) { labels.emplace_back(name, value); });
    return labels;
}

namespace {
// The snapshot's copy of each live value, in one block with the others.
template <typename T>
void CollectInto(const std::shared_ptr<ValueSlot[]>& block,
                 size_t& next,
                 const std::vector<std::shared_ptr<T>>& live,
                 std::vector<std::shared_ptr<T>>& snapshot) {
    snapshot.reserve(live.size());
    for (const auto& value : live) {
        T* copy = new (block[next++].bytes) T(*value, value->CollectValue());
        snapshot.emplace_back(block, copy);
    }
}
} // namespace

MetricsRecord* MetricsRecord::Collect() {
    std::lock_guard<std::mutex> lock(*mSetupLock);
    auto* snapshot = new MetricsRecord(mCategory, mLeadingLabels, mLabels, mDynamicLabels);
    snapshot->mSetupLock = mSetupLock;
    const size_t count = mCounters.size() + mTimeCounters.size() + mIntGauges.size() + mDoubleGauges.size();
    if (count == 0) {
        return snapshot;
    }
    // One allocation for all the copies: a pass snapshots every record of the agent.
    auto block = std::make_shared<ValueSlot[]>(count);
    size_t next = 0;
    CollectInto(block, next, mCounters, snapshot->mCounters);
    CollectInto(block, next, mTimeCounters, snapshot->mTimeCounters);
    CollectInto(block, next, mIntGauges, snapshot->mIntGauges);
    CollectInto(block, next, mDoubleGauges, snapshot->mDoubleGauges);
    return snapshot;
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
