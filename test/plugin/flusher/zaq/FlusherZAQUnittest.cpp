/*
 * Drives the ZAQ flusher from configuration parsing to queued item, against captured logs, alarms,
 * metrics and a fake clock. Data takes three paths: event groups go through the batcher and come
 * out on FlushAll, exactly-once groups go straight to their checkpoint's queue, and ready-made
 * strings enter by the Send overload that needs no Init. The tests decode the protobuf bytes of
 * queued items instead of trusting return values. Flags, alarms, queue keys, limiters and the list
 * of started projects are process-wide, so tests restore flags, drain old alarms and use names of
 * their own where leftovers would disturb them.
 */
#include "plugin/flusher/zaq/FlusherZAQ.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/TagConstants.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/queue/ExactlyOnceSenderQueue.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/FerrowCommonFlags.h"
#include "common/HashUtil.h"
#include "common/compression/CompressorFactory.h"
#include "models/LogEvent.h"
#include "plugin/flusher/zaq/ZAQSenderQueueItem.h"
#include "test/plugin/flusher/zaq/ZaqBodies.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeWallClock.h"
#include "test/support/FlagTable.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"
#include "zaq_logs.pb.h"

namespace ferrow {
namespace {

// A flusher bound to a context of its own, with its pushes captured instead of queued.
struct Harness {
    // The context is filled in before the flusher receives it. Region, project and logstore set
    // here are the labels the alarm checks expect, and they stay fixed when a configuration leaves
    // Project or Logstore out. The plugin ID and metrics record are set ahead of Init, which the
    // tests call separately.
    explicit Harness(const std::string& config, bool exactlyOnce = false) {
        context.SetConfigName(config);
        context.SetRegion("region-a");
        context.SetProjectName("proj");
        context.SetLogstoreName("store");
        context.SetExactlyOnceFlag(exactlyOnce);
        flusher.SetContext(context);
        flusher.SetPluginID("1");
        flusher.SetMetricsRecordRef(FlusherZAQ::sName, "1");
    }

    // Each call passes the same goPipeline, so whatever Init writes for the plugin host can be
    // read from the harness afterwards. It starts as JSON null, which is how a test sees that
    // nothing was written.
    bool Init(const Json::Value& config) { return flusher.Init(config, goPipeline); }
    bool Init(const std::string& json) { return Init(test::ParseJsonText(json)); }

    // Every push is answered with `result` (0 taken, 1 full, 2 no queue).
    void ScriptPushes(int result = 0) {
        // The callback keeps a pointer to this harness, which therefore has to stay where it is
        // while the flusher can still push. The fake clock stands in for the sleeper, so the
        // pauses between retries are recorded and a test of long retrying ends at once.
        flusher.SetQueuePush(
            [this, result](QueueKey, std::unique_ptr<SenderQueueItem>&& item) {
                // Refused pushes count as well, which lets a test see the number of retries. The
                // item is moved from on success alone; on any other result the caller still owns
                // it and can offer it again.
                ++attempts;
                if (result == 0) {
                    pushed.push_back(std::move(item));
                }
                return result;
            },
            clock.AsSleeper());
    }

    // A missing index throws through at(), but the cast itself is unchecked: it relies on the
    // flusher pushing ZAQSenderQueueItem objects and nothing else.
    ZAQSenderQueueItem& Item(size_t i) { return static_cast<ZAQSenderQueueItem&>(*pushed.at(i)); }

