// The remote configuration provider of config-server protocol version 2. Every
// heartbeat_interval seconds its update thread sends a heartbeat saying who the agent
// is and how each configuration it manages was applied; the answer names new, changed
// and withdrawn pipeline and instance configurations, whose content comes inline or
// through a fetch. Each is stored as "<name>.json" in the directory of its kind (under
// that directory's mutex, where the watchers pick it up) or removed, and each stored
// name is registered with ConfigFeedbackReceiver so that the statuses the managers
// report reach the next heartbeat. One per process.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/ConfigFeedbackReceiver.h"
#include "config/common_provider/ConfigServerClient.h"
#include "config/watcher/ConfigProvider.h"
#include "protobuf/config_server/v2/agentV2.pb.h"

DECLARE_int32(heartbeat_interval);

namespace ferrow {

// One configuration under management.
struct ConfigInfo {
    std::string name;
    int64_t version = 0;
    ConfigFeedbackStatus status = ConfigFeedbackStatus::UNKNOWN;
    std::string message; // always empty here
    std::string detail; // the configuration's JSON text
};

class Ostrel : public ConfigProvider, public ConfigFeedbackable {
public:
    using ConfigServerAddress = ferrow::ConfigServerAddress;
    using ConfigDetails = google::protobuf::RepeatedPtrField<configserver::proto::v2::ConfigDetail>;

    // How long the first update, which Init runs on the agent's start-up path, may take
    // at most: one try of each request, all within it.
    static constexpr std::chrono::milliseconds kFirstUpdateDeadline{5000};

    // Where the provider's time and requests come from; empty members are the real ones.
    struct Seams {
        UpdateThreadTiming timing;
        ConfigServerClient::Transport transport;
        std::chrono::milliseconds firstUpdateDeadline = kFirstUpdateDeadline;
    };


    // The member of a stored file that carries its version.
    static const std::string configVersion;

    static Ostrel* GetInstance();

    // The process's instance is GetInstance's; tests and the fuzzer make their own,
    // and stop any they initialised before destroying it.
    Ostrel();
    explicit Ostrel(Seams seams);

    // Sets up the directories, removes what interrupted writers left there, reads the
    // stored configurations back (records APPLYING, names registered), reads the
    // servers and tags from the agent configuration, runs the first update on the
    // calling thread and starts the update thread. Once.
    void Init(const std::string& dir) override;
    // Ends a request in progress, waits for the update to end and then at most 1 s for
    // the thread. Without Init it does nothing and logs nothing.
    void Stop() override;
    // Ends the update thread without a log line (Stop is the logged way), then
    // unregisters the names it holds.
    ~Ostrel() override;

    void FeedbackContinuousPipelineConfigStatus(const std::string& name, ConfigFeedbackStatus status) override;
    void FeedbackInstanceConfigStatus(const std::string& name, ConfigFeedbackStatus status) override;
    // A stored file of the provider's that a file of the same name read first keeps
    // from being loaded: the record is FAILED, its message naming what shadows it.
    bool FeedbackContinuousPipelineConfigShadowed(const std::string& name,
                                                  const std::string& dir,
                                                  const std::string& winnerDir) override;
    bool FeedbackInstanceConfigShadowed(const std::string& name,
                                        const std::string& dir,
                                        const std::string& winnerDir) override;
    void FeedbackOnetimePipelineConfigStatus(const std::string& type,
                                             const std::string& name,
                                             ConfigFeedbackStatus status) override;

