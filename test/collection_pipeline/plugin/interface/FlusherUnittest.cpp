#include "collection_pipeline/plugin/interface/Flusher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/interface/HttpFlusher.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "test/support/TestPlugins.h"

namespace ferrow {

namespace {

// An HTTP flusher that overrides only what it must and records those calls.
class MinimalHttpFlusher : public HttpFlusher {
public:
    inline static const std::string sName = "flusher_minimal_http";

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value&, Json::Value&) override { return true; }
    bool Send(PipelineEventGroup&&) override { return true; }
    bool Flush(size_t) override { return true; }
    bool FlushAll() override { return true; }
    bool BuildRequest(SenderQueueItem*, std::unique_ptr<HttpSinkRequest>&, bool*, std::string*) override {
        ++mCalls;
        return false;
    }
    void OnSendDone(const HttpResponse&, SenderQueueItem*) override { ++mCalls; }

    int mCalls = 0;
};

} // namespace

TEST(FlusherTest, OnlyHttpFlushersGoThroughTheHttpSink) {
    test::TestFlusher plain;
    MinimalHttpFlusher http;
    EXPECT_TRUE(static_cast<Flusher&>(plain).BypassesHttpSink());
    EXPECT_FALSE(static_cast<Flusher&>(http).BypassesHttpSink());
}

TEST(FlusherTest, HttpFlusherWithoutHooksIsUntouchedByThem) {
    MinimalHttpFlusher flusher;
    HttpFlusher& base = flusher;
    base.CustomizeCurlHandle(nullptr, nullptr);
    base.OnAddHandleFailed(nullptr);
    base.OnTransferDone(nullptr);
    EXPECT_EQ(0, flusher.mCalls) << "the hooks do nothing by default, and call nothing";
}

TEST(FlusherTest, QueueKeyOfConfigurationTypeAndTarget) {
    CollectionPipelineContext context;
    context.SetConfigName("cfg");
    struct Row {
        const char* name;
        bool withContext;
        const char* target;
        const char* queueName;
    };
    const Row rows[] = {
        {"with context", true, "proj#store", "cfg-test_flusher-proj#store"},
        {"empty target", true, "", "cfg-test_flusher-"},
        {"without context", false, "t", "-test_flusher-t"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TestFlusher flusher;
        if (row.withContext) {
            flusher.SetContext(context);
        }
        EXPECT_EQ(-1, flusher.GetQueueKey());
        flusher.GenerateQueueKey(row.target);
        EXPECT_EQ(QueueKeyManager::GetInstance()->GetKey(row.queueName), flusher.GetQueueKey());
        EXPECT_EQ(row.queueName, QueueKeyManager::GetInstance()->GetName(flusher.GetQueueKey()));
    }
    test::TestFlusher again;
    again.SetContext(context);
    again.GenerateQueueKey("proj#store");
    EXPECT_EQ(QueueKeyManager::GetInstance()->GetKey(rows[0].queueName), again.GetQueueKey())
        << "an existing name keeps its key";
}

} // namespace ferrow
