// An AsynHttpRequest that records its completion into a log shared with the test, for
// tests of the asynchronous senders and of timed requests. The log is shared, so a
// request completed after the test body has ended touches nothing freed.
// Header-only: it needs the HTTP target, which test_support does not link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/http/HttpRequest.h"

namespace ferrow::test {

struct Completion {
    int id = 0;
    int32_t statusCode = 0;
    NetworkStatusKind kind = NetworkStatusKind::Success;
    std::string errMsg;
    uint32_t tryCnt = 0;
    std::string body;
    bool hasHeader = false; // the response held the header named by the request
    bool notSent = false; // the sender dropped it unsent, its turn passed
    std::thread::id thread;
};

class CompletionLog {
public:
    void Add(Completion c) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mDone.push_back(std::move(c));
        }
        mCv.notify_all();
    }
    // True once `count` completions are in; false after `timeout`.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mCv.wait_for(lock, timeout, [&] { return mDone.size() >= count; });
    }
    std::vector<Completion> Snapshot() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDone;
    }

    std::atomic<int> destroyed{0};

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<Completion> mDone;
};

class RecordingAsynRequest : public AsynHttpRequest {
public:
    struct Options {
        std::string host = "127.0.0.1";
        std::string path = "/";
        uint32_t maxTryCnt = 3;
        uint32_t timeout = 10;
        bool valid = true; // IsContextValid
        bool throwInDone = false; // OnSendDone throws after recording
        std::string watchedHeader; // recorded as Completion::hasHeader
    };

    RecordingAsynRequest(std::shared_ptr<CompletionLog> log, int id, int port, const Options& options)
        : AsynHttpRequest(HttpRequestSpec{.method = "GET",
                                          .host = options.host,
                                          .port = port,
                                          .path = options.path,
                                          .timeout = options.timeout,
                                          .maxTryCnt = options.maxTryCnt}),
          mLog(std::move(log)),
          mId(id),
          mOptions(options) {}
    ~RecordingAsynRequest() override { ++mLog->destroyed; }

    bool IsContextValid() const override { return mOptions.valid; }

    void OnSendDone(HttpResponse& response) override {
        Completion c;
        c.id = mId;
        c.statusCode = response.GetStatusCode();
        c.kind = response.GetNetworkStatus().mKind;
        c.errMsg = response.GetNetworkStatus().mErrMsg;
        c.tryCnt = mTryCnt;
        c.body = *response.GetBody<std::string>();
        c.hasHeader = !mOptions.watchedHeader.empty() && response.GetHeader().count(mOptions.watchedHeader) > 0;
        c.notSent = response.NotSent();
        c.thread = std::this_thread::get_id();
        mLog->Add(std::move(c));
        if (mOptions.throwInDone) {
            throw std::runtime_error("owner failed");
        }
    }

private:
    std::shared_ptr<CompletionLog> mLog;
    int mId;
    Options mOptions;
};

} // namespace ferrow::test
