/*
 * Exercises the response object through the callbacks that libcurl would call: raw header lines go
 * into a case-insensitive map, and body bytes go into a sink that the response owns. Status lines
 * are also reported to a listener, and a size cap and a pause signal act on the body path. The
 * remaining tests cover the object's lifetime: Reset clears the results of an attempt but keeps
 * the sink, and a move hands the sink over so that it is released once.
 */
#include "common/http/HttpResponse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ferrow {

namespace {

// Passes one line as a single libcurl header call with an item size of 1. The callback must report
// the full length even for lines it ignores, because libcurl treats any other count as an error
// and ends the transfer.
void Feed(HttpHeaderMap& header, const std::string& line) {
    std::string copy = line; // the callback gets a writable buffer, as from libcurl
    EXPECT_EQ(copy.size(), HeaderCallback(copy.data(), 1, copy.size(), &header));
}

} // namespace

TEST(HttpResponseTest, HeaderLinesAreParsedLikeTheWireSays) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // Lines of one case go into the same map in order. In the first case the second line finds the
    // key stored by the first, so the value becomes 12 while the name keeps its first spelling,
    // Content-Length.
    const Case cases[] = {
        {"later line in another case replaces only the value",
         {"Content-Length: 10\r\n", "content-length: 12\r\n"},
         {{"Content-Length", "12"}}},
        {"spaces after the colon skipped, trailing spaces kept", {"X-A:   v  \r\n"}, {{"X-A", "v  "}}},
        {"spaces before the colon dropped", {"X-B :v\r\n"}, {{"X-B", "v"}}},
        {"tabs stay in the value", {"X-T: a\tb\r\n"}, {{"X-T", "a\tb"}}},
        {"empty value", {"X-Empty:\r\n"}, {{"X-Empty", ""}}},
        {"only spaces after the colon", {"X-Empty:   \r\n"}, {{"X-Empty", ""}}},
        {"status line and end of block ignored", {"HTTP/1.1 200 OK\r\n", "\r\n"}, {}},
        {"line whose only colon is the first byte ignored", {":abc\r\n"}, {}},
        {"shortest header line", {"a:\r\n"}, {{"a", ""}}},
        {"bare LF terminator does not eat the value", {"X-Lf: abc\n"}, {{"X-Lf", "abc"}}},
        {"no terminator at all", {"X-None: abc"}, {{"X-None", "abc"}}},
        {"bare CR terminator", {"X-Cr: abc\r"}, {{"X-Cr", "abc"}}},
        {"value holding a colon", {"Location: http://h:1/p\r\n"}, {{"Location", "http://h:1/p"}}},
        {"leading space of the name stays", {" X: v\r\n"}, {{" X", "v"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHeaderMap header(compareHeader);
        for (const std::string& line : c.lines) {
            Feed(header, line);
        }
        // The map itself ignores case when it looks up names; copying it to a vector of pairs
        // makes the comparison exact, so the stored spelling is checked too.
        std::vector<std::pair<std::string, std::string>> got(header.begin(), header.end());
        EXPECT_EQ(c.expected, got);
    }
    HttpHeaderMap header(compareHeader);
    // Without a buffer the callback reports 0 of 4 bytes taken.
    EXPECT_EQ(0U, HeaderCallback(nullptr, 1, 4, &header));
}

TEST(HttpResponseTest, TheSinkIsToldTheStatusOfEveryAnswerHead) {
    HttpResponse response;
    void* toldSink = nullptr;
    std::vector<int32_t> told;
    response.SetStatusListener([&](void* sink, int32_t status) {
        toldSink = sink;
        told.push_back(status);
    });
    // The listener was set on the source of the move, so the calls below also show that it travels
    // with the response.
    HttpResponse moved(std::move(response));
    // Three of the eight lines yield a status: 100, 200 and 503. The others fail because they are
    // blank, are an ordinary header, have a non-digit in the code, have two digits instead of
    // three, or start with HTTPS rather than HTTP.
    for (std::string line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "X-Status: 301\r\n",
                             "HTTP/2 503\r\n", "HTTP/1.1 2x0 Odd\r\n", "HTTP/1.1 20\r\n", "HTTPS/1.1 404 No\r\n"}) {
        EXPECT_EQ(line.size(), HttpResponse::CappedHeaderCallback(line.data(), 1, line.size(), &moved));
    }
    EXPECT_EQ((std::vector<int32_t>{100, 200, 503}), told);
    EXPECT_EQ(moved.GetBodySink(), toldSink);
}

TEST(HttpResponseTest, HeaderNamesCompareWithoutAsciiCase) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // Names that differ in ASCII case are less in neither direction, which is what makes the map
    // treat them as one key. The bracket row tells which way letters are folded: '[' is 0x5B,
    // below 'a' at 0x61 but above 'A' at 0x41, so folding to upper case would give false.
    const Case cases[] = {
        {"abc", "ABD", true},
        {"ABD", "abc", false},
        {"ABC", "abc", false},
        {"abc", "ABC", false},
        {"ab", "ABC", true},
        {"ABC", "ab", false},
        {"", "a", true},
        {"", "", false},
        {"[", "a", true}, // '[' sorts below 'a' but above 'A'
        {"\xC4", "\xE4", true}, // bytes above ASCII keep their case
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " < " + c.b);
        EXPECT_EQ(c.less, compareHeader(c.a, c.b));
    }
}

