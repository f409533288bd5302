// Local config servers of both protocol versions for the providers' tests, on
// LoopbackHttpServer (plain HTTP, or TLS with the files given, such as a "*.config.test"
// certificate of the isolated network's CA). Each routes by path, parses the bodies
// with the generated classes, records every request, keeps the configurations it
// assigns (name -> version, detail, context) and answers from them, and takes scripted
// faults, one per request in the order given for a path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protobuf/config_server/v1/agent.pb.h"
#include "protobuf/config_server/v2/agentV2.pb.h"
#include "test/support/LoopbackHttpServer.h"

namespace ferrow::test {

inline constexpr char kConfigServerHostA[] = "a.config.test";
inline constexpr char kConfigServerHostB[] = "b.config.test";

struct ConfigServerFault {
    enum class Kind {
        kStatus, // the usual answer body with `status`
        kEmptyBody, // 200, no body
        kStatusEmptyBody, // `status`, no body
        kGarbageBody, // 200, bytes that are no message
        kTruncatedBody, // 200, the usual answer without its last byte
        kForeignRequestId, // the usual answer for another request id
        kDelay, // the usual answer after `delay`
        kHang, // no answer until ReleaseHangs (or the server goes)
    };
    Kind kind = Kind::kStatus;
    int status = 500;
    std::chrono::milliseconds delay{0};
};

struct ConfigServerRequest {
    std::string path;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
};

// What both versions share: routing, faults, hangs and the request record.
class FakeConfigServerBase {
public:
    virtual ~FakeConfigServerBase();
    FakeConfigServerBase(const FakeConfigServerBase&) = delete;
    FakeConfigServerBase& operator=(const FakeConfigServerBase&) = delete;

    int Port() const { return mServer->Port(); }
    // "host:port" of this server for `host`, with "https://" before it when asked.
    std::string Address(const std::string& host, bool https = false) const;

    // Applies to the next request to `path` not yet faulted.
    void AddFault(const std::string& path, ConfigServerFault fault);
    // Ends every hang, now and later ones still scripted answer at once.
    void ReleaseHangs();
    // True once a hung request is waiting.
    bool WaitForHang(std::chrono::milliseconds timeout);

    std::vector<ConfigServerRequest> Requests() const;
    size_t RequestCount() const;
    size_t RequestCount(const std::string& path) const;
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;

protected:
    explicit FakeConfigServerBase(std::optional<TlsFiles> tls);
    // Starts serving; the derived constructor calls it last.
    void Start();
    // Ends every hang and stops serving; the derived destructor calls it first, so no
    // request reaches a half-destroyed server.
    void Shutdown();
    // The usual answer body of a request to `path`, or none for an unknown path (404);
    // with `foreign` the answer carries another request id. Under mMutex.
    virtual std::optional<std::string> Answer(const std::string& path, const std::string& body, bool foreign) = 0;

    mutable std::mutex mMutex;

private:
    HttpReply Handle(const RecordedRequest& request);

    std::optional<TlsFiles> mTls;
    std::unique_ptr<LoopbackHttpServer> mServer;
    std::map<std::string, std::deque<ConfigServerFault>> mFaults;
    std::vector<ConfigServerRequest> mRequests;
    mutable std::condition_variable mChanged;
    bool mHangsReleased = false;
    int mHanging = 0;
};

// Version 1: "/Agent/HeartBeat" answers a check result per difference between the
// configurations assigned and those the heartbeat lists (NEW, MODIFIED, DELETED), with
// the heartbeat's request id; "/Agent/FetchPipelineConfig" answers the detail of every
// assigned configuration asked for.
class FakeConfigServerV1 : public FakeConfigServerBase {
public:
    explicit FakeConfigServerV1(std::optional<TlsFiles> tls = std::nullopt);
    ~FakeConfigServerV1() override;

    void Assign(const std::string& name, int64_t version, const std::string& detail, const std::string& context = "");
    void Unassign(const std::string& name);
    // The next heartbeat answer carries these results instead of the computed ones; the
    // next fetch answer these details instead of the assigned ones.
    void ScriptCheckResults(std::vector<configserver::proto::ConfigCheckResult> results);
    void ScriptDetails(std::vector<configserver::proto::ConfigDetail> details);

    std::vector<configserver::proto::HeartBeatRequest> Heartbeats() const;
    std::vector<configserver::proto::FetchPipelineConfigRequest> Fetches() const;

    static const std::string kHeartbeatPath;
    static const std::string kFetchPath;

private:
    struct Assignment {
        int64_t version = 0;
        std::string detail;
        std::string context;
    };

    std::optional<std::string> Answer(const std::string& path, const std::string& body, bool foreign) override;

    std::map<std::string, Assignment> mAssigned;
    std::optional<std::vector<configserver::proto::ConfigCheckResult>> mScriptedResults;
    std::optional<std::vector<configserver::proto::ConfigDetail>> mScriptedDetails;
    std::vector<configserver::proto::HeartBeatRequest> mHeartbeats;
    std::vector<configserver::proto::FetchPipelineConfigRequest> mFetches;
};

// Version 2: "/Agent/Heartbeat" records the statuses reported and answers an update per
// difference between the assignments and the versions reported (a withdrawn one with
// version -1), inline or, for the kinds the fetch flags (2 pipelines, 4 instances)
// name, as name and version only, whose details "/Agent/FetchPipelineConfig" and
// "/Agent/FetchInstanceConfig" then answer.
class FakeConfigServerV2 : public FakeConfigServerBase {
public:
    enum class Kind { kPipeline, kInstance };
    struct Status {
        int64_t version = 0;
        configserver::proto::v2::ConfigStatus status = configserver::proto::v2::UNSET;
        std::string message;
    };

    explicit FakeConfigServerV2(std::optional<TlsFiles> tls = std::nullopt);
    ~FakeConfigServerV2() override;

    void Assign(Kind kind, const std::string& name, int64_t version, const std::string& detail);
    void Unassign(Kind kind, const std::string& name);
    void SetFetchFlags(uint64_t flags);

    // The statuses of the last heartbeat that listed each name.
    std::map<std::string, Status> Statuses(Kind kind) const;
    std::vector<configserver::proto::v2::HeartbeatRequest> Heartbeats() const;
    std::vector<configserver::proto::v2::FetchConfigRequest> Fetches(Kind kind) const;

    static const std::string kHeartbeatPath;
    static const std::string kFetchPipelinePath;
    static const std::string kFetchInstancePath;

private:
    struct Assignment {
        int64_t version = 0;
        std::string detail;
    };
    struct Table {
        std::map<std::string, Assignment> assigned;
        std::map<std::string, Status> statuses;
        std::vector<configserver::proto::v2::FetchConfigRequest> fetches;
    };

    std::optional<std::string> Answer(const std::string& path, const std::string& body, bool foreign) override;
    void Updates(Table& table,
                 const google::protobuf::RepeatedPtrField<configserver::proto::v2::ConfigInfo>& reported,
                 bool inline_,
                 google::protobuf::RepeatedPtrField<configserver::proto::v2::ConfigDetail>& updates);
    Table& TableOf(Kind kind) { return kind == Kind::kPipeline ? mPipelines : mInstances; }
    const Table& TableOf(Kind kind) const { return kind == Kind::kPipeline ? mPipelines : mInstances; }

    Table mPipelines;
    Table mInstances;
    uint64_t mFetchFlags = 0;
    std::vector<configserver::proto::v2::HeartbeatRequest> mHeartbeats;
};

} // namespace ferrow::test
