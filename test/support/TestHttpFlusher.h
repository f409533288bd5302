// An HTTP flusher for tests of the sending road: it posts an item's bytes to
// 127.0.0.1:<port>, removes the item on status 200 and keeps it for a later try
// otherwise, and releases the queue's in-flight count after every finished send. It
// records every completion and hook call. Send joins the contents "n" of a group's
// events with "\n" into one item. Registered under "flusher_test_http". Header-only:
// only tests that link `collection_pipeline` include it.
#pragma once

#include <json/json.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/creator/PluginCreator.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/plugin/interface/HttpFlusher.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "collection_pipeline/queue/SenderQueueManager.h"
#include "common/http/HttpResponse.h"
#include "models/LogEvent.h"
#include "runner/sink/http/HttpSinkRequest.h"

namespace ferrow::test {

struct SendOutcome {
    int32_t statusCode = 0;
    NetworkStatusKind kind = NetworkStatusKind::Success;
    std::string errMsg;
    int64_t responseTimeMs = 0;
    std::string body;
    size_t answerBytes = 0; // of the response body the sink kept
};

class TestHttpFlusher : public HttpFlusher {
public:
    inline static const std::string sName = "flusher_test_http";

    const std::string& Name() const override { return sName; }
    // {"Port": p, "MaxTryCnt": n, "Timeout": s, "Target": t}; creates the sender queue
    // when the flusher has a context.
    bool Init(const Json::Value& config, Json::Value&) override {
        mPort = config.get("Port", 0).asInt();
        mMaxTryCnt = config.get("MaxTryCnt", 1).asUInt();
        mTimeout = config.get("Timeout", 5).asUInt();
        GenerateQueueKey(config.get("Target", "").asString());
        if (HasContext()) {
            SenderQueueManager::GetInstance()->CreateQueue(mQueueKey, mPluginID, GetContext(), {}, 0);
        }
        return true;
    }
    bool Send(PipelineEventGroup&& group) override {
        std::string data;
        for (const PipelineEventPtr& event : group.GetEvents()) {
            if (!data.empty()) {
                data += '\n';
            }
            data += std::string(event.Cast<LogEvent>().GetContent("n"));
        }
        const size_t raw = data.size();
        if (!PushToQueue(std::make_unique<SenderQueueItem>(std::move(data), raw, this, mQueueKey))) {
            return false;
        }
        ++mQueued;
        return true;
    }
    bool Flush(size_t) override { return true; }
    bool FlushAll() override { return true; }

    bool BuildRequest(SenderQueueItem* item,
                      std::unique_ptr<HttpSinkRequest>& request,
                      bool* keepItem,
                      std::string* errMsg) override {
        ++mBuilds;
        if (mBuildFails) {
            *keepItem = mKeepOnBuildFailure;
            *errMsg = "build refused";
            return false;
        }
        request = std::make_unique<HttpSinkRequest>(HttpRequestSpec{.method = "POST",
                                                                    .useHttps = mTls.has_value(),
                                                                    .host = "127.0.0.1",
                                                                    .port = mPort,
                                                                    .path = "/",
                                                                    .timeout = mTimeout,
                                                                    .maxTryCnt = mMaxTryCnt},
                                                    item);
        request->mTls = mTls;
        return true;
    }
    void CustomizeCurlHandle(HttpSinkRequest*, CURL*) override { ++mCustomized; }
    void OnAddHandleFailed(HttpSinkRequest*) override { ++mAddFailed; }
    void OnTransferDone(HttpSinkRequest*) override { ++mTransfersDone; }
    void OnSendDone(const HttpResponse& response, SenderQueueItem* item) override {
        const bool delivered = response.GetNetworkStatus().mKind == NetworkStatusKind::Success
            && response.GetStatusCode() == 200;
        {
            std::lock_guard<std::mutex> lock(mMux);
            mOutcomes.push_back({response.GetStatusCode(),
                                 response.GetNetworkStatus().mKind,
                                 response.GetNetworkStatus().mErrMsg,
                                 response.GetResponseTimeMs(),
                                 item->mData,
                                 response.GetBody<std::string>()->size()});
        }
        SenderQueueManager::GetInstance()->DecreaseSendingCount(item->mQueueKey, item);
        HandleItemAfterSend(item, !delivered);
    }

    std::vector<SendOutcome> Outcomes() const {
        std::lock_guard<std::mutex> lock(mMux);
        return mOutcomes;
    }
    size_t OutcomeCount() const {
        std::lock_guard<std::mutex> lock(mMux);
        return mOutcomes.size();
    }

    int mPort = 0;
    uint32_t mMaxTryCnt = 1;
    uint32_t mTimeout = 5;
    // Set: HTTPS, with this CA and server name (the connection still goes to 127.0.0.1).
    std::optional<CurlTLS> mTls;
    std::atomic<bool> mBuildFails{false};
    bool mKeepOnBuildFailure = true;
    // Items Send queued.
    std::atomic<int> mQueued{0};
    std::atomic<int> mBuilds{0};
    std::atomic<int> mCustomized{0};
    std::atomic<int> mAddFailed{0};
    std::atomic<int> mTransfersDone{0};

private:
    mutable std::mutex mMux;
    std::vector<SendOutcome> mOutcomes;
};

class TestHttpFlusherCreator : public PluginCreator {
public:
    const char* Name() override { return TestHttpFlusher::sName.c_str(); }
    bool IsDynamic() override { return false; }
    std::unique_ptr<PluginInstance> Create(const PluginInstance::PluginMeta& meta) override {
        return std::make_unique<FlusherInstance>(std::make_unique<TestHttpFlusher>(), meta);
    }
};

// Registers the flusher once; a second call keeps the first creator.
inline void RegisterTestHttpFlusher() {
    PluginRegistry::GetInstance()->RegisterFlusherCreator(std::make_unique<TestHttpFlusherCreator>());
}

} // namespace ferrow::test
