/*
 * Checks, without sending anything, how a request deals with its optional response and context
 * futures. IsContextValid answers from the context future, and the end of the request's life
 * cancels a response future that was never completed.
 */
#include "prometheus/schedulers/PromHttpRequest.h"

#include <gtest/gtest.h>

#include <memory>

namespace ferrow {

TEST(PromHttpRequestTest, WithoutFuturesItIsValidAndItsCompletionDoesNothing) {
    PromHttpRequest request(
        HttpRequestSpec{
            .method = "GET", .host = "127.0.0.1", .port = 80, .path = "/metrics", .timeout = 10, .maxTryCnt = 1},
        HttpResponse(),
        nullptr);
    EXPECT_TRUE(request.IsContextValid());
    HttpResponse response;
    // No response future was given, so the completion has nothing to process.
    request.OnSendDone(response);
    EXPECT_TRUE(request.IsRetryAllowed());
}

TEST(PromHttpRequestTest, ACancelledContextFutureVetoesTheSendAndADroppedRequestCancelsItsFutures) {
    auto future = std::make_shared<PromResponseFuture>();
    auto context = std::make_shared<PromContextFuture>();
    bool asked = false;
    context->AddDoneCallback([&] {
        asked = true;
        return true;
    });
    context->Cancel();
    {
        // The block ends the request's life before the check below, while the test's own
        // shared_ptr keeps the response future alive.
        PromHttpRequest request(
            HttpRequestSpec{.method = "GET", .host = "h", .port = 80, .path = "/", .timeout = 10, .maxTryCnt = 1},
            HttpResponse(),
            future,
            context);
        EXPECT_FALSE(request.IsContextValid());
        EXPECT_FALSE(asked);
    }
    EXPECT_TRUE(future->IsCancelled()) << "a request that dies unsent can never complete its future";
}

} // namespace ferrow
