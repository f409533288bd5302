// The one place where a request becomes a configured libcurl easy handle
// (CreateCurlHandler, used by the synchronous client, the asynchronous runner and the
// HTTP sink), the synchronous client SendHttpRequest, and the mapping of libcurl
// result codes onto NetworkStatusKind. libcurl's header stays out of here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/http/HttpRequest.h"
#include "common/http/HttpResponse.h"

// libcurl's own spelling of an easy and a multi handle; repeating the typedefs is harmless.
typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace ferrow {

// Builds an easy handle for one request; null when libcurl gives none. The caller owns
// the handle and `headers` (the list built for it, null when empty) and frees both
// after the transfer; `body`, `socket` and `response` must outlive the transfer.
// With `replaceHostWithIp`, a host that the DNS cache resolves is pinned to that
// address (CURLOPT_RESOLVE) while the URL keeps the name, so SNI, the Host header and
// the certificate's name check all use the name. With a TLS server name (`tls`) over
// HTTPS, the URL carries that name (SNI and the certificate's name check use it) and
// `connectTo`, which the caller keeps until the transfer ends, leads the connection to
// `host`; without `connectTo` no handle is made. Over HTTPS the handle offers the
// host's key-exchange groups with X25519 ahead of the NIST curves (TlsGroups.h).
// `upload` leaves the body unset: the sender attaches a multipart form itself.
// `timeout` (seconds, 0: none) bounds the connection and every silence of the
// transfer; the whole transfer may take it plus the body's time on a slow uplink.
// What a handle is built from, field by field: the request's parts, which must outlive
// the transfer as said above, and the agent's settings.
struct CurlHandleSpec {
    const std::string& method;
    bool httpsFlag = false;
    const std::string& host;
    int32_t port = 0;
    const std::string& path;
    const std::string& queryString;
    const std::map<std::string, std::string>& header;
    const std::string& body;
    uint32_t timeout = 0;
    bool replaceHostWithIp = false;
    const std::string& intf;
    bool followRedirects = false;
    const std::optional<CurlTLS>& tls;
    const std::optional<CurlSocket>& socket;
    bool upload = false;
    curl_slist* connectTo = nullptr;
};
CURL* CreateCurlHandler(const CurlHandleSpec& spec, HttpResponse& response, curl_slist*& headers);
// The same by position.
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
                        bool upload = false,
                        curl_slist* connectTo = nullptr);

// CreateCurlHandler from the request's own fields and the agent's host-replacement and
// bind-interface settings: how every sender builds the handle of a request. What
// libcurl reads from the request during the transfer stays in it (mConnectTo).
CURL* CreateCurlHandlerForRequest(HttpRequest& request, HttpResponse& response, curl_slist*& headers);

// Sends the request on the caller's thread, retrying at once on network failures up
// to mMaxTryCnt attempts; each retry starts from an empty response. An answer past the
// response's caps fails without retry. True when a
// transfer completed, whatever its HTTP status; the request is left with mTryCnt at
// the last attempt. Upload requests are refused (OtherError): this client cannot
// attach a file.
bool SendHttpRequest(std::unique_ptr<HttpRequest>& request, HttpResponse& response);

NetworkStatusKind GetNetworkStatus(uint32_t code);

// The outcome of a failed attempt into the response: the class and libcurl's text for
// `code`, followed by the reason in plain words ("name not resolved", "connection
// refused", "TLS verification failed", "time-out"...; `osErrno` tells a refused
// connection from others) and libcurl's account of the transfer; or OtherError naming
// the cap when the answer outgrew one.
void SetTransferFailure(HttpResponse& response, uint32_t code, long osErrno = 0);
// The system error of a handle's last failed connect or transfer (CURLINFO_OS_ERRNO); 0
// when none. Read before the handle is cleaned up.
long TransferOsErrno(CURL* handle);
// A transfer that libcurl reported finished, taken off its multi handle.
struct FinishedTransfer {
    // The easy handle's private pointer: the sender's request, null when it set none.
    void* request = nullptr;
    // libcurl's result code, 0 (CURLE_OK) for a completed transfer.
    uint32_t result = 0;
    // Of a completed transfer.
    long statusCode = 0;
    int64_t totalUs = 0;
    // Of a failed one (TransferOsErrno).
    long osErrno = 0;
    // The easy handle, already cleaned up: only to tell transfers apart.
    const void* handle = nullptr;
};
// The next finished transfer of the multi handle, its easy handle removed from it and
// cleaned up, so that a retry may start at once; false when none is left.
bool NextFinishedTransfer(CURLM* multi, FinishedTransfer& transfer);

// Whether a failed attempt may be followed at once by another: tries are left and the
// answer kept within its caps (an oversized one would only come again).
bool IsRetriable(const HttpRequest& request, const HttpResponse& response);

// libcurl's process-wide set-up, done once before the first handle of any kind.
void InitCurlGlobal();

// libcurl socket-option callback: applies IP_TOS from the CurlSocket at `settings`
// when it has one; always lets the socket be used.
int SocketOptionCallback(void* settings, int fd, int purpose);

// Resolves an upload file to its canonical path; it must be a regular file.
bool ResolveUploadFile(const std::string& path, std::string& resolved, std::string& errMsg);

} // namespace ferrow
