#include "prometheus/schedulers/PromHttpRequest.h"

#include <chrono>

namespace ferrow {

PromHttpRequest::PromHttpRequest(const std::string& method,
                                 bool httpsFlag,
                                 const std::string& host,
                                 int32_t port,
                                 const std::string& url,
                                 const std::string& query,
                                 const std::map<std::string, std::string>& header,
                                 const std::string& body,
                                 HttpResponse&& response,
                                 uint32_t timeout,
                                 uint32_t maxTryCnt,
                                 std::shared_ptr<PromResponseFuture> future,
                                 std::shared_ptr<PromContextFuture> isContextValidFuture,
                                 bool followRedirects,
                                 std::optional<CurlTLS> tls)
    : AsynHttpRequest(method,
                      httpsFlag,
                      host,
                      port,
                      url,
                      query,
                      header,
                      body,
                      std::move(response),
                      timeout,
                      maxTryCnt,
                      followRedirects,
                      std::move(tls)),
      mFuture(std::move(future)),
      mIsContextValidFuture(std::move(isContextValidFuture)) {
}

PromHttpRequest::~PromHttpRequest() {
    if (mIsContextValidFuture) {
        mIsContextValidFuture->Cancel();
        mIsContextValidFuture.reset();
    }
    if (mFuture) {
        mFuture->Cancel();
        mFuture.reset();
    }
}

bool PromHttpRequest::IsContextValid() const {
    // Nobody waits for the answer of a request whose future was cancelled.
    if (mFuture && mFuture->IsCancelled()) {
        return false;
    }
    if (!mIsContextValidFuture) {
        return true;
    }
    const bool valid = mIsContextValidFuture->Process();
    return valid && !mIsContextValidFuture->IsCancelled();
}

void PromHttpRequest::OnSendDone(HttpResponse& response) {
    if (mFuture) {
        const auto sentNs
            = std::chrono::duration_cast<std::chrono::nanoseconds>(mLastSendTime.time_since_epoch()).count();
        mFuture->Process(response, static_cast<uint64_t>(sentNs / 1000000));
    }
}

} // namespace ferrow
