/*
 * Checks the ownership rules of an event group: who holds the events, the shared buffer, the tags,
 * the metadata and the checkpoint after a move, a copy or destruction. Moving hands over the
 * contents and points the events at their new group, while copying creates new events over the
 * same buffer bytes. Pooled events go back to their pool when the group holding them is destroyed,
 * which the tests follow through the pool's free count. The remaining tests cover byte counts, the
 * tag hash and entries that no longer hold an event.
 */
#include "models/PipelineEventGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "checkpoint/RangeCheckpoint.h"
#include "common/HashUtil.h"
#include "models/EventPool.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"

namespace ferrow {

namespace {

// The expected hashes in TagsHash are built from this function and HashCombine, so both must match
// what GetTagsHash uses, down to the order of the parts.
uint64_t StdHash(const std::string& s) {
    return std::hash<std::string>()(s);
}

PipelineEventGroup NewGroup() {
    return PipelineEventGroup(std::make_shared<SourceBuffer>());
}

} // namespace

TEST(PipelineEventGroupTest, MoveRepointsEventsAndLeavesSourceEmpty) {
    // Declared before the groups so that it is destroyed after them: a dying group hands its
    // pooled events back to this object.
    EventPool pool(false);
    // Held by pointer so that the moved-from group can be destroyed in the middle of the test,
    // while the new owner is still in use.
    auto source = std::make_unique<PipelineEventGroup>(NewGroup());
    source->SetTag("host", "a");
    source->SetMetadata(EventGroupMetaKey::SOURCE_ID, "reader-1");
    source->AddLogEvent(true, &pool)->SetContent("content", "line one");
    source->AddLogEvent(true, &pool)->SetContent("content", "line two");
    auto buffer = source->GetSourceBuffer();

    PipelineEventGroup moved(std::move(*source));
    ASSERT_EQ(2u, moved.GetEvents().size());
    // Events keep a plain pointer to their group, so a move has to update it; otherwise it would
    // dangle once the source is gone.
    for (const auto& event : moved.GetEvents()) {
        EXPECT_EQ(&moved, event->GetPipelineEventGroup());
    }
    EXPECT_EQ(buffer, moved.GetSourceBuffer());
    EXPECT_EQ("a", moved.GetTag("host"));
    EXPECT_EQ("reader-1", moved.GetMetadata(EventGroupMetaKey::SOURCE_ID));
    EXPECT_TRUE(source->GetEvents().empty());
    EXPECT_TRUE(source->GetTags().Empty());
    EXPECT_EQ(0u, source->GetTags().DataSize());
    EXPECT_FALSE(source->HasMetadata(EventGroupMetaKey::SOURCE_ID));
    EXPECT_EQ(nullptr, source->GetSourceBuffer());

    // The moved-from group gives nothing back and deletes nothing it handed over.
    source.reset();
    // If the source had still returned the two events, this count would be 2 and the moved group
    // would be sharing them with the pool.
    EXPECT_EQ(0u, pool.FreeCount(PipelineEvent::Type::LOG));
    EXPECT_EQ("line two", moved.GetEvents()[1].Cast<LogEvent>().GetContent("content"));

    // Move assignment deletes the target's own events without pooling them.
    PipelineEventGroup target = NewGroup();
    // This event is the one the assignment replaces. Had it been pooled, the free count below
    // would be 1.
    target.AddLogEvent(true, &pool);
    target = std::move(moved);
    EXPECT_EQ(0u, pool.FreeCount(PipelineEvent::Type::LOG));
    ASSERT_EQ(2u, target.GetEvents().size());
    for (const auto& event : target.GetEvents()) {
        EXPECT_EQ(&target, event->GetPipelineEventGroup());
    }
    EXPECT_EQ("a", target.GetTag("host"));
    EXPECT_TRUE(moved.GetEvents().empty());

    // The alias turns the next line into a self-move, which must keep both events and the buffer
    // instead of clearing them first.
    PipelineEventGroup& alias = target;
    target = std::move(alias);
    EXPECT_EQ(2u, target.GetEvents().size());
    EXPECT_EQ(buffer, target.GetSourceBuffer());
}

TEST(PipelineEventGroupTest, CopySharesBufferAndBytes) {
    EventPool pool(false);
    PipelineEventGroup group = NewGroup();
    group.SetTag("host", "a");
    group.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, "/var/log/app.log");
    LogEvent* pooled = group.AddLogEvent(true, &pool);
    pooled->SetContent("content", "first");
    pooled->SetTimestamp(1700000000, 5);
    group.AddRawEvent()->SetContent("raw text");

