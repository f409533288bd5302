// The bridge to the plug-in host: the adapter library "palvask" and the pipeline host
// "palvorn", loaded at run time from the agent's working directory. The only place that
// touches them: it binds both, registers the agent's callbacks, initialises the host
// with the agent's global configuration, wraps the host's functions for the rest of the
// agent, and answers the host's callbacks on the host's own threads.
//
// Binding and initialisation run on the main thread only. The entries are written
// before mPluginValid is stored with release; every other thread loads the flag with
// acquire before it reads an entry.
#pragma once

#include <gflags/gflags_declare.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collection_pipeline/queue/QueueKey.h"
#include "common/DynamicLibLoader.h"
#include "common/WallClock.h"
#include "go_pipeline/PluginHostAbi.h"

DECLARE_bool(enable_zaq_metrics_format);

namespace Json {
class Value;
}
namespace zaq_logs {
class Log;
}

namespace ferrow {

struct ContainerPathCmd;

// The bridge's copy of a container record the host returned.
struct ContainerMeta {
    // The record's four texts in their order.
    std::array<std::string, 4> mTexts;
    // Filled from the record's groups 2, 1 and 3, in that order.
    std::array<std::unordered_map<std::string, std::string>, 3> mGroups;
};

class FerrowPlugin {
public:
    // Takes ownership of a container path command.
    using ContainerPathHandler = std::function<void(std::unique_ptr<ContainerPathCmd>)>;
    // The status reporter's default profile project and region, where the host's
    // internal alarm and container data go.
    struct ProfileDestination {
        std::string project;
        std::string region;
    };
    using ProfileDestinationSource = ProfileDestination (*)();
    // One of the two internal flushers of the host's own data: a log-service flusher
    // outside any pipeline. That flusher lies above this library, so the agent installs
    // how to make one (SetInternalFlusherFactory).
    class InternalFlusher {
    public:
        virtual ~InternalFlusher() = default;
        // Sends one log group the host serialized to `to` (`logstore` empty: the
        // flusher's own); false when the data was discarded. Any host thread.
        virtual bool Send(const ProfileDestination& to,
                          std::string&& data,
                          const std::string& shardHashKey,
                          const std::string& logstore)
            = 0;
    };
    using InternalFlusherFactory = std::unique_ptr<InternalFlusher> (*)(const std::string& logstore);

    static constexpr char kAlarmLogstore[] = "ferrow_alarm";
    static constexpr char kContainersLogstore[] = "ferrow_containers";
    // The host's default adapter and host library names.
    static constexpr char kAdapterLibName[] = "palvask";
    static constexpr char kHostLibName[] = "palvorn";

    // The agent's bridge, created on first use and never destroyed.
    static FerrowPlugin* GetInstance();

    // The agent uses GetInstance. `clock` (empty: the system clock) times the host's
    // stops. The global configuration is read now; nothing is loaded.
    explicit FerrowPlugin(WallClock clock = nullptr);
    // Closes the host library, then the adapter.
    ~FerrowPlugin();
    FerrowPlugin(const FerrowPlugin&) = delete;
    FerrowPlugin& operator=(const FerrowPlugin&) = delete;

    // Binds what is not bound yet and initialises the host; the result is mPluginValid.
    // A failure closes only the library being bound; the next call resumes there.
    bool LoadPluginBase();
    // Binds first when not valid; true when the host loaded the pipeline.
    bool LoadPipeline(const std::string& name,
                      const std::string& config,
                      const std::string& project,
                      const std::string& logstore,
                      QueueKey logstoreKey);
    bool UnloadPipeline(const std::string& name);
    // These do nothing while the bridge is not valid.
    void Start(const std::string& name);
    void Stop(const std::string& name, bool removing);
    void StopAllPipelines(bool flag);
    void StopBuiltInModules();
    // Hands a serialized log group to the host's half without input (name + "/2");
    // empty bytes are not handed over. Processing threads call this.
    void ProcessLogGroup(const std::string& configName, std::string_view logGroup, const std::string& packId);
    // Hands one log with its time set to the host, serialized.
    void ProcessLog(const std::string& configName,
                    const zaq_logs::Log& log,
                    const std::string& packId,
                    const std::string& topic,
                    std::string_view tags);
    // Appends one map per metric slot the host reports (empty for an empty slot); the
    // list is not cleared.
    void GetGoMetrics(std::vector<std::map<std::string, std::string>>& metrics, const std::string& metricType);
    // Empty when the host returned nothing.
    ContainerMeta GetContainerMeta(const std::string& containerId);

