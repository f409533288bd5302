// A flusher whose sender-queue items the flusher runner turns into HTTP requests
// (BuildRequest, on the flusher runner thread) and the HTTP sink sends (the three
// hooks, on the sink's thread). OnSendDone classifies the answer when the request
// completes.
#pragma once

#include <memory>
#include <string>

#include "collection_pipeline/plugin/interface/Flusher.h"

typedef void CURL;

namespace ferrow {

class HttpResponse;
class HttpSinkRequest;
class SenderQueueItem;

class HttpFlusher : public Flusher {
public:
    bool BypassesHttpSink() const override { return false; }

    // `item` stays owned by its queue. True: `request` is built for the sink. False: no
    // request; `keepItem` says whether the item stays queued for a later try.
    virtual bool BuildRequest(SenderQueueItem* item,
                              std::unique_ptr<HttpSinkRequest>& request,
                              bool* keepItem,
                              std::string* errMsg)
        = 0;
    // Right before the handle joins the sink's multi handle: transfer options of the
    // flusher's own.
    virtual void CustomizeCurlHandle(HttpSinkRequest* /*request*/, CURL* /*curl*/) {}
    // The handle could not join (and is already released): free what
    // CustomizeCurlHandle made.
    virtual void OnAddHandleFailed(HttpSinkRequest* /*request*/) {}
    // The transfer ended, successfully or not, before the flusher runner hears of it.
    virtual void OnTransferDone(HttpSinkRequest* /*request*/) {}
    // The completion of a send; ends with the item kept or removed.
    virtual void OnSendDone(const HttpResponse& response, SenderQueueItem* item) = 0;
};

} // namespace ferrow
