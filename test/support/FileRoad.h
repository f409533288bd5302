// The built agent collecting log files into the fake log service, for the end-to-end
// tests and the fault runs: the pipeline "input_file" -> (optionally)
// "processor_parse_regex_native" -> "flusher_zaq" in the agent's local configuration
// directory (FileRoadAgent), what the service accepted read back into a LineLedger
// (Delivery), the service's answers changed while the agent runs (Weather), and the
// agent's checkpoint file. Header-only: its users depend on the `quenlo` target.
#pragma once

#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/AgentRun.h"
#include "test/support/FakeZaqService.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LineLedger.h"
#include "test/support/NumberedLogWriter.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

// Deliveries wait on conditions only; sanitizers and emulation are 5 to 20 times
// slower, and a retried item waits up to 30 s of back-off.
inline constexpr std::chrono::milliseconds kRoadTimeout = std::chrono::seconds(300);
inline constexpr char kRoadLogstore[] = "files";
inline constexpr size_t kRoadPadding = 32;
// Every record of the writer, split into the fields the pipeline's regex names.
inline constexpr char kRoadRecordRegex[] = R"((\\S+) (\\d+) (x+)([\\s\\S]*))";

// What the pipeline does beside reading and sending.
struct Road {
    // A start pattern groups each record with its continuation lines.
    bool multiline = true;
    // How long the reader holds back the file's last record ("FlushTimeoutSecs"): a
    // record ends only where the next one starts.
    unsigned flushTimeoutSecs = 1;
    // The regex processor splits each record into its fields.
    bool parse = true;
    // "EnableExactlyOnce"; 0: the default mode.
    unsigned exactlyOnce = 0;
    // The agent may keep unsent data at exit.
    bool encryptionKey = true;
    std::string compress = "lz4";
    // The padding of every record.
    size_t padding = kRoadPadding;
    // Further members of the agent configuration, each starting with ", ".
    std::string agentExtra;
};

// One log group's share of one file, and its place in the sequence of its reader.
struct Share {
    std::string prefix;
    uint64_t sequence = 0;
    std::vector<uint64_t> numbers;
};

// Reads what the service accepted, as it arrives: the records into a ledger, and per
// file the log groups' places, paths and topics, and every malformed log. With
// `forget`, it takes the records from the service, which forgets them, and keeps no
// log group's place (OutOfOrder counts nothing): a long run's memory stays bounded.
class Delivery {
public:
    Delivery(FakeZaqService& service, const Road& road, bool forget = false)
        : mService(service), mParse(road.parse), mForget(forget), mPadding(road.padding, 'x') {}