    PipelineEventGroup copy = group.Copy();
    EXPECT_EQ(group.GetSourceBuffer(), copy.GetSourceBuffer());
    // The two owners are the group and its copy; events do not add to the count.
    EXPECT_EQ(2, group.GetSourceBuffer().use_count());
    // Comparing addresses shows that the bytes are shared, not duplicated. That works because the
    // copy co-owns the buffer and keeps it alive on its own.
    EXPECT_EQ(group.GetTag("host").data(), copy.GetTag("host").data());
    EXPECT_EQ(group.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH).data(),
              copy.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH).data());
    EXPECT_EQ(group.GetTags().DataSize(), copy.GetTags().DataSize());
    ASSERT_EQ(2u, copy.GetEvents().size());

    const auto& copiedLog = copy.GetEvents()[0];
    EXPECT_NE(group.GetEvents()[0].Get(), copiedLog.Get());
    EXPECT_EQ(&copy, copiedLog->GetPipelineEventGroup());
    // The copy of a pooled event is tied to the same pool, so that pool must outlive the copy too.
    // The raw event was added without a pool, and its copy has none either.
    EXPECT_TRUE(copiedLog.IsFromEventPool());
    EXPECT_EQ(&pool, copiedLog.GetEventPool());
    EXPECT_EQ(pooled->GetContent("content").data(), copiedLog.Cast<LogEvent>().GetContent("content").data());
    EXPECT_EQ(1700000000, copiedLog->GetTimestamp());
    EXPECT_EQ(5u, copiedLog->GetTimestampNanosecond().value());
    const auto& copiedRaw = copy.GetEvents()[1];
    EXPECT_FALSE(copiedRaw.IsFromEventPool());
    EXPECT_EQ(group.GetEvents()[1].Cast<RawEvent>().GetContent().data(),
              copiedRaw.Cast<RawEvent>().GetContent().data());

    // Edits of the copy stay in the copy.
    copy.GetEvents()[0].Cast<LogEvent>().SetContent("content", "changed");
    copy.SetTag("host", "b");
    // Setting the content on the copy replaced what the copy refers to and did not write over the
    // shared bytes, so the original still reads "first".
    EXPECT_EQ("first", pooled->GetContent("content"));
    EXPECT_EQ("a", group.GetTag("host"));
}

TEST(PipelineEventGroupTest, TagsAndTheirByteCount) {
    PipelineEventGroup group = NewGroup();
    struct Step {
        const char* name;
        bool del;
        const char* key;
        const char* value;
        size_t bytes;
        size_t count;
    } steps[] = {
        {"new key adds key and value", false, "host", "abc", 7, 1},
        {"second key", false, "ip", "10.0.0.1", 17, 2},
        {"replace changes by the value difference", false, "host", "abcdef", 20, 2},
        {"replace with a shorter value", false, "host", "", 14, 2},
        {"delete a missing key changes nothing", true, "zone", "", 14, 2},
        {"delete removes key and value", true, "ip", "", 4, 1},
        {"re-add after delete", false, "ip", "x", 7, 2},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.del) {
            group.DelTag(s.key);
            EXPECT_FALSE(group.HasTag(s.key));
        } else {
            group.SetTag(std::string(s.key), std::string(s.value));
            EXPECT_EQ(s.value, group.GetTag(s.key));
        }
        EXPECT_EQ(s.bytes, group.GetTags().DataSize());
        EXPECT_EQ(s.count, group.GetTags().Size());
        EXPECT_EQ(72 + s.bytes, group.DataSize());
    }
    EXPECT_EQ(nullptr, group.GetTag("zone").data());
    EXPECT_EQ(0u, group.GetTag("zone").size());

    // The no-copy forms keep the caller's bytes.
    static const std::string kKey = "region";
    static const std::string kValue = "north";
    group.SetTagNoCopy(kKey, kValue);
    EXPECT_EQ(kValue.data(), group.GetTag("region").data());
    group.SetTagKeyNoCopy(kKey, "south");
    const auto& tags = group.GetTags().GetInner();
    // GetTag returns only the value, so the key's address has to be read from the container
    // itself.
    const auto region
        = std::find_if(tags.begin(), tags.end(), [](const auto& tag) { return tag.first == "region"; });
    ASSERT_NE(tags.end(), region);
    EXPECT_EQ(kKey.data(), region->first.data());
    EXPECT_EQ("south", group.GetTag("region"));
}

