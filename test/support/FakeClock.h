// A clock that tests set by hand, for components that take their time source as a
// callable. Safe to read from several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace ferrow::test {

class FakeClock {
public:
    explicit FakeClock(int64_t now = 0) : mNow(now) {}

    int64_t Now() const { return mNow.load(); }
    void Set(int64_t now) { mNow.store(now); }
    void Advance(int64_t delta) { mNow.fetch_add(delta); }

    // A callable reading this clock; the clock must outlive it.
    std::function<int64_t()> AsFunction() const {
        return [this] { return Now(); };
    }

private:
    std::atomic<int64_t> mNow;
};

} // namespace ferrow::test
