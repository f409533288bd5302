/*
 * Checks that Labels behaves alike whether it owns its labels or is bound to a metric event, whose
 * tags it then reads and changes in place. An owned set is filled through Set; BindMetric makes
 * the other kind and writes the event's name into the tag "__name__", so the event itself gains a
 * tag. CollectLabels lists either kind as pairs for comparison.
 */
#include "prometheus/labels/Labels.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "models/PipelineEventGroup.h"
#include "test/support/LabelPairs.h"

namespace ferrow {

namespace {

using Pairs = test::LabelPairs;
using test::CollectLabels;

class LabelsTest : public ::testing::Test {
protected:
    // An event named "up" whose tags are `tags`, in that order.
    MetricEvent* MakeEvent(const Pairs& tags) {
        MetricEvent* event = mGroup.AddMetricEvent();
        event->SetName("up");
        for (const auto& tag : tags) {
            event->SetTag(tag.first, tag.second);
        }
        return event;
    }

    // Owns the events, so pointers from MakeEvent and the sets bound to them hold until the test
    // ends.
    PipelineEventGroup mGroup{std::make_shared<SourceBuffer>()};
};

} // namespace

TEST_F(LabelsTest, HashIsFnv1aOverSortedLabelsInBothModes) {
    // The first value is the FNV-1a offset basis, the hash of no input. Both orders of a and b
    // share one hash because the labels are sorted before hashing.
    struct Case {
        const char* name;
        Pairs labels;
        uint64_t hash;
    } cases[] = {
        {"empty", {}, 0xcbf29ce484222325ULL},
        {"a=1", {{"a", "1"}}, 0xd3b971819376d835ULL},
        {"a then b", {{"a", "1"}, {"b", "2"}}, 0x1cc37fac8a64ae01ULL},
        {"b then a", {{"b", "2"}, {"a", "1"}}, 0x1cc37fac8a64ae01ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Labels owned;
        for (const auto& label : c.labels) {
            owned.Set(label.first, label.second);
        }
        EXPECT_EQ(c.hash, owned.Hash());

        Labels bound;
        bound.BindMetric(MakeEvent(c.labels));
        // Binding added "__name__"; it goes again so that both sets hold the same labels.
        bound.Remove(std::string(kMetricNameLabel));
        EXPECT_EQ(c.hash, bound.Hash());
    }

    // A bound set hashes like the owned set of its labels, "__name__" included.
    Labels bound;
    bound.BindMetric(MakeEvent({{"z", "9"}, {"job", "x"}, {"a", "1"}}));
    Labels owned;
    for (const auto& label : CollectLabels(bound)) {
        owned.Set(label.first, label.second);
    }
    EXPECT_EQ(4u, owned.Count());
    EXPECT_EQ(owned.Hash(), bound.Hash());
    owned.Set("a", "2");
    EXPECT_NE(owned.Hash(), bound.Hash());
}

TEST_F(LabelsTest, GetSetRemoveInBothModes) {
    for (bool isBound : {false, true}) {
        SCOPED_TRACE(isBound ? "bound" : "owned");
        Labels labels;
        if (isBound) {
            labels.BindMetric(MakeEvent({{"job", "x"}}));
            labels.Remove(std::string(kMetricNameLabel));
        } else {
            labels.Set("job", "x");
        }
        EXPECT_EQ("", labels.Get("absent"));
        EXPECT_EQ(1u, labels.Count());

        // Set on a name already present overwrites its value, so after these two calls the count
        // is 2 and not 3.
        labels.Set("job", "y");
        labels.Set("instance", "h:1");
        EXPECT_EQ("y", labels.Get("job"));
        EXPECT_EQ(2u, labels.Count());

        labels.Remove("absent");
        EXPECT_EQ(2u, labels.Count());
        labels.Remove("job");
        EXPECT_EQ(Pairs({{"instance", "h:1"}}), CollectLabels(labels));
    }
}

TEST_F(LabelsTest, BoundSetWorksOnTheEventTags) {
    MetricEvent* event = MakeEvent({{"job", "x"}});
    Labels labels;
    labels.BindMetric(event);
    EXPECT_EQ(2u, labels.Count());
    EXPECT_EQ("up", labels.Get("__name__"));
    EXPECT_EQ("up", event->GetTag("__name__"));

    // Removing an absent name leaves the tags as they were.
    labels.Remove("absent");
    EXPECT_EQ(Pairs({{"job", "x"}, {"__name__", "up"}}), CollectLabels(labels));

    // Set copies into the group's buffer and overwrites in place.
    {
        std::string value = "y";
        labels.Set("job", value);
        value = "gone";
    }
    labels.Set("new", "1");
    EXPECT_EQ(Pairs({{"job", "y"}, {"__name__", "up"}, {"new", "1"}}), CollectLabels(labels));
    EXPECT_EQ(3u, event->GetTags().Size());

    // A set bound again carries the new name; meta labels of a bound set stay.
    event->SetName("down");
    event->SetTag(std::string("__meta_x"), std::string("1"));
    // Binding again overwrites "__name__". DropMetaLabels must then leave the bound set alone,
    // while an owned set loses its meta labels in ForEachOrderAndMetaLabels.
    labels.BindMetric(event);
    labels.DropMetaLabels();
    EXPECT_EQ("down", labels.Get("__name__"));
    EXPECT_EQ("1", labels.Get("__meta_x"));
}

TEST_F(LabelsTest, CopyGivesAnOwnedSetAndMoveCarriesTheBinding) {
    MetricEvent* event = MakeEvent({{"job", "x"}});
    Labels bound;
    bound.BindMetric(event);

    // A copy of a bound set starts empty and owned, so writing to it cannot reach the event.
    Labels copy(bound);
    EXPECT_EQ(0u, copy.Count());
    copy.Set("job", "copy");
    EXPECT_EQ("x", event->GetTag("job"));
    Labels assigned;
    assigned.Set("a", "1");
    // Assignment also discards what the left side held, here a=1.
    assigned = bound;
    EXPECT_EQ(0u, assigned.Count());

    // A move takes the binding along: Set on the new set changes the event's tag.
    Labels moved(std::move(bound));
    EXPECT_EQ(0u, bound.Count()); // NOLINT(bugprone-use-after-move): the source is left empty
    moved.Set("job", "moved");
    EXPECT_EQ("moved", event->GetTag("job"));
    Labels moveAssigned;
    moveAssigned = std::move(moved);
    EXPECT_EQ(2u, moveAssigned.Count());
    EXPECT_EQ(0u, moved.Count()); // NOLINT(bugprone-use-after-move)

    // An owned copy keeps its labels.
    Labels owned;
    owned.Set("a", "1");
    Labels ownedCopy = owned;
    EXPECT_EQ(Pairs({{"a", "1"}}), CollectLabels(ownedCopy));
}

TEST_F(LabelsTest, ForEachOrderAndMetaLabels) {
    Labels owned;
    owned.Set("\xC3\xA9", "3"); // bytes above 0x7f sort after ASCII
    owned.Set("b", "2");
    owned.Set("__meta_kubernetes_pod_name", "p");
    owned.Set("__address__", "h:1");
    owned.Set("__meta", "kept");
    owned.Set("job", "j");
    // Only names that begin with "__meta_" go; "__meta" lacks the last underscore and stays. The
    // rest comes in byte order, where '_' precedes small letters.
    owned.DropMetaLabels();
    EXPECT_EQ(Pairs({{"__address__", "h:1"}, {"__meta", "kept"}, {"b", "2"}, {"job", "j"}, {"\xC3\xA9", "3"}}),
              CollectLabels(owned));

    Labels bound;
    bound.BindMetric(MakeEvent({{"b", "2"}, {"a", "1"}}));
    // A bound set keeps the order of the tags, with "__name__" last because binding appended it.
    EXPECT_EQ(Pairs({{"b", "2"}, {"a", "1"}, {"__name__", "up"}}), CollectLabels(bound));
}

} // namespace ferrow