TEST(PipelineEventGroupTest, Metadata) {
    PipelineEventGroup group = NewGroup();
    EXPECT_FALSE(group.HasMetadata(EventGroupMetaKey::LOG_FILE_PATH));
    EXPECT_EQ(nullptr, group.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH).data());

    std::string path = "/var/log/a.log";
    group.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, path);
    // Changing the caller's string afterwards shows that SetMetadata took a copy of the bytes.
    path = "overwritten";
    EXPECT_EQ("/var/log/a.log", group.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH));
    group.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, "/var/log/b.log");
    EXPECT_EQ("/var/log/b.log", group.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH));
    EXPECT_EQ(1u, group.GetAllMetadata().size());

    group.SetMetadataNoCopy(EventGroupMetaKey::HAS_PARTIAL_LOG, "P");
    EXPECT_TRUE(group.HasMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG));
    group.DelMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG);
    // The second delete finds nothing and must be harmless.
    group.DelMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG);
    EXPECT_FALSE(group.HasMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG));

    // Metadata is not part of the size.
    EXPECT_EQ(72u, group.DataSize());
}

TEST(PipelineEventGroupTest, DataSizeSumsEventsAndTags) {
    PipelineEventGroup group = NewGroup();
    EXPECT_EQ(72u, group.DataSize());
    group.AddLogEvent()->SetContent("ab", "cde");
    group.AddRawEvent()->SetContent(std::string(100, 'r'));
    group.SetTag("k", "vv");
    // "ab" plus "cde" is 5 bytes on top of a log event's 40, the raw text is 100 on top of 16, and
    // the tag is 3: 72 + 45 + 116 + 3 = 236.
    EXPECT_EQ(72u + (40 + 5) + (16 + 100) + 3, group.DataSize());
}

TEST(PipelineEventGroupTest, TagsHash) {
    // Builds a fresh group for each call, so no state carries over between hashes. A null sourceId
    // leaves the metadata unset, which differs from setting it to an empty string.
    auto hashOf = [](const std::vector<std::pair<std::string, std::string>>& tags, const char* sourceId) {
        PipelineEventGroup group = NewGroup();
        for (const auto& tag : tags) {
            group.SetTag(tag.first, tag.second);
        }
        if (sourceId != nullptr) {
            group.SetMetadata(EventGroupMetaKey::SOURCE_ID, sourceId);
        }
        return group.GetTagsHash();
    };

    uint64_t empty = 0;
    HashCombine(empty, StdHash(""));
    EXPECT_EQ(empty, hashOf({}, nullptr));
    // An absent source id hashes like an empty one.
    EXPECT_EQ(empty, hashOf({}, ""));

    // The tags are folded in key order, key before value, and the source id comes last. The call
    // below sets "b" before "a" to show that insertion order has no influence.
    uint64_t expected = 0;
    HashCombine(expected, StdHash("a"));
    HashCombine(expected, StdHash("1"));
    HashCombine(expected, StdHash("b"));
    HashCombine(expected, StdHash("2"));
    HashCombine(expected, StdHash("reader-1"));
    EXPECT_EQ(expected, hashOf({{"b", "2"}, {"a", "1"}}, "reader-1"));
    EXPECT_EQ(hashOf({{"a", "1"}, {"b", "2"}}, "reader-1"), hashOf({{"b", "2"}, {"a", "1"}}, "reader-1"));

    EXPECT_NE(hashOf({{"a", "1"}}, "reader-1"), hashOf({{"a", "1"}}, "reader-2"));
    EXPECT_NE(hashOf({{"a", "1"}}, "reader-1"), hashOf({{"a", "2"}}, "reader-1"));
}

