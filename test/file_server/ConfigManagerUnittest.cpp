/*
 * Checks how ConfigManager decides which registered file configurations claim a given directory
 * and file name: the single best one, the list cut at a limit, or the sharing ones plus one
 * winner. The fixture puts configurations into the process-wide FileServer registry, which the
 * manager reads, and drives time with a fake clock, so alarm intervals and cache lifetimes pass
 * without waiting. Tests register configurations first, then query, then compare the answers with
 * captured log lines, raised alarms and cache sizes. Answers for files are cached, so a
 * registration made after a query shows up only once the caches have been emptied. The last test
 * compares lookups from several threads with answers worked out beforehand on one thread.
 */
#include "file_server/ConfigManager.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "file_server/FileServer.h"
#include "file_server/FileServerClock.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeClock.h"
#include "test/support/FileConfigs.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"

DECLARE_int32(config_match_max_cache_size);

namespace ferrow {

namespace {

using Configs = std::vector<FileDiscoveryConfig>;
constexpr int64_t kStartSec = 1700000000;

class ConfigManagerTest : public ::testing::Test {
protected:
    // The order matters: the clock goes in before anything can read the time, and the log is
    // cleared only after the AppConfig singleton exists, so its creation lines do not reach the
    // exact log comparisons. Taking the alarms drops those left over from earlier tests in the
    // same process.
    void SetUp() override {
        SetFileServerClockForTest(mClock.AsFunction());
        AppConfig::GetInstance(); // its creation logs
        mLog.Clear();
        test::TakeAlarms();
    }
    // The installed clock function draws on mClock, a member of this fixture, so it has to be
    // taken out before the fixture is destroyed. The configurations go first, while the fake clock
    // is still in place.
    void TearDown() override {
        mConfigs.clear();
        SetFileServerClockForTest(nullptr);
    }

    // Tests hold the returned reference across further calls. Each FileConfig sits behind a
    // unique_ptr, so it keeps its address when the vector reallocates; storing the objects by
    // value would leave those references dangling.
    test::FileConfig& Add(const std::string& name, const std::string& params, uint32_t createTime = 0) {
        mConfigs.push_back(std::make_unique<test::FileConfig>(name, params, createTime));
        return mConfigs.back()->Register();
    }
    // The fake clock counts in microseconds, so 599 seconds advance it by 599000000.
    void AdvanceSec(int64_t seconds) { mClock.Advance(seconds * 1000000); }

    // The registry's entries in its own order.
    static Configs RegistryOrder() {
        Configs configs;
        // Expected lists are built from this walk because registration order is not something the
        // tests can rely on here.
        for (const auto& [name, config] : FileServer::GetInstance()->GetAllFileDiscoveryConfigs()) {
            configs.push_back(config);
        }
        return configs;
    }
    // Region, project and logstore are derived from the configuration's name, so an alarm credited
    // to the wrong configuration fails the comparison.
    static test::RaisedAlarm AlarmFor(const char* type, const test::FileConfig& config, const std::string& message) {
        return {type, message, "region-" + config.Name(), "project-" + config.Name(), config.Name(),
                "logstore-" + config.Name(), 1};
    }

