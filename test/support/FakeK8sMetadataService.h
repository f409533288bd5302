// The operator's metadata port for tests, on LoopbackHttpServer: GET
// "/metadata/containerid" and "/metadata/ip" are answered with the scripted entries of
// the keys the request lists (keys without an entry are left out), or with the
// failure chosen. Every request is recorded. Header-only: it needs the JSON library,
// which test_support does not link.
#pragma once

#include <json/json.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test/support/LoopbackHttpServer.h"

namespace ferrow::test {

class FakeK8sMetadataService {
public:
    static constexpr char kContainerPath[] = "/metadata/containerid";
    static constexpr char kIpPath[] = "/metadata/ip";

    FakeK8sMetadataService() {
        mServer.SetHandler([this](const RecordedRequest& request) { return Answer(request); });
    }

    int Port() const { return mServer.Port(); }

    // Entries are answered as given, so a test can script malformed ones too.
    void SetContainer(const std::string& containerId, Json::Value entry) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries[kContainerPath][containerId] = std::move(entry);
    }
    void SetIp(const std::string& ip, Json::Value entry) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries[kIpPath][ip] = std::move(entry);
    }

    // Every later request is answered this way instead of with entries.
    void AnswerStatus(int status) { SetFailure(HttpReply(status, {}, "{}")); }
    void AnswerNotJson() { SetFailure(HttpReply(200, {}, "this is not json")); }
    void AnswerJsonArray() { SetFailure(HttpReply(200, {}, "[{\"namespace\": \"default\"}]")); }
    // The next `count` requests have their connection reset after the reply's head.
    void ResetConnections(size_t count) {
        std::lock_guard<std::mutex> lock(mMutex);
        mResetsLeft = count;
    }
    // Runs on the server's thread after a request arrived and before it is answered.
    void OnRequest(std::function<void(const RecordedRequest&)> hook) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHook = std::move(hook);
    }

    std::vector<RecordedRequest> Requests() const { return mServer.Requests(); }
    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const RecordedRequest& request : mServer.Requests()) {
            paths.push_back(request.target);
        }
        return paths;
    }

    // The "keys" of a request body, in order; empty when the body has none.
    static std::vector<std::string> Keys(const RecordedRequest& request) {
        std::vector<std::string> keys;
        Json::Value body;
        Json::CharReaderBuilder builder;
        std::string errors;
        std::istringstream in(request.body);
        if (!Json::parseFromStream(builder, in, &body, &errors) || !body.isObject() || !body["keys"].isArray()) {
            return keys;
        }
        for (const Json::Value& key : body["keys"]) {
            keys.push_back(key.asString());
        }
        return keys;
    }

    // An entry as the operator writes it; members given as nullopt are left out.
    static Json::Value Entry(const std::string& workloadName,
                             const std::string& workloadKind,
                             const std::string& ns,
                             std::optional<std::string> serviceName = std::nullopt,
                             std::optional<std::string> appId = std::nullopt) {
        Json::Value entry(Json::objectValue);
        entry["images"]["app"] = "registry.local/" + workloadName + ":1.0";
        entry["labels"]["app"] = workloadName;
        if (appId) {
            entry["labels"]["torvinAppId"] = *appId;
        }
        entry["namespace"] = ns;
        if (serviceName) {
            entry["serviceName"] = *serviceName;
        }
        entry["workloadKind"] = workloadKind;
        entry["workloadName"] = workloadName;
        return entry;
    }

private:
    void SetFailure(HttpReply reply) {
        std::lock_guard<std::mutex> lock(mMutex);
        mFailure = std::move(reply);
    }

    HttpReply Answer(const RecordedRequest& request) {
        std::function<void(const RecordedRequest&)> hook;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            hook = mHook;
        }
        if (hook) {
            hook(request);
        }
        std::lock_guard<std::mutex> lock(mMutex);
        if (mResetsLeft > 0) {
            --mResetsLeft;
            HttpReply reset(200, {}, "{}");
            reset.resetAfterBodyBytes = 0;
            return reset;
        }
        if (mFailure) {
            return *mFailure;
        }
        if (request.method != "GET" || (request.target != kContainerPath && request.target != kIpPath)) {
            return HttpReply(404);
        }
        auto kind = mEntries.find(request.target);
        Json::Value reply(Json::objectValue);
        for (const std::string& key : Keys(request)) {
            if (kind == mEntries.end()) {
                break;
            }
            auto entry = kind->second.find(key);
            if (entry != kind->second.end()) {
                reply[key] = entry->second;
            }
        }
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        return HttpReply(200, {{"Content-Type", "application/json"}}, Json::writeString(writer, reply));
    }

    std::mutex mMutex;
    std::map<std::string, std::map<std::string, Json::Value>> mEntries; // by path, then key
    std::optional<HttpReply> mFailure;
    size_t mResetsLeft = 0;
    std::function<void(const RecordedRequest&)> mHook;
    // Last, so that it stops before the state its handler reads goes.
    LoopbackHttpServer mServer;
};

} // namespace ferrow::test
