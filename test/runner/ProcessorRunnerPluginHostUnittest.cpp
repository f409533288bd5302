// Pipelines that continue in the plug-in host: the processing thread hands every
// processed log group over as LogGroup bytes, and drops what it cannot encode.
#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "go_pipeline/FerrowPlugin.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "protobuf/zaq/zaq_logs.pb.h"
#include "runner/ProcessorRunner.h"
#include "test/support/AlarmCapture.h"
#include "test/support/ChildProcess.h"
#include "test/support/LogCapture.h"
#include "test/support/RunningPipelines.h"
#include "test/support/plugin_host/StandInJournal.h"

namespace ferrow {
namespace {

using test::WaitUntil;

constexpr std::chrono::seconds kTimeout(60);
// This is 10 MiB (10 * 1024 * 1024). Tests build content values of exactly this length, and the
// expected error texts spell the same number out as digits, so both must change together.
constexpr uint32_t kLimit = 10485760;

// Builds one log event per pair; a missing second value leaves the event without nanoseconds. Each
// event ends up with two live contents, "content" and "level", in that order, and callers check
// them by index. Of the two group tags, "__topic__" is expected back as the topic field of the
// encoded message and only "host" as an ordinary tag.
PipelineEventGroup LogGroup(const std::vector<std::pair<int64_t, std::optional<uint32_t>>>& times) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const auto& [seconds, nanoseconds] : times) {
        LogEvent* log = group.AddLogEvent();
        // This tests whether a value is present, not whether it is nonzero, so an explicit 0 would
        // still be set as nanoseconds.
        if (nanoseconds) {
            log->SetTimestamp(seconds, *nanoseconds);
        } else {
            log->SetTimestamp(seconds);
        }
        log->SetContent(std::string("content"), "line " + std::to_string(seconds));
        log->SetContent(std::string("dropped"), std::string("x"));
        // The deletion falls between two kept contents, so an encoder that still wrote the deleted
        // one would shift "level" from index 1 to 2 and change the count.
        log->DelContent("dropped");
        log->SetContent(std::string("level"), std::string("info"));
    }
    group.SetTag(std::string("__topic__"), std::string("the topic"));
    group.SetTag(std::string("host"), std::string("h1"));
    return group;
}

// A failed parse is recorded with EXPECT because ASSERT needs a function returning void. The
// caller therefore goes on with whatever was parsed, and its own checks may fail as well.
zaq_logs::LogGroup Decode(const std::string& bytes) {
    zaq_logs::LogGroup decoded;
    EXPECT_TRUE(decoded.ParseFromString(bytes));
    return decoded;
}

TEST(SerializeToLogGroupTest, EncodesContentsTagsAndTimes) {
    PipelineEventGroup group = LogGroup({{1700000000, 123}, {5, std::nullopt}});
    // Both rounds encode the same group object, so the second also depends on the first having
    // left the group unchanged.
    for (bool nanoseconds : {false, true}) {
        SCOPED_TRACE(nanoseconds ? "with nanoseconds" : "without nanoseconds");
        std::string bytes;
        std::string error;
        ASSERT_TRUE(ProcessorRunner::SerializeToLogGroup(group, nanoseconds, "store", bytes, error)) << error;
        const zaq_logs::LogGroup decoded = Decode(bytes);
        EXPECT_EQ(bytes.size(), decoded.ByteSizeLong()) << "no byte more or less than the message";
        EXPECT_EQ("store", decoded.category());
        EXPECT_EQ("the topic", decoded.topic());
        ASSERT_EQ(1, decoded.logtags_size());
        EXPECT_EQ("host", decoded.logtags(0).key());
        EXPECT_EQ("h1", decoded.logtags(0).value());
        ASSERT_EQ(2, decoded.logs_size());
        EXPECT_EQ(1700000000U, decoded.logs(0).time());
        EXPECT_EQ(5U, decoded.logs(1).time()) << "times are kept as they are";
        // The first event carries 123 nanoseconds, so the presence of the field follows the flag
        // alone. The second event has none and must lack the field in both rounds.
        EXPECT_EQ(nanoseconds, decoded.logs(0).has_time_ns());
        if (nanoseconds) {
            EXPECT_EQ(123U, decoded.logs(0).time_ns());
        }
        EXPECT_FALSE(decoded.logs(1).has_time_ns()) << "an event without nanoseconds";
        ASSERT_EQ(2, decoded.logs(0).contents_size()) << "the deleted content is skipped";
        EXPECT_EQ("content", decoded.logs(0).contents(0).key());
        EXPECT_EQ("line 1700000000", decoded.logs(0).contents(0).value());
        EXPECT_EQ("level", decoded.logs(0).contents(1).key());
    }
}