    void Sync() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mService.RecordCount() == mSeen) {
            return;
        }
        const std::vector<ZaqRecord> records = mForget ? mService.TakeRecords() : mService.RecordsFrom(mSeen);
        mSeen += records.size();
        for (const ZaqRecord& record : records) {
            Add(record);
        }
    }

    LineLedger::FileCounts Count(const NumberedLogWriter& writer, size_t index) {
        Sync();
        return mLedger.Count(writer, index);
    }
    // Every number the writer wrote to file `index` arrived, once or more, but those
    // its rotations lost by their method.
    bool Complete(const NumberedLogWriter& writer, size_t index) {
        Sync();
        return mLedger.Missing(writer, index) == 0;
    }
    // The numbers of file `index` that never arrived, but those its rotations lost by
    // their method.
    std::vector<uint64_t> MissingNumbers(const NumberedLogWriter& writer, size_t index) {
        Sync();
        std::vector<uint64_t> missing;
        for (uint64_t n = 0; n < writer.Written(index); ++n) {
            if (mLedger.Times(writer.Name(index), n) == 0 && writer.LostByRotation(index).count(n) == 0) {
                missing.push_back(n);
            }
        }
        return missing;
    }
    // The first numbers below `end` of `file` that never arrived, as text.
    std::string Missing(const std::string& file, uint64_t end) {
        Sync();
        std::string text;
        size_t listed = 0;
        for (uint64_t n = 0; n < end && listed < 20; ++n) {
            if (mLedger.Times(file, n) == 0) {
                text += " " + std::to_string(n);
                ++listed;
            }
        }
        return text.empty() ? std::string(" none") : text;
    }
    // As Complete, for the numbers [first, end).
    bool Has(const std::string& file, uint64_t first, uint64_t end) {
        Sync();
        for (uint64_t n = first; n < end; ++n) {
            if (mLedger.Times(file, n) == 0) {
                return false;
            }
        }
        return true;
    }
    // How often number `n` of `file` arrived.
    uint32_t Times(const std::string& file, uint64_t n) {
        Sync();
        return mLedger.Times(file, n);
    }
    // The first number in [from, end) of `file` that never arrived, or `end`.
    uint64_t FirstNotArrived(const std::string& file, uint64_t from, uint64_t end) {
        Sync();
        return mLedger.FirstNotArrived(file, from, end);
    }
    uint64_t Corrupted() {
        Sync();
        return mLedger.Corrupted();
    }
    // Called with the file and number of every record as it is taken in, under the
    // Delivery's lock: it must not call the Delivery.
    void OnArrival(std::function<void(const std::string& file, uint64_t number)> observer) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOnArrival = std::move(observer);
    }

    // Records of `file` that come before an earlier number within a log group or along
    // one reader's pack-id sequence.
    uint64_t OutOfOrder(const std::string& file) {
        Sync();
        std::lock_guard<std::mutex> lock(mMutex);
        std::map<std::string, std::vector<const Share*>> byReader;
        for (const Share& share : mShares[file]) {
            byReader[share.prefix].push_back(&share);
        }
        uint64_t outOfOrder = 0;
        for (auto& [prefix, shares] : byReader) {
            std::sort(shares.begin(), shares.end(), [](const Share* a, const Share* b) {
                return a->sequence < b->sequence;
            });
            int64_t last = -1;
            for (const Share* share : shares) {
                for (uint64_t n : share->numbers) {
                    outOfOrder += static_cast<int64_t>(n) <= last ? 1 : 0;
                    last = static_cast<int64_t>(n);
                }
            }
        }
        return outOfOrder;
    }
    std::set<std::string> Paths(const std::string& file) {
        Sync();
        std::lock_guard<std::mutex> lock(mMutex);
        return mPaths[file];
    }
    std::set<std::string> Topics(const std::string& file) {
        Sync();
        std::lock_guard<std::mutex> lock(mMutex);
        return mTopics[file];
    }
    std::vector<std::string> Problems() {
        Sync();
        std::lock_guard<std::mutex> lock(mMutex);
        return mProblems;
    }

