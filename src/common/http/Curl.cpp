#include "common/http/Curl.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "app_config/AppConfig.h"
#include "common/http/DnsCache.h"
#include "common/http/TlsGroups.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

constexpr std::array<NetworkStatusKind, 92> BuildStatusTable() {
    std::array<NetworkStatusKind, 92> t{};
    for (auto& k : t) {
        k = NetworkStatusKind::OtherError;
    }
    t[CURLE_OK] = NetworkStatusKind::Success;
    t[CURLE_COULDNT_CONNECT] = NetworkStatusKind::ConnectFailed;
    t[CURLE_REMOTE_ACCESS_DENIED] = NetworkStatusKind::AccessDenied;
    t[CURLE_LOGIN_DENIED] = NetworkStatusKind::AccessDenied;
    t[CURLE_SSL_CONNECT_ERROR] = NetworkStatusKind::TlsConnectFailed;
    t[CURLE_SSL_CERTPROBLEM] = NetworkStatusKind::TlsCertificateError;
    t[CURLE_PEER_FAILED_VERIFICATION] = NetworkStatusKind::TlsCertificateError;
    for (int code : {53, 54, 59, 64, 66, 77, 80, 82, 83, 90, 91}) {
        t[code] = NetworkStatusKind::TlsOtherError;
    }
    t[CURLE_SEND_ERROR] = NetworkStatusKind::SendFailed;
    t[CURLE_SEND_FAIL_REWIND] = NetworkStatusKind::SendFailed;
    t[CURLE_RECV_ERROR] = NetworkStatusKind::ReceiveFailed;
    t[CURLE_OPERATION_TIMEDOUT] = NetworkStatusKind::TimedOut;
    return t;
}

constexpr std::array<NetworkStatusKind, 92> kStatusTable = BuildStatusTable();

static_assert(HttpResponse::kPauseBody == CURL_WRITEFUNC_PAUSE, "a sink's pause is libcurl's");
static_assert(HttpResponse::kTransferErrorSize >= CURL_ERROR_SIZE);

// What went wrong in the words an operator looks for; empty where libcurl's text says
// it already.
const char* FailureReason(uint32_t code, long osErrno) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "name not resolved";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "proxy name not resolved";
        case CURLE_COULDNT_CONNECT:
            switch (osErrno) {
                case ECONNREFUSED:
                    return "connection refused";
                case ENETUNREACH:
                    return "network unreachable";
                case EHOSTUNREACH:
                    return "host unreachable";
                case ETIMEDOUT:
                    return "time-out";
                default:
                    return "connection failed";
            }
        case CURLE_OPERATION_TIMEDOUT:
            return "time-out";
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
            return "TLS verification failed";
        case CURLE_SSL_CONNECT_ERROR:
            return "TLS handshake failed";
        case CURLE_GOT_NOTHING:
            return "connection closed without an answer";
        case CURLE_SEND_ERROR:
            return osErrno == ECONNRESET || osErrno == EPIPE ? "connection reset" : "send failed";
        case CURLE_RECV_ERROR:
            return osErrno == ECONNRESET ? "connection reset" : "receive failed";
        default:
            return "";
    }
}

// libcurl's account without the time the attempt took (" after 23 ms", " after 15001
// milliseconds"): it differs at every attempt, and the same failure must read the same
// for its repeated warnings to be counted as one.
void AppendWithoutDurations(std::string& out, std::string_view account) {
    static constexpr std::string_view kAfter = " after ";
    while (!account.empty()) {
        const size_t at = account.find(kAfter);
        if (at == std::string_view::npos) {
            break;
        }
        size_t end = at + kAfter.size();
        const size_t digits = end;
        while (end < account.size() && account[end] >= '0' && account[end] <= '9') {
            ++end;
        }
        std::string_view rest = account.substr(end);
        size_t unit = 0;
        if (end > digits) {
            for (const std::string_view candidate : {std::string_view(" milliseconds"), std::string_view(" ms")}) {
                if (rest.substr(0, candidate.size()) == candidate
                    && (rest.size() == candidate.size() || std::isalpha(static_cast<unsigned char>(rest[candidate.size()])) == 0)) {
                    unit = candidate.size();
                    break;
                }
            }
        }
        out.append(account.substr(0, unit != 0 ? at : end));
        account.remove_prefix(end + unit);
    }
    out.append(account);
}

// The slowest uplink a request body is given time for (256 kbit/s).
constexpr size_t kMinUploadBytesPerSec = 32 * 1024;

uint64_t TransferTimeoutSecs(uint32_t timeout, size_t bodyBytes) {
    return timeout + bodyBytes / kMinUploadBytesPerSec;
}

