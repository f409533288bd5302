/*
 * Checks how an operator's target list is read, kept and logged about. The first test feeds JSON
 * texts to ReadTargetGroups, whose callback gathers the groups handed over, and compares their
 * rendered form and the error. The second drives a TargetListBody through the response's own write
 * and header callbacks, piece by piece as an HTTP transfer would, and compares the kept text with
 * the digest of the whole. The last passes times by hand to a LogFold, so that periods pass
 * without waiting.
 */
#include "prometheus/schedulers/TargetList.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "common/http/HttpResponse.h"
#include "prometheus/schedulers/LogFold.h"

namespace ferrow {

namespace {

// "instance|name=value,..." per group handed over, ";" between groups.
std::string Render(const std::vector<TargetGroup>& groups) {
    std::string out;
    for (const TargetGroup& group : groups) {
        // The separator depends on what is already in out, so the first group gets none. A group
        // without labels ends at its bar: two groups give "a:1|x=1,y=2;c:3|".
        out += (out.empty() ? "" : ";") + group.instance + "|";
        for (size_t i = 0; i < group.labels.size(); ++i) {
            out += (i == 0 ? "" : ",") + group.labels[i].first + "=" + group.labels[i].second;
        }
    }
    return out;
}

} // namespace

TEST(TargetListTest, GroupsAreReadOneByOne) {
    struct Case {
        const char* name;
        std::string text;
        // Tells the reader that the text ends early because of the cap. An unfinished last group
        // is then no error as long as one group before it was whole; with none whole the result is
        // still NotJson.
        bool cut;
        TargetListError error;
        // Groups read before an error have already been handed over, so a failing case can still
        // expect some, as "a|" for the list cut short.
        std::string groups; // rendered
        // The default keeps the callback's answer true throughout. With 1, the first group makes
        // it 1 < 1, which is false, so the second group arrives without its labels.
        size_t withLabels = SIZE_MAX; // groups after this many come without labels
    };
    const Case cases[] = {
        {"two groups", R"([{"targets":["a:1","b:2"],"labels":{"x":"1","y":"2"}},{"targets":["c:3"]}])", false,
         TargetListError::None, "a:1|x=1,y=2;c:3|"},
        {"scalar labels as written, null empty", R"([{"targets":["a"],"labels":{"n":1.50,"b":true,"f":false,"z":null,"e":-2e3}}])",
         false, TargetListError::None, "a|n=1.50,b=true,f=false,z=,e=-2e3"},
        {"other members passed over whatever they hold",
         R"([{"x":{"targets":[1],"labels":[[{}]]},"targets":["a"],"y":[1,{"z":[]}],"labels":{"k":"v"}}])", false,
         TargetListError::None, "a|k=v"},
        {"groups without a target are not handed over",
         R"([{"labels":{"k":"v"}},{"targets":[]},{"targets":"a"},{"targets":["b"]}])", false, TargetListError::None,
         "b|"},
        {"the last targets and labels of a group count", R"([{"targets":["a"],"labels":{"k":"1"},"targets":["b"],"labels":{"j":"2"}}])",
         false, TargetListError::None, "b|j=2"},
        {"comments and what follows the list", "[/* x */ {\"targets\":[\"a\"]} // y\n] trailing", false,
         TargetListError::None, "a|"},
        {"escapes", R"([{"targets":["a\"b"],"labels":{"k\u00e9":"\n"}}])", false, TargetListError::None,
         "a\"b|k\xc3\xa9=\n"},
        {"the empty list", "[]", false, TargetListError::None, ""},
        {"no labels once the reader says so", R"([{"targets":["a"],"labels":{"k":"v"}},{"targets":["b"],"labels":{"k":"v"}}])",
         false, TargetListError::None, "a|k=v;b|", 1},
        {"an object", "{}", false, TargetListError::NotArray, ""},
        {"a number", "5", false, TargetListError::NotArray, ""},
        {"empty", "", false, TargetListError::NotJson, ""},
        {"cut short", R"([{"targets":["a"]},{"targets":["b)", false, TargetListError::NotJson, "a|"},
        {"cut at the cap", R"([{"targets":["a"]},{"targets":["b)", true, TargetListError::None, "a|"},
        {"cut inside an escape", R"([{"targets":["a"]},{"targets":["\u12)", true, TargetListError::None, "a|"},
        {"cut before any group is whole", R"([{"targets":["a)", true, TargetListError::NotJson, ""},
        {"a group that is no object", R"([{"targets":["a"]},1])", false, TargetListError::GroupNotObject, "a|"},
        {"a group that is a list", R"([[]])", false, TargetListError::GroupNotObject, ""},
        {"a target that is no string", R"([{"targets":["a",2]}])", false, TargetListError::TargetNotString, ""},
        {"a target that is an object", R"([{"targets":[{}]}])", false, TargetListError::TargetNotString, ""},
        {"a label value that is a list", R"([{"targets":["a"],"labels":{"k":[1]}}])", false,
         TargetListError::LabelNotScalar, ""},
        {"a label value that is an object", R"([{"targets":["a"],"labels":{"k":{}}}])", false,
         TargetListError::LabelNotScalar, ""},
        {"nesting deeper than any stack", std::string(200000, '[') + std::string(200000, ']'), false,
         TargetListError::GroupNotObject, ""},
        {"deep nesting passed over", "[{\"x\":" + std::string(999, '[') + std::string(999, ']') + ",\"targets\":[\"a\"]}]",
         false, TargetListError::None, "a|"},
        // Refused before the recursive parse could reach the end of the thread's stack.
        {"nesting deeper than the bound", "[{\"x\":" + std::string(200000, '[') + std::string(200000, ']') + ",\"targets\":[\"a\"]}]",
         false, TargetListError::NotJson, ""},
        {"a byte order mark passed over", "\xEF\xBB\xBF[{\"targets\":[\"a\"]}]", false, TargetListError::None, "a|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TargetGroup> seen;
        // The case is const, so the reader gets a copy of its own that it may change.
        std::string text = c.text;
        const TargetListResult result = ReadTargetGroups(text, c.cut, [&](TargetGroup& group) {
            seen.push_back(group);
            return seen.size() < c.withLabels;
        });
        EXPECT_EQ(static_cast<int>(c.error), static_cast<int>(result.error)) << result.detail;
        EXPECT_EQ(c.groups, Render(seen));
        EXPECT_EQ(seen.size(), result.groups);
        // The detail is filled for NotJson and empty for the other results, None included.
        EXPECT_EQ(result.error == TargetListError::NotJson, !result.detail.empty());
    }
}

