/*
 * Checks how a metric event stores its name, value and tags, and how its byte count follows each
 * change. The fixture gives a test one group and one event created in it. The event's value is a
 * variant holding nothing, a single number or a set of named numbers, and assigning one kind
 * discards the other. Copying shares the string bytes but separates the containers, so the last
 * test edits a copy and then looks at the original.
 */
#include "models/MetricEvent.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "models/PipelineEventGroup.h"

namespace ferrow {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the event's own iteration order and does not sort, so comparing the result checks the
// order of the tags as well as their content.
Pairs Tags(const MetricEvent& event) {
    Pairs out;
    for (auto it = event.TagsBegin(); it != event.TagsEnd(); ++it) {
        out.emplace_back(std::string(it->first), std::string(it->second));
    }
    return out;
}

class MetricEventTest : public ::testing::Test {
protected:
    // Must stay above mEvent: members are initialised in declaration order, and mEvent is created
    // from this group.
    PipelineEventGroup mGroup{std::make_shared<SourceBuffer>()};
    MetricEvent* mEvent = mGroup.AddMetricEvent();
};

constexpr UntypedMultiDoubleValue kGauge{UntypedValueMetricType::MetricTypeGauge, 1.5};
constexpr UntypedMultiDoubleValue kCounter{UntypedValueMetricType::MetricTypeCounter, 7.0};

} // namespace

TEST_F(MetricEventTest, DataSizeFollowsNameValueAndTags) {
    EXPECT_EQ(40u, mEvent->DataSize());
    EXPECT_TRUE(mEvent->GetName().empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(mEvent->GetMetricValue()));

    mEvent->SetName("up");
    mEvent->SetValue(UntypedSingleValue{1.0});
    mEvent->SetTag(std::string("job"), std::string("node"));
    // 40 for the bare event, 2 for "up", 8 for the single double and 7 for "job" plus "node", 57
    // in total.
    EXPECT_EQ(40u + 2 + 8 + 7, mEvent->DataSize());
    ASSERT_NE(nullptr, mEvent->GetValue<UntypedSingleValue>());
    EXPECT_EQ(1.0, mEvent->GetValue<UntypedSingleValue>()->mValue);
    EXPECT_EQ(nullptr, mEvent->GetValue<UntypedMultiDoubleValues>());

    // Named values replace the single value and are sized on their own.
    mEvent->SetValue(UntypedMultiDoubleValues(mEvent));
    EXPECT_EQ(nullptr, mEvent->GetValue<UntypedSingleValue>());
    EXPECT_EQ(40u + 2 + 56 + 7, mEvent->DataSize());
    // An empty set already counts 56 bytes. The entry adds 3 for "cpu" and 16 for its typed value,
    // so the total goes from 105 to 124.
    mEvent->GetValue<UntypedMultiDoubleValues>()->SetValue(std::string("cpu"), kGauge);
    EXPECT_EQ(40u + 2 + 56 + 19 + 7, mEvent->DataSize());

    // And a single value frees the named ones.
    mEvent->SetValue(UntypedSingleValue{2.0});
    EXPECT_EQ(nullptr, mEvent->GetValue<UntypedMultiDoubleValues>());
    EXPECT_EQ(40u + 2 + 8 + 7, mEvent->DataSize());
}

TEST_F(MetricEventTest, TagsKeepInsertionOrder) {
    struct Step {
        const char* name;
        bool del;
        const char* key;
        const char* value;
        Pairs tags;
        size_t bytes;
    } steps[] = {
        {"first", false, "a", "1", {{"a", "1"}}, 2},
        {"second", false, "b", "22", {{"a", "1"}, {"b", "22"}}, 5},
        {"third", false, "c", "333", {{"a", "1"}, {"b", "22"}, {"c", "333"}}, 9},
        {"replace stays in place", false, "a", "4444", {{"a", "4444"}, {"b", "22"}, {"c", "333"}}, 12},
        {"delete in the middle", true, "b", "", {{"a", "4444"}, {"c", "333"}}, 9},
        {"delete a missing key", true, "zz", "", {{"a", "4444"}, {"c", "333"}}, 9},
        {"empty key is a key", false, "", "e", {{"a", "4444"}, {"c", "333"}, {"", "e"}}, 10},
    };
    // The steps build on one event, so a row expects the state its predecessors left. Replacing
    // "1" by "4444" adds only the 3 bytes of difference, 9 to 12, and deleting "b" with "22" takes
    // 3 off again.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.del) {
            mEvent->DelTag(s.key);
        } else {
            mEvent->SetTag(StringView(s.key), StringView(s.value));
        }
        EXPECT_EQ(s.tags, Tags(*mEvent));
        EXPECT_EQ(40 + s.bytes, mEvent->DataSize());
    }
    EXPECT_EQ(0u, mEvent->GetTag("missing").size());
    EXPECT_FALSE(mEvent->HasTag("b"));
    EXPECT_TRUE(mEvent->HasTag(""));
}