// libcurl copies a body through its upload buffer and hands the TLS layer one buffer
// at a time, with a poll of the socket and a pass of the transfer loop for each: a
// body beyond libcurl's own size gets a buffer that holds most compressed groups
// whole, always of one size, so that the allocator hands the same block back.
constexpr size_t kCurlUploadBufferBytes = 64 * 1024;
constexpr size_t kUploadBufferBytes = 256 * 1024;

int SocketOptionTrampoline(void* clientp, curl_socket_t fd, curlsocktype purpose) {
    return SocketOptionCallback(clientp, fd, static_cast<int>(purpose));
}

// Picks the address that a request to `host` is pinned to; empty when the name stays.
std::string PinnedAddress(const std::string& host) {
    DnsCache* cache = DnsCache::GetInstance();
    std::string address;
    if (!cache->GetIPFromCache(host, address) && !cache->UpdateHostInCache(host, address)) {
        return std::string();
    }
    return address == host ? std::string() : address;
}

// libcurl reads a CURLOPT_RESOLVE list when the transfer starts, which may be long
// after the handle was built, and the caller frees only the header list. The lists are
// immutable, so one per (host, port, address) is kept for the life of the process;
// they are as few as the services the agent talks to, and past the cap requests
// simply resolve by name again.
curl_slist* PinList(const std::string& entry) {
    static std::mutex sMutex;
    static auto* sLists = new std::map<std::string, curl_slist*>();
    constexpr size_t kMaxPins = 4096;
    std::lock_guard<std::mutex> lock(sMutex);
    auto it = sLists->find(entry);
    if (it != sLists->end()) {
        return it->second;
    }
    if (sLists->size() >= kMaxPins) {
        return nullptr;
    }
    curl_slist* list = curl_slist_append(nullptr, entry.c_str());
    if (list != nullptr) {
        sLists->emplace(entry, list);
    }
    return list;
}

// The CURLOPT_CONNECT_TO entry that leads a connection to `serverName`:`port` to
// `host`:`port` instead (an IPv6 literal in brackets, unless it has them already).
curl_slist* ConnectToList(const std::string& serverName, const std::string& host, int32_t port) {
    const bool bare = host.find(':') == std::string::npos || host.front() == '[';
    const std::string target = bare ? host : "[" + host + "]";
    const std::string portText = std::to_string(port);
    return curl_slist_append(nullptr, (serverName + ":" + portText + ":" + target + ":" + portText).c_str());
}

// Sets the options of one handle; after the first that libcurl refuses (a port out of
// range, a TLS option the library lacks) the rest are skipped and Failed tells.
class CurlOptions {
public:
    explicit CurlOptions(CURL* curl) : mCurl(curl) {}

    template <typename T>
    void Set(CURLoption option, T value) {
        if (mRefused != CURLE_OK) {
            return;
        }
        const CURLcode code = curl_easy_setopt(mCurl, option, value);
        if (code != CURLE_OK) {
            mRefused = code;
            mOption = option;
        }
    }
    bool Failed() const { return mRefused != CURLE_OK; }
    // libcurl's name of the refused option ("PORT").
    const char* OptionName() const {
        const curl_easyoption* option = curl_easy_option_by_id(mOption);
        return option != nullptr ? option->name : "unknown";
    }
    CURLcode Code() const { return mRefused; }

private:
    CURL* mCurl;
    CURLcode mRefused = CURLE_OK;
    CURLoption mOption = CURLOPT_URL;
};

} // namespace