    // Declared first: the context logs through the logger it finds when it is made.
    test::LogCapture log;
    // Members die in reverse order of declaration, so the context outlives the flusher bound to
    // it. Likewise the captured items below go before the flusher, to which they keep a pointer in
    // mFlusher.
    CollectionPipelineContext context;
    FlusherZAQ flusher;
    Json::Value goPipeline;
    test::FakeWallClock clock;
    std::vector<std::unique_ptr<SenderQueueItem>> pushed;
    size_t attempts = 0;
};

// A group of `count` log events with one content of `valueSize` bytes each.
PipelineEventGroup MakeGroup(size_t count, size_t valueSize, const std::string& tagValue, int64_t time = 1700000000) {
    // Timestamp and content are the same for each event, so groups differ by tag value, count and
    // size. Tests that want several batches in one flush give each group a different tag value;
    // groups with equal tags could end up in one batch.
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    group.SetTag(StringView("tag"), StringView(tagValue));
    const std::string value(valueSize, 'v');
    for (size_t i = 0; i < count; ++i) {
        LogEvent* log = group.AddLogEvent();
        log->SetTimestamp(time);
        log->SetContent(StringView("content"), StringView(value));
    }
    return group;
}

// How many lines, without their source location, are exactly `line`.
size_t CountLine(const test::LogCapture& log, const std::string& line) {
    // Whole lines are compared, so a missing field, a changed separator or extra text at the end
    // brings the count to 0. Checks through log.Count look for fragments instead and allow more
    // around them.
    size_t n = 0;
    for (const std::string& l : log.LinesWithoutLocation()) {
        n += l == line ? 1 : 0;
    }
    return n;
}

// Asks whether the counter exists, whatever its value. A pipeline label alone may match several
// metric records, and this picks out the one with the send counters.
bool HasSendCounter(const MetricsRecordSnapshot& record) {
    return test::MetricSnapshot::CounterValue(record, "send_total").has_value();
}

const char kBaseConfig[] = R"({"Type": "flusher_zaq", "Project": "proj", "Logstore": "store", "Endpoint": "zaq.test"})";

// The value may be of any JSON type, which is how rows feed a number or null to a parameter that
// expects something else. An existing key is overwritten, a new one added.
Json::Value BaseWith(const std::string& key, const Json::Value& value) {
    Json::Value config = test::ParseJsonText(kBaseConfig);
    config[key] = value;
    return config;
}

// Removing the key is a case apart from setting it to an empty string: the reader reports "is
// missing" for the first and "is empty" for the second.
Json::Value BaseWithout(const std::string& key) {
    Json::Value config = test::ParseJsonText(kBaseConfig);
    config.removeMember(key);
    return config;
}

} // namespace

// Each entry gives name, type, default as text, and help text. The defaults matter beyond this
// test: the batcher limits checked further down follow from 3 seconds, 4000 logs, 524288 bytes,
// and 10485760 bytes divided by 1.2.
TEST(FlusherZAQTest, FlagsAndTheirHelpTexts) {
    test::ExpectFlags({
        {"batch_send_interval", "int32", "3", "batch sender interval (second)(default 3)"},
        {"merge_log_count_limit", "int32", "4000", "log count in one logGroup at most"},
        {"batch_send_metric_size", "int32", "524288", "batch send metric size limit(bytes)(default 512KB)"},
        {"send_check_real_ip_interval", "int32", "2", "seconds"},
        {"unauthorized_send_retrytimes", "int32", "5",
         "how many times should retry if PostLogStoreLogs operation return UnAuthorized"},
        {"unauthorized_allowed_delay_after_reset", "int32", "30", "allowed delay to retry for unauthorized error, 30s"},
        {"discard_send_fail_interval", "int32", "21600", "discard data when send fail after 6 * 3600 seconds"},
        {"profile_data_send_retrytimes", "int32", "5", "how many times should retry if profile data send fail"},
        {"unknow_error_try_max", "int32", "5", "discard data when try times > this value"},
        {"enable_metricstore_channel", "bool", "true",
         "only works for metrics data for enhance metrics query performance"},
        {"max_send_log_group_size", "int32", "10485760", "bytes"},
        {"zaq_serialize_size_expansion_ratio", "double", "1.2", ""},
        {"zaq_request_dscp", "int32", "-1", "set dscp for zaq request, from 0 to 63"},
    });
}

// Runs Init once per row and checks three things together: the return value, the exact log line
// with its alarm, and the resulting state. Rows are filled by position, so a row that differs in a
// late field has to spell out the ones before it, and a new field belongs at the end of Row unless
// the rows are changed too.
TEST(FlusherZAQTest, InitReadsAndChecksEveryParameter) {
    // In these rows kAbort goes with a failed Init, while kIgnore and kDefault go with an Init
    // that succeeds after a warning. kNone expects neither log line nor alarm.
    enum class Report { kNone, kAbort, kIgnore, kDefault };
    struct Row {
        const char* name;
        Json::Value config;
        bool ok;
        Report report;
        std::string error; // the reader's error text
        std::string defaultValue;
        // Expected state when ok.
        int telemetryType = 0;
        std::string logstore = "store";
        std::vector<std::string> shardKeys = {};
        // Group batching is the normal state. The rows expect it off for metrics with the
        // metricstore channel on, for any shard hash keys, and for exactly-once pipelines; metrics
        // with the channel off keep it, together with telemetry type 0.
        bool groupBatch = true;
        std::string subpath = "";
        std::string endpoint = "zaq.test";
        bool metricstoreChannel = true;
        bool exactlyOnce = false;
        // With compression switched off by the flag, the row passes CompressType 5 and still
        // expects no report. The parameter's wrong type therefore goes unmentioned when the flag
        // is off.
        bool compress = true;
    };
    const std::string spaces3 = "   ";
    std::vector<Row> rows = {
        {"all given", test::ParseJsonText(kBaseConfig), true, Report::kNone, "", ""},
        {"project missing", BaseWithout("Project"), false, Report::kAbort, "mandatory param Project is missing", ""},
        {"project empty", BaseWith("Project", ""), false, Report::kAbort, "mandatory string param Project is empty", ""},
        {"project with a slash", BaseWith("Project", "a/b"), false, Report::kAbort, "param Project is not a valid name",
         ""},
        {"project ending in -", BaseWith("Project", "ab-"), false, Report::kAbort, "param Project is not a valid name",
         ""},
        {"project of 64 characters", BaseWith("Project", std::string(64, 'p')), false, Report::kAbort,
         "param Project is not a valid name", ""},
        {"logstore missing", BaseWithout("Logstore"), false, Report::kAbort, "mandatory param Logstore is missing", ""},
        {"logstore ..", BaseWith("Logstore", ".."), false, Report::kAbort, "param Logstore is not a valid name", ""},
        {"logstore with a query", BaseWith("Logstore", "s?x=1"), false, Report::kAbort,
         "param Logstore is not a valid name", ""},
        {"endpoint missing", BaseWithout("Endpoint"), false, Report::kAbort, "mandatory param Endpoint is missing", ""},
        {"endpoint empty", BaseWith("Endpoint", ""), false, Report::kAbort, "mandatory string param Endpoint is empty",
         ""},
        {"endpoint of spaces", BaseWith("Endpoint", spaces3), false, Report::kAbort, "param Endpoint is empty", ""},
        {"endpoint with a leading tab", BaseWith("Endpoint", "\tzaq.test"), false, Report::kAbort,
         "param Endpoint is not a valid name", ""},
        {"endpoint with user info", BaseWith("Endpoint", "evil.test@zaq.test"), false, Report::kAbort,
         "param Endpoint is not a valid name", ""},
        {"endpoint with a port", BaseWith("Endpoint", "zaq.test:4443"), false, Report::kAbort,
         "param Endpoint is not a valid name: it takes a host name, without a port (requests go to port 443)", ""},
        {"endpoint as a URL", BaseWith("Endpoint", "https://zaq.test"), false, Report::kAbort,
         "param Endpoint is not a valid name: it takes a host name, without a scheme (requests always go over HTTPS)",
         ""},
        {"endpoint trimmed", BaseWith("Endpoint", "  zaq.test  "), true, Report::kNone, "", ""},
        {"telemetry logs", BaseWith("TelemetryType", "logs"), true, Report::kNone, "", ""},
        {"telemetry empty", BaseWith("TelemetryType", ""), true, Report::kNone, "", ""},
        {"telemetry Logs", BaseWith("TelemetryType", "Logs"), true, Report::kDefault,
         "string param TelemetryType is not valid", "logs"},
        {"telemetry a number", BaseWith("TelemetryType", 3), true, Report::kDefault,
         "param TelemetryType is not of type string", "logs"},
        {"telemetry metrics", BaseWith("TelemetryType", "metrics"), true, Report::kNone, "", "", 1, "store", {}, false},
        {"telemetry metrics, channel off", BaseWith("TelemetryType", "metrics"), true, Report::kNone, "", "", 0,
         "store", {}, true, "", "zaq.test", false},
        {"torvin metrics without logstore", BaseWithout("Logstore"), true, Report::kNone, "", "", 2, "", {}, true,
         "/apm/metric/torvin/v1/metric_log"},
        {"torvin traces without logstore", BaseWithout("Logstore"), true, Report::kNone, "", "", 3, "", {}, true,
         "/apm/trace/torvin/v1/trace_log"},
        {"torvin agentinfo, logstore not read", test::ParseJsonText(kBaseConfig), true, Report::kNone, "", "", 4, "",
         {}, true, "/apm/meta/torvin/v1/meta_log/AgentInfo"},
        {"batch a string", BaseWith("Batch", "x"), true, Report::kIgnore, "param Batch is not of type object", ""},
        {"batch null", BaseWith("Batch", Json::Value()), true, Report::kIgnore, "param Batch is not of type object",
         ""},
        {"batch keys a, top-level keys b", test::ParseJsonText(kBaseConfig), true, Report::kNone, "", "", 0, "store",
         {"a", "b"}, false},
        {"shard keys with a number", BaseWith("ShardHashKeys", test::ParseJsonText(R"(["a", 1])")), true,
         Report::kIgnore, "element in list param ShardHashKeys is not of type string", "", 0, "store", {"a"}, false},
        {"max send rate -1", BaseWith("MaxSendRate", -1), true, Report::kDefault,
         "param MaxSendRate is not of type uint", "0"},
        {"max send rate a string", BaseWith("MaxSendRate", "fast"), true, Report::kDefault,
         "param MaxSendRate is not of type uint", "0"},
        {"compression off", BaseWith("CompressType", 5), true, Report::kNone, "", "", 0, "store", {}, true, "",
         "zaq.test", true, false, false},
        {"exactly once, top-level keys not read", BaseWith("ShardHashKeys", test::ParseJsonText(R"(["b"])")), true,
         Report::kNone, "", "", 0, "store", {}, false, "", "zaq.test", true, true},
        {"tessuid and endpoint mode ignored", BaseWith("Tessuid", "u-1"), true, Report::kNone, "", ""},
    };
    // Some rows need a second key changed, which BaseWith cannot do, so the change is chosen by
    // the row's name. The names are thus part of the test: renaming such a row without this chain
    // leaves its configuration unpatched. rfind(text, 0) == 0 tests for a prefix.
    for (Row& row : rows) {
        const std::string name = row.name;
        if (name.rfind("torvin metrics", 0) == 0) {
            row.config["TelemetryType"] = "torvin_metrics";
        } else if (name.rfind("torvin traces", 0) == 0) {
            row.config["TelemetryType"] = "torvin_traces";
        } else if (name.rfind("torvin agentinfo", 0) == 0) {
            row.config["TelemetryType"] = "torvin_agentinfo";
        } else if (name == "batch keys a, top-level keys b") {
            row.config["Batch"] = test::ParseJsonText(R"({"ShardHashKeys": ["a"]})");
            row.config["ShardHashKeys"] = test::ParseJsonText(R"(["b"])");
        } else if (name == "tessuid and endpoint mode ignored") {
            row.config["EndpointMode"] = "accelerate";
        }
    }

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Restores the flags at the end of each pass, so a row that turns the channel or
        // compression off does not affect the next one. Both flags are set before Init, whose
        // outcome depends on them.
        gflags::FlagSaver saver;
        FLAGS_enable_metricstore_channel = row.metricstoreChannel;
        FLAGS_zaq_client_send_compress = row.compress;
        // Drains alarms left by earlier rows or tests; the exact count of one below would
        // otherwise include them.
        test::TakeAlarms();
        // The row name goes into the configuration name, and from there into the log line, the
        // alarm and the queue name, so rows cannot be mistaken for one another.
        Harness h(std::string("init-") + row.name, row.exactlyOnce);
        EXPECT_EQ(row.ok, h.Init(row.config));

        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        std::string logLine;
        std::string alarmText;
        // Builds the two expected texts from one error text. For "project missing" the log line
        // starts with level "error", two tabs and "failed to parse config:mandatory param Project
        // is missing", and the alarm reads "mandatory param Project is missing: abort". The module
        // and configuration are added where the texts are compared.
        switch (row.report) {
            case Report::kNone:
                break;
            case Report::kAbort:
                logLine = "error\t\tfailed to parse config:" + row.error;
                alarmText = row.error + ": abort";
                break;
            case Report::kIgnore:
                logLine = "warning\t\tproblem encountered in config parsing:" + row.error + "\taction:ignore param";
                alarmText = row.error + ": ignore param";
                break;
            case Report::kDefault:
                logLine = "warning\t\tproblem encountered in config parsing:" + row.error
                    + "\taction:use default value instead\tdefault value:" + row.defaultValue;
                alarmText = row.error + ": use default value instead, default value: " + row.defaultValue;
                break;
        }
        const std::string config = std::string("init-") + row.name;
        if (row.report == Report::kNone) {
            // Two counts are summed so that a single check rules out both wordings, the warning's
            // and the error's.
            EXPECT_EQ(0U, h.log.Count({"config parsing"}) + h.log.Count({"failed to parse config"})) << h.log.All();
            EXPECT_TRUE(alarms.empty());
        } else {
            EXPECT_EQ(1U, CountLine(h.log, logLine + "\tmodule:flusher_zaq\tconfig:" + config)) << h.log.All();
            // Must stop the test on failure, since alarms[0] is read next. Being exactly one, it
            // also rules out a parameter being reported twice.
            ASSERT_EQ(1U, alarms.size());
            // The labels come from the context, not from the configuration being parsed: the last
            // field stays "store" even in the row whose Logstore is missing, and the region is the
            // harness's "region-a".
            EXPECT_EQ((test::RaisedAlarm{"CATEGORY_CONFIG_ALARM",
                                         alarmText + ", module: flusher_zaq, config: " + config,
                                         "region-a",
                                         "proj",
                                         config,
                                         "store"}),
                      alarms[0]);
        }
        // After a failed Init the members are left unchecked, since the rows make no promise about
        // a half-read configuration.
        if (!row.ok) {
            continue;
        }
        const FlusherZAQ& f = h.flusher;
        EXPECT_EQ("proj", f.mProject);
        EXPECT_EQ(row.logstore, f.mLogstore);
        EXPECT_EQ(row.endpoint, f.mEndpoint);
        EXPECT_EQ(row.telemetryType, static_cast<int>(f.mTelemetryType));
        EXPECT_EQ(row.subpath, f.mSubpath);
        EXPECT_EQ(row.shardKeys, f.mShardHashKeys);
        EXPECT_EQ(row.groupBatch, f.GetBatcher().GetGroupFlushStrategy().has_value());
        EXPECT_EQ(row.compress, f.mCompressor != nullptr);
        EXPECT_EQ("", f.mTessuid);
        // Holds for each successful row: none gives a valid rate, and both bad ones, -1 and
        // "fast", fall back to 0.
        EXPECT_EQ(0U, f.mMaxSendRate);
        // An exactly-once flusher has no queue of its own, shown by key -1. Otherwise the queue
        // name is built from configuration, plugin and target, such as "init-all
        // given-flusher_zaq-proj#store". Where the logstore is not read, the target is just
        // "proj#", and the queue must exist all the same.
        if (row.exactlyOnce) {
            EXPECT_EQ(-1, f.GetQueueKey()) << "exactly-once pipelines send through their own queues";
        } else {
            const std::string target = "proj#" + row.logstore;
            EXPECT_EQ(config + "-flusher_zaq-" + target, QueueKeyManager::GetInstance()->GetName(f.GetQueueKey()));
            EXPECT_NE(nullptr, SenderQueueManager::GetInstance()->GetQueue(f.GetQueueKey()));
        }
    }
}

