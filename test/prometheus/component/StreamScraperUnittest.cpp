/*
 * Tests how StreamScraper turns the body of a scrape into groups of sample lines and hands them to
 * a process queue. Chunks go in through MetricWriteCallback; at the end mStreamIndex is raised for
 * the last group, FlushCache takes an unterminated line, SetAutoMetricMeta writes the outcome, and
 * SendMetrics with PushPending moves the groups on. The index has to be raised before the outcome
 * is written, because the outcome carries the number of groups. A ScrapeTestQueue receives the
 * groups, emptied by a drainer where they must get through, and a LogCapture counts the warnings.
 */
#include "prometheus/component/StreamScraper.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/JsonUtil.h"
#include "common/http/HttpResponse.h"
#include "models/EventPool.h"
#include "models/RawEvent.h"
#include "prometheus/schedulers/ScrapeConfig.h"
#include "test/prometheus/ProtoWire.h"
#include "test/prometheus/ScrapeTestClock.h"
#include "test/prometheus/ScrapeTestQueue.h"
#include "test/support/ChildProcess.h"
#include "test/support/LogCapture.h"

namespace ferrow::prom {

namespace {

using Lines = std::vector<std::string>;

Labels TargetLabels() {
    Labels labels;
    labels.Set("job", "node");
    labels.Set("instance", "127.0.0.1:9100");
    return labels;
}

// Until the drainer made room for a group that waits in the scraper.
void WaitForRoom(test::ScrapeTestQueue& queue) {
    EXPECT_TRUE(test::WaitUntil([&] { return ProcessQueueManager::GetInstance()->IsValidToPush(queue.Key()); },
                                std::chrono::seconds(20)));
}

// Hands a chunk to the write function, again after each pause, as the runner does.
void Write(test::ScrapeTestQueue& queue, StreamScraper& scraper, const std::string& chunk) {
    std::string copy = chunk;
    size_t taken = 0;
    // A pause means that nothing of the chunk was taken, so the whole chunk is offered again and
    // not a rest of it.
    while ((taken = StreamScraper::MetricWriteCallback(copy.data(), 1, copy.size(), &scraper))
           == HttpResponse::kPauseBody) {
        WaitForRoom(queue);
    }
    // A refusal returns 0 and fails here, so this helper suits only bodies the scraper should
    // accept; tests of refusals call MetricWriteCallback themselves.
    EXPECT_EQ(chunk.size(), taken);
}

// Sends the current group, and what waits before it, once the queue took them all.
void SendAll(test::ScrapeTestQueue& queue, StreamScraper& scraper) {
    scraper.SendMetrics();
    // PushPending returns false as long as a group still waits. A test whose queue may fill up
    // therefore needs a started drainer.
    while (!scraper.PushPending()) {
        WaitForRoom(queue);
    }
}

// Feeds `chunks` through the write function, then ends the scrape as the scheduler
// does, and returns every group the queue received.
std::vector<std::unique_ptr<ProcessQueueItem>> Scrape(test::ScrapeTestQueue& queue,
                                                      const std::vector<std::string>& chunks,
                                                      bool up,
                                                      EventPool* pool = nullptr) {
    // The last argument is the scrape time in nanoseconds; the groups carry it cut to
    // milliseconds, here 1700000000123.
    StreamScraper scraper(TargetLabels(), queue.Key(), 0, "target-hash", pool, 1700000000123456789LL);
    for (const auto& chunk : chunks) {
        Write(queue, scraper, chunk);
    }
    // Counts the group that is still open, before SetAutoMetricMeta writes the stream total. With
    // no full group cut on the way the index goes from 0 to 1.
    ++scraper.mStreamIndex;
    // Only a complete body may turn its unterminated last line into a sample; after a failed
    // transfer that tail may be half a line.
    if (up) {
        scraper.FlushCache();
    }
    scraper.SetAutoMetricMeta(up, up ? "OK" : "ERR_HTTP_500", 0.25);
    // Read after SetAutoMetricMeta, as a failed scrape drops its held groups and ends with a total
    // of 1; an earlier value could make WaitForGroups expect groups that never come.
    const uint64_t groups = scraper.mStreamIndex;
    SendAll(queue, scraper);
    EXPECT_TRUE(queue.WaitForGroups(groups));
    return queue.TakeItems();
}

} // namespace

// Each case is one whole scrape and must give exactly one group, a failed one too: its group
// carries the outcome and no lines. A dropped line gives one warning, however many chunks it goes
// on for.
TEST(StreamScraperTest, CutsChunksIntoSampleLines) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool up;
        Lines events;
        size_t warnings;
    };
    // More than the cache limit in force here, so this tail cannot be kept for the next chunk.
    // That counts on the test that raises the limit to 100000 for the whole process coming later.
    const std::string tail9000(9000, 'x');
    // 7 bytes before the value, 100000 of value and 4 after it make 100011 bytes.
    const std::string line100k = "big{l=\"" + std::string(100000, 'v') + "\"} 1";
    // Where "yy 1" follows the 9000 bytes, the scraper has dropped those but still knows that
    // their line is open. So "yy 1" up to the newline goes as the rest of that line, not as a
    // sample of its own, and "b 2" is the first line kept.
    const Case cases[] = {
        {"two lines in one chunk", {"a 1\nb 2\n"}, true, {"a 1", "b 2"}, 0},
        {"a line cut between chunks", {"a 1\nb ", "2\n"}, true, {"a 1", "b 2"}, 0},
        {"a lone newline ends the cached line", {"x 1", "\n"}, true, {"x 1"}, 0},
        {"comments, blanks and an empty line give nothing; leading blanks stay",
         {"# HELP x y\n   \n\t# TYPE x gauge\n\n  x 1\n"}, true, {"  x 1"}, 0},
        {"the carriage return stays in the line", {"x 1\r\n"}, true, {"x 1\r"}, 0},
        {"200 without a final newline keeps the last line", {"a 1\nb 2"}, true, {"a 1", "b 2"}, 0},
        {"a failed scrape keeps nothing of its body", {"a 1\nb 2"}, false, {}, 0},
        {"a 100 kB line within one chunk is dropped too", {"a 1\n" + line100k + "\nb 2\n"}, true, {"a 1", "b 2"}, 1},
        {"an unfinished tail of 9000 bytes is dropped", {"a 1\n" + tail9000}, true, {"a 1"}, 1},
        {"the rest of a dropped line is dropped with it", {tail9000, "yy 1\nb 2\n"}, true, {"b 2"}, 1},
        {"a dropped line may go on over several chunks", {tail9000, "yyyy", "y 1\nb 2\n"}, true, {"b 2"}, 1},
    };
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        auto items = Scrape(queue, c.chunks, c.up);
        ASSERT_EQ(1U, items.size());
        EXPECT_EQ(c.events, test::ScrapeTestQueue::Lines(items));
        EXPECT_EQ(c.warnings, log.Count({"stream scraper", "cache is too large, drop it."}));
        EXPECT_EQ(c.up ? "true" : "false",
                  test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_UP_STATE));
    }
}

