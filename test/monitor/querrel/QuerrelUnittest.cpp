// The status reporter's profile table, its answers about profile data (alone, from
// many threads, and as the alarm manager's check) and its flags.
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/FerrowCommonFlags.h"
#include "common/compression/Compressor.h"
#include "config/provider/Provider.h"
#include "monitor/AlarmManager.h"
#include "monitor/querrel/Querrel.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FlagTable.h"

namespace ferrow {
namespace {

constexpr char kDefaultRegion[] = "__default_region__";
using Regions = std::vector<std::string>;

// Turns the out-parameter into a return value, so that a whole list, order included, can be
// compared in one expectation.
Regions AllRegions(Querrel& reporter) {
    Regions regions;
    reporter.GetAllProfileRegion(regions);
    return regions;
}

TEST(QuerrelTest, FlagsOfTheReporter) {
    // Each row gives a flag's name, type, default value and help text, so changing a default or a
    // description also needs a change here.
    test::ExpectFlags({
        {"send_running_status", "bool", "true", ""},
        {"profile_project_name", "string", "", "profile project_name for ferrow"},
        {"running_status_project", "string", "ferrow-telemetry", "project that receives the agent's running status"},
        {"running_status_region", "string", "telemetry", "region of the running-status project"},
        {"running_status_logstore", "string", "ferrow_status_profile",
         "logstore that receives the agent's running status"},
        {"running_status_host_suffix", "string", ".zaq.telemetry",
         "host-name suffix after <project>.<region> of the running-status endpoint"},
    });
}

TEST(QuerrelTest, TheBuiltInTelemetryHostIsComposedFromTheFlags) {
    // Checked before any flag is changed, so it covers the defaults: "ferrow-telemetry" + "." +
    // "telemetry" + ".zaq.telemetry". The suffix brings its own leading dot, and no other is put
    // before it.
    EXPECT_EQ("ferrow-telemetry.telemetry.zaq.telemetry", Querrel::RunningStatusHost());
    gflags::FlagSaver saver;
    FLAGS_running_status_project = "p";
    FLAGS_running_status_region = "r";
    FLAGS_running_status_host_suffix = ".s";
    EXPECT_EQ("p.r.s", Querrel::RunningStatusHost());
}

TEST(QuerrelTest, ProfileTableOfAFreshReporter) {
    // One scenario: act changes a fresh reporter or a flag, then check looks at the result.
    const struct Case {
        const char* name;
        std::function<void(Querrel&)> act;
        std::function<void(Querrel&)> check;
    } cases[] = {
        {"defaults", [](Querrel&) {},
         [](Querrel& q) {
             EXPECT_EQ("", q.GetDefaultProfileProjectName());
             EXPECT_EQ(kDefaultRegion, q.GetDefaultProfileRegion());
             EXPECT_EQ(Regions{kDefaultRegion}, AllRegions(q));
         }},
        {"a region of its own", [](Querrel& q) { q.SetProfileProjectName("r", "p"); },
         [](Querrel& q) {
             EXPECT_EQ("p", q.GetProfileProjectName("r"));
             EXPECT_EQ((Regions{kDefaultRegion, "r"}), AllRegions(q));
         }},
        {"the default region's entry is listed once",
         [](Querrel& q) { q.SetProfileProjectName(kDefaultRegion, "p"); },
         [](Querrel& q) { EXPECT_EQ(Regions{kDefaultRegion}, AllRegions(q)); }},
        {"a later flag change leaves the default", [](Querrel&) { FLAGS_profile_project_name = "later"; },
         [](Querrel& q) { EXPECT_EQ("", q.GetDefaultProfileProjectName()); }},
        {"unknown and empty regions answer the default",
         [](Querrel& q) {
             // The second call passes an empty region name. A lookup with an empty region still
             // answers "dp", so "empty-keyed" must not come back from it.
             q.SetDefaultProfileProjectName("dp");
             q.SetProfileProjectName("", "empty-keyed");
         },
         [](Querrel& q) {
             EXPECT_EQ("dp", q.GetProfileProjectName("unknown"));
             EXPECT_EQ("dp", q.GetProfileProjectName(""));
         }},
        {"an unknown region's flusher is the default region's, made empty",
         [](Querrel& q) { q.SetDefaultProfileProjectName("dp"); },
         [](Querrel& q) {
             // Asking for the flusher of an unknown region creates the default region's entry,
             // with an empty project. From then on a project lookup for the default region finds
             // that entry and answers "", although the default project is "dp".
             std::shared_ptr<FlusherZAQ> flusher = q.GetFlusher("unknown");
             ASSERT_NE(nullptr, flusher);
             EXPECT_EQ("", flusher->mProject);
             EXPECT_EQ(flusher, q.GetFlusher(kDefaultRegion));
             EXPECT_EQ("", q.GetProfileProjectName(kDefaultRegion)) << "the entry's, not the default";
             EXPECT_EQ(Regions{kDefaultRegion}, AllRegions(q));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the flags after each case, so the case that sets profile_project_name cannot
        // change the default the next reporter starts with.
        gflags::FlagSaver saver;
        // The default project is settled once the reporter is built: a flag change made in act,
        // after this line, is expected to have no effect on it.
        auto reporter = std::make_unique<Querrel>();
        c.act(*reporter);
        c.check(*reporter);
    }
}

TEST(QuerrelTest, ASecondProjectReplacesTheEntryAndLeavesHoldersWhole) {
    gflags::FlagSaver saver;
    Querrel reporter;
    // The account flag is changed between the two calls, so each flusher must carry the value that
    // was in force when its own project was set.
    FLAGS_ferrow_profile_tessuid = "account-1";
    reporter.SetProfileProjectName("r", "p1");
    // Holding this pointer keeps the first flusher alive after its entry is replaced, which makes
    // the checks at the end possible.
    const std::shared_ptr<FlusherZAQ> first = reporter.GetFlusher("r");
    FLAGS_ferrow_profile_tessuid = "account-2";
    reporter.SetProfileProjectName("r", "p2");
    const std::shared_ptr<FlusherZAQ> second = reporter.GetFlusher("r");

    EXPECT_EQ((Regions{kDefaultRegion, "r"}), AllRegions(reporter)) << "one entry";
    EXPECT_EQ("p2", reporter.GetProfileProjectName("r"));
    EXPECT_EQ("p2", second->mProject);
    EXPECT_EQ("r", second->mRegion);
    EXPECT_EQ("account-2", second->mTessuid);
    ASSERT_NE(nullptr, second->mCompressor);
    EXPECT_EQ(CompressType::ZSTD, second->mCompressor->GetCompressType());
    // The new flusher has a compressor of its own. Sharing one would tie the replaced flusher,
    // which may still be in use, to its successor.
    EXPECT_NE(first->mCompressor.get(), second->mCompressor.get());
    // The holder of the earlier flusher still has the whole earlier one.
    EXPECT_EQ("p1", first->mProject);
    EXPECT_EQ("account-1", first->mTessuid);
    ASSERT_NE(nullptr, first->mCompressor);
}

TEST(QuerrelTest, ProfileDataIsAnInternalLogstoreOfTheRegionsProject) {
    Querrel reporter;
    reporter.SetProfileProjectName("r", "p");
    // The logstore has to be one of the internal names in each case that answers true. The project
    // must also equal the region's project, as "other" against "p" shows for region "r", but with
    // an empty region it is not compared.
    const struct {
        const char* region;
        const char* project;
        const char* logstore;
        bool profile;
    } cases[] = {
        {"r", "p", "ferrow_alarm", true},
        {"r", "other", "ferrow_alarm", false},
        {"", "other", "ferrow_alarm", true},
        {"", "any", "ferrow_status_profile", true},
        {"r", "p", "tolvare_log_profile", true},
        {"r", "p", "ferrow_suicide_profile", true},
        {"r", "p", "app", false},
        {"", "", "app", false},
        {"unknown", "", "ferrow_alarm", true}, // the default project, empty here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.region) + "/" + c.project + "/" + c.logstore);
        EXPECT_EQ(c.profile, reporter.IsProfileData(c.region, c.project, c.logstore));
    }
}

TEST(QuerrelTest, ReadersMeetOnlyWholeFlushersWhileTheProjectChanges) {
    Querrel reporter;
    constexpr int kReaders = 8;
    constexpr int kChanges = 200;
    reporter.SetProfileProjectName("r", "p0");
    std::set<std::string> valid;
    // The bound is inclusive: p0 is set before the readers start and p1 to p200 while they run,
    // which makes 201 names. The set is complete before the first thread starts and is only read
    // afterwards, so it needs no lock.
    for (int i = 0; i <= kChanges; ++i) {
        valid.insert("p" + std::to_string(i));
    }
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            while (!done.load(std::memory_order_acquire)) {
                // The answers are ignored, since the project may change at any moment. The two
                // calls, one with an internal logstore and one with an ordinary one, are there to
                // overlap with the writer.
                reporter.IsProfileData("r", "p0", "ferrow_alarm");
                reporter.IsProfileData("r", "p0", "app");
                // The shared pointer keeps this flusher alive while its fields are read, even if
                // the writer replaces the entry in between.
                std::shared_ptr<FlusherZAQ> flusher = reporter.GetFlusher("r");
                // The project must be one that was really set and the compressor must be present;
                // a flusher published before it was filled in would fail one of the two.
                if (valid.count(flusher->mProject) == 0 || flusher->mCompressor == nullptr) {
                    bad.fetch_add(1);
                }
            }
        });
    }
    for (int i = 1; i <= kChanges; ++i) {
        reporter.SetProfileProjectName("r", "p" + std::to_string(i));
    }
    // Ends the readers' loops. They use the reporter and the counters by reference, so they have
    // to be joined before the results are read and before this function returns.
    done.store(true, std::memory_order_release);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(0, bad.load());
    // There is a single writer, so the last project it set, p200, is the one that stays.
    EXPECT_EQ("p" + std::to_string(kChanges), reporter.GetProfileProjectName("r"));
}

TEST(QuerrelTest, AlarmsAboutProfileDataAreNotRecorded) {
    AlarmManager* alarms = AlarmManager::GetInstance();
    alarms->SetProfileDataCheck(&IsQuerrelProfileData);
    // Empties the alarm manager of what earlier tests left, so that the counts below cover this
    // test alone.
    test::TakeAlarms();
    // The region is empty, so the project "proj" plays no part, and the logstore name alone makes
    // this profile data.
    alarms->SendAlarm(SEND_DATA_FAIL_ALARM, "about profile data", "", "proj", "config", "ferrow_alarm");
    EXPECT_TRUE(test::TakeAlarms().empty());
    alarms->SendAlarm(SEND_DATA_FAIL_ALARM, "about an ordinary logstore", "", "proj", "config", "app");
    const std::vector<test::RaisedAlarm> raised = test::TakeAlarms();
    ASSERT_EQ(1U, raised.size());
    EXPECT_EQ("app", raised[0].logstore);
    // The alarm manager is shared by the whole process, so the check must not stay behind. With it
    // gone, the same logstore that was held back above is recorded.
    alarms->SetProfileDataCheck(nullptr);
    alarms->SendAlarm(SEND_DATA_FAIL_ALARM, "without the check", "", "proj", "config", "ferrow_alarm");
    EXPECT_EQ(1U, test::TakeAlarms().size());
}

TEST(QuerrelTest, TheRegistryHandsOutOneReporter) {
    Querrel* first = GetQuerrel();
    // The vector has its full size before the threads start, and each thread writes its own
    // element, so no lock is needed as long as it is not resized.
    std::vector<Querrel*> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // The index is captured by value because the loop variable moves on while the thread runs.
        threads.emplace_back([&, i] { seen[i] = GetQuerrel(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (Querrel* reporter : seen) {
        EXPECT_EQ(first, reporter);
    }
    EXPECT_EQ(Querrel::GetInstance(), first);
}

} // namespace
} // namespace ferrow