    test::LogCapture mLog; // before the contexts, which take the logger at construction
    test::FakeClock mClock{kStartSec * 1000000};
    std::vector<std::unique_ptr<test::FileConfig>> mConfigs;
    // A new manager for each test means both caches start empty, which the exact size checks rely
    // on.
    ConfigManager mManager;
};

} // namespace

// Both patterns cover /var/log/app/x.log. The base path /var/log/app is deeper than /var/log, so
// inner wins although its creation time, 20, is later than outer's 10: depth is compared before
// age.
TEST_F(ConfigManagerTest, DeeperBasePathWinsAndEveryClaimantIsAlarmedOncePerInterval) {
    test::FileConfig& outer = Add("outer", test::FilePathParams("/var/log/**/*.log", "1"), 10);
    test::FileConfig& inner = Add("inner", test::FilePathParams("/var/log/app/*.log"), 20);
    std::string allMatch;
    // The message names the claimants in registry order, not by rank, so the expected text is put
    // together from the same walk.
    for (const FileDiscoveryConfig& config : RegistryOrder()) {
        allMatch += "logstore:" + config.second->GetLogstoreName() + ",config:" + config.second->GetConfigName() + " ";
    }
    const std::string message = "/var/log/app/x.log include in multi config, best and oldest match: project-inner,"
                                "logstore-inner,inner, allmatch: "
        + allMatch;

    EXPECT_EQ(inner.Config(), mManager.FindBestMatch("/var/log/app", "x.log"));
    EXPECT_EQ((std::vector<std::string>{"error\t\tfile:/var/log/app/x.log\tinclude in multi config:" + allMatch
                                        + "\tbest:inner"}),
              mLog.LinesWithoutLocation());
    std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    // The order in which alarms are handed over is not part of the check; sorting by configuration
    // name puts inner before outer.
    std::sort(alarms.begin(), alarms.end(), [](const auto& a, const auto& b) { return a.config < b.config; });
    EXPECT_EQ((std::vector<test::RaisedAlarm>{AlarmFor("MULTI_CONFIG_MATCH_ALARM", inner, message),
                                              AlarmFor("MULTI_CONFIG_MATCH_ALARM", outer, message)}),
              alarms);

    mLog.Clear();
    // At 599 seconds the answer comes back without a log line or alarm. One second later, exactly
    // 600 after the first report, both return, so the boundary itself counts as elapsed and the
    // silent lookup in between did not restart the interval.
    AdvanceSec(599);
    EXPECT_EQ(inner.Config(), mManager.FindBestMatch("/var/log/app", "x.log"));
    EXPECT_TRUE(mLog.Lines().empty());
    EXPECT_TRUE(test::TakeAlarms().empty());

    AdvanceSec(1);
    EXPECT_EQ(inner.Config(), mManager.FindBestMatch("/var/log/app", "x.log"));
    EXPECT_EQ(1U, mLog.Lines().size());
    EXPECT_EQ(2U, test::TakeAlarms().size());

    // The directory alone never counts claimants.
    mLog.Clear();
    EXPECT_EQ(inner.Config(), mManager.FindBestMatch("/var/log/app", ""));
    EXPECT_TRUE(mLog.Lines().empty());
    EXPECT_TRUE(test::TakeAlarms().empty());
}

// The oldest configuration, created at 100, is registered between the other two, so taking simply
// the first or the last registered would not give the expected answer. The rule holds for a file
// and for the directory alone.
TEST_F(ConfigManagerTest, EqualBasePathsGoToTheOlderPipeline) {
    Add("newer", test::FilePathParams("/var/log/*.log"), 200);
    test::FileConfig& older = Add("older", test::FilePathParams("/var/log/*.log"), 100);
    Add("newest", test::FilePathParams("/var/log/*.log"), 300);
    EXPECT_EQ(older.Config(), mManager.FindBestMatch("/var/log", "a.log"));
    EXPECT_EQ(older.Config(), mManager.FindBestMatch("/var/log", ""));
}

TEST_F(ConfigManagerTest, AllMatchOrBestListsSharingConfigurationsThenTheWinner) {
    test::FileConfig& sharing = Add("sharing",
                                    test::FilePathParams("/var/**/*.log", "-1", "\"AllowingIncludedByMultiConfigs\":true"));
    Add("shallow", test::FilePathParams("/var/log/**/*.log", "-1"), 1);
    test::FileConfig& deep = Add("deep", test::FilePathParams("/var/log/app/*.log"), 2);

    Configs out;
    // The sharing configuration is listed first and takes no part in the contest. Of the other
    // two, deep wins over the older shallow by its longer base path, which makes two entries.
    EXPECT_EQ(2, mManager.FindAllMatchOrBest(out, "/var/log/app", "x.log"));
    EXPECT_EQ((Configs{sharing.Config(), deep.Config()}), out);
    std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    // The two alarms go to shallow and deep, the ones that compete; a configuration that allows
    // sharing is not alarmed.
    ASSERT_EQ(2U, alarms.size());
    for (const test::RaisedAlarm& alarm : alarms) {
        EXPECT_EQ("MULTI_CONFIG_MATCH_ALARM", alarm.type);
        EXPECT_NE("sharing", alarm.config);
    }

    // Cached within the interval, alarmed again after it.
    out.clear();
    AdvanceSec(10);
    EXPECT_EQ(2, mManager.FindAllMatchOrBest(out, "/var/log/app", "x.log"));
    EXPECT_EQ((Configs{sharing.Config(), deep.Config()}), out);
    EXPECT_TRUE(test::TakeAlarms().empty());
    out.clear();
    // This makes 610 seconds since the first alarms, past the 600-second interval, so the cached
    // answer raises them again.
    AdvanceSec(600);
    mManager.FindAllMatchOrBest(out, "/var/log/app", "x.log");
    EXPECT_EQ(2U, test::TakeAlarms().size());

    // Only sharing configurations match: no winner is added.
    out.clear();
    EXPECT_EQ(1, mManager.FindAllMatchOrBest(out, "/var/other", "x.log"));
    EXPECT_EQ(Configs{sharing.Config()}, out);
}

// There are 21 claimants, 1 shallowest, 10 deep and 10 mid, against a limit of 20. The one dropped
// is shallowest, although its creation time of 1 makes it the oldest of all: depth decides first
// and age only orders equal depths.
TEST_F(ConfigManagerTest, AllMatchKeepsTheDeepestAndOldestWithinTheLimit) {
    Add("shallowest", test::FilePathParams("/d/**/*.log", "-1"), 1);
    Configs expected;
    for (int i = 0; i < 10; ++i) {
        // Created in reverse, so that the expected order is the order of the names.
        expected.push_back(Add("deep-" + std::to_string(i), test::FilePathParams("/d/e/f/**/*.log", "-1"), 100 - i).Config());
    }
    // deep-0 is created at 100 and deep-9 at 91, so oldest first means deep-9 down to deep-0. The
    // mid group, created at 50 to 59, is already in that order and follows the deep group despite
    // being older.
    std::reverse(expected.begin(), expected.end());
    for (int i = 0; i < 10; ++i) {
        expected.push_back(Add("mid-" + std::to_string(i), test::FilePathParams("/d/e/**/*.log", "-1"), 50 + i).Config());
    }

    Configs out;
    EXPECT_EQ(20, mManager.FindAllMatch(out, "/d/e/f/g", "x.log"));
    EXPECT_EQ(expected, out);
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    // One alarm for each of the 21 claimants, though only 20 are returned.
    ASSERT_EQ(21U, alarms.size());
    for (const test::RaisedAlarm& alarm : alarms) {
        EXPECT_EQ("TOO_MANY_CONFIG_ALARM", alarm.type);
        EXPECT_EQ(0U, alarm.message.find("/d/e/f/g/x.log include in too many configs:21, max multi config size : 20, "
                                         "allmatch: [project-"))
            << alarm.message;
    }
    EXPECT_EQ(1U, mLog.Count({"file:/d/e/f/g/x.log", "include in too many configs:21", "max multi config size:20"}));

    // The directory alone is never cut.
    out.clear();
    EXPECT_EQ(21, mManager.FindAllMatch(out, "/d/e/f/g", ""));
    EXPECT_TRUE(test::TakeAlarms().empty());
}

TEST_F(ConfigManagerTest, NoMatchIsCachedAndDirMatchesBypassTheCaches) {
    test::FileConfig& logs = Add("logs", test::FilePathParams("/var/log/*.log"));
    EXPECT_EQ(FileDiscoveryConfig(nullptr, nullptr), mManager.FindBestMatch("/srv", "a.log"));
    // An empty answer takes up a cache entry like any other, and the single and list lookups fill
    // separate caches.
    EXPECT_EQ(1U, mManager.GetSingleMatchCacheSize());
    Configs out;
    EXPECT_EQ(0, mManager.FindAllMatch(out, "/srv", "a.log"));
    EXPECT_EQ(1U, mManager.GetMultiMatchCacheSize());

    // A configuration registered later is not seen through the cached answer.
    test::FileConfig& srv = Add("srv", test::FilePathParams("/srv/*.log"));
    EXPECT_EQ(FileDiscoveryConfig(nullptr, nullptr), mManager.FindBestMatch("/srv", "a.log"));
    mManager.ClearAllMatchCaches();
    EXPECT_EQ(srv.Config(), mManager.FindBestMatch("/srv", "a.log"));

    Add("all", test::FilePathParams("/**/*.log", "-1"));
    Configs dirMatches;
    mManager.FindDirMatches("/var/log", dirMatches);
    Configs expected;
    for (const FileDiscoveryConfig& config : RegistryOrder()) {
        // The /srv pattern does not cover /var/log, so everything registered except srv is
        // expected, in registry order rather than ranked by depth.
        if (config.first != srv.Config().first) {
            expected.push_back(config);
        }
    }
    EXPECT_EQ(expected, dirMatches);
    EXPECT_EQ(2U, dirMatches.size());
    EXPECT_NE(dirMatches.end(), std::find(dirMatches.begin(), dirMatches.end(), logs.Config()));
    // The one entry comes from the /srv lookup made after the clearing; FindDirMatches added
    // nothing to either cache.
    EXPECT_EQ(1U, mManager.GetSingleMatchCacheSize());
    EXPECT_EQ(0U, mManager.GetMultiMatchCacheSize());
}

// A directory's files share a few distinct answers; each file's cached answer stays its
// own as the cache grows, also once a later configuration would answer otherwise.
TEST_F(ConfigManagerTest, ManyFilesOfADirectoryKeepTheirOwnCachedAnswers) {
    test::FileConfig& a = Add("a", test::FilePathParams("/d/*.a"));
    test::FileConfig& b = Add("b", test::FilePathParams("/d/*.b"));
    const FileDiscoveryConfig none(nullptr, nullptr);
    const std::vector<FileDiscoveryConfig> answers{a.Config(), b.Config(), none};
    // The suffix cycles with i: f0.a belongs to a, f1.b to b, and f2.c to nobody, which gives 100
    // files for each answer.
    const auto name = [](int i) { return "f" + std::to_string(i) + (i % 3 == 0 ? ".a" : i % 3 == 1 ? ".b" : ".c"); };
    constexpr int kFiles = 300;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFiles; ++i) {
            SCOPED_TRACE(name(i));
            EXPECT_EQ(answers[i % 3], mManager.FindBestMatch("/d", name(i)));
            Configs out;
            mManager.FindAllMatchOrBest(out, "/d", name(i));
            EXPECT_EQ(i % 3 == 2 ? Configs{} : Configs{answers[i % 3]}, out);
        }
        Add("all", test::FilePathParams("/d/*"));
    }
    EXPECT_EQ(static_cast<size_t>(kFiles), mManager.GetSingleMatchCacheSize());
    EXPECT_EQ(static_cast<size_t>(kFiles), mManager.GetMultiMatchCacheSize());
}