CURL* CreateCurlHandler(const CurlHandleSpec& spec, HttpResponse& response, curl_slist*& headers) {
    InitCurlGlobal();
    DnsCache::GetInstance();
    headers = nullptr;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return nullptr;
    }

    CurlOptions options(curl);
    // A TLS server name stands in the URL, so that SNI and the certificate's name check
    // use it, and the connection is led to the request's host.
    const bool serverName = spec.httpsFlag && spec.tls.has_value() && !spec.tls->mServerName.empty();
    const std::string& urlHost = serverName ? spec.tls->mServerName : spec.host;
    std::string url;
    url.reserve(8 + urlHost.size() + spec.path.size() + spec.queryString.size() + 1);
    url.append(spec.httpsFlag ? "https://" : "http://").append(urlHost).append(spec.path);
    if (!spec.queryString.empty()) {
        url.append("?").append(spec.queryString);
    }
    options.Set(CURLOPT_URL, url.c_str());
    const int32_t effectivePort = spec.port > 0 ? spec.port : (spec.httpsFlag ? 443 : 80);
    if (serverName) {
        if (spec.connectTo == nullptr) {
            // Without it the request would go to whatever the server name resolves to.
            LOG_ERROR(sLogger, ("failed to lead the connection to the host", spec.host)("server name", urlHost));
            curl_easy_cleanup(curl);
            return nullptr;
        }
        options.Set(CURLOPT_CONNECT_TO, spec.connectTo);
    }

    for (const auto& [name, value] : spec.header) {
        std::string line;
        line.reserve(name.size() + 1 + value.size());
        line.append(name).append(":").append(value);
        headers = curl_slist_append(headers, line.c_str());
    }
    if (headers != nullptr) {
        options.Set(CURLOPT_HTTPHEADER, headers);
    }
    if (spec.replaceHostWithIp) {
        std::string address = PinnedAddress(spec.host);
        if (!address.empty()) {
            if (curl_slist* pin = PinList(spec.host + ":" + std::to_string(effectivePort) + ":" + address)) {
                options.Set(CURLOPT_RESOLVE, pin);
            }
        }
    }

    options.Set(CURLOPT_PORT, static_cast<long>(spec.port));
    options.Set(CURLOPT_CUSTOMREQUEST, spec.method.c_str());
    if (!spec.body.empty() && !spec.upload) {
        options.Set(CURLOPT_POSTFIELDS, spec.body.data());
        options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
        if (spec.body.size() > kCurlUploadBufferBytes) {
            // A library that refuses the size keeps its own.
            curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kUploadBufferBytes));
        }
    }
    if (spec.followRedirects) {
        options.Set(CURLOPT_FOLLOWLOCATION, 1L);
    }
    // One trust file, without the CA directory the library may also be built with: a
    // named CA file is then the only trust, as its configuration says, and with the
    // system's bundle libcurl keeps the parsed store in the multi handle, where it
    // would otherwise parse the whole bundle again for every new TLS connection (tens
    // of milliseconds each, most of the agent's CPU on a busy sending road).
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    if (spec.httpsFlag) {
        // The host's groups with X25519 first (TlsGroups.h); every handle offers the same,
        // so sessions and connections still serve one another. A library without the
        // option keeps the host's order.
        const std::string& groups = PreferredTlsGroups();
        if (!groups.empty()) {
            curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, groups.c_str());
        }
    }
    if (spec.tls.has_value()) {
        if (!spec.tls->mCaFile.empty()) {
            options.Set(CURLOPT_CAINFO, spec.tls->mCaFile.c_str());
        }
        if (!spec.tls->mCertFile.empty()) {
            options.Set(CURLOPT_SSLCERT, spec.tls->mCertFile.c_str());
        }
        if (!spec.tls->mKeyFile.empty()) {
            options.Set(CURLOPT_SSLKEY, spec.tls->mKeyFile.c_str());
        }
        if (spec.tls->mInsecureSkipVerify) {
            options.Set(CURLOPT_SSL_VERIFYPEER, 0L);
            options.Set(CURLOPT_SSL_VERIFYHOST, 0L);
        }
    }
    if (spec.timeout > 0) {
        // The time-out bounds the connection and any silence (no byte either way: the
        // wait for the answer, a stalled body); the whole transfer also gets the time a
        // body to send takes on the slowest uplink still served, so that a full batch
        // can finish on a slow link.
        options.Set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(spec.timeout));
        options.Set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        options.Set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(spec.timeout));
        options.Set(CURLOPT_TIMEOUT,
                    static_cast<long>(TransferTimeoutSecs(spec.timeout, spec.upload ? 0 : spec.body.size())));
    }
    if (!spec.intf.empty()) {
        options.Set(CURLOPT_INTERFACE, spec.intf.c_str());
    }
    options.Set(CURLOPT_ERRORBUFFER, response.TransferErrorBuffer());
    options.Set(CURLOPT_WRITEDATA, &response);
    options.Set(CURLOPT_WRITEFUNCTION, HttpResponse::CappedBodyCallback);
    options.Set(CURLOPT_HEADERDATA, &response);
    options.Set(CURLOPT_HEADERFUNCTION, HttpResponse::CappedHeaderCallback);
    options.Set(CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    options.Set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    if (spec.socket.has_value()) {
        options.Set(CURLOPT_SOCKOPTDATA, const_cast<CurlSocket*>(&*spec.socket));
        options.Set(CURLOPT_SOCKOPTFUNCTION, SocketOptionTrampoline);
    }
    if (options.Failed()) {
        // Sent without it, the request would go elsewhere or unprotected.
        LOG_ERROR(sLogger,
                  ("failed to set curl option", options.OptionName())("errMsg", curl_easy_strerror(options.Code()))(
                      "host", spec.host)("port", spec.port));
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        headers = nullptr;
        return nullptr;
    }
    return curl;
}