TEST(FlusherZAQTest, InitSetsBatcherOptionsCountersAndRegion) {
    Harness h("init-options");
    ASSERT_TRUE(h.Init(BaseWith("Region", "cn-x")));
    const auto& strategy = h.flusher.GetBatcher().GetEventFlushStrategy();
    // The size limit is divided by the expansion ratio, because serialized data may be larger than
    // the batcher's estimate: 10485760 / 1.2 = 8738133.3, cut to 8738133. The two values after it
    // equal the defaults of batch_send_metric_size and merge_log_count_limit.
    EXPECT_EQ(8738133U, strategy.GetMaxSizeBytes());
    EXPECT_EQ(524288U, strategy.GetMinSizeBytes());
    EXPECT_EQ(4000U, strategy.GetMinCnt());
    // With group batching the time-out is shared between the open batch and the group.
    ASSERT_TRUE(h.flusher.GetBatcher().GetGroupFlushStrategy().has_value());
    // Checks the sum alone, 3 seconds as in batch_send_interval. How it is split between the two
    // stages is left open, so that an event's total wait stays within the configured interval.
    EXPECT_EQ(3U, strategy.GetTimeoutSecs() + h.flusher.GetBatcher().GetGroupFlushStrategy()->GetTimeoutSecs());
    EXPECT_EQ("cn-x", h.flusher.mRegion);
    EXPECT_EQ(CompressType::LZ4, h.flusher.mCompressor->GetCompressType());

    test::MetricSnapshot snapshot;
    const MetricsRecordSnapshot* record = nullptr;
    // Looks for a record with both this pipeline's label and the send counter. The pointer is
    // borrowed, so the snapshot has to stay in scope until the names have been compared.
    for (const MetricsRecordSnapshot* r : snapshot.Records()) {
        for (const auto& [k, v] : *r->GetLabels()) {
            if (k == "pipeline_name" && v == "init-options" && HasSendCounter(*r)) {
                record = r;
            }
        }
    }
    ASSERT_NE(nullptr, record);
    // Compares the full list, order and spelling included. Adding, renaming or moving a counter
    // has to be matched here.
    EXPECT_EQ((std::vector<std::string>{"send_total",
                                        "send_done_total",
                                        "success_total",
                                        "discard_total",
                                        "network_error_total",
                                        "server_error_total",
                                        "shard_write_quota_error_total",
                                        "project_quota_error_total",
                                        "unauth_error_total",
                                        "params_error_total",
                                        "sequence_id_error_total",
                                        "request_exprired_error_total",
                                        "other_error_total"}),
              test::MetricSnapshot::ValueNames(*record));

    // A flusher that has not been through Init already has the default region, and the bridge form
    // relies on members being usable in that state. The compression mapping is static and needs no
    // object.
    FlusherZAQ fresh;
    EXPECT_EQ(FLAGS_default_region_name, fresh.mRegion);
    EXPECT_EQ(zaq_logs::ZAQ_CMP_LZ4, FlusherZAQ::ToZaqCompressType(CompressType::LZ4));
    EXPECT_EQ(zaq_logs::ZAQ_CMP_ZSTD, FlusherZAQ::ToZaqCompressType(CompressType::ZSTD));
    EXPECT_EQ(zaq_logs::ZAQ_CMP_NONE, FlusherZAQ::ToZaqCompressType(CompressType::NONE));
}

