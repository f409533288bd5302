// What to send in one HTTP exchange and how: `HttpRequest` for the synchronous client,
// `AsynHttpRequest` for requests that travel alone through an asynchronous sender and
// report their own completion. A request has one owner at a time and is moved, never
// copied, from its builder to its sender.
#pragma once

#include <gflags/gflags_declare.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/http/HttpResponse.h"

DECLARE_int32(default_http_request_timeout_sec);
DECLARE_int32(default_http_request_max_try_cnt);

struct curl_slist;

namespace ferrow {

struct CurlTLS {
    std::string mCaFile; // trusted CA certificates; empty: the system's trust store
    std::string mCertFile; // client certificate
    std::string mKeyFile; // client private key
    bool mInsecureSkipVerify = false; // the only switch that turns server verification off
    // The name the server's certificate must carry, sent as SNI, while the connection
    // still goes to the request's host; empty: the request's host.
    std::string mServerName;
};

struct CurlSocket {
    std::optional<uint32_t> mTos; // IP type-of-service byte for every socket of the transfer
};

// What one HTTP exchange sends and how, field by field: built with designated
// initialisers, so that a path and a query, or a host and a path, cannot trade places
// unseen. A request takes the strings over by move.
struct HttpRequestSpec {
    std::string method{};
    bool useHttps = false;
    std::string host{};
    int32_t port = 0;
    std::string path{};
    std::string query{}; // without the leading "?"
    std::map<std::string, std::string> header{};
    std::string body{};
    uint32_t timeout = static_cast<uint32_t>(FLAGS_default_http_request_timeout_sec);
    uint32_t maxTryCnt = static_cast<uint32_t>(FLAGS_default_http_request_max_try_cnt);
    bool followRedirects = false;
    std::optional<CurlTLS> tls{};
    std::optional<CurlSocket> socket{};
};

class HttpRequest {
public:
    explicit HttpRequest(HttpRequestSpec spec);
    // The same by position.
    HttpRequest(const std::string& method,
                bool useHttps,
                const std::string& host,
                int32_t port,
                const std::string& path,
                const std::string& query,
                const std::map<std::string, std::string>& header,
                const std::string& body,
                uint32_t timeout = static_cast<uint32_t>(FLAGS_default_http_request_timeout_sec),
                uint32_t maxTryCnt = static_cast<uint32_t>(FLAGS_default_http_request_max_try_cnt),
                bool followRedirects = false,
                std::optional<CurlTLS> tls = std::nullopt,
                std::optional<CurlSocket> socket = std::nullopt);
    // Frees the connection list a sender built for the request.
    virtual ~HttpRequest();

    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // The bytes every attempt sends: the borrowed body, else mBody.
    const std::string& Body() const { return mBorrowedBody != nullptr ? *mBorrowedBody : mBody; }
    // Sends `body` in place of a copy of it: a body of megabytes is not copied per
    // request. It must stay unchanged until the request is gone.
    void BorrowBody(const std::string& body) {
        mBody.clear();
        mBorrowedBody = &body;
    }
    void BorrowBody(std::string&&) = delete;

    std::string mMethod;
    bool mUseHttps;
    std::string mPath;
    std::string mQueryString; // without the leading "?"
    std::map<std::string, std::string> mHeader;
    // The body the request owns; empty while it borrows one (BorrowBody).
    std::string mBody;
    std::string mHost;
    int32_t mPort;
    uint32_t mTimeout; // seconds: the connection and any silence; the body adds its time on a slow uplink
    uint32_t mMaxTryCnt; // attempts every sender makes at most (0 as 1); none resends beyond
    bool mFollowRedirects;
    std::optional<CurlTLS> mTls;
    std::optional<CurlSocket> mSocket;
    // A local file sent as a multipart upload by a sender that can attach one (the HTTP
    // sink); the body then travels inside the multipart form. Empty: no upload. Kept
    // apart from the header map so that no header a peer or a record supplies can
    // turn a request into an upload.
    std::string mUploadFilePath;
    // Asked by the synchronous client before every try and while a transfer runs (at
    // least about once a second, also while the peer sends nothing): true ends the
    // request at once, with no further try. Empty: never aborted.
    std::function<bool()> mAbortCheck;

    uint32_t mTryCnt = 1;
    std::chrono::system_clock::time_point mLastSendTime;
    // Where the handle built last leads its connection when the URL names a TLS server
    // name (CURLOPT_CONNECT_TO, which libcurl reads but does not copy); null otherwise.
    curl_slist* mConnectTo = nullptr;

private:
    const std::string* mBorrowedBody = nullptr;
};

class AsynHttpRequest : public HttpRequest {
public:
    explicit AsynHttpRequest(HttpRequestSpec spec, HttpResponse&& response = HttpResponse());
    // Frees a header list the sender left behind.
    ~AsynHttpRequest() override;

    // False when the owner no longer wants the request sent (asked when it falls due).
    virtual bool IsContextValid() const = 0;
    // Called exactly once by the sender, on its thread, after the last attempt; the
    // sender deletes the request right after.
    virtual void OnSendDone(HttpResponse& response) = 0;
    // Asked after a failed attempt that the try count would allow again: false ends
    // the request with that failure (an owner whose sink already passed data on
    // cannot take the body a second time).
    virtual bool IsRetryAllowed() const { return true; }
    // Told on the sender's thread each time an attempt is handed to the network.
    virtual void OnSending() {}

    // Requests of one share (a scrape job's, the target lists') split the asynchronous
    // runner's transfer cap with the other shares that wait, so that one share of
    // unanswered requests cannot hold the others back; empty: the common share.
    std::string mShare;
    // A request still waiting for a transfer at this time of the steady clock is not
    // sent (its turn has passed): it completes with a response whose NotSent() is true.
    std::chrono::steady_clock::time_point mSendBy = std::chrono::steady_clock::time_point::max();

    HttpResponse mResponse;
    curl_slist* mHeaderList = nullptr;
};

} // namespace ferrow