    // One update on the calling thread: the update thread's work, called directly by
    // the tests and the fuzzer while no thread runs updates.
    void GetConfigUpdate();

protected:
    virtual configserver::proto::v2::HeartbeatRequest PrepareHeartbeat();
    // True when a 2xx answer came that parses; `response` is then the answer.
    virtual bool SendHeartbeat(const configserver::proto::v2::HeartbeatRequest& request,
                               configserver::proto::v2::HeartbeatResponse& response);
    // The instance updates of the answer, inline or fetched as its flags say; false
    // (and `list` empty) when a fetch failed.
    virtual bool FetchInstanceConfig(configserver::proto::v2::HeartbeatResponse& response, ConfigDetails& list);
    virtual bool FetchPipelineConfig(configserver::proto::v2::HeartbeatResponse& response, ConfigDetails& list);
    virtual std::string GetInstanceId();
    virtual void FillAttributes(configserver::proto::v2::AgentAttributes& attributes);
    virtual bool FetchInstanceConfigFromServer(configserver::proto::v2::HeartbeatResponse& response,
                                               ConfigDetails& list);
    virtual bool FetchPipelineConfigFromServer(configserver::proto::v2::HeartbeatResponse& response,
                                               ConfigDetails& list);
    // One exchange with the current server. True for a 2xx answer, whose body is then
    // in `response`; otherwise the failure is logged under `label`.
    virtual bool SendHttpRequest(const std::string& path,
                                 const std::string& body,
                                 const std::string& label,
                                 std::string& response);

private:
    using InfoMap = std::unordered_map<std::string, ConfigInfo>;

    // The directory, mutex, records and registration calls of one kind.
    struct Kind {
        std::filesystem::path& dir;
        std::mutex& dirMutex;
        InfoMap& infos;
        void (ConfigFeedbackReceiver::*registerName)(const std::string&, ConfigFeedbackable*);
        void (ConfigFeedbackReceiver::*unregisterName)(const std::string&);
    };

    // The server in use (the first accepted; no operation asks for another), or the
    // empty address when none was accepted.
    ConfigServerAddress GetOneConfigServerAddress();
    // Ends a request in progress and the thread's loop; returns once no update runs.
    void SignalStop();
    void CheckUpdateThread();
    // Posts `request` to `path` and parses the answer into `response`; false, logged,
    // when the exchange failed or the answer does not parse.
    template <typename Request, typename Response>
    bool Exchange(const std::string& path, const std::string& label, const Request& request, Response& response);
    bool FetchFromServer(const std::string& path,
                         const std::string& label,
                         bool pipelines,
                         configserver::proto::v2::HeartbeatResponse& response,
                         ConfigDetails& list);
    void UpdateRemotePipelineConfig(const ConfigDetails& list);
    void UpdateRemoteInstanceConfig(const ConfigDetails& list);
    void UpdateRemoteConfig(Kind kind, const ConfigDetails& list);
    // Stores the entry's detail, with its version, as dir / (name + ".json").
    bool DumpConfigFile(const configserver::proto::v2::ConfigDetail& config,
                        const std::filesystem::path& dir,
                        ConfigFileBatch& batch);
    void LoadConfigFile();
    void LoadConfigFile(Kind kind);
    void SetStatus(InfoMap& infos, const std::string& key, ConfigFeedbackStatus status);
    bool SetShadowed(Kind kind, const std::string& name, const std::string& dir, const std::string& winnerDir);
    Kind PipelineKind();
    Kind InstanceKind();

    UpdateThreadTiming mTiming;
    std::chrono::milliseconds mFirstUpdateDeadline;
    std::stop_source mStopSource;
    ConfigServerClient mClient;

    std::string mName;
    uint64_t mSequenceNum = 0;
    int32_t mStartTime = 0;
    std::mutex mThreadRunningMux;
    bool mIsThreadRunning = true;
    bool mConfigServerAvailable = false;
    std::mutex mInfoMapMux;
    InfoMap mContinuousPipelineConfigInfoMap;
    InfoMap mInstanceConfigInfoMap;
    // No operation adds one-time configurations; the table stays empty.
    InfoMap mOnetimePipelineConfigInfoMap;
    std::vector<ConfigServerAddress> mConfigServerAddresses;
    int32_t mConfigServerAddressId = 0;
    std::map<std::string, std::string> mConfigServerTags;
    // Last, so that it is destroyed first: nothing the thread uses goes before it ended.
    std::future<void> mThreadRes;
};

} // namespace ferrow
