// fake_prometheus: the operator service and N exporters as a program of its own, for
// runs of the agent as a whole (the end-to-end benchmarks). The operator lists the
// targets under the job; each exporter serves the same seeded exposition body. With
// fewer exporters than targets (--exporters), target i is exporter i mod E with a label
// "target" of its own, so that a hundred thousand targets need no hundred thousand
// servers. --etag gives the list an ETag (answered 304 while the agent names it).
//
//   fake_prometheus [--port N] [--job NAME] [--jobs N] [--targets N] [--exporters N]
//                   [--samples N] [--seed N] [--chunk BYTES] [--etag TEXT] [--status FILE]
//                   [--body FILE] [--dead-job NAME --dead-targets N] [--times FILE]
//
// With --body the exporters serve the text of FILE in place of the seeded samples (the
// status counts its sample lines). --jobs N lists the same targets under N jobs: NAME,
// NAME-2, ... NAME-N. --dead-job lists --dead-targets targets under a job of their own
// that all lead to one server that takes every connection and never answers (a dead
// node, a partitioned zone). --times writes, at the end, one line per target-list
// request ("list <job> <ms>") and per scrape of the exporters ("scrape <ms>"), with the
// wall-clock time it arrived in milliseconds, and "dead <connections>".
//
// SIGUSR1 makes the operator list no targets; SIGUSR2 adds one exporter to the targets of
// every job (with --times: "added <ms>" when it is listed, "new scrape <ms>" per scrape
// of it: how long a newly listed target waits; for lists of one exporter a target, as
// fewer exporters are dealt to the targets anew); SIGTERM or SIGINT ends it. Every second,
// and at the end, it writes {"scrapes":N,"samples_per_scrape":N,"targets_listed":B} to
// the status file (replacing it whole) and prints the last one to standard output.
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "test/support/ExpositionText.h"
#include "test/support/FakePrometheusOperator.h"
#include "test/support/TempDir.h"

namespace {

int Usage(const std::string& problem) {
    std::cerr << "fake_prometheus: " << problem << "\n"
              << "usage: fake_prometheus [--port N] [--job NAME] [--targets N] [--exporters N] [--samples N]\n"
              << "       [--seed N] [--chunk BYTES] [--etag TEXT] [--status FILE] [--body FILE]\n";
    return 2;
}

std::string TargetList(const std::vector<std::unique_ptr<ferrow::test::LoopbackHttpServer>>& exporters,
                       size_t targets) {
    std::string body = "[";
    for (size_t i = 0; i < targets; ++i) {
        const std::string address = "127.0.0.1:" + std::to_string(exporters[i % exporters.size()]->Port());
        body += body.size() > 1 ? "," : "";
        body += R"({"targets":[")" + address + R"("],"labels":{"__address__":")" + address + '"';
        if (exporters.size() < targets) {
            body += R"(,"target":")" + std::to_string(i) + '"';
        }
        body += "}}";
    }
    return body + "]";
}

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Arrival times, kept from the servers' threads.
struct Times {
    std::mutex mutex;
    std::vector<std::string> lines;
    void Add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(line));
    }
};

// The lines of an exposition text that are neither empty nor comments.
size_t SampleLines(const std::string& body) {
    size_t count = 0;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        if (end > start && body[start] != '#') {
            ++count;
        }
        start = end + 1;
    }
    return count;
}

