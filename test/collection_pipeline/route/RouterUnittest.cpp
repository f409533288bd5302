/*
 * Checks which flushers a router hands an event group to, in what order, and whether each gets the
 * group itself or a copy. A route pairs a flusher index with an optional match; the fixture turns
 * match texts into JSON values and then into routes that point at those values. Each case calls
 * Init and then Route, and identifies originals by the addresses of their events, recorded before
 * routing. The metrics record is read afterwards to confirm what the router counted, or that a
 * failed Init left no record.
 */
#include "collection_pipeline/route/Router.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "models/LogEvent.h"
#include "monitor/metric_models/MetricConstants.h"
#include "test/support/AlarmCapture.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow {

namespace {

using Tags = std::vector<std::pair<std::string, std::string>>;

// These matches are written against the group from MakeGroup, tagged env=prod and host=h1 and
// holding only log events. Three of them hold for it, and kNoMatch fails because it asks for
// env=test.
constexpr const char* kDiscardEnv = R"j({"Type": "tag", "Key": "env", "Value": "prod", "DiscardingTag": true})j";
constexpr const char* kDiscardHost = R"j({"Type": "tag", "Key": "host", "Value": "h1", "DiscardingTag": true})j";
constexpr const char* kNoMatch = R"j({"Type": "tag", "Key": "env", "Value": "test"})j";
constexpr const char* kLogs = R"j({"Type": "event_type", "Value": "log"})j";

PipelineEventGroup MakeGroup() {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (int i = 0; i < 3; ++i) {
        // Numbered contents let a test tell which event a copy came from, and so check that the
        // order is kept.
        group.AddLogEvent()->SetContent("content", "line " + std::to_string(i));
    }
    group.SetTag("env", "prod");
    group.SetTag("host", "h1");
    return group;
}

Tags TagsOf(const PipelineEventGroup& group) {
    Tags tags;
    for (const auto& [key, value] : group.GetTags()) {
        tags.emplace_back(std::string(key), std::string(value));
    }
    return tags;
}

// The addresses serve as identity: equal lists mean the events were handed over, different ones
// mean they were copied.
std::vector<const PipelineEvent*> EventsOf(const PipelineEventGroup& group) {
    std::vector<const PipelineEvent*> events;
    for (const auto& event : group.GetEvents()) {
        events.push_back(event.Get());
    }
    return events;
}

// The router's record of the live ones; there is one router alive at a time.
const MetricsRecordSnapshot* RouterRecord(const test::MetricSnapshot& snapshot) {
    const MetricsRecordSnapshot* found = nullptr;
    for (const MetricsRecordSnapshot* record : snapshot.Records(METRIC_CATEGORY_COMPONENT)) {
        for (const auto& [key, value] : *record->GetLabels()) {
            if (key == METRIC_LABEL_KEY_COMPONENT_NAME && value == METRIC_LABEL_VALUE_COMPONENT_NAME_ROUTER) {
                // A second record is reported as a failure but does not end the search, so the
                // last one found is returned.
                EXPECT_EQ(nullptr, found) << "more than one router record";
                found = record;
            }
        }
    }
    return found;
}

class RouterTest : public testing::Test {
protected:
    void SetUp() override {
        mContext.SetConfigName("cfg");
        mContext.SetProjectName("proj");
        test::MetricSnapshot{}; // nothing earlier is counted
        // Tests compare the complete list of lines, so any line logged up to this point is
        // dropped.
        mLog.Clear();
    }

    // One route per entry, in flusher order: its "Match" text, or none.
    std::vector<Json::Value> Matches(const std::vector<const char*>& texts) {
        std::vector<Json::Value> matches;
        for (const char* text : texts) {
            // A flusher without a match still gets a null placeholder, which keeps this vector
            // aligned by index with the texts.
            matches.push_back(text == nullptr ? Json::Value() : test::ParseJsonText(text));
        }
        return matches;
    }
    // The routes hold pointers into matches, so that vector must outlive their use and must not be
    // resized meanwhile. The position i doubles as the flusher index.
    static Router::RouteConfig Routes(const std::vector<const char*>& texts, const std::vector<Json::Value>& matches) {
        Router::RouteConfig routes;
        for (size_t i = 0; i < texts.size(); ++i) {
            routes.emplace_back(i, texts[i] == nullptr ? nullptr : &matches[i]);
        }
        return routes;
    }

    // Before the context, which takes the logger it reports through when it is made.
    test::LogCapture mLog;
    CollectionPipelineContext mContext;
};

} // namespace

