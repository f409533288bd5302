/*
 * Turns a metric record snapshot, or a host metric given as JSON texts, into one event, and later
 * writes that event out as a MetricEvent. Both ways in fill labels and values and end in
 * CreateKey, which hashes category and labels into the series key. Labels live either as one-byte
 * positions in the record's shared lists or as packed text, and ForEachLabel hides the difference
 * from its callers. Between writes, Merge adds readings up while ShouldSend counts passes;
 * ReadAsMetricEvent then clears the counters and restarts the count.
 */
#include "monitor/metric_models/SelfMonitorMetricEvent.h"

#include <json/json.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <memory>
#include <sstream>

#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "models/SourceBuffer.h"
#include "monitor/MonitorClock.h"
#include "monitor/metric_models/KeyEscape.h"
#include "common/HashUtil.h"
#include "common/JsonUtil.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

namespace {

// strtod rules; 0 when the text holds no number or one out of the range of double.
double ReadDouble(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a value left by an
    // earlier call would otherwise look like an error here.
    errno = 0;
    double value = std::strtod(begin, &end);
    // An end pointer that has not moved means that no number was found. Text after a number is
    // accepted: "12ms" gives 12.
    if (end == begin || errno == ERANGE) {
        return 0.0;
    }
    return value;
}

// Truncation toward zero; negative and not-a-number give 0, beyond the range the maximum.
uint64_t ToCounterValue(double value) {
    // Written as a negated comparison because every comparison with not-a-number is false, so that
    // case lands here too.
    if (!(value > 0.0)) {
        return 0;
    }
    // The limit is 2^64, the first double that uint64_t cannot hold; casting it or anything larger
    // would be undefined behaviour.
    if (value >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(value);
}

// Parses the text under `key` of a plug-in host metric; false (logged) when it is
// missing or does not parse.
bool ParseHostMetricPart(const std::map<std::string, std::string>& metric, const char* key, Json::Value& value) {
    // On failure the caller must not rely on `value`: the constructor either returns or resets it
    // to null.
    auto it = metric.find(key);
    std::string error;
    if (it == metric.end()) {
        error = "missing";
    } else if (!ParseJsonString(it->second, value, error) && error.empty()) {
        error = "invalid json";
    }
    if (!error.empty()) {
        LOG_ERROR(sLogger, ("parse go metric", key)("err", error));
        return false;
    }
    return true;
}

using LabelPairs = std::vector<std::pair<std::string, std::string>>;

// Value lists sorted by name.
template <typename Value>
auto LowerBound(Value* first, Value* last, const std::string& name) {
    // Gives the first entry whose name is not less than `name`, or `last`. The caller still has to
    // compare the names to know whether it is a match.
    return std::lower_bound(
        first, last, name, [](const auto& entry, const std::string& wanted) { return *entry.first < wanted; });
}

uint64_t GaugeBits(double value) {
    // Keeps the exact bit pattern, so that a gauge fits the integer half of a value pair and comes
    // back from GaugeOf unchanged.
    return std::bit_cast<uint64_t>(value);
}

double GaugeOf(uint64_t bits) {
    return std::bit_cast<double>(bits);
}

} // namespace

// Gives a default-constructed event a category to point at, so mCategory is never null.
const std::string& SelfMonitorMetricEvent::NoCategory() {
    static const std::string kNone;
    return kNone;
}

SelfMonitorMetricEvent::SelfMonitorMetricEvent(const MetricsRecordSnapshot& record) {
    Read(record);
}

// Copies the handle on the lists, if there is one, so the positions in the copied event's mLabels
// still have lists to refer to.
SelfMonitorMetricEvent::RecordLabels::RecordLabels(const RecordLabels& other) {
    if (other.mLists) {
        mLists.emplace(*other.mLists);
    }
}

SelfMonitorMetricEvent::RecordLabels& SelfMonitorMetricEvent::RecordLabels::operator=(const RecordLabels& other) {
    // Without this check a self-assignment would reset the very lists it is about to copy from.
    if (this != &other) {
        mLists.reset();
        if (other.mLists) {
            mLists.emplace(*other.mLists);
        }
    }
    return *this;
}

namespace {
// The pairs a reading is assembled in, or a shared series' labels are copied into to
// be written, kept per thread: a metrics pass reads every record on one thread.
LabelPairs& ThreadLabels() {
    // The vector is not shrunk between uses, so entries past the current reading's count are
    // leftovers; users must carry the count or positions themselves. Another use on the same
    // thread overwrites the pairs.
    thread_local LabelPairs labels;
    return labels;
}

// Assigned over the pair already there, so that its texts keep their storage.
void PutLabel(LabelPairs& labels, size_t& count, const std::string& name, const std::string& value) {
    if (count == labels.size()) {
        labels.emplace_back();
    }
    labels[count].first = name;
    labels[count].second = value;
    ++count;
}

void AppendLength(std::string& packed, size_t length) {
    // Stored in the machine's own byte order, which is enough because ReadPacked reads it back in
    // the same process.
    const auto value = static_cast<uint32_t>(length);
    packed.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// The text at `at` of a packed label list, moving `at` past it.
std::string_view ReadPacked(const std::string& packed, size_t& at) {
    uint32_t length = 0;
    // Lengths follow texts of arbitrary size and may be unaligned, hence memcpy instead of a cast.
    // The returned view points into `packed` and ends with its next change.
    std::memcpy(&length, packed.data() + at, sizeof(length));
    const std::string_view text(packed.data() + at + sizeof(length), length);
    at += sizeof(length) + length;
    return text;
}

// Positions are kept in one byte each.
constexpr size_t kMaxSharedLabels = 255;
} // namespace

void SelfMonitorMetricEvent::RecordLabels::CopyFirst(size_t count, LabelPairs& into) const {
    // The walk covers the whole list, but labels after the first `count` are ignored, since they
    // may have been appended after the reading. The lists must be shared, as mLists is
    // dereferenced unchecked.
    size_t copied = 0;
    mLists->ForEachLabel([&](const std::string& name, const std::string& value) {
        if (copied < count) {
            PutLabel(into, copied, name, value);
        }
    });
    // Lists only grow: fewer labels than the reading saw means a fault elsewhere, and
    // the missing ones are written empty rather than read past the list.
    for (; copied < count; ++copied) {
        PutLabel(into, copied, std::string(), std::string());
    }
}

template <typename Visit>
void SelfMonitorMetricEvent::ForEachLabel(Visit&& visit, bool assembled) const {
    if (mRecordLabels.Shared()) {
        auto& labels = ThreadLabels();
        // Copying must reach the highest position used: positions 2 and 0 need the first 3 labels.
        // Reading the bytes as unsigned char keeps positions above 127 from turning negative.
        // `visit` must not use the thread's pairs itself.
        if (!assembled) {
            size_t count = 0;
            for (const unsigned char at : mLabels) {
                count = std::max<size_t>(count, at + 1);
            }
            mRecordLabels.CopyFirst(count, labels);
        }
        for (const unsigned char at : mLabels) {
            visit(std::string_view(labels[at].first), std::string_view(labels[at].second));
        }
        return;
    }
    // Packed form: two reads per label, name and then value, each moving `at` forward until the
    // end of the text.
    for (size_t at = 0; at < mLabels.size();) {
        const std::string_view name = ReadPacked(mLabels, at);
        const std::string_view value = ReadPacked(mLabels, at);
        visit(name, value);
    }
}

void SelfMonitorMetricEvent::SetLabels(const LabelPairs& labels, size_t count, bool share) {
    // A stable insertion sort of the positions of a few pairs.
    thread_local std::vector<uint32_t> order;
    // Sorting positions leaves the pairs in place, which the shared form depends on. The strict
    // comparison keeps equal names in arrival order: names b, a, b give the order 1, 0, 2, and
    // dropping the earlier b leaves 1, 2.
    order.clear();
    for (size_t i = 0; i < count; ++i) {
        size_t j = order.size();
        order.push_back(static_cast<uint32_t>(i));
        for (; j > 0 && labels[order[j]].first < labels[order[j - 1]].first; --j) {
            std::swap(order[j], order[j - 1]);
        }
    }
    // Of the pairs of one name the last wins.
    const auto kept = [&](size_t k) { return k + 1 == count || labels[order[k + 1]].first != labels[order[k]].first; };
    mLabels.clear();
    // More than 255 labels would not fit one-byte positions, so such a reading falls through to
    // the packed form.
    if (share && mRecordLabels.Shared() && count <= kMaxSharedLabels) {
        for (size_t k = 0; k < count; ++k) {
            if (kept(k)) {
                mLabels.push_back(static_cast<char>(order[k]));
            }
        }
        return;
    }
    // Shared() tells readers how to interpret mLabels, so the lists must be let go before packed
    // text is stored.
    mRecordLabels.Reset();
    // An upper bound, as dropped duplicates are counted too. A label "a" with value "xy" takes 4 +
    // 1 + 4 + 2 = 11 bytes.
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) {
        size += 2 * sizeof(uint32_t) + labels[i].first.size() + labels[i].second.size();
    }
    mLabels.reserve(size);
    for (size_t k = 0; k < count; ++k) {
        if (!kept(k)) {
            continue;
        }
        const auto& [name, value] = labels[order[k]];
        AppendLength(mLabels, name.size());
        mLabels.append(name);
        AppendLength(mLabels, value.size());
        mLabels.append(value);
    }
}

void SelfMonitorMetricEvent::Read(const MetricsRecordSnapshot& record) {
    mCategory = &record.GetCategory();
    auto& labels = ThreadLabels();
    size_t count = 0;
    // Drops the previous record's lists first: a record without labels never reaches the Share
    // call below and must not keep them.
    mRecordLabels.Reset();
    record.ForEachLabel([&](const std::string& name, const std::string& value) {
        if (count == 0) {
            // Under the lists' lock, as the snapshot took them from its record.
            mRecordLabels.Share(record);
        }
        PutLabel(labels, count, name, value);
    });
    // Added after the record's own labels, so a dynamic label wins over a list label of the same
    // name. An empty function gives an empty value.
    const DynamicMetricLabelsPtr& dynamicLabels = record.GetDynamicLabels();
    if (dynamicLabels) {
        for (const auto& [name, fn] : *dynamicLabels) {
            PutLabel(labels, count, name, fn ? fn() : std::string());
        }
    }
    // Dynamic labels are values of this reading: those series keep their own copy.
    SetLabels(labels, count, !dynamicLabels || dynamicLabels->empty());

    // Both must be reset together, since mCounterCount marks where the gauges start in mValues.
    // Clearing keeps the allocation for the next record.
    mValues.clear();
    mCounterCount = 0;
    for (const auto& counter : record.GetCounters()) {
        CounterSlot(&counter->GetName())->second = counter->GetValue();
    }
    // Time counters share the counter section, so one with a counter's name replaces that
    // counter's value instead of adding to it.
    for (const auto& counter : record.GetTimeCounters()) {
        CounterSlot(&counter->GetName())->second = counter->GetValue();
    }
    for (const auto& gauge : record.GetIntGauges()) {
        GaugeSlot(&gauge->GetName())->second = GaugeBits(static_cast<double>(gauge->GetValue()));
    }
    for (const auto& gauge : record.GetDoubleGauges()) {
        GaugeSlot(&gauge->GetName())->second = GaugeBits(gauge->GetValue());
    }
    mSendInterval = 1;
    mPassCount = 0;
    // The thread's pairs still hold this reading's labels, so the key is built without copying
    // them from the lists again.
    CreateKey(true);
}

// `name` is a shared copy already (a value's name, or another reading's).
SelfMonitorMetricEvent::Value* SelfMonitorMetricEvent::Slot(const std::string* name, size_t first, size_t last) {
    // Searches [first, last) and inserts a zero value at the sorted place when the name is absent.
    // Insertion may move the storage, so the result is taken from emplace, and a returned pointer
    // holds only until the next insertion.
    Value* const end = mValues.data() + last;
    Value* at = LowerBound(mValues.data() + first, end, *name);
    if (at == end || *at->first != *name) {
        at = &*mValues.emplace(mValues.begin() + (at - mValues.data()), name, 0);
    }
    return at;
}

SelfMonitorMetricEvent::Value* SelfMonitorMetricEvent::CounterSlot(const std::string* name) {
    // Growth of the list is the sign that a counter was inserted. The gauges then moved up by one,
    // so the boundary must follow: with counters a, c and gauge x, adding b moves x from index 2
    // to 3 and the count to 3.
    const size_t size = mValues.size();
    Value* slot = Slot(name, 0, mCounterCount);
    if (mValues.size() != size) {
        ++mCounterCount;
    }
    return slot;
}

SelfMonitorMetricEvent::Value* SelfMonitorMetricEvent::GaugeSlot(const std::string* name) {
    // Starts at the boundary, so a gauge may have the same name as a counter without touching it.
    return Slot(name, mCounterCount, mValues.size());
}

SelfMonitorMetricEvent::SelfMonitorMetricEvent(const std::map<std::string, std::string>& metric) {
    Json::Value labels;
    // Without labels the series cannot be told apart, so the values are not read; the event still
    // gets a category and a key.
    if (!ParseHostMetricPart(metric, kHostMetricLabelsKey, labels)) {
        mCategory = &InternMetricName(METRIC_CATEGORY_UNKNOWN);
        CreateKey();
        return;
    }
    Json::Value counters;
    if (!ParseHostMetricPart(metric, kHostMetricCountersKey, counters)) {
        // A null value fails isObject below, so a bad part is skipped while the others are still
        // used.
        counters = Json::Value();
    }
    Json::Value gauges;
    if (!ParseHostMetricPart(metric, kHostMetricGaugesKey, gauges)) {
        gauges = Json::Value();
    }

    // isObject comes first because isMember may not be called on other JSON types such as arrays
    // or strings.
    if (labels.isObject() && labels.isMember(kHostMetricCategoryLabel)
        && labels[kHostMetricCategoryLabel].isConvertibleTo(Json::stringValue)) {
        mCategory = &InternMetricName(labels[kHostMetricCategoryLabel].asString());
        // Removed so that the category does not appear a second time among the labels.
        labels.removeMember(kHostMetricCategoryLabel);
    } else {
        mCategory = &InternMetricName(METRIC_CATEGORY_UNKNOWN);
        LOG_ERROR(sLogger, ("parse go metric", kHostMetricLabelsKey)("err", "metric_category not found"));
    }
    if (labels.isObject()) {
        MetricLabels pairs;
        for (auto it = labels.begin(); it != labels.end(); ++it) {
            if (it->isString()) {
                pairs.emplace_back(it.name(), it->asString());
            }
        }
        // There are no record lists to refer to here, so the labels are packed. Values that are
        // not strings were left out above.
        SetLabels(pairs, pairs.size(), false);
    }
    if (counters.isObject()) {
        for (auto it = counters.begin(); it != counters.end(); ++it) {
            // Counters are taken from string values: "12.7" gives 12 and "-3" gives 0.
            if (it->isString()) {
                CounterSlot(&InternMetricName(it.name()))->second = ToCounterValue(ReadDouble(it->asString()));
            }
        }
    }
    if (gauges.isObject()) {
        for (auto it = gauges.begin(); it != gauges.end(); ++it) {
            // Gauges may come as numbers or as strings; booleans are left out.
            if (it->isNumeric() && !it->isBool()) {
                GaugeSlot(&InternMetricName(it.name()))->second = GaugeBits(it->asDouble());
            } else if (it->isString()) {
                GaugeSlot(&InternMetricName(it.name()))->second = GaugeBits(ReadDouble(it->asString()));
            }
        }
    }
    CreateKey();
}

void SelfMonitorMetricEvent::WriteSharedLabels(MetricEvent* metric) const {
    const auto& buffer = metric->GetSourceBuffer();
    if (!buffer) {
        return;
    }
    // The texts go straight from the lists into the group's buffer, under the lists'
    // lock; the tags are then set in name order. Kept per thread, as the labels are.
    thread_local std::vector<int32_t> rankAt; // by list position; -1: not written
    thread_local std::vector<std::pair<StringView, StringView>> tags;
    rankAt.clear();
    // Inverts mLabels from name order to list position: positions 2, 0 give rankAt 1, -1, 0. One
    // walk over the lists can then put each text at its sorted place.
    for (size_t rank = 0; rank < mLabels.size(); ++rank) {
        const auto at = static_cast<unsigned char>(mLabels[rank]);
        if (at >= rankAt.size()) {
            rankAt.resize(at + 1, -1);
        }
        rankAt[at] = static_cast<int32_t>(rank);
    }
    tags.assign(mLabels.size(), {});
    // Counts list positions during the walk. Labels appended since the reading lie past rankAt,
    // and dropped duplicates have -1; both are passed over.
    size_t at = 0;
    mRecordLabels.ForEach([&](const std::string& name, const std::string& value) {
        if (at < rankAt.size() && rankAt[at] >= 0) {
            tags[rankAt[at]] = {buffer->CopyString(name), buffer->CopyString(value)};
        }
        ++at;
    });
    for (const auto& [name, value] : tags) {
        metric->SetTagNoCopy(name, value);
    }
}

size_t SelfMonitorMetricEvent::LabelCount() const {
    if (mRecordLabels.Shared()) {
        // One byte per label in this form; packed text has to be walked to count its labels.
        return mLabels.size();
    }
    size_t count = 0;
    ForEachLabel([&count](std::string_view, std::string_view) { ++count; });
    return count;
}

void SelfMonitorMetricEvent::CreateKey(bool assembled) {
    // Names and values are escaped, so that a label value holding ";" or ":" cannot
    // pass for another label set.
    static constexpr char kSeparators[] = ";:";
    // One text per thread, kept: every reading of a pass makes its key.
    thread_local std::string text;
    // Category c with label a = 1 gives "category:c;a:1". Labels arrive sorted by name, so equal
    // label sets give the same key; metric values take no part in it.
    text.assign("category:");
    AppendKeyPart(text, *mCategory, kSeparators);
    ForEachLabel([&](std::string_view name, std::string_view value) {
        text.push_back(';');
        AppendKeyPart(text, name, kSeparators);
        text.push_back(':');
        AppendKeyPart(text, value, kSeparators);
    }, assembled);
    mKey = HashString(text);
    mUpdated = true;
}

void SelfMonitorMetricEvent::SetInterval(int32_t interval) {
    mSendInterval = interval;
    mPassCount = 0;
}

bool SelfMonitorMetricEvent::ShouldSend() {
    // With an interval of 3, two calls return false and the third returns mUpdated. The count is
    // not reset here: it stays at the limit until a write, which is what ShouldDelete looks at.
    ++mPassCount;
    if (mPassCount < mSendInterval) {
        return false;
    }
    return mUpdated;
}

bool SelfMonitorMetricEvent::ShouldDelete() const {
    // Reads the count without advancing it, so it is meaningful after ShouldSend has counted the
    // pass.
    if (mPassCount < mSendInterval) {
        return false;
    }
    return !mUpdated;
}

void SelfMonitorMetricEvent::Merge(const SelfMonitorMetricEvent& other) {
    // A changed interval starts a fresh count; an equal one leaves the progress made so far.
    if (other.mSendInterval != mSendInterval) {
        mSendInterval = other.mSendInterval;
        mPassCount = 0;
    }
    // Counters are increments and add up: 5 and then 3 give 8. Gauges are levels, so the newer one
    // replaces the old. Names new to this event are inserted, and those missing from `other` keep
    // their values.
    for (uint32_t i = 0; i < other.mCounterCount; ++i) {
        CounterSlot(other.mValues[i].first)->second += other.mValues[i].second;
    }
    for (size_t i = other.mCounterCount; i < other.mValues.size(); ++i) {
        GaugeSlot(other.mValues[i].first)->second = other.mValues[i].second;
    }
    mUpdated = true;
}

void SelfMonitorMetricEvent::ReadAsMetricEvent(MetricEvent* metric) {
    metric->SetTimestamp(MonitorNowSeconds());
    // Reserves by the number of kept labels, so that setting the tags need not grow the storage
    // step by step.
    metric->MutableTags().Reserve(LabelCount());
    if (mRecordLabels.Shared()) {
        WriteSharedLabels(metric);
    } else {
        ForEachLabel([metric](std::string_view name, std::string_view value) { metric->SetTag(name, value); });
    }
    metric->SetNameNoCopy(*mCategory); // the shared copy lives until exit
    // The value container has to be set on the event before GetValue can return a pointer to fill.
    metric->SetValue(UntypedMultiDoubleValues(metric));
    auto* values = metric->GetValue<UntypedMultiDoubleValues>();
    values->ReserveValues(mValues.size());
    // Value names are the process-wide copies, which live until exit: not copied.
    for (uint32_t i = 0; i < mCounterCount; ++i) {
        auto& [name, value] = mValues[i];
        values->SetValueNoCopy(*name, {UntypedValueMetricType::MetricTypeCounter, static_cast<double>(value)});
        // The entry stays with value 0, so the next write still reports this counter even if no
        // reading adds to it.
        value = 0;
    }
    for (size_t i = mCounterCount; i < mValues.size(); ++i) {
        const auto& [name, bits] = mValues[i];
        values->SetValueNoCopy(*name, {UntypedValueMetricType::MetricTypeGauge, GaugeOf(bits)});
    }
    // Until a new reading is merged, ShouldSend stays false, and a full interval without one makes
    // ShouldDelete true.
    mUpdated = false;
    mPassCount = 0;
}

std::string SelfMonitorMetricEvent::GetLabel(const std::string& name) const {
    // An absent label and one with an empty value both give an empty text.
    std::string found;
    ForEachLabel([&](std::string_view label, std::string_view value) {
        if (label == name) {
            found.assign(value);
        }
    });
    return found;
}

uint64_t SelfMonitorMetricEvent::GetCounter(const std::string& name) const {
    const Value* end = mValues.data() + mCounterCount;
    const Value* at = LowerBound(mValues.data(), end, name);
    // An absent counter gives 0, the same as one that has just been written out.
    return at != end && *at->first == name ? at->second : 0;
}

double SelfMonitorMetricEvent::GetGauge(const std::string& name) const {
    const Value* end = mValues.data() + mValues.size();
    // The search must start at the boundary: the list as a whole is not sorted, just its two
    // sections.
    const Value* at = LowerBound(mValues.data() + mCounterCount, end, name);
    return at != end && *at->first == name ? GaugeOf(at->second) : 0.0;
}

std::map<std::string, std::string> SelfMonitorMetricEvent::GetLabels() const {
    std::map<std::string, std::string> labels;
    ForEachLabel([&](std::string_view name, std::string_view value) { labels.emplace(name, value); });
    return labels;
}

std::map<std::string, uint64_t> SelfMonitorMetricEvent::GetCounters() const {
    std::map<std::string, uint64_t> counters;
    for (uint32_t i = 0; i < mCounterCount; ++i) {
        counters.emplace(*mValues[i].first, mValues[i].second);
    }
    return counters;
}

std::map<std::string, double> SelfMonitorMetricEvent::GetGauges() const {
    std::map<std::string, double> gauges;
    for (size_t i = mCounterCount; i < mValues.size(); ++i) {
        gauges.emplace(*mValues[i].first, GaugeOf(mValues[i].second));
    }
    return gauges;
}

} // namespace ferrow
