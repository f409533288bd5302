#include "monitor/PluginMetricManager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <barrier>
#include <thread>
#include <vector>

#include "monitor/MetricManager.h"
#include "monitor/metric_models/SelfMonitorMetricEvent.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow {

namespace {

const std::unordered_map<std::string, MetricType> kNames{
    {"read_bytes", METRIC_TYPE_COUNTER},
    {"monitor", METRIC_TYPE_INT_GAUGE},
    {"odd", static_cast<MetricType>(9)},
};

// The plug-in's own record, whose labels seed the manager, and its size gauge.
struct PluginFixture {
    PluginFixture() {
        WriteMetrics::GetInstance()->CreateMetricsRecordRef(
            pluginRef, "plugin", {{"pipeline_name", "p"}, {"plugin_type", "input_file"}});
        sizeGauge = pluginRef.CreateIntGauge("monitor_file_total");
        manager = std::make_shared<PluginMetricManager>(pluginRef.GetLabels(), kNames, "plugin_source");
        manager->RegisterSizeGauge(sizeGauge);
    }

    // plugin_source records in the registry, read through a snapshot.
    size_t SourceRecordsInRegistry() { return test::MetricSnapshot().Records("plugin_source").size(); }

    MetricsRecordRef pluginRef;
    IntGaugePtr sizeGauge;
    std::shared_ptr<PluginMetricManager> manager;
};

} // namespace

TEST(PluginMetricManagerTest, GenerateKeySortsAndEscapes) {
    struct Case {
        const char* name;
        MetricLabels labels;
        std::string key;
    } cases[] = {
        {"sorted by key then value", {{"b", "2"}, {"a", "1"}, {"a", "0"}}, "a=0;a=1;b=2;"},
        {"empty list", {}, ""},
        {"prefix sorts first", {{"ab", "x"}, {"a", "y"}}, "a=y;ab=x;"},
        {"separators escaped", {{"a", "1;b=2"}}, "a=1\\;b\\=2;"},
        {"backslash escaped", {{"k\\", "v"}}, "k\\\\=v;"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.key, PluginMetricManager::GenerateKey(c.labels));
    }
}

TEST(PluginMetricManagerTest, SameLabelsInAnyOrderShareOneRecord) {
    PluginFixture f;
    auto first = f.manager->GetOrCreateReentrantMetricsRecordRef({{"file", "/a.log"}, {"inode", "7"}});
    auto second = f.manager->GetOrCreateReentrantMetricsRecordRef({{"inode", "7"}, {"file", "/a.log"}});
    EXPECT_EQ(first, second);
    EXPECT_EQ(1u, f.manager->GetSize());
    EXPECT_EQ(1u, f.sizeGauge->GetValue());
    EXPECT_EQ(1u, f.SourceRecordsInRegistry());

    // The plug-in's labels first, then the caller's, sorted.
    MetricLabels expected{{"pipeline_name", "p"}, {"plugin_type", "input_file"}, {"file", "/a.log"}, {"inode", "7"}};
    EXPECT_EQ(expected, *first->GetLabels());
    EXPECT_NE(nullptr, first->GetCounter("read_bytes"));
    EXPECT_NE(nullptr, first->GetIntGauge("monitor"));
    EXPECT_EQ(nullptr, first->GetCounter("odd"));
}

// The records share the plug-in's labels in one list; every way of reading a record's
// labels still gives the plug-in's first, then the caller's, sorted.
TEST(PluginMetricManagerTest, RecordsReadTheirSharedLabelsInFront) {
    PluginFixture f;
    auto a = f.manager->GetOrCreateReentrantMetricsRecordRef({{"inode", "7"}, {"file", "/a.log"}});
    auto b = f.manager->GetOrCreateReentrantMetricsRecordRef({{"file", "/b.log"}});
    const std::map<std::string, MetricLabels> expected{
        {"/a.log", {{"pipeline_name", "p"}, {"plugin_type", "input_file"}, {"file", "/a.log"}, {"inode", "7"}}},
        {"/b.log", {{"pipeline_name", "p"}, {"plugin_type", "input_file"}, {"file", "/b.log"}}},
    };
    // The second round after the live records were asked for their whole lists.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        test::MetricSnapshot snapshot;
        const auto records = snapshot.Records("plugin_source");
        ASSERT_EQ(2u, records.size());
        for (const MetricsRecordSnapshot* r : records) {
            const SelfMonitorMetricEvent reading(*r);
            const MetricLabels& want = expected.at(reading.GetLabel("file"));
            const std::map<std::string, std::string> byName(want.begin(), want.end());
            EXPECT_EQ(byName, reading.GetLabels());
            EXPECT_EQ(want, r->CopyLabels());
            EXPECT_EQ(want, *r->GetLabels());
            EXPECT_EQ(want, r->CopyLabels());
        }
        EXPECT_EQ(expected.at("/a.log"), *a->GetLabels());
        EXPECT_EQ(expected.at("/b.log"), *b->GetLabels());
    }
}

TEST(PluginMetricManagerTest, LabelsThatOnlyJoinAlikeStayApart) {
    PluginFixture f;
    auto joined = f.manager->GetOrCreateReentrantMetricsRecordRef({{"a", "1;b=2"}});
    auto separate = f.manager->GetOrCreateReentrantMetricsRecordRef({{"a", "1"}, {"b", "2"}});
    EXPECT_NE(joined, separate);
    EXPECT_EQ(2u, f.sizeGauge->GetValue());

    auto emptyA = f.manager->GetOrCreateReentrantMetricsRecordRef({});
    auto emptyB = f.manager->GetOrCreateReentrantMetricsRecordRef({});
    EXPECT_EQ(emptyA, emptyB);
    EXPECT_EQ(3u, f.sizeGauge->GetValue());
}

