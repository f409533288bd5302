// "flusher_jex_http": posts every event of its pipeline to one HTTP endpoint, one
// request per event record: the record as JSON ("User-Agent" "jex_log"), or, when the
// record names an archive inside an attachment area under "filepath_postfile", a
// multipart upload of the record and that file ("jex_file"), the file being deleted
// once the server answers 200. Network errors, 5xx and 429 keep the item for a later
// try with a growing back-off; other answers drop it with an alarm.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "collection_pipeline/batch/Batcher.h"
#include "collection_pipeline/plugin/interface/HttpFlusher.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "common/WallClock.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

struct ParamTable;

enum AlarmType : int32_t;

class JexEventGroupSerializer;

// An item of the HTTP flusher: the record and, taken from it when the item was made, the
// file it carries, so that every request built for the item, a resend too, carries it.
class JexHttpSenderQueueItem : public SenderQueueItem {
public:
    using SenderQueueItem::SenderQueueItem;

    std::unique_ptr<SenderQueueItem> Clone() const override {
        return std::unique_ptr<SenderQueueItem>(new JexHttpSenderQueueItem(*this));
    }

    // The header value "filepath_postfile": the checked path as the record gave it, or
    // "None"; empty for a JSON record.
    std::string mAttachment;
    // The canonical path read and deleted; empty with "None".
    std::string mAttachmentFile;

protected:
    JexHttpSenderQueueItem(const JexHttpSenderQueueItem& other) = default;
};

class FlusherHttp : public HttpFlusher {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    FlusherHttp();
    ~FlusherHttp() override;

    const std::string& Name() const override { return sName; }
    // False, logged and alarmed, when "RemoteIP", "Port" or "RemoteURL" is missing, of
    // the wrong type or empty; the sender queue is created first either way.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    // True when every record of the group was queued.
    bool Send(PipelineEventGroup&& group) override;
    bool Flush(size_t key) override;
    bool FlushAll() override;

    // Always true: the item's request, the same for every try.
    bool BuildRequest(SenderQueueItem* item,
                      std::unique_ptr<HttpSinkRequest>& request,
                      bool* keepItem,
                      std::string* errMsg) override;
    // Attaches the multipart body of a file record.
    void CustomizeCurlHandle(HttpSinkRequest* request, CURL* curl) override;
    void OnAddHandleFailed(HttpSinkRequest* request) override;
    // Deletes a sent file after 200, keeps or drops the item otherwise.
    void OnTransferDone(HttpSinkRequest* request) override;
    // The item is settled in OnTransferDone.
    void OnSendDone(const HttpResponse& /*response*/, SenderQueueItem* /*item*/) override {}

    // The clock of the back-off and the items' ages (empty: the system clock).
    void SetClock(WallClock clock) { mClock = OrSystemClock(std::move(clock)); }

private:
    bool SerializeAndPush(BatchedEventsList&& list);
    // The item of one record; a file the record names is taken out of it.
    std::unique_ptr<JexHttpSenderQueueItem> MakeItem(std::string_view record);
    void Drop(SenderQueueItem* item, const std::string& reason, int32_t status);
    void RaiseSendAlarm(AlarmType type, const std::string& reason, const char* action);
    bool WarnNow();

    std::string mRemoteIP;
    std::string mRemoteURL;
    uint32_t mPort = 0;
    bool mEnableTLS = false;
    std::string mCAFile;
    Batcher<EventBatchStatus> mBatcher;
    std::unique_ptr<JexEventGroupSerializer> mSerializer;
    CounterPtr mSendCnt;
    CounterPtr mSendDoneCnt;
    CounterPtr mSuccessCnt;
    CounterPtr mDiscardCnt;
    CounterPtr mServerErrorCnt;
    WallClock mClock = OrSystemClock(nullptr);
    // Seconds of the last retry warning; thins them during an outage.
    std::atomic<int64_t> mLastRetryWarning{0};
};

} // namespace ferrow