TEST(HttpResponseTest, DefaultStateAndBodyWriter) {
    HttpResponse response;
    EXPECT_EQ(0, response.GetStatusCode());
    EXPECT_EQ(NetworkStatusKind::Success, response.GetNetworkStatus().mKind);
    EXPECT_EQ("", response.GetNetworkStatus().mErrMsg);
    EXPECT_TRUE(response.GetHeader().empty());
    ASSERT_NE(nullptr, response.GetBody<std::string>());
    EXPECT_EQ("", *response.GetBody<std::string>());
    // The largest signed 64-bit value stands for a response time that has not been set, so it
    // cannot be mistaken for a fast answer of 0.
    EXPECT_EQ(9223372036854775807LL, response.GetResponseTimeMs());

    char data[] = "hello world";
    // Two times five makes 10 of the 11 characters, so the final d is left out.
    EXPECT_EQ(10U, response.GetWriteCallback()(data, 2, 5, response.GetBodySink()));
    EXPECT_EQ("hello worl", *response.GetBody<std::string>());
    EXPECT_EQ(0U, DefaultWriteCallback(nullptr, 1, 3, response.GetBodySink()));
}

TEST(HttpResponseTest, ResetForgetsAnAttemptButKeepsTheSink) {
    HttpResponse response;
    void* sink = response.GetBodySink();
    char data[] = "partial";
    DefaultWriteCallback(data, 1, 7, sink);
    Feed(*response.GetHeaderSink(), "X-First: 1\r\n");
    response.SetStatusCode(500);
    response.SetNetworkStatus(NetworkStatusKind::ReceiveFailed, "recv");
    response.SetResponseTime(12);

    response.Reset();
    // The sink must stay at the same address, because a pointer taken before Reset is used again
    // for the next attempt.
    EXPECT_EQ(sink, response.GetBodySink());
    EXPECT_EQ("", *response.GetBody<std::string>());
    EXPECT_TRUE(response.GetHeader().empty());
    EXPECT_EQ(0, response.GetStatusCode());
    EXPECT_EQ(NetworkStatusKind::Success, response.GetNetworkStatus().mKind);
    EXPECT_EQ("", response.GetNetworkStatus().mErrMsg);
    EXPECT_EQ(HttpResponse::kNoResponseTime, response.GetResponseTimeMs());
}