// The answer's Content-Type says how its body is read: OpenMetrics text as lines that
// its groups mark (its timestamps are seconds), nothing after "# EOF"; the protocol-
// buffer format written into lines of the text format, cut anywhere; a protocol-buffer
// body that is not well formed fails the scrape.
TEST(StreamScraperTest, ReadsTheFormatItsAnswerSays) {
    namespace wire = test::wire;
    // Two delimited messages, which must come out as c_total{a="b"} 5 and g 1.5 1700000000123.
    const std::string proto = wire::Delimited(wire::Family("c_total", 0, {wire::Valued(3, 5, wire::Label("a", "b"))}))
        + wire::Delimited(wire::Family("g", 1, {wire::Valued(2, 1.5, "", 1700000000123)}));
    // One chunk per byte cuts every length prefix, name and number, so the reader has to carry its
    // state from call to call.
    std::vector<std::string> bytewise;
    for (char c : proto) {
        bytewise.emplace_back(1, c);
    }
    // `state` is what the last group must say although the test reports "OK" each time: for the
    // two bad bodies the scraper's own finding has to win.
    struct Case {
        const char* name;
        std::string contentType;
        std::vector<std::string> chunks;
        Lines events;
        std::string format; // of the groups
        std::string state;
    } cases[] = {
        {"no Content-Type: the text format", "", {"a 1 1700000000123\n"}, {"a 1 1700000000123"}, "", "OK"},
        {"the text format", "text/plain; version=0.0.4; charset=utf-8", {"a 1\n"}, {"a 1"}, "", "OK"},
        {"OpenMetrics: nothing after # EOF", "application/openmetrics-text; version=1.0.0; charset=utf-8",
         {"# TYPE a counter\na_total 1 1700000000.5\n# EOF\nb 2\n", "c 3"}, {"a_total 1 1700000000.5"},
         "openmetrics", "OK"},
        {"the protocol-buffer format, a byte at a time",
         "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited", bytewise,
         {"c_total{a=\"b\"} 5", "g 1.5 1700000000123"}, "", "OK"},
        {"a protocol-buffer body cut inside a message",
         "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
         {proto.substr(0, proto.size() - 3)}, {}, "", "ERR_INVALID_EXPOSITION"},
        {"a protocol-buffer body not well formed",
         "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
         {wire::Delimited(wire::Number(3, 1)) + proto}, {}, "", "ERR_INVALID_EXPOSITION"},
    };
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // A target of its own: refusals are told once a minute for each.
        StreamScraper scraper(TargetLabels(), queue.Key(), 0, std::string("format-") + c.name, nullptr,
                              1700000000123456789LL);
        // Without a Content-Type OnBodyStart is not called at all, which must leave the scraper on
        // the text format.
        if (!c.contentType.empty()) {
            HttpHeaderMap headers(compareHeader);
            headers["content-type"] = c.contentType;
            scraper.OnBodyStart(headers);
        }
        bool refused = false;
        for (const auto& chunk : c.chunks) {
            std::string copy = chunk;
            refused = refused || StreamScraper::MetricWriteCallback(copy.data(), 1, copy.size(), &scraper) == 0;
        }
        ++scraper.mStreamIndex;
        // The cut body lacks only its last 3 bytes, which until now looked like a body still on
        // its way; only the calls that end the scrape can tell. Its first message was complete,
        // yet no line of it may remain.
        scraper.FlushCache();
        scraper.SetAutoMetricMeta(true, "OK", 0.25);
        SendAll(queue, scraper);
        ASSERT_TRUE(queue.WaitForGroups(1));
        auto items = queue.TakeItems();
        ASSERT_EQ(1U, items.size());
        EXPECT_EQ(c.events, test::ScrapeTestQueue::Lines(items));
        EXPECT_EQ(c.format, test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_EXPOSITION_FORMAT));
        EXPECT_EQ(c.state, test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE));
        EXPECT_EQ(c.state != "OK", log.Contains({"prometheus scrape refused:protocol-buffer body not well formed"}))
            << log.All();
    }
}

