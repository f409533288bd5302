// A timed HTTP request: when it falls due and its owner still wants it, the request
// moves into the asynchronous runner. An event dropped unrun deletes its request.
#pragma once

#include <functional>
#include <memory>

#include "common/http/HttpRequest.h"
#include "common/timer/TimerEvent.h"

namespace ferrow {

class HttpRequestTimerEvent : public TimerEvent {
public:
    // Where a due request goes; the process-wide AsynCurlRunner when empty.
    using HandOff = std::function<bool(std::unique_ptr<AsynHttpRequest>&&)>;

    HttpRequestTimerEvent(std::chrono::steady_clock::time_point execTime,
                          std::unique_ptr<AsynHttpRequest>&& request,
                          HandOff handOff = nullptr)
        : TimerEvent(execTime), mRequest(std::move(request)), mHandOff(std::move(handOff)) {}

    bool IsValid() const override;
    bool Execute() override;

private:
    std::unique_ptr<AsynHttpRequest> mRequest;
    HandOff mHandOff;
};

} // namespace ferrow
