// A scriptable HTTP/1.1 server on 127.0.0.1 (a free port, or one given), plain or over
// TLS, for tests of everything that talks HTTP. Each request is answered by the handler
// when one is set, else by the next scripted reply, else by the default reply (200,
// empty body). Every request is recorded. One thread serves every connection (epoll),
// so hundreds of concurrent connections cost no thread each; handlers and the
// reply-written callback run on that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ferrow::test {

struct HttpReply {
    HttpReply() = default;
    HttpReply(int status_, std::vector<std::pair<std::string, std::string>> headers_ = {}, std::string body_ = {})
        : status(status_), headers(std::move(headers_)), body(std::move(body_)) {}

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Waited before the reply is written; cut short when the server stops.
    std::chrono::milliseconds delay{0};
    // After the delay, the reply waits until this is true (asked on the server's thread
    // every millisecond; it must not block).
    std::function<bool()> holdUntil;
    // Writes the head (with the full Content-Length, or chunked) and this many body
    // bytes, then resets the connection (a chunked body: one pause later).
    std::optional<size_t> resetAfterBodyBytes;
    // With a chunked body: the reset waits, one pause at a time, until this is true
    // (the test saw the client take the bytes; a reset drops what it has not read).
    std::function<bool()> resetWhen;
    // Closes the connection after this reply.
    bool close = false;
    // Sends the body with chunked transfer encoding in chunks of this many bytes (the
    // last one shorter), `chunkPause` apart, in place of a Content-Length.
    std::optional<size_t> chunkSize;
    std::chrono::milliseconds chunkPause{0};
};

struct RecordedRequest {
    std::string method;
    std::string target; // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Type-of-service byte the client's handshake packets carried; -1 when unknown.
    int peerTos = -1;

    // Value of the first header with that name (ASCII case ignored).
    std::optional<std::string> Header(const std::string& name) const;
};

struct TlsFiles {
    std::string certFile; // PEM chain of the server
    std::string keyFile; // PEM private key
};

class LoopbackHttpServer {
public:
    // Listens at once, on `port` or, with 0, on a free port; over TLS when `tls` is
    // given, accepting the key-exchange groups of `tlsGroups` (OpenSSL's list form,
    // "secp256r1:secp384r1"; empty: the host's default). Throws std::runtime_error when
    // it cannot listen.
    explicit LoopbackHttpServer(std::optional<TlsFiles> tls = std::nullopt,
                                uint16_t port = 0,
                                const std::string& tlsGroups = std::string());
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int Port() const { return mPort; }

    void SetHandler(std::function<HttpReply(const RecordedRequest&)> handler);
    void Enqueue(HttpReply reply);
    void SetDefaultReply(HttpReply reply);
    // Takes request bodies slowly but steadily: at most `bytes` every `pause` (a slow
    // uplink as the client sees it). 0 bytes: as fast as they come.
    void SetBodyReadPace(size_t bytes, std::chrono::milliseconds pause);
    // Called once the last byte of a reply has been handed to the connection; never for
    // a reply cut short (reset) or one the server stopped before writing.
    void SetReplyWrittenCallback(std::function<void(const RecordedRequest&, const HttpReply&)> callback);

    // Requests are kept for Requests() unless turned off here (a long benchmark run);
    // they are counted either way.
    void KeepRequests(bool keep);
    std::vector<RecordedRequest> Requests() const;
    size_t RequestCount() const;
    // True once `count` requests have arrived; false after `timeout`.
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    size_t AcceptedConnections() const;
    // TLS handshakes that resumed an earlier session instead of a full one.
    size_t ResumedHandshakes() const;
    // Completed TLS handshakes by the key-exchange group they agreed on, as OpenSSL names
    // it ("x25519", "secp384r1"; "none" for a resumption without one).
    std::map<std::string, size_t> KeyExchanges() const;
    int MaxConcurrentConnections() const;

    // Closes every connection and joins every thread; called by the destructor.
    void Stop();

    // A port on 127.0.0.1 that nothing listens on (connections are refused).
    static int UnusedPort();

private:
    struct Conn;

    void Loop();
    void Accept();
    void Progress(Conn& conn);
    bool ReadMore(Conn& conn, size_t most = SIZE_MAX);
    void WaitForTls(Conn& conn, int result);
    void StartReply(Conn& conn);
    void NextChunk(Conn& conn);
    void Watch(Conn& conn, uint32_t events);
    void CloseConn(uint64_t id);
    HttpReply NextReply(const RecordedRequest& request);

    std::optional<TlsFiles> mTlsFiles;
    void* mSslCtx = nullptr;
    int mListenFd = -1;
    int mEpollFd = -1;
    int mWakeFd = -1;
    int mPort = 0;
    std::thread mThread;
    std::map<uint64_t, std::unique_ptr<Conn>> mConns; // loop thread only
    uint64_t mNextId = 0;

    mutable std::mutex mMutex;
    mutable std::condition_variable mCv;
    bool mStopping = false;
    std::function<HttpReply(const RecordedRequest&)> mHandler;
    std::function<void(const RecordedRequest&, const HttpReply&)> mReplyWritten;
    std::vector<HttpReply> mScripted;
    size_t mNextScripted = 0;
    HttpReply mDefaultReply;
    size_t mPaceBytes = 0;
    std::chrono::milliseconds mPacePause{0};
    std::vector<RecordedRequest> mRequests;
    size_t mRequestCount = 0;
    bool mKeepRequests = true;
    size_t mAccepted = 0;
    size_t mResumed = 0;
    std::map<std::string, size_t> mKeyExchanges;
    int mOpen = 0;
    int mMaxOpen = 0;
};

// A throwaway certificate authority made with OpenSSL when the test runs. Its files
// live in a temporary directory that goes with the object; nothing is ever added to a
// system trust store.
class TestCertificateAuthority {
public:
    // Certificates are looked up by their subject: CAs a test tells apart need names
    // of their own.
    explicit TestCertificateAuthority(const std::string& name = "quenlo test CA");
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    // PEM file of the CA certificate, for a client's trusted CA setting.
    const std::string& CaFile() const { return mCaFile; }
    // A server certificate for `dnsName` (subject CN and subjectAltName) signed by the CA.
    TlsFiles Issue(const std::string& dnsName);

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
    std::string mCaFile;
};

} // namespace ferrow::test