// Lines at, just under and just over the limit, a long comment and a last line without
// its newline, fed cut at every byte and in chunks of every telling size: the same
// lines arrive, and the one long sample is counted once.
TEST(StreamScraperTest, OneLimitForEveryLineWhateverTheChunking) {
    // No drainer, because nothing is sent: the lines are read straight from the scraper's open
    // group.
    test::ScrapeTestQueue queue;
    const size_t limit = StreamScraper::CacheLimit();
    // "m", length - 3 times 'x' and " 1" add up to `length` bytes without the newline; `length`
    // must be at least 3.
    auto sample = [](size_t length) { return "m" + std::string(length - 3, 'x') + " 1"; };
    const std::string atLimit = sample(limit);
    const std::string under = sample(limit - 1);
    // Two samples are over the limit, by 1 byte and by limit + 5 bytes, so mSamplesTooLong must be
    // 2 for every chunking. The comment line, limit + 2 bytes long, is skipped without counting as
    // a sample.
    const std::string body = "a 1\n" + atLimit + "\n" + sample(limit + 1) + "\n# " + std::string(limit, 'c') + "\n"
        + under + "\n" + sample(2 * limit + 5) + "\nb 2\n" + atLimit;
    const Lines want = {"a 1", atLimit, under, "b 2", atLimit};

    // `cuts` holds the end offsets of the chunks, rising and ending with body.size(); without that
    // last offset the tail would not be fed.
    auto scrape = [&](const std::vector<size_t>& cuts) {
        StreamScraper scraper(TargetLabels(), queue.Key(), 0, "id", nullptr, 0);
        size_t from = 0;
        for (size_t cut : cuts) {
            std::string chunk = body.substr(from, cut - from);
            // A cut at 0 or at body.size() gives an empty chunk. Its return of 0 equals its size
            // and is no refusal.
            EXPECT_EQ(chunk.size(), StreamScraper::MetricWriteCallback(chunk.data(), 1, chunk.size(), &scraper));
            from = cut;
        }
        scraper.FlushCache();
        Lines got;
        for (const auto& event : scraper.mEventGroup.GetEvents()) {
            got.emplace_back(event.Cast<RawEvent>().GetContent());
        }
        EXPECT_EQ(want, got);
        EXPECT_EQ(2U, scraper.mSamplesTooLong);
        // Dropped samples are not part of this count: 5 of the 7 in the body.
        EXPECT_EQ(want.size(), scraper.mScrapeSamplesScraped);
    };
    for (size_t cut = 0; cut <= body.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        scrape({cut, body.size()});
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    for (size_t size : {size_t{1}, size_t{7}, limit - 1, limit, limit + 1, 2 * limit}) {
        SCOPED_TRACE("chunks of " + std::to_string(size));
        std::vector<size_t> cuts;
        // The bound is strict, so a size that divides the body does not add body.size() twice.
        for (size_t cut = size; cut < body.size(); cut += size) {
            cuts.push_back(cut);
        }
        cuts.push_back(body.size());
        scrape(cuts);
    }
}

// A scrape's groups stay in the scraper until it ends, however long its body: no chunk
// is paused, no group pushed. Then they go in order, and those the full queue refuses go
// to the timer, offered again every 10 ms.
TEST(StreamScraperTest, AScrapeIsHeldUntilItEndsAndThenWaitsForRoomOnTheTimer) {
    // Timer events are taken from this clock and executed by hand, so the 10 ms steps need no real
    // waiting.
    test::ScrapeTestClock clock(test::kSteadyStart, test::kWallStart);
    test::ScrapeTestQueue queue;
    gflags::FlagSaver saver;
    FLAGS_prom_stream_bytes_size = 8;
    queue.Fill();
    StreamScraper scraper(TargetLabels(), queue.Key(), 0, "id", nullptr, 0);
    for (std::string chunk : {"a 1\nb 2\n", "c 3\n"}) {
        EXPECT_EQ(chunk.size(), StreamScraper::MetricWriteCallback(chunk.data(), 1, chunk.size(), &scraper));
    }
    EXPECT_FALSE(scraper.HasPending());
    EXPECT_EQ(1U, scraper.mStreamIndex) << "a full group is held";

    // The scrape ends with the queue full.
    ++scraper.mStreamIndex;
    scraper.SetAutoMetricMeta(true, "OK", 0.25);
    scraper.SendMetrics();
    // Hands what the queue refused to the timer: the scraper has nothing pending afterwards,
    // although no group has been delivered yet.
    scraper.LeavePending();
    EXPECT_FALSE(scraper.HasPending());
    auto retry = clock.NextEvent();
    ASSERT_TRUE(retry);
    EXPECT_EQ(test::kSteadyStart + 10000000, test::ScrapeTestClock::DueNs(*retry));
    ASSERT_TRUE(retry->IsValid());
    retry->Execute(); // still full: offered again 10 ms later
    std::vector<std::unique_ptr<ProcessQueueItem>> items;
    while (clock.PendingEvents() > 0) {
        auto again = clock.NextEvent();
        // The queue is emptied before the event runs, so that its push finds room. As long as
        // groups are left over, another event follows and keeps the loop going.
        for (auto& item : queue.TakeAll()) {
            items.push_back(std::move(item));
        }
        ASSERT_TRUE(again->Execute());
    }
    // Fetches what the last event pushed, after the loop had emptied the queue for the last time.
    for (auto& item : queue.TakeAll()) {
        items.push_back(std::move(item));
    }
    ASSERT_EQ(2U, items.size());
    EXPECT_EQ((Lines{"a 1", "b 2", "c 3"}), test::ScrapeTestQueue::Lines(items));
    // Only the last group carries the total; the first was cut before the number of groups was
    // known.
    EXPECT_EQ("", test::ScrapeTestQueue::Meta(*items.front(), EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL));
    EXPECT_EQ("2", test::ScrapeTestQueue::Meta(*items.back(), EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL));
}

// Scrapes one body with and without streaming. The time, the target hash and the target's labels
// must be on each group, as they tell which scrape it belongs to, while the outcome stands on the
// last alone.
TEST(StreamScraperTest, GroupsOfOneScrapeCarryTheirKeysAndTheLastTheOutcome) {
    struct Case {
        const char* name;
        bool stream;
        size_t groups;
    };
    const Case cases[] = {
        {"streaming: a group per MiB and the last", true, 3},
        {"streaming off: all in the last group", false, 1},
    };
    // 2.5 MiB of 64-byte lines, in 16 KiB chunks.
    const std::string line = std::string(61, 'm') + " 1\n";
    std::string body;
    // 64-byte lines reach 2621440 bytes after exactly 40960 turns, cut below into 160 chunks that
    // end on a line end. A group per MiB makes two full groups and a last one with the remaining
    // half MiB.
    while (body.size() < 2621440) {
        body += line;
    }
    std::vector<std::string> chunks;
    for (size_t pos = 0; pos < body.size(); pos += 16384) {
        chunks.push_back(body.substr(pos, 16384));
    }
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    EventPool pool(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gflags::FlagSaver saver;
        FLAGS_enable_prom_stream_scrape = c.stream;
        auto items = Scrape(queue, chunks, true, &pool);
        ASSERT_EQ(c.groups, items.size());
        EXPECT_EQ(body.size() / line.size(), test::ScrapeTestQueue::Lines(items).size());
        for (size_t i = 0; i < items.size(); ++i) {
            const auto& group = items[i]->mEventGroup;
            EXPECT_EQ("1700000000123", group.GetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC));
            EXPECT_EQ("target-hash", group.GetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH));
            EXPECT_EQ("node", group.GetTag(StringView("job")));
            EXPECT_EQ("127.0.0.1:9100", group.GetTag(StringView("instance")));
            const bool last = i + 1 == items.size();
            // Time and target hash make 2. The last group adds stream total, state, duration, body
            // size, samples scraped and up state, which makes 8; a new key in the outcome has to
            // be counted here.
            EXPECT_EQ(last ? 8U : 2U, group.GetAllMetadata().size());
        }
        const auto& last = items.back()->mEventGroup;
        EXPECT_EQ(std::to_string(c.groups), last.GetMetadata(EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL));
        EXPECT_EQ("OK", last.GetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE));
        EXPECT_EQ("0.250000", last.GetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_DURATION));
        EXPECT_EQ(std::to_string(body.size()), last.GetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_BODY_SIZE));
        EXPECT_EQ(std::to_string(body.size() / line.size()),
                  last.GetMetadata(EventGroupMetaKey::PROMETHEUS_SAMPLES_SCRAPED));
    }
}

