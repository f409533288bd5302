// The device road end to end with the built agent: pseudo-terminal slaves the test
// writes into stand for the deployment's character devices, and three pipelines run
// side by side: kernel records through "processor_kmsg" and "processor_exdata" to an
// HTTP endpoint, bbox records through "processor_bbox" to a rotating file, crash
// records through "processor_rdr" to an HTTP endpoint that fails for a while. Then an
// edit of the first pipeline while records flow and the crash record is retried, its
// replacement on the same device, and the orderly exit.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/jex/DevicePipelines.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"
#include "test/support/AgentRun.h"
#include "test/support/DeviceFiles.h"
#include "test/support/JsonText.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/MultipartBody.h"
#include "test/support/TempDir.h"
#include "test/support/ZipEntries.h"

namespace ferrow {
namespace {

using test::AgentRun;
using test::PseudoTerminal;
using test::RecordedRequest;
using test::WaitUntil;

// Bounds every wait in this file, so an agent that stalls fails the step instead of hanging the
// test.
constexpr std::chrono::seconds kTimeout = AgentRun::kTimeout;

// One record in the form the agent reads from the device. KmsgRecord(2, "x") gives
// "6,2,1000002,-;x" and a line end. Starting the time at 1000000 gives it the seven digits or more
// that KmsgLine relies on.
std::string KmsgRecord(int sequence, const std::string& message) {
    return "6," + std::to_string(sequence) + "," + std::to_string(1000000 + sequence) + ",-;" + message + "\n";
}

// What "processor_kmsg" makes of KmsgRecord.
std::string KmsgLine(int sequence, const std::string& message) {
    // The time is split six digits from its end: sequence 2 gives "1000002", hence "[1.000002]".
    // With fewer than six digits the subtraction below would wrap around and substr would throw.
    const std::string micros = std::to_string(1000000 + sequence);
    return "<6> [" + micros.substr(0, micros.size() - 6) + "." + micros.substr(micros.size() - 6) + "] " + message;
}

// `time` must also be the name of the directory WritePipelines makes below "crash/"; the tests
// expect the archive to be named after it as well.
std::string CrashRecord(const std::string& time) {
    return "system exception core [cpu0], reason [panic:oops], time [" + time
        + "][x1], sysreboot [yes], bootup_keypoint [12]\n";
}

// The descriptors of process `pid` open on `path`.
std::vector<std::string> DescriptorsOn(pid_t pid, const std::string& path) {
    std::vector<std::string> fds;
    std::error_code ec;
    // With `ec` a directory that cannot be opened gives an end iterator, so a process that has
    // gone yields an empty list, not an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        // Each entry is a symbolic link to what the descriptor has open. One closed since the
        // listing reads as an empty path and so does not match.
        if (std::filesystem::read_symlink(entry.path(), linkError) == path) {
            fds.push_back(entry.path().filename().string());
        }
    }
    return fds;
}

// One request as the endpoint saw it: the record and, for an upload, the archive.
struct Upload {
    std::string target;
    Json::Value record;
    std::string archiveName; // the file part's name; empty for a JSON request
    std::string archive;
    // Taken from the request header "filepath_postfile"; empty when the request has none.
    std::string postFileHeader;
};

// Tells the two kinds of request apart by their body: no multipart parts means a JSON record
// alone. The User-Agent is checked on the way, and as Answered calls this for each request on each
// poll, one wrong header can be reported many times.
Upload Read(const RecordedRequest& request) {
    Upload upload;
    upload.target = request.target;
    upload.postFileHeader = request.Header("filepath_postfile").value_or("");
    const std::vector<test::MultipartPart> parts = test::ParseMultipart(request);
    if (parts.empty()) {
        EXPECT_EQ("jex_log", request.Header("User-Agent").value_or(""));
        upload.record = test::ParseJsonText(request.body);
        return upload;
    }
    EXPECT_EQ("jex_file", request.Header("User-Agent").value_or(""));
    for (const test::MultipartPart& part : parts) {
        // The record travels in the part "log" and the archive in "file"; a part with another name
        // is passed over.
        if (part.name == "log") {
            upload.record = test::ParseJsonText(part.body);
        } else if (part.name == "file") {
            upload.archiveName = part.fileName.value_or("");
            upload.archive = part.body;
        }
    }
    return upload;
}

// The entries of an archive held in memory.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& bytes, const test::TempDir& dir) {
    // ReadZip takes a path, so the bytes go to a file first. The name is the same for each call,
    // so calls on one directory must not overlap.
    const std::string path = dir.Write("received.zip", bytes);
    std::vector<test::ZipEntry> entries;
    std::string error;
    EXPECT_TRUE(test::ReadZip(path, entries, error)) << error;
    std::vector<std::pair<std::string, std::string>> out;
    for (const test::ZipEntry& entry : entries) {
        out.emplace_back(entry.name, entry.data);
    }
    // The order of entries in the archive is not part of the check; callers must list what they
    // expect in sorted order.
    std::sort(out.begin(), out.end());
    return out;
}