private:
    void Add(const ZaqRecord& record) {
        if (record.api != "logstore" || record.project != kFakeZaqProject || record.logstore != kRoadLogstore) {
            mProblems.push_back("sent to " + record.api + " " + record.project + "/" + record.logstore);
        }
        std::string packId;
        std::string path;
        for (const auto& tag : record.group.logtags()) {
            if (tag.key() == "__pack_id__") {
                packId = tag.value();
            } else if (tag.key() == "__path__") {
                path = tag.value();
            }
        }
        const size_t dash = packId.find('-');
        if (dash == std::string::npos) {
            mProblems.push_back("no pack id: " + packId);
            return;
        }
        const std::string prefix = packId.substr(0, dash);
        const uint64_t sequence = std::strtoull(packId.c_str() + dash + 1, nullptr, 16);
        std::map<std::string, Share> shares;
        for (const auto& log : record.group.logs()) {
            std::string file;
            uint64_t number = 0;
            std::string text;
            if (!Record(log, file, number, text)) {
                continue;
            }
            shares[file].numbers.push_back(number);
            mLedger.AddText(text);
            if (mOnArrival) {
                mOnArrival(file, number);
            }
        }
        for (auto& [file, share] : shares) {
            share.prefix = prefix;
            share.sequence = sequence;
            if (!mForget) {
                mShares[file].push_back(std::move(share));
            }
            mPaths[file].insert(path);
            mTopics[file].insert(record.group.topic());
        }
    }

    // One log as the writer's record text, with its file and number.
    bool Record(const zaq_logs::Log& log, std::string& file, uint64_t& number, std::string& text) {
        std::map<std::string, std::string> contents;
        for (const auto& content : log.contents()) {
            if (!contents.emplace(content.key(), content.value()).second) {
                mProblems.push_back("key twice: " + content.key());
            }
        }
        if (mParse) {
            const std::set<std::string> keys = {"file", "number", "padding", "more"};
            for (const auto& [key, value] : contents) {
                if (keys.count(key) == 0) {
                    mProblems.push_back("unexpected key " + key + ": " + value.substr(0, 100));
                    return false;
                }
            }
            if (contents.size() != keys.size() || contents["padding"] != mPadding) {
                mProblems.push_back("fields of " + contents["file"] + " " + contents["number"]);
                return false;
            }
            file = contents["file"];
            number = std::strtoull(contents["number"].c_str(), nullptr, 10);
            text = file + " " + contents["number"] + " " + contents["padding"] + contents["more"];
            return true;
        }
        if (contents.size() != 1 || contents.count("content") == 0) {
            mProblems.push_back("contents of a log: " + std::to_string(contents.size()));
            return false;
        }
        text = contents["content"];
        std::istringstream words(text);
        if (!(words >> file >> number)) {
            mProblems.push_back("not a record: " + text.substr(0, 100));
            return false;
        }
        return true;
    }

    FakeZaqService& mService;
    const bool mParse;
    const bool mForget;
    const std::string mPadding;
    std::mutex mMutex;
    size_t mSeen = 0;
    LineLedger mLedger;
    std::map<std::string, std::vector<Share>> mShares;
    std::map<std::string, std::set<std::string>> mPaths;
    std::map<std::string, std::set<std::string>> mTopics;
    std::vector<std::string> mProblems;
    std::function<void(const std::string&, uint64_t)> mOnArrival;
};

// Answers of the service that a test changes while the agent runs; shared with the
// service's thread, which may outlive a failed test's body.
struct Weather {
    enum class Kind { Fine, Down, Stall, Slow };
    std::atomic<Kind> kind{Kind::Fine};
    // Requests 0, 3 and 6 of every ten are answered "ShardWriteQuotaExceed", whatever
    // the kind.
    std::atomic<bool> quota{false};
    std::atomic<uint64_t> answered{0};
    // How long a slow answer takes.
    std::chrono::milliseconds slowDelay{1500};

    std::optional<ZaqAnswer> Answer() {
        const uint64_t tenth = answered++ % 10;
        if (quota.load() && (tenth == 0 || tenth == 3 || tenth == 6)) {
            return ZaqAnswer::Error(403, "ShardWriteQuotaExceed", "shard write quota exceeded");
        }
        switch (kind.load()) {
            case Kind::Fine:
                return std::nullopt;
            case Kind::Down:
                return ZaqAnswer::Error(503, "ServerBusy", "down for a while");
            case Kind::Stall: {
                ZaqAnswer answer;
                answer.fault = ZaqAnswer::Fault::Stall;
                return answer;
            }
            case Kind::Slow: {
                // Recorded on arrival, answered later: a kill in between leaves a range
                // the service has and the agent has not seen committed.
                ZaqAnswer answer;
                answer.delay = slowDelay;
                answer.recordFirst = true;
                return answer;
            }
        }
        return std::nullopt;
    }
};

// The byte offset at which each record of file `index` starts, and the file's end.
inline std::vector<uint64_t> RecordOffsets(const NumberedLogWriter& writer, size_t index) {
    std::vector<uint64_t> offsets;
    uint64_t offset = 0;
    for (uint64_t n = 0; n < writer.Written(index); ++n) {
        offsets.push_back(offset);
        offset += writer.Record(index, n).size();
    }
    offsets.push_back(offset);
    return offsets;
}