// "max_scrape_size" (or, without it, prom_max_scrape_size_default) and "sample_limit"
// end a scrape that passes them at the chunk that does: the transfer gets a write
// error, nothing is kept or tried again, and the state says which limit it was.
TEST(StreamScraperTest, AScrapePastALimitEndsAtOnceAndKeepsNothing) {
    // Each chunk has 4 bytes and one sample, so the size runs 4, 8, 12. A limit of 10 refuses the
    // third chunk, while one of 12 is reached but not passed. A sample limit of 2 is broken by the
    // third sample too. With metric relabel rules the scraper leaves the counting to a later
    // stage, as a rule may drop samples, here "c".
    struct Case {
        const char* name;
        const char* job;
        int64_t defaultLimit;
        size_t takenChunks; // of the three
        const char* state;
        // A body over its size limit reports 0 samples although two lines were read; one over the
        // sample limit reports the 3 that broke it.
        const char* samples;
    };
    const Case cases[] = {
        {"within both limits", R"({"max_scrape_size": "12B", "sample_limit": 3})", 0, 3, "OK", "3"},
        {"a body over max_scrape_size", R"({"max_scrape_size": "10B"})", 0, 2, "ERR_BODY_SIZE_LIMIT_EXCEEDED", "0"},
        {"max_scrape_size over the default limit", R"({"max_scrape_size": "1KiB"})", 10, 3, "OK", "3"},
        {"a body over the default limit", R"({})", 10, 2, "ERR_BODY_SIZE_LIMIT_EXCEEDED", "0"},
        {"more samples than sample_limit", R"({"sample_limit": 2})", 0, 2, "ERR_SAMPLE_LIMIT_EXCEEDED", "3"},
        {"with metric relabel rules the relabel processor counts", R"({"sample_limit": 2,
             "metric_relabel_configs": [{"source_labels": ["__name__"], "regex": "c", "action": "drop"}]})",
         0, 3, "OK", "3"},
    };
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gflags::FlagSaver saver;
        FLAGS_prom_max_scrape_size_default = c.defaultLimit;
        Json::Value job;
        std::string error;
        ASSERT_TRUE(ParseJsonString(c.job, job, error)) << error;
        job["job_name"] = "limits";
        ScrapeConfig config;
        ASSERT_TRUE(config.InitBasic(job));
        // Refusals are logged once a minute for each target, so a name shared by the cases would
        // hide the warning of a later one.
        const std::string target = std::string("limits-") + c.name;
        StreamScraper scraper(TargetLabels(), queue.Key(), 0, target, nullptr, 0);
        scraper.SetLimits(config);
        test::LogCapture log;
        size_t taken = 0;
        for (std::string chunk : {"a 1\n", "b 2\n", "c 3\n"}) {
            const size_t n = StreamScraper::MetricWriteCallback(chunk.data(), 1, chunk.size(), &scraper);
            if (n != chunk.size()) {
                EXPECT_EQ(0U, n);
                break;
            }
            ++taken;
        }
        EXPECT_EQ(c.takenChunks, taken);
        const bool ok = std::string(c.state) == "OK";
        // The same body would pass the limit again, so a scrape that a limit ended must not be
        // retried.
        EXPECT_EQ(ok, scraper.MayRetry());
        ++scraper.mStreamIndex;
        // The runner reports the write error as a failed transfer.
        scraper.SetAutoMetricMeta(ok, ok ? "OK" : "ERR_UNKNOWN", 0.25);
        SendAll(queue, scraper);
        ASSERT_TRUE(queue.WaitForGroups(1));
        auto items = queue.TakeItems();
        ASSERT_EQ(1U, items.size());
        EXPECT_EQ(ok ? (Lines{"a 1", "b 2", "c 3"}) : Lines(), test::ScrapeTestQueue::Lines(items));
        // The caller said ERR_UNKNOWN; the state of the limit must have replaced it.
        EXPECT_EQ(c.state, test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE));
        EXPECT_EQ(ok ? "true" : "false", test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_UP_STATE));
        EXPECT_EQ(c.samples, test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_SAMPLES_SCRAPED));
        EXPECT_EQ(ok ? 0U : 1U, log.Count({"prometheus scrape refused", "limit exceeded", target}));
    }
}