    bool IsPluginValid() const { return mPluginValid.load(std::memory_order_acquire); }
    // Whether the host can run extended plug-ins: it is loaded, or both of its libraries
    // are in the working directory for a load to try.
    bool CanHostPlugins() const;
    // The global configuration as the host's V2 initialisation receives it.
    std::string GetGlobalConfigText() const;

    // Callbacks the host calls on its own threads.
    static int32_t IsValidToSend(int64_t logstoreKey);
    static int32_t SendPb(const char* configName, int32_t configNameLength, const char* logstore,
                          int32_t logstoreLength, const char* pb, int32_t pbLength, int32_t lines);
    static int32_t SendPbV2(const char* configName, int32_t configNameLength, const char* logstore,
                            int32_t logstoreLength, const char* pb, int32_t pbLength, int32_t lines,
                            const char* shardHash, int32_t shardHashLength);
    static int32_t ExecPluginCmd(const char* configName, int32_t configNameLength, int32_t cmdId,
                                 const char* params, int32_t paramsLength);

    // Where ExecPluginCmd hands its commands (the file server's two pending lists).
    // Installed before the host is loaded, so before any host thread calls back.
    static void SetContainerPathHandlers(ContainerPathHandler update, ContainerPathHandler stopped);
    // Asked on every send of internal data; null (the default) knows no profile project.
    static void SetProfileDestinationSource(ProfileDestinationSource source);
    // The destination the internal data would go to now.
    static ProfileDestination GetProfileDestination();
    // Makes the internal flushers of every bridge constructed from now on; installed
    // before the first GetInstance. Without it the host's internal data fails to send.
    static void SetInternalFlusherFactory(InternalFlusherFactory factory);

    // The pack id as the host takes it: its 64-bit FNV-1a hash in upper-case hex, no
    // leading zeros. Writes at most 16 characters into `out` and returns their count.
    static size_t FormatPackId(std::string_view packId, char (&out)[16]);

private:
    bool BindAdapter();
    bool BindHost();
    int64_t ElapsedMs(std::chrono::system_clock::time_point since) const;
    // SendPbV2 for the internal logstores.
    int32_t SendInternal(const std::string& name, const char* pb, int32_t pbLength, const std::string& shardHashKey,
                         const std::string& logstore);

    WallClock mClock;
    DynamicLibLoader mAdapterLoader;
    DynamicLibLoader mHostLoader;
    bool mAdapterHeld = false;
    bool mHostHeld = false;
    bool mMetricsFetchInstalled = false;

    pluginhost::InitPluginBaseV2Fn mInitPluginBaseV2 = nullptr;
    pluginhost::InitPluginBaseFn mInitPluginBase = nullptr;
    pluginhost::LoadGlobalConfigFn mLoadGlobalConfig = nullptr;
    pluginhost::LoadPipelineFn mLoadPipeline = nullptr;
    pluginhost::UnloadPipelineFn mUnloadPipeline = nullptr;
    pluginhost::StopAllPipelinesFn mStopAllPipelines = nullptr;
    pluginhost::StopFn mStop = nullptr;
    pluginhost::StopBuiltInModulesFn mStopBuiltInModules = nullptr;
    pluginhost::StartFn mStart = nullptr;
    pluginhost::GetContainerMetaFn mGetContainerMeta = nullptr;
    pluginhost::ProcessLogFn mProcessLog = nullptr;
    pluginhost::ProcessLogGroupFn mProcessLogGroup = nullptr;
    pluginhost::GetGoMetricsFn mGetGoMetrics = nullptr;

    std::atomic<bool> mPluginValid{false};
    // Declared in this order so that the global configuration goes first, then the
    // containers flusher, then the alarm flusher.
    std::unique_ptr<InternalFlusher> mAlarmFlusher;
    std::unique_ptr<InternalFlusher> mContainersFlusher;
    std::unique_ptr<Json::Value> mGlobalConfig;
};

} // namespace ferrow