CURL* CreateCurlHandler(const std::string& method,
                        bool httpsFlag,
                        const std::string& host,
                        int32_t port,
                        const std::string& path,
                        const std::string& queryString,
                        const std::map<std::string, std::string>& header,
                        const std::string& body,
                        HttpResponse& response,
                        curl_slist*& headers,
                        uint32_t timeout,
                        bool replaceHostWithIp,
                        const std::string& intf,
                        bool followRedirects,
                        const std::optional<CurlTLS>& tls,
                        const std::optional<CurlSocket>& socket,
                        bool upload,
                        curl_slist* connectTo) {
    return CreateCurlHandler({.method = method,
                              .httpsFlag = httpsFlag,
                              .host = host,
                              .port = port,
                              .path = path,
                              .queryString = queryString,
                              .header = header,
                              .body = body,
                              .timeout = timeout,
                              .replaceHostWithIp = replaceHostWithIp,
                              .intf = intf,
                              .followRedirects = followRedirects,
                              .tls = tls,
                              .socket = socket,
                              .upload = upload,
                              .connectTo = connectTo},
                             response,
                             headers);
}

CURL* CreateCurlHandlerForRequest(HttpRequest& request, HttpResponse& response, curl_slist*& headers) {
    const AppConfig* config = AppConfig::GetInstance();
    curl_slist_free_all(request.mConnectTo);
    request.mConnectTo = nullptr;
    if (request.mUseHttps && request.mTls.has_value() && !request.mTls->mServerName.empty()) {
        const int32_t port = request.mPort > 0 ? request.mPort : 443;
        request.mConnectTo = ConnectToList(request.mTls->mServerName, request.mHost, port);
    }
    return CreateCurlHandler({.method = request.mMethod,
                              .httpsFlag = request.mUseHttps,
                              .host = request.mHost,
                              .port = request.mPort,
                              .path = request.mPath,
                              .queryString = request.mQueryString,
                              .header = request.mHeader,
                              .body = request.Body(),
                              .timeout = request.mTimeout,
                              .replaceHostWithIp = config->GetEnableHostIPReplace(),
                              .intf = config->GetBindInterface(),
                              .followRedirects = request.mFollowRedirects,
                              .tls = request.mTls,
                              .socket = request.mSocket,
                              .upload = !request.mUploadFilePath.empty(),
                              .connectTo = request.mConnectTo},
                             response,
                             headers);
}

namespace {
int AbortCheckTrampoline(void* check, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (*static_cast<const std::function<bool()>*>(check))() ? 1 : 0;
}
} // namespace

bool SendHttpRequest(std::unique_ptr<HttpRequest>& request, HttpResponse& response) {
    if (!request->mUploadFilePath.empty()) {
        response.SetNetworkStatus(NetworkStatusKind::OtherError, "file upload is not supported by this sender");
        LOG_ERROR(sLogger,
                  ("failed to send http request", "file upload is not supported by this sender")(
                      "request address", static_cast<const void*>(request.get()))("host", request->mHost));
        return false;
    }
    curl_slist* headers = nullptr;
    CURL* curl = CreateCurlHandlerForRequest(*request, response, headers);
    if (curl == nullptr) {
        LOG_ERROR(sLogger,
                  ("failed to init curl handler", "failed to init curl client")(
                      "request address", static_cast<const void*>(request.get())));
        return false;
    }

    const std::function<bool()>& abortCheck = request->mAbortCheck;
    if (abortCheck) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortCheckTrampoline);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abortCheck);
    }
    bool ok = false;
    while (true) {
        CURLcode res = abortCheck && abortCheck() ? CURLE_ABORTED_BY_CALLBACK : curl_easy_perform(curl);
        if (res == CURLE_OK) {
            long statusCode = 0;
            curl_off_t totalUs = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &statusCode);
            curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &totalUs);
            response.SetNetworkStatus(NetworkStatusKind::Success, std::string());
            response.SetStatusCode(static_cast<int32_t>(statusCode));
            response.SetResponseTime(static_cast<int64_t>(totalUs / 1000));
            LOG_DEBUG(sLogger,
                      ("send http request succeeded, host", request->mHost)(
                          "response time", std::to_string(response.GetResponseTimeMs()) + "ms")("try cnt",
                                                                                               request->mTryCnt));
            ok = true;
            break;
        }
        SetTransferFailure(response, static_cast<uint32_t>(res), TransferOsErrno(curl));
        const std::string& errMsg = response.GetNetworkStatus().mErrMsg;
        if (res != CURLE_ABORTED_BY_CALLBACK && IsRetriable(*request, response)) {
            LOG_DEBUG(sLogger,
                      ("failed to send http request", "retry immediately")("host", request->mHost)(
                          "try cnt", request->mTryCnt)("errMsg", errMsg));
            ++request->mTryCnt;
            // Nothing a failed attempt received may reach the caller.
            response.Reset();
            continue;
        }
        LOG_DEBUG(sLogger,
                  ("failed to send http request", "abort")("host", request->mHost)("try cnt", request->mTryCnt)(
                      "errMsg", errMsg));
        break;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok;
}

