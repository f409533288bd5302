#include "common/timer/HttpRequestTimerEvent.h"

#include "common/http/AsynCurlRunner.h"

namespace ferrow {

bool HttpRequestTimerEvent::IsValid() const {
    return mRequest != nullptr && mRequest->IsContextValid();
}

bool HttpRequestTimerEvent::Execute() {
    return AsynCurlRunner::GetInstance()->AddRequest(std::move(mRequest));
}

} // namespace ferrow
