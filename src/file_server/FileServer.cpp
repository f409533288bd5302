#include "file_server/FileServer.h"

#include <mutex>
#include <shared_mutex>

#include "file_server/reader/LogFileReader.h"
#include "monitor/MetricManager.h"
#include "monitor/PluginMetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

namespace {

template <typename Map>
typename Map::mapped_type FindOr(const Map& map, const std::string& name, typename Map::mapped_type absent) {
    auto it = map.find(name);
    return it == map.end() ? absent : it->second;
}

} // namespace

FileServer* FileServer::GetInstance() {
    static FileServer sInstance;
    return &sInstance;
}

FileServer::FileServer() {
    // Every reader is made through the file server: the size is set before the first.
    LogFileReader::ApplyConfiguredReadBufferSize();
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        mMetricsRecordRef, METRIC_CATEGORY_RUNNER, {{METRIC_LABEL_KEY_RUNNER_NAME, "file_server"}});
}

void FileServer::AddFileDiscoveryConfig(const std::string& name,
                                        FileDiscoveryOptions* opts,
                                        const CollectionPipelineContext* ctx) {
    std::unique_lock lock(mRegistryLock);
    mDiscoveryRegistry[name] = {opts, ctx};
}

void FileServer::RemoveFileDiscoveryConfig(const std::string& name) {
    std::unique_lock lock(mRegistryLock);
    mDiscoveryRegistry.erase(name);
}

FileDiscoveryConfig FileServer::GetFileDiscoveryConfig(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mDiscoveryRegistry, name, {nullptr, nullptr});
}

void FileServer::AddFileReaderConfig(const std::string& name,
                                     const FileReaderOptions* opts,
                                     const CollectionPipelineContext* ctx) {
    std::unique_lock lock(mRegistryLock);
    mReaderRegistry[name] = {opts, ctx};
}

void FileServer::RemoveFileReaderConfig(const std::string& name) {
    std::unique_lock lock(mRegistryLock);
    mReaderRegistry.erase(name);
}

FileReaderConfig FileServer::GetFileReaderConfig(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mReaderRegistry, name, {nullptr, nullptr});
}

void FileServer::AddMultilineConfig(const std::string& name,
                                    const MultilineOptions* opts,
                                    const CollectionPipelineContext* ctx) {
    std::unique_lock lock(mRegistryLock);
    mMultilineRegistry[name] = {opts, ctx};
}

void FileServer::RemoveMultilineConfig(const std::string& name) {
    std::unique_lock lock(mRegistryLock);
    mMultilineRegistry.erase(name);
}

MultilineConfig FileServer::GetMultilineConfig(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mMultilineRegistry, name, {nullptr, nullptr});
}

void FileServer::AddFileTagConfig(const std::string& name,
                                  const FileTagOptions* opts,
                                  const CollectionPipelineContext* ctx) {
    std::unique_lock lock(mRegistryLock);
    mTagRegistry[name] = {opts, ctx};
}

void FileServer::RemoveFileTagConfig(const std::string& name) {
    std::unique_lock lock(mRegistryLock);
    mTagRegistry.erase(name);
}

FileTagConfig FileServer::GetFileTagConfig(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mTagRegistry, name, {nullptr, nullptr});
}

void FileServer::SaveContainerInfo(const std::string& name, const std::shared_ptr<std::vector<ContainerInfo>>& info) {
    std::unique_lock lock(mRegistryLock);
    mContainerHandOver[name] = info;
}

std::shared_ptr<std::vector<ContainerInfo>> FileServer::GetAndRemoveContainerInfo(const std::string& name) {
    {
        std::unique_lock lock(mRegistryLock);
        auto it = mContainerHandOver.find(name);
        if (it != mContainerHandOver.end()) {
            auto info = std::move(it->second);
            mContainerHandOver.erase(it);
            if (info) {
                return info;
            }
        }
    }
    return std::make_shared<std::vector<ContainerInfo>>();
}

void FileServer::ClearContainerInfo() {
    std::unique_lock lock(mRegistryLock);
    mContainerHandOver.clear();
}

void FileServer::AddPluginMetricManager(const std::string& name, std::shared_ptr<PluginMetricManager> manager) {
    std::unique_lock lock(mRegistryLock);
    mMetricManagers[name] = std::move(manager);
}

std::shared_ptr<PluginMetricManager> FileServer::GetPluginMetricManager(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mMetricManagers, name, nullptr);
}

void FileServer::RemovePluginMetricManager(const std::string& name) {
    std::shared_ptr<PluginMetricManager> released;
    {
        std::unique_lock lock(mRegistryLock);
        auto it = mMetricManagers.find(name);
        if (it == mMetricManagers.end()) {
            return;
        }
        // Destroyed outside the lock: the last share may take the manager's records down.
        released = std::move(it->second);
        mMetricManagers.erase(it);
    }
}

ReentrantMetricsRecordRef FileServer::GetOrCreateReentrantMetricsRecordRef(const std::string& name,
                                                                           const MetricLabels& labels) {
    std::shared_ptr<PluginMetricManager> manager = GetPluginMetricManager(name);
    return manager ? manager->GetOrCreateReentrantMetricsRecordRef(labels) : nullptr;
}

void FileServer::ReleaseReentrantMetricsRecordRef(const std::string& name, const MetricLabels& labels) {
    if (std::shared_ptr<PluginMetricManager> manager = GetPluginMetricManager(name)) {
        manager->ReleaseReentrantMetricsRecordRef(labels);
    }
}

void FileServer::AddExactlyOnceConcurrency(const std::string& name, uint32_t concurrency) {
    std::unique_lock lock(mRegistryLock);
    mExactlyOnceConcurrency[name] = concurrency;
}

uint32_t FileServer::GetExactlyOnceConcurrency(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mExactlyOnceConcurrency, name, 0);
}

void FileServer::RemoveExactlyOnceConcurrency(const std::string& name) {
    std::unique_lock lock(mRegistryLock);
    mExactlyOnceConcurrency.erase(name);
}

std::vector<std::string> FileServer::GetExactlyOnceConfigs() const {
    std::shared_lock lock(mRegistryLock);
    std::vector<std::string> names;
    for (const auto& [name, concurrency] : mExactlyOnceConcurrency) {
        if (concurrency != 0) {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace ferrow