// Joined with a '<' between directory and name, both pairs would read /a<b<c. With such a key the
// second lookup would get the first one's cached answer, left instead of right. The list lookups
// repeat this across both list forms, which share one cache.
TEST_F(ConfigManagerTest, DirectoryAndNameNeverShareAKey) {
    test::FileConfig& left = Add("left", test::FilePathParams("/a<b/c"));
    test::FileConfig& right = Add("right", test::FilePathParams("/a/b<c"));
    EXPECT_EQ(left.Config(), mManager.FindBestMatch("/a<b", "c"));
    EXPECT_EQ(right.Config(), mManager.FindBestMatch("/a", "b<c"));
    Configs out;
    EXPECT_EQ(1, mManager.FindAllMatch(out, "/a<b", "c"));
    EXPECT_EQ(Configs{left.Config()}, out);
    out.clear();
    EXPECT_EQ(1, mManager.FindAllMatchOrBest(out, "/a", "b<c"));
    EXPECT_EQ(Configs{right.Config()}, out);
}

// Both caches hold up to the limit, a million entries unless configured: a hundred show
// the rule as well.
TEST_F(ConfigManagerTest, OversizedCachesAreEmptiedAtTheNextClearing) {
    // This has to precede the assignment below, since it expects the flag at 1000000; the
    // FlagSaver puts the value back when the test ends.
    test::ExpectFlags({{"config_match_max_cache_size", "int32", "1000000", ""}});
    gflags::FlagSaver saver;
    FLAGS_config_match_max_cache_size = 100;
    mManager.ClearConfigMatchCache(); // draws the reference times
    const std::string dir = "/d";
    for (int i = 0; i < 100; ++i) {
        mManager.FindBestMatch(dir, std::to_string(i));
    }
    // Exactly 100 entries survive a clearing, and the 101st makes the next one empty the whole
    // cache. Lookups themselves evict nothing, so the size is enforced only when
    // ClearConfigMatchCache runs.
    mManager.ClearConfigMatchCache();
    EXPECT_EQ(100U, mManager.GetSingleMatchCacheSize());
    mManager.FindBestMatch(dir, "one more");
    mManager.ClearConfigMatchCache();
    EXPECT_EQ(0U, mManager.GetSingleMatchCacheSize());

    Configs out;
    for (int i = 0; i < 100; ++i) {
        mManager.FindAllMatch(out, dir, std::to_string(i));
    }
    mManager.ClearConfigMatchCache();
    EXPECT_EQ(100U, mManager.GetMultiMatchCacheSize());
    // The 101st entry comes from the other list form, which shows that both count towards the same
    // limit.
    mManager.FindAllMatchOrBest(out, dir, "one more");
    mManager.ClearConfigMatchCache();
    EXPECT_EQ(0U, mManager.GetMultiMatchCacheSize());
}

