// latency_run: how late each line of one file reaches the log service, with the agent
// on its default settings. Inside an isolated network of its own, the built agent
// collects "logs/app.log" into an in-process fake log service (test/support/FakeZaqService);
// a writer appends one line at a time at --rate lines a second, each stamped with the
// moment of its write, and the service's handler takes every request as it arrives and
// notes, for each line's first arrival, how long after its write that was. It prints one
// JSON line: the lines written and arrived, and the delay's median, 99th percentile,
// maximum and minimum in milliseconds, over the lines written after the first
// --skip_seconds. The agent runs on --agent_cpus, the writer and the service on
// --own_cpus. With --exactly_once the input sends exactly once, and with
// --answer_latency_ms the service answers late, noting the delay as the request arrives;
// a request's lines tell how large the agent's ranges were. bench/end_to_end/latency.sh
// runs it at several rates.
#include <fcntl.h>
#include <gflags/gflags.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/FakeZaqService.h"
#include "test/support/FileRoad.h"

DEFINE_uint64(rate, 100, "lines a second, each written on its own");
DEFINE_double(seconds, 60, "how long the writer writes");
DEFINE_double(skip_seconds, 2, "the lines of the first seconds are left out of the figures");
DEFINE_uint64(padding, 100, "padding bytes of a line (about 130 bytes a line)");
DEFINE_string(agent_settings, "", "name=value,... added to the agent's configuration file (numbers, as flags)");
DEFINE_string(agent_cpus, "", "cores of the agent, as taskset takes them; empty: those of this program");
DEFINE_string(own_cpus, "", "cores of the writer and the service; empty: those of this program");
DEFINE_double(settle_seconds, 60, "how long to wait after writing for the last lines");
DEFINE_uint64(exactly_once, 0, "the input's \"EnableExactlyOnce\" (slots); 0: the default mode");
DEFINE_uint64(answer_latency_ms, 0, "every answer of the service goes out this many milliseconds after the request "
                                    "arrived");

namespace ferrow {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A core list such as "0-2,5"; false when it names none or does not parse.
bool ParseCpus(const std::string& text, cpu_set_t& set) {
    CPU_ZERO(&set);
    std::istringstream parts(text);
    bool any = false;
    for (std::string part; std::getline(parts, part, ',');) {
        const size_t dash = part.find('-');
        char* end = nullptr;
        const long from = std::strtol(part.c_str(), &end, 10);
        const long to = dash == std::string::npos ? from : std::strtol(part.c_str() + dash + 1, &end, 10);
        if (part.empty() || from < 0 || to < from || to >= CPU_SETSIZE) {
            return false;
        }
        for (long cpu = from; cpu <= to; ++cpu) {
            CPU_SET(static_cast<int>(cpu), &set);
            any = true;
        }
    }
    return any;
}

// Moves the calling thread, and what it starts from now on, to `cpus` (empty: stays).
bool PinTo(const std::string& cpus) {
    cpu_set_t set;
    if (cpus.empty()) {
        return true;
    }
    if (!ParseCpus(cpus, set) || sched_setaffinity(0, sizeof(set), &set) != 0) {
        std::cerr << "cannot run on cores " << cpus << std::endl;
        return false;
    }
    return true;
}

// The delays of the lines' first arrivals, noted by the service's thread.
class Arrivals {
public:
    explicit Arrivals(uint64_t lines) : mDelayNs(lines, -1) {}

    void Take(const test::ZaqRequest& request) {
        const int64_t now = NowNs();
        std::lock_guard<std::mutex> lock(mMutex);
        uint64_t lines = 0;
        for (const auto& group : request.groups) {
            lines += static_cast<uint64_t>(group.logs_size());
            for (const auto& log : group.logs()) {
                for (const auto& content : log.contents()) {
                    uint64_t n = 0;
                    long long stamp = 0;
                    if (content.key() != "content"
                        || std::sscanf(content.value().c_str(), "lat %lu %lld", &n, &stamp) != 2 || n >= mDelayNs.size()) {
                        continue;
                    }
                    if (mDelayNs[n] < 0) {
                        mDelayNs[n] = now - stamp;
                        ++mArrived;
                    }
                }
            }
        }
        mLargestRequest = std::max(mLargestRequest, lines);
    }
    // The most lines one request carried.
    uint64_t LargestRequest() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLargestRequest;
    }
    uint64_t Arrived() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mArrived;
    }
    // The delays of lines [from, to) that arrived, in milliseconds, sorted.
    std::vector<double> DelaysMs(uint64_t from, uint64_t to) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<double> delays;
        for (uint64_t n = from; n < to && n < mDelayNs.size(); ++n) {
            if (mDelayNs[n] >= 0) {
                delays.push_back(static_cast<double>(mDelayNs[n]) / 1e6);
            }
        }
        std::sort(delays.begin(), delays.end());
        return delays;
    }

private:
    mutable std::mutex mMutex;
    std::vector<int64_t> mDelayNs;
    uint64_t mArrived = 0;
    uint64_t mLargestRequest = 0;
};

double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) {
        return 0;
    }
    const auto at = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

