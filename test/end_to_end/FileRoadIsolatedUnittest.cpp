// The built agent collecting log files into the log service (test/support/FileRoad.h):
// numbered lines written by NumberedLogWriter into files of its directory, a pipeline
// "input_file" -> "processor_parse_regex_native" -> "flusher_zaq" in the agent's local
// configuration directory, and the fake service on 127.0.0.1:443 over verified TLS.
// Every log the service accepted is read back into a LineLedger, with each log group's
// place in its reader's pack-id sequence: requests run concurrently and retried items
// go later, so order is judged within a group and along one reader's sequence, not by
// arrival.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/support/AgentRun.h"
#include "test/support/Emulation.h"
#include "test/support/FakeZaqService.h"
#include "test/support/FileRoad.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LineLedger.h"
#include "test/support/LongCase.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/NumberedLogWriter.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using test::CheckpointOffsets;
using test::CountOf;
using test::Delivery;
using test::FileSize;
using test::FakeZaqService;
using test::kFakeZaqProject;
using test::LineLedger;
using test::NumberedLogWriter;
using test::RecordOffsets;
using test::Road;
using test::WaitUntil;
using test::Weather;
using test::ZaqAnswer;

constexpr std::chrono::milliseconds kTimeout = test::kRoadTimeout;
constexpr size_t kPadding = test::kRoadPadding;

// The agent of FileRoadAgent against a fake service whose answers mWeather sets.
class FileRoadTest : public ::testing::Test {
protected:
    void SetUp() override { UseService(FakeZaqService::Options()); }

    void UseService(const FakeZaqService::Options& options) {
        mDelivery.reset();
        mZaq.reset();
        mZaq = std::make_unique<FakeZaqService>(options);
        std::shared_ptr<Weather> weather = mWeather;
        mZaq->SetHandler([weather](const test::ZaqRequest&) { return weather->Answer(); });
        mDelivery = std::make_unique<Delivery>(*mZaq, mRoad);
    }

    void WriteConfiguration(const Road& road) {
        mRoad = road;
        mDelivery = std::make_unique<Delivery>(*mZaq, mRoad);
        mAgent.WriteConfiguration(road);
    }

    void StartAgent() { ASSERT_TRUE(mAgent.StartReading()); }
    void StopAgent() { ASSERT_TRUE(mAgent.StopCleanly()); }
    void KillAgent() { ASSERT_TRUE(mAgent.Kill()); }

    // Waits until every number of every file of `writer` arrived.
    ::testing::AssertionResult WaitComplete(const NumberedLogWriter& writer, size_t files) {
        const bool done = WaitUntil(
            [&] {
                for (size_t i = 0; i < files; ++i) {
                    if (!mDelivery->Complete(writer, i)) {
                        return false;
                    }
                }
                return true;
            },
            kTimeout);
        if (done) {
            return ::testing::AssertionSuccess();
        }
        auto failure = ::testing::AssertionFailure();
        for (size_t i = 0; i < files; ++i) {
            failure << writer.Name(i) << ": " << mDelivery->Count(writer, i) << "; missing"
                    << mDelivery->Missing(writer.Name(i), writer.Written(i)) << "\n";
        }
        // A record that arrived mangled counts as missing; its problem says how.
        const std::vector<std::string> problems = mDelivery->Problems();
        for (size_t i = 0; i < problems.size() && i < 5; ++i) {
            failure << "problem: " << problems[i] << "\n";
        }
        return failure << mAgent.Log();
    }

    // Every number once, in order, in well-formed logs with the file's path and topic.
    void ExpectOnceInOrder(const NumberedLogWriter& writer, size_t files) {
        for (size_t i = 0; i < files; ++i) {
            SCOPED_TRACE(writer.Name(i));
            const LineLedger::FileCounts counts = mDelivery->Count(writer, i);
            EXPECT_EQ(0U, counts.missing) << counts;
            EXPECT_EQ(0U, counts.doubled) << counts;
            EXPECT_EQ(0U, mDelivery->OutOfOrder(writer.Name(i)));
        }
        ExpectCleanLogs();
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "the agent's log:\n" << mAgent.Log();
        }
    }
    void ExpectCleanLogs() {
        EXPECT_EQ(0U, mDelivery->Corrupted());
        const std::vector<std::string> problems = mDelivery->Problems();
        EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems.front();
        const FakeZaqService::Totals totals = mZaq->GetTotals();
        EXPECT_EQ(0U, totals.badSignatures);
    }

    std::shared_ptr<Weather> mWeather = std::make_shared<Weather>();
    Road mRoad;
    std::unique_ptr<FakeZaqService> mZaq;
    std::unique_ptr<Delivery> mDelivery;
    // Last: the agent ends before the service it talks to.
    test::FileRoadAgent mAgent;
};

