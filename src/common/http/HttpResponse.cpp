/*
 * Collects one answer as libcurl delivers it, in pieces, through static callbacks whose `userdata`
 * is the response itself. CappedHeaderCallback counts and stores header lines, CappedBodyCallback
 * counts body bytes and hands them to the write callback of whatever object `mBody` points to;
 * both stop the transfer by returning 0 once a cap would be passed, and note which one. The
 * response owns the body through its deleter, and Reset empties it between attempts. A response
 * must not move while a handle still holds its address.
 */
#include "common/http/HttpResponse.h"

#include <cstring>
#include <utility>

namespace ferrow {

namespace {

inline unsigned char LowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// The code of a status line ("HTTP/1.1 200 OK", "HTTP/2 503"); false for any other line.
bool ParseStatusLine(const char* line, size_t n, int32_t& code) {
    constexpr char kPrefix[] = "HTTP/";
    constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
    if (n < kPrefixLength || std::memcmp(line, kPrefix, kPrefixLength) != 0) {
        return false;
    }
    // Skips the version, then the spaces: in "HTTP/1.1 200 OK" `i` stops at 8, then 9, and the
    // three digits give 200. `i` never passes `n`, so the subtraction below cannot wrap.
    size_t i = kPrefixLength;
    while (i < n && line[i] != ' ') {
        ++i;
    }
    while (i < n && line[i] == ' ') {
        ++i;
    }
    if (n - i < 3) {
        return false;
    }
    int32_t value = 0;
    for (size_t end = i + 3; i < end; ++i) {
        if (line[i] < '0' || line[i] > '9') {
            return false;
        }
        value = value * 10 + (line[i] - '0');
    }
    code = value;
    return true;
}

} // namespace

// A strict ordering that ignores ASCII case: "Content-Type" and "content-type" are equivalent, and
// a name sorts before a longer one it begins. Bytes are compared unsigned, so the order does not
// depend on the signedness of char.
bool compareHeader(const std::string& a, const std::string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = LowerAscii(static_cast<unsigned char>(a[i]));
        unsigned char cb = LowerAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) {
            return ca < cb;
        }
    }
    return a.size() < b.size();
}

size_t DefaultWriteCallback(char* data, size_t size, size_t nmemb, void* userdata) {
    if (data == nullptr) {
        return 0;
    }
    const size_t n = size * nmemb;
    // Appends, because one body arrives in many calls; only clearing the string between attempts
    // keeps two answers apart.
    static_cast<std::string*>(userdata)->append(data, n);
    return n;
}

size_t HeaderCallback(char* line, size_t size, size_t nmemb, void* userdata) {
    if (line == nullptr) {
        return 0;
    }
    const size_t n = size * nmemb;
    // Servers end lines with CR LF, a bare LF or (the last line of a damaged block)
    // nothing: only what is really there is cut off.
    size_t len = n;
    if (len > 0 && line[len - 1] == '\n') {
        --len;
    }
    if (len > 0 && line[len - 1] == '\r') {
        --len;
    }
    // Lines that hold no header, such as the blank line ending a block or a status line without a
    // colon, still return `n`: libcurl ends the transfer on any other count.
    if (len < 2) {
        return n;
    }
    size_t colon = 1;
    while (colon < len && line[colon] != ':') {
        ++colon;
    }
    if (colon >= len) {
        return n;
    }
    // For "Server : nginx" the colon is at 7, the name ends at 6 and the value begins at 9, giving
    // "Server" and "nginx". Spaces after the value are kept.
    size_t nameEnd = colon;
    while (nameEnd > 1 && line[nameEnd - 1] == ' ') {
        --nameEnd;
    }
    size_t valueBegin = colon + 1;
    while (valueBegin < len && line[valueBegin] == ' ') {
        ++valueBegin;
    }
    auto& header = *static_cast<HttpHeaderMap*>(userdata);
    // A repeated header replaces the earlier value, so the last one stays.
    header[std::string(line, nameEnd)].assign(line + valueBegin, len - valueBegin);
    return n;
}

HttpResponse::HttpResponse()
    : mBodyDeleter([](void* p) { delete static_cast<std::string*>(p); }),
      mBody(new std::string()),
      mWriteCallback(DefaultWriteCallback),
      mBodyResetter([](void* p) { static_cast<std::string*>(p)->clear(); }),
      mMaxBodyBytes(kDefaultMaxBodyBytes) {
}

// The deleter, write callback and resetter all receive `body` as a bare pointer, so they must
// agree on its real type.
HttpResponse::HttpResponse(void* body, BodyDeleter deleter, WriteCallback writeCallback, BodyResetter resetter)
    : mBodyDeleter(std::move(deleter)),
      mBody(body),
      mWriteCallback(writeCallback),
      mBodyResetter(std::move(resetter)) {
}