// A metric has one TYPE line in an exposition: a second one, of the same type or
// another, is refused and counted, and named in one warning for the scrape. "#TYPE"
// and "# TYPES" are plain comments.
TEST(StreamScraperTest, ASecondTypeLineOfAMetricIsRefusedAndCounted) {
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    StreamScraper scraper(TargetLabels(), queue.Key(), 0, "type-lines", nullptr, 0);
    test::LogCapture log;
    // The first TYPE line of "a" stands, and the two later ones are refused. The one for "b" with
    // its extra blanks and tabs is accepted, since "#TYPE b gauge" before it was a plain comment,
    // and "ab" is a metric of its own.
    Write(queue, scraper,
          "# TYPE a counter\n# HELP a x\n#TYPE b gauge\na 1\n# TYPE a gauge\n  #  TYPE\tb\tgauge\n"
          "# TYPE ab counter\n# TYPES a x\n# TYPE a counter\nb 2\n");
    EXPECT_EQ(2U, scraper.LinesRefused());
    ++scraper.mStreamIndex;
    scraper.SetAutoMetricMeta(true, "OK", 0.25);
    SendAll(queue, scraper);
    ASSERT_TRUE(queue.WaitForGroups(1));
    EXPECT_EQ((Lines{"a 1", "b 2"}), test::ScrapeTestQueue::Lines(queue.TakeItems()));
    // The warning quotes the first refused line but gives the total of 2, so it can only be
    // written after the body was read.
    EXPECT_EQ(1U, log.Count({"second TYPE line of a metric refused:# TYPE a gauge", "type-lines", "lines refused:2"}))
        << log.All();
}

