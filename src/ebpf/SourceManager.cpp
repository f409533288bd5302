/*
 * Loads the driver library and turns start, update, suspend and stop requests into calls through a
 * table of its entry points. Each operation first goes through CheckPluginRunning, which loads the
 * library when needed and reads the type's running flag; the flag then picks between "init" and
 * "update" or ends the request early. Only a successful "init" sets a flag, and only a successful
 * "removep" or Init clears it. Init must run before the first operation, since it supplies the
 * library directory and the host values copied into the records.
 */
#include "ebpf/SourceManager.h"

#include <utility>

#include "app_config/AppConfig.h"
#include "common/DynamicLibLoader.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileSystemUtil.h"
#include "common/MachineInfoUtil.h"
#include "logger/Logger.h"

namespace ferrow::ebpf {

using holvet::ebpf_func;
using holvet::OperationCode;
using holvet::PluginType;

namespace {

// Ties a slot of the function table to the name looked up in the library; the label serves only
// the log lines.
struct EntryPoint {
    ebpf_func func;
    const char* symbol;
    const char* label;
};

// In the order they are resolved.
constexpr EntryPoint kEntryPoints[] = {
    {ebpf_func::EBPF_INIT, "init", "mFuncs[(int)ebpf_func::EBPF_INIT]"},
    {ebpf_func::EBPF_UPDATE, "update", "mFuncs[(int)ebpf_func::EBPF_UPDATE]"},
    {ebpf_func::EBPF_SUSPEND, "suspend", "mFuncs[(int)ebpf_func::EBPF_SUSPEND]"},
    {ebpf_func::EBPF_DEINIT, "deinit", "mFuncs[(int)ebpf_func::EBPF_DEINIT]"},
    {ebpf_func::EBPF_REMOVE, "removep", "mFuncs[(int)ebpf_func::EBPF_REMOVE]"},
    {ebpf_func::EBPF_SOCKET_TRACE_CLEAN_UP_DOG,
     "ebpf_cleanup_dog",
     "mFuncs[(int)ebpf_func::EBPF_SOCKET_TRACE_CLEAN_UP_DOG]"},
    {ebpf_func::EBPF_SOCKET_TRACE_UPDATE_CONN_ROLE,
     "ebpf_update_conn_role",
     "mFuncs[(int)ebpf_func::EBPF_SOCKET_TRACE_UPDATE_CONN_ROLE]"},
    {ebpf_func::EBPF_SOCKET_TRACE_DISABLE_PROCESS,
     "ebpf_disable_process",
     "mFuncs[(int)ebpf_func::EBPF_SOCKET_TRACE_DISABLE_PROCESS]"},
    {ebpf_func::EBPF_SOCKET_TRACE_UPDATE_CONN_ADDR,
     "ebpf_update_conn_addr",
     "mFuncs[(int)ebpf_func::EBPF_SOCKET_TRACE_UPDATE_CONN_ADDR]"},
};

// Kept for an address that the resolver could not place; being negative, it cannot be taken for a
// distance from the library's base.
constexpr int64_t kUnresolvedOffset = -100;

constexpr int Slot(ebpf_func func) {
    return static_cast<int>(func);
}

} // namespace

SourceManager::SourceManager() : SourceManager(&GetProcessExecutionDir, &dladdr) {
}

SourceManager::SourceManager(DirectoryLookup directoryLookup, AddressResolver addressResolver)
    : mDriverLibName("network_observer"),
      mDirectoryLookup(std::move(directoryLookup)),
      mAddressResolver(std::move(addressResolver)) {
}

// Without a complete library no type can be running, and StopPlugin would try to load one, so the
// guard returns first. "deinit" follows the stops even if the driver refused one of them.
SourceManager::~SourceManager() {
    if (!IsDynLibLoaded()) {
        return;
    }
    for (int type = 0; type < holvet::kPluginTypeSlots; ++type) {
        if (mRunning[type].load(std::memory_order_acquire)) {
            StopPlugin(static_cast<PluginType>(type));
        }
    }
    if (void* deinit = mFuncs[Slot(ebpf_func::EBPF_DEINIT)]) {
        reinterpret_cast<holvet::DeinitFunc>(deinit)();
    }
}

void SourceManager::Init() {
    mHostIp = GetHostIp("");
    mHostName = GetHostName();
    if (AppConfig::GetInstance()->GetPurageContainerMode()) {
        mHostPathPrefix = FLAGS_default_container_host_path;
        LOG_DEBUG(sLogger, ("running in container mode, would set host path prefix to ", mHostPathPrefix));
    } else {
        mHostPathPrefix.clear();
        LOG_DEBUG(sLogger, ("running in host mode", "would not set host path prefix ..."));
    }
    mBinaryPath = mDirectoryLookup();
    // An empty directory stays empty: a lone "/" would pass LoadDynamicLib's test for an absolute
    // path. "/opt/agent" becomes "/opt/agent/".
    if (!mBinaryPath.empty() && mBinaryPath.back() != '/') {
        mBinaryPath += '/';
    }
    mFullLibName = "lib" + mDriverLibName + ".so";
    for (std::atomic<bool>& running : mRunning) {
        running.store(false, std::memory_order_release);
    }
}

bool SourceManager::IsDynLibLoaded() const {
    if (!mLib) {
        return false;
    }
    for (void* func : mFuncs) {
        if (func == nullptr) {
            return false;
        }
    }
    return true;
}

// Works on a local loader and stores it in mLib only after every entry point was found, so a
// failed attempt leaves the manager unloaded and the next operation tries again. Once a load is
// complete the name is no longer looked at.
bool SourceManager::LoadDynamicLib(const std::string& libName) {
    if (IsDynLibLoaded()) {
        return true;
    }
    auto loader = std::make_shared<DynamicLibLoader>();
    LOG_INFO(sLogger, ("[SourceManager] begin load ebpf dylib, path:", mBinaryPath));
    // A privileged agent runs no code found through the library search path: without an
    // absolute directory nothing is loaded.
    if (mBinaryPath.empty() || mBinaryPath.front() != '/') {
        LOG_ERROR(sLogger,
                  ("failed to load ebpf dynamic library, path", mBinaryPath)(
                      "error",
                      mBinaryPath.empty() ? "executable directory unknown" : "executable directory is not absolute"));
        return false;
    }
    std::string errorMsg;
    if (!loader->LoadDynLib(libName, errorMsg, mBinaryPath)) {
        LOG_ERROR(sLogger, ("failed to load ebpf dynamic library, path", mBinaryPath)("error", errorMsg));
        return false;
    }

    bool complete = true;
    // Goes on after a miss so that the log names each absent entry point, not just the first.
    for (const EntryPoint& entry : kEntryPoints) {
        void* address = loader->LoadMethod(entry.symbol, errorMsg);
        mFuncs[Slot(entry.func)] = address;
        if (address == nullptr) {
            complete = false;
            LOG_ERROR(sLogger,
                      ("[source_manager] load ebpf method", "failed")("method", entry.symbol)("error", errorMsg));
        }
    }
    // An offset is the function's address less the base of the object that holds it:
    // 0x7f0000012340 in a library based at 0x7f0000000000 gives 0x12340, or 74560. A failed lookup
    // is logged but does not fail the load.
    for (const EntryPoint& entry : kEntryPoints) {
        const void* address = mFuncs[Slot(entry.func)];
        Dl_info info{};
        int64_t offset = kUnresolvedOffset;
        if (address != nullptr && mAddressResolver(address, &info) != 0) {
            offset = static_cast<int64_t>(reinterpret_cast<uintptr_t>(address)
                                          - reinterpret_cast<uintptr_t>(info.dli_fbase));
            LOG_DEBUG(sLogger, ("func", entry.label)("offset", offset));
        } else {
            LOG_ERROR(sLogger, ("[source_manager] load ebpf dl address", "failed")("error", 0)("method", entry.label));
        }
        mOffsets[Slot(entry.func)] = offset;
    }
    // The table was filled while resolving, so a partial one is wiped: no address may outlive the
    // loader it came from, and StartPlugin's null check relies on empty slots.
    if (!complete) {
        mFuncs.fill(nullptr);
        mOffsets.fill(0);
        return false;
    }
    mLib = std::move(loader);
    return true;
}

// False means either that the library is unavailable or that the type does not run, so a caller
// that goes on must check its table slot. The type indexes mRunning without a range check and has
// to be a valid slot.
bool SourceManager::CheckPluginRunning(PluginType type) {
    if (!LoadDynamicLib(mDriverLibName)) {
        LOG_ERROR(sLogger, ("dynamic lib not load, plugin type:", Number(type)));
        return false;
    }
    return Running(type).load(std::memory_order_acquire);
}

// Needs a finished load, because the offsets are those LoadDynamicLib found. Path and offsets are
// written only when the record both names NETWORK_OBSERVE and holds its settings.
void SourceManager::FillCommonConfig(holvet::eBPFConfig& config) const {
    config.mHostIp = mHostIp;
    config.mHostName = mHostName;
    config.mHostPathPrefix = mHostPathPrefix;
    if (config.mPluginType != PluginType::NETWORK_OBSERVE) {
        return;
    }
    auto* settings = std::get_if<holvet::NetworkObserveConfig>(&config.mConfig);
    if (settings == nullptr) {
        return;
    }
    settings->mLibraryPath = mBinaryPath + mFullLibName;
    // Counted in bytes without a terminator: "/opt/agent/" and "libnetwork_observer.so" give 11 +
    // 22 = 33.
    settings->mLibraryPathLength = static_cast<int32_t>(settings->mLibraryPath.size());
    settings->mCleanUpDogOffset = mOffsets[Slot(ebpf_func::EBPF_SOCKET_TRACE_CLEAN_UP_DOG)];
    settings->mUpdateConnAddrOffset = mOffsets[Slot(ebpf_func::EBPF_SOCKET_TRACE_UPDATE_CONN_ADDR)];
    settings->mDisableProcessOffset = mOffsets[Slot(ebpf_func::EBPF_SOCKET_TRACE_DISABLE_PROCESS)];
    settings->mUpdateConnRoleOffset = mOffsets[Slot(ebpf_func::EBPF_SOCKET_TRACE_UPDATE_CONN_ROLE)];
}

// The slot must not be null; callers check it first.
int SourceManager::CallPlugin(ebpf_func func, holvet::eBPFConfig& config) const {
    return reinterpret_cast<holvet::PluginOperationFunc>(mFuncs[Slot(func)])(&config);
}

bool SourceManager::StartPlugin(PluginType type, std::unique_ptr<holvet::eBPFConfig> config) {
    if (CheckPluginRunning(type)) {
        return UpdatePlugin(type, std::move(config));
    }
    LOG_INFO(sLogger, ("begin to start plugin, type", Number(type)));
    config->mType = OperationCode::START;
    FillCommonConfig(*config);
    // Null here means that the load tried by CheckPluginRunning failed.
    if (mFuncs[Slot(ebpf_func::EBPF_INIT)] == nullptr) {
        LOG_ERROR(sLogger, ("failed to load dynamic lib, init func ptr is null", Number(type)));
        return false;
    }
    if (CallPlugin(ebpf_func::EBPF_INIT, *config) != 0) {
        return false;
    }
    // Set only after the driver accepted, so a refused start is sent as "init" again next time.
    Running(type).store(true, std::memory_order_release);
    return true;
}

bool SourceManager::UpdatePlugin(PluginType type, std::unique_ptr<holvet::eBPFConfig> config) {
    if (!CheckPluginRunning(type)) {
        LOG_ERROR(sLogger, ("plugin not started, type", Number(type)));
        return false;
    }
    LOG_INFO(sLogger, ("begin to update plugin, type", Number(type)));
    config->mType = OperationCode::UPDATE;
    FillCommonConfig(*config);
    if (mFuncs[Slot(ebpf_func::EBPF_UPDATE)] == nullptr) {
        LOG_ERROR(sLogger, ("failed to load dynamic lib, update func ptr is null", Number(type)));
        return false;
    }
    return CallPlugin(ebpf_func::EBPF_UPDATE, *config) == 0;
}

bool SourceManager::SuspendPlugin(PluginType type) {
    if (!CheckPluginRunning(type)) {
        LOG_WARNING(sLogger, ("plugin not started, cannot suspend. type", Number(type)));
        return false;
    }
    auto config = std::make_unique<holvet::eBPFConfig>();
    config->mPluginType = type;
    config->mType = OperationCode::SUSPEND;
    if (mFuncs[Slot(ebpf_func::EBPF_SUSPEND)] == nullptr) {
        LOG_ERROR(sLogger, ("failed to load dynamic lib, suspend func ptr is null", Number(type)));
        return false;
    }
    // The running flag stays set, so a later StartPlugin sends "update" and StopPlugin still sends
    // "removep".
    return CallPlugin(ebpf_func::EBPF_SUSPEND, *config) == 0;
}

// Counts as done when there is nothing to stop, also when the library cannot be loaded. The flag
// is cleared only after the driver agreed, so a refused stop can be repeated.
bool SourceManager::StopPlugin(PluginType type) {
    if (!CheckPluginRunning(type)) {
        LOG_WARNING(sLogger, ("plugin not started, do nothing. type", Number(type)));
        return true;
    }
    auto config = std::make_unique<holvet::eBPFConfig>();
    config->mPluginType = type;
    config->mType = OperationCode::REMOVE;
    if (mFuncs[Slot(ebpf_func::EBPF_REMOVE)] == nullptr) {
        LOG_ERROR(sLogger, ("failed to load dynamic lib, remove func ptr is null", Number(type)));
        return false;
    }
    if (CallPlugin(ebpf_func::EBPF_REMOVE, *config) != 0) {
        return false;
    }
    Running(type).store(false, std::memory_order_release);
    return true;
}

} // namespace ferrow::ebpf
