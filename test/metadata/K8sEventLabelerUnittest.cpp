/*
 * Checks how the labeler turns cached workload records into tags on metric and span events, and
 * what it fetches when a record is not cached. A fixture points a metadata client at a fake
 * service and a fake clock, and hands that client to the labeler. Tests describe events as
 * EventPlan values, add them to a group with AddEvent, then run LabelEvent on single events or
 * LabelGroup on a group. The outcome is read from the tags, from the lists of missed keys and from
 * the requests that the fake service recorded. Cached records carry over between calls on one
 * client, so whether Preload ran first decides between hits and misses.
 */
#include "metadata/K8sEventLabeler.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "metadata/K8sMetadata.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/SpanEvent.h"
#include "test/support/FakeClock.h"
#include "test/support/FakeK8sMetadataService.h"

namespace ferrow {

namespace {

using test::FakeClock;
using test::FakeK8sMetadataService;

// A container-id hit writes these five as a set, with empty text where the record has no value, so
// HasAll over this list means a container record was applied.
const std::vector<std::string> kContainerTags = {"workloadName", "workloadKind", "namespace", "serviceName", "pid"};
// The counterpart for an IP hit; it has no peer service name or pid.
const std::vector<std::string> kPeerTags = {"peerWorkloadName", "peerWorkloadKind", "peerNamespace"};

enum class Kind { Log, Metric, Span };

// An event to add to a group: its kind and the two tags the labeler reads (left out
// when null).
struct EventPlan {
    Kind kind;
    const char* containerId = nullptr;
    const char* ip = nullptr;
};

// Returns a reference into the group, so the event lives as long as the group does. Tests keep
// such references while adding further events.
PipelineEvent& AddEvent(PipelineEventGroup& group, const EventPlan& plan) {
    if (plan.kind == Kind::Log) {
        LogEvent* log = group.AddLogEvent();
        // A log event gets its id as content, not as a tag, and "c1" stands in when the plan names
        // none. That gives it an id the fake service knows, so leaving it alone is a choice of the
        // labeler and not a lack of data. The plan's ip is ignored here.
        log->SetContent(std::string("container.id"), std::string(plan.containerId ? plan.containerId : "c1"));
        return *log;
    }
    // The generic parameter lets one body serve both event classes. The return type must be
    // spelled out, because a deduced one would return a copy of the event instead of a reference
    // into the group.
    auto setTags = [&](auto* event) -> PipelineEvent& {
        // Null leaves the tag out, while an empty string sets a tag with an empty value. The two
        // are separate cases for the labeler, and the tests use both.
        if (plan.containerId != nullptr) {
            event->SetTag(std::string("container.id"), std::string(plan.containerId));
        }
        if (plan.ip != nullptr) {
            event->SetTag(std::string("remote_ip"), std::string(plan.ip));
        }
        return *event;
    };
    if (plan.kind == Kind::Metric) {
        MetricEvent* metric = group.AddMetricEvent();
        metric->SetName(std::string("requests"));
        return setTags(metric);
    }
    return setTags(group.AddSpanEvent());
}

// Must not be called with a log event: whatever is not a metric is cast to SpanEvent without a
// check.
StringView TagOf(const PipelineEvent& event, const std::string& key) {
    if (event.Is<MetricEvent>()) {
        return static_cast<const MetricEvent&>(event).GetTag(key);
    }
    return static_cast<const SpanEvent&>(event).GetTag(key);
}

// Tests presence apart from the value, since a record without a service name still produces a tag
// with empty text. The same limit on log events applies as for TagOf.
bool HasTagOf(const PipelineEvent& event, const std::string& key) {
    if (event.Is<MetricEvent>()) {
        return static_cast<const MetricEvent&>(event).HasTag(key);
    }
    return static_cast<const SpanEvent&>(event).HasTag(key);
}

// False may still mean that some of the keys are present; use HasAny to show that none is. An
// empty key list gives true.
bool HasAll(const PipelineEvent& event, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        if (!HasTagOf(event, key)) {
            return false;
        }
    }
    return true;
}

bool HasAny(const PipelineEvent& event, const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        if (HasTagOf(event, key)) {
            return true;
        }
    }
    return false;
}

