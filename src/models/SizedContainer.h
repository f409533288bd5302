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
// stored key view.
class SizedMap {
public:
    using Inner = std::map<StringView, StringView>;

    void Insert(StringView key, StringView value) {
        auto it = mInner.find(key);
        if (it != mInner.end()) {
            mAllocatedSize = mAllocatedSize + value.size() - it->second.size();
            it->second = value;
        } else {
            mAllocatedSize += key.size() + value.size();
            mInner.emplace(key, value);
        }
    }
    void Erase(StringView key) {
        auto it = mInner.find(key);
        if (it != mInner.end()) {
            mAllocatedSize -= it->first.size() + it->second.size();
            mInner.erase(it);
        }
    }
    StringView Get(StringView key) const {
        auto it = mInner.find(key);
        return it == mInner.end() ? StringView() : it->second;
    }
    bool Has(StringView key) const { return mInner.find(key) != mInner.end(); }
    void Clear() {
        mInner.clear();
        mAllocatedSize = 0;
    }

    size_t Size() const { return mInner.size(); }
    bool Empty() const { return mInner.empty(); }
    // Sum of key and value lengths over all entries.
    size_t DataSize() const { return mAllocatedSize; }
    const Inner& GetInner() const { return mInner; }
    Inner::const_iterator begin() const { return mInner.begin(); }
    Inner::const_iterator end() const { return mInner.end(); }

private:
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