// One file's entry of the agent's checkpoint file.
struct CheckpointEntry {
    std::string fileName;
    std::string realFileName;
    uint64_t dev = 0;
    uint64_t inode = 0;
    uint64_t offset = 0;
    // The signature of the file's head: the hash of its first `sigSize` bytes.
    uint64_t sigHash = 0;
    uint32_t sigSize = 0;
};

// The entries of the checkpoint file; none when it cannot be read.
inline std::vector<CheckpointEntry> CheckpointEntries(const std::string& path) {
    std::vector<CheckpointEntry> entries;
    Json::Value root;
    std::istringstream in(ReadAll(path));
    Json::CharReaderBuilder builder;
    std::string error;
    if (!Json::parseFromStream(builder, in, &root, &error) || !root.isObject() || !root["check_point"].isObject()) {
        return entries;
    }
    for (const Json::Value& entry : root["check_point"]) {
        entries.push_back({entry["file_name"].asString(),
                           entry["real_file_name"].asString(),
                           entry["dev"].asUInt64(),
                           entry["inode"].asUInt64(),
                           std::strtoull(entry["offset"].asString().c_str(), nullptr, 10),
                           entry["sig_hash"].asUInt64(),
                           entry["sig_size"].asUInt()});
    }
    return entries;
}

// The offsets of the checkpoint file by file path; empty when it cannot be read.
inline std::map<std::string, uint64_t> CheckpointOffsets(const std::string& path) {
    std::map<std::string, uint64_t> offsets;
    for (const CheckpointEntry& entry : CheckpointEntries(path)) {
        offsets[entry.fileName] = entry.offset;
    }
    return offsets;
}

// The agent in the compatibility layout: its configuration file (mode 0600: it holds
// the access key and the buffer key) and the pipeline file in its local configuration
// directory; the log files in "logs/".
class FileRoadAgent : public AgentRun {
public:
    FileRoadAgent() : AgentRun("harvane.LOG") {}