// A line end at the end of the file adds no empty entry, so two records that each end in a line
// end count as two lines.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(test::ReadAll(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Holds one agent, one endpoint and three pseudo-terminals. The server's handler picks the status,
// its callback stores request and status in mAnswered, and the tests poll that list through
// Answered and Delivered.
class DeviceRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A pipeline needs a device path, so an empty one ends the set-up; with a fatal failure
        // here the test body does not run.
        ASSERT_FALSE(mKmsg.SlavePath().empty());
        ASSERT_FALSE(mBbox.SlavePath().empty());
        ASSERT_FALSE(mRdr.SlavePath().empty());
        mServer.SetHandler([this](const RecordedRequest& request) {
            // Only "/rdr" is ever refused, and only until the test sets mRdrUp; other targets get
            // a 200 from the start.
            return request.target == "/rdr" && !mRdrUp.load() ? test::HttpReply(503) : test::HttpReply(200);
        });
        // Requests are stored at the reply, not on arrival, so each entry comes with the status
        // that was sent for it.
        mServer.SetReplyWrittenCallback([this](const RecordedRequest& request, const test::HttpReply& reply) {
            std::lock_guard<std::mutex> lock(mMutex);
            mAnswered.emplace_back(request, reply.status);
        });
    }

    const test::TempDir& Dir() const { return mAgent.Dir(); }
    std::string PipelineFile(const std::string& name) const { return mPipelines.PipelineFile(name); }
    std::string KmsgPipeline(const std::string& device, const std::string& url, const std::string& key = "panic") const {
        return mPipelines.Kmsg(device, url, key);
    }
    void WritePipelines() {
        // The directory name equals the time in the crash record the test sends. These two files
        // are the entries the uploaded archive must hold, and they have to be there before that
        // record is written.
        Dir().Write("crash/20240101-080000/bbox_split_bin/BBOX_HEAD_INFO.txt", "head");
        Dir().Write("crash/20240101-080000/core.txt", "core dump");
        mPipelines.WriteAll(mKmsg.SlavePath(), mBbox.SlavePath(), mRdr.SlavePath());
    }
    // The log only gains text during a run, so an event that happens again is told from the first
    // one by asking for a higher `times`.
    bool Logged(const std::string& text, size_t times = 1) const {
        const std::string log = mAgent.Log();
        size_t count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++count;
        }
        return count >= times;
    }
    // The requests answered so far to `target`, with the answer's status.
    std::vector<std::pair<Upload, int>> Answered(const std::string& target) const {
        // The lock is held while the stored requests are parsed, and the caller gets a copy that
        // later replies do not change.
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::pair<Upload, int>> out;
        for (const auto& [request, status] : mAnswered) {
            if (request.target == target) {
                out.emplace_back(Read(request), status);
            }
        }
        return out;
    }
    // The kernel lines that reached `target` with a 200.
    std::multiset<std::string> Delivered(const std::string& target) const {
        // A multiset, so that a record delivered twice differs from one delivered once when
        // compared with the expected lines.
        std::multiset<std::string> lines;
        for (const auto& [upload, status] : Answered(target)) {
            if (status == 200) {
                lines.insert(upload.record["content"].asString());
            }
        }
        return lines;
    }
    // A missing directory gives an empty list, just as an empty one does. A wait for "empty"
    // therefore proves a deletion only after the file was seen or its upload was checked.
    std::vector<std::string> FilesBelow(const std::string& dir) const {
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
            if (entry.is_regular_file()) {
                files.push_back(entry.path().string());
            }
        }
        return files;
    }

    AgentRun mAgent;
    test::LoopbackHttpServer mServer;
    // Built from mAgent and mServer, so it must stay declared after both; it keeps a reference to
    // the agent's directory, not a copy.
    test::DevicePipelines mPipelines{mAgent.Dir(), mServer.Port()};
    PseudoTerminal mKmsg;
    PseudoTerminal mBbox;
    PseudoTerminal mRdr;
    // Set by the test while the server's handler reads it, hence atomic.
    std::atomic<bool> mRdrUp{false};
    // Guards mAnswered. It is mutable because Answered is const and still has to lock.
    mutable std::mutex mMutex;
    std::vector<std::pair<RecordedRequest, int>> mAnswered;
};

