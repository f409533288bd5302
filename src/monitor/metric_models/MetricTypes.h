// The metric values every component counts its work in: counters, time counters and
// gauges, each one atomic, updated lock-free from any thread through a shared pointer
// while the registry collects them. Included widely: keep it light.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ferrow {

// Value names come from a small fixed set; each value keeps a pointer to the one
// process-wide copy of its name, so that values and their snapshots copy no text.
// Thread-safe; the copies live until exit.
const std::string& InternMetricName(const std::string& name);

// Hot values sit on a cache line of their own, so that threads updating different
// values of one record do not fight over a line. The padding is the record's to
// give (MakeLineValue): snapshots and values updated by one thread at a time go
// without it.
inline constexpr std::size_t kMetricValueAlignment = 64;

// A count that only grows between collections; Collect hands the count over and
// restarts the live value from 0.
class Counter {
public:
    explicit Counter(const std::string& name, uint64_t value = 0) : mValue(value), mName(&InternMetricName(name)) {}

    const std::string& GetName() const { return *mName; }
    uint64_t GetValue() const { return mValue.load(); }
    void Add(uint64_t amount) { mValue.fetch_add(amount); }
    std::shared_ptr<Counter> Collect() { return std::make_shared<Counter>(*this, CollectValue()); }
    // The value Collect hands over.
    uint64_t CollectValue() { return mValue.exchange(0); }
    // A value of the same name.
    Counter(const Counter& named, uint64_t value) : mValue(value), mName(named.mName) {}

private:
    std::atomic<uint64_t> mValue;
    const std::string* mName;
};

// Accumulated time in nanoseconds, read out in whole milliseconds.
class TimeCounter {
public:
    explicit TimeCounter(const std::string& name, uint64_t nanoseconds = 0)
        : mValue(nanoseconds), mName(&InternMetricName(name)) {}

    const std::string& GetName() const { return *mName; }
    // Whole milliseconds of the stored nanoseconds (truncating).
    uint64_t GetValue() const { return mValue.load() / 1000000; }
    void Add(std::chrono::nanoseconds duration) { mValue.fetch_add(static_cast<uint64_t>(duration.count())); }
    // The new object holds the nanoseconds; the live value restarts from 0.
    std::shared_ptr<TimeCounter> Collect() { return std::make_shared<TimeCounter>(*this, CollectValue()); }
    uint64_t CollectValue() { return mValue.exchange(0); }
    TimeCounter(const TimeCounter& named, uint64_t nanoseconds) : mValue(nanoseconds), mName(named.mName) {}

private:
    std::atomic<uint64_t> mValue;
    const std::string* mName;
};

// A level that goes up and down; callers subtract only what they added before.
class IntGauge {
public:
    explicit IntGauge(const std::string& name, uint64_t value = 0) : mValue(value), mName(&InternMetricName(name)) {}

    const std::string& GetName() const { return *mName; }
    uint64_t GetValue() const { return mValue.load(); }
    void Set(uint64_t value) { mValue.store(value); }
    void Add(uint64_t amount) { mValue.fetch_add(amount); }
    void Sub(uint64_t amount) { mValue.fetch_sub(amount); }
    // The collected copy holds the current value; the live gauge is unchanged.
    std::shared_ptr<IntGauge> Collect() const { return std::make_shared<IntGauge>(*this, CollectValue()); }
    uint64_t CollectValue() const { return mValue.load(); }
    IntGauge(const IntGauge& named, uint64_t value) : mValue(value), mName(named.mName) {}

private:
    std::atomic<uint64_t> mValue;
    const std::string* mName;
};

// A level such as a ratio or a CPU share; only Gauge<double> is used.
template <typename T>
class Gauge {
public:
    explicit Gauge(const std::string& name, T value = T()) : mValue(value), mName(&InternMetricName(name)) {}

    const std::string& GetName() const { return *mName; }
    T GetValue() const { return mValue.load(); }
    void Set(T value) { mValue.store(value); }
    std::shared_ptr<Gauge<T>> Collect() const { return std::make_shared<Gauge<T>>(*this, CollectValue()); }
    T CollectValue() const { return mValue.load(); }
    Gauge(const Gauge& named, T value) : mValue(value), mName(named.mName) {}

private:
    std::atomic<T> mValue;
    const std::string* mName;
};

// A value on a cache line of its own (the object and its reference count in one
// allocation, the value at the start of its line).
template <typename T>
std::shared_ptr<T> MakeLineValue(const std::string& name) {
    struct alignas(kMetricValueAlignment) Line {
        explicit Line(const std::string& n) : value(n) {}
        T value;
    };
    auto line = std::make_shared<Line>(name);
    return std::shared_ptr<T>(line, &line->value);
}

using DoubleGauge = Gauge<double>;
using CounterPtr = std::shared_ptr<Counter>;
using TimeCounterPtr = std::shared_ptr<TimeCounter>;
using IntGaugePtr = std::shared_ptr<IntGauge>;
using DoubleGaugePtr = std::shared_ptr<DoubleGauge>;

// Updates through a value pointer that may be empty: a component whose metrics were
// not set up still runs, and the update changes nothing.
inline void AddCounter(const CounterPtr& counter, uint64_t amount) {
    if (counter) {
        counter->Add(amount);
    }
}
inline void AddTimeCounter(const TimeCounterPtr& counter, std::chrono::nanoseconds duration) {
    if (counter) {
        counter->Add(duration);
    }
}
inline void SetIntGauge(const IntGaugePtr& gauge, uint64_t value) {
    if (gauge) {
        gauge->Set(value);
    }
}
inline void AddIntGauge(const IntGaugePtr& gauge, uint64_t amount) {
    if (gauge) {
        gauge->Add(amount);
    }
}
inline void SubIntGauge(const IntGaugePtr& gauge, uint64_t amount) {
    if (gauge) {
        gauge->Sub(amount);
    }
}
inline void SetDoubleGauge(const DoubleGaugePtr& gauge, double value) {
    if (gauge) {
        gauge->Set(value);
    }
}

// Ordered (key, value) pairs in insertion order; duplicate keys are allowed.
using MetricLabels = std::vector<std::pair<std::string, std::string>>;
using MetricLabelsPtr = std::shared_ptr<MetricLabels>;
// (key, function) pairs; the function gives the label's value at the moment of reporting.
using DynamicMetricLabels = std::vector<std::pair<std::string, std::function<std::string()>>>;
using DynamicMetricLabelsPtr = std::shared_ptr<DynamicMetricLabels>;

// Code of a value type in a metric-name table; other codes may reach it and create nothing.
enum MetricType : int32_t {
    METRIC_TYPE_COUNTER = 0,
    METRIC_TYPE_TIME_COUNTER = 1,
    METRIC_TYPE_INT_GAUGE = 2,
    METRIC_TYPE_DOUBLE_GAUGE = 3,
};

} // namespace ferrow