// Flushers without a match come first, followed by those whose condition holds, each set in
// flusher order. The last receiver gets the original and the earlier ones get copies. For {none,
// kDiscardEnv, none} the order is 0, 2, 1: flushers 0 and 2 get copies with both tags, and 1 gets
// the original without env.
TEST_F(RouterTest, RouteTable) {
    const Tags both = {{"env", "prod"}, {"host", "h1"}};
    const Tags withoutEnv = {{"host", "h1"}};
    const Tags withoutHost = {{"env", "prod"}};
    struct Receiver {
        size_t flusherIdx;
        bool original; // the routed group itself, not a copy
        Tags tags;
    };
    struct Case {
        const char* name;
        std::vector<const char*> matches; // per flusher; null: no "Match"
        std::vector<Receiver> receivers;
    };
    const std::vector<Case> cases = {
        {"two always-matched flushers", {nullptr, nullptr}, {{0, false, both}, {1, true, both}}},
        {"always-matched, then a matching condition", {nullptr, kLogs}, {{0, false, both}, {1, true, both}}},
        {"always-matched, then a condition that fails", {nullptr, kNoMatch}, {{0, true, both}}},
        {"a discarding condition on 0 comes after always-matched 1",
         {kDiscardEnv, nullptr},
         {{1, false, both}, {0, true, withoutEnv}}},
        {"two matching conditions each apply to their own group",
         {kDiscardEnv, kDiscardHost},
         {{0, false, withoutEnv}, {1, true, withoutHost}}},
        {"three receivers, two copies",
         {nullptr, kDiscardEnv, nullptr},
         {{0, false, both}, {2, false, both}, {1, true, withoutEnv}}},
        {"a condition that fails between two that hold",
         {kDiscardHost, kNoMatch, kLogs},
         {{0, false, withoutHost}, {2, true, both}}},
        {"no receiver", {kNoMatch, kNoMatch}, {}},
        {"no routes", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Json::Value> matches = Matches(c.matches);
        // Each case has its own router, destroyed at the end of the iteration, so that one live
        // record is found per snapshot.
        Router router;
        ASSERT_TRUE(router.Init(Routes(c.matches, matches), mContext));

        PipelineEventGroup group = MakeGroup();
        // Events, size and buffer are noted before Route, since the group may be handed to a
        // receiver and lose a tag on the way.
        const std::vector<const PipelineEvent*> events = EventsOf(group);
        const uint64_t size = group.DataSize();
        const SourceBuffer* buffer = group.GetSourceBuffer().get();
        Router::RouteResult result = router.Route(group);

        // Both this count and the event count below are asserted, because the loops index one list
        // by the size of another.
        ASSERT_EQ(c.receivers.size(), result.size());
        for (size_t i = 0; i < result.size(); ++i) {
            SCOPED_TRACE("receiver " + std::to_string(i));
            const auto& [flusherIdx, received] = result[i];
            EXPECT_EQ(c.receivers[i].flusherIdx, flusherIdx);
            EXPECT_EQ(c.receivers[i].tags, TagsOf(received));
            ASSERT_EQ(events.size(), received.GetEvents().size());
            if (c.receivers[i].original) {
                EXPECT_EQ(events, EventsOf(received)) << "the group itself, its events not copied";
            } else {
                for (size_t e = 0; e < events.size(); ++e) {
                    EXPECT_NE(events[e], received.GetEvents()[e].Get()) << "a copy of event " << e;
                    EXPECT_EQ("line " + std::to_string(e), received.GetEvents()[e].Cast<LogEvent>().GetContent("content"));
                }
            }
            for (const auto& event : received.GetEvents()) {
                EXPECT_EQ(&received, event->GetPipelineEventGroup()) << "events point at the group that holds them";
            }
            EXPECT_EQ(buffer, received.GetSourceBuffer().get()) << "every receiver shares the source buffer";
        }
        // With no receiver nothing may be moved out or discarded, so the caller's group keeps its
        // events and both tags.
        if (c.receivers.empty()) {
            EXPECT_EQ(events, EventsOf(group)) << "left with the caller";
            EXPECT_EQ(both, TagsOf(group));
        }

        test::MetricSnapshot snapshot;
        const MetricsRecordSnapshot* record = RouterRecord(snapshot);
        ASSERT_NE(nullptr, record);
        EXPECT_EQ((MetricLabels{{METRIC_LABEL_KEY_PROJECT, "proj"},
                                {METRIC_LABEL_KEY_PIPELINE_NAME, "cfg"},
                                {METRIC_LABEL_KEY_COMPONENT_NAME, METRIC_LABEL_VALUE_COMPONENT_NAME_ROUTER}}),
                  *record->GetLabels());
        // Input is counted once per routed group, not per receiver: 3 events whether there are
        // three receivers or none. The size is likewise the one from before any tag was discarded.
        EXPECT_EQ(std::optional<uint64_t>(events.size()),
                  test::MetricSnapshot::CounterValue(*record, METRIC_IN_EVENTS_TOTAL));
        EXPECT_EQ(std::optional<uint64_t>(size), test::MetricSnapshot::CounterValue(*record, METRIC_IN_SIZE_BYTES));
    }
}

// The first match is valid, the second has a wrong Value and the third is not an object. A single
// error line shows that Init stops at the second, as the third would add a line of its own.
TEST_F(RouterTest, InvalidMatchFailsInitWithoutMetricsRecord) {
    const std::vector<const char*> texts = {kLogs, R"j({"Type": "event_type", "Value": "Log"})j", R"j("later")j"};
    const std::vector<Json::Value> matches = Matches(texts);
    Router router;
    EXPECT_FALSE(router.Init(Routes(texts, matches), mContext));
    EXPECT_EQ(std::vector<std::string>{"error\t\tfailed to parse config:param Match.Value is not valid\tconfig:cfg"},
              mLog.LinesWithoutLocation())
        << "the entry after the invalid one is not looked at";
    test::MetricSnapshot snapshot;
    // The router object is still alive here, so the missing record is due to the failed Init and
    // not to destruction.
    EXPECT_EQ(nullptr, RouterRecord(snapshot));
}

} // namespace ferrow
