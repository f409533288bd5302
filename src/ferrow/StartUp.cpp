#include "ferrow/StartUp.h"

#include <gflags/gflags.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#if QUENLO_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "application/Application.h"
#include "logger/ExceptionBase.h"
#include "logger/LoggerSetup.h"

namespace ferrow {

namespace {

// Set before the handlers are installed, so the handler only loads a pointer.
Application* sApplication = nullptr;

void HandleTerminationSignal(int, siginfo_t*, void*) {
    sApplication->OnTerminationSignal();
}

struct ForcedFlag {
    const char* name;
    const char* value;
};

// Set by name: their owners (the settings object, the plug-in host bridge, pipeline
// configuration parsing, the file readers) need not be linked for the start-up to run.
constexpr ForcedFlag kAlwaysForced[] = {
    {"metrics_report_method", ""},
    {"enable_zaq_metrics_format", "false"},
    {"enable_env_ref_in_config", "true"},
    {"data_server_port", "443"},
};

// The compatibility layout keeps its state beside the executable.
constexpr ForcedFlag kCompatibilityLayoutPaths[] = {
    {"ferrow_sys_conf_dir", "."},
    {"check_point_filename", "checkpoint/ferrow_check_point"},
    {"default_buffer_file_path", "checkpoint"},
    {"quenlo_docker_file_path_config", "checkpoint/docker_path_config.json"},
};

} // namespace

bool SetAllocatorReleaseRate() {
    if (setenv("TCMALLOC_RELEASE_RATE", "10.0", 1) != 0) {
        return false;
    }
#if QUENLO_WITH_TCMALLOC
    // The allocator read the variable before main ran; give it the same rate now.
    MallocExtension::instance()->SetMemoryReleaseRate(10.0);
#endif
    return true;
}

bool InstallSignalHandlers() {
    sApplication = Application::GetInstance();
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = HandleTerminationSignal;
    if (sigaction(SIGTERM, &action, nullptr) != 0) {
        LOG_ERROR(sLogger, ("install SIGTERM", "fail"));
        return false;
    }
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        LOG_ERROR(sLogger, ("install SIGINT", "fail"));
        return false;
    }
    return true;
}

bool SetFlagIfRegistered(const char* name, const char* value) {
    return !gflags::SetCommandLineOption(name, value).empty();
}

void ApplyForcedFlags() {
    if (FLAGS_ferrow_mode) {
        for (const ForcedFlag& flag : kCompatibilityLayoutPaths) {
            SetFlagIfRegistered(flag.name, flag.value);
        }
    }
    for (const ForcedFlag& flag : kAlwaysForced) {
        SetFlagIfRegistered(flag.name, flag.value);
    }
}

void SetCoreDumpLimit(ResourceLimitAccess& limits) {
    if (FLAGS_quenlo_disable_core) {
        DisableCoreDump(limits);
    } else {
        EnableCoreDump(limits);
    }
}

void ApplyOpenFileLimit(ResourceLimitAccess& limits) {
    const OpenFileLimits result = SetOpenFileLimit(limits, FLAGS_max_open_files_limit);
    if (result.adjusted) {
        FLAGS_max_open_files_limit = result.maxOpenFiles;
        SetFlagIfRegistered("max_reader_open_files", std::to_string(result.maxReaderOpenFiles).c_str());
    }
}

void RunAgent() {
    CreateAgentDirs();
    try {
        Logger::Instance().InitGlobalLoggers();
    } catch (const ExceptionBase& e) {
        std::cerr << "cannot set up the agent's logger: " << e.what() << std::endl;
        std::exit(4);
    }
    if (!InstallSignalHandlers()) {
        Application::EndProcess(5);
    }
    SetCoreDumpLimit(SystemResourceLimits());
    ApplyForcedFlags();
    ApplyOpenFileLimit(SystemResourceLimits());

    Application* app = Application::GetInstance();
    app->Init();
    app->Start();
}

} // namespace ferrow