// Passes a configuration with every parameter the flusher takes for itself plus one it does not
// know. On the way through the plugin host, the unknown key alone must reach the host's "detail"
// object; without the host nothing is written.
TEST(FlusherZAQTest, PluginHostEntryHoldsOnlyForeignKeys) {
    for (const bool throughHost : {true, false}) {
        SCOPED_TRACE(throughHost);
        Harness h("host-config");
        auto pipeline = std::make_shared<CollectionPipeline>();
        // Two IDs are drawn so that the expected "flusher_zaq/2" shows the pipeline's current ID
        // being used. The harness gave the flusher plugin ID "1", so a mix-up of the two would be
        // seen.
        pipeline->GenerateNextPluginId();
        pipeline->GenerateNextPluginId();
        h.context.SetPipeline(pipeline.get());
        h.context.SetIsFlushingThroughExtendedPipelineFlag(throughHost);
        Json::Value config = test::ParseJsonText(kBaseConfig);
        config["Region"] = "r";
        config["TelemetryType"] = "logs";
        config["CompressType"] = "zstd";
        config["MaxSendRate"] = 10;
        config["Tessuid"] = "u";
        config["EndpointMode"] = "default";
        config["ShardHashKeys"] = Json::Value(Json::arrayValue);
        config["Batch"] = Json::Value(Json::objectValue);
        config["Extra"] = 7;
        ASSERT_TRUE(h.Init(config));
        // Extra is accepted here as well, but the host entry stays JSON null instead of becoming
        // an empty object or an empty list of flushers.
        if (!throughHost) {
            EXPECT_TRUE(h.goPipeline.isNull());
            continue;
        }
        EXPECT_EQ(test::ParseJsonText(R"({"flushers": [{"type": "flusher_zaq/2", "detail": {"Extra": 7}}]})"),
                  h.goPipeline);
    }
}

// Shows that equal keys give one limiter, that flushers share limiters by region, project and
// logstore, and that the lookup itself does not keep a limiter alive.
TEST(FlusherZAQTest, LimitersAreSharedWhileAQueueHoldsThem) {
    const uint32_t concurrency = static_cast<uint32_t>(AppConfig::GetInstance()->GetSendRequestConcurrency());
    // The limits below are written as numbers for a concurrency of 15, so another setting should
    // stop the test here. The region's minimum of 7 equals 15 / 2 in whole numbers; project and
    // logstore may go down to 1.
    ASSERT_EQ(15U, concurrency);
    std::shared_ptr<ConcurrencyLimiter> region = GetRegionConcurrencyLimiter("lim-r");
    std::shared_ptr<ConcurrencyLimiter> project = GetProjectConcurrencyLimiter("lim-p");
    std::shared_ptr<ConcurrencyLimiter> logstore = GetLogstoreConcurrencyLimiter("a-b", "c");
    EXPECT_EQ(region, GetRegionConcurrencyLimiter("lim-r"));
    EXPECT_EQ(project, GetProjectConcurrencyLimiter("lim-p"));
    EXPECT_EQ(logstore, GetLogstoreConcurrencyLimiter("a", "b-c")) << "both keys are a-b-c";
    EXPECT_NE(logstore, GetLogstoreConcurrencyLimiter("a-b", "d"));
    EXPECT_NE(region, GetRegionConcurrencyLimiter("lim-r2"));
    EXPECT_EQ(15U, region->GetMaxConcurrency());
    EXPECT_EQ(7U, region->GetMinConcurrency());
    EXPECT_EQ(1U, project->GetMinConcurrency());
    EXPECT_EQ(1U, logstore->GetMinConcurrency());

    // Two flushers of one project and region, their queues holding the limiters.
    Harness a("lim-cfg-a");
    Harness b("lim-cfg-b");
    ASSERT_TRUE(a.Init(BaseWith("Region", "lim-shared")));
    Json::Value other = BaseWith("Region", "lim-shared");
    other["Logstore"] = "store2";
    ASSERT_TRUE(b.Init(other));
    std::map<std::string, std::shared_ptr<ConcurrencyLimiter>> la, lb;
    uint32_t rate = 0;
    // Fills the map under the names "region", "project" and "logstore". The two configurations
    // differ in logstore alone, so the first two entries must be the same objects and the third
    // must not. The rate is a required output that this test does not look at.
    a.flusher.GetSendLimits(la, rate);
    b.flusher.GetSendLimits(lb, rate);
    EXPECT_EQ(la["region"], lb["region"]);
    EXPECT_EQ(la["project"], lb["project"]);
    EXPECT_NE(la["logstore"], lb["logstore"]);

    // Once nothing holds it any more, a lookup starts afresh.
    region->PostPop();
    std::weak_ptr<ConcurrencyLimiter> old = region;
    region.reset();
    // Proves that region was the last owner. A lookup table holding shared pointers would keep the
    // limiter alive, and its in-sending count would be carried over to later users of the same
    // key.
    ASSERT_TRUE(old.expired());
    std::shared_ptr<ConcurrencyLimiter> fresh = GetRegionConcurrencyLimiter("lim-r");
    EXPECT_EQ(0U, fresh->GetInSendingCount());
}

TEST(FlusherZAQTest, LimiterMapsForgetTheKeysOfLimitersNobodyHolds) {
    // The maps are shared by the whole process, so the test measures growth against what earlier
    // tests left behind.
    const size_t before = CountLimiterEntries();
    for (int i = 0; i < 50; ++i) {
        // Each is dropped at once, as by a queue that went.
        GetRegionConcurrencyLimiter("gone-region-" + std::to_string(i));
        GetLogstoreConcurrencyLimiter("gone-project", std::to_string(i));
    }
    // The loop makes and drops 100 limiters, 50 of each kind, yet the total may grow by no more
    // than two. No clean-up call is made in between, so stale keys have to go in the normal course
    // of use; otherwise the maps would grow with each region or logstore ever seen.
    EXPECT_LE(CountLimiterEntries(), before + 2);
    std::shared_ptr<ConcurrencyLimiter> held = GetRegionConcurrencyLimiter("held-region");
    GetRegionConcurrencyLimiter("another-gone-region");
    EXPECT_EQ(held, GetRegionConcurrencyLimiter("held-region")) << "a held limiter keeps its entry";
}

// The project list counts users per project: with two starts and one stop the project is still
// listed, and it goes at the second stop. Names in the list are followed by a space, which the
// searches for a present project include so that a longer name with the same beginning does not
// match.
TEST(FlusherZAQTest, AllProjectsFollowStartsAndStops) {
    FlusherZAQ first;
    FlusherZAQ second;
    first.mProject = second.mProject = "proj-started";
    EXPECT_EQ(std::string::npos, FlusherZAQ::GetAllProjects().find("proj-started "));
    first.Start();
    second.Start();
    first.Stop(false);
    EXPECT_NE(std::string::npos, FlusherZAQ::GetAllProjects().find("proj-started "));
    second.Stop(false);
    EXPECT_EQ(std::string::npos, FlusherZAQ::GetAllProjects().find("proj-started"));
    // The count is already at zero here. One more stop must leave the project unlisted, which
    // would fail if the count wrapped round to a large number.
    second.Stop(false);
    EXPECT_EQ(std::string::npos, FlusherZAQ::GetAllProjects().find("proj-started")) << "a stop too many";
}