// A long refused TYPE line is quoted as every report quotes a record: cut at 1 KiB
// before a character the cut would split.
TEST(StreamScraperTest, ALongRefusedTypeLineIsQuotedWholeCharactersOnly) {
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    StreamScraper scraper(TargetLabels(), queue.Key(), 0, "type-line-long", nullptr, 0);
    test::LogCapture log;
    // 1023 bytes, then a two-byte character across the bound.
    const std::string head = "# TYPE a gauge " + std::string(1008, 'x');
    // `head` is 15 bytes up to the blank after "gauge" and 1008 of 'x'. A cut at 1024 would keep
    // one byte of the character and lose the other, so the quote must end at 1023.
    Write(queue, scraper, "# TYPE a counter\n" + head + "\xC3\xA9 more\na 1\n");
    ++scraper.mStreamIndex;
    scraper.SetAutoMetricMeta(true, "OK", 0.25);
    SendAll(queue, scraper);
    ASSERT_TRUE(queue.WaitForGroups(1));
    EXPECT_EQ(1U, log.Count({"second TYPE line of a metric refused:" + head + "\ttarget:type-line-long"})) << log.All();
}

// A failed scrape drops the groups it held: its outcome goes alone.
TEST(StreamScraperTest, AFailedScrapeDropsItsHeldGroups) {
    gflags::FlagSaver saver;
    FLAGS_prom_stream_bytes_size = 4;
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    auto items = Scrape(queue, {"a 1\n", "b 2\n", "c 3\n", "d"}, false);
    ASSERT_EQ(1U, items.size());
    EXPECT_TRUE(test::ScrapeTestQueue::Lines(items).empty());
    // The total is 1, for the outcome group alone; the dropped groups must not be counted.
    EXPECT_EQ("1", test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL));
    EXPECT_EQ("false", test::ScrapeTestQueue::Meta(*items[0], EventGroupMetaKey::PROMETHEUS_UP_STATE));
}