TEST_F(FileRoadTest, EveryRecordOfThreeFilesArrivesOnceInOrderParsedAndSigned) {
    constexpr uint64_t kRecords = 50000;
    constexpr uint64_t kChunk = 500;
    WriteConfiguration(Road());
    StartAgent();
    // Two files of one-line records and one of three-line records.
    NumberedLogWriter lines(mAgent.Logs(), {"app0.log", "app1.log"}, kPadding);
    NumberedLogWriter records(mAgent.Logs(), {"app2.log"}, kPadding, 2);
    for (uint64_t written = 0; written < kRecords; written += kChunk) {
        lines.Append(0, kChunk);
        lines.Append(1, kChunk);
        records.Append(0, kChunk);
    }
    ASSERT_TRUE(WaitComplete(lines, 2));
    ASSERT_TRUE(WaitComplete(records, 1));
    StopAgent();

    ExpectOnceInOrder(lines, 2);
    ExpectOnceInOrder(records, 1);
    for (const auto* writer : {&lines, &records}) {
        for (size_t i = 0; i < (writer == &lines ? 2U : 1U); ++i) {
            const std::string name = writer->Name(i);
            EXPECT_EQ(std::set<std::string>({writer->Path(i)}), mDelivery->Paths(name));
            EXPECT_EQ(std::set<std::string>({name.substr(0, name.find('.'))}), mDelivery->Topics(name));
        }
    }
    const FakeZaqService::Totals totals = mZaq->GetTotals();
    EXPECT_EQ(0U, totals.rejected);
    EXPECT_EQ(0U, totals.duplicates);
    EXPECT_EQ(3 * kRecords, totals.logs);
    for (const auto& request : mZaq->Requests()) {
        EXPECT_EQ("lz4", request.Header("x-log-compresstype").value_or("")) << request.target;
        EXPECT_EQ("hmac-sha1", request.Header("x-log-signaturemethod").value_or("")) << request.target;
    }
}

// Rotated by rename as logrotate does (app.log.k -> app.log.k+1, app.log -> app.log.1,
// a new app.log) every 5 000 records while records are written: every generation is
// read to its end by its own reader and nothing is read twice. A file is rotated only
// once its reader exists (its first record arrived): a file renamed away to a name no
// pipeline matches before the agent took in its creation is never read.
TEST_F(FileRoadTest, RenameRotationLosesAndDoublesNothing) {
    constexpr int kRotations = 20;
    constexpr uint64_t kPerGeneration = 5000;
    constexpr uint64_t kChunk = 250;
    WriteConfiguration(Road());
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app.log"}, kPadding);
    for (int rotation = 0; rotation <= kRotations; ++rotation) {
        const uint64_t first = writer.Written(0);
        for (uint64_t n = 0; n < kPerGeneration; n += kChunk) {
            writer.Append(0, kChunk);
        }
        if (rotation == kRotations) {
            break;
        }
        ASSERT_TRUE(WaitUntil([&] { return mDelivery->Has("app.log", first, first + 1); }, kTimeout))
            << "generation " << rotation << "\n" << mAgent.Log();
        for (int k = rotation; k >= 1; --k) {
            ASSERT_EQ(0, std::rename((mAgent.Logs() + "/app.log." + std::to_string(k)).c_str(),
                                     (mAgent.Logs() + "/app.log." + std::to_string(k + 1)).c_str()));
        }
        writer.RotateByRename(0, "app.log.1");
    }
    ASSERT_TRUE(WaitComplete(writer, 1));
    StopAgent();

    ExpectOnceInOrder(writer, 1);
    EXPECT_EQ(static_cast<uint64_t>(kRotations + 1) * kPerGeneration, writer.Written(0));
    EXPECT_EQ(std::set<std::string>({"app"}), mDelivery->Topics("app.log"));
}