TEST(PipelineEventGroupTest, ExactlyOnceCheckpoint) {
    PipelineEventGroup group = NewGroup();
    EXPECT_EQ(nullptr, group.GetExactlyOnceCheckpoint());
    EXPECT_FALSE(group.IsExactlyOnce());

    auto checkpoint = std::make_shared<RangeCheckpoint>();
    group.SetExactlyOnceCheckpoint(checkpoint);
    EXPECT_FALSE(group.IsExactlyOnce()); // the range has no hash key yet
    checkpoint->data.set_hash_key("");
    EXPECT_TRUE(group.IsExactlyOnce()); // presence, not content, counts

    PipelineEventGroup copy = group.Copy();
    EXPECT_EQ(checkpoint, copy.GetExactlyOnceCheckpoint());
    EXPECT_TRUE(copy.IsExactlyOnce());
    // Held by the local variable, the group and the copy.
    EXPECT_EQ(3, checkpoint.use_count());

    PipelineEventGroup moved(std::move(group));
    EXPECT_EQ(checkpoint, moved.GetExactlyOnceCheckpoint());
    EXPECT_EQ(nullptr, group.GetExactlyOnceCheckpoint());
    EXPECT_FALSE(group.IsExactlyOnce());

    PipelineEventGroup target = NewGroup();
    target.SetExactlyOnceCheckpoint(std::make_shared<RangeCheckpoint>());
    // Drops the checkpoint target had before and takes over the one from moved. The count below is
    // again 3: the local variable, the copy and target.
    target = std::move(moved);
    EXPECT_EQ(checkpoint, target.GetExactlyOnceCheckpoint());
    EXPECT_EQ(nullptr, moved.GetExactlyOnceCheckpoint());
    EXPECT_EQ(3, checkpoint.use_count());
}

// Entries left empty by a processor (an event released or moved out) are skipped by
// every part of the model alike.
TEST(PipelineEventGroupTest, EmptyEntriesAreSkippedEverywhere) {
    EventPool pool(false);
    // Returns a group with five entries of which only 1, 2 and 4 still hold an event. Releasing or
    // moving out an event empties its entry but does not shrink the list.
    auto thinned = [&pool] {
        auto group = std::make_unique<PipelineEventGroup>(NewGroup());
        for (int i = 0; i < 5; ++i) {
            group->AddLogEvent(true, &pool)->SetContent("i", std::to_string(i));
        }
        auto& events = group->MutableEvents();
        events[0].Release(); // dropped by a processor
        PipelineEventPtr moved = std::move(events[3]); // moved out and dropped
        return group;
    };
    // Measured on a group with a single event, less the group's own 72 bytes. The contents "0" to
    // "4" are one digit each, so this size fits any of the five events.
    const size_t oneEvent = [] {
        PipelineEventGroup g = NewGroup();
        g.AddLogEvent()->SetContent("i", "0");
        return g.DataSize() - 72;
    }();

    auto group = thinned();
    EXPECT_EQ(72 + 3 * oneEvent, group->DataSize());

    PipelineEventGroup copy = group->Copy();
    ASSERT_EQ(3u, copy.GetEvents().size()); // the copy holds no empty entries
    const char* expected[] = {"1", "2", "4"};
    for (size_t i = 0; i < 3; ++i) {
        // Asserted before the entry is dereferenced on the next lines.
        ASSERT_TRUE(copy.GetEvents()[i]);
        EXPECT_EQ(&copy, copy.GetEvents()[i]->GetPipelineEventGroup());
        EXPECT_EQ(expected[i], copy.GetEvents()[i].Cast<LogEvent>().GetContent("i"));
    }

    PipelineEventGroup moved(std::move(*group));
    for (const auto& event : moved.GetEvents()) {
        // Unlike a copy, a moved group is not required here to have dropped its empty entries, so
        // they are tested before use.
        if (event) {
            EXPECT_EQ(&moved, event->GetPipelineEventGroup());
        }
    }
    PipelineEventGroup assigned = NewGroup();
    assigned = std::move(moved);
    EXPECT_EQ(72 + 3 * oneEvent, assigned.DataSize());

    // Destroying gives back exactly the events still held, the copy's included.
    group.reset();
    { PipelineEventGroup gone = std::move(assigned); }
    // The events went from group to moved to assigned to the block's local, whose destruction
    // returned them. The moved-from groups contribute nothing, so the three are entries 1, 2 and
    // 4.
    EXPECT_EQ(3u, pool.FreeCount(PipelineEvent::Type::LOG));
    { PipelineEventGroup gone = std::move(copy); }
    // The copy drew three events of its own, which now join the other three.
    EXPECT_EQ(6u, pool.FreeCount(PipelineEvent::Type::LOG));

    // A group whose first entries are empty still gives its events back.
    auto leading = thinned(); // takes 5 of the 6
    // Together with entries 0 and 3, emptied in thinned, this leaves only entry 4 holding an
    // event.
    leading->MutableEvents()[1].Release();
    leading->MutableEvents()[2].Release();
    leading.reset();
    // Six free events less the five taken leaves 1, and entry 4 coming back makes 2. Events
    // released or moved out of the group do not return to the pool.
    EXPECT_EQ(2u, pool.FreeCount(PipelineEvent::Type::LOG));
}

} // namespace ferrow
