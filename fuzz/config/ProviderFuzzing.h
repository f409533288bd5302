// What the remote providers' fuzz targets share: a temporary {conf} named by a loaded
// agent configuration, an update thread that never runs an update of its own, and the
// check that nothing appeared outside the provider's directories.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_config/AppConfig.h"
#include "app_config/loader/AppConfigLoader.h"
#include "logger/Logger.h"

namespace ferrow::fuzz {

// Silences the logger (log lines would cost most of each run), makes a temporary {conf}
// and loads an agent configuration holding `members` (JSON members, without braces)
// beside "ferrow_sys_conf_dir". Returns {conf}.
inline std::filesystem::path LoadFuzzAgentConfig(const std::string& prefix, const std::string& members) {
    sLogger.reset();
    std::string dir = "/tmp/" + prefix + "-XXXXXX";
    const std::filesystem::path conf = mkdtemp(dir.data());
    const std::string file = (conf / "quenlo_config.json").string();
    std::ofstream(file) << "{\"ferrow_sys_conf_dir\": \"" << conf.string() << "\", " << members << "}";
    AppConfigLoader(*AppConfig::GetInstance()).LoadAgentConfigFile(file);
    return conf;
}

// A provider's sleep seam for the fuzzers: the thread waits until it is stopped, so
// every update is the run's own.
inline void SleepUntilStopped(std::chrono::steady_clock::duration, std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// Entries below `root` whose parent is none of `dirs`.
inline size_t CountOutside(const std::filesystem::path& root, const std::vector<std::filesystem::path>& dirs) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const auto parent = entry.path().parent_path();
        count += std::find(dirs.begin(), dirs.end(), parent) == dirs.end() ? 1 : 0;
    }
    return count;
}

} // namespace ferrow::fuzz