// copytruncate: the file is copied to a name no pipeline matches and truncated to 0 in
// place, ten times, each once the agent has read what was written before the copy
// (every record but the last arrived; in multiline mode the last one waits in the
// reader for the next start). With the writer paused across copy and truncate
// nothing is lost; records written in between may be lost, as the method loses them,
// and nothing else may be. The multiline case holds the last record back for longer
// than the test runs, so it must survive the truncation in the reader.
struct CopyTruncateCase {
    bool multiline;
    uint64_t inWindow;
};

class CopyTruncateTest : public FileRoadTest, public ::testing::WithParamInterface<CopyTruncateCase> {};

TEST_P(CopyTruncateTest, OnlyRecordsWrittenBetweenCopyAndTruncateMayBeLost) {
    constexpr int kRotations = 10;
    constexpr uint64_t kPerGeneration = 2000;
    const CopyTruncateCase& test = GetParam();
    Road road;
    road.multiline = test.multiline;
    road.flushTimeoutSecs = test.multiline ? 3600 : 1;
    WriteConfiguration(road);
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app.log"}, kPadding);
    auto readAllButTheLast = [&] {
        return WaitUntil([&] { return mDelivery->Has("app.log", writer.Generations(0).back().first,
                                                     writer.Written(0) - 1); },
                         kTimeout);
    };
    for (int rotation = 0; rotation < kRotations; ++rotation) {
        // More bytes than the file had before its truncation, in one write: the reader
        // must not take the new content for an append.
        writer.Append(0, kPerGeneration);
        ASSERT_TRUE(readAllButTheLast()) << "rotation " << rotation << ": missing"
                                         << mDelivery->Missing("app.log", writer.Written(0)) << "\n"
                                         << mAgent.Log();
        writer.RotateByCopyTruncate(0, "app.log.1", [&] {
            if (test.inWindow > 0) {
                writer.Append(0, test.inWindow);
            }
        });
    }
    // The record after the last one ends it.
    writer.Append(0, kPerGeneration);
    ASSERT_TRUE(readAllButTheLast()) << "missing" << mDelivery->Missing("app.log", writer.Written(0) - 1) << "\n"
                                     << mAgent.Log();
    StopAgent();

    // The last record may still wait for its end.
    std::vector<uint64_t> missing = mDelivery->MissingNumbers(writer, 0);
    if (!missing.empty() && missing.back() == writer.Written(0) - 1) {
        missing.pop_back();
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, the first " << missing.front();
    const LineLedger::FileCounts counts = mDelivery->Count(writer, 0);
    EXPECT_EQ(0U, counts.doubled) << counts;
    EXPECT_EQ(test.inWindow * kRotations, writer.LostByRotation(0).size());
    EXPECT_EQ(0U, mDelivery->OutOfOrder("app.log"));
    ExpectCleanLogs();
}

std::string CopyTruncateName(const ::testing::TestParamInfo<CopyTruncateCase>& info) {
    return info.param.inWindow == 0 ? "WriterPaused" : "WritingInTheWindow";
}

INSTANTIATE_TEST_SUITE_P(Lines,
                         CopyTruncateTest,
                         ::testing::Values(CopyTruncateCase{false, 0}, CopyTruncateCase{false, 300}),
                         CopyTruncateName);
INSTANTIATE_TEST_SUITE_P(Multiline,
                         CopyTruncateTest,
                         ::testing::Values(CopyTruncateCase{true, 0}, CopyTruncateCase{true, 300}),
                         CopyTruncateName);

// Truncated to 0 and written again, with fewer bytes than before or with more in one
// write: the new records arrive and nothing from before the truncation is sent again.
class TruncationTest : public FileRoadTest, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(TruncationTest, TheNewRecordsArriveAndNothingIsResent) {
    constexpr uint64_t kBefore = 3000;
    Road road;
    // Every step waits for the last record too, so none is held at the truncation: it is
    // released at the reader's next check rather than a second later.
    road.flushTimeoutSecs = 0;
    WriteConfiguration(road);
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app.log"}, kPadding);
    writer.Append(0, kBefore);
    ASSERT_TRUE(WaitComplete(writer, 1));
    ASSERT_EQ(0, truncate(writer.Path(0).c_str(), 0));
    writer.Append(0, GetParam());
    ASSERT_TRUE(WaitComplete(writer, 1));
    // One more append after the new content was read, so a late re-read would show.
    writer.Append(0, 10);
    ASSERT_TRUE(WaitComplete(writer, 1));
    StopAgent();
    ExpectOnceInOrder(writer, 1);
}

INSTANTIATE_TEST_SUITE_P(Rewrite, TruncationTest, ::testing::Values(500, 6000), [](const auto& info) {
    return info.param < 3000 ? std::string("Shorter") : std::string("LongerInOneWrite");
});

// The default mode, killed with SIGKILL and started again, three times, each time once
// the service has every record written so far, with a checkpoint every few seconds:
// each restart resumes at the offset of the checkpoint file, so a record arrives once
// more for every kill whose checkpoint lay at or before it, and no other record twice.
TEST_F(FileRoadTest, AKilledAgentResumesAtItsLastCheckpoint) {
    constexpr int kKills = 3;
    constexpr uint64_t kChunk = 3000;
    Road road;
    // A checkpoint every 3 s, longer than a run between two kills takes: the later kills
    // find the checkpoint behind what was read, so records are read again. With a
    // checkpoint always at the end, resuming there would look the same.
    road.agentExtra = R"(, "check_point_dump_interval": 2)";
    // Every kill waits for the last record too, so none is held at a kill: it is
    // released at the reader's next check rather than a second later.
    road.flushTimeoutSecs = 0;
    WriteConfiguration(road);
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app0.log", "app1.log"}, kPadding);
    // Per kill and file: the checkpoint's offset and the records written before it.
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> kills(2);
    for (int kill = 0; kill < kKills; ++kill) {
        writer.Append(0, kChunk);
        writer.Append(1, kChunk);
        ASSERT_TRUE(WaitComplete(writer, 2));
        if (kill == 0) {
            // A file without a checkpoint would be read from its tail after the restart.
            ASSERT_TRUE(WaitUntil([&] { return CheckpointOffsets(mAgent.CheckpointFile()).size() == 2; }, kTimeout))
                << test::ReadAll(mAgent.CheckpointFile());
        }
        KillAgent();
        const std::map<std::string, uint64_t> offsets = CheckpointOffsets(mAgent.CheckpointFile());
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_EQ(1U, offsets.count(writer.Path(i))) << test::ReadAll(mAgent.CheckpointFile());
            kills[i].emplace_back(offsets.at(writer.Path(i)), writer.Written(i));
        }
        StartAgent();
    }
    writer.Append(0, kChunk);
    writer.Append(1, kChunk);
    ASSERT_TRUE(WaitComplete(writer, 2));
    StopAgent();

    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(writer.Name(i));
        const std::vector<uint64_t> offsets = RecordOffsets(writer, i);
        uint64_t wrong = 0;
        uint64_t again = 0;
        std::string first;
        for (uint64_t n = 0; n < writer.Written(i); ++n) {
            uint32_t expected = 1;
            for (const auto& [checkpoint, written] : kills[i]) {
                expected += offsets[n] >= checkpoint && n < written ? 1 : 0;
            }
            const uint32_t times = mDelivery->Times(writer.Name(i), n);
            again += expected - 1;
            if (times != expected) {
                ++wrong;
                if (first.empty()) {
                    first = std::to_string(n) + " arrived " + std::to_string(times) + " times, expected "
                        + std::to_string(expected);
                }
            }
        }
        EXPECT_EQ(0U, wrong) << first;
        RecordProperty("read_again_" + writer.Name(i), std::to_string(again));
    }
    ExpectCleanLogs();
}

