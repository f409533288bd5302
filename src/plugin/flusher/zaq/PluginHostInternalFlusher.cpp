#include "plugin/flusher/zaq/PluginHostInternalFlusher.h"

#include <mutex>

#include "common/FerrowCommonFlags.h"
#include "common/compression/CompressorFactory.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"

namespace ferrow {

namespace {

class PluginHostInternalFlusher : public FerrowPlugin::InternalFlusher {
public:
    explicit PluginHostInternalFlusher(const std::string& logstore) {
        mFlusher.mLogstore = logstore;
        mFlusher.mTessuid = FLAGS_ferrow_profile_tessuid;
        mFlusher.mCompressor = CompressorFactory::GetInstance()->CreateByType(CompressType::ZSTD);
    }

    bool Send(const FerrowPlugin::ProfileDestination& to,
              std::string&& data,
              const std::string& shardHashKey,
              const std::string& logstore) override {
        // Host threads send concurrently, and the send reads the project and region it
        // stamps on the item and names the queue by.
        std::lock_guard<std::mutex> lock(mMutex);
        mFlusher.mProject = to.project;
        mFlusher.mRegion = to.region;
        return mFlusher.Send(std::move(data), shardHashKey, logstore);
    }

private:
    std::mutex mMutex;
    FlusherZAQ mFlusher;
};

} // namespace

std::unique_ptr<FerrowPlugin::InternalFlusher> MakePluginHostInternalFlusher(const std::string& logstore) {
    return std::make_unique<PluginHostInternalFlusher>(logstore);
}

} // namespace ferrow
