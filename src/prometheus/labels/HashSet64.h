// The 64-bit hashes seen in one scrape (series, metric names): open addressing over
// one array, linear probing, at most half full, so that an insert costs no allocation
// once the array has grown. Clear keeps the array for the next scrape, but lets go of
// one much larger than the last scrape needed. Not thread-safe: one per thread or scrape.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ferrow {

class HashSet64 {
public:
    // False when the hash was there already.
    bool Insert(uint64_t hash) {
        // 0 marks a free slot.
        hash = hash == 0 ? 1 : hash;
        if ((mCount + 1) * 2 > mSlots.size()) {
            Grow();
        }
        const size_t mask = mSlots.size() - 1;
        for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
            if (mSlots[i] == hash) {
                return false;
            }
            if (mSlots[i] == 0) {
                mSlots[i] = hash;
                ++mCount;
                return true;
            }
        }
    }

    void Clear() {
        if (mSlots.size() > kKeptSlots && mSlots.size() > mCount * 8) {
            mSlots = std::vector<uint64_t>();
        } else {
            std::fill(mSlots.begin(), mSlots.end(), 0);
        }
        mCount = 0;
    }

    size_t Size() const { return mCount; }

private:
    static constexpr size_t kKeptSlots = 4096;

    void Grow() {
        std::vector<uint64_t> old;
        old.swap(mSlots);
        mSlots.assign(std::max<size_t>(old.size() * 2, 64), 0);
        mCount = 0;
        for (uint64_t hash : old) {
            if (hash != 0) {
                Insert(hash);
            }
        }
    }

    std::vector<uint64_t> mSlots;
    size_t mCount = 0;
};

} // namespace ferrow
