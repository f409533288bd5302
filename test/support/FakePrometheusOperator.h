// A local operator service for the scraping tests, on LoopbackHttpServer: collector
// registration and unregistration with scripted replies, and per-job target lists with
// an ETag (answered 304 while If-None-Match names it) or any raw reply. It can hang
// (answer nothing until it stops) and records every request with its query, headers
// and the status body it carried. Header-only: the tests that use it link test_support.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test/support/LoopbackHttpServer.h"

namespace ferrow::test {

class FakePrometheusOperator {
public:
    struct Targets {
        std::string body;
        std::string etag; // empty: no ETag header
        std::string etagHeader = "ETag"; // the header name as written
    };

    // `port` 0: a free one.
    explicit FakePrometheusOperator(uint16_t port = 0) : mServer(std::nullopt, port) {
        mServer.SetHandler([this](const RecordedRequest& request) { return Handle(request); });
    }
    // The handler uses the members below: the server stops first.
    ~FakePrometheusOperator() { mServer.Stop(); }
    FakePrometheusOperator(const FakePrometheusOperator&) = delete;
    FakePrometheusOperator& operator=(const FakePrometheusOperator&) = delete;

    int Port() const { return mServer.Port(); }
    LoopbackHttpServer& Server() { return mServer; }

    // Replies taken in order; once used up, `fallback` (200, empty body, by default).
    void ScriptRegister(std::vector<HttpReply> replies, HttpReply fallback = HttpReply(200)) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRegister.assign(replies.begin(), replies.end());
        mRegisterFallback = std::move(fallback);
    }
    void ScriptUnregister(std::vector<HttpReply> replies, HttpReply fallback = HttpReply(200)) {
        std::lock_guard<std::mutex> lock(mMutex);
        mUnregister.assign(replies.begin(), replies.end());
        mUnregisterFallback = std::move(fallback);
    }
    void SetTargets(const std::string& job, Targets targets) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTargets[job] = std::move(targets);
        mRawTargets.erase(job);
    }
    // Answers the job's target requests with `reply` as it stands (a malformed body).
    void SetRawTargets(const std::string& job, HttpReply reply) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRawTargets[job] = std::move(reply);
    }
    // Told of every request as it arrives, before it is answered.
    void OnRequest(std::function<void(const RecordedRequest&)> listener) {
        std::lock_guard<std::mutex> lock(mMutex);
        mListener = std::move(listener);
    }
    // Every later request waits for the server to stop before it is answered.
    void SetHang(bool hang) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHang = hang;
    }

    // The requests whose path (the part before '?') is `path`, in arrival order.
    std::vector<RecordedRequest> Requests(const std::string& path) const {
        std::vector<RecordedRequest> matching;
        for (auto& request : mServer.Requests()) {
            if (PathOf(request.target) == path) {
                matching.push_back(std::move(request));
            }
        }
        return matching;
    }
    size_t Count(const std::string& path) const { return Requests(path).size(); }
    // The status bodies of the job's target requests.
    std::vector<std::string> StatusBodies(const std::string& job) const {
        std::vector<std::string> bodies;
        for (const auto& request : Requests(TargetsPath(job))) {
            bodies.push_back(request.body);
        }
        return bodies;
    }

    static std::string TargetsPath(const std::string& encodedJob) { return "/jobs/" + encodedJob + "/targets"; }
    static std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }
    static std::string QueryOf(const std::string& target) {
        const size_t mark = target.find('?');
        return mark == std::string::npos ? "" : target.substr(mark + 1);
    }

private:
    HttpReply Handle(const RecordedRequest& request) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mListener) {
            mListener(request);
        }
        HttpReply reply = Answer(request);
        if (mHang) {
            reply.delay = std::chrono::hours(1);
        }
        return reply;
    }
    HttpReply Answer(const RecordedRequest& request) {
        const std::string path = PathOf(request.target);
        if (path == "/register_collector") {
            return Next(mRegister, mRegisterFallback);
        }
        if (path == "/unregister_collector") {
            return Next(mUnregister, mUnregisterFallback);
        }
        const std::string prefix = "/jobs/";
        const std::string suffix = "/targets";
        if (path.size() > prefix.size() + suffix.size() && path.compare(0, prefix.size(), prefix) == 0
            && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const std::string job = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
            if (auto raw = mRawTargets.find(job); raw != mRawTargets.end()) {
                return raw->second;
            }
            auto it = mTargets.find(job);
            if (it == mTargets.end()) {
                return HttpReply(200, {}, "[]");
            }
            const Targets& targets = it->second;
            const auto match = request.Header("If-None-Match");
            if (!targets.etag.empty() && match && *match == targets.etag) {
                return HttpReply(304);
            }
            std::vector<std::pair<std::string, std::string>> headers;
            if (!targets.etag.empty()) {
                headers.emplace_back(targets.etagHeader, targets.etag);
            }
            return HttpReply(200, std::move(headers), targets.body);
        }
        return HttpReply(404);
    }
    static HttpReply Next(std::deque<HttpReply>& script, const HttpReply& fallback) {
        if (script.empty()) {
            return fallback;
        }
        HttpReply reply = std::move(script.front());
        script.pop_front();
        return reply;
    }

    LoopbackHttpServer mServer;
    std::mutex mMutex;
    std::deque<HttpReply> mRegister;
    HttpReply mRegisterFallback{200};
    std::deque<HttpReply> mUnregister;
    HttpReply mUnregisterFallback{200};
    std::map<std::string, Targets> mTargets;
    std::map<std::string, HttpReply> mRawTargets;
    std::function<void(const RecordedRequest&)> mListener;
    bool mHang = false;
};

} // namespace ferrow::test