// A pack ID is the hash of the prefix in upper-case hexadecimal, a dash, and a counter in
// hexadecimal. The flusher is used without Init; project and logstore are set by hand because they
// belong to the counter's key.
TEST(FlusherZAQTest, PackIdsCountUpPerPrefixProjectAndLogstore) {
    FlusherZAQ flusher;
    flusher.mProject = "pack-proj";
    flusher.mLogstore = "pack-store";
    const std::string prefix = "prefix-1";
    char hash[32];
    snprintf(hash, sizeof(hash), "%llX", static_cast<unsigned long long>(HashString(prefix)));
    // Eleven steps are needed to see the number base: the count starts at 0, and the eleventh ID
    // ends in "A" where decimal would give "10".
    const std::vector<std::string> digits = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A"};
    for (const std::string& digit : digits) {
        SCOPED_TRACE(digit);
        // A new group each time, since its events are moved into the batch. The prefix is copied
        // into the group's source buffer, which the batch shares, so its bytes live as long as the
        // batch does.
        PipelineEventGroup group = MakeGroup(1, 4, "t");
        BatchedEvents batch(std::move(group.MutableEvents()),
                            SizedMap(group.GetTags()),
                            std::shared_ptr<SourceBuffer>(group.GetSourceBuffer()),
                            group.GetSourceBuffer()->CopyString(prefix),
                            nullptr);
        flusher.AddPackId(batch);
        EXPECT_EQ(std::string(hash) + "-" + digit, std::string(batch.mTags.Get(StringView(RESERVED_KEY_PACK_ID))));
    }

    // A batch that carries a pack id already: replaced, with the tag bytes right.
    PipelineEventGroup group = MakeGroup(1, 4, "t");
    group.SetTag(StringView(RESERVED_KEY_PACK_ID), StringView("OLD-OLD-OLD-OLD-OLD"));
    BatchedEvents batch(std::move(group.MutableEvents()),
                        SizedMap(group.GetTags()),
                        std::shared_ptr<SourceBuffer>(group.GetSourceBuffer()),
                        StringView(),
                        nullptr);
    flusher.AddPackId(batch);
    const std::string id(batch.mTags.Get(StringView(RESERVED_KEY_PACK_ID)));
    snprintf(hash, sizeof(hash), "%llX", static_cast<unsigned long long>(HashString("")));
    // This batch has another prefix than the eleven above, so its count begins at 0 again.
    EXPECT_EQ(std::string(hash) + "-0", id);
    // The tag map keeps a running byte size. It must equal "tag" (3) plus "t" (1) plus the key and
    // the new ID; if the 19 bytes of the replaced value were not taken off, the size would be too
    // large by that much.
    EXPECT_EQ(std::string("tag").size() + 1 + RESERVED_KEY_PACK_ID.size() + id.size(), batch.mTags.DataSize());
}

// Covers both ways an entry expires: on access, when its number starts over, and by a sweep, which
// frees the memory. The fake clock moves time, so the outcome does not depend on how fast the test
// runs.
TEST(FlusherZAQTest, PackSequenceEntriesExpireAfterADay) {
    test::FakeWallClock clock;
    PackSequenceTable table(clock.AsClock());
    for (uint64_t h = 0; h < 100000; ++h) {
        ASSERT_EQ(0U, table.GetAndIncrease(h));
    }
    // The first use of each hash returned 0, so the second for 7 returns 1. Reusing a key must not
    // add an entry.
    EXPECT_EQ(1U, table.GetAndIncrease(7));
    EXPECT_EQ(100000U, table.Size());

    clock.Advance(std::chrono::seconds(PackSequenceTable::kEntryLifetimeSecs));
    // The limit is inclusive: an entry exactly as old as the lifetime still counts on. This call
    // also renews 7, which is why it survives the sweep below.
    EXPECT_EQ(2U, table.GetAndIncrease(7)) << "a day to the second is still in use";
    clock.Advance(std::chrono::seconds(30));
    EXPECT_EQ(0U, table.GetAndIncrease(8)) << "expired entry starts over";
    // Thirty seconds past the lifetime, everything but 7 and the renewed 8 has expired but is
    // still stored. A sweep now would have left 2 entries; spacing sweeps out saves walking a
    // large table on each call.
    EXPECT_EQ(100000U, table.Size()) << "no sweep within the minute";
    clock.Advance(std::chrono::seconds(PackSequenceTable::kSweepIntervalSecs));
    EXPECT_EQ(0U, table.GetAndIncrease(100001));
    // By now 7 was last used 90 seconds ago and 8 60 seconds ago, so both stay, and 100001 has
    // just been added. The other 99998 entries are swept.
    EXPECT_EQ(3U, table.Size()) << "only 7, 8 and 100001 were used within the day";
}