void InitCurlGlobal() {
    static const CURLcode sResult = curl_global_init(CURL_GLOBAL_ALL);
    (void)sResult;
}

NetworkStatusKind GetNetworkStatus(uint32_t code) {
    return code < kStatusTable.size() ? kStatusTable[code] : NetworkStatusKind::OtherError;
}

long TransferOsErrno(CURL* handle) {
    long osErrno = 0;
    return curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK ? osErrno : 0;
}

bool NextFinishedTransfer(CURLM* multi, FinishedTransfer& transfer) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* handle = msg->easy_handle;
        const CURLcode result = msg->data.result;
        transfer = FinishedTransfer{};
        transfer.result = static_cast<uint32_t>(result);
        transfer.handle = handle;
        char* priv = nullptr;
        curl_easy_getinfo(handle, CURLINFO_PRIVATE, &priv);
        transfer.request = priv;
        if (result == CURLE_OK) {
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.statusCode);
            curl_off_t totalUs = 0;
            curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &totalUs);
            transfer.totalUs = static_cast<int64_t>(totalUs);
        } else {
            transfer.osErrno = TransferOsErrno(handle);
        }
        curl_multi_remove_handle(multi, handle);
        curl_easy_cleanup(handle);
        return true;
    }
    return false;
}

void SetTransferFailure(HttpResponse& response, uint32_t code, long osErrno) {
    switch (response.GetExceededCap()) {
        case AnswerCap::Body:
            response.SetNetworkStatus(NetworkStatusKind::OtherError,
                                      "answer body larger than " + std::to_string(response.GetMaxBodyBytes())
                                          + " bytes");
            return;
        case AnswerCap::Header:
            response.SetNetworkStatus(NetworkStatusKind::OtherError,
                                      "answer headers larger than " + std::to_string(HttpResponse::kMaxHeaderBytes)
                                          + " bytes");
            return;
        case AnswerCap::None:
            break;
    }
    const std::string summary = curl_easy_strerror(static_cast<CURLcode>(code));
    std::string text = summary;
    if (const char* reason = FailureReason(code, osErrno); reason[0] != '\0') {
        text.append(": ").append(reason);
    }
    // libcurl's account often ends in the same summary.
    std::string_view detail = response.GetTransferError();
    if (detail.size() > summary.size() + 2 && detail.substr(detail.size() - summary.size()) == summary
        && detail.substr(detail.size() - summary.size() - 2, 2) == ": ") {
        detail.remove_suffix(summary.size() + 2);
    }
    if (!detail.empty() && detail != summary) {
        text.append(": ");
        AppendWithoutDurations(text, detail);
    }
    response.SetNetworkStatus(GetNetworkStatus(code), std::move(text));
}

bool IsRetriable(const HttpRequest& request, const HttpResponse& response) {
    return request.mTryCnt < request.mMaxTryCnt && response.GetExceededCap() == AnswerCap::None;
}

int SocketOptionCallback(void* settings, int fd, int /*purpose*/) {
    const auto* socket = static_cast<const CurlSocket*>(settings);
    if (socket != nullptr && socket->mTos.has_value()) {
        int tos = static_cast<int>(*socket->mTos);
        setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    }
    return CURL_SOCKOPT_OK;
}

bool ResolveUploadFile(const std::string& path, std::string& resolved, std::string& errMsg) {
    if (path.empty()) {
        errMsg = "upload file path is empty";
        return false;
    }
    char buf[PATH_MAX];
    if (realpath(path.c_str(), buf) == nullptr) {
        errMsg = "cannot resolve upload file " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    if (stat(buf, &st) != 0 || !S_ISREG(st.st_mode)) {
        errMsg = "upload file is not a regular file: " + std::string(buf);
        return false;
    }
    resolved = buf;
    return true;
}

} // namespace ferrow
