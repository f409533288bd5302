#include "ferrow/StartUp.h"

#include <gflags/gflags.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#if QUENLO_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "application/Application.h"
#include "application/BuildInfo.h"
#include "common/FileSystemUtil.h"
#include "logger/ExceptionBase.h"
#include "logger/RepeatedWarnings.h"
#include "logger/setup/LoggerSetup.h"

namespace ferrow {

namespace {

// How long a warning that keeps repeating stays counted before its count is written.
constexpr std::chrono::seconds kRepeatedWarningInterval{60};

// Set before the handlers are installed, so the handler only loads a pointer.
Application* sApplication = nullptr;

void HandleExitSignal(int signal, siginfo_t*, void*) {
    sApplication->OnSignal(signal, true);
}

void HandleLoggedSignal(int signal, siginfo_t*, void*) {
    sApplication->OnSignal(signal, false);
}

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

// Flags whose values are secrets that must not stay readable in the command line.
constexpr std::string_view kCommandLineSecretFlags[] = {"default_access_key"};

std::vector<std::string> sHiddenSecretFlags;

bool IsCommandLineSecretFlag(std::string_view name) {
    for (std::string_view secret : kCommandLineSecretFlags) {
        if (name == secret) {
            return true;
        }
    }
    return false;
}

// Returns whether there was anything to hide.
bool Overwrite(char* value) {
    const size_t length = strlen(value);
    memset(value, '*', length);
    return length > 0;
}

} // namespace

std::span<const ForcedFlag> AlwaysForcedFlags() {
    return kAlwaysForced;
}

std::span<const ForcedFlag> CompatibilityLayoutFlags() {
    return kCompatibilityLayoutPaths;
}

void AnnounceStart(std::ostream& out) {
    const std::string& logFile = Logger::Instance().GetLogFile();
    const std::string confDir = std::filesystem::path(AppConfig::GetInstance()->GetFerrowSysConfDir()).lexically_normal();
    out << "quenlo " << QUENLO_VERSION << " " << QUENLO_EDITION << "\n"
        << "  log: " << (logFile.empty() ? "standard output" : logFile) << "\n";
    if (FLAGS_ferrow_mode) {
        std::string file = GetAgentConfigFile();
        if (IsRelativePath(file)) {
            file = AppConfig::GetInstance()->GetProcessExecutionDir() + file;
        }
        out << "  agent configuration: " << file << (PathExists(file) ? "" : " (not found)") << "\n";
    }
    out << "  configuration directory: " << confDir << "\n"
        << "  pipeline configurations: " << confDir << GetContinuousPipelineConfigDir() << "/local/" << std::endl;
}

std::vector<std::string> HideSecretArguments(const std::vector<char*>& arguments) {
    std::vector<std::string> hidden;
    for (size_t i = 1; i < arguments.size(); ++i) {
        char* arg = arguments[i];
        if (arg == nullptr || arg[0] != '-') {
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            break;
        }
        char* name = arg + (arg[1] == '-' ? 2 : 1);
        char* equals = strchr(name, '=');
        const std::string_view flag(name, equals != nullptr ? static_cast<size_t>(equals - name) : strlen(name));
        if (!IsCommandLineSecretFlag(flag)) {
            continue;
        }
        bool any = false;
        if (equals != nullptr) {
            any = Overwrite(equals + 1);
        } else if (i + 1 < arguments.size() && arguments[i + 1] != nullptr) {
            // "--flag value": the value is the next argument.
            any = Overwrite(arguments[++i]);
        }
        if (any) {
            hidden.emplace_back(flag);
        }
    }
    sHiddenSecretFlags = hidden;
    return hidden;
}

void WarnAboutHiddenSecretArguments() {
    for (const std::string& flag : sHiddenSecretFlags) {
        LOG_WARNING(sLogger,
                    ("secret given on the command line", flag)(
                        "risk", "visible to local users until start-up overwrote it in the process's command line")(
                        "advice", "set it in the agent configuration file, readable by the agent's user only"));
    }
}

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
    // No signal whose default would end the process may do so without the exit.
    for (const Application::SignalRule& rule : Application::SignalRules()) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        if (rule.action == Application::SignalAction::IGNORE) {
            action.sa_handler = SIG_IGN;
        } else {
            const bool exit = rule.action == Application::SignalAction::EXIT;
            // A signal the agent goes on after interrupts no call it is in.
            action.sa_flags = exit ? SA_SIGINFO : SA_SIGINFO | SA_RESTART;
            action.sa_sigaction = exit ? HandleExitSignal : HandleLoggedSignal;
        }
        if (sigaction(rule.signal, &action, nullptr) != 0) {
            const std::string what = std::string("install ") + rule.name;
            LOG_ERROR(sLogger, (what.c_str(), "fail"));
            return false;
        }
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
    LimitRepeatedWarnings(kRepeatedWarningInterval);
    WarnAboutHiddenSecretArguments();
    if (!InstallSignalHandlers()) {
        Application::EndProcess(5);
    }
    SetCoreDumpLimit(SystemResourceLimits());
    ApplyForcedFlags();
    ApplyOpenFileLimit(SystemResourceLimits());

    Application* app = Application::GetInstance();
    app->Init();
    // Once the configuration is loaded: where to look for what the agent does.
    AnnounceStart(std::cout);
    app->Start();
}

} // namespace ferrow