// The sink keeps the answer up to its cap and hashes all of it; the body of an answer
// other than 200 is not kept, and a new attempt starts clean.
TEST(TargetListTest, TheBodyIsKeptUpToTheCapAndHashedWhole) {
    // The text has 37 bytes, so the pieces of three below end with a single byte, and the cap of
    // 10 falls inside the fourth piece.
    const std::string answer = R"([{"targets":["a"]},{"targets":["b"]}])";
    struct Case {
        size_t cap;
        int32_t status;
        std::string kept;
    } cases[] = {
        {1 << 20, 200, answer},
        {10, 200, answer.substr(0, 10)},
        {1 << 20, 503, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        HttpResponse response = TargetListBody::MakeResponse(c.cap);
        TargetListBody* body = TargetListBody::Of(response);
        ASSERT_NE(nullptr, body);
        // A first attempt that failed half-way leaves nothing behind.
        std::string junk = "junk";
        // These bytes arrive before any status line; Reset has to drop them from the kept text as
        // well as from the digest and the byte count.
        response.GetWriteCallback()(junk.data(), 1, junk.size(), response.GetBodySink());
        response.Reset();
        std::string status = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n";
        // The status goes in as a header line because whether the body is kept depends on it, and
        // it has to be known before the first piece.
        HttpResponse::CappedHeaderCallback(status.data(), 1, status.size(), &response);
        for (size_t at = 0; at < answer.size(); at += 3) {
            std::string piece = answer.substr(at, 3);
            // The callback must report the full piece even past the cap, since libcurl takes a
            // smaller count for a write error and ends the transfer.
            EXPECT_EQ(piece.size(), response.GetWriteCallback()(piece.data(), 1, piece.size(), response.GetBodySink()));
        }
        EXPECT_EQ(c.kept, body->Text());
        if (c.status == 200) {
            EXPECT_EQ(XXH64(answer.data(), answer.size(), 0), body->Digest());
            EXPECT_EQ(answer.size(), body->Bytes());
            // With the cap of 10 the kept text is shorter than the 37 bytes received, and Cut must
            // say so.
            EXPECT_EQ(c.kept.size() < answer.size(), body->Cut());
        }
    }
    // A response not made by MakeResponse carries no such body, so callers have to expect null
    // from Of.
    HttpResponse collected;
    EXPECT_EQ(nullptr, TargetListBody::Of(collected));
}

// The first line of a cause at once, the rest within the period counted and written
// with the first example among them once it has passed; a cause quiet for a period
// starts afresh.
TEST(TargetListTest, LogFoldWritesOneLinePerCauseAndPeriod) {
    constexpr int64_t kPeriod = 60;
    std::vector<std::string> lines;
    LogFold<std::string> fold(kPeriod, [&](const std::string& cause, const std::string& example, uint64_t count) {
        lines.push_back(cause + " " + example + " " + std::to_string(count));
    });
    // The first note of a cause is written at once and starts its period, here from 0 to 60 for a.
    fold.Note("a", "x1", 1, 0);
    fold.Note("a", "x2", 1, 10);
    fold.Note("a", "x3", 5, 20);
    fold.Note("b", "y1", 3, 30);
    // At 59 neither period is over: a runs until 60, b from 30 until 90.
    fold.Flush(59);
    EXPECT_EQ((std::vector<std::string>{"a x1 1", "b y1 3"}), lines);
    // Now a's period is over. Its held notes count 1 + 5 = 6, and x2 is the first example among
    // them; b had nothing held back.
    fold.Flush(60);
    EXPECT_EQ((std::vector<std::string>{"a x1 1", "b y1 3", "a x2 6"}), lines);
    fold.Note("b", "y2", 1, 95); // b's period has passed: at once
    fold.Flush(130);
    fold.Flush(200); // a quiet since 60, b since 95: both forgotten
    // Since a was forgotten, this is a first note again and is written without a flush.
    fold.Note("a", "x4", 1, 201);
    EXPECT_EQ((std::vector<std::string>{"a x1 1", "b y1 3", "a x2 6", "b y2 1", "a x4 1"}), lines);
}

} // namespace ferrow
