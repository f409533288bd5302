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
#include <memory>
#include <string>
#include <vector>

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
    // libcurl's text for the failing result, then what went wrong in plain words and
    // libcurl's account of this transfer (SetTransferFailure); or the sender's own
    // message; empty on success.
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

// Which cap an answer outgrew; its transfer then ended as a failure.
enum class AnswerCap { None, Body, Header };

class HttpResponse {
public:
    using WriteCallback = size_t (*)(char*, size_t, size_t, void*);
    using BodyDeleter = std::function<void(void*)>;
    using BodyResetter = std::function<void(void*)>;
    using StatusListener = std::function<void(void*, int32_t)>;

    // What the log service's answers carry at most; the default of a collected body.
    static constexpr size_t kDefaultMaxBodyBytes = 1 << 20;
    // For peers that legitimately answer with more: the operator's target lists and
    // metadata, the config servers' answers.
    static constexpr size_t kBulkMaxBodyBytes = 64 << 20;
    // Header lines of every answer together, whatever its kind.
    static constexpr size_t kMaxHeaderBytes = 64 << 10;

    // Body collected into a std::string owned by the response, up to kDefaultMaxBodyBytes.
    HttpResponse();
    // Body streamed into the caller's sink, which the response owns from now on and
    // releases with `deleter`; no cap, the sink bounds itself. `resetter` empties the
    // sink when a sender starts a new attempt; a sink without one keeps what a failed
    // attempt wrote into it.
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

    // What a sink's write function returns to take nothing now and be given the same
    // bytes again later (libcurl's CURL_WRITEFUNC_PAUSE): the transfer waits, and only
    // it. Honoured only under a sender that resumes paused bodies (SetPauseNote); under
    // any other the transfer fails as on a write error rather than stall.
    static constexpr size_t kPauseBody = 0x10000001;
    // Where a pause of the body is noted for the sender that resumes it: `handle` is
    // appended to `paused` each time the sink pauses. Set per easy handle.
    void SetPauseNote(std::vector<void*>* paused, void* handle) {
        mPausedHandles = paused;
        mPauseHandle = handle;
    }

    // Most body bytes an answer may bring; one more ends its transfer as a failure, and
    // nothing beyond the cap reaches the sink. 0: no cap.
    void SetMaxBodyBytes(size_t bytes) { mMaxBodyBytes = bytes; }
    size_t GetMaxBodyBytes() const { return mMaxBodyBytes; }
    // The cap the last attempt's answer outgrew, None when it kept within them.
    AnswerCap GetExceededCap() const { return mExceededCap; }

    // Told, with the sink, the status code of every answer head as its status line
    // arrives: before any body byte of that answer, so a sink can refuse the body of
    // an error answer. Interim and redirect answers are told too; the last one told
    // before the body is the body's.
    void SetStatusListener(StatusListener listener) { mStatusListener = std::move(listener); }
    // Told, with the sink, the header fields of the answer whose body begins, just
    // before its first byte reaches the sink (once an attempt): the sink learns how the
    // body is written ("Content-Type") before it reads any of it.
    using BodyStartListener = std::function<void(void*, const HttpHeaderMap&)>;
    void SetBodyStartListener(BodyStartListener listener) { mBodyStartListener = std::move(listener); }

    // Where libcurl writes its account of a failed transfer (CURLOPT_ERRORBUFFER, at
    // least kTransferErrorSize bytes); made on first use, it stays in place when the
    // response is moved. GetTransferError is "" until a transfer wrote one.
    char* TransferErrorBuffer();
    const char* GetTransferError() const { return mTransferError ? mTransferError.get() : ""; }
    static constexpr size_t kTransferErrorSize = 256;

    // Back to the state of a response no transfer touched, keeping the sink (so a
    // handle that points at it stays valid) and its cap: used before every retry.
    void Reset();

    // The body sink and the header map, filled by the two functions below.
    void* GetBodySink() const { return mBody; }
    WriteCallback GetWriteCallback() const { return mWriteCallback; }
    HttpHeaderMap* GetHeaderSink() { return &mHeader; }
    // What libcurl is given, with the response as user data: the body writer and
    // HeaderCallback behind the caps. 0 (a write error for libcurl) once one is passed.
    static size_t CappedBodyCallback(char* data, size_t size, size_t nmemb, void* response);
    static size_t CappedHeaderCallback(char* line, size_t size, size_t nmemb, void* response);

    static constexpr int64_t kNoResponseTime = std::numeric_limits<int64_t>::max();

    // The sender dropped the request unsent: its turn had passed while it waited.
    void SetNotSent() { mNotSent = true; }
    bool NotSent() const { return mNotSent; }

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
    StatusListener mStatusListener;
    BodyStartListener mBodyStartListener;
    bool mBodyStarted = false;
    std::vector<void*>* mPausedHandles = nullptr;
    void* mPauseHandle = nullptr;
    size_t mMaxBodyBytes = 0;
    size_t mBodyBytes = 0;
    size_t mHeaderBytes = 0;
    AnswerCap mExceededCap = AnswerCap::None;
    std::unique_ptr<char[]> mTransferError;
    bool mNotSent = false;
};

} // namespace ferrow
