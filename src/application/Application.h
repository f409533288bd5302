// The agent process: its run-time identity (instance id, start time, UUID), its exit
// flag, and the three phases of a run: Init, Start with the one-second main loop, and
// the orderly Exit. A singleton created by the start-up before the signal handlers are
// installed; it is never destroyed, so threads still running at exit can read it.
#pragma once

#include <gflags/gflags_declare.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "common/SpinLock.h"

DECLARE_bool(quenlo_disable_core);
DECLARE_int32(file_tags_update_interval);
DECLARE_int32(config_scan_interval);
DECLARE_int32(tcmalloc_release_memory_interval);
DECLARE_int32(exit_flushout_duration);
DECLARE_int32(queue_check_gc_interval_sec);

namespace ferrow {

class Application {
public:
    static Application* GetInstance();

    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Working directory, configuration, host identity, instance id, UUID and the
    // application information file. Once, on the main thread, before Start.
    void Init();
    // Brings up the services and runs the main loop; the process ends inside Exit.
    [[noreturn]] void Start();
    // Stops the services in their fixed order, logs "bye!" and ends the process: with 1
    // when the resource monitor decided to restart the agent, else with 0.
    [[noreturn]] void Exit();

    // Writes out the log lines still queued (waiting at most about two seconds for the
    // logger's queue) and ends the process with `code` without running static
    // destructors, so that no thread still running meets a destroyed object. Callers
    // have saved their state before.
    [[noreturn]] static void EndProcess(int code);

    // A new random UUID, the host address and the start time, joined by "_".
    void GenerateInstanceId();
    // Hands the status reporter to the alarm manager, the log-service flusher and the
    // plug-in host bridge, and the exit flag to the config-server requests.
    static void InstallStatusReporterSeams();
    // Computes the UUID on a thread of its own and waits for it at most about one
    // second; false when it is not ready by then (the thread stores it later).
    bool TryGetUUID();

    const std::string& GetInstanceId() const { return mInstanceId; }
    int32_t GetStartTime() const { return mStartTime; }
    std::string GetUUID() const;
    bool IsExiting() const { return mSigTermSignalFlag.load(); }
    void SetSigTermSignalFlag(bool flag) { mSigTermSignalFlag.store(flag); }

    // What a signal whose default action would end the process does to the agent.
    enum class SignalAction {
        // The orderly exit.
        EXIT,
        // Logged; the agent goes on.
        LOG,
        // Ignored: the call it interrupts fails and reports why.
        IGNORE,
    };
    struct SignalRule {
        int signal;
        const char* name;
        SignalAction action;
    };
    // In the order the start-up installs them: SIGTERM first, then SIGINT.
    static std::span<const SignalRule> SignalRules();

    // For the signal handler: lock-free and allocation-free. Counts the signal, which
    // the main loop logs at its next pass; with `exit` also raises the exit flag.
    void OnSignal(int signal, bool exit) noexcept;
    // Logs each signal counted since the last call: "received signal" with its name
    // ("SIGTERM" for SIGTERM and SIGINT alike), and for one the agent goes on after,
    // that it does. The main loop's.
    void LogReceivedSignals();

    // The host address the agent reports: `workingIp` when set; else that of
    // `bindInterface` when set; else `hostIp`; any available address when still empty.
    static std::string ChooseHostIp(const std::string& workingIp,
                                    const std::string& bindInterface,
                                    const std::string& hostIp);
    // True when a periodic task last run at `last` is due at `now` (seconds); an
    // interval of 0 or less is due at every pass.
    static bool IsDue(int64_t now, int64_t last, int32_t interval) { return now - last >= interval; }
    // The main loop's queue garbage collection at `now` (seconds): the exactly-once
    // pairs, then the sender queues, when queue_check_gc_interval_sec has passed since
    // the last run.
    // One configuration scan: the pipeline and task diffs, then the instance diff, each
    // applied when not empty.
    static void ScanConfigs();
    void CollectQueueGarbage(int64_t now);
    // The main loop's runner clean-up: EventGC of every registered input runner, in
    // registration order, none skipped.
    static void CleanUpInputRunners();
    // How many of the plug-in host's three start conditions hold, in order: container
    // mode; "MARROWBY_LOG_DOCKER_ENV_CONFIG" beginning with "t" or "T"; "DEPLOY_MODE"
    // "singleton" with "ENABLE_KUBERNETES_META" "true".
    static int CountPluginHostConditions(bool containerMode);
    // Installs the container path handlers of the bridge, then binds the plug-in host
    // once for each condition that holds.
    static void LoadPluginHost();

private:
    Application();
    ~Application() = default;

    void RunMainLoopPass();
    // The rest of a pass's second; a checkpoint dump a reader asks for is written
    // meanwhile (as soon as it is due), not at the next pass.
    void WaitOutPass();
    void WriteAppInfo();
    // After a configuration scan: a warning naming the pipeline directories when no
    // pipeline runs, once until one runs again.
    void WarnIfNoPipeline();

    std::string mInstanceId;
    int32_t mStartTime = 0;
    std::atomic_bool mSigTermSignalFlag{false};
    std::thread mUUIDThread;
    mutable SpinLock mUUIDLock;
    std::string mUUID;

    // Per signal number, received and not logged yet.
    static constexpr int kCountedSignals = 32;
    std::array<std::atomic_int, kCountedSignals> mPendingSignals{};
    // Last-run times of the main loop's periodic tasks; 0, so the first pass runs all.
    int64_t mLastFileTagsTime = 0;
    int64_t mLastConfigScanTime = 0;
    int64_t mLastMemoryReleaseTime = 0;
    int64_t mLastQueueGCTime = 0;
    bool mNoPipelineWarned = false;
    std::mutex mWakeMux;
    std::condition_variable mWake;
    bool mDumpAsked = false;

    static_assert(std::atomic_bool::is_always_lock_free && std::atomic_int::is_always_lock_free,
                  "the signal handler stores without a lock");
};

} // namespace ferrow