TEST_F(DeviceRoadTest, ThreePipelinesAnEditAndTheExit) {
    WritePipelines();
    ASSERT_TRUE(mAgent.Start({"--config_scan_interval=1"}));
    // Nothing is written to a device before all three pipelines report their start.
    for (const char* name : {"kmsg", "bbox", "rdr"}) {
        ASSERT_TRUE(WaitUntil([&] { return Logged(std::string("pipeline start:succeeded\tconfig:") + name); }, kTimeout))
            << name << "\n" << mAgent.Log();
    }

    // The crash record first: its retries after the 503s go on while the other steps run.
    ASSERT_TRUE(mRdr.Write(CrashRecord("20240101-080000")));

    SCOPED_TRACE("(1) kernel records: one request each, those with the key with their archive");
    // Three records in a single write: the agent has to split them at the line ends and send a
    // request for each. Only the second holds the key "panic".
    ASSERT_TRUE(mKmsg.Write(KmsgRecord(1, "usb 1-1: new device") + KmsgRecord(2, "kernel panic in driver")
                            + KmsgRecord(3, "eth0: link up")));
    const std::multiset<std::string> first = {KmsgLine(1, "usb 1-1: new device"), KmsgLine(2, "kernel panic in driver"),
                                              KmsgLine(3, "eth0: link up")};
    // Waits for equality rather than for a count, so a lost, doubled or altered line ends in a
    // timeout.
    ASSERT_TRUE(WaitUntil([&] { return Delivered("/kmsg") == first; }, kTimeout)) << mAgent.Log();
    for (const auto& [upload, status] : Answered("/kmsg")) {
        SCOPED_TRACE(upload.record.toStyledString());
        EXPECT_EQ("kmsg", upload.record["__type__"].asString());
        // The path of the archive is expected in the request header and not as a member of the
        // record.
        EXPECT_FALSE(upload.record.isMember("filepath_postfile"));
        const bool panic = upload.record["content"].asString().find("panic") != std::string::npos;
        EXPECT_EQ(panic, !upload.archive.empty());
        if (panic) {
            EXPECT_NE(std::string::npos, upload.postFileHeader.find(Dir().File("exdir") + "/exdata-"));
            EXPECT_EQ(upload.record["__time__"].asString() + ".zip", upload.archiveName);
            // The entry is called "syslog" after the "name" in the pipeline, not after the file
            // "syslog.log". The text is shorter than the configured KiB, so it arrives whole.
            const std::vector<std::pair<std::string, std::string>> syslog = {{"syslog", "the lines before the panic\n"}};
            EXPECT_EQ(syslog, Entries(upload.archive, Dir()));
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return FilesBelow(Dir().File("exdir")).empty(); }, kTimeout))
        << "the archive goes after the 200";

    SCOPED_TRACE("(2) bbox records: one line of compact JSON per record");
    const test::bbox::Bytes example = test::bbox::ExampleRecord();
    // The second record differs from the example in name and fields, so the two output lines can
    // be told apart and their order checked.
    const test::bbox::Bytes second = test::bbox::RecordWriter().Domain("net").Name("link").Timestamp(5).String("s", "up").Build();
    std::string bboxBytes(example.begin(), example.end());
    bboxBytes += '\n';
    bboxBytes.append(second.begin(), second.end());
    bboxBytes += '\n';
    ASSERT_TRUE(mBbox.Write(bboxBytes));
    ASSERT_TRUE(WaitUntil([&] { return Lines(Dir().File("bbox.out")).size() >= 2; }, kTimeout)) << mAgent.Log();
    const std::vector<std::string> lines = Lines(Dir().File("bbox.out"));
    // The wait above accepts more than two lines; this catches a record that was written twice.
    ASSERT_EQ(2U, lines.size());
    EXPECT_EQ(test::ParseJsonText(test::bbox::kExampleRecordJson), test::ParseJsonText(lines[0]));
    // Comparing parsed JSON ignores layout, so the missing blank after a colon is looked for in
    // the text.
    EXPECT_EQ(std::string::npos, lines[0].find(": ")) << "compact";
    EXPECT_EQ("link", test::ParseJsonText(lines[1])["name_"].asString());
    EXPECT_EQ("up", test::ParseJsonText(lines[1])["s"].asString());

    SCOPED_TRACE("(3) the crash record: its archive kept through 503s; the endpoint recovers");
    // mRdrUp is still false, so both answers are 503s: the record has been tried again at least
    // once before the directory is examined.
    ASSERT_TRUE(WaitUntil([&] { return Answered("/rdr").size() >= 2; }, kTimeout)) << mAgent.Log();
    // Exactly one file means that a retry uses the kept archive and adds no second one.
    const std::vector<std::string> kept = FilesBelow(Dir().File("data/rdr"));
    ASSERT_EQ(1U, kept.size());
    EXPECT_EQ("20240101-080000.zip", std::filesystem::path(kept[0]).filename());
    // From here a retry gets a 200. Its result is checked only after the edits below, so that the
    // retries overlap with them.
    mRdrUp = true;

    SCOPED_TRACE("(4) an edit while records flow is not built: the device is taken; the old pipeline loses nothing");
    // Kept to compare with the descriptors after the pipeline was replaced.
    const std::vector<std::string> descriptors = DescriptorsOn(mAgent.Pid(), mKmsg.SlavePath());
    ASSERT_EQ(1U, descriptors.size());
    // Delivered covers the whole run, so the three earlier lines belong to the expected set too.
    std::multiset<std::string> expected = first;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        // Numbers from 10 keep these lines distinct from the first three. Only this thread touches
        // `expected` until it is joined.
        for (int sequence = 10; writing.load(); ++sequence) {
            ASSERT_TRUE(mKmsg.Write(KmsgRecord(sequence, "flowing " + std::to_string(sequence))));
            expected.insert(KmsgLine(sequence, "flowing " + std::to_string(sequence)));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    test::ReplaceFile(PipelineFile("kmsg"), KmsgPipeline(mKmsg.SlavePath(), "/kmsg2"));
    // The result is kept and asserted only after the join: a fatal assertion here would leave the
    // function with the thread still joinable, which ends the process.
    const bool refused = WaitUntil(
        [&] { return Logged("failed to build pipeline for existing config:keep current pipeline running\tconfig:kmsg"); },
        kTimeout);
    writing = false;
    writer.join();
    ASSERT_TRUE(refused) << mAgent.Log();
    EXPECT_TRUE(Logged(mKmsg.SlavePath() + ":file already add"));
    EXPECT_TRUE(Logged(mKmsg.SlavePath() + ":file already enable"));
    // The set includes what was written before, during and after the refused edit, so a gap in
    // reading shows as a missing line.
    EXPECT_TRUE(WaitUntil([&] { return Delivered("/kmsg") == expected; }, kTimeout)) << "every record, once";
    EXPECT_TRUE(Answered("/kmsg2").empty());

    SCOPED_TRACE("(4) removed, then put back edited: built on the same device, the next records follow it");
    std::filesystem::remove(PipelineFile("kmsg"));
    // The stop must be seen before the file comes back. Otherwise the agent could take both steps
    // for one more edit of a running pipeline, which was refused above.
    ASSERT_TRUE(WaitUntil([&] { return Logged("pipeline stop:succeeded\tconfig:kmsg"); }, kTimeout)) << mAgent.Log();
    test::ReplaceFile(PipelineFile("kmsg"), KmsgPipeline(mKmsg.SlavePath(), "/kmsg2"));
    // The start at the beginning of the test is still in the log, so the second occurrence is the
    // one to wait for.
    ASSERT_TRUE(WaitUntil([&] { return Logged("pipeline start:succeeded\tconfig:kmsg", 2); }, kTimeout)) << mAgent.Log();
    EXPECT_EQ(descriptors, DescriptorsOn(mAgent.Pid(), mKmsg.SlavePath())) << "the descriptor is reused";
    ASSERT_TRUE(mKmsg.Write(KmsgRecord(900, "after the edit")));
    const std::multiset<std::string> edited = {KmsgLine(900, "after the edit")};
    EXPECT_TRUE(WaitUntil([&] { return Delivered("/kmsg2") == edited; }, kTimeout)) << mAgent.Log();
    EXPECT_EQ(expected, Delivered("/kmsg"));

    SCOPED_TRACE("(3) the crash record, retried meanwhile: delivered once, its archive gone after the 200");
    // back() needs a non-empty list, hence the first condition. The list only grows, so the second
    // call cannot find it empty again.
    ASSERT_TRUE(WaitUntil([&] { return !Answered("/rdr").empty() && Answered("/rdr").back().second == 200; }, kTimeout))
        << mAgent.Log();
    EXPECT_TRUE(WaitUntil([&] { return FilesBelow(Dir().File("data/rdr")).empty(); }, kTimeout));
    const std::vector<std::pair<Upload, int>> rdr = Answered("/rdr");
    // Refused attempts are checked like the accepted one: each has to carry the full record and
    // archive.
    for (const auto& [upload, status] : rdr) {
        SCOPED_TRACE(status);
        EXPECT_EQ("rdr", upload.record["__type__"].asString());
        EXPECT_EQ("20240101-080000", upload.record["exception_time"].asString());
        EXPECT_EQ("20240101-080000.zip", upload.archiveName);
        const std::vector<std::pair<std::string, std::string>> files = {
            {"bbox_split_bin/BBOX_HEAD_INFO.txt", "head"}, {"core.txt", "core dump"}};
        EXPECT_EQ(files, Entries(upload.archive, Dir()));
    }
    // More than one 200 would mean that the record was sent again after it had been accepted.
    EXPECT_EQ(1, std::count_if(rdr.begin(), rdr.end(), [](const auto& answered) { return answered.second == 200; }));

    SCOPED_TRACE("(5) SIGTERM");
    // Stop gives a wait status, not an exit code: WIFEXITED first rules out death by a signal,
    // then the code is read.
    const int status = mAgent.Stop(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_TRUE(Logged("bye!"));
}

TEST_F(DeviceRoadTest, TheKernelMessageDevice) {
    const char kDevice[] = "/dev/kmsg";
    std::ifstream readable(kDevice);
    std::ofstream writable(kDevice);
    // Opening the device both ways needs rights that many machines and containers do not give, so
    // the test is skipped there.
    if (!readable || !writable) {
        GTEST_SKIP() << kDevice << " cannot be read and written here";
    }
    Dir().Write("extra/syslog.log", "the lines before the panic\n");
    // A word of our own for the key: the line lands in the machine's kernel log.
    const std::string marker = "quenlo-road-check " + std::to_string(::getpid());
    // With the marker as key, other kernel lines pass through the pipeline without an archive.
    Dir().Write("conf/continuous_pipeline_config/local/kmsg.json", KmsgPipeline(kDevice, "/kmsg", marker));
    ASSERT_TRUE(mAgent.Start({"--config_scan_interval=1"}));
    ASSERT_TRUE(WaitUntil([&] { return Logged("pipeline start:succeeded\tconfig:kmsg"); }, kTimeout)) << mAgent.Log();
    // std::endl also flushes; without that the line could stay in the stream's buffer and never
    // reach the device.
    writable << marker << std::endl;
    ASSERT_TRUE(writable.good());
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const auto& [upload, status] : Answered("/kmsg")) {
                // The kernel's own messages arrive at the same target, so the marked line is
                // searched for instead of comparing whole sets.
                if (upload.record["content"].asString().find(marker) != std::string::npos && !upload.archive.empty()) {
                    return true;
                }
            }
            return false;
        },
        kTimeout))
        << mAgent.Log();
    EXPECT_EQ(0, mAgent.Stop(SIGTERM));
}

} // namespace
} // namespace ferrow
