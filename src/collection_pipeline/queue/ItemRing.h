// A first-in first-out sequence of queue items in one growable ring of slots. Once the
// ring has room, pushing and popping allocate nothing; a deque would free and take a
// block every few dozen items of steady traffic. Grows by doubling; never shrinks.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace ferrow {

template <typename T>
class ItemRing {
public:
    explicit ItemRing(size_t room = 0) : mSlots(room) {}

    bool empty() const { return mSize == 0; }
    size_t size() const { return mSize; }

    // The i-th item from the oldest; i below size().
    T& operator[](size_t i) { return mSlots[Slot(i)]; }
    const T& operator[](size_t i) const { return mSlots[Slot(i)]; }
    T& front() { return mSlots[mHead]; }

    void push_back(T&& item) {
        if (mSize == mSlots.size()) {
            Grow();
        }
        mSlots[Slot(mSize)] = std::move(item);
        ++mSize;
    }

    // Leaves the oldest slot as a moved-from T; call on a non-empty ring.
    void pop_front() {
        mSlots[mHead] = T();
        mHead = mHead + 1 == mSlots.size() ? 0 : mHead + 1;
        --mSize;
    }

    void clear() {
        while (!empty()) {
            pop_front();
        }
        mHead = 0;
    }

private:
    size_t Slot(size_t i) const {
        const size_t slot = mHead + i;
        return slot < mSlots.size() ? slot : slot - mSlots.size();
    }

    void Grow() {
        std::vector<T> slots(mSlots.empty() ? 8 : mSlots.size() * 2);
        for (size_t i = 0; i < mSize; ++i) {
            slots[i] = std::move(mSlots[Slot(i)]);
        }
        mSlots = std::move(slots);
        mHead = 0;
    }

    std::vector<T> mSlots;
    size_t mHead = 0;
    size_t mSize = 0;
};

} // namespace ferrow
