#include "collection_pipeline/queue/ItemRing.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

namespace ferrow {
namespace {

// Random pushes and pops, growing while the ring has wrapped, against a deque.
TEST(ItemRingTest, KeepsFirstInFirstOutOrderThroughWrapsAndGrowth) {
    for (size_t room : {0, 1, 5}) {
        SCOPED_TRACE(room);
        std::mt19937 random(static_cast<uint32_t>(room) + 1);
        ItemRing<std::unique_ptr<int>> ring(room);
        std::deque<int> model;
        int next = 0;
        for (int step = 0; step < 5000; ++step) {
            // Pushes win slightly, so the ring keeps growing while its head moves.
            if (model.empty() || random() % 100 < 55) {
                ring.push_back(std::make_unique<int>(next));
                model.push_back(next++);
            } else {
                ASSERT_EQ(model.front(), *ring.front());
                ring.pop_front();
                model.pop_front();
            }
            ASSERT_EQ(model.size(), ring.size());
            if (!model.empty()) {
                const size_t at = random() % model.size();
                ASSERT_EQ(model[at], *ring[at]);
            }
        }
        ring.clear();
        EXPECT_TRUE(ring.empty());
        ring.push_back(std::make_unique<int>(7));
        EXPECT_EQ(7, *ring.front());
    }
}

} // namespace
} // namespace ferrow
