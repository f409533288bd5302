// A set of 64-bit keys in one array (open addressing, linear probing, deletion by
// shifting back): a lookup reads one or two neighbouring slots rather than a bucket and
// a node somewhere else in the heap. The file input asks such a set of event keys for
// every inotify record and every event it queues or takes; with ten thousand files a
// node-based set missed the cache for nearly each of them. Keys are spread already
// (hashes): the slot is the key's low bits after one multiply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ferrow {

class FlatKeySet {
public:
    // True when the key was not there.
    bool Insert(int64_t key) {
        if (key == kEmpty) {
            const bool inserted = !mHasEmptyKey;
            mHasEmptyKey = true;
            return inserted;
        }
        if ((mCount + 1) * 2 > mSlots.size()) {
            Grow();
        }
        size_t slot = SlotOf(key);
        while (mSlots[slot] != kEmpty) {
            if (mSlots[slot] == key) {
                return false;
            }
            slot = (slot + 1) & mMask;
        }
        mSlots[slot] = key;
        ++mCount;
        return true;
    }

    bool Contains(int64_t key) const {
        if (key == kEmpty) {
            return mHasEmptyKey;
        }
        if (mCount == 0) {
            return false;
        }
        for (size_t slot = SlotOf(key); mSlots[slot] != kEmpty; slot = (slot + 1) & mMask) {
            if (mSlots[slot] == key) {
                return true;
            }
        }
        return false;
    }

    // found[i] = Contains(keys[i]), `found` as long as `keys`. The slot of a key a little
    // ahead is fetched while one is probed: an inotify read asks for thousands of keys
    // at once, and a set shared with the rest of the core's work is seldom in cache.
    void ContainsEach(std::span<const int64_t> keys, std::span<uint8_t> found) const {
        constexpr size_t kAhead = 8;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (mCount != 0 && i + kAhead < keys.size()) {
                __builtin_prefetch(&mSlots[SlotOf(keys[i + kAhead])]);
            }
            found[i] = Contains(keys[i]) ? 1 : 0;
        }
    }

    // True when the key was there.
    bool Erase(int64_t key) {
        if (key == kEmpty) {
            const bool erased = mHasEmptyKey;
            mHasEmptyKey = false;
            return erased;
        }
        if (mCount == 0) {
            return false;
        }
        size_t slot = SlotOf(key);
        while (mSlots[slot] != key) {
            if (mSlots[slot] == kEmpty) {
                return false;
            }
            slot = (slot + 1) & mMask;
        }
        // Every key after the hole that would not be found past it moves into it.
        size_t hole = slot;
        for (size_t next = (hole + 1) & mMask; mSlots[next] != kEmpty; next = (next + 1) & mMask) {
            const size_t home = SlotOf(mSlots[next]);
            if (((next - home) & mMask) >= ((next - hole) & mMask)) {
                mSlots[hole] = mSlots[next];
                hole = next;
            }
        }
        mSlots[hole] = kEmpty;
        --mCount;
        return true;
    }

    size_t Size() const { return mCount + (mHasEmptyKey ? 1 : 0); }
    bool Empty() const { return Size() == 0; }

private:
    static constexpr int64_t kEmpty = 0;
    static constexpr size_t kFirstSlots = 64;

    size_t SlotOf(int64_t key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9e3779b97f4a7c15ULL) >> mShift) & mMask;
    }

    void Grow() {
        std::vector<int64_t> old;
        old.swap(mSlots);
        const size_t slots = old.empty() ? kFirstSlots : old.size() * 2;
        mSlots.assign(slots, kEmpty);
        mMask = slots - 1;
        mShift = 64;
        for (size_t n = slots; n > 1; n >>= 1) {
            --mShift;
        }
        mCount = 0;
        for (const int64_t key : old) {
            if (key != kEmpty) {
                size_t slot = SlotOf(key);
                while (mSlots[slot] != kEmpty) {
                    slot = (slot + 1) & mMask;
                }
                mSlots[slot] = key;
                ++mCount;
            }
        }
    }

    std::vector<int64_t> mSlots;
    size_t mMask = 0;
    unsigned mShift = 64;
    size_t mCount = 0;
    bool mHasEmptyKey = false;
};

} // namespace ferrow
