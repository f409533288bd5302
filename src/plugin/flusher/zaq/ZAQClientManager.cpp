/*
 * Builds write requests to the log service and, for the synchronous callers, sends them. A builder
 * chosen by telemetry type makes the path, fills the common headers, hashes the body once and
 * signs the result; the signature goes into the header map last, because it is computed over the
 * other headers. The Prepare functions stop there and hand the parts back, while the Post
 * functions pass them on to one blocking send and turn the answer into a ZAQResponse. The client
 * manager supplies the key pair, the scheme and the user agent, and Init has to generate the user
 * agent before requests are built that should carry it.
 */
#include "plugin/flusher/zaq/ZAQClientManager.h"

#include <gflags/gflags.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "app_config/AppConfig.h"
#include "common/HashUtil.h"
#include "common/host/HostIdentityProvider.h"
#include "common/http/Curl.h"
#include "common/http/HttpConstant.h"
#include "common/http/HttpRequest.h"
#include "common/http/HttpResponse.h"
#include "common/http/QueryString.h"
#include "logger/Logger.h"
#include "monitor/Monitor.h"
#include "plugin/flusher/zaq/ZAQSignature.h"
#include "protobuf/zaq/zaq_logs.pb.h"

DEFINE_string(custom_user_agent, "", "custom user agent appended at the end of the exsiting ones");
// GetAccessKey reads this and the key below on every call, so a changed flag value takes effect
// with the next key lookup.
DEFINE_string(default_access_key_id, "", "");
DEFINE_string(default_access_key, "", "");

