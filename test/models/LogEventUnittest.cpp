/*
 * Checks a log event's ordered key-value contents, its byte count and its copy and reset
 * behaviour. The event is exercised as a list of entries plus a lookup from key to the newest one:
 * deletion hides an entry without removing it, and a repeated append leaves the older pair visible
 * to iteration only. Table and single-case tests pin these rules down, and a randomized test
 * replays the same operations on a small model and compares the two. Events come from one group,
 * whose source buffer holds the copied strings, so the group has to outlive the views taken from
 * them.
 */
#include "models/LogEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "models/PipelineEventGroup.h"

namespace ferrow {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Collects the pairs in iteration order, which leaves out deleted entries but keeps both pairs of
// an appended duplicate. The strings are copied, so the result does not depend on the event
// afterwards.
Pairs Contents(const LogEvent& event) {
    Pairs out;
    for (const auto& kv : event) {
        out.emplace_back(std::string(kv.first), std::string(kv.second));
    }
    return out;
}

class LogEventTest : public ::testing::Test {
protected:
    PipelineEventGroup mGroup{std::make_shared<SourceBuffer>()};
    // Initialized after mGroup because the group creates the event and keeps ownership; the
    // pointer is valid only while the group lives.
    LogEvent* mEvent = mGroup.AddLogEvent();
};

} // namespace

