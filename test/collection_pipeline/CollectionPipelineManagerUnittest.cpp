#include "collection_pipeline/CollectionPipelineManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipeline.h"
#include "test/support/RunningPipelines.h"

namespace ferrow {

namespace {

CollectionPipelineManager* Manager() {
    return CollectionPipelineManager::GetInstance();
}

std::vector<std::string> SortedNames() {
    std::vector<std::string> names = Manager()->GetAllConfigNames();
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(CollectionPipelineManagerTest, LookupsByName) {
    test::RunningPipelines running;
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("never-added"));
    EXPECT_TRUE(Manager()->GetAllConfigNames().empty());

    std::shared_ptr<CollectionPipeline> a = running.Run("a");
    std::shared_ptr<CollectionPipeline> b = running.Run("b");
    EXPECT_EQ(a, Manager()->FindConfigByName("a"));
    EXPECT_EQ(b, Manager()->FindConfigByName("b"));
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("A")) << "names are exact";
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), SortedNames());

    running.Set("a", nullptr);
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("a")) << "removed";
    EXPECT_EQ(std::vector<std::string>{"b"}, SortedNames());
}

TEST(CollectionPipelineManagerTest, HandleKeepsItsPipelineAfterRemovalAndReplacement) {
    struct Case {
        const char* name;
        bool replace; // else remove
    };
    for (const Case& c : {Case{"removed", false}, Case{"replaced", true}}) {
        SCOPED_TRACE(c.name);
        test::RunningPipelines running;
        std::weak_ptr<CollectionPipeline> watch = running.Run("p");
        std::shared_ptr<CollectionPipeline> handle = Manager()->FindConfigByName("p");
        ASSERT_NE(nullptr, handle);

        std::shared_ptr<CollectionPipeline> successor = c.replace ? std::make_shared<CollectionPipeline>() : nullptr;
        running.Set("p", successor);
        EXPECT_EQ(successor, Manager()->FindConfigByName("p"));
        ASSERT_FALSE(watch.expired()) << "the handle still holds it";
        handle->AddInProcessCount();
        handle->SubInProcessCount();
        EXPECT_EQ(0U, handle->GetInProcessCount());
        handle.reset();
        EXPECT_TRUE(watch.expired()) << "the handle was the last holder";
    }
}

TEST(CollectionPipelineManagerTest, ClearAllPipelinesEmptiesTheTable) {
    test::RunningPipelines running;
    std::weak_ptr<CollectionPipeline> a = running.Run("a");
    std::weak_ptr<CollectionPipeline> b = running.Run("b");
    Manager()->ClearAllPipelines();
    EXPECT_TRUE(Manager()->GetAllConfigNames().empty());
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("a"));
    EXPECT_EQ(nullptr, Manager()->FindConfigByName("b"));
    EXPECT_TRUE(a.expired() && b.expired()) << "the table held the last handles";
}

// Readers only ever see the pipeline that ran before a replacement or the one after
// it, never a gap, and never an older one after a newer. The table holds the only
// long-lived handle, so a replaced pipeline dies in whichever thread lets go last.
TEST(CollectionPipelineManagerTest, LookupsDuringReplacementsNeverMissThePipeline) {
    constexpr uint32_t kReplacements = 1000;
    constexpr int kReaders = 8;
    test::RunningPipelines running;
    auto make = [](uint32_t generation) {
        auto pipeline = std::make_shared<CollectionPipeline>();
        pipeline->GetContext().SetCreateTime(generation); // set before it is shared
        return pipeline;
    };
    running.Set("p", make(0));

    std::atomic<bool> done{false};
    std::atomic<int> readersStarted{0};
    std::vector<uint64_t> lookups(kReaders, 0);
    std::vector<uint64_t> misses(kReaders, 0);
    std::vector<uint64_t> backwards(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            readersStarted.fetch_add(1);
            uint32_t seen = 0;
            // At least one lookup after the last replacement.
            bool last = false;
            while (!last) {
                last = done.load();
                std::shared_ptr<CollectionPipeline> pipeline = Manager()->FindConfigByName("p");
                ++lookups[r];
                if (pipeline == nullptr) {
                    ++misses[r];
                    continue;
                }
                const uint32_t generation = pipeline->GetContext().GetCreateTime();
                if (generation < seen) {
                    ++backwards[r];
                }
                seen = std::max(seen, generation);
                pipeline->AddInProcessCount();
                pipeline->SubInProcessCount();
            }
            EXPECT_EQ(kReplacements, seen) << "reader " << r << " saw the last pipeline";
        });
    }
    while (readersStarted.load() < kReaders) {
        std::this_thread::yield();
    }
    for (uint32_t generation = 1; generation <= kReplacements; ++generation) {
        running.Set("p", make(generation));
    }
    done.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_LT(0U, lookups[r]);
        EXPECT_EQ(0U, misses[r]) << "reader " << r;
        EXPECT_EQ(0U, backwards[r]) << "reader " << r;
    }
}

} // namespace ferrow
