// The request an HttpFlusher builds for one sender-queue item (BuildRequest) and the
// HTTP sink sends. The item stays owned by its sender queue; the sink owns the request.
// The body is the item's data, borrowed: the item outlives every request made of it
// (it leaves its queue only after the completion, and a queue that drops its items
// keeps those being sent until they are idle again).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "collection_pipeline/queue/SenderQueueItem.h"
#include "common/http/HttpRequest.h"

namespace ferrow {

class HttpSinkRequest : public AsynHttpRequest {
public:
    HttpSinkRequest(const std::string& method,
                    bool useHttps,
                    const std::string& host,
                    int32_t port,
                    const std::string& path,
                    const std::string& query,
                    const std::map<std::string, std::string>& header,
                    SenderQueueItem* item,
                    uint32_t timeout = static_cast<uint32_t>(FLAGS_default_http_request_timeout_sec),
                    uint32_t maxTryCnt = static_cast<uint32_t>(FLAGS_default_http_request_max_try_cnt),
                    std::optional<CurlSocket> socket = std::nullopt)
        : AsynHttpRequest(method,
                          useHttps,
                          host,
                          port,
                          path,
                          query,
                          header,
                          std::string(),
                          HttpResponse(),
                          timeout,
                          maxTryCnt,
                          false,
                          std::nullopt,
                          std::move(socket)),
          mItem(item) {
        BorrowBody(item->mData);
    }

    // The sink reads neither: the item's flusher decides about the item.
    bool IsContextValid() const override { return true; }
    void OnSendDone(HttpResponse&) override {}

    // Set by the flusher runner when it queues the request on the sink.
    std::chrono::system_clock::time_point mEnqueueTime{};
    SenderQueueItem* mItem = nullptr;
};

} // namespace ferrow