// Values are joined with "_" in the order of the configured keys, and a missing tag leaves its
// place empty. That keeps {"tag", "y"} ("v_") apart from {"y", "tag"} ("_v"), and a batch with
// none of the tags still gets a key, the MD5 of "_".
TEST(FlusherZAQTest, ShardHashKeyJoinsTagValues) {
    FlusherZAQ flusher;
    PipelineEventGroup group = MakeGroup(1, 4, "v");
    BatchedEvents batch(std::move(group.MutableEvents()),
                        SizedMap(group.GetTags()),
                        std::shared_ptr<SourceBuffer>(group.GetSourceBuffer()),
                        StringView(),
                        nullptr);
    struct Row {
        std::vector<std::string> keys;
        std::string text;
    };
    const Row rows[] = {{{"x", "y"}, "_"}, {{"tag", "y"}, "v_"}, {{"y", "tag"}, "_v"}, {{"tag"}, "v"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        flusher.mShardHashKeys = row.keys;
        EXPECT_EQ(CalculateMD5(row.text), flusher.GetShardHashKey(batch));
    }
    EXPECT_EQ(32U, CalculateMD5("_").size());
}

// Follows one batch from Send to the queue item and back through decompression and parsing,
// checking the item's routing fields on the way.
TEST(FlusherZAQTest, OneFinishedBatchBecomesOneLogGroupItem) {
    Harness h("send-one");
    ASSERT_TRUE(h.Init(BaseWith("ShardHashKeys", test::ParseJsonText(R"(["tag"])"))));
    h.ScriptPushes();
    PipelineEventGroup group = MakeGroup(3, 16, "t1");
    group.SetTag(StringView(RESERVED_KEY_TOPIC), StringView("topic-1"));
    group.SetTag(StringView(RESERVED_KEY_SOURCE), StringView("10.0.0.1"));
    // True here means the group was taken into a batch, not that it was queued. Nothing reaches
    // the push callback until FlushAll closes the batch.
    EXPECT_TRUE(h.flusher.Send(std::move(group)));
    EXPECT_TRUE(h.pushed.empty()) << "the batch is still open";
    EXPECT_TRUE(h.flusher.FlushAll());

    ASSERT_EQ(1U, h.pushed.size());
    ZAQSenderQueueItem& item = h.Item(0);
    EXPECT_EQ(RawDataType::EVENT_GROUP, item.mType);
    EXPECT_TRUE(item.mBufferOrNot);
    EXPECT_EQ(h.flusher.GetQueueKey(), item.mQueueKey);
    EXPECT_EQ("store", item.mLogstore);
    EXPECT_EQ("proj", item.mProject);
    // The configuration names no Region, so the default flag applies; the context's "region-a" is
    // a label and does not decide where data goes.
    EXPECT_EQ(FLAGS_default_region_name, item.mRegion);
    EXPECT_EQ(CalculateMD5("t1"), item.mShardHashKey);
    EXPECT_EQ(&h.flusher, item.mFlusher);
    // Decompression needs the raw size the item carries, so a wrong mRawSize would show here as
    // well.
    const std::string raw = test::Lz4Decompress(item.mData, item.mRawSize);
    zaq_logs::LogGroup logGroup;
    ASSERT_TRUE(logGroup.ParseFromString(raw));
    EXPECT_EQ(3, logGroup.logs_size());
    EXPECT_EQ("topic-1", logGroup.topic());
    EXPECT_EQ("10.0.0.1", logGroup.source());
    bool hasPackId = false;
    for (const auto& tag : logGroup.logtags()) {
        hasPackId = hasPackId || tag.key() == RESERVED_KEY_PACK_ID;
    }
    EXPECT_TRUE(hasPackId);
}

// Without compression the serialized group itself waits in the sender queue: it holds
// the memory its bytes take, not the serializer's working room, for groups of any size.
TEST(FlusherZAQTest, UncompressedItemHoldsOnlyItsBytes) {
    Harness h("send-plain");
    ASSERT_TRUE(h.Init(BaseWith("CompressType", "none")));
    h.ScriptPushes();
    // Small, large, small: the large group carries 200000 bytes of content, and the last one shows
    // whether room grown for it is handed on to a small item after it.
    const std::pair<size_t, size_t> groups[] = {{3, 16}, {2000, 100}, {1, 16}};
    for (const auto& [count, valueSize] : groups) {
        EXPECT_TRUE(h.flusher.Send(MakeGroup(count, valueSize, "t")));
        EXPECT_TRUE(h.flusher.FlushAll());
    }
    ASSERT_EQ(std::size(groups), h.pushed.size());
    for (size_t i = 0; i < h.pushed.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string& data = h.Item(i).mData;
        zaq_logs::LogGroup logGroup;
        ASSERT_TRUE(logGroup.ParseFromString(data));
        EXPECT_EQ(static_cast<int>(groups[i].first), logGroup.logs_size());
        // Allows a little slack for the allocator: 1600 bytes of data may take up to 1600 + 100 +
        // 32 = 1732. A buffer sized by doubling or by an estimate would exceed this for large
        // groups.
        EXPECT_LE(data.capacity(), data.size() + data.size() / 16 + 32);
    }
}

// Several batches closed by one FlushAll are each compressed on their own and sent as one list. A
// batch that cannot be serialized drops out without taking the others with it.
TEST(FlusherZAQTest, BatchesOfOneFlushTravelAsOnePackageList) {
    struct Row {
        const char* name;
        std::vector<size_t> valueSizes; // one group, and so one batch, each
        size_t alarms;
        bool item;
    };
    const Row rows[] = {
        {"three good", {10, 10, 10}, 0, true},
        {"the second oversized", {10, 5000, 10}, 1, true},
        {"all oversized", {5000, 5000, 5000}, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        gflags::FlagSaver saver;
        FLAGS_max_send_log_group_size = 2000;
        // A ratio of 0.1 raises the batcher's own limit to 2000 / 0.1 = 20000 bytes, so a
        // 5000-byte value reaches the serializer and is refused there. Both flags must be set
        // before Init, which works out the batcher's limit.
        FLAGS_zaq_serialize_size_expansion_ratio = 0.1; // the batcher lets the big ones through
        test::TakeAlarms();
        Harness h(std::string("send-list-") + row.name);
        ASSERT_TRUE(h.Init(test::ParseJsonText(kBaseConfig)));
        h.ScriptPushes();
        for (size_t i = 0; i < row.valueSizes.size(); ++i) {
            EXPECT_TRUE(h.flusher.Send(MakeGroup(1, row.valueSizes[i], "tag-" + std::to_string(i))));
        }
        // One refused batch makes the result false even when the rest was queued, so false does
        // not mean that nothing was sent.
        EXPECT_EQ(row.alarms == 0, h.flusher.FlushAll());

        const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
        size_t serializeAlarms = 0;
        for (const auto& alarm : alarms) {
            if (alarm.type == "SERIALIZE_FAIL_ALARM") {
                // Equal alarms may be merged into one entry with a count, so the counts are added
                // up instead of the entries.
                serializeAlarms += alarm.count;
                EXPECT_EQ(0U, alarm.message.rfind("failed to serialize event group: log group exceeds size limit", 0));
                EXPECT_NE(std::string::npos,
                          alarm.message.find("\taction: discard data\tplugin: flusher_zaq\tconfig: send-list-"));
            }
        }
        EXPECT_EQ(row.alarms, serializeAlarms);
        EXPECT_EQ(row.alarms, h.log.Count({"warning", "failed to serialize event group:log group exceeds size limit",
                                           "action:discard data", "plugin:flusher_zaq"}));
        // With all three batches refused there must be no item at all, rather than an empty
        // package list.
        ASSERT_EQ(row.item ? 1U : 0U, h.pushed.size());
        if (!row.item) {
            continue;
        }
        ZAQSenderQueueItem& item = h.Item(0);
        EXPECT_EQ(RawDataType::EVENT_GROUP_LIST, item.mType);
        // The batches in a list may belong to different shards, so the item as a whole carries no
        // shard hash key.
        EXPECT_EQ("", item.mShardHashKey);
        zaq_logs::ZaqLogPackageList list;
        ASSERT_TRUE(list.ParseFromString(item.mData));
        ASSERT_EQ(static_cast<int>(3 - row.alarms), list.packages_size());
        uint64_t sum = 0;
        for (const auto& package : list.packages()) {
            EXPECT_EQ(zaq_logs::ZAQ_CMP_LZ4, package.compress_type());
            zaq_logs::LogGroup group;
            EXPECT_TRUE(group.ParseFromString(test::Lz4Decompress(package.data(), package.uncompress_size())));
            sum += package.uncompress_size();
        }
        // For a list the raw size is the sum of the packages' uncompressed sizes, not the size of
        // the list message stored in mData.
        EXPECT_EQ(sum, item.mRawSize);
    }
}

// A group whose log group would be over the size limit is cut between its events into
// groups within it, in order, each with a pack id of its own; only an event over the
// limit on its own is lost, counted and alarmed.
TEST(FlusherZAQTest, AGroupOverTheLimitIsCutIntoGroupsWithinIt) {
    struct Row {
        const char* name;
        std::vector<size_t> valueSizes; // the events of the one group
        size_t refused;
    };
    // An event of 500 takes at least 501 bytes, so four are already over 2000 and a group holds at
    // most three; ten events need at least four groups. In the second row the event of 5000 cannot
    // fit any group, and the four around it need at least two.
    const Row rows[] = {
        {"ten of 500", std::vector<size_t>(10, 500), 0},
        {"one over alone", {500, 500, 5000, 500, 500}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        gflags::FlagSaver saver;
        FLAGS_max_send_log_group_size = 2000;
        FLAGS_zaq_serialize_size_expansion_ratio = 0.1; // the batcher lets the group through whole
        test::TakeAlarms();
        Harness h(std::string("send-cut-") + row.name);
        ASSERT_TRUE(h.Init(test::ParseJsonText(kBaseConfig)));
        h.ScriptPushes();
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        group.SetTag(StringView("tag"), StringView("t"));
        std::vector<std::string> expected;
        for (size_t i = 0; i < row.valueSizes.size(); ++i) {
            // The index in front makes each value different, so a lost, doubled or reordered event
            // shows up in the comparison with expected.
            const std::string value = std::to_string(i) + std::string(row.valueSizes[i], 'v');
            if (row.valueSizes[i] < 2000) {
                expected.push_back(value);
            }
            LogEvent* log = group.AddLogEvent();
            log->SetTimestamp(1700000000);
            // The value is a local of this loop pass, so its bytes are copied into the group's
            // source buffer, which lives on with the group.
            log->SetContent(StringView("content"), group.GetSourceBuffer()->CopyString(value));
        }
        EXPECT_TRUE(h.flusher.Send(std::move(group)));
        // Losing a single event makes the flush report failure, although the remaining events are
        // queued.
        EXPECT_EQ(row.refused == 0, h.flusher.FlushAll());

        std::vector<std::string> delivered;
        std::set<std::string> packIds;
        ASSERT_LT(1U, h.pushed.size());
        for (size_t i = 0; i < h.pushed.size(); ++i) {
            SCOPED_TRACE(i);
            ZAQSenderQueueItem& item = h.Item(i);
            EXPECT_EQ(RawDataType::EVENT_GROUP, item.mType);
            EXPECT_LE(item.mRawSize, 2000U);
            zaq_logs::LogGroup logGroup;
            ASSERT_TRUE(logGroup.ParseFromString(test::Lz4Decompress(item.mData, item.mRawSize)));
            // Recomputes the size from the parsed message. The raw size must be that of the cut
            // group, not the size of the group before cutting.
            EXPECT_EQ(item.mRawSize, logGroup.ByteSizeLong());
            for (const auto& log : logGroup.logs()) {
                delivered.push_back(log.contents(0).value());
            }
            for (const auto& tag : logGroup.logtags()) {
                if (tag.key() == RESERVED_KEY_PACK_ID) {
                    packIds.insert(tag.value());
                }
            }
        }
        EXPECT_EQ(expected, delivered);
        // The set drops duplicates, so equal sizes mean each item has a pack ID and no two share
        // one.
        EXPECT_EQ(h.pushed.size(), packIds.size());

        size_t serializeAlarms = 0;
        for (const auto& alarm : test::TakeAlarms()) {
            if (alarm.type == "SERIALIZE_FAIL_ALARM") {
                serializeAlarms += alarm.count;
                EXPECT_NE(std::string::npos, alarm.message.find("\tevents refused: 1\taction: discard data"))
                    << alarm.message;
            }
        }
        EXPECT_EQ(row.refused, serializeAlarms);
    }
}

// An item carries, per batch in it that was read from a file, the file and where the
// batch's data begins there: what the exit takes the file's saved position back to when
// the item is neither sent nor buffered.
TEST(FlusherZAQTest, AnItemCarriesWhereEachOfItsBatchesBeginsInItsFile) {
    const DevInode fileA(3, 31);
    const DevInode fileB(3, 32);
    struct Row {
        const char* name;
        std::vector<SourcePosition> groups; // one group, and so one batch, each
        RawDataType type;
    };
    const Row rows[] = {
        {"one batch", {{fileA, 120}}, RawDataType::EVENT_GROUP},
        {"a package list", {{fileA, 120}, {}, {fileB, 4096}}, RawDataType::EVENT_GROUP_LIST},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(std::string("send-sources-") + row.name);
        ASSERT_TRUE(h.Init(test::ParseJsonText(kBaseConfig)));
        h.ScriptPushes();
        std::vector<std::pair<DevInode, int64_t>> expected;
        for (size_t i = 0; i < row.groups.size(); ++i) {
            PipelineEventGroup group = MakeGroup(2, 10, "tag-" + std::to_string(i));
            group.SetSourcePosition(row.groups[i]);
            EXPECT_TRUE(h.flusher.Send(std::move(group)));
            if (row.groups[i].IsSet()) {
                expected.emplace_back(row.groups[i].devInode, row.groups[i].offset);
            }
        }
        EXPECT_TRUE(h.flusher.FlushAll());
        ASSERT_EQ(1U, h.pushed.size());
        EXPECT_EQ(row.type, h.Item(0).mType);
        std::vector<std::pair<DevInode, int64_t>> carried;
        for (const SourcePosition& position : h.Item(0).mSourcePositions) {
            carried.emplace_back(position.devInode, position.offset);
        }
        EXPECT_EQ(expected, carried);
    }
}

// An exactly-once group skips the batcher and is queued by Send itself, without FlushAll. Queue
// key and shard hash key come from the checkpoint (4242 and "hash-key-1"), and the item refers to
// that same checkpoint object and is marked as not to be buffered.
TEST(FlusherZAQTest, ExactlyOnceGroupGoesToItsCheckpointsQueue) {
    Harness h("send-eo", true);
    ASSERT_TRUE(h.Init(test::ParseJsonText(kBaseConfig)));
    h.ScriptPushes();
    auto checkpoint = std::make_shared<RangeCheckpoint>();
    checkpoint->fbKey = 4242;
    checkpoint->data.set_hash_key("hash-key-1");
    PipelineEventGroup group = MakeGroup(2, 8, "t");
    group.SetExactlyOnceCheckpoint(checkpoint);
    group.SetMetadata(EventGroupMetaKey::SOURCE_ID, StringView("eo-prefix"));
    ASSERT_TRUE(group.IsExactlyOnce());
    EXPECT_TRUE(h.flusher.Send(std::move(group)));

    ASSERT_EQ(1U, h.pushed.size()) << "never batched";
    ZAQSenderQueueItem& item = h.Item(0);
    EXPECT_EQ(4242, item.mQueueKey);
    EXPECT_EQ("hash-key-1", item.mShardHashKey);
    EXPECT_FALSE(item.mBufferOrNot);
    EXPECT_EQ(checkpoint, item.mExactlyOnceCheckpoint);
    EXPECT_EQ(RawDataType::EVENT_GROUP, item.mType);
}

// With a queue that stays full, the flusher tries 500 times with 10 ms after each attempt, 5
// seconds in all, and warns once per 100 attempts, which makes 5 warnings. Then the item is
// dropped with one discard alarm, so a blocked queue holds the caller up for a bounded time.
TEST(FlusherZAQTest, FullQueueIsRetriedThenDiscarded) {
    Harness h("send-full");
    ASSERT_TRUE(h.Init(test::ParseJsonText(kBaseConfig)));
    h.ScriptPushes(1);
    test::TakeAlarms();
    EXPECT_TRUE(h.flusher.Send(MakeGroup(1, 8, "t")));
    // Send still returned true, because the group was merely batched. The loss shows in the result
    // of the flush.
    EXPECT_FALSE(h.flusher.FlushAll());
    EXPECT_EQ(500U, h.attempts);
    EXPECT_EQ(std::vector<test::FakeWallClock::Duration>(500, std::chrono::milliseconds(10)), h.clock.Sleeps());
    EXPECT_EQ(5U,
              h.log.Count({"warning", "push attempts to sender queue continuously failed for the past second:retry "
                                      "again"}));
    EXPECT_EQ(1U, h.log.Count({"warning", "failed to push data to sender queue:queue full", "action:discard data"}));
    size_t discards = 0;
    for (const auto& alarm : test::TakeAlarms()) {
        discards += alarm.type == "DISCARD_DATA_ALARM" ? alarm.count : 0;
    }
    EXPECT_EQ(1U, discards);
}

// Strings can be sent by a flusher with neither context nor Init. The first Send creates the queue
// under project and logstore joined by a dash, and later ones find it again.
TEST(FlusherZAQTest, BridgeFormWithoutContextCreatesItsQueueOnce) {
    FlusherZAQ flusher;
    flusher.mProject = "bridge-proj";
    flusher.mLogstore = "bridge-store";
    flusher.mRegion = "bridge-region";
    const QueueKey key = QueueKeyManager::GetInstance()->GetKey("bridge-proj-bridge-store");
    ASSERT_EQ(nullptr, SenderQueueManager::GetInstance()->GetQueue(key));

    EXPECT_TRUE(flusher.Send(std::string("log-group-1"), "shard", ""));
    BoundedSenderQueueInterface* queue = SenderQueueManager::GetInstance()->GetQueue(key);
    ASSERT_NE(nullptr, queue);
    // The third argument changes the logstore of this item alone; the queue is still the one named
    // after the flusher's own logstore. In the call above, an empty argument meant the flusher's
    // logstore.
    EXPECT_TRUE(flusher.Send(std::string("log-group-2"), "", "other-store"));
    EXPECT_EQ(queue, SenderQueueManager::GetInstance()->GetQueue(key)) << "created once";
    // The bridge now writes another project: queued items keep theirs.
    flusher.mProject = "bridge-proj-2";

    std::vector<SenderQueueItem*> items;
    // The queue keeps ownership of the items, so these plain pointers are valid only while the
    // queue holds them. With -1 both waiting items are returned.
    queue->GetAvailableItems(items, -1);
    ASSERT_EQ(2U, items.size());
    auto* first = static_cast<ZAQSenderQueueItem*>(items[0]);
    auto* second = static_cast<ZAQSenderQueueItem*>(items[1]);
    EXPECT_EQ("log-group-1", first->mData) << "no compressor: sent as it is";
    EXPECT_EQ(11U, first->mRawSize);
    EXPECT_EQ("bridge-store", first->mLogstore);
    EXPECT_EQ("shard", first->mShardHashKey);
    EXPECT_EQ("other-store", second->mLogstore);
    // mProject was changed after the push, so this shows that the item took its project when it
    // was queued. Reading it from the flusher at send time would direct waiting data to the new
    // project; the clone has to keep the old one too.
    EXPECT_EQ("bridge-proj", second->mProject);
    EXPECT_EQ("bridge-region", second->mRegion);
    std::unique_ptr<SenderQueueItem> clone = second->Clone();
    EXPECT_EQ("bridge-proj", static_cast<ZAQSenderQueueItem&>(*clone).mProject);

    // A logstore that would change the request's path is refused.
    test::TakeAlarms();
    EXPECT_FALSE(flusher.Send(std::string("x"), "", "../admin"));
    const std::vector<test::RaisedAlarm> alarms = test::TakeAlarms();
    ASSERT_EQ(1U, alarms.size());
    EXPECT_EQ("DISCARD_DATA_ALARM", alarms[0].type);
    EXPECT_EQ(0U, alarms[0].message.rfind("failed to send data: logstore is not a valid name", 0));
}

TEST(FlusherZAQTest, ObjectWithoutInitSendsThroughTheBridgeWithItsCompressor) {
    FlusherZAQ flusher;
    flusher.mProject = "bridge-zstd";
    flusher.mLogstore = "s";
    // The compressor is set by hand because Init, which normally creates it, is not called. The
    // bridge form uses whatever compressor it finds and sends the data unchanged when there is
    // none.
    flusher.mCompressor = CompressorFactory::GetInstance()->CreateByType(CompressType::ZSTD);
    std::vector<std::unique_ptr<SenderQueueItem>> pushed;
    test::FakeWallClock clock;
    flusher.SetQueuePush(
        [&](QueueKey, std::unique_ptr<SenderQueueItem>&& item) {
            pushed.push_back(std::move(item));
            return 0;
        },
        clock.AsSleeper());
    const std::string data(1000, 'a');
    EXPECT_TRUE(flusher.Send(std::string(data), "", ""));
    ASSERT_EQ(1U, pushed.size());
    // The raw size is that of the input, while mData holds the compressed bytes. A run of one
    // letter compresses well, so smaller than 1000 is certain; the try count of a newly queued
    // item is 1.
    EXPECT_EQ(1000U, pushed[0]->mRawSize);
    EXPECT_LT(pushed[0]->mData.size(), 1000U);
    EXPECT_EQ(1U, pushed[0]->mTryCnt);
}

TEST(FlusherZAQTest, ContextLogstoreKeyIsTheFlushersQueueKey) {
    Harness h("ctx-key");
    ASSERT_TRUE(h.Init(test::ParseJsonText(kBaseConfig)));
    const QueueKey before = h.context.GetLogstoreKey();
    // Until a flusher is attached, the context's key belongs to a name with an empty target after
    // the last dash. SetZaqInfo makes the context answer with the flusher's key, so code asking
    // the context reaches the real queue.
    EXPECT_EQ("ctx-key-flusher_zaq-", QueueKeyManager::GetInstance()->GetName(before));
    h.context.SetZaqInfo(&h.flusher);
    EXPECT_EQ(h.flusher.GetQueueKey(), h.context.GetLogstoreKey());
    EXPECT_EQ("store", h.context.GetLogstoreName()) << "the labels stay the context's copies";
}

// An exactly-once flusher has no sender queue to hold its limiters, so the checkpoint queue takes
// them by way of the context. Init therefore has to come before the queue is built.
TEST(FlusherZAQTest, ExactlyOnceQueueTakesTheFlushersLimiters) {
    Harness h("eo-limits", true);
    ASSERT_TRUE(h.Init(BaseWith("Region", "eo-region")));
    std::vector<std::shared_ptr<RangeCheckpoint>> checkpoints;
    for (uint64_t i = 0; i < 2; ++i) {
        auto checkpoint = std::make_shared<RangeCheckpoint>();
        checkpoint->index = i;
        // Both checkpoints carry the queue's key 77, and their index matches their place in the
        // vector. The item below is tied to the first of them.
        checkpoint->fbKey = 77;
        checkpoint->data.set_hash_key("h" + std::to_string(i));
        checkpoints.push_back(checkpoint);
    }
    ExactlyOnceSenderQueue queue(checkpoints, 77, h.context);
    auto item = std::make_unique<ZAQSenderQueueItem>(
        std::string("d"), 1, &h.flusher, 77, "store", RawDataType::EVENT_GROUP, false, checkpoints[0], "h0");
    ASSERT_TRUE(queue.Push(std::move(item)));
    std::vector<SenderQueueItem*> items;
    queue.GetAvailableItems(items, 10);
    ASSERT_EQ(1U, items.size());
    // Handing the item out counts it as in sending on all three limiters. These lookups find the
    // queue's own limiters because the queue still holds them; with no holder a lookup would
    // return a new one with count 0.
    EXPECT_EQ(1U, GetRegionConcurrencyLimiter("eo-region")->GetInSendingCount());
    EXPECT_EQ(1U, GetProjectConcurrencyLimiter("proj")->GetInSendingCount());
    EXPECT_EQ(1U, GetLogstoreConcurrencyLimiter("proj", "store")->GetInSendingCount());
    // Must follow once for each item handed out. Without it the counts would stay up and use up
    // the region's concurrency.
    queue.DecreaseSendingCount(items[0]);
    EXPECT_EQ(0U, GetRegionConcurrencyLimiter("eo-region")->GetInSendingCount());
}

} // namespace ferrow