TEST_F(ConfigManagerTest, CachesLiveAboutSixHoursFromTheFirstClearing) {
    Configs out;
    auto fill = [&] {
        mManager.FindBestMatch("/d", "a");
        mManager.FindAllMatch(out, "/d", "a");
    };
    mManager.ClearConfigMatchCache();
    fill();
    // This call empties both caches whatever their age or size.
    mManager.ClearAllMatchCaches();
    EXPECT_EQ(0U, mManager.GetSingleMatchCacheSize());
    EXPECT_EQ(0U, mManager.GetMultiMatchCacheSize());

    fill();
    AdvanceSec(21000);
    mManager.ClearConfigMatchCache();
    EXPECT_EQ(1U, mManager.GetSingleMatchCacheSize());
    EXPECT_EQ(1U, mManager.GetMultiMatchCacheSize());
    // Emptying both at once here leaves the reference times where they were.
    mManager.ClearAllMatchCaches();
    fill();

    // 21601 seconds have passed since the first clearing, so the caches are emptied although their
    // entries are only 601 seconds old: the period runs from the reference time, not from when an
    // entry was added. The first period is only bracketed here, between 21000 and 21601 seconds.
    AdvanceSec(601);
    mManager.ClearConfigMatchCache();
    EXPECT_EQ(0U, mManager.GetSingleMatchCacheSize());
    EXPECT_EQ(0U, mManager.GetMultiMatchCacheSize());

    // The next period counts from that clearing.
    fill();
    // At exactly 21600 seconds the entry is still kept; one second more empties the cache.
    AdvanceSec(21600);
    mManager.ClearConfigMatchCache();
    EXPECT_EQ(1U, mManager.GetSingleMatchCacheSize());
    AdvanceSec(1);
    mManager.ClearConfigMatchCache();
    EXPECT_EQ(0U, mManager.GetSingleMatchCacheSize());
}

