// The asynchronous request of one scheduler execution: the runner's request plus the
// future asked just before the send (it may veto it) and the future that receives the
// response. A request that dies without having run a future cancels it, so its
// callbacks (and the scheduler they hold) are let go.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/http/HttpRequest.h"
#include "prometheus/schedulers/BaseScheduler.h"

namespace ferrow {

class PromHttpRequest : public AsynHttpRequest {
public:
    PromHttpRequest(HttpRequestSpec spec,
                    HttpResponse&& response,
                    std::shared_ptr<PromResponseFuture> future,
                    std::shared_ptr<PromContextFuture> isContextValidFuture = nullptr);
    ~PromHttpRequest() override;

    // The is-context-valid future's verdict; false once either future was cancelled
    // (the scheduler is gone). True without a future.
    bool IsContextValid() const override;
    // The response future hears the time (of the scraping clock) at which the last
    // attempt went out.
    void OnSendDone(HttpResponse& response) override;
    // A time-out is not tried again, nor a failure whose new attempt could outlast the
    // request's turn (mSendBy); then mRetryCheck decides.
    bool IsRetryAllowed() const override;
    void OnSending() override;

    // Asked before a transport retry; empty: always allowed.
    std::function<bool()> mRetryCheck;

private:
    int64_t mSentNs = 0; // system time of the scraping clock

    std::shared_ptr<PromResponseFuture> mFuture;
    std::shared_ptr<PromContextFuture> mIsContextValidFuture;
};

} // namespace ferrow
