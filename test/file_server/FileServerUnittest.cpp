/*
 * Checks what the FileServer singleton keeps under configuration names: option pairs, container
 * lists, exactly-once concurrencies and metric managers, along with its own metrics record. All
 * tests work on the same instance, so each one removes the names it added; a leftover would break
 * the checks for empty registries and would leave pointers to dead locals behind. The last test
 * reads the registries from eight threads while the main thread changes them.
 */
#include "file_server/FileServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/FileTagOptions.h"
#include "file_server/MultilineOptions.h"
#include "monitor/PluginMetricManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow {

// The server keeps the bare addresses of these locals, so the entries must be removed before the
// test returns.
TEST(FileServerTest, RegistriesByConfigurationName) {
    FileServer* server = FileServer::GetInstance();
    CollectionPipelineContext ctx;
    FileDiscoveryOptions discovery;
    MultilineOptions multiline;
    FileTagOptions tags;
    const auto* reader = reinterpret_cast<const FileReaderOptions*>(&tags); // only stored, never read

    // An unknown name is no error: the option registries answer with a pair of null pointers and
    // the concurrency registry with 0.
    EXPECT_EQ(FileDiscoveryConfig(nullptr, nullptr), server->GetFileDiscoveryConfig("never"));
    EXPECT_EQ(FileReaderConfig(nullptr, nullptr), server->GetFileReaderConfig("never"));
    EXPECT_EQ(MultilineConfig(nullptr, nullptr), server->GetMultilineConfig("never"));
    EXPECT_EQ(FileTagConfig(nullptr, nullptr), server->GetFileTagConfig("never"));
    EXPECT_EQ(0U, server->GetExactlyOnceConcurrency("never"));

    // The same name goes into four registries that do not affect each other, and each lookup must
    // give back exactly the pointers stored in it.
    server->AddFileDiscoveryConfig("c", &discovery, &ctx);
    server->AddFileReaderConfig("c", reader, &ctx);
    server->AddMultilineConfig("c", &multiline, &ctx);
    server->AddFileTagConfig("c", &tags, &ctx);
    EXPECT_EQ(FileDiscoveryConfig(&discovery, &ctx), server->GetFileDiscoveryConfig("c"));
    EXPECT_EQ(FileReaderConfig(reader, &ctx), server->GetFileReaderConfig("c"));
    EXPECT_EQ(MultilineConfig(&multiline, &ctx), server->GetMultilineConfig("c"));
    EXPECT_EQ(FileTagConfig(&tags, &ctx), server->GetFileTagConfig("c"));
    EXPECT_EQ(1U, server->GetAllFileDiscoveryConfigs().count("c"));

    FileDiscoveryOptions other;
    server->AddFileDiscoveryConfig("c", &other, &ctx); // overwrites
    EXPECT_EQ(FileDiscoveryConfig(&other, &ctx), server->GetFileDiscoveryConfig("c"));

    server->RemoveFileDiscoveryConfig("c");
    server->RemoveFileReaderConfig("c");
    server->RemoveMultilineConfig("c");
    server->RemoveFileTagConfig("c");
    server->RemoveFileTagConfig("c"); // absent: nothing
    EXPECT_EQ(FileDiscoveryConfig(nullptr, nullptr), server->GetFileDiscoveryConfig("c"));
    EXPECT_EQ(FileReaderConfig(nullptr, nullptr), server->GetFileReaderConfig("c"));
    EXPECT_EQ(MultilineConfig(nullptr, nullptr), server->GetMultilineConfig("c"));
    EXPECT_EQ(FileTagConfig(nullptr, nullptr), server->GetFileTagConfig("c"));
    // Holds only if no other test in the process has left a discovery configuration behind.
    EXPECT_TRUE(server->GetAllFileDiscoveryConfigs().empty());
}

TEST(FileServerTest, ContainerHandOver) {
    FileServer* server = FileServer::GetInstance();
    // The result for an unknown name is an empty list and not null, so a caller can go through it
    // without a null check.
    auto never = server->GetAndRemoveContainerInfo("never");
    ASSERT_NE(nullptr, never);
    EXPECT_TRUE(never->empty());

    // The lists differ in length, but the checks compare shared pointers. The second save replaces
    // the first, and the very object saved comes back. Fetching it also removes it, so the next
    // fetch gives a new empty list.
    auto first = std::make_shared<std::vector<ContainerInfo>>(1);
    auto second = std::make_shared<std::vector<ContainerInfo>>(2);
    server->SaveContainerInfo("c", first);
    server->SaveContainerInfo("c", second);
    EXPECT_EQ(second, server->GetAndRemoveContainerInfo("c"));
    auto again = server->GetAndRemoveContainerInfo("c");
    ASSERT_NE(nullptr, again);
    EXPECT_TRUE(again->empty());

    server->SaveContainerInfo("c", first);
    // After this the saved list must no longer be found, which shows as a different pointer from
    // the fetch.
    server->ClearContainerInfo();
    EXPECT_NE(first, server->GetAndRemoveContainerInfo("c"));
}

TEST(FileServerTest, ExactlyOnceConfigsListOnlyNonZeroConcurrencies) {
    FileServer* server = FileServer::GetInstance();
    // The value 0 for "b" is accepted but keeps it out of the list. Adding "c" twice keeps the
    // last value, 2, and neither the first value nor the sum 3.
    server->AddExactlyOnceConcurrency("a", 4);
    server->AddExactlyOnceConcurrency("b", 0);
    server->AddExactlyOnceConcurrency("c", 1);
    server->AddExactlyOnceConcurrency("c", 2);
    EXPECT_EQ(2U, server->GetExactlyOnceConcurrency("c"));
    std::vector<std::string> names = server->GetExactlyOnceConfigs();
    // Sorted because the test relies on no particular order of the returned names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), names);
    for (const char* name : {"a", "b", "c"}) {
        server->RemoveExactlyOnceConcurrency(name);
    }
    EXPECT_TRUE(server->GetExactlyOnceConfigs().empty());
    EXPECT_EQ(0U, server->GetExactlyOnceConcurrency("a"));
}

