#include "prometheus/schedulers/PromHttpRequest.h"

#include <algorithm>
#include <chrono>

#include "prometheus/PromClock.h"

namespace ferrow {

PromHttpRequest::PromHttpRequest(HttpRequestSpec spec,
                                 HttpResponse&& response,
                                 std::shared_ptr<PromResponseFuture> future,
                                 std::shared_ptr<PromContextFuture> isContextValidFuture)
    : AsynHttpRequest(std::move(spec), std::move(response)),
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
        mFuture->Process(response, static_cast<uint64_t>(std::max<int64_t>(mSentNs, 0) / kNanosPerMilli));
    }
}

void PromHttpRequest::OnSending() {
    mSentNs = PromSystemNowNs();
}

bool PromHttpRequest::IsRetryAllowed() const {
    // A target that did not answer in its time-out would not in a second one: the
    // attempt would hold a transfer the others wait for, and its turn would pass.
    if (mResponse.GetNetworkStatus().mKind == NetworkStatusKind::TimedOut) {
        return false;
    }
    if (mSendBy != std::chrono::steady_clock::time_point::max()
        && std::chrono::steady_clock::now() + std::chrono::seconds(mTimeout) > mSendBy) {
        return false;
    }
    return !mRetryCheck || mRetryCheck();
}

} // namespace ferrow
