// What comes back from one HTTP exchange: status code, header fields (names matched
// without regard to ASCII case), the body sink that libcurl writes into, the response
// time and the network-level outcome. Filled by the senders (SendHttpRequest,
// AsynCurlRunner, the HTTP sink) through the two libcurl callbacks declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace ferrow {

enum class NetworkStatusKind : int32_t {
    Success = 0,
    ConnectFailed = 1,
    AccessDenied = 2,
    TlsConnectFailed = 3,
    TlsCertificateError = 4,
    TlsOtherError = 5,
    SendFailed = 6,
    ReceiveFailed = 7,
    TimedOut = 8,
    OtherError = 9,
};

struct NetworkStatus {
    NetworkStatusKind mKind = NetworkStatusKind::Success;
    // libcurl's text for the failing result, or the sender's own message; empty on success.
    std::string mErrMsg;
};

// Case-insensitive (ASCII only) less-than of header names.
bool compareHeader(const std::string& a, const std::string& b);

using HttpHeaderMap = std::map<std::string, std::string, bool (*)(const std::string&, const std::string&)>;

// libcurl write function of the default body: appends to the std::string at `userdata`.
// A null `data` takes nothing (libcurl then fails the transfer with a write error).
size_t DefaultWriteCallback(char* data, size_t size, size_t nmemb, void* userdata);
// libcurl header function: stores "Name: value" lines into the HttpHeaderMap at
// `userdata`; status lines, the blank end-of-block line and lines without a name are
// skipped. The trailing CR and/or LF is not part of the value.
size_t HeaderCallback(char* line, size_t size, size_t nmemb, void* userdata);

class HttpResponse {
public:
    using WriteCallback = size_t (*)(char*, size_t, size_t, void*);
    using BodyDeleter = std::function<void(void*)>;
    using BodyResetter = std::function<void(void*)>;

    // Body collected into a std::string owned by the response.
    HttpResponse();
    // Body streamed into the caller's sink, which the response owns from now on and
    // releases with `deleter`. `resetter` empties the sink when a sender starts a new
    // attempt; a sink without one keeps what a failed attempt wrote into it.
    HttpResponse(void* body, BodyDeleter deleter, WriteCallback writeCallback, BodyResetter resetter = nullptr);
    HttpResponse(HttpResponse&& other) noexcept;
    HttpResponse& operator=(HttpResponse&& other) noexcept;
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;
    ~HttpResponse();

    int32_t GetStatusCode() const { return mStatusCode; }
    const NetworkStatus& GetNetworkStatus() const { return mNetworkStatus; }
    const HttpHeaderMap& GetHeader() const { return mHeader; }
    int64_t GetResponseTimeMs() const { return mResponseTimeMs; }
    // The sink as the type the caller put there (std::string for the default form);
    // null after the sink was moved out.
    template <typename T>
    T* GetBody() const {
        return static_cast<T*>(mBody);
    }

    void SetStatusCode(int32_t code) { mStatusCode = code; }
    void SetNetworkStatus(NetworkStatusKind kind, std::string errMsg) {
        mNetworkStatus.mKind = kind;
        mNetworkStatus.mErrMsg = std::move(errMsg);
    }
    void SetResponseTime(int64_t ms) { mResponseTimeMs = ms; }

    // Back to the state of a response no transfer touched, keeping the sink (so a
    // handle that points at it stays valid): used before every retry.
    void Reset();

    // What libcurl is given for the body and the header lines.
    void* GetBodySink() const { return mBody; }
    WriteCallback GetWriteCallback() const { return mWriteCallback; }
    HttpHeaderMap* GetHeaderSink() { return &mHeader; }

    static constexpr int64_t kNoResponseTime = std::numeric_limits<int64_t>::max();

private:
    void ReleaseBody();

    int32_t mStatusCode = 0;
    NetworkStatus mNetworkStatus;
    HttpHeaderMap mHeader{compareHeader};
    BodyDeleter mBodyDeleter;
    void* mBody = nullptr;
    WriteCallback mWriteCallback = nullptr;
    int64_t mResponseTimeMs = kNoResponseTime;
    BodyResetter mBodyResetter;
};

} // namespace ferrow
