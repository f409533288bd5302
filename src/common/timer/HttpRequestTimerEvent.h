// A timed HTTP request: when it falls due and its owner still wants it, the request
// moves into the asynchronous runner. An event dropped unrun deletes its request.
#pragma once

#include <memory>

#include "common/http/HttpRequest.h"
#include "common/timer/TimerEvent.h"

namespace ferrow {

class HttpRequestTimerEvent : public TimerEvent {
public:
    HttpRequestTimerEvent(std::chrono::steady_clock::time_point execTime, std::unique_ptr<AsynHttpRequest>&& request)
        : TimerEvent(execTime), mRequest(std::move(request)) {}

    bool IsValid() const override;
    bool Execute() override;

private:
    std::unique_ptr<AsynHttpRequest> mRequest;
};

} // namespace ferrow