namespace {

// The counter is a pointer to the test's own variable, since it has to be readable after the sink
// has been freed.
struct CountingSink {
    std::string bytes;
    int* deletes;
};

size_t CountingWrite(char* data, size_t size, size_t nmemb, void* userdata) {
    static_cast<CountingSink*>(userdata)->bytes.append(data, size * nmemb);
    return size * nmemb;
}

// Builds a response around a heap-allocated sink with its own delete, write and reset functions.
// The response becomes the owner, and both counters must outlive it and whatever it is moved into.
HttpResponse MakeSinkResponse(int* deletes, int* resets) {
    auto* sink = new CountingSink{"", deletes};
    return HttpResponse(
        sink,
        [](void* p) {
            auto* s = static_cast<CountingSink*>(p);
            // The counter is reached through the sink, so it must be raised before the sink is
            // deleted.
            ++*s->deletes;
            delete s;
        },
        CountingWrite,
        [resets](void* p) {
            static_cast<CountingSink*>(p)->bytes.clear();
            ++*resets;
        });
}

} // namespace

// A sink pauses by returning kPauseBody: under a sender that resumes (a pause note) the
// bytes count as not taken and the handle is noted; under any other it is a write
// error, never a stall.
TEST(HttpResponseTest, APausedBodyIsNotedOnlyWhereItIsResumed) {
    struct Case {
        const char* name;
        bool note;
        size_t result;
    };
    const Case cases[] = {
        {"under a sender that resumes", true, HttpResponse::kPauseBody},
        {"under any other sender", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool pause = true;
        HttpResponse response(
            &pause, [](void*) {},
            [](char*, size_t size, size_t nmemb, void* sink) {
                return *static_cast<bool*>(sink) ? HttpResponse::kPauseBody : size * nmemb;
            });
        // The cap equals the length of the data. If the four refused bytes were counted, the
        // second delivery would bring the total to 8 and exceed it.
        response.SetMaxBodyBytes(4);
        std::vector<void*> paused;
        // Only the address matters: it serves as the identity that should turn up in the list of
        // paused handles.
        int handle = 0;
        if (c.note) {
            response.SetPauseNote(&paused, &handle);
        }
        char data[] = "abcd";
        EXPECT_EQ(c.result, HttpResponse::CappedBodyCallback(data, 1, 4, &response));
        EXPECT_EQ(c.note ? std::vector<void*>{&handle} : std::vector<void*>{}, paused);
        // The same bytes, taken now, still fit the cap.
        pause = false;
        EXPECT_EQ(4U, HttpResponse::CappedBodyCallback(data, 1, 4, &response));
        EXPECT_EQ(AnswerCap::None, response.GetExceededCap());
    }
}

TEST(HttpResponseTest, SinkOwnershipMovesAndIsReleasedOnce) {
    int deletes = 0;
    int resets = 0;
    {
        HttpResponse first = MakeSinkResponse(&deletes, &resets);
        char data[] = "abc";
        first.GetWriteCallback()(data, 1, 3, first.GetBodySink());
        Feed(*first.GetHeaderSink(), "X-A: 1\r\n");
        first.SetStatusCode(201);

        HttpResponse second(std::move(first));
        // A moved-from response gives up its sink, which leaves its destructor nothing to release.
        EXPECT_EQ(nullptr, first.GetBodySink());
        EXPECT_EQ("abc", second.GetBody<CountingSink>()->bytes);
        EXPECT_EQ(201, second.GetStatusCode());
        // The lower-case lookup finds X-A, so the case-insensitive comparison survives the move
        // along with the entries.
        EXPECT_EQ(1U, second.GetHeader().count("x-a"));

        HttpResponse third;
        third = std::move(second); // the default string body of `third` is released here
        EXPECT_EQ(nullptr, second.GetBodySink());
        EXPECT_EQ("abc", third.GetBody<CountingSink>()->bytes);
        third.Reset();
        // Reset ran the supplied function once and emptied the sink in place instead of replacing
        // it, hence no delete yet.
        EXPECT_EQ(1, resets);
        EXPECT_EQ("", third.GetBody<CountingSink>()->bytes);
        EXPECT_EQ(0, deletes);
    }
    // Three responses have been destroyed by now, but just the last holder, third, still had the
    // sink to free.
    EXPECT_EQ(1, deletes);
}

} // namespace ferrow