// The default mode, killed while the service stalls, right after a checkpoint that
// covers records still queued: those records are lost (the checkpoint says "read and
// pushed", not "delivered"), the records before them arrived once, and the restart
// reads on from the checkpoint.
TEST_F(FileRoadTest, AKillWhileTheServiceStallsLosesWhatWasQueuedBeforeTheCheckpoint) {
    constexpr uint64_t kChunk = 2000;
    Road road;
    // A checkpoint every second: the case waits for one that covers the file's end,
    // last record included, twice; that record is released at the reader's next check
    // rather than a second later.
    road.agentExtra = R"(, "check_point_dump_interval": 0)";
    road.flushTimeoutSecs = 0;
    WriteConfiguration(road);
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app.log"}, kPadding);
    auto checkpointAtEnd = [&] {
        return WaitUntil(
            [&] {
                const std::map<std::string, uint64_t> offsets = CheckpointOffsets(mAgent.CheckpointFile());
                const auto found = offsets.find(writer.Path(0));
                return found != offsets.end() && found->second == FileSize(writer.Path(0));
            },
            kTimeout);
    };
    writer.Append(0, kChunk);
    ASSERT_TRUE(WaitComplete(writer, 1));
    ASSERT_TRUE(checkpointAtEnd()) << test::ReadAll(mAgent.CheckpointFile());

    mWeather->kind = Weather::Kind::Stall;
    const size_t recordsBefore = mZaq->RecordCount();
    const uint64_t queuedFirst = writer.Written(0);
    writer.Append(0, kChunk);
    const uint64_t queuedEnd = writer.Written(0);
    ASSERT_TRUE(checkpointAtEnd()) << test::ReadAll(mAgent.CheckpointFile());
    ASSERT_TRUE(WaitUntil([&] { return mZaq->GetTotals().requests > recordsBefore; }, kTimeout));
    KillAgent();
    EXPECT_EQ(recordsBefore, mZaq->RecordCount());

    mWeather->kind = Weather::Kind::Fine;
    StartAgent();
    writer.Append(0, kChunk);
    ASSERT_TRUE(WaitUntil([&] { return mDelivery->Has("app.log", queuedEnd, writer.Written(0)); }, kTimeout))
        << mDelivery->Count(writer, 0) << "\n" << mAgent.Log();
    StopAgent();

    for (uint64_t n = 0; n < writer.Written(0); ++n) {
        const uint32_t expected = n >= queuedFirst && n < queuedEnd ? 0 : 1;
        ASSERT_EQ(expected, mDelivery->Times("app.log", n)) << n;
    }
    ExpectCleanLogs();
}

