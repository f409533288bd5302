// Binds the eBPF driver library and is the only code that calls into it. The eBPF
// server owns one and asks it to start, update, suspend and stop plug-in types; the
// manager loads the library on first use from the agent executable's directory (never
// through the system's library search), keeps the table of its nine entry points,
// remembers which types the driver runs, and completes each record with what only the
// agent knows (host identity, host path prefix, the library's own path and offsets).
//
// All operations run on one thread, the one that applies pipeline configurations; the
// driver's callbacks never enter the manager.
#pragma once

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ebpf/driver/DriverInterface.h"

namespace ferrow {

class DynamicLibLoader;

namespace ebpf {

class SourceManager {
public:
    // Where the library is looked for: a directory ending in "/" (empty when unknown).
    using DirectoryLookup = std::function<std::string()>;
    // Finds the loaded object holding an address, as dladdr does (non-zero on success).
    using AddressResolver = std::function<int(const void*, Dl_info*)>;

    // The executable's directory and dladdr.
    SourceManager();
    SourceManager(DirectoryLookup directoryLookup, AddressResolver addressResolver);
    // Stops every running type and calls "deinit", when the library is loaded.
    ~SourceManager();
    SourceManager(const SourceManager&) = delete;
    SourceManager& operator=(const SourceManager&) = delete;

    // Takes the host's identity, the host path prefix (container mode only) and the
    // library directory. Does not load the library.
    void Init();

    // Loads dir + "lib" + name + ".so" unless a complete load exists; false, with nothing
    // kept, when the file or any of the nine entry points is missing, so that the next
    // call tries again.
    bool LoadDynamicLib(const std::string& libName);
    // Loads the library when needed; false when it cannot be loaded.
    bool CheckPluginRunning(holvet::PluginType type);

    // "init" for a type that does not run, "update" for one that does (also when
    // suspended). The record lives until the call returns.
    bool StartPlugin(holvet::PluginType type, std::unique_ptr<holvet::eBPFConfig> config);
    // Refused for a type that does not run; there is no fall-back to "init".
    bool UpdatePlugin(holvet::PluginType type, std::unique_ptr<holvet::eBPFConfig> config);
    // A suspended type still counts as running.
    bool SuspendPlugin(holvet::PluginType type);
    // True without a call for a type that does not run; a refused "removep" keeps it running.
    bool StopPlugin(holvet::PluginType type);

private:
    friend class SourceManagerUnittest;

    bool IsDynLibLoaded() const;
    void FillCommonConfig(holvet::eBPFConfig& config) const;
    int CallPlugin(holvet::ebpf_func func, holvet::eBPFConfig& config) const;
    std::atomic<bool>& Running(holvet::PluginType type) { return mRunning[static_cast<int>(type)]; }

    std::string mDriverLibName;
    std::shared_ptr<DynamicLibLoader> mLib;
    std::array<void*, holvet::kEbpfFuncCount> mFuncs{};
    std::array<int64_t, holvet::kEbpfFuncCount> mOffsets{};
    std::array<std::atomic<bool>, holvet::kPluginTypeSlots> mRunning{};
    std::string mHostIp;
    std::string mHostName;
    std::string mHostPathPrefix;
    std::string mBinaryPath;
    std::string mFullLibName;

    DirectoryLookup mDirectoryLookup;
    AddressResolver mAddressResolver;
};

} // namespace ebpf
} // namespace ferrow
