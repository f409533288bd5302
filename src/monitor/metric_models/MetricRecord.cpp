#include "monitor/metric_models/MetricRecord.h"

#include "monitor/MetricManager.h"

namespace ferrow {

MetricsRecord::MetricsRecord(const std::string& category,
                             MetricLabelsPtr labels,
                             DynamicMetricLabelsPtr dynamicLabels)
    : mCategory(category),
      mLabels(std::move(labels)),
      mDynamicLabels(std::move(dynamicLabels)),
      mSetupLock(std::make_shared<std::mutex>()) {
}

namespace {
template <typename T>
std::shared_ptr<T> AppendValue(std::vector<std::shared_ptr<T>>& values, const std::string& name, std::mutex& lock) {
    auto value = std::make_shared<T>(name);
    std::lock_guard<std::mutex> guard(lock);
    values.push_back(value);
    return value;
}

template <typename T>
void CollectValues(const std::vector<std::shared_ptr<T>>& live, std::vector<std::shared_ptr<T>>& snapshot) {
    snapshot.reserve(live.size());
    for (const auto& value : live) {
        snapshot.push_back(value->Collect());
    }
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

void MetricsRecord::AddLabels(const MetricLabels& labels) {
    std::lock_guard<std::mutex> lock(*mSetupLock);
    if (!mLabels) {
        mLabels = std::make_shared<MetricLabels>();
    }
    mLabels->insert(mLabels->end(), labels.begin(), labels.end());
}

MetricLabels MetricsRecord::CopyLabels() const {
    std::lock_guard<std::mutex> lock(*mSetupLock);
    return mLabels ? *mLabels : MetricLabels();
}

MetricsRecord* MetricsRecord::Collect() {
    auto* snapshot = new MetricsRecord(mCategory, mLabels, mDynamicLabels);
    snapshot->mSetupLock = mSetupLock;
    std::lock_guard<std::mutex> lock(*mSetupLock);
    CollectValues(mCounters, snapshot->mCounters);
    CollectValues(mTimeCounters, snapshot->mTimeCounters);
    CollectValues(mIntGauges, snapshot->mIntGauges);
    CollectValues(mDoubleGauges, snapshot->mDoubleGauges);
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
                                  MetricLabels&& labels,
                                  DynamicMetricLabels& dynamicLabels,
                                  const std::unordered_map<std::string, MetricType>& metricNames) {
    // Values first, publication last: no snapshot ever sees the record half built.
    WriteMetrics::GetInstance()->PrepareMetricsRecordRef(
        mMetricsRecordRef, category, std::move(labels), std::move(dynamicLabels));
    for (const auto& [name, type] : metricNames) {
        switch (type) {
            case METRIC_TYPE_COUNTER:
                mCounters[name] = mMetricsRecordRef.CreateCounter(name);
                break;
            case METRIC_TYPE_TIME_COUNTER:
                mTimeCounters[name] = mMetricsRecordRef.CreateTimeCounter(name);
                break;
            case METRIC_TYPE_INT_GAUGE:
                mIntGauges[name] = mMetricsRecordRef.CreateIntGauge(name);
                break;
            case METRIC_TYPE_DOUBLE_GAUGE:
                mDoubleGauges[name] = mMetricsRecordRef.CreateDoubleGauge(name);
                break;
        }
    }
    WriteMetrics::GetInstance()->CommitMetricsRecordRef(mMetricsRecordRef);
}

namespace {
template <typename Map>
typename Map::mapped_type FindValue(const Map& values, const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? nullptr : it->second;
}
} // namespace

CounterPtr ReentrantMetricsRecord::GetCounter(const std::string& name) const {
    return FindValue(mCounters, name);
}

TimeCounterPtr ReentrantMetricsRecord::GetTimeCounter(const std::string& name) const {
    return FindValue(mTimeCounters, name);
}

IntGaugePtr ReentrantMetricsRecord::GetIntGauge(const std::string& name) const {
    return FindValue(mIntGauges, name);
}

DoubleGaugePtr ReentrantMetricsRecord::GetDoubleGauge(const std::string& name) const {
    return FindValue(mDoubleGauges, name);
}

} // namespace ferrow
