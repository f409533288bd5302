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
    // The spec's body goes unused: the request borrows the item's data.
    HttpSinkRequest(HttpRequestSpec spec, SenderQueueItem* item) : AsynHttpRequest(std::move(spec)), mItem(item) {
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
