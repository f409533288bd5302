#include "plugin/flusher/zaq/ExactlyOnceSendPacing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "app_config/AppConfig.h"
#include "common/FileSystemUtil.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

std::mutex sPacingMux;
std::unordered_map<std::string, std::weak_ptr<AnswerPacedLimiter>> sPacers;
std::string sCapsFile;
bool sCapsLoaded = false;
// The caps the last life reached, and those this life has told since.
std::map<std::string, uint32_t> sStartCaps;
std::map<std::string, uint32_t> sCaps;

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
    sCapsLoaded = true;
    std::string text;
    if (ReadFile(CapsFile(), text)) {
        sStartCaps = ParseExactlyOnceSendCaps(text);
    }
    sCaps.clear();
    for (const auto& [key, cap] : sStartCaps) {
        sCaps[key] = std::max<uint32_t>(1, cap / 2);
    }
    if (!sStartCaps.empty()) {
        WriteCaps();
    }
}

} // namespace

std::string FormatExactlyOnceSendCaps(const std::map<std::string, uint32_t>& caps) {
    std::string text;
    for (const auto& [key, cap] : caps) {
        text += key + "\t" + std::to_string(cap) + "\n";
    }
    return text;
}

std::map<std::string, uint32_t> ParseExactlyOnceSendCaps(const std::string& text) {
    std::map<std::string, uint32_t> caps;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.rfind('\t');
        if (tab == std::string::npos || tab == 0 || tab + 1 >= line.size()) {
            continue;
        }
        uint64_t cap = 0;
        bool number = true;
        for (size_t i = tab + 1; i < line.size() && number; ++i) {
            number = line[i] >= '0' && line[i] <= '9' && cap < UINT32_MAX;
            cap = cap * 10 + static_cast<uint64_t>(line[i] - '0');
        }
        if (number && cap > 0 && cap <= UINT32_MAX) {
            caps[line.substr(0, tab)] = static_cast<uint32_t>(cap);
        }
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
    const uint32_t initial = found != sStartCaps.end() ? std::min(found->second, maxCap) : maxCap;
    auto pacer = std::make_shared<AnswerPacedLimiter>("exactly once answers#" + key, maxCap, initial);
    pacer->SetCapListener([key](uint32_t cap) {
        std::lock_guard<std::mutex> lock(sPacingMux);
        sCaps[key] = cap;
        WriteCaps();
    });
    sPacers[key] = pacer;
    return pacer;
}

} // namespace ferrow
