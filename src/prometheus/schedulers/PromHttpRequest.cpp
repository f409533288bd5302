#include "prometheus/schedulers/PromHttpRequest.h"

#include <chrono>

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
        const auto sentNs
            = std::chrono::duration_cast<std::chrono::nanoseconds>(mLastSendTime.time_since_epoch()).count();
        mFuture->Process(response, static_cast<uint64_t>(sentNs / 1000000));
    }
}

} // namespace ferrow