namespace ferrow {

namespace {

// A variable that is set to an empty value counts as set; the value itself is not looked at.
bool IsEnvSet(const char* name) {
    return getenv(name) != nullptr;
}

// True only when an identity is there and its instance, owner account and region are all filled
// in; a partly known identity counts as none. One fetched identity serves all the checks.
bool HasCloudIdentity() {
    const auto identity = HostIdentityProvider::GetInstance()->GetInstanceIdentity();
    return identity != nullptr && !identity->mInstanceID.empty() && !identity->mOwnerAccountID.empty()
        && !identity->mRegionID.empty();
}

// The signed header set without "Authorization"; returns the body's digest, which the
// signature reuses.
std::string FillSignedHeaders(const std::string& host,
                              bool prefixProject,
                              const std::string& project,
                              const std::string& compressType,
                              int32_t authType,
                              const std::string& body,
                              const std::string& rawSizeText,
                              bool packageList,
                              std::map<std::string, std::string>& header) {
    // With the prefix, project "p1" and host "h.example" give "p1.h.example"; without it the host
    // goes in unchanged. The header is signed, so the request has to go out under the same host
    // name.
    header[HOST] = prefixProject ? project + "." + host : host;
    header[USER_AGENT] = ZAQClientManager::GetInstance()->GetUserAgent();
    header[DATE] = GetDateString();
    header[CONTENT_TYPE] = TYPE_LOG_PROTOBUF;
    // The length of the body as transferred, that is after compression; the size before
    // compression travels separately in the raw-size header below.
    header[CONTENT_LENGTH] = std::to_string(body.size());
    std::string digest = CalculateMD5(body);
    header[CONTENT_MD5] = digest;
    header[X_LOG_APIVERSION] = LOG_API_VERSION;
    header[X_LOG_SIGNATUREMETHOD] = HMAC_SHA1;
    // An uncompressed body is marked by leaving the header out, not by an empty value. Nothing
    // erases an older entry, so a map that is reused from a compressed request would keep the old
    // type and have it signed; callers should start from an empty map.
    if (!compressType.empty()) {
        header[X_LOG_COMPRESSTYPE] = compressType;
    }
    header[X_LOG_BODYRAWSIZE] = rawSizeText;
    // Tells the service that the body is a list of packages and not a single log group.
    if (packageList) {
        header[X_LOG_MODE] = LOG_MODE_BATCH_GROUP;
    }
    if (authType == kAuthTypeSaltedKey) {
        header[X_LOG_KEYPROVIDER] = MD5_SHA1_SALT_KEYPROVIDER;
    }
    // For an empty body the Content-MD5 header keeps the computed hash, but the digest returned
    // for signing is empty. The two therefore differ in this one case.
    if (body.empty()) {
        digest.clear();
    }
    return digest;
}

// Raw size rule of the data kind: a package list is sent as it is.
std::string RawSizeText(RawDataType dataType, const std::string& body, size_t rawSize) {
    // For a body of 300 bytes and a `rawSize` of 1000, an EVENT_GROUP yields "1000" and any other
    // kind "300"; `rawSize` is ignored for the latter.
    return std::to_string(dataType == RawDataType::EVENT_GROUP ? rawSize : body.size());
}

// Has to run after every other header is set: the map is handed to the signature as it stands, and
// a signed header changed later would no longer match. `path` and `parameter` must be the ones the
// request is sent with, for the same reason.
void Sign(const std::string& accessKeyId,
          const std::string& accessKeySecret,
          const std::string& path,
          const std::map<std::string, std::string>& parameter,
          const std::string& bodyDigest,
          std::map<std::string, std::string>& header) {
    const std::string signature
        = CalcSignatureFromDigest(HTTP_POST, path, header, parameter, bodyDigest, accessKeySecret);
    std::string value;
    // The extra 1 is for the colon between the key id and the signature, so the appends below fit
    // without a reallocation.
    value.reserve(LOG_HEADSIGNATURE_PREFIX.size() + accessKeyId.size() + 1 + signature.size());
    value.append(LOG_HEADSIGNATURE_PREFIX).append(accessKeyId).append(":").append(signature);
    header[AUTHORIZATION] = std::move(value);
}

// Sends one built request and blocks until it is done. `host` and `body` must be the ones the
// request was signed for, since the path, query and headers are moved out of `built` unchanged and
// nothing is signed again here. The port follows the scheme, 443 for HTTPS and 80 otherwise. An
// empty `abortCheck` means the caller has no way to break off the transfer.
ZAQResponse Send(const std::string& host,
                 bool httpsFlag,
                 ZaqSignedRequest&& built,
                 const std::string& body,
                 std::function<bool()> abortCheck = nullptr) {
    auto request = std::make_unique<HttpRequest>(HttpRequestSpec{.method = HTTP_POST,
                                                                 .useHttps = httpsFlag,
                                                                 .host = host,
                                                                 .port = httpsFlag ? 443 : 80,
                                                                 .path = std::move(built.path),
                                                                 .query = std::move(built.query),
                                                                 .header = std::move(built.header),
                                                                 .body = body});
    request->mAbortCheck = std::move(abortCheck);
    HttpResponse response;
    SendHttpRequest(request, response);
    return BuildZAQResponse(response);
}

} // namespace

// The instance is made on the first call, which the language makes thread-safe, and lives until
// the process exits; callers must not delete the pointer.
ZAQClientManager* ZAQClientManager::GetInstance() {
    static ZAQClientManager sInstance;
    return &sInstance;
}

void ZAQClientManager::Init() {
    GenerateUserAgent();
}

void ZAQClientManager::Stop() {}

// The account id plays no part: each account gets the pair from the flags, with auth type 1. The
// result is always true, even if the flags hold no key, so a caller cannot learn from it whether a
// key is configured.
bool ZAQClientManager::GetAccessKey(const std::string& /*accountId*/,
                                    int32_t& authType,
                                    std::string& accessKeyId,
                                    std::string& accessKeySecret) {
    accessKeyId = FLAGS_default_access_key_id;
    accessKeySecret = FLAGS_default_access_key;
    authType = 1;
    return true;
}

// The same answer for each region; a caller that passes it on as `httpsFlag` ends up on port 443.
bool ZAQClientManager::UsingHttps(const std::string& /*region*/) {
    return true;
}

// Gathers the two inputs from the process and leaves the decision to DeploymentEnvironment, which
// takes them as arguments and so can be called with any combination.
std::string ZAQClientManager::GetRunningEnvironment() {
    return DeploymentEnvironment(AppConfig::GetInstance()->GetPurageContainerMode(), HasCloudIdentity());
}

void ZAQClientManager::GenerateUserAgent() {
    std::string os;
    struct utsname names {};
    if (uname(&names) == 0) {
        os = UserAgentOsPart(names.sysname, names.release, names.machine);
    } else {
        // errno is saved first, because the logging that follows may itself change it.
        const int error = errno;
        LOG_WARNING(sLogger,
                    ("get os info part of user agent failed", error)("use default os info", HarvaneMonitor::mOsDetail));
        os = HarvaneMonitor::mOsDetail;
    }
    // The parts are joined in a fixed order: product and version, the system in brackets, the
    // address, the environment. A system part of "Linux; 5.10.0; x86_64" gives "quenlo/<version>
    // (Linux; 5.10.0; x86_64) ip/<address> env/<environment>", with the custom text after one more
    // space.
    std::string userAgent = std::string("quenlo/") + QUENLO_VERSION + " (" + os + ") ip/" + HarvaneMonitor::GetIpAddr()
        + " env/" + GetRunningEnvironment();
    if (!FLAGS_custom_user_agent.empty()) {
        userAgent += " " + FLAGS_custom_user_agent;
    }
    // The text is put together in a local and stored only when complete. It is a snapshot: a later
    // change of the address, the environment or the custom flag shows up only after another call.
    mUserAgent = std::move(userAgent);
    LOG_INFO(sLogger, ("user agent", mUserAgent));
}

// The first match wins, so the order of the checks matters. The two specific variables come before
// the general Kubernetes one, and would be hidden by it if they were tested later in a cluster
// where both are set.
std::string DeploymentEnvironment(bool containerMode, bool cloudIdentity) {
    if (IsEnvSet("CORVEX_LOG_STATIC_CONTAINER_INFO")) {
        return "PEXIL";
    }
    if (IsEnvSet("VADRO_NODE_LOCAL_DNS_ADMISSION_CONTROLLER_SERVICE_HOST")) {
        return "VADRO-Daemonset";
    }
    if (IsEnvSet("KUBERNETES_SERVICE_HOST")) {
        // Inside Kubernetes container mode decides first, and the cloud identity only tells the
        // two sidecar names apart: without container mode an identity gives "VADRO-Sidecar", and
        // no identity gives "K8S-Sidecar".
        if (containerMode) {
            return "K8S-Daemonset";
        }
        return cloudIdentity ? "VADRO-Sidecar" : "K8S-Sidecar";
    }
    // Outside Kubernetes container mode or the variable is enough for "Docker", whatever the cloud
    // identity says; the identity counts only when neither is present.
    if (containerMode || IsEnvSet("CORVEX_FERROW_CONFIG")) {
        return "Docker";
    }
    return cloudIdentity ? "KORU" : "Others";
}

// Cuts the release at its first dash: "5.10.0-60.x86_64" becomes "5.10.0". A release without a
// dash is kept whole, because find then returns npos and substr takes everything.
std::string UserAgentOsPart(const std::string& system, const std::string& release, const std::string& machine) {
    return system + "; " + release.substr(0, release.find('-')) + "; " + machine;
}

namespace {

// Logs go to the load-balanced path without a shard hash key and to the routed path with one. The
// path and query are replaced, while the header map is only added to.
void BuildLogStoreWrite(const ZaqWriteRequest& request,
                        std::string& path,
                        std::string& query,
                        std::map<std::string, std::string>& header) {
    path.clear();
    path.append(LOGSTORES)
        .append("/")
        .append(request.logstore)
        .append(request.shardHashKey.empty() ? SHARDS_LB : SHARDS_ROUTE);
    // The headers come before the signature, and their returned digest spares a second hash of the
    // body.
    const std::string digest = FillSignedHeaders(request.host,
                                                 request.prefixProject,
                                                 request.project,
                                                 request.compressType,
                                                 request.authType,
                                                 request.body,
                                                 RawSizeText(request.dataType, request.body, request.rawSize),
                                                 request.dataType != RawDataType::EVENT_GROUP,
                                                 header);
    // One map feeds both the query string and the signature, so the two cannot disagree about the
    // parameters.
    std::map<std::string, std::string> parameter;
    if (!request.shardHashKey.empty()) {
        parameter[LOG_SHARD_KEY] = request.shardHashKey;
        // A sequence id counts only together with a shard hash key; without the key it is dropped
        // silently and the query has no parameters. An id of 0 is still sent, since the test is
        // for presence and not for the value.
        if (request.seqId.has_value()) {
            parameter[LOG_SEQ_ID] = std::to_string(*request.seqId);
        }
    }
    query = GetQueryString(parameter);
    Sign(request.accessKeyId, request.accessKeySecret, path, parameter, digest, header);
}

// Unlike the log path, this one names the project as well as the logstore. The body is treated as
// a single group whatever `dataType` says: the raw size is always the caller's, and the
// package-list header is never set. There are no query parameters, so the signature gets an empty
// map.
void BuildMetricStoreWrite(const ZaqWriteRequest& request,
                           std::string& path,
                           std::map<std::string, std::string>& header) {
    path.clear();
    path.append(METRICSTORES)
        .append("/")
        .append(request.project)
        .append("/")
        .append(request.logstore)
        .append(METRICSTORES_WRITE);
    const std::string digest = FillSignedHeaders(request.host,
                                                 request.prefixProject,
                                                 request.project,
                                                 request.compressType,
                                                 request.authType,
                                                 request.body,
                                                 std::to_string(request.rawSize),
                                                 false,
                                                 header);
    Sign(request.accessKeyId, request.accessKeySecret, path, {}, digest, header);
}

// Signs `subpath` exactly as given but does not return it. Each caller has to use that same text
// as the request path, or the signature will not fit the request.
void BuildApmWrite(const ZaqWriteRequest& request, std::map<std::string, std::string>& header) {
    const std::string digest = FillSignedHeaders(request.host,
                                                 request.prefixProject,
                                                 request.project,
                                                 request.compressType,
                                                 request.authType,
                                                 request.body,
                                                 RawSizeText(request.dataType, request.body, request.rawSize),
                                                 request.dataType != RawDataType::EVENT_GROUP,
                                                 header);
    Sign(request.accessKeyId, request.accessKeySecret, request.subpath, {}, digest, header);
}

} // namespace

std::optional<ZaqSignedRequest> PrepareZaqWrite(zaq_logs::ZaqTelemetryType type, const ZaqWriteRequest& request) {
    // Starts with an empty request in place, so that the builders can write straight into its
    // members; the query stays empty for everything but logs.
    std::optional<ZaqSignedRequest> built(std::in_place);
    switch (type) {
        case zaq_logs::ZAQ_TELEMETRY_TYPE_LOGS:
            BuildLogStoreWrite(request, built->path, built->query, built->header);
            break;
        case zaq_logs::ZAQ_TELEMETRY_TYPE_METRICS:
            BuildMetricStoreWrite(request, built->path, built->header);
            break;
        case zaq_logs::ZAQ_TELEMETRY_TYPE_APM_METRICS:
        case zaq_logs::ZAQ_TELEMETRY_TYPE_APM_TRACES:
        case zaq_logs::ZAQ_TELEMETRY_TYPE_APM_AGENTINFOS:
            BuildApmWrite(request, built->header);
            // The path that BuildApmWrite has just signed.
            built->path = request.subpath;
            break;
        default:
            // An unknown type yields nullopt, not a half-filled request, so callers must test the
            // result before using it.
            built.reset();
            break;
    }
    return built;
}

ZAQResponse PostZaqWrite(zaq_logs::ZaqTelemetryType type,
                         const ZaqWriteRequest& request,
                         bool httpsFlag,
                         std::function<bool()> abortCheck) {
    // Changed on a copy, so the caller's request stays as it was. Without the prefix the signed
    // Host header equals `request.host`, which is also the host connected to below; a sequence id
    // is never sent on this way, even if the caller set one.
    ZaqWriteRequest sent = request;
    sent.prefixProject = false;
    sent.seqId.reset();
    std::optional<ZaqSignedRequest> built = PrepareZaqWrite(type, sent);
    if (!built) {
        LOG_ERROR(sLogger, ("Unhandled telemetry type", " should not happen"));
        // Nothing goes over the network here. The caller gets an ordinary answer with status 0 and
        // a request error, and can handle it like any other failed send.
        ZAQResponse response;
        response.mStatusCode = 0;
        response.mErrorCode = LOGE_REQUEST_ERROR;
        response.mErrorMsg = "Unhandled telemetry type";
        return response;
    }
    return Send(request.host, httpsFlag, std::move(*built), request.body, std::move(abortCheck));
}

// The form with separate arguments, for callers that send the request themselves. `path` and
// `query` are overwritten; `header` should come in empty, because entries already in it stay and
// are passed to the signature too.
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
                                    std::map<std::string, std::string>& header) {
    BuildLogStoreWrite({.accessKeyId = accessKeyId,
                        .accessKeySecret = accessKeySecret,
                        .authType = authType,
                        .host = host,
                        .prefixProject = prefixProject,
                        .project = project,
                        .logstore = logstore,
                        .compressType = compressType,
                        .dataType = dataType,
                        .body = body,
                        .rawSize = rawSize,
                        .shardHashKey = shardHashKey,
                        .seqId = seqId},
                       path,
                       query,
                       header);
}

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
                                       std::map<std::string, std::string>& header) {
    // The data type, shard hash key and sequence id are left at their defaults, as the metric
    // builder does not read them.
    BuildMetricStoreWrite({.accessKeyId = accessKeyId,
                           .accessKeySecret = accessKeySecret,
                           .authType = authType,
                           .host = host,
                           .prefixProject = prefixProject,
                           .project = project,
                           .logstore = logstore,
                           .compressType = compressType,
                           .body = body,
                           .rawSize = rawSize},
                          path,
                          header);
}