// Directories d0 to d195 each have a configuration of their own besides the four shared ones,
// while d196 to d219 have only the shared ones. With three names for each of 220 directories this
// gives 660 queries, covering a match, no match and the directory alone.
TEST_F(ConfigManagerTest, ConcurrentFindersAgreeWithTheUncachedWalk) {
    for (int i = 0; i < 196; ++i) {
        Add("own-" + std::to_string(i), test::FilePathParams("/data/d" + std::to_string(i) + "/*.log"), i);
    }
    for (int i = 0; i < 4; ++i) {
        Add("shared-" + std::to_string(i),
            test::FilePathParams("/data/**/*.log", "-1", "\"AllowingIncludedByMultiConfigs\":true"),
            1000 + i);
    }
    struct Query {
        std::string dir;
        std::string name;
        FileDiscoveryConfig best;
        Configs all;
        Configs allOrBest;
    };
    std::vector<Query> queries;
    {
        // Each pair of directory and name is asked once per cache on this manager, so the recorded
        // answers come from the walk and not from an earlier entry.
        ConfigManager uncached;
        for (int k = 0; k < 220; ++k) {
            for (const char* name : {"x.log", "y.txt", ""}) {
                Query q{"/data/d" + std::to_string(k), name, {}, {}, {}};
                q.best = uncached.FindBestMatch(q.dir, q.name);
                uncached.FindAllMatch(q.all, q.dir, q.name);
                queries.push_back(std::move(q));
            }
        }
        ConfigManager uncachedOther; // the two list forms share one cache
        for (Query& q : queries) {
            uncachedOther.FindAllMatchOrBest(q.allOrBest, q.dir, q.name);
        }
    }

    std::atomic<bool> stop{false};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> finders;
    for (int t = 0; t < 6; ++t) {
        finders.emplace_back([&, t] {
            Configs out;
            for (int round = 0; round < 20; ++round) {
                // Threads 0, 2 and 4 go through the even indices and 1, 3 and 5 through the odd
                // ones, so several threads ask for the same keys while the caches are being
                // emptied.
                for (size_t i = t; i < queries.size(); i += 2) {
                    const Query& q = queries[i];
                    if (mManager.FindBestMatch(q.dir, q.name) != q.best) {
                        ++mismatches;
                    }
                    // One cache serves both list forms: each thread keeps to one of them.
                    out.clear();
                    if (t % 2 == 0) {
                        mManager.FindAllMatch(out, q.dir, q.name);
                        mismatches += out != q.all;
                    }
                }
            }
        });
    }
    // The clock stands still and 660 queries stay far below the size limit, so ClearAllMatchCaches
    // is what empties the caches here; the other call adds its own concurrent access.
    std::thread clearer([&] {
        while (!stop.load()) {
            mManager.ClearConfigMatchCache();
            mManager.ClearAllMatchCaches();
        }
    });
    for (std::thread& finder : finders) {
        finder.join();
    }
    // Set only after the finders have been joined, so that clearing goes on for as long as they
    // run.
    stop = true;
    clearer.join();
    EXPECT_EQ(0, mismatches.load());

    // The other list form on a fresh manager, under the same clearing.
    ConfigManager other;
    // Must be reset before the second clearer starts, or its loop would end at once.
    stop = false;
    std::thread otherClearer([&] {
        while (!stop.load()) {
            other.ClearAllMatchCaches();
        }
    });
    std::vector<std::thread> otherFinders;
    for (int t = 0; t < 6; ++t) {
        otherFinders.emplace_back([&, t] {
            Configs out;
            for (int round = 0; round < 10; ++round) {
                // The names repeat every three queries, so with a step of 3 threads 0 and 3 ask
                // only for x.log, 1 and 4 for y.txt, and 2 and 5 for the directory alone. Each
                // query is thus contended by two threads.
                for (size_t i = t; i < queries.size(); i += 3) {
                    out.clear();
                    other.FindAllMatchOrBest(out, queries[i].dir, queries[i].name);
                    mismatches += out != queries[i].allOrBest;
                }
            }
        });
    }
    for (std::thread& finder : otherFinders) {
        finder.join();
    }
    stop = true;
    otherClearer.join();
    EXPECT_EQ(0, mismatches.load());
}

} // namespace ferrow
