/*
 * Reads and edits one label set through either of two stores: while mMetricEvent is set, lookups,
 * changes and iteration go to that event's tags, otherwise to the name-sorted map. The std::string
 * forms of get, set and remove forward to the view forms, so the choice of store is made there.
 * Labels owned before a bind stay in the map but are hidden by it. The event must outlive the
 * binding, since only its pointer is kept.
 */
#include "prometheus/labels/Labels.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace ferrow {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

// Carries h from one text to the next; the closing 0xff keeps the boundaries in the hash, so
// "ab","c" (61 62 ff 63 ff) differs from "a","bc" (61 ff 62 63 ff). The unsigned cast stops bytes
// above 0x7f from sign-extending into the high bits.
inline void HashBytes(uint64_t& h, StringView bytes) {
    for (char c : bytes) {
        h = (h ^ static_cast<unsigned char>(c)) * kFnvPrime;
    }
    h = (h ^ 0xffU) * kFnvPrime;
}

using LabelPair = std::pair<StringView, StringView>;

// Hashes pairs already sorted by name.
uint64_t HashSorted(const LabelPair* begin, const LabelPair* end) {
    uint64_t h = kFnvOffsetBasis;
    for (const LabelPair* it = begin; it != end; ++it) {
        HashBytes(h, it->first);
        HashBytes(h, it->second);
    }
    return h;
}

} // namespace

Labels& Labels::operator=(const Labels& other) {
    if (this != &other) {
        mLabels = other.mLabels;
        // Ends this set's own binding too, so later writes no longer reach the event it was bound
        // to.
        mMetricEvent = nullptr;
    }
    return *this;
}

Labels::Labels(Labels&& other) noexcept : mLabels(std::move(other.mLabels)), mMetricEvent(other.mMetricEvent) {
    // A moved-from map may hold anything valid, so it is emptied explicitly.
    other.mLabels.clear();
    other.mMetricEvent = nullptr;
}

Labels& Labels::operator=(Labels&& other) noexcept {
    if (this != &other) {
        mLabels = std::move(other.mLabels);
        mMetricEvent = other.mMetricEvent;
        other.mLabels.clear();
        other.mMetricEvent = nullptr;
    }
    return *this;
}

size_t Labels::Count() const {
    return mMetricEvent != nullptr ? mMetricEvent->GetTags().Size() : mLabels.size();
}

std::string Labels::Get(const std::string& name) const {
    return std::string(GetView(name));
}

StringView Labels::GetView(StringView name) const {
    if (mMetricEvent != nullptr) {
        return mMetricEvent->GetTag(name);
    }
    auto it = mLabels.find(name);
    return it == mLabels.end() ? StringView() : StringView(it->second);
}

void Labels::Set(const std::string& name, const std::string& value) {
    SetView(name, value);
}

void Labels::SetView(StringView name, StringView value) {
    if (mMetricEvent != nullptr) {
        mMetricEvent->SetTag(name, value);
        return;
    }
    auto it = mLabels.find(name);
    if (it != mLabels.end()) {
        it->second.assign(value.data(), value.size());
    } else {
        mLabels.emplace(std::string(name), std::string(value));
    }
}

void Labels::Remove(const std::string& name) {
    RemoveView(name);
}

void Labels::RemoveView(StringView name) {
    if (mMetricEvent != nullptr) {
        mMetricEvent->DelTag(name);
        return;
    }
    auto it = mLabels.find(name);
    if (it != mLabels.end()) {
        mLabels.erase(it);
    }
}

void Labels::ForEach(const std::function<void(const std::string&, const std::string&)>& fn) const {
    if (mMetricEvent != nullptr) {
        for (const auto& tag : mMetricEvent->GetTags()) {
            // These strings are temporaries: fn may use its references only during the call.
            fn(std::string(tag.first), std::string(tag.second));
        }
        return;
    }
    for (const auto& label : mLabels) {
        fn(label.first, label.second);
    }
}

void Labels::BindMetric(MetricEvent* event) {
    mMetricEvent = event;
    // The name's bytes outlive the event by the event's own contract and the key is
    // static, so the tag needs no copy.
    event->SetTagNoCopy(kMetricNameLabel, event->GetName());
}

void Labels::DropMetaLabels() {
    if (mMetricEvent != nullptr) {
        return;
    }
    // Sorted order puts the prefixed names in one run: with "__address__", "__meta_a", "__meta_b"
    // and "job", erasing starts at "__meta_a" and stops at "job".
    auto it = mLabels.lower_bound(kMetaLabelPrefix);
    while (it != mLabels.end() && StringView(it->first).starts_with(kMetaLabelPrefix)) {
        it = mLabels.erase(it);
    }
}

uint64_t Labels::Hash() const {
    if (mMetricEvent == nullptr) {
        uint64_t h = kFnvOffsetBasis;
        for (const auto& label : mLabels) {
            HashBytes(h, label.first);
            HashBytes(h, label.second);
        }
        return h;
    }
    // Tags keep insertion order: sort views of them, on the stack for usual sizes.
    const auto& tags = mMetricEvent->GetTags().GetInner();
    constexpr size_t kInline = 32;
    std::array<LabelPair, kInline> inlinePairs;
    std::vector<LabelPair> heapPairs;
    LabelPair* pairs = inlinePairs.data();
    // The copy below needs room for every tag, so a 33rd moves the views to the heap.
    if (tags.size() > kInline) {
        heapPairs.resize(tags.size());
        pairs = heapPairs.data();
    }
    std::copy(tags.begin(), tags.end(), pairs);
    // This order must match the map's, or equal sets would hash differently; only the views move,
    // not the tags.
    std::sort(pairs, pairs + tags.size(), [](const LabelPair& a, const LabelPair& b) { return a.first < b.first; });
    return HashSorted(pairs, pairs + tags.size());
}

} // namespace ferrow
