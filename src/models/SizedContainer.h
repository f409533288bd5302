// Key/value containers of views that keep the byte count of their keys and values,
// which the events and groups add to their size estimates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "models/StringView.h"

namespace ferrow {

// Ordered by byte-wise key comparison, keys unique. Replacing a value keeps the
// stored key view. The pairs lie in one sorted array: tag sets are small and copied
// once per batch (the file flusher batches every event alone), which a node per tag
// would turn into an allocation per tag.
class SizedMap {
public:
    using Entry = std::pair<StringView, StringView>;
    using Inner = std::vector<Entry>;

    void Insert(StringView key, StringView value) {
        auto it = LowerBound(key);
        if (it != mInner.end() && it->first == key) {
            mAllocatedSize = mAllocatedSize + value.size() - it->second.size();
            it->second = value;
        } else {
            mAllocatedSize += key.size() + value.size();
            mInner.emplace(it, key, value);
        }
    }
    void Erase(StringView key) {
        auto it = LowerBound(key);
        if (it != mInner.end() && it->first == key) {
            mAllocatedSize -= it->first.size() + it->second.size();
            mInner.erase(it);
        }
    }
    StringView Get(StringView key) const {
        auto it = LowerBound(key);
        return it != mInner.end() && it->first == key ? it->second : StringView();
    }
    bool Has(StringView key) const {
        auto it = LowerBound(key);
        return it != mInner.end() && it->first == key;
    }
    void Clear() {
        mInner.clear();
        mAllocatedSize = 0;
    }
    void Reserve(size_t count) { mInner.reserve(count); }

    size_t Size() const { return mInner.size(); }
    bool Empty() const { return mInner.empty(); }
    // Sum of key and value lengths over all entries.
    size_t DataSize() const { return mAllocatedSize; }
    // The pairs in key order.
    const Inner& GetInner() const { return mInner; }
    Inner::const_iterator begin() const { return mInner.begin(); }
    Inner::const_iterator end() const { return mInner.end(); }

private:
    Inner::iterator LowerBound(StringView key) {
        return std::lower_bound(
            mInner.begin(), mInner.end(), key, [](const Entry& entry, StringView k) { return entry.first < k; });
    }
    Inner::const_iterator LowerBound(StringView key) const {
        return std::lower_bound(
            mInner.begin(), mInner.end(), key, [](const Entry& entry, StringView k) { return entry.first < k; });
    }

    Inner mInner;
    size_t mAllocatedSize = 0;
};

// Insertion-ordered pairs searched linearly (metric labels are few), keys unique.
class SizedVectorTags {
public:
    using Pair = std::pair<StringView, StringView>;
    using Inner = std::vector<Pair>;

    void Insert(StringView key, StringView value) {
        auto it = Find(key);
        if (it != mInner.end()) {
            mAllocatedSize = mAllocatedSize + value.size() - it->second.size();
            it->second = value;
        } else {
            mAllocatedSize += key.size() + value.size();
            mInner.emplace_back(key, value);
        }
    }
    void Erase(StringView key) {
        auto it = Find(key);
        if (it != mInner.end()) {
            mAllocatedSize -= it->first.size() + it->second.size();
            mInner.erase(it);
        }
    }
    StringView Get(StringView key) const {
        auto it = Find(key);
        return it == mInner.end() ? StringView() : it->second;
    }
    bool Has(StringView key) const { return Find(key) != mInner.end(); }
    // Keeps the storage for reuse.
    void Clear() {
        mInner.clear();
        mAllocatedSize = 0;
    }
    // Puts the pairs in byte-wise order of key, then value; the byte count stays.
    void Sort() { std::sort(mInner.begin(), mInner.end()); }

    // In-place editing for processors that rewrite many tags of one sample with a
    // single search each. `Append` takes a key the caller knows to be absent.
    static constexpr size_t npos = static_cast<size_t>(-1);
    size_t IndexOf(StringView key) const {
        auto it = Find(key);
        return it == mInner.end() ? npos : static_cast<size_t>(it - mInner.begin());
    }
    void Append(StringView key, StringView value) {
        mAllocatedSize += key.size() + value.size();
        mInner.emplace_back(key, value);
    }
    void SetValueAt(size_t index, StringView value) {
        mAllocatedSize = mAllocatedSize + value.size() - mInner[index].second.size();
        mInner[index].second = value;
    }
    const Pair& At(size_t index) const { return mInner[index]; }
    void Reserve(size_t count) { mInner.reserve(count); }
    // Drops the pairs for which `remove(pair)` holds, the others keeping their order,
    // and recounts the bytes of what is left.
    template <typename Remove>
    void RemoveIf(Remove&& remove) {
        size_t kept = 0;
        size_t bytes = 0;
        for (size_t i = 0; i < mInner.size(); ++i) {
            if (remove(static_cast<const Pair&>(mInner[i]))) {
                continue;
            }
            bytes += mInner[i].first.size() + mInner[i].second.size();
            if (kept != i) {
                mInner[kept] = mInner[i];
            }
            ++kept;
        }
        mInner.resize(kept);
        mAllocatedSize = bytes;
    }

    size_t Size() const { return mInner.size(); }
    size_t DataSize() const { return mAllocatedSize; }
    const Inner& GetInner() const { return mInner; }
    Inner::const_iterator begin() const { return mInner.begin(); }
    Inner::const_iterator end() const { return mInner.end(); }

private:
    Inner::iterator Find(StringView key) {
        for (auto it = mInner.begin(); it != mInner.end(); ++it) {
            if (it->first == key) {
                return it;
            }
        }
        return mInner.end();
    }
    Inner::const_iterator Find(StringView key) const { return const_cast<SizedVectorTags*>(this)->Find(key); }

    Inner mInner;
    size_t mAllocatedSize = 0;
};

} // namespace ferrow