// Outages of the service (503 to everything) while records are written, each record
// of 256 bytes of padding so that what is written outgrows the queues (full within
// about a second) several times over: the reader is held back and the file is the
// buffer. Stopped during the outage, the agent exits 0 and keeps its queued data in a
// buffer file, which the next run, with the service healthy, sends and deletes; left
// running, it delivers everything once the service is back. Either way every record
// arrives exactly once. The short outages last 5 s, and the refused items' back-off
// (not shortened) seconds more; the long ones last two minutes and write more than the
// bound on the agent's memory below.
struct OutageCase {
    const char* name;
    std::chrono::seconds outage;
    bool stopDuringOutage;
};

class OutageTest : public FileRoadTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(OutageTest, NothingIsLostOrDoubledAcrossAnOutage) {
    const OutageCase& test = GetParam();
    if (test.outage > 60s) {
        QUENLO_LONG_CASE();
    }
    constexpr size_t kPaddingBytes = 256;
    constexpr uint64_t kPerTick = 100;
    Road road;
    road.padding = kPaddingBytes;
    // The buffer file is sent again at up to 64 MiB a second, not 2 MiB: a long outage
    // leaves megabytes in it.
    road.agentExtra = R"(, "bytes_per_sec": 67108864)";
    WriteConfiguration(road);
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app0.log", "app1.log"}, kPaddingBytes);
    writer.Append(0, kPerTick);
    writer.Append(1, kPerTick);
    ASSERT_TRUE(WaitComplete(writer, 2));