void WriteStatus(const std::string& path, const std::string& line) {
    if (!path.empty()) {
        ferrow::test::ReplaceFile(path, line + "\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    using ferrow::test::HttpReply;
    using ferrow::test::LoopbackHttpServer;
    std::string job = "node";
    std::string status;
    std::string bodyFile;
    size_t targets = 1;
    size_t exporterCount = 0; // one per target
    std::string etag;
    size_t samples = 100;
    uint64_t seed = 1;
    size_t chunk = 0;
    int port = 0;
    size_t jobs = 1;
    std::string deadJob;
    size_t deadTargets = 0;
    std::string timesFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return Usage("unknown or incomplete argument " + arg);
        }
        const std::string value = argv[++i];
        try {
            if (arg == "--port") {
                port = std::stoi(value);
            } else if (arg == "--job") {
                job = value;
            } else if (arg == "--targets") {
                targets = std::stoul(value);
            } else if (arg == "--exporters") {
                exporterCount = std::stoul(value);
            } else if (arg == "--etag") {
                etag = value;
            } else if (arg == "--samples") {
                samples = std::stoul(value);
            } else if (arg == "--seed") {
                seed = std::stoull(value);
            } else if (arg == "--chunk") {
                chunk = std::stoul(value);
            } else if (arg == "--status") {
                status = value;
            } else if (arg == "--body") {
                bodyFile = value;
            } else if (arg == "--jobs") {
                jobs = std::max<size_t>(std::stoul(value), 1);
            } else if (arg == "--dead-job") {
                deadJob = value;
            } else if (arg == "--dead-targets") {
                deadTargets = std::stoul(value);
            } else if (arg == "--times") {
                timesFile = value;
            } else {
                return Usage("unknown argument " + arg);
            }
        } catch (const std::exception&) {
            return Usage("bad value of " + arg);
        }
    }

    // The servers' threads inherit the mask, so the signals reach sigtimedwait only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        // Samples that carry a time of their own are stamped within the minute before the
        // start, as a live exporter would stamp them: times years apart would make the
        // agent cut its requests at every jump.
        const auto nowMs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count());
        std::string body;
        if (bodyFile.empty()) {
            body = ferrow::test::MakeExpositionSamples(seed, samples, {nowMs - 60000, 60000}).body;
        } else {
            body = ferrow::test::ReadAll(bodyFile);
            samples = SampleLines(body);
        }
        HttpReply reply(200, {{"Content-Type", "text/plain; version=0.0.4"}}, body);
        if (chunk > 0) {
            reply.chunkSize = chunk;
        }
        if (exporterCount == 0 || exporterCount > targets) {
            exporterCount = targets;
        }
        Times times;
        std::vector<std::unique_ptr<LoopbackHttpServer>> exporters;
        for (size_t i = 0; i < exporterCount; ++i) {
            auto exporter = std::make_unique<LoopbackHttpServer>();
            exporter->KeepRequests(false);
            if (timesFile.empty()) {
                exporter->SetDefaultReply(reply);
            } else {
                exporter->SetHandler([&times, reply](const ferrow::test::RecordedRequest&) {
                    times.Add("scrape " + std::to_string(NowMs()));
                    return reply;
                });
            }
            exporters.push_back(std::move(exporter));
        }
        // Takes every connection and answers none.
        std::unique_ptr<LoopbackHttpServer> deadServer;
        if (!deadJob.empty()) {
            deadServer = std::make_unique<LoopbackHttpServer>();
            deadServer->KeepRequests(false);
            HttpReply never(200);
            never.holdUntil = [] { return false; };
            deadServer->SetDefaultReply(never);
        }
        ferrow::test::FakePrometheusOperator operatorService(static_cast<uint16_t>(port));
        operatorService.Server().KeepRequests(false);
        if (!timesFile.empty()) {
            operatorService.OnRequest([&times](const ferrow::test::RecordedRequest& request) {
                const std::string prefix = "/jobs/";
                if (request.target.compare(0, prefix.size(), prefix) == 0) {
                    const size_t end = request.target.find("/targets");
                    times.Add("list " + request.target.substr(prefix.size(), end - prefix.size()) + " "
                              + std::to_string(NowMs()));
                }
            });
        }
        const std::string list = TargetList(exporters, targets);
        std::vector<std::string> jobNames = {job};
        for (size_t k = 2; k <= jobs; ++k) {
            jobNames.push_back(job + "-" + std::to_string(k));
        }
        for (const std::string& name : jobNames) {
            operatorService.SetTargets(name, {list, etag});
        }
        if (deadServer) {
            std::vector<std::unique_ptr<LoopbackHttpServer>> one;
            one.push_back(std::move(deadServer));
            // One server for every dead target: a label of its own makes each a target.
            operatorService.SetTargets(deadJob, {TargetList(one, std::max<size_t>(deadTargets, 2)), ""});
            deadServer = std::move(one.front());
        }
        std::cout << "operator on 127.0.0.1:" << operatorService.Port() << std::endl;

        bool listed = true;
        auto line = [&] {
            size_t scrapes = 0;
            for (const auto& exporter : exporters) {
                scrapes += exporter->RequestCount();
            }
            return "{\"scrapes\":" + std::to_string(scrapes) + ",\"samples_per_scrape\":" + std::to_string(samples)
                + ",\"targets_listed\":" + (listed ? "true" : "false") + "}";
        };
        const timespec second{1, 0};
        while (true) {
            const int signal = sigtimedwait(&signals, nullptr, &second);
            if (signal == SIGUSR1) {
                listed = false;
                for (const std::string& name : jobNames) {
                    operatorService.SetTargets(name, {"[]", ""});
                }
            } else if (signal == SIGUSR2 && listed) {
                auto added = std::make_unique<LoopbackHttpServer>();
                added->KeepRequests(false);
                added->SetHandler([&times, reply](const ferrow::test::RecordedRequest&) {
                    times.Add("new scrape " + std::to_string(NowMs()));
                    return reply;
                });
                exporters.push_back(std::move(added));
                const std::string longer = TargetList(exporters, std::max(targets, exporters.size()));
                for (const std::string& name : jobNames) {
                    operatorService.SetTargets(name, {longer, etag});
                }
                times.Add("added " + std::to_string(NowMs()));
            } else if (signal == SIGTERM || signal == SIGINT) {
                break;
            }
            WriteStatus(status, line());
        }
        for (auto& exporter : exporters) {
            exporter->Stop();
        }
        const std::string last = line();
        WriteStatus(status, last);
        if (!timesFile.empty()) {
            std::ofstream out(timesFile);
            std::lock_guard<std::mutex> lock(times.mutex);
            for (const std::string& entry : times.lines) {
                out << entry << "\n";
            }
            if (deadServer) {
                out << "dead " << deadServer->AcceptedConnections() << "\n";
            }
        }
        if (deadServer) {
            deadServer->Stop();
        }
        std::cout << last << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "fake_prometheus: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