TEST(PluginMetricManagerTest, LastReleaseRemovesTheLabelSet) {
    PluginFixture f;
    MetricLabels labels{{"file", "/a.log"}};
    auto userA = f.manager->GetOrCreateReentrantMetricsRecordRef(labels);
    auto userB = f.manager->GetOrCreateReentrantMetricsRecordRef(labels);

    f.manager->ReleaseReentrantMetricsRecordRef(labels);
    userA.reset();
    EXPECT_EQ(1u, f.manager->GetSize());
    EXPECT_EQ(1u, f.sizeGauge->GetValue());

    // Unknown label set: nothing changes, not even the gauge.
    f.sizeGauge->Set(42);
    f.manager->ReleaseReentrantMetricsRecordRef({{"file", "/other.log"}});
    EXPECT_EQ(42u, f.sizeGauge->GetValue());
    EXPECT_EQ(1u, f.manager->GetSize());

    f.manager->ReleaseReentrantMetricsRecordRef(labels);
    EXPECT_EQ(0u, f.manager->GetSize());
    EXPECT_EQ(0u, f.sizeGauge->GetValue());
    EXPECT_EQ(1u, f.SourceRecordsInRegistry()); // userB still holds it
    userB.reset();
    EXPECT_EQ(0u, f.SourceRecordsInRegistry());

    // A new user after the removal gets a fresh record.
    auto userC = f.manager->GetOrCreateReentrantMetricsRecordRef(labels);
    EXPECT_EQ(1u, f.sizeGauge->GetValue());
}

// Thousands of label sets come and go in an order unlike the one they came in: every
// set that stays is found as the record it got, through the table's growth, the
// removals among its neighbours and its shrinking, and none is found twice.
TEST(PluginMetricManagerTest, ManyLabelSetsStayFoundAsOthersGo) {
    constexpr int kSets = 3000;
    PluginFixture f;
    const auto labelsOf = [](int i) { return MetricLabels{{"file", "/log/" + std::to_string(i)}}; };
    std::vector<ReentrantMetricsRecordRef> held(kSets);
    for (int i = 0; i < kSets; ++i) {
        held[i] = f.manager->GetOrCreateReentrantMetricsRecordRef(labelsOf(i));
    }
    const auto checkStaying = [&](int step) {
        for (int i = 0; i < kSets; ++i) {
            if (held[i] == nullptr) {
                continue;
            }
            auto again = f.manager->GetOrCreateReentrantMetricsRecordRef(labelsOf(i));
            ASSERT_EQ(held[i], again) << "set " << i << " after removal step " << step;
            f.manager->ReleaseReentrantMetricsRecordRef(labelsOf(i));
        }
    };
    // Removal steps of different strides, down to a few sets, then all.
    size_t left = kSets;
    for (const int stride : {7, 3, 2, 5, 1}) {
        for (int i = stride - 1; i < kSets; i += stride) {
            if (held[i] != nullptr && (stride != 1 || i % 97 != 0)) {
                f.manager->ReleaseReentrantMetricsRecordRef(labelsOf(i));
                held[i].reset();
                --left;
            }
        }
        EXPECT_EQ(left, f.manager->GetSize()) << "stride " << stride;
        EXPECT_EQ(static_cast<int64_t>(left), static_cast<int64_t>(f.sizeGauge->GetValue()));
        checkStaying(stride);
    }
    for (int i = 0; i < kSets; ++i) {
        if (held[i] != nullptr) {
            f.manager->ReleaseReentrantMetricsRecordRef(labelsOf(i));
            held[i].reset();
        }
    }
    EXPECT_EQ(0u, f.manager->GetSize());
    EXPECT_EQ(0u, f.SourceRecordsInRegistry());
}

// Users get and release the same label sets at once: the table ends empty, every user
// held a live record while it used it, and the registry frees them all.
TEST(PluginMetricManagerTest, ConcurrentGetAndReleaseLeaveTheTableEmpty) {
    constexpr int kThreads = 8;
    constexpr int kLabelSets = 100;
    constexpr int kRounds = 5;
    PluginFixture f;

    // All threads meet on each label set in turn; each user drops its pointer only
    // after the next meeting, well after its release.
    std::barrier meeting(kThreads);
    auto worker = [&] {
        ReentrantMetricsRecordRef previous;
        for (int round = 0; round < kRounds; ++round) {
            for (int set = 0; set < kLabelSets; ++set) {
                MetricLabels labels{{"file", "/log/" + std::to_string(set)}};
                meeting.arrive_and_wait();
                previous.reset();
                auto ref = f.manager->GetOrCreateReentrantMetricsRecordRef(labels);
                ref->GetCounter("read_bytes")->Add(1);
                // While this user holds its registration, everyone gets the same record.
                auto again = f.manager->GetOrCreateReentrantMetricsRecordRef(labels);
                EXPECT_EQ(ref, again);
                f.manager->ReleaseReentrantMetricsRecordRef(labels);
                again.reset();
                f.manager->ReleaseReentrantMetricsRecordRef(labels);
                previous = std::move(ref);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(worker);
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(0u, f.manager->GetSize());
    EXPECT_EQ(0u, f.sizeGauge->GetValue());
    EXPECT_EQ(0u, f.SourceRecordsInRegistry());
}

} // namespace ferrow