TEST_F(LogEventTest, ContentOrderAndByteCount) {
    enum Op { kSet, kDel, kAppend };
    struct Step {
        Op op;
        const char* key;
        const char* value;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Pairs contents;
        // Key and value bytes of the visible pairs, without the fixed 40 that DataSize adds. For
        // the replace case the keys give 3 and the values 4 + 2 + 3.
        size_t bytes;
        // Counts deleted entries too: a, b and c, then b deleted and set again, makes 4 stored for
        // 3 visible.
        size_t stored;
    } cases[] = {
        {"new event", {}, {}, 0, 0},
        {"replace keeps the first position",
         {{kSet, "a", "1"}, {kSet, "b", "22"}, {kSet, "c", "333"}, {kSet, "a", "4444"}},
         {{"a", "4444"}, {"b", "22"}, {"c", "333"}},
         3 + 4 + 2 + 3,
         3},
        {"re-added key moves to the end",
         {{kSet, "a", "1"}, {kSet, "b", "2"}, {kSet, "c", "3"}, {kDel, "b", ""}, {kSet, "b", "9"}},
         {{"a", "1"}, {"c", "3"}, {"b", "9"}},
         6,
         4},
        {"deleting every key leaves the entries stored",
         {{kSet, "a", "1"}, {kSet, "b", "2"}, {kDel, "a", ""}, {kDel, "b", ""}},
         {},
         0,
         2},
        {"deleting a missing key changes nothing", {{kSet, "a", "1"}, {kDel, "zz", ""}}, {{"a", "1"}}, 2, 1},
        {"append of a repeated key shows both pairs",
         {{kAppend, "k", "first"}, {kAppend, "k", "second"}},
         {{"k", "first"}, {"k", "second"}},
         1 + 5 + 1 + 6,
         2},
        {"a key with high bytes is replaced in place",
         {{kSet, "\xff", "hi"}, {kSet, "a", "lo"}, {kSet, "\xff", "HI"}},
         {{"\xff", "HI"}, {"a", "lo"}},
         6,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new event per row, so entries left by one case cannot reach the next.
        LogEvent* event = mGroup.AddLogEvent();
        for (const auto& s : c.steps) {
            switch (s.op) {
                case kSet:
                    event->SetContent(std::string(s.key), std::string(s.value));
                    break;
                case kDel:
                    event->DelContent(s.key);
                    break;
                case kAppend:
                    // The pointers are kept as they are, which works here because the table holds
                    // string literals.
                    event->AppendContentNoCopy(s.key, s.value);
                    break;
            }
        }
        EXPECT_EQ(c.contents, Contents(*event));
        EXPECT_EQ(c.bytes + 40, event->DataSize());
        EXPECT_EQ(c.stored, event->GetAllContents().size());
    }
}

TEST_F(LogEventTest, Lookups) {
    mEvent->SetContent("method", "GET");
    mEvent->SetContent("status", "200");
    mEvent->AppendContentNoCopy("status", "404");

    EXPECT_EQ("GET", mEvent->GetContent("method"));
    // The append made a second status entry and pointed the key at it, so 404 hides 200 from
    // lookups.
    EXPECT_EQ("404", mEvent->GetContent("status"));
    EXPECT_TRUE(mEvent->HasContent("status"));
    EXPECT_FALSE(mEvent->HasContent("missing"));
    // A missing key yields a view with a null pointer, which sets it apart from a key stored with
    // an empty value in a buffer.
    EXPECT_EQ(nullptr, mEvent->GetContent("missing").data());
    EXPECT_TRUE(mEvent->FindContent("missing") == mEvent->end());

    auto it = mEvent->FindContent("method");
    ASSERT_TRUE(it != mEvent->end());
    EXPECT_EQ("GET", it->second);
    // An iterator obtained by key walks on in entry order, so it reaches the older status pair
    // that a lookup cannot.
    ++it;
    EXPECT_EQ("200", it->second);
    const LogEvent& constEvent = *mEvent;
    EXPECT_EQ("404", constEvent.FindContent("status")->second);

    // After deleting the newer pair, key lookups no longer reach either pair.
    mEvent->DelContent("status");
    EXPECT_FALSE(mEvent->HasContent("status"));
    EXPECT_EQ((Pairs{{"method", "GET"}, {"status", "200"}}), Contents(*mEvent));
}

TEST_F(LogEventTest, CopyingAndNoCopySetters) {
    std::string key = "path";
    std::string value = "/index.html";
    mEvent->SetContent(key, value);
    // Different addresses show that the bytes were copied; changing the originals below then
    // leaves the event untouched.
    EXPECT_NE(value.data(), mEvent->GetContent("path").data());
    key.assign("xxxx");
    value.assign("changed");
    EXPECT_EQ("/index.html", mEvent->GetContent("path"));

    // The no-copy setters store the pointer itself, so these strings are static and outlast the
    // event.
    static const std::string kKey = "host";
    static const std::string kValue = "web-1";
    mEvent->SetContentKeyNoCopy(kKey, kValue);
    EXPECT_EQ(kKey.data(), mEvent->FindContent("host")->first.data());
    // Only the key is taken by pointer here; the value is still copied. The next call replaces
    // that value with a pointer to kValue.
    EXPECT_NE(kValue.data(), mEvent->GetContent("host").data());
    mEvent->SetContentNoCopy(kKey, kValue);
    EXPECT_EQ(kValue.data(), mEvent->GetContent("host").data());

    // The bytes live in the group's own buffer, so one copy can serve as both key and value for as
    // long as the event needs it.
    StringBuffer word = mGroup.GetSourceBuffer()->CopyString(std::string("WARN"));
    mEvent->SetContentNoCopy(word, word);
    EXPECT_EQ("WARN", mEvent->GetContent("WARN"));

    mEvent->SetLevel("ERROR");
    EXPECT_EQ("ERROR", mEvent->GetLevel());
    mEvent->SetPosition(1024, 77);
    EXPECT_EQ((std::pair<uint64_t, uint64_t>(1024, 77)), mEvent->GetPosition());
}

TEST_F(LogEventTest, CopyIsIndependentAndResetClearsEverything) {
    mEvent->SetContent("a", "1");
    mEvent->SetContent("b", "2");
    // Leaves a hidden entry behind, so the copy can be checked for carrying both stored entries
    // and not just the visible one.
    mEvent->DelContent("a");
    mEvent->SetTimestamp(1700000000, 42);
    mEvent->SetLevel("INFO");
    mEvent->SetPosition(10, 20);

    std::unique_ptr<PipelineEvent> base = mEvent->Copy();
    auto& copy = static_cast<LogEvent&>(*base);
    EXPECT_EQ(PipelineEvent::Type::LOG, copy.GetType());
    // The copy points to the same group, but its owner is the local pointer, not the group.
    EXPECT_EQ(&mGroup, copy.GetPipelineEventGroup());
    EXPECT_EQ(1700000000, copy.GetTimestamp());
    EXPECT_EQ(42u, copy.GetTimestampNanosecond().value());
    EXPECT_EQ("INFO", copy.GetLevel());
    EXPECT_EQ(mEvent->GetPosition(), copy.GetPosition());
    EXPECT_EQ(mEvent->DataSize(), copy.DataSize());
    EXPECT_EQ(2u, copy.GetAllContents().size());
    // The entry lists are separate while the string bytes are shared, so a copy also depends on
    // the source buffer staying alive.
    EXPECT_EQ(mEvent->GetContent("b").data(), copy.GetContent("b").data());

    copy.SetContent("c", "3");
    copy.DelContent("b");
    EXPECT_EQ((Pairs{{"b", "2"}}), Contents(*mEvent));
    EXPECT_EQ((Pairs{{"c", "3"}}), Contents(copy));

    mEvent->Reset();
    EXPECT_TRUE(Contents(*mEvent).empty());
    // Unlike deletion, a reset drops the stored entries as well, and the size falls back to the
    // fixed 40.
    EXPECT_TRUE(mEvent->GetAllContents().empty());
    EXPECT_FALSE(mEvent->HasContent("b"));
    EXPECT_EQ(40u, mEvent->DataSize());
    EXPECT_EQ(0, mEvent->GetTimestamp());
    EXPECT_FALSE(mEvent->GetTimestampNanosecond().has_value());
    EXPECT_EQ((std::pair<uint64_t, uint64_t>(0, 0)), mEvent->GetPosition());
    EXPECT_TRUE(mEvent->GetLevel().empty());
    EXPECT_EQ(nullptr, mEvent->GetPipelineEventGroup());

    // A detached event has no buffer to copy into and stores nothing.
    mEvent->SetContent("late", "value");
    EXPECT_FALSE(mEvent->HasContent("late"));
}

// Events of a few fields and of many, with keys set (one by one and several at once),
// replaced, deleted, set again and appended twice, against the contents and index as the event model describes them: a
// list of entries and a map from key to the reachable one.
TEST_F(LogEventTest, FewAndManyFieldsAgreeWithTheModel) {
    struct Model {
        // The flag tells whether the entry is visible. Entries are never erased, so the positions
        // held in the index stay valid.
        std::vector<std::pair<std::pair<std::string, std::string>, bool>> entries;
        std::map<std::string, size_t> index;
        size_t bytes = 0;

        void Set(const std::string& key, const std::string& value) {
            auto it = index.find(key);
            if (it != index.end()) {
                auto& pair = entries[it->second].first;
                // The key is already counted, so only the value's length changes: k0 with aaa is 5
                // bytes, and replacing the value by b gives 5 + 1 - 3 = 3. Adding before
                // subtracting keeps the unsigned total from wrapping.
                bytes = bytes + value.size() - pair.second.size();
                pair.second = value;
                return;
            }
            index[key] = entries.size();
            entries.push_back({{key, value}, true});
            bytes += key.size() + value.size();
        }
        void Append(const std::string& key, const std::string& value) {
            // Taken before the push, the size is the new entry's position. Overwriting the index
            // makes an older entry with this key unreachable, yet it stays visible and counted.
            index[key] = entries.size();
            entries.push_back({{key, value}, true});
            bytes += key.size() + value.size();
        }
        void Del(const std::string& key) {
            auto it = index.find(key);
            if (it == index.end()) {
                return;
            }
            auto& entry = entries[it->second];
            bytes -= entry.first.first.size() + entry.first.second.size();
            // Just the reachable entry is hidden. An older duplicate remains visible, and since
            // the key leaves the index, a later Set adds a new entry instead of reviving it.
            entry.second = false;
            index.erase(it);
        }
    };

    // A fixed seed repeats the same operations in every run, so a failing round can be reproduced.
    std::mt19937 random(88);
    // With 3 keys the 60 steps mostly hit existing ones; with 40 many are new and the event grows
    // wide.
    for (size_t keys : {3, 12, 40}) {
        for (int round = 0; round < 50; ++round) {
            SCOPED_TRACE(std::to_string(keys) + " keys, round " + std::to_string(round));
            LogEvent* event = mGroup.AddLogEvent();
            Model model;
            for (int step = 0; step < 60; ++step) {
                const std::string key = "k" + std::to_string(random() % keys);
                // Zero to four equal letters, so empty values occur too; the letter follows the
                // step, with step 27 giving b.
                const std::string value(random() % 5, static_cast<char>('a' + step % 26));
                // Deletion, append and batch set each get one chance in ten; the other seven go to
                // a plain set.
                switch (random() % 10) {
                    case 0:
                        event->DelContent(key);
                        model.Del(key);
                        break;
                    case 2: {
                        // Distinct keys at once, as a parser sets its fields.
                        std::vector<std::string> names;
                        // One to three draws with repeats dropped, so a batch may end up smaller
                        // than the number drawn.
                        for (size_t n = 1 + random() % 3; n > 0; --n) {
                            const std::string name = "k" + std::to_string(random() % keys);
                            if (std::find(names.begin(), names.end(), name) == names.end()) {
                                names.push_back(name);
                            }
                        }
                        std::vector<StringView> k;
                        std::vector<StringView> v;
                        for (const std::string& name : names) {
                            // The event keeps these views, so the bytes must come from the group's
                            // buffer; names and value are gone after this step.
                            k.push_back(mGroup.GetSourceBuffer()->CopyString(name));
                            v.push_back(mGroup.GetSourceBuffer()->CopyString(value));
                            // The model sets the names one at a time, so the batch call has to
                            // match single sets in order, replacing keys already present.
                            model.Set(name, value);
                        }
                        event->SetContentsNoCopy(k.data(), v.data(), k.size());
                        break;
                    }
                    case 1: {
                        // Appended keys are new as a rule; now and then one is not.
                        const StringBuffer k = mGroup.GetSourceBuffer()->CopyString(key);
                        const StringBuffer v = mGroup.GetSourceBuffer()->CopyString(value);
                        event->AppendContentNoCopy(k, v);
                        model.Append(key, value);
                        break;
                    }
                    default:
                        event->SetContent(key, value);
                        model.Set(key, value);
                        break;
                }
            }
            Pairs expected;
            for (const auto& entry : model.entries) {
                if (entry.second) {
                    expected.push_back(entry.first);
                }
            }
            ASSERT_EQ(expected, Contents(*event));
            ASSERT_EQ(model.bytes + 40, event->DataSize());
            // Size counts the keys that can be looked up, so it can be smaller than the number of
            // visible pairs after a repeated append.
            ASSERT_EQ(model.index.size(), event->Size());
            // The upper bound is inclusive on purpose of coverage: k followed by keys itself is
            // never generated, so one absent key is probed in each round.
            for (size_t k = 0; k <= keys; ++k) {
                const std::string key = "k" + std::to_string(k);
                auto it = model.index.find(key);
                ASSERT_EQ(it != model.index.end(), event->HasContent(key)) << key;
                // An absent key and an empty value both compare as an empty string here, which is
                // why HasContent is checked first.
                ASSERT_EQ(it != model.index.end() ? model.entries[it->second].first.second : "",
                          std::string(event->GetContent(key)))
                    << key;
            }
        }
    }
}

} // namespace ferrow