TEST_F(MetricEventTest, MultiValueSetters) {
    UntypedMultiDoubleValues orphan;
    // A set without an owning event ignores the copying setter, while the no-copy setter below
    // still works because it needs no place to put the bytes.
    orphan.SetValue(std::string("lost"), kGauge);
    EXPECT_EQ(0u, orphan.ValuesSize());
    orphan.SetValueNoCopy("kept", kGauge);
    EXPECT_TRUE(orphan.HasValue("kept"));

    mEvent->SetValue(UntypedMultiDoubleValues(mEvent));
    auto* values = mEvent->GetValue<UntypedMultiDoubleValues>();
    values->SetValue(std::string("b"), kGauge);
    values->SetValue(std::string("a"), kCounter);
    // Replaces the first "b", so two entries remain. Unlike tags, named values iterate in key
    // order: "b" went in first but "a" comes out first.
    values->SetValue(std::string("b"), kCounter);
    EXPECT_EQ(2u, values->ValuesSize());
    std::vector<std::string> names;
    for (auto it = values->ValuesBegin(); it != values->ValuesEnd(); ++it) {
        names.emplace_back(it->first);
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);

    UntypedMultiDoubleValue out{UntypedValueMetricType::MetricTypeGauge, -1.0};
    EXPECT_TRUE(values->GetValue("b", out));
    EXPECT_EQ(UntypedValueMetricType::MetricTypeCounter, out.MetricType);
    EXPECT_EQ(7.0, out.Value);
    // The -1.0 is a marker: a failed lookup must leave the caller's variable as it was.
    UntypedMultiDoubleValue untouched{UntypedValueMetricType::MetricTypeGauge, -1.0};
    EXPECT_FALSE(values->GetValue("missing", untouched));
    EXPECT_EQ(-1.0, untouched.Value);
    values->DelValue("a");
    EXPECT_FALSE(values->HasValue("a"));

    // A set made for another event becomes this event's own when assigned.
    mEvent->SetValue(orphan);
    EXPECT_EQ(mEvent, mEvent->GetValue<UntypedMultiDoubleValues>()->GetOwner());
    mEvent->GetValue<UntypedMultiDoubleValues>()->SetValue(std::string("now"), kGauge);
    EXPECT_TRUE(mEvent->GetValue<UntypedMultiDoubleValues>()->HasValue("now"));
}

TEST_F(MetricEventTest, CopyHasItsOwnValuesAndResetClears) {
    mEvent->SetName("cpu");
    mEvent->SetTimestamp(1700000000, 1);
    mEvent->SetTag(std::string("host"), std::string("a"));
    mEvent->SetValue(UntypedMultiDoubleValues(mEvent));
    mEvent->GetValue<UntypedMultiDoubleValues>()->SetValue(std::string("user"), kGauge);

    std::unique_ptr<PipelineEvent> base = mEvent->Copy();
    auto& copy = static_cast<MetricEvent&>(*base);
    // Equal addresses, not just equal text: the copy's name refers to the same bytes.
    EXPECT_EQ(mEvent->GetName().data(), copy.GetName().data());
    EXPECT_EQ(Tags(*mEvent), Tags(copy));
    EXPECT_EQ(mEvent->DataSize(), copy.DataSize());
    EXPECT_EQ(1u, copy.GetTimestampNanosecond().value());
    auto* copied = copy.GetValue<UntypedMultiDoubleValues>();
    ASSERT_NE(nullptr, copied);
    // The owner must be the copy. If it still named the original, the copied set would depend on
    // an event that may be reset or destroyed first.
    EXPECT_EQ(&copy, copied->GetOwner());

    copied->SetValue(std::string("system"), kCounter);
    copy.SetTag(std::string("zone"), std::string("b"));
    EXPECT_TRUE(copied->HasValue("system"));
    EXPECT_FALSE(mEvent->GetValue<UntypedMultiDoubleValues>()->HasValue("system"));
    EXPECT_FALSE(mEvent->HasTag("zone"));

    // Reset also drops the link to the group, so the event returns to the bare 40 bytes and
    // belongs to no group until it is given one.
    mEvent->Reset();
    EXPECT_TRUE(mEvent->GetName().empty());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(mEvent->GetMetricValue()));
    EXPECT_EQ(0u, mEvent->GetTags().Size());
    EXPECT_EQ(40u, mEvent->DataSize());
    EXPECT_EQ(nullptr, mEvent->GetPipelineEventGroup());
}

} // namespace ferrow
