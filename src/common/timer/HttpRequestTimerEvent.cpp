/*
 * Execute moves the request out, so IsValid is false afterwards; the validity check therefore has
 * to come before the run.
 */
#include "common/timer/HttpRequestTimerEvent.h"

#include "common/http/AsynCurlRunner.h"

namespace ferrow {

bool HttpRequestTimerEvent::IsValid() const {
    return mRequest != nullptr && mRequest->IsContextValid();
}

bool HttpRequestTimerEvent::Execute() {
    if (mHandOff) {
        return mHandOff(std::move(mRequest));
    }
    return AsynCurlRunner::GetInstance()->AddRequest(std::move(mRequest));
}

} // namespace ferrow