TEST(SerializeToLogGroupTest, RefusesWhatCannotBeEncoded) {
    // The exact encoded size depends on framing, so a refusal message is matched by its start and
    // its end, leaving the digits between them open. For the metric event both strings are the
    // whole message.
    struct Case {
        const char* name;
        std::function<PipelineEventGroup()> make;
        std::string errorStart;
        std::string errorEnd;
    };
    // Views into untouched address space: nothing is read before the size is refused.
    const size_t hugeSize = (size_t{1} << 31) + 10;
    // The length is 2147483658, which as a signed 32-bit number would be -2147483638 and so below
    // the limit. The mapping has to last until the loop is over, because the third case's content
    // points into it.
    void* huge = mmap(nullptr, hugeSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(MAP_FAILED, huge);
    const Case cases[] = {
        {"a metric event",
         [] {
             PipelineEventGroup group(std::make_shared<SourceBuffer>());
             group.AddLogEvent()->SetContent(std::string("k"), std::string("v"));
             group.AddMetricEvent();
             return group;
         },
         "unsupported event type in event group",
         "unsupported event type in event group"},
        {"one byte over the limit",
         [] {
             PipelineEventGroup group(std::make_shared<SourceBuffer>());
             // The value alone fills the limit, so the key and the field headers take the encoded
             // size past it.
             group.AddLogEvent()->SetContent(std::string("k"), std::string(kLimit, 'a'));
             return group;
         },
         "log group exceeds size limit\tgroup size: ",
         "\tsize limit: 10485760"},
        {"2 GiB and more, which a signed 32-bit size would let pass",
         [&] {
             PipelineEventGroup group(std::make_shared<SourceBuffer>());
             // The event keeps only a view, since copying would read the whole 2 GiB. The encoded
             // size is a few bytes above 2147483658, which is why the expected text stops at
             // 21474836 and leaves the last two digits open.
             group.AddLogEvent()->SetContentNoCopy(StringView("k"),
                                                   StringView(static_cast<const char*>(huge), hugeSize));
             return group;
         },
         "log group exceeds size limit\tgroup size: 21474836",
         "\tsize limit: 10485760"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineEventGroup group = c.make();
        // The marker shows that a refused group leaves the caller's output untouched.
        std::string bytes = "kept";
        std::string error;
        EXPECT_FALSE(ProcessorRunner::SerializeToLogGroup(group, false, "store", bytes, error));
        EXPECT_EQ("kept", bytes);
        // Searching backwards from position 0 can match only there, which makes this a starts-with
        // check. The next line compares the last match with the position where the ending must
        // begin.
        EXPECT_EQ(0U, error.rfind(c.errorStart, 0)) << error;
        EXPECT_EQ(error.size() - c.errorEnd.size(), error.rfind(c.errorEnd)) << error;
    }
    munmap(huge, hugeSize);
}

// An empty pipeline that, like a built one whose flushers are extended, flushes
// through the host: Process leaves the groups as they are.
class ProcessorRunnerPluginHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppConfig::GetInstance()->SetWorkingDir(std::string(QUENLO_PLUGIN_HOST_STANDIN_DIR) + "/full/");
        test::standin::Clear();
        test::standin::SetAdapterVersion(200);
        ASSERT_TRUE(FerrowPlugin::GetInstance()->LoadPluginBase());
        // The result is thrown away so that alarms raised up to this point do not enter a test's
        // count.
        test::TakeAlarms();
    }
    // The queues live in a process-wide manager and would outlast the fixture, so every name that
    // Run recorded is deleted here.
    void TearDown() override {
        for (const auto& name : mNames) {
            ProcessQueueManager::GetInstance()->DeleteQueue(QueueKeyManager::GetInstance()->GetKey(name));
        }
        test::standin::Clear();
    }

    // Registers a hand-made pipeline under the name and returns the key of its queue. The context
    // is filled in before the queue is created from it, and the pipeline is set as running before
    // popping is enabled, so that a popped item finds its pipeline.
    QueueKey Run(const std::string& name, bool nanoseconds) {
        auto pipeline = std::make_shared<CollectionPipeline>();
        CollectionPipelineContext& context = pipeline->GetContext();
        context.SetConfigName(name);
        context.SetLogstoreName("store-" + name);
        context.SetProjectName("project");
        context.SetRegion("region");
        context.SetIsFlushingThroughExtendedPipelineFlag(true);
        context.GetGlobalConfig().mEnableTimestampNanosecond = nanoseconds;
        const QueueKey key = QueueKeyManager::GetInstance()->GetKey(name);
        EXPECT_TRUE(ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(key, 0, context));
        mRunning.Set(name, pipeline);
        ProcessQueueManager::GetInstance()->EnablePop(name);
        mNames.push_back(name);
        return key;
    }

    // The bytes and the pack id of every hand-over to the host, in call order.
    static std::vector<std::pair<std::string, std::string>> HandedOver(const std::string& name) {
        std::vector<std::pair<std::string, std::string>> calls;
        const std::string prefix = "ProcessLogGroup|" + name + "/2|";
        for (const std::string& entry : test::standin::EntriesStartingWith(prefix)) {
            const size_t capacity = entry.rfind("|cap=");
            // The search starts one character before "|cap=", otherwise it would find that
            // separator again.
            const size_t packId = entry.rfind('|', capacity - 1);
            calls.emplace_back(entry.substr(prefix.size(), packId - prefix.size()),
                               entry.substr(packId + 1, capacity - packId - 1));
        }
        return calls;
    }

    test::RunningPipelines mRunning;
    std::vector<std::string> mNames;
};