    const uint64_t rssBefore = test::ProcessStatusKiB(mAgent.Pid(), "VmRSS");
    uint64_t rssPeak = rssBefore;
    mWeather->kind = Weather::Kind::Down;
    const uint64_t answeredBefore = mWeather->answered.load();
    // The writer appends at a steady pace through the outage: the outage is a span of
    // time, not a condition the agent brings about.
    const auto start = std::chrono::steady_clock::now();
    for (auto tick = start; tick - start < test.outage; tick += 100ms) {
        std::this_thread::sleep_until(tick);
        writer.Append(0, kPerTick);
        writer.Append(1, kPerTick);
        rssPeak = std::max(rssPeak, test::ProcessStatusKiB(mAgent.Pid(), "VmRSS"));
    }
    ASSERT_TRUE(WaitUntil([&] { return mWeather->answered.load() > answeredBefore + 2; }, kTimeout));
    const uint64_t writtenBytes = FileSize(writer.Path(0)) + FileSize(writer.Path(1));
    if (test.stopDuringOutage) {
        StopAgent();
        EXPECT_FALSE(mAgent.BufferFiles().empty()) << mAgent.Log();
        mWeather->kind = Weather::Kind::Fine;
        StartAgent();
    } else {
        mWeather->kind = Weather::Kind::Fine;
    }
    ASSERT_TRUE(WaitComplete(writer, 2));
    ASSERT_TRUE(WaitUntil([&] { return mAgent.BufferFiles().empty(); }, kTimeout)) << mAgent.Log();
    rssPeak = std::max(rssPeak, test::ProcessStatusKiB(mAgent.Pid(), "VmRSS"));
    StopAgent();

    ExpectOnceInOrder(writer, 2);
    if (test.stopDuringOutage) {
        EXPECT_NE(std::string::npos, mAgent.Log().find("send buffer file success, delete buffer file"));
    }
    // The queues hold a bounded number of blocks and batches, whatever the outage
    // wrote; a sanitizer's quarantine or the emulator's own memory would say nothing.
    RecordProperty("rss_before_kib", std::to_string(rssBefore));
    RecordProperty("rss_peak_kib", std::to_string(rssPeak));
    RecordProperty("written_kib", std::to_string(writtenBytes / 1024));
    if (!test::kSanitizedBuild && !test::UnderEmulation()) {
        EXPECT_LT(rssPeak, rssBefore + 64 * 1024)
            << "KiB before " << rssBefore << ", peak " << rssPeak << ", written " << writtenBytes / 1024;
    }
}

INSTANTIATE_TEST_SUITE_P(Outage,
                         OutageTest,
                         ::testing::Values(OutageCase{"StoppedDuringIt", 5s, true},
                                           OutageCase{"RunningThroughIt", 5s, false},
                                           OutageCase{"LongStoppedDuringIt", 120s, true},
                                           OutageCase{"LongRunningThroughIt", 120s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three answers in ten are "ShardWriteQuotaExceed" for the whole run: every refused
// request is sent again after its back-off, and nothing is lost or doubled.
TEST_F(FileRoadTest, QuotaRefusalsLoseAndDoubleNothing) {
    constexpr uint64_t kRecords = 10000;
    constexpr uint64_t kChunk = 500;
    mWeather->quota = true;
    WriteConfiguration(Road());
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app0.log", "app1.log", "app2.log"}, kPadding);
    for (uint64_t written = 0; written < kRecords; written += kChunk) {
        for (size_t i = 0; i < 3; ++i) {
            writer.Append(i, kChunk);
        }
    }
    ASSERT_TRUE(WaitComplete(writer, 3));
    StopAgent();
    ExpectOnceInOrder(writer, 3);
    const FakeZaqService::Totals totals = mZaq->GetTotals();
    EXPECT_GT(totals.rejected, 0U);
    EXPECT_EQ(0U, totals.duplicates);
    EXPECT_EQ(3 * kRecords, totals.logs);
}

// The service presents a certificate the agent must not trust: one of another CA, or
// one of the trusted test CA for another name. Nothing is delivered, the handshake is
// refused before any request, and the flusher counts network errors.
class HonestTlsTest : public FileRoadTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HonestTlsTest, AnUntrustedServiceGetsNothing) {
    test::TestCertificateAuthority otherCa;
    FakeZaqService::Options options;
    options.certificate = GetParam() ? otherCa.Issue(std::string("*.") + test::kFakeZaqEndpoint)
                                     : test::IsolatedNetworkCa().Issue("*.other.test");
    UseService(options);
    WriteConfiguration(Road());
    mAgent.Dir().Write("sys/config/local/self.json", R"({"inputs": [{"Type": "input_internal_metrics",
        "Plugin": {"Interval": 1}, "Agent": {"Enable": false}, "Runner": {"Enable": false},
        "Pipeline": {"Enable": false}, "PluginSource": {"Enable": false}, "Component": {"Enable": false}}],
        "flushers": [{"Type": "flusher_file", "FilePath": ")" + mAgent.Dir().File("self_metrics.json") + R"("}]})");
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app.log"}, kPadding);
    writer.Append(0, 100);
    // A first refusal, logged (the warning comes at most once in 10 s), and the item's
    // retries after their back-off. A send takes one connection (one try in the sink):
    // the third comes once two sends failed.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(mAgent.Log(), "failed to send request:network error") >= 1; },
                          kTimeout))
        << mAgent.Log();
    ASSERT_TRUE(WaitUntil([&] { return mZaq->AcceptedConnections() >= 3; }, kTimeout)) << mAgent.Log();
    StopAgent();
    EXPECT_EQ(0U, mZaq->RecordCount());
    EXPECT_TRUE(mZaq->Requests().empty());
    // The last set of metrics is written at the exit.
    const std::string metrics = test::ReadAll(mAgent.Dir().File("self_metrics.json"));
    uint64_t networkErrors = 0;
    for (size_t at = metrics.find("\"network_error_total\""); at != std::string::npos;
         at = metrics.find("\"network_error_total\"", at + 1)) {
        const size_t digits = metrics.find_first_of("0123456789", at + 21);
        networkErrors += digits == std::string::npos ? 0 : std::strtoull(metrics.c_str() + digits, nullptr, 10);
    }
    EXPECT_GE(networkErrors, 2U) << metrics;
}