// Calls without a buffer or scraper return 0 and leave the byte count as it was. The length is the
// product of the two numbers: 2 and 2 take the same 4 bytes as 1 and 4.
TEST(StreamScraperTest, NullBufferOrScraperTakesNothing) {
    test::ScrapeTestQueue queue;
    StreamScraper scraper(TargetLabels(), queue.Key(), 0, "id", nullptr, 0);
    char text[] = "a 1\n";
    EXPECT_EQ(0U, StreamScraper::MetricWriteCallback(nullptr, 1, 4, &scraper));
    EXPECT_EQ(0U, StreamScraper::MetricWriteCallback(text, 1, 4, nullptr));
    EXPECT_EQ(0U, scraper.mRawSize);
    EXPECT_EQ(4U, StreamScraper::MetricWriteCallback(text, 2, 2, &scraper));
    EXPECT_EQ(4U, scraper.mRawSize);
}

// The flag counts only if it is below 524288 and above the present limit: 600000 and 524288 itself
// are ignored, 100000 raises the limit, and 9000 cannot bring it down. The limit belongs to the
// class, so it stays at 100000 for later tests in the process.
TEST(StreamScraperTest, CacheLimitRisesToTheFlagBelow524288AndNeverFalls) {
    test::ScrapeTestQueue queue;
    gflags::FlagSaver saver;
    struct Step {
        int64_t flag;
        size_t limit;
    };
    const Step steps[] = {{8192, 8192}, {600000, 8192}, {524288, 8192}, {100000, 100000}, {9000, 100000}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.flag);
        FLAGS_prom_max_sample_length = step.flag;
        StreamScraper scraper(TargetLabels(), queue.Key(), 0, "id", nullptr, 0);
        EXPECT_EQ(step.limit, StreamScraper::CacheLimit());
    }
}

TEST(StreamScraperTest, ResetStartsTheScrapeAgainFromNothing) {
    test::ScrapeTestQueue queue;
    queue.StartDrainer();
    StreamScraper scraper(TargetLabels(), queue.Key(), 0, "id", nullptr, 0);
    // "cut" has no newline and waits in the cache. If Reset left it there, the next body would
    // begin with the line "cuta 1".
    Write(queue, scraper, "a 1\nb 2\ncut");
    scraper.Reset();
    EXPECT_EQ(0U, scraper.mRawSize);
    EXPECT_EQ(0U, scraper.mScrapeSamplesScraped);
    EXPECT_TRUE(scraper.mEventGroup.GetEvents().empty());
    Write(queue, scraper, "a 1\nb 2\nc 3\n");
    ++scraper.mStreamIndex;
    scraper.FlushCache();
    SendAll(queue, scraper);
    ASSERT_TRUE(queue.WaitForGroups(1));
    EXPECT_EQ((Lines{"a 1", "b 2", "c 3"}), test::ScrapeTestQueue::Lines(queue.TakeItems()));
}

} // namespace ferrow::prom