TEST_F(ProcessorRunnerPluginHostTest, LogGroupsGoToTheHostAsBytesAndTheRestIsDropped) {
    test::LogCapture log; // before the contexts, which keep the logger of their creation
    const QueueKey withNs = Run("host-ns", true);
    const QueueKey plain = Run("host-plain", false);
    // The runner is created now but started only after all six groups are pushed, so its one
    // thread meets both queues already filled.
    ProcessorRunner runner(1, ProcessQueueManager::GetInstance(), CollectionPipelineManager::GetInstance());
    // In queue order: a metric group (dropped), an oversized log group (alarmed), then
    // a log group with its pack id; a single thread takes each queue in order.
    for (QueueKey key : {withNs, plain}) {
        PipelineEventGroup metrics(std::make_shared<SourceBuffer>());
        metrics.AddMetricEvent();
        ASSERT_TRUE(runner.PushQueue(key, 0, std::move(metrics)));
        PipelineEventGroup big(std::make_shared<SourceBuffer>());
        big.AddLogEvent()->SetContent(std::string("k"), std::string(kLimit, 'b'));
        ASSERT_TRUE(runner.PushQueue(key, 0, std::move(big)));
        PipelineEventGroup group = LogGroup({{1700000001, 42}});
        // The expected pack id below is formatted from this same source id.
        group.SetMetadata(EventGroupMetaKey::SOURCE_ID, std::string("source-7"));
        ASSERT_TRUE(runner.PushQueue(key, 0, std::move(group)));
    }
    runner.Init();
    // The valid group is the last in its queue, so its arrival at the host means the two refused
    // groups ahead of it have been dealt with. The sum could hide an uneven split, which the check
    // per name below rules out.
    ASSERT_TRUE(WaitUntil([&] { return HandedOver("host-ns").size() + HandedOver("host-plain").size() == 2; },
                          kTimeout));
    runner.Stop();

    char packId[16];
    // The value returned by FormatPackId serves as the string's length, so the buffer needs no
    // terminator.
    const std::string expectedPackId(packId, FerrowPlugin::FormatPackId("source-7", packId));
    for (const auto& [name, nanoseconds] : {std::pair{"host-ns", true}, std::pair{"host-plain", false}}) {
        SCOPED_TRACE(name);
        const auto calls = HandedOver(name);
        ASSERT_EQ(1U, calls.size()) << "the metric group and the oversized one are not handed over";
        EXPECT_EQ(expectedPackId, calls[0].second);
        const zaq_logs::LogGroup decoded = Decode(calls[0].first);
        EXPECT_EQ(std::string("store-") + name, decoded.category());
        EXPECT_EQ("the topic", decoded.topic());
        ASSERT_EQ(1, decoded.logs_size());
        // Both queues were given the same event with 42 nanoseconds, so any difference comes from
        // the setting in each pipeline's global config.
        EXPECT_EQ(nanoseconds, decoded.logs(0).has_time_ns());
        // Exactly one such line per config means that the oversized group was logged once and the
        // metric group did not produce a size error.
        EXPECT_EQ(1U, log.Count({"failed to serialize event group:log group exceeds size limit", "action:discard data",
                                 std::string("config:") + name}));
    }
    // Alarms of other types are skipped. The total of two is one oversized group for each of the
    // two queues, so a metric group raising this alarm would break the count.
    size_t alarms = 0;
    for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
        if (alarm.type != "SERIALIZE_FAIL_ALARM") {
            continue;
        }
        ++alarms;
        EXPECT_EQ(0U, alarm.message.rfind("failed to serialize event group: log group exceeds size limit\tgroup size: ", 0))
            << alarm;
        EXPECT_NE(std::string::npos, alarm.message.find("\tsize limit: 10485760\taction: discard data\tconfig: host-"))
            << alarm;
        EXPECT_EQ("region", alarm.region);
        EXPECT_EQ("project", alarm.project);
        EXPECT_EQ(0U, alarm.logstore.rfind("store-host-", 0));
    }
    EXPECT_EQ(2, alarms);
}

} // namespace
} // namespace ferrow