// Member order matters: the client's initializer reads the port of mService and the function of
// mClock, and the labeler is built from the client, so each must be declared after what it uses.
// Destruction then runs in the reverse order.
class K8sEventLabelerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The arguments are workload name, kind, namespace, service name and application id; the
        // last one ends up in the "pid" tag. The entry for "c2" leaves out the last two to cover
        // the empty texts.
        mService.SetContainer("c1", FakeK8sMetadataService::Entry("web", "deployment", "prod", "web-svc", "app-1"));
        mService.SetContainer("c2", FakeK8sMetadataService::Entry("batch", "job", "jobs"));
        mService.SetIp("10.0.0.1", FakeK8sMetadataService::Entry("db", "statefulset", "data"));
        mService.SetIp("10.0.0.2", FakeK8sMetadataService::Entry("cache", "deployment", "data"));
    }

    // Fills the caches as a reply from the fake service would.
    void Preload(const std::string& containerId, const std::string& ip) {
        std::vector<std::string> ids{containerId};
        std::vector<std::string> ips{ip};
        // A failed ASSERT returns from this helper alone, not from the test that called it, and it
        // needs a void function.
        ASSERT_TRUE(mMetadata.FetchByContainerIds(ids));
        ASSERT_TRUE(mMetadata.FetchByIps(ips));
        // Marks where the test's own requests begin, so that NewPaths can drop the two sent here.
        mBaseRequests = mService.Requests().size();
    }

    // Without a Preload the base is 0 and the result holds the paths of the whole test. Relies on
    // Paths() having one entry per recorded request, in order.
    std::vector<std::string> NewPaths() const {
        std::vector<std::string> paths = mService.Paths();
        return std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(mBaseRequests), paths.end());
    }

    PipelineEventGroup NewGroup() { return PipelineEventGroup(std::make_shared<SourceBuffer>()); }

    FakeK8sMetadataService mService;
    FakeClock mClock{1700000000};
    K8sMetadata mMetadata{"127.0.0.1", mService.Port(), mClock.AsFunction()};
    K8sEventLabeler mLabeler{mMetadata};
    size_t mBaseRequests = 0;
};

} // namespace

// A true result means that no lookup is left open, not that tags were written.
TEST_F(K8sEventLabelerTest, EventsWithNothingToLookUpStayUnchangedAndCountAsLabelled) {
    const std::vector<std::pair<const char*, EventPlan>> cases = {
        {"a log event", {Kind::Log}},
        {"a metric event without container.id and remote_ip", {Kind::Metric}},
        {"a metric event with an empty container.id", {Kind::Metric, ""}},
        {"a span event with an empty remote_ip", {Kind::Span, nullptr, ""}},
    };
    for (const auto& [name, plan] : cases) {
        SCOPED_TRACE(name);
        PipelineEventGroup group = NewGroup();
        PipelineEvent& event = AddEvent(group, plan);
        // The size serves as the sign of change because it can be read for log events too, which
        // the tag helpers cannot handle.
        const size_t size = event.DataSize();
        std::vector<std::string> ids;
        std::vector<std::string> ips;
        EXPECT_TRUE(mLabeler.LabelEvent(event, ids, ips));
        EXPECT_TRUE(ids.empty());
        EXPECT_TRUE(ips.empty());
        EXPECT_EQ(size, event.DataSize());
        mLabeler.LabelGroup(group);
        EXPECT_EQ(size, event.DataSize());
    }
    // Checked after the loop because the rows share one service: neither the direct calls nor the
    // group calls may have sent a request, even for keys that are present but empty.
    EXPECT_TRUE(mService.Requests().empty());
}

