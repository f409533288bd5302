// Runs one source manager in a process of its own, for what is fixed when a process
// starts: the container mode (from --default_container_host_path) and the system's
// library search path (LD_LIBRARY_PATH). Starts PROCESS_SECURITY, destroys the manager
// and prints "start:<0|1>" and "mapped:<0|1>" (whether a library named like the driver
// was ever in the process's memory map). Logs go to standard error.
#include <gflags/gflags.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "ebpf/SourceManager.h"
#include "logger/Logger.h"

DEFINE_bool(unknown_executable_dir, false, "the manager's directory lookup finds nothing");

namespace {

bool DriverMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libnetwork_observer.so") != std::string::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    sLogger = spdlog::stderr_logger_st("child");
    sLogger->set_level(spdlog::level::debug);

    using ferrow::ebpf::SourceManager;
    auto manager = FLAGS_unknown_executable_dir
        ? std::make_unique<SourceManager>([] { return std::string(); }, &dladdr)
        : std::make_unique<SourceManager>();
    manager->Init();
    auto record = std::make_unique<holvet::eBPFConfig>();
    record->mPluginType = holvet::PluginType::PROCESS_SECURITY;
    record->mConfig = holvet::ProcessConfig{};
    const bool started = manager->StartPlugin(holvet::PluginType::PROCESS_SECURITY, std::move(record));
    const bool mapped = DriverMapped();
    manager.reset();
    sLogger->flush();
    std::cout << "start:" << started << "\nmapped:" << (mapped || DriverMapped()) << std::endl;
    return 0;
}
