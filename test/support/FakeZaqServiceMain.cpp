// fake_zaq_service: the fake log service as a program of its own, for runs of the
// agent as a whole (the end-to-end benchmark). It serves until SIGTERM or SIGINT and
// then prints its totals as one JSON line.
//
//   fake_zaq_service [--port N] [--plain] [--endpoint NAME] [--count-only]
//                    [--access-key-id ID --access-key SECRET]
//                    [--cert FILE --key FILE | --ca-out FILE] [--status FILE]
//                    [--bodies FILE] [--records FILE]
//
// With --status it also writes the totals line to FILE every second (replacing it
// whole), for scripts that wait until everything sent has been counted. With --bodies
// it appends every recorded body, as it arrived, to FILE (FakeZaqService::Options).
// With --records it appends every recorded log to FILE as one JSON line (its project,
// logstore, contents and the group's tags), every second and at the end, for scripts
// that check what arrived without reading the wire format.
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
#include <string>

#include "test/support/FakeZaqService.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/TempDir.h"

namespace {

int Usage(const std::string& problem) {
    std::cerr << "fake_zaq_service: " << problem << "\n"
              << "usage: fake_zaq_service [--port N] [--plain] [--endpoint NAME] [--count-only]\n"
              << "       [--access-key-id ID --access-key SECRET] [--cert FILE --key FILE | --ca-out FILE]\n"
              << "       [--status FILE] [--bodies FILE] [--records FILE]\n";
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
        } else {
            return Usage("unknown or incomplete argument " + arg);
        }
    }
    if (certFile.empty() != keyFile.empty()) {
        return Usage("--cert and --key go together");
    }
    options.keys = {{keyId, keySecret}};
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
        auto totalsLine = [&service] {
            const FakeZaqService::Totals totals = service.GetTotals();
            return "{\"requests\":" + std::to_string(totals.requests) + ",\"recorded_requests\":"
                + std::to_string(totals.recordedRequests) + ",\"groups\":" + std::to_string(totals.groups)
                + ",\"logs\":" + std::to_string(totals.logs) + ",\"raw_bytes\":" + std::to_string(totals.rawBytes)
                + ",\"bad_signatures\":" + std::to_string(totals.badSignatures) + ",\"duplicates\":"
                + std::to_string(totals.duplicates) + ",\"rejected\":" + std::to_string(totals.rejected) + "}";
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
            writeStatus(totalsLine());
        }
        service.Stop();
        const std::string last = totalsLine();
        writeStatus(last);
        std::cout << last << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "fake_zaq_service: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
