// The client side of the log service that every sender of the agent shares: the
// process-wide ZAQClientManager (user agent, access key, HTTPS choice, deployment
// environment), the builders that turn a payload into the path, query and signed
// headers of a write request, and synchronous senders that send such a request at once
// and return the parsed answer. Host names always come from the callers.
#pragma once

#include <gflags/gflags_declare.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "collection_pipeline/queue/SenderQueueItem.h"
#include "plugin/flusher/zaq/ZAQConstants.h"
#include "plugin/flusher/zaq/ZAQResponse.h"

DECLARE_string(custom_user_agent);
DECLARE_string(default_access_key_id);
DECLARE_string(default_access_key);

namespace zaq_logs {
enum ZaqTelemetryType : int;
} // namespace zaq_logs

namespace ferrow {

// Authorisation type that makes a builder name the key provider.
inline constexpr int32_t kAuthTypeSaltedKey = 0;

class ZAQClientManager {
public:
    // Created on first use, with an empty user agent until Init.
    static ZAQClientManager* GetInstance();

    virtual ~ZAQClientManager() = default;
    ZAQClientManager(const ZAQClientManager&) = delete;
    ZAQClientManager& operator=(const ZAQClientManager&) = delete;

    // Computes the user agent; once, at application start, before anything is sent.
    virtual void Init();
    virtual void Stop();
    // The key that signs requests of the account (this manager: the two access key
    // flags whatever the account, type 1). Always true.
    virtual bool GetAccessKey(const std::string& accountId,
                              int32_t& authType,
                              std::string& accessKeyId,
                              std::string& accessKeySecret);
    // Whether a region is reached over HTTPS on port 443 (else HTTP on port 80).
    virtual bool UsingHttps(const std::string& region);
    // The deployment environment named in the user agent.
    virtual std::string GetRunningEnvironment();
    virtual void GenerateUserAgent();

    // Written once by Init, read without a lock afterwards.
    const std::string& GetUserAgent() const { return mUserAgent; }

protected:
    ZAQClientManager() = default;

