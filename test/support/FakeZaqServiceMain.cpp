// fake_zaq_service: the fake log service as a program of its own, for runs of the
// agent as a whole (the end-to-end benchmark). It serves until SIGTERM or SIGINT and
// then prints its totals as one JSON line.
//
//   fake_zaq_service [--port N] [--plain] [--endpoint NAME] [--count-only]
//                    [--access-key-id ID --access-key SECRET]
//                    [--cert FILE --key FILE | --ca-out FILE] [--status FILE]
//                    [--bodies FILE] [--records FILE] [--expect FILE]
//                    [--capacity LINES_PER_SECOND]
//
// With --status it also writes the totals line to FILE every second (replacing it
// whole), for scripts that wait until everything sent has been counted. With --bodies
// it appends every recorded body, as it arrived, to FILE (FakeZaqService::Options).
// With --records it appends every recorded log to FILE as one JSON line (its project,
// logstore, contents and the group's tags), every second and at the end, for scripts
// that check what arrived without reading the wire format.
// With --capacity it works through the requests one after another at that many lines a
// second: each is recorded as it arrives and answered when its turn is over.
// With --expect it reads the "content" of every log as a line of NumberedLogWriter's
// form into a LineLedger and counts "numbered" and "corrupted" lines; at the end it
// compares them with FILE ("<file> <lines>" a line, read then) and adds the lines that
// never arrived ("missing") and those that arrived more than once or were never written
// ("extra").
//
// Without a certificate it makes a CA of its own, issues "*." + endpoint from it and
// writes the CA's PEM to the --ca-out file for the client to trust.
#include <json/json.h>
#include <signal.h>

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "test/support/FakeZaqService.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LineLedger.h"
#include "test/support/TempDir.h"