// Has no path output: the request must be sent to `subpath`, which is what the signature covers.
// `project` matters only when `prefixProject` puts it into the Host header.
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
                                      std::map<std::string, std::string>& header) {
    BuildApmWrite({.accessKeyId = accessKeyId,
                   .accessKeySecret = accessKeySecret,
                   .authType = authType,
                   .host = host,
                   .prefixProject = prefixProject,
                   .project = project,
                   .logstore = logstore,
                   .compressType = compressType,
                   .dataType = dataType,
                   .body = body,
                   .rawSize = rawSize,
                   .subpath = subpath},
                  header);
}

// The synchronous senders send what their builders make, without a project prefix and
// without a sequence id.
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
                             std::function<bool()> abortCheck) {
    ZaqSignedRequest built;
    // The false keeps the Host header equal to `host`, so signing and connecting use one name;
    // nullopt leaves the sequence id out even when a shard hash key is given.
    PreparePostLogStoreLogsRequest(accessKeyId, accessKeySecret, authType, host, false, project, logstore, compressType,
                                   dataType, body, rawSize, shardHashKey, std::nullopt, built.path, built.query,
                                   built.header);
    return Send(host, httpsFlag, std::move(built), body, std::move(abortCheck));
}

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
                                std::function<bool()> abortCheck) {
    ZaqSignedRequest built;
    PreparePostMetricStoreLogsRequest(
        accessKeyId, accessKeySecret, authType, host, false, project, logstore, compressType, body, rawSize, built.path,
        built.header);
    // The query was never filled, in line with the empty parameter map that was signed.
    return Send(host, httpsFlag, std::move(built), body, std::move(abortCheck));
}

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
                               std::function<bool()> abortCheck) {
    // The path is set here because the builder below only signs it; both take the same `subpath`.
    ZaqSignedRequest built{.path = subpath};
    PreparePostAPMBackendLogsRequest(accessKeyId, accessKeySecret, authType, host, false, project, logstore,
                                     compressType, dataType, body, rawSize, subpath, built.header);
    return Send(host, httpsFlag, std::move(built), body, std::move(abortCheck));
}

// An unsigned write: it takes no key and sets neither an Authorization nor a Content-MD5 header,
// so it shares none of the signing steps above. No argument names the project, so only `host` can
// carry it.
ZAQResponse PutWebTracking(const std::string& host,
                           bool httpsFlag,
                           const std::string& logstore,
                           const std::string& compressType,
                           const std::string& body,
                           uint64_t rawSize) {
    ZaqSignedRequest built{.path = LOGSTORES + "/" + logstore + TRACK};
    std::map<std::string, std::string>& header = built.header;
    header[HOST] = host;
    header[USER_AGENT] = ZAQClientManager::GetInstance()->GetUserAgent();
    header[DATE] = GetDateString();
    header[CONTENT_LENGTH] = std::to_string(body.size());
    header[X_LOG_APIVERSION] = LOG_API_VERSION;
    if (!compressType.empty()) {
        header[X_LOG_COMPRESSTYPE] = compressType;
    }
    // The caller's size before compression, also when the body is not compressed; it is not
    // checked against the body.
    header[X_LOG_BODYRAWSIZE] = std::to_string(rawSize);
    return Send(host, httpsFlag, std::move(built), body);
}

} // namespace ferrow