    std::string mUserAgent;
};

// The environment name for the given container-mode switch and cloud identity, from
// the deployment variables of the process environment (a variable counts when set,
// even empty).
std::string DeploymentEnvironment(bool containerMode, bool cloudIdentity);
// The operating-system part of the user agent: system, release cut before its first
// "-", machine, joined by "; ".
std::string UserAgentOsPart(const std::string& system, const std::string& release, const std::string& machine);

inline const std::string kNoZaqRequestField;

// A write request to the log service, field by field: built with designated
// initialisers, so that a project and a logstore cannot trade places unseen. The strings
// are the caller's and must outlive the call that builds or sends the request. What a
// kind of write does not use is ignored: the logstore of an APM write, the data type of
// a metric store write, the shard hash key and sequence id of any but a logstore write,
// the subpath of any but an APM write.
struct ZaqWriteRequest {
    const std::string& accessKeyId;
    const std::string& accessKeySecret;
    int32_t authType;
    const std::string& host;
    // The "Host" header is project + "." + host.
    bool prefixProject = false;
    const std::string& project;
    const std::string& logstore;
    const std::string& compressType;
    RawDataType dataType = RawDataType::EVENT_GROUP;
    const std::string& body;
    size_t rawSize = 0;
    const std::string& shardHashKey = kNoZaqRequestField;
    std::optional<uint64_t> seqId = std::nullopt;
    // The path of an APM write.
    const std::string& subpath = kNoZaqRequestField;
};

// Where a built write goes and its signed headers.
struct ZaqSignedRequest {
    std::string path{};
    std::string query{};
    std::map<std::string, std::string> header{};
};

// The write of the telemetry type: a logstore write, a metric store write or, for the
// three APM types, an APM write. None for a type it does not know.
std::optional<ZaqSignedRequest> PrepareZaqWrite(zaq_logs::ZaqTelemetryType type, const ZaqWriteRequest& request);

// Sends that write as the synchronous senders below do (without a project prefix and
// without a sequence id). A type it does not know answers status 0, "RequestError".
ZAQResponse PostZaqWrite(zaq_logs::ZaqTelemetryType type,
                         const ZaqWriteRequest& request,
                         bool httpsFlag,
                         std::function<bool()> abortCheck = nullptr);

// The builders of each kind of write, by position: they neither fail nor validate (an
// empty key, project or logstore still gives a complete signed request). With `prefixProject` the "Host" header is
// project + "." + host. A body of RawDataType::EVENT_GROUP is one serialized log group
// and carries its raw size; any other is a package list, sent as it is. A logstore
// write's `seqId` reaches the query only beside a shard hash key.
void PreparePostLogStoreLogsRequest(const std::string& accessKeyId,
                                    const std::string& accessKeySecret,
                                    int32_t authType,
                                    const std::string& host,
                                    bool prefixProject,
                                    const std::string& project,
                                    const std::string& logstore,
                                    const std::string& compressType,
                                    RawDataType dataType,
                                    const std::string& body,
                                    size_t rawSize,
                                    const std::string& shardHashKey,
                                    std::optional<uint64_t> seqId,
                                    std::string& path,
                                    std::string& query,
                                    std::map<std::string, std::string>& header);

void PreparePostMetricStoreLogsRequest(const std::string& accessKeyId,
                                       const std::string& accessKeySecret,
                                       int32_t authType,
                                       const std::string& host,
                                       bool prefixProject,
                                       const std::string& project,
                                       const std::string& logstore,
                                       const std::string& compressType,
                                       const std::string& body,
                                       size_t rawSize,
                                       std::string& path,
                                       std::map<std::string, std::string>& header);

// The path of an APM write is `subpath` itself; the logstore is not used.
void PreparePostAPMBackendLogsRequest(const std::string& accessKeyId,
                                      const std::string& accessKeySecret,
                                      int32_t authType,
                                      const std::string& host,
                                      bool prefixProject,
                                      const std::string& project,
                                      const std::string& logstore,
                                      const std::string& compressType,
                                      RawDataType dataType,
                                      const std::string& body,
                                      size_t rawSize,
                                      const std::string& subpath,
                                      std::map<std::string, std::string>& header);

// Synchronous senders: build as above without a project prefix and without a sequence
// id, send on the calling thread (time-out and tries from the flags), and return the
// parsed answer; a transport failure shows as status 0. `abortCheck`, asked while the
// request runs, ends it early when true (a transport failure).
ZAQResponse PostLogStoreLogs(const std::string& accessKeyId,
                             const std::string& accessKeySecret,
                             int32_t authType,
                             const std::string& host,
                             bool httpsFlag,
                             const std::string& project,
                             const std::string& logstore,
                             const std::string& compressType,
                             RawDataType dataType,
                             const std::string& body,
                             size_t rawSize,
                             const std::string& shardHashKey,
                             std::function<bool()> abortCheck = nullptr);

ZAQResponse PostMetricStoreLogs(const std::string& accessKeyId,
                                const std::string& accessKeySecret,
                                int32_t authType,
                                const std::string& host,
                                bool httpsFlag,
                                const std::string& project,
                                const std::string& logstore,
                                const std::string& compressType,
                                const std::string& body,
                                size_t rawSize,
                                std::function<bool()> abortCheck = nullptr);

ZAQResponse PostAPMBackendLogs(const std::string& accessKeyId,
                               const std::string& accessKeySecret,
                               int32_t authType,
                               const std::string& host,
                               bool httpsFlag,
                               const std::string& project,
                               const std::string& logstore,
                               const std::string& compressType,
                               RawDataType dataType,
                               const std::string& body,
                               size_t rawSize,
                               const std::string& subpath,
                               std::function<bool()> abortCheck = nullptr);

// An unsigned status record to /logstores/{logstore}/track.
ZAQResponse PutWebTracking(const std::string& host,
                           bool httpsFlag,
                           const std::string& logstore,
                           const std::string& compressType,
                           const std::string& body,
                           uint64_t rawSize);

} // namespace ferrow