    void WriteConfiguration(const Road& road) {
        std::filesystem::create_directories(Logs());
        const std::string agentConfig = Dir().Write(
            "quenlo_config.json",
            R"({"ferrow_sys_conf_dir": ")" + Dir().File("sys") + R"(", "default_access_key_id": ")"
                + kFakeZaqAccessKeyId + R"(", "default_access_key": ")" + kFakeZaqAccessKeySecret + "\""
                + (road.encryptionKey ? std::string(R"(, "file_encryption_key": ")") + kFileEncryptionKey + "\"" : "")
                + road.agentExtra + "}");
        chmod(agentConfig.c_str(), 0600);
        std::string input = R"({"Type": "input_file", "FilePaths": [")" + Logs() + R"(/*.log"], "FlushTimeoutSecs": )"
            + std::to_string(road.flushTimeoutSecs);
        if (road.multiline) {
            input += R"(, "Multiline": {"StartPattern": "\\S+ \\d+ x+"})";
        }
        if (road.exactlyOnce > 0) {
            input += R"(, "EnableExactlyOnce": )" + std::to_string(road.exactlyOnce);
        }
        input += "}";
        std::string processors;
        if (road.parse) {
            processors = R"("processors": [{"Type": "processor_parse_regex_native", "SourceKey": "content",
                "Regex": ")" + std::string(kRoadRecordRegex) + R"(", "Keys": ["file", "number", "padding", "more"]}],)";
        }
        Dir().Write("sys/config/local/files.json",
                    R"({"global": {"TopicType": "filepath", "TopicFormat": ".*/(\\w+)\\.log"},
            "inputs": [)" + input + "], " + processors + R"(
            "flushers": [{"Type": "flusher_zaq", "Project": ")" + kFakeZaqProject + R"(", "Logstore": ")"
                        + kRoadLogstore + R"(", "Endpoint": "zaq.test", "CompressType": ")" + road.compress
                        + R"("}]})");
    }

    std::string Logs() const { return Dir().File("logs"); }
    std::string CheckpointFile() const { return Dir().File("checkpoint/ferrow_check_point"); }
    // The buffer files in the compatibility layout's buffer directory.
    std::vector<std::string> BufferFiles() const {
        std::vector<std::string> files;
        for (const std::string& name : FilesIn(Dir().File("checkpoint"))) {
            if (name.find("_buffer_file_") != std::string::npos) {
                files.push_back(name);
            }
        }
        return files;
    }

    // Open batches are flushed on every pass of the processing thread, not once a
    // second after a 3 s batch time-out: no case here is about how long a batch stays
    // open, and each waits for what it wrote to arrive, often many times over.
    // A request waits for its answer as long as a case waits for a delivery, not 15 s:
    // the fake answers one request at a time, under sanitizers on a loaded machine
    // often later, and still records a request whose sender gave up on it; sent
    // again, its logs would arrive twice without any fault of the agent.
    static std::vector<std::string> Flags() {
        const auto requestTimeout = std::chrono::duration_cast<std::chrono::seconds>(kRoadTimeout).count();
        return {"--ferrow_mode=true",
                "--batch_send_interval=0",
                "--default_flush_merged_buffer_interval=0",
                "--default_http_request_timeout_sec=" + std::to_string(requestTimeout)};
    }

    // Starts the agent and waits until its file server runs, which it starts after the
    // pipeline: files created from then on are read from their start, while a file
    // found already written when the directory is first watched is read from its tail.
    // `extra` flags come after the road's own and win over them.
    ::testing::AssertionResult StartReading(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> flags = Flags();
        flags.insert(flags.end(), extra.begin(), extra.end());
        ::testing::AssertionResult started = Start(flags);
        if (!started) {
            return started;
        }
        if (!WaitUntil([&] { return LoggedBy(LogSinceStart(), Pid(), "file server:started"); }, kRoadTimeout)) {
            return ::testing::AssertionFailure() << "no file server; log:\n" << Log();
        }
        return ::testing::AssertionSuccess();
    }
    // SIGTERM, and an exit with status 0.
    ::testing::AssertionResult StopCleanly() {
        const int status = Stop(SIGTERM);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << status << "\n" << Log();
    }
    ::testing::AssertionResult Kill() {
        const int status = Stop(SIGKILL);
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << status;
    }
};

// For the fault-run programs.
// A duration of fractional seconds, to the millisecond.
inline std::chrono::milliseconds FractionalSeconds(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// Settings given as "name=value,..." (numbers, as flags take them) as members of the
// agent's configuration object, each after a comma.
inline std::string AgentSettingMembers(const std::string& settings) {
    std::string members;
    std::istringstream each(settings);
    for (std::string setting; std::getline(each, setting, ',');) {
        const size_t equals = setting.find('=');
        if (equals != std::string::npos) {
            members += ", \"" + setting.substr(0, equals) + "\": " + setting.substr(equals + 1);
        }
    }
    return members;
}

// The last few lines of a failure's message, which ends with the agent's log.
inline std::string MessageEnding(const std::string& text) {
    constexpr size_t kKept = 3000;
    return text.size() <= kKept ? text : "..." + text.substr(text.size() - kKept);
}

// The isolated network in which "proj.zaq.test" is the fake service on 127.0.0.1, from
// a program's main before any thread starts; false, with why on stderr, when refused.
inline bool EnterFakeZaqNetwork() {
    IsolatedNetworkOptions options;
    options.hosts.push_back(kFakeZaqProjectHost);
    options.trustedCaFiles.push_back(IsolatedNetworkCa().CaFile());
    std::string whyNot;
    if (!EnterIsolatedNetwork(options, whyNot)) {
        std::cerr << "no isolated network: " << whyNot << std::endl;
        return false;
    }
    return true;
}

} // namespace ferrow::test
