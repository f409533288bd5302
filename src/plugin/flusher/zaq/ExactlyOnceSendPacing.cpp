/*
 * Hands out one limiter per project and logstore and carries what each has learnt from one process
 * life to the next in a text file. A request that finds no live pacer loads the file, once, into
 * sStartCaps, fills sCaps with halved copies and writes those back. A new pacer starts from
 * sStartCaps, and its listener later replaces its entry in sCaps and rewrites the file. sPacingMux
 * guards all of this state, so the helpers that touch it expect the caller to hold it.
 */
#include "plugin/flusher/zaq/ExactlyOnceSendPacing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_config/AppConfig.h"
#include "common/FileSystemUtil.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

std::mutex sPacingMux;
// Weak, so a pacer lives only as long as some caller holds it; an expired entry is replaced at the
// next request for its key.
std::unordered_map<std::string, std::weak_ptr<AnswerPacedLimiter>> sPacers;
std::string sCapsFile;
bool sCapsLoaded = false;
// The caps the last life reached, and those this life has told since.
ExactlyOnceSendCaps sStartCaps;
ExactlyOnceSendCaps sCaps;

std::string CapsFile() {
    if (!sCapsFile.empty()) {
        return sCapsFile;
    }
    const std::string dir = ParentPath(AppConfig::GetInstance()->GetCheckPointFilePath());
    return (dir.empty() ? std::string(".") : dir) + "/exactly_once_send_caps";
}

// Under sPacingMux, on the sink's thread: replaced whole, without a sync, which a hint
// for the next start does not need. A file that cannot be written leaves the next start
// at the caps it finds, or at the maximum.
void WriteCaps() {
    const std::string path = CapsFile();
    const std::string temporary = path + ".tmp";
    const std::string text = FormatExactlyOnceSendCaps(sCaps);
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    // A short write counts as a failure, and the rename follows only a full write and a good
    // close, so the old file stays in place until the new one is complete.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        LOG_DEBUG(sLogger, ("exactly once send caps not written", path)("errno", errno));
    }
}

// Under sPacingMux: the caps of the last life, and the file rewritten with them halved.
void LoadCaps() {
    if (sCapsLoaded) {
        return;
    }
    // Set before the read: a missing file is not tried again until SetExactlyOnceSendCapsFile
    // resets the flag.
    sCapsLoaded = true;
    std::string text;
    if (ReadFile(CapsFile(), text)) {
        sStartCaps = ParseExactlyOnceSendCaps(text);
    }
    sCaps = sStartCaps;
    for (auto& [key, memory] : sCaps) {
        // Over starts that hear no answer a cap of 9 becomes 4, 2 and then 1; the floor keeps 1
        // from becoming 0, which the parser would reject.
        memory.cap = std::max<uint32_t>(1, memory.cap / 2);
    }
    if (!sStartCaps.empty()) {
        WriteCaps();
    }
}

// A decimal number of at most `limit`, the whole of `text`.
bool ParseDecimal(std::string_view text, uint64_t limit, uint64_t& value) {
    value = 0;
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        // Tested before the multiplication, so that nothing overflows: with a limit of 255 and a
        // value of 25, the digit 5 passes (250 / 10 = 25) and the digit 6 fails (249 / 10 = 24).
        if (c < '0' || c > '9' || value > (limit - static_cast<uint64_t>(c - '0')) / 10) {
            return false;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

} // namespace

std::string FormatExactlyOnceSendCaps(const ExactlyOnceSendCaps& caps) {
    std::string text;
    for (const auto& [key, memory] : caps) {
        text += key + "\t" + std::to_string(memory.cap);
        std::string fastest;
        for (size_t sizeClass = 0; sizeClass < memory.fastest.size(); ++sizeClass) {
            // Size classes without an answer are left out. Answers of 12 ms in class 0 and 40 ms
            // in class 3 give "0:12,3:40"; with none at all the line ends after the cap.
            if (memory.fastest[sizeClass]) {
                fastest += (fastest.empty() ? "" : ",") + std::to_string(sizeClass) + ":"
                    + std::to_string(std::max<int64_t>(0, memory.fastest[sizeClass]->count()));
            }
        }
        if (!fastest.empty()) {
            const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                memory.windowStart.time_since_epoch());
            text += "\t" + std::to_string(std::max<int64_t>(0, since.count())) + "\t" + fastest;
        }
        text += "\n";
    }
    return text;
}

