/*
 * Checks that SpinLock fits in one byte and keeps four threads from losing each other's updates.
 */
#include "common/SpinLock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace ferrow {

TEST(SpinLockTest, SerialisesWriters) {
    static_assert(sizeof(SpinLock) == 1);
    SpinLock lock;
    int64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // The counter is not atomic, so without the guard increments could be lost and the
                // total miss 80000.
                std::lock_guard<SpinLock> guard(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(80000, counter);
}

} // namespace ferrow