TEST(FileServerTest, ReentrantRecordsComeFromTheConfigurationsMetricManager) {
    FileServer* server = FileServer::GetInstance();
    const MetricLabels labels = {{"file_name", "/var/log/a.log"}};
    // Without a metric manager under the name there is nothing to make a record from, so the
    // result is null.
    EXPECT_EQ(nullptr, server->GetOrCreateReentrantMetricsRecordRef("c", labels));
    server->ReleaseReentrantMetricsRecordRef("c", labels); // no manager: nothing

    auto defaults = std::make_shared<MetricLabels>(MetricLabels{{"project", "p"}});
    auto manager = std::make_shared<PluginMetricManager>(
        defaults, std::unordered_map<std::string, MetricType>{}, "plugin_source");
    server->AddPluginMetricManager("c", manager);
    EXPECT_EQ(manager, server->GetPluginMetricManager("c"));
    // Equal labels lead to the same record: two requests give one pointer and the manager's size
    // stays 1. Each request still needs a release of its own, so two follow before the size is
    // expected to be 0.
    ReentrantMetricsRecordRef first = server->GetOrCreateReentrantMetricsRecordRef("c", labels);
    ReentrantMetricsRecordRef second = server->GetOrCreateReentrantMetricsRecordRef("c", labels);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(1U, manager->GetSize());
    server->ReleaseReentrantMetricsRecordRef("c", labels);
    server->ReleaseReentrantMetricsRecordRef("c", labels);
    EXPECT_EQ(0U, manager->GetSize());

    // The test's own shared pointer keeps the manager alive, so the null results below come from
    // the removed entry and not from a destroyed manager.
    server->RemovePluginMetricManager("c");
    EXPECT_EQ(nullptr, server->GetPluginMetricManager("c"));
    EXPECT_EQ(nullptr, server->GetOrCreateReentrantMetricsRecordRef("c", labels));
}

TEST(FileServerTest, MetricsRecordIsTheFileServerRunner) {
    MetricsRecordRef& ref = FileServer::GetInstance()->GetMetricsRecordRef();
    ASSERT_TRUE(ref.IsBound());
    EXPECT_EQ(METRIC_CATEGORY_RUNNER, ref.GetCategory());
    EXPECT_EQ((MetricLabels{{METRIC_LABEL_KEY_RUNNER_NAME, "file_server"}}), *ref.GetLabels());
    test::MetricSnapshot snapshot;
    // The snapshot must hold exactly one record of the runner category, so another live runner
    // record in the same process would make this fail.
    EXPECT_EQ(1U, snapshot.Records(METRIC_CATEGORY_RUNNER).size());
}

TEST(FileServerTest, ReadersSeeWholeEntriesWhileTheMainThreadChangesThem) {
    FileServer* server = FileServer::GetInstance();
    // Both vectors get their full size at once and never grow, so the addresses registered below
    // remain valid for the whole test.
    constexpr int kNames = 16;
    std::vector<CollectionPipelineContext> contexts(kNames);
    std::vector<FileDiscoveryOptions> options(kNames);
    std::vector<std::string> names;
    for (int i = 0; i < kNames; ++i) {
        names.push_back("config-" + std::to_string(i));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads start. Everything else is shared by reference and must outlive the joins.
        readers.emplace_back([&, t] {
            for (int round = 0; !stop.load(); ++round) {
                // Each thread starts at another name and then goes round all 16: in round 0,
                // thread 3 reads config-3 while thread 0 reads config-0.
                const int i = (round + t) % kNames;
                // The pair is taken by value, so both halves come from one lookup and can be
                // compared afterwards while the entry changes.
                FileDiscoveryConfig config = server->GetFileDiscoveryConfig(names[i]);
                // An entry is either absent or the pair that was registered for it.
                if (config.first != nullptr && (config.first != &options[i] || config.second != &contexts[i])) {
                    ++mismatches;
                }
                // The results are of no interest; the calls are there to overlap with the changes
                // made by the main thread.
                server->GetExactlyOnceConcurrency(names[i]);
                server->GetExactlyOnceConfigs();
            }
        });
    }
    // This thread is the only writer. Concurrencies run through 0, 1 and 2, so zero entries occur
    // as well. Odd rounds also remove entries: round 17 adds config-1, then removes the discovery
    // entry of config-6 and the concurrency of config-8. Readers thus meet added, overwritten and
    // absent entries.
    for (int round = 0; round < 2000; ++round) {
        const int i = round % kNames;
        server->AddFileDiscoveryConfig(names[i], &options[i], &contexts[i]);
        server->AddExactlyOnceConcurrency(names[i], round % 3);
        if (round % 2 == 1) {
            server->RemoveFileDiscoveryConfig(names[(i + 5) % kNames]);
            server->RemoveExactlyOnceConcurrency(names[(i + 7) % kNames]);
        }
    }
    // The readers loop until they see this. They must be joined before the count is final and
    // before the vectors they compare with are destroyed.
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(0, mismatches.load());
    // Which names are still registered depends on the last rounds, so all are removed; for an
    // absent one this does nothing.
    for (const std::string& name : names) {
        server->RemoveFileDiscoveryConfig(name);
        server->RemoveExactlyOnceConcurrency(name);
    }
}

} // namespace ferrow