HttpResponse::HttpResponse(HttpResponse&& other) noexcept
    : mStatusCode(other.mStatusCode),
      mNetworkStatus(std::move(other.mNetworkStatus)),
      mHeader(std::move(other.mHeader)),
      mBodyDeleter(std::move(other.mBodyDeleter)),
      mBody(std::exchange(other.mBody, nullptr)),
      mWriteCallback(other.mWriteCallback),
      mResponseTimeMs(other.mResponseTimeMs),
      mBodyResetter(std::move(other.mBodyResetter)),
      mStatusListener(std::move(other.mStatusListener)),
      mBodyStartListener(std::move(other.mBodyStartListener)),
      mBodyStarted(other.mBodyStarted),
      mPausedHandles(std::exchange(other.mPausedHandles, nullptr)),
      mPauseHandle(std::exchange(other.mPauseHandle, nullptr)),
      mMaxBodyBytes(other.mMaxBodyBytes),
      mBodyBytes(other.mBodyBytes),
      mHeaderBytes(other.mHeaderBytes),
      mExceededCap(other.mExceededCap),
      mTransferError(std::move(other.mTransferError)),
      mNotSent(other.mNotSent) {
}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
    if (this != &other) {
        // Must come first: the old body needs the old deleter, which is replaced below. The
        // self-assignment test keeps this from destroying the very body that is being kept.
        ReleaseBody();
        mStatusCode = other.mStatusCode;
        mNetworkStatus = std::move(other.mNetworkStatus);
        mHeader = std::move(other.mHeader);
        mBodyDeleter = std::move(other.mBodyDeleter);
        mBody = std::exchange(other.mBody, nullptr);
        mWriteCallback = other.mWriteCallback;
        mResponseTimeMs = other.mResponseTimeMs;
        mBodyResetter = std::move(other.mBodyResetter);
        mStatusListener = std::move(other.mStatusListener);
        mBodyStartListener = std::move(other.mBodyStartListener);
        mBodyStarted = other.mBodyStarted;
        mPausedHandles = std::exchange(other.mPausedHandles, nullptr);
        mPauseHandle = std::exchange(other.mPauseHandle, nullptr);
        mMaxBodyBytes = other.mMaxBodyBytes;
        mBodyBytes = other.mBodyBytes;
        mHeaderBytes = other.mHeaderBytes;
        mExceededCap = other.mExceededCap;
        mTransferError = std::move(other.mTransferError);
        mNotSent = other.mNotSent;
    }
    return *this;
}

HttpResponse::~HttpResponse() {
    ReleaseBody();
}

void HttpResponse::ReleaseBody() {
    // Without a deleter the body is not freed here and stays its supplier's.
    if (mBody != nullptr && mBodyDeleter) {
        mBodyDeleter(mBody);
    }
    mBody = nullptr;
}

char* HttpResponse::TransferErrorBuffer() {
    // Allocated zeroed on first use and kept for later attempts. The array is on the heap, so its
    // address survives a move of the response.
    if (!mTransferError) {
        mTransferError = std::make_unique<char[]>(kTransferErrorSize);
    }
    return mTransferError.get();
}

// Clears what an attempt left behind; the listeners, the body cap and the pause wiring stay for
// the next one. A body without a resetter keeps its contents.
void HttpResponse::Reset() {
    if (mTransferError) {
        mTransferError[0] = '\0';
    }
    mStatusCode = 0;
    mNetworkStatus = NetworkStatus();
    mHeader.clear();
    mResponseTimeMs = kNoResponseTime;
    mBodyBytes = 0;
    mHeaderBytes = 0;
    mExceededCap = AnswerCap::None;
    mBodyStarted = false;
    if (mBody != nullptr && mBodyResetter) {
        mBodyResetter(mBody);
    }
}

size_t HttpResponse::CappedBodyCallback(char* data, size_t size, size_t nmemb, void* userdata) {
    auto* response = static_cast<HttpResponse*>(userdata);
    const size_t n = size * nmemb;
    // Compares with the room left, since a sum could overflow; `mBodyBytes` stays within the cap,
    // so the difference cannot wrap. With a cap of 100 and 80 taken, 20 more pass and 21 are
    // refused. A cap of 0 means no limit.
    if (response->mMaxBodyBytes != 0 && n > response->mMaxBodyBytes - response->mBodyBytes) {
        response->mExceededCap = AnswerCap::Body;
        return 0;
    }
    // The listener runs once per attempt, before the first write, so it can prepare the body from
    // the headers. The flag stays set over a pause, so redelivered bytes do not trigger it again.
    if (!response->mBodyStarted) {
        response->mBodyStarted = true;
        if (response->mBodyStartListener) {
            response->mBodyStartListener(response->mBody, response->mHeader);
        }
    }
    const size_t taken = response->mWriteCallback(data, size, nmemb, response->mBody);
    if (taken == kPauseBody) {
        // With no list to report the handle to, nobody would resume the transfer, so it fails
        // instead of hanging.
        if (response->mPausedHandles == nullptr) {
            return 0;
        }
        // The same bytes come again once the sender resumes the transfer.
        response->mPausedHandles->push_back(response->mPauseHandle);
        return taken;
    }
    // Reached only when not paused: counting paused bytes would charge them twice against the cap.
    response->mBodyBytes += n;
    return taken;
}

size_t HttpResponse::CappedHeaderCallback(char* line, size_t size, size_t nmemb, void* userdata) {
    auto* response = static_cast<HttpResponse*>(userdata);
    const size_t n = size * nmemb;
    // Whole lines count, line ends included, and the sum runs over all header blocks of an
    // attempt, such as those of redirects.
    if (n > kMaxHeaderBytes - response->mHeaderBytes) {
        response->mExceededCap = AnswerCap::Header;
        return 0;
    }
    response->mHeaderBytes += n;
    int32_t code = 0;
    // Each status line is reported, so an interim 100 may precede the final code. The listener
    // hears it before any header of that block is stored.
    if (response->mStatusListener && line != nullptr && ParseStatusLine(line, n, code)) {
        response->mStatusListener(response->mBody, code);
    }
    return HeaderCallback(line, size, nmemb, &response->mHeader);
}

} // namespace ferrow