INSTANTIATE_TEST_SUITE_P(Certificate, HonestTlsTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? std::string("OfAnotherCa") : std::string("ForAnotherName");
});

// Exactly-once mode, killed with SIGKILL ten times at random moments (every other time
// while the service takes 1.5 s over each answer, so requests are on their way) while
// records are written, and started again each time: the uncommitted ranges are read
// again and sent with their stored sequence ids, which the service accepts once.
TEST_F(FileRoadTest, ExactlyOnceSurvivesTenKills) {
    constexpr int kKills = 10;
    Road road;
    road.multiline = false;
    road.exactlyOnce = 8;
    WriteConfiguration(road);
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app0.log", "app1.log"}, kPadding);
    std::mt19937 random(45);
    for (int kill = 0; kill < kKills; ++kill) {
        mWeather->kind = kill % 2 == 1 ? Weather::Kind::Slow : Weather::Kind::Fine;
        const uint64_t first = writer.Written(0);
        const uint64_t chunk = 500 + random() % 2500;
        for (uint64_t done = 0; done < chunk; done += 100) {
            writer.Append(0, 100);
            writer.Append(1, 100);
        }
        // Somewhere between the first record of the chunk and all of it.
        const uint64_t until = first + 1 + random() % (writer.Written(0) - first);
        ASSERT_TRUE(WaitUntil([&] { return mDelivery->Has("app0.log", first, until); }, kTimeout))
            << "kill " << kill << ": " << mDelivery->Count(writer, 0) << "\n" << mAgent.Log();
        KillAgent();
        StartAgent();
    }
    mWeather->kind = Weather::Kind::Fine;
    writer.Append(0, 100);
    writer.Append(1, 100);
    ASSERT_TRUE(WaitComplete(writer, 2));
    StopAgent();
    ExpectOnceInOrder(writer, 2);
    for (const auto& request : mZaq->Requests()) {
        EXPECT_NE(std::string::npos, request.target.find("seqid=")) << request.target;
    }
    // Kills while answers were on their way left ranges to read again.
    const std::string log = mAgent.Log();
    std::string starts;
    for (size_t at = log.find("initialize reader:"); at != std::string::npos;
         at = log.find("initialize reader:", at + 1)) {
        starts += log.substr(at, log.find('\n', at) - at).substr(0, 300) + "\n";
    }
    EXPECT_NE(std::string::npos, log.find("initialize reader:uncommitted checkpoints")) << starts;
}