namespace {

int Usage(const std::string& problem) {
    std::cerr << "fake_zaq_service: " << problem << "\n"
              << "usage: fake_zaq_service [--port N] [--plain] [--endpoint NAME] [--count-only]\n"
              << "       [--access-key-id ID --access-key SECRET] [--cert FILE --key FILE | --ca-out FILE]\n"
              << "       [--status FILE] [--bodies FILE] [--records FILE] [--expect FILE]\n"
              << "       [--capacity LINES_PER_SECOND]\n";
    return 2;
}

// The records taken from the service since the last call, a JSON line per log.
void AppendRecords(ferrow::test::FakeZaqService& service, const std::string& path) {
    const std::vector<ferrow::test::ZaqRecord> records = service.TakeRecords();
    if (records.empty()) {
        return;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::ofstream out(path, std::ios::app);
    for (const ferrow::test::ZaqRecord& record : records) {
        Json::Value tags(Json::objectValue);
        for (const auto& tag : record.group.logtags()) {
            tags[tag.key()] = tag.value();
        }
        for (const auto& log : record.group.logs()) {
            Json::Value line(Json::objectValue);
            line["api"] = record.api;
            line["project"] = record.project;
            line["logstore"] = record.logstore;
            line["tags"] = tags;
            Json::Value& contents = line["contents"] = Json::Value(Json::objectValue);
            for (const auto& content : log.contents()) {
                contents[content.key()] = content.value();
            }
            out << Json::writeString(builder, line) << "\n";
        }
    }
}

// The ledger against the writer's expectation: (missing, extra), or false when the
// file cannot be read.
bool Compare(const ferrow::test::LineLedger& ledger, const std::string& expectFile, uint64_t& missing, uint64_t& extra) {
    std::ifstream in(expectFile);
    std::string file;
    uint64_t lines = 0;
    uint64_t arrived = 0;
    missing = 0;
    while (in >> file >> lines) {
        for (uint64_t n = ledger.FirstNotArrived(file, 0, lines); n < lines; n = ledger.FirstNotArrived(file, n + 1, lines)) {
            ++missing;
        }
        arrived += lines;
    }
    if (!in.eof()) {
        return false;
    }
    arrived -= missing;
    extra = ledger.Received() - arrived;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    using ferrow::test::FakeZaqService;
    FakeZaqService::Options options;
    std::string keyId = ferrow::test::kFakeZaqAccessKeyId;
    std::string keySecret = ferrow::test::kFakeZaqAccessKeySecret;
    std::string certFile;
    std::string keyFile;
    std::string caOut;
    std::string statusFile;
    std::string recordsFile;
    std::string expectFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--plain") {
            options.tls = false;
        } else if (arg == "--count-only") {
            options.keepRecords = false;
        } else if (arg == "--port" && value(text)) {
            options.port = static_cast<uint16_t>(std::stoi(text));
        } else if (arg == "--endpoint" && value(options.endpoint)) {
        } else if (arg == "--access-key-id" && value(keyId)) {
        } else if (arg == "--access-key" && value(keySecret)) {
        } else if (arg == "--cert" && value(certFile)) {
        } else if (arg == "--key" && value(keyFile)) {
        } else if (arg == "--ca-out" && value(caOut)) {
        } else if (arg == "--status" && value(statusFile)) {
        } else if (arg == "--bodies" && value(options.bodiesFile)) {
        } else if (arg == "--records" && value(recordsFile)) {
        } else if (arg == "--expect" && value(expectFile)) {
        } else if (arg == "--capacity" && value(text)) {
            char* end = nullptr;
            options.capacityLinesPerSecond = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !(options.capacityLinesPerSecond >= 0)) {
                return Usage("--capacity takes a number of lines a second");
            }
        } else {
            return Usage("unknown or incomplete argument " + arg);
        }
    }
    if (certFile.empty() != keyFile.empty()) {
        return Usage("--cert and --key go together");
    }
    options.keys = {{keyId, keySecret}};
    auto ledger = std::make_shared<ferrow::test::LineLedger>();
    if (!expectFile.empty()) {
        options.onGroup = [ledger](const zaq_logs::LogGroup& group) {
            for (const auto& log : group.logs()) {
                for (const auto& content : log.contents()) {
                    if (content.key() == "content") {
                        ledger->AddLine(content.value());
                    }
                }
            }
        };
    }
    if (!certFile.empty()) {
        options.certificate = ferrow::test::TlsFiles{certFile, keyFile};
    } else if (options.tls && !caOut.empty()) {
        std::filesystem::copy_file(
            ferrow::test::IsolatedNetworkCa().CaFile(), caOut, std::filesystem::copy_options::overwrite_existing);
    }

    // The server's thread inherits the mask, so the signals reach sigwait only.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        FakeZaqService service(options);
        std::cout << "listening on 127.0.0.1:" << service.Port() << std::endl;
        auto totalsLine = [&service, &ledger, &expectFile](const std::string& verdict) {
            const FakeZaqService::Totals totals = service.GetTotals();
            const std::string numbered = expectFile.empty()
                ? std::string()
                : ",\"numbered\":" + std::to_string(ledger->Received()) + ",\"corrupted\":"
                    + std::to_string(ledger->Corrupted()) + verdict;
            std::string exchanges;
            for (const auto& [group, count] : service.KeyExchanges()) {
                exchanges += (exchanges.empty() ? "\"" : ",\"") + group + "\":" + std::to_string(count);
            }
            return "{\"requests\":" + std::to_string(totals.requests) + ",\"recorded_requests\":"
                + std::to_string(totals.recordedRequests) + ",\"groups\":" + std::to_string(totals.groups)
                + ",\"logs\":" + std::to_string(totals.logs) + ",\"raw_bytes\":" + std::to_string(totals.rawBytes)
                + ",\"bad_signatures\":" + std::to_string(totals.badSignatures) + ",\"duplicates\":"
                + std::to_string(totals.duplicates) + ",\"rejected\":" + std::to_string(totals.rejected)
                + ",\"connections\":" + std::to_string(service.AcceptedConnections()) + ",\"resumed\":"
                + std::to_string(service.ResumedHandshakes()) + ",\"key_exchanges\":{" + exchanges + "}" + numbered
                + "}";
        };
        // The records go out before the totals that count them.
        auto writeStatus = [&](const std::string& line) {
            if (!recordsFile.empty()) {
                AppendRecords(service, recordsFile);
            }
            if (!statusFile.empty()) {
                ferrow::test::ReplaceFile(statusFile, line + "\n");
            }
        };
        const timespec second{1, 0};
        while (sigtimedwait(&stopSignals, nullptr, &second) < 0) {
            writeStatus(totalsLine(""));
        }
        service.Stop();
        std::string verdict;
        uint64_t missing = 0;
        uint64_t extra = 0;
        if (!expectFile.empty()) {
            if (!Compare(*ledger, expectFile, missing, extra)) {
                std::cerr << "fake_zaq_service: cannot read " << expectFile << std::endl;
                return 1;
            }
            verdict = ",\"missing\":" + std::to_string(missing) + ",\"extra\":" + std::to_string(extra);
        }
        const std::string last = totalsLine(verdict);
        writeStatus(last);
        std::cout << last << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "fake_zaq_service: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