TEST_F(K8sEventLabelerTest, HitsWriteTheRecordsTags) {
    Preload("c1", "10.0.0.1");
    std::vector<std::string> ids{"c2"};
    // Adds "c2" through a second fetch. The record of "c1" from Preload has to survive it, as the
    // first row looks it up.
    ASSERT_TRUE(mMetadata.FetchByContainerIds(ids));
    struct Case {
        const char* name;
        EventPlan plan;
        std::vector<std::pair<std::string, std::string>> tags;
    };
    const std::vector<Case> cases = {
        {"a metric event on a container-id hit",
         {Kind::Metric, "c1"},
         {{"workloadName", "web"}, {"workloadKind", "deployment"}, {"namespace", "prod"}, {"serviceName", "web-svc"},
          {"pid", "app-1"}}},
        {"a record without service name or application id writes empty texts",
         {Kind::Metric, "c2"},
         {{"workloadName", "batch"}, {"workloadKind", "job"}, {"namespace", "jobs"}, {"serviceName", ""}, {"pid", ""}}},
        {"a metric event on an IP hit",
         {Kind::Metric, nullptr, "10.0.0.1"},
         {{"peerWorkloadName", "db"}, {"peerWorkloadKind", "statefulset"}, {"peerNamespace", "data"}}},
        {"a span event on both",
         {Kind::Span, "c1", "10.0.0.1"},
         {{"workloadName", "web"}, {"pid", "app-1"}, {"peerWorkloadName", "db"}, {"peerNamespace", "data"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineEventGroup group = NewGroup();
        PipelineEvent& event = AddEvent(group, c.plan);
        std::vector<std::string> missedIds;
        std::vector<std::string> missedIps;
        EXPECT_TRUE(mLabeler.LabelEvent(event, missedIds, missedIps));
        EXPECT_TRUE(missedIds.empty());
        EXPECT_TRUE(missedIps.empty());
        // A row may list just some of the tags, as the span row does with four of eight; the
        // HasAll checks below cover the presence of the rest.
        for (const auto& [key, value] : c.tags) {
            EXPECT_TRUE(HasTagOf(event, key)) << key;
            EXPECT_EQ(value, TagOf(event, key)) << key;
        }
        // Ties each tag set to its key: the full set must be there when the plan had the key, and
        // must not be complete when it did not.
        EXPECT_EQ(c.plan.containerId != nullptr, HasAll(event, kContainerTags));
        EXPECT_EQ(c.plan.ip != nullptr, HasAll(event, kPeerTags));
    }
}

// Nothing is preloaded, so the lookups miss. The same two lists go through three calls, which
// shows that LabelEvent appends to them: "c1" from the first two events gives {"c1", "c1"}, and
// the first event reports its id and its address in one call.
TEST_F(K8sEventLabelerTest, MissesAreListedInOrderWithDuplicates) {
    PipelineEventGroup group = NewGroup();
    std::vector<std::string> ids;
    std::vector<std::string> ips;
    EXPECT_FALSE(mLabeler.LabelEvent(AddEvent(group, {Kind::Metric, "c1", "10.0.0.1"}), ids, ips));
    EXPECT_FALSE(mLabeler.LabelEvent(AddEvent(group, {Kind::Span, "c1"}), ids, ips));
    EXPECT_FALSE(mLabeler.LabelEvent(AddEvent(group, {Kind::Metric, nullptr, "10.0.0.2"}), ids, ips));
    EXPECT_EQ((std::vector<std::string>{"c1", "c1"}), ids);
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2"}), ips);
}

// Each row labels one group, then a second group with the same events.
TEST_F(K8sEventLabelerTest, GroupsFetchWhatMissedAsTheStepsSay) {
    struct Case {
        const char* name;
        std::vector<EventPlan> events;
        int failStatus; // the service answers every request with it when not 0
        std::vector<std::string> paths; // of the requests the first group sends
        std::vector<bool> labelled; // per event: carries every tag it asks for
        std::vector<bool> labelledNext; // likewise in the second group
        size_t nextRequests; // sent by the second group
    };
    const std::string kIds = "/metadata/containerid";
    const std::string kIps = "/metadata/ip";
    // Read together, the rows tie the second labelling pass to both kinds of key having missed.
    // With ids alone, the records are fetched but the first group stays unlabelled, and the next
    // group hits the cache. With addresses alone, nothing is sent. In the last row status 500
    // costs one request per group, since nothing was cached and the id fetch is not repeated
    // within a group.
    const std::vector<Case> cases = {
        {"ids and addresses missed: both fetched, the missed events labelled again",
         {{Kind::Metric, "c1", "10.0.0.1"}, {Kind::Span, "c2"}, {Kind::Log}, {Kind::Metric, nullptr, "10.0.0.2"}},
         0,
         {kIds, kIps},
         {true, true, true, true},
         {true, true, true, true},
         0},
        {"only addresses missed: no request",
         {{Kind::Metric, nullptr, "10.0.0.1"}, {Kind::Span, nullptr, "10.0.0.2"}},
         0,
         {},
         {false, false},
         {false, false},
         0},
        {"only ids missed: one request, the next group finds the records",
         {{Kind::Metric, "c1"}, {Kind::Span, "c2"}},
         0,
         {kIds},
         {false, false},
         {true, true},
         0},
        {"a failed container-id fetch sends no IP request",
         {{Kind::Metric, "c1", "10.0.0.1"}},
         500,
         {kIds},
         {false},
         {false},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own service and client, because records cached by one row would turn
        // the misses of the next into hits.
        FakeK8sMetadataService service;
        service.SetContainer("c1", FakeK8sMetadataService::Entry("web", "deployment", "prod", "web-svc", "app-1"));
        service.SetContainer("c2", FakeK8sMetadataService::Entry("batch", "job", "jobs"));
        service.SetIp("10.0.0.1", FakeK8sMetadataService::Entry("db", "statefulset", "data"));
        service.SetIp("10.0.0.2", FakeK8sMetadataService::Entry("cache", "deployment", "data"));
        if (c.failStatus != 0) {
            service.AnswerStatus(c.failStatus);
        }
        K8sMetadata metadata("127.0.0.1", service.Port(), mClock.AsFunction());
        K8sEventLabeler labeler(metadata);

        // Runs twice per row on a fresh group with the same events. The labeler and its client
        // stay the same, so the second run sees what the first one cached.
        auto labelGroup = [&](const std::vector<bool>& expected) {
            PipelineEventGroup group = NewGroup();
            for (const EventPlan& plan : c.events) {
                AddEvent(group, plan);
            }
            labeler.LabelGroup(group);
            for (size_t i = 0; i < c.events.size(); ++i) {
                const PipelineEvent& event = *group.GetEvents()[i];
                // Skips log events, which HasTagOf would wrongly cast to a span; the row's
                // expected value for such an event is not compared.
                if (!K8sEventLabeler::IsLabelable(event)) {
                    continue;
                }
                const EventPlan& plan = c.events[i];
                // A key the plan leaves out counts as done, so an event is complete when the tag
                // sets it asked for are there in full.
                const bool done = (plan.containerId == nullptr || HasAll(event, kContainerTags))
                    && (plan.ip == nullptr || HasAll(event, kPeerTags));
                EXPECT_EQ(expected[i], done) << "event " << i;
                // A missing key must leave no tag of its set behind, which a false HasAll could
                // not show.
                if (plan.containerId == nullptr) {
                    EXPECT_FALSE(HasAny(event, kContainerTags)) << "event " << i;
                }
                if (plan.ip == nullptr) {
                    EXPECT_FALSE(HasAny(event, kPeerTags)) << "event " << i;
                }
            }
        };
        labelGroup(c.labelled);
        EXPECT_EQ(c.paths, service.Paths());
        labelGroup(c.labelledNext);
        // The service counts across both groups: the failing row expects 1 + 1 = 2 requests, the
        // row with ids alone 1 + 0 = 1.
        EXPECT_EQ(c.paths.size() + c.nextRequests, service.Requests().size());
    }
}

TEST_F(K8sEventLabelerTest, OneRequestPerKindListsEveryMissedKey) {
    PipelineEventGroup group = NewGroup();
    AddEvent(group, {Kind::Metric, "c1", "10.0.0.1"});
    AddEvent(group, {Kind::Metric, "c1", "10.0.0.2"});
    AddEvent(group, {Kind::Span, "c2", "10.0.0.1"});
    mLabeler.LabelGroup(group);
    const auto requests = mService.Requests();
    // Stops the test here on a wrong count, as the lines below index both requests.
    ASSERT_EQ(2u, requests.size());
    // Keys go out in event order and repeated, just as LabelEvent listed them; the container-id
    // request comes first.
    EXPECT_EQ((std::vector<std::string>{"c1", "c1", "c2"}), FakeK8sMetadataService::Keys(requests[0]));
    EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.1"}), FakeK8sMetadataService::Keys(requests[1]));
    for (const auto& event : group.GetEvents()) {
        EXPECT_TRUE(HasAll(*event, kContainerTags));
        EXPECT_TRUE(HasAll(*event, kPeerTags));
    }
}

// While the labeler waits for its fetch, the cached record of an event that hit in
// the first pass is replaced: only the events that missed are labelled again, so
// the hit keeps what it was given.
TEST_F(K8sEventLabelerTest, OnlyTheEventsThatMissedAreLabelledAgain) {
    Preload("c1", "10.0.0.1");
    // Installed after Preload, so the container request sent there does not trigger it. The
    // labeler then asks for "c2" alone, since "c1" hit, and the answer therefore does not
    // overwrite the "web-v2" record stored here.
    mService.OnRequest([&](const test::RecordedRequest& request) {
        if (request.target == FakeK8sMetadataService::kContainerPath) {
            Json::Value reply(Json::objectValue);
            reply["c1"] = FakeK8sMetadataService::Entry("web-v2", "deployment", "prod");
            mMetadata.SetContainerCache(reply);
        }
    });
    PipelineEventGroup group = NewGroup();
    PipelineEvent& hit = AddEvent(group, {Kind::Metric, "c1"});
    PipelineEvent& missed = AddEvent(group, {Kind::Metric, "c2", "10.0.0.2"});
    PipelineEvent& missedWithHit = AddEvent(group, {Kind::Span, "c1", "10.0.0.2"});
    mLabeler.LabelGroup(group);
    EXPECT_EQ((std::vector<std::string>{"/metadata/containerid", "/metadata/ip"}), NewPaths());
    EXPECT_EQ("web", TagOf(hit, "workloadName"));
    EXPECT_EQ("batch", TagOf(missed, "workloadName"));
    EXPECT_EQ("cache", TagOf(missed, "peerWorkloadName"));
    // This event hit on "c1" but missed its address, so it is labelled again as a whole and its
    // container tags come from the replaced record.
    EXPECT_EQ("web-v2", TagOf(missedWithHit, "workloadName"));
    EXPECT_EQ("cache", TagOf(missedWithHit, "peerWorkloadName"));
}

TEST_F(K8sEventLabelerTest, StaleIpRecordsAreListedAgainContainerRecordsStillUsed) {
    Preload("c1", "10.0.0.1");
    // One second past the 600 seconds for which an IP record is used.
    mClock.Advance(601);
    PipelineEventGroup group = NewGroup();
    PipelineEvent& event = AddEvent(group, {Kind::Metric, "c1", "10.0.0.1"});
    std::vector<std::string> ids;
    std::vector<std::string> ips;
    // The result is false because the address is open, yet the container tags have already been
    // written: an event can be labelled in part.
    EXPECT_FALSE(mLabeler.LabelEvent(event, ids, ips));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(std::vector<std::string>{"10.0.0.1"}, ips);
    EXPECT_EQ("web", TagOf(event, "workloadName"));
    EXPECT_FALSE(HasAny(event, kPeerTags));
}

} // namespace ferrow