// Exactly-once mode with two slots, stopped with SIGTERM while the service answers 503
// and records are still written, more ranges waiting than there are slots: its items
// are not kept in a buffer file; the next run, with the service healthy, reads the
// uncommitted ranges again and every record arrives exactly once.
TEST_F(FileRoadTest, ExactlyOnceStoppedDuringAnOutageLosesAndDoublesNothing) {
    constexpr uint64_t kChunk = 1000;
    Road road;
    road.multiline = false;
    road.exactlyOnce = 2;
    WriteConfiguration(road);
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app0.log", "app1.log"}, kPadding);
    mWeather->kind = Weather::Kind::Down;
    for (int round = 0; round < 4; ++round) {
        const uint64_t answered = mWeather->answered.load();
        writer.Append(0, kChunk);
        writer.Append(1, kChunk);
        // Both slots of each file are taken by refused ranges, sent, and refused again
        // after their first back-off; the rest waits on disk. Later retries only back
        // off longer (2 s, 4 s...), so the later rounds do not wait for them.
        if (round < 2) {
            ASSERT_TRUE(WaitUntil([&] { return mWeather->answered.load() >= answered + 4; }, kTimeout))
                << mAgent.Log();
        }
    }
    writer.Append(0, kChunk);
    writer.Append(1, kChunk);
    StopAgent();
    EXPECT_EQ(0U, mZaq->RecordCount());
    EXPECT_TRUE(mAgent.BufferFiles().empty()) << "exactly-once items are read again, not buffered";

    mWeather->kind = Weather::Kind::Fine;
    StartAgent();
    ASSERT_TRUE(WaitComplete(writer, 2));
    StopAgent();
    ExpectOnceInOrder(writer, 2);
}

// Exactly-once mode with a start pattern: the file's last record waits in the reader
// until the next record starts or the flush time-out passes, and then arrives.
TEST_F(FileRoadTest, ExactlyOnceFlushesTheLastRecordAfterItsTimeout) {
    Road road;
    road.exactlyOnce = 8;
    WriteConfiguration(road);
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app.log"}, kPadding, 2);
    writer.Append(0, 1000);
    ASSERT_TRUE(WaitComplete(writer, 1));
    StopAgent();
    ExpectOnceInOrder(writer, 1);
}

// An exactly-once file read and delivered to its end, then a stop or a kill, and a start
// without its ranges: exactly-once turned off, or the checkpoint database lost. The
// reader checkpoint names where delivery ended, so the start sends nothing again.
struct WithoutRanges {
    const char* name;
    bool kill;
    bool loseDatabase;
};

class ExactlyOnceWithoutRangesTest : public FileRoadTest, public ::testing::WithParamInterface<WithoutRanges> {};

TEST_P(ExactlyOnceWithoutRangesTest, AStartResumesWhereDeliveryEnded) {
    const WithoutRanges& c = GetParam();
    Road road;
    road.multiline = false;
    road.flushTimeoutSecs = 0;
    road.exactlyOnce = 8;
    road.agentExtra = R"(, "check_point_dump_interval": 2)";
    WriteConfiguration(road);
    StartAgent();
    NumberedLogWriter writer(mAgent.Logs(), {"app.log"}, kPadding);
    // Several blocks.
    writer.Append(0, 20000);
    ASSERT_TRUE(WaitComplete(writer, 1));
    if (c.kill) {
        // A dump since everything was delivered.
        const uint64_t size = FileSize(writer.Path(0));
        ASSERT_TRUE(WaitUntil([&] { return CheckpointOffsets(mAgent.CheckpointFile())[writer.Path(0)] == size; },
                              std::chrono::seconds(30)))
            << test::ReadAll(mAgent.CheckpointFile());
        KillAgent();
    } else {
        StopAgent();
    }
    if (c.loseDatabase) {
        std::filesystem::remove_all(mAgent.Dir().File("sys/checkpoint_v2"));
    } else {
        road.exactlyOnce = 0;
        WriteConfiguration(road);
    }
    StartAgent();
    writer.Append(0, 100);
    ASSERT_TRUE(WaitComplete(writer, 1));
    StopAgent();
    ExpectOnceInOrder(writer, 1);
}

INSTANTIATE_TEST_SUITE_P(Start,
                         ExactlyOnceWithoutRangesTest,
                         ::testing::Values(WithoutRanges{"StopThenOff", false, false},
                                           WithoutRanges{"KillThenOff", true, false},
                                           WithoutRanges{"StopThenDatabaseLost", false, true},
                                           WithoutRanges{"KillThenDatabaseLost", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace ferrow
