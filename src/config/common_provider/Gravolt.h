// The remote configuration provider of config-server protocol version 1. Its update
// thread sends a heartbeat every config_update_interval seconds listing the pipeline
// configurations it holds, fetches the text of the new and modified ones the answer
// names, and writes them as "<name>.yaml" into its pipeline-configuration directory (or
// removes the deleted ones) under the directory's mutex, where the pipeline watcher
// picks them up. It receives and reports no configuration status. One per process.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/common_provider/ConfigServerClient.h"
#include "config/watcher/ConfigProvider.h"
#include "protobuf/config_server/v1/agent.pb.h"

DECLARE_int32(config_update_interval);

namespace ferrow {

class Gravolt : public ConfigProvider {
public:
    using ConfigServerAddress = ferrow::ConfigServerAddress;
    using CheckResults = google::protobuf::RepeatedPtrField<configserver::proto::ConfigCheckResult>;
    using ConfigDetails = google::protobuf::RepeatedPtrField<configserver::proto::ConfigDetail>;

    // Where the provider's time and requests come from; empty members are the real ones.
    struct Seams {
        UpdateThreadTiming timing;
        ConfigServerClient::Transport transport;
    };

    static Gravolt* GetInstance();

    // The process's instance is GetInstance's; tests and the fuzzer make their own,
    // and stop any they initialised before destroying it.
    explicit Gravolt(Seams seams = {});

    // Sets up the directories (ConfigProvider::Init), removes what an interrupted
    // writer left there, reads "quenlo_configserver_address" and "quenlo_tags" from the
    // agent configuration and starts the update thread. Once.
    void Init(const std::string& dir) override;
    // Ends a request in progress, waits for the cycle to end and then at most 1 s for
    // the thread. Without Init it does nothing and logs nothing.
    void Stop() override;

    // One update cycle on the calling thread: the update thread's work, called
    // directly by the tests and the fuzzer while no thread runs cycles.
    void GetConfigUpdate();

private:
    // The current server, or with `changeServer` another one drawn at random; the empty
    // address when none is configured.
    ConfigServerAddress GetOneConfigServerAddress(bool changeServer);
    void CheckUpdateThread();
    // The check results of an answered heartbeat; none after a failed exchange or a
    // foreign answer.
    CheckResults SendHeartbeat(const ConfigServerAddress& server);
    ConfigDetails FetchPipelineConfig(const ConfigServerAddress& server, const CheckResults& results);
    void UpdateRemoteConfig(const CheckResults& results, const ConfigDetails& details);
    int64_t WallSeconds() const;

    UpdateThreadTiming mTiming;
    std::stop_source mStopSource;
    ConfigServerClient mClient;

    std::vector<ConfigServerAddress> mServers;
    int32_t mCurrentServer = 0;
    std::vector<std::string> mTags;
    std::future<void> mUpdateTask;
    std::mutex mRunMutex;
    bool mRunning = true;
    // The configurations held, each with the version stored for it; update thread only.
    std::unordered_map<std::string, int64_t> mConfigVersions;
    bool mServersConfigured = false;
};

} // namespace ferrow