ExactlyOnceSendCaps ParseExactlyOnceSendCaps(const std::string& text) {
    ExactlyOnceSendCaps caps;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string_view> fields;
        for (std::string_view rest(line);;) {
            const size_t tab = rest.find('\t');
            fields.push_back(rest.substr(0, tab));
            if (tab == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(tab + 1);
        }
        uint64_t cap = 0;
        // A line with another number of fields, an empty key or a cap of 0 is skipped, and the
        // lines after it are still read.
        if ((fields.size() != 2 && fields.size() != 4) || fields[0].empty()
            || !ParseDecimal(fields[1], UINT32_MAX, cap) || cap == 0) {
            continue;
        }
        AnswerPacedLimiter::Memory memory;
        memory.cap = static_cast<uint32_t>(cap);
        if (fields.size() == 4) {
            // Fastests that cannot be read are dropped, the cap kept.
            uint64_t since = 0;
            bool read = ParseDecimal(fields[2], INT64_MAX, since);
            for (std::string_view rest = fields[3]; read;) {
                const size_t comma = rest.find(',');
                const std::string_view entry = rest.substr(0, comma);
                const size_t colon = entry.find(':');
                uint64_t sizeClass = 0;
                uint64_t ms = 0;
                read = colon != std::string_view::npos
                    && ParseDecimal(entry.substr(0, colon), AnswerPacedLimiter::kSizeClasses - 1, sizeClass)
                    && ParseDecimal(entry.substr(colon + 1), INT64_MAX, ms);
                if (read) {
                    memory.fastest[sizeClass] = std::chrono::milliseconds(static_cast<int64_t>(ms));
                }
                if (comma == std::string_view::npos) {
                    break;
                }
                rest.remove_prefix(comma + 1);
            }
            if (read) {
                memory.windowStart = AnswerPacedLimiter::Clock::time_point(
                    std::chrono::duration_cast<AnswerPacedLimiter::Clock::duration>(
                        std::chrono::milliseconds(static_cast<int64_t>(since))));
            } else {
                memory.fastest = {};
            }
        }
        // A key that occurs twice keeps its last line.
        caps[std::string(fields[0])] = memory;
    }
    return caps;
}

void SetExactlyOnceSendCapsFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(sPacingMux);
    sCapsFile = path;
    sCapsLoaded = false;
    sStartCaps.clear();
    sCaps.clear();
    sPacers.clear();
}

std::shared_ptr<AnswerPacedLimiter> GetExactlyOnceAnswerPacer(const std::string& project, const std::string& logstore) {
    const std::string key = project + "#" + logstore;
    std::lock_guard<std::mutex> lock(sPacingMux);
    if (auto it = sPacers.find(key); it != sPacers.end()) {
        if (std::shared_ptr<AnswerPacedLimiter> pacer = it->second.lock()) {
            return pacer;
        }
    }
    LoadCaps();
    const auto maxCap = static_cast<uint32_t>(std::max(AppConfig::GetInstance()->GetSendRequestConcurrency(), 1));
    const auto found = sStartCaps.find(key);
    const AnswerPacedLimiter::Memory learnt = found != sStartCaps.end() ? found->second : AnswerPacedLimiter::Memory();
    // A learnt cap above today's concurrency setting is cut to it: 32 learnt with a maximum of 16
    // starts at 16.
    const uint32_t initial = found != sStartCaps.end() ? std::min(learnt.cap, maxCap) : maxCap;
    auto pacer = std::make_shared<AnswerPacedLimiter>("exactly once answers#" + key, maxCap, initial, learnt);
    // The listener locks sPacingMux, which is not recursive, so nothing that makes a pacer report
    // may run while that mutex is held. The key is captured by value because the listener outlives
    // this call.
    pacer->SetCapListener([key](const AnswerPacedLimiter::Memory& memory) {
        std::lock_guard<std::mutex> lock(sPacingMux);
        sCaps[key] = memory;
        WriteCaps();
    });
    sPacers[key] = pacer;
    return pacer;
}

} // namespace ferrow