int Run() {
    const auto lines = static_cast<uint64_t>(FLAGS_seconds * static_cast<double>(FLAGS_rate));
    test::FileRoadAgent agent;
    // The pipeline of a user who names only the file and the service.
    const std::string config = agent.Dir().Write(
        "quenlo_config.json",
        R"({"ferrow_sys_conf_dir": ")" + agent.Dir().File("sys") + R"(", "default_access_key_id": ")"
            + test::kFakeZaqAccessKeyId + R"(", "default_access_key": ")" + test::kFakeZaqAccessKeySecret + "\""
            + test::AgentSettingMembers(FLAGS_agent_settings) + "}");
    chmod(config.c_str(), 0600);
    agent.Dir().Write("sys/config/local/app.json",
                      R"({"inputs": [{"Type": "input_file", "FilePaths": [")" + agent.Logs()
                          + R"(/*.log"])"
                          + (FLAGS_exactly_once > 0 ? R"(, "EnableExactlyOnce": )" + std::to_string(FLAGS_exactly_once)
                                                    : std::string())
                          + R"(}], "flushers": [{"Type": "flusher_zaq", "Project": ")" + test::kFakeZaqProject
                          + R"(", "Logstore": "latency", "Endpoint": "zaq.test", "CompressType": "lz4"}]})");
    std::filesystem::create_directories(agent.Logs());
    if (!PinTo(FLAGS_agent_cpus)) {
        return 1;
    }
    const ::testing::AssertionResult started = agent.Start({"--ferrow_mode=true"});
    if (!started || !PinTo(FLAGS_own_cpus)) {
        std::cerr << "cannot start the agent: " << test::MessageEnding(started.message()) << std::endl;
        return 1;
    }
    if (!test::WaitUntil([&] { return test::LoggedBy(agent.LogSinceStart(), agent.Pid(), "file server:started"); },
                         test::kRoadTimeout)) {
        std::cerr << "no file server; log:\n" << test::MessageEnding(agent.Log()) << std::endl;
        return 1;
    }
    Arrivals arrivals(lines);
    test::FakeZaqService::Options options;
    options.keepRecords = false;
    options.keepRequests = false;
    options.answerLatency = std::chrono::milliseconds(FLAGS_answer_latency_ms);
    test::FakeZaqService service(options);
    service.SetHandler([&arrivals](const test::ZaqRequest& request) -> std::optional<test::ZaqAnswer> {
        arrivals.Take(request);
        return std::nullopt;
    });

    const int fd = open((agent.Logs() + "/app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cerr << "cannot write app.log" << std::endl;
        return 1;
    }
    const std::string padding(FLAGS_padding, 'x');
    const auto start = Clock::now();
    const auto spacing = std::chrono::duration<double>(1.0 / static_cast<double>(FLAGS_rate));
    char line[64];
    for (uint64_t n = 0; n < lines; ++n) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(spacing * n));
        const int head = std::snprintf(line, sizeof(line), "lat %lu %lld ", n, static_cast<long long>(NowNs()));
        const std::string text = std::string(line, static_cast<size_t>(head)) + padding + "\n";
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::cerr << "cannot write app.log" << std::endl;
            return 1;
        }
    }
    close(fd);
    test::WaitUntil([&] { return arrivals.Arrived() == lines; },
                    std::chrono::milliseconds(static_cast<int64_t>(FLAGS_settle_seconds * 1000)));
    const size_t requests = service.GetTotals().requests;
    const ::testing::AssertionResult stopped = agent.StopCleanly();
    const auto skipped = static_cast<uint64_t>(FLAGS_skip_seconds * static_cast<double>(FLAGS_rate));
    const std::vector<double> delays = arrivals.DelaysMs(skipped, lines);
    std::cout << "{\"rate\":" << FLAGS_rate << ",\"seconds\":" << FLAGS_seconds << ",\"agent_settings\":\""
              << FLAGS_agent_settings << "\",\"exactly_once\":" << FLAGS_exactly_once
              << ",\"answer_latency_ms\":" << FLAGS_answer_latency_ms << ",\"requests\":" << requests
              << ",\"largest_request_lines\":" << arrivals.LargestRequest()
              << ",\"written\":" << lines << ",\"arrived\":" << arrivals.Arrived()
              << ",\"measured\":" << delays.size() << ",\"p50_ms\":" << Quantile(delays, 0.5)
              << ",\"p99_ms\":" << Quantile(delays, 0.99) << ",\"max_ms\":" << (delays.empty() ? 0 : delays.back())
              << ",\"min_ms\":" << (delays.empty() ? 0 : delays.front())
              << ",\"stop_ok\":" << (stopped ? "true" : "false") << "}" << std::endl;
    return arrivals.Arrived() == lines && stopped ? 0 : 1;
}

} // namespace
} // namespace ferrow

int main(int argc, char** argv) {
    gflags::SetUsageMessage("how late each line of one file reaches the log service; prints one JSON line");
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    if (FLAGS_rate == 0 || FLAGS_seconds <= 0) {
        std::cerr << "--rate and --seconds must be above 0" << std::endl;
        return 2;
    }
    if (!ferrow::test::EnterFakeZaqNetwork()) {
        return 1;
    }
    return ferrow::Run();
}
