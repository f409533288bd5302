/*
 * Runs an HTTP/1.1 server on the loopback address, plain or over TLS, that records requests and
 * answers them from a handler, a script or a default reply, with optional delays, chunking, slow
 * reading and resets. One thread runs Loop, which owns the connections and drives each through the
 * states of Conn with Progress; test threads share settings, counters and recorded requests with
 * it under mMutex. Stop wakes and joins that thread before the descriptors are closed. The second
 * half makes a throwaway certificate authority whose issued files can be given to the server as
 * its TlsFiles.
 */
#include "test/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "test/support/TempDir.h"

namespace ferrow::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A status outside this list still gets a phrase, so a test can reply with any number.
const char* ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// The sizes must match first, because strncasecmp gets just one length and would otherwise accept
// a mere prefix or read past the shorter string.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads the type-of-service byte recorded from the client's handshake packets.
int PeerTos(int fd) {
    // The option has to be on before IP_PKTOPTIONS is read, since the kernel reports just the
    // control data that was asked for. A result of -1 means the byte is not known.
    int one = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof(one)) != 0) {
        return -1;
    }
    // The buffer is read through cmsghdr pointers, so it needs that type's alignment.
    alignas(cmsghdr) char control[256];
    socklen_t len = sizeof(control);
    if (getsockopt(fd, IPPROTO_IP, IP_PKTOPTIONS, control, &len) != 0) {
        return -1;
    }
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
            return static_cast<int>(*reinterpret_cast<unsigned char*>(CMSG_DATA(c)));
        }
    }
    return -1;
}

// Parses "METHOD target VERSION" and the header lines of one request head.
bool ParseHead(const std::string& head, RecordedRequest& request) {
    // The head comes without its closing blank line, so the last line has no "\r\n". A head that
    // is a request line alone gives npos here, and substr then takes all of it.
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = requestLine.rfind(' ');
    // With a single space both searches find the same one, and the line is rejected. In "GET /a
    // HTTP/1.1" they find 3 and 6, so the target is the two characters from 4, "/a".
    if (sp1 == std::string::npos || sp2 == sp1) {
        return false;
    }
    request.method = requestLine.substr(0, sp1);
    request.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) {
            next = head.size();
        }
        std::string line = head.substr(pos, next - pos);
        size_t colon = line.find(':');
        // A line without a colon is skipped rather than failing the request. Spaces before the
        // value are dropped, those after it stay.
        if (colon != std::string::npos) {
            size_t v = colon + 1;
            while (v < line.size() && line[v] == ' ') {
                ++v;
            }
            request.headers.emplace_back(line.substr(0, colon), line.substr(v));
        }
        pos = next + 2;
    }
    return true;
}

} // namespace

// One connection's progress through handshake, request, optional delay and reply.
struct LoopbackHttpServer::Conn {
    // The usual path is Handshake (TLS only), ReadHead, ReadBody, Write and back to ReadHead.
    // BodyPause, Delay and ChunkPause wait for `due` with the socket out of the epoll set, and
    // Loop alone moves them on.
    enum class State { Handshake, ReadHead, ReadBody, BodyPause, Delay, ChunkPause, Write };

    uint64_t id = 0;
    int fd = -1;
    // Null on a plain connection; the read, write and close paths choose between TLS and plain
    // calls by it.
    SSL* ssl = nullptr;
    int tos = -1;
    State state = State::ReadHead;
    // The events registered with epoll, kept in step by Watch; 0 means the socket is not in the
    // set.
    uint32_t watched = 0;
    std::string in; // received, not yet consumed
    RecordedRequest request;
    size_t bodyLength = 0;
    bool clientCloses = false;
    HttpReply reply;
    SteadyClock::time_point due;
    std::string out;
    // Bytes of `out` already sent, so a partial write goes on from here.
    size_t outPos = 0;
    State afterWrite = State::ReadHead; // ReadBody after a "100 Continue"
    bool writingReply = false; // `out` is the reply, not an interim "100 Continue"
    // Makes CloseConn end the connection with a TCP reset instead of an orderly close.
    bool resetAfterWrite = false;
    bool closeAfterWrite = false;
    // Marks the connection for closing. Loop erases it at the end of the pass, so references held
    // by Progress and its callers stay valid until then.
    bool dead = false;
    size_t chunkPos = 0; // body bytes already framed as chunks
    size_t paceLeft = 0; // body bytes still to take before the next pause of a paced read
};

// When a header is repeated, the first one wins.
std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoreCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer(std::optional<TlsFiles> tls, uint16_t port, const std::string& tlsGroups)
    : mTlsFiles(std::move(tls)) {
    // A write to a peer that went away must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    if (mTlsFiles) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // The certificate file may hold a chain. SSL_CTX_free accepts null, so one branch serves a
        // failed allocation as well as a file that does not load.
        if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, mTlsFiles->certFile.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(ctx, mTlsFiles->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("cannot set up the TLS context of the test server");
        }
        if (!tlsGroups.empty() && SSL_CTX_set1_groups_list(ctx, tlsGroups.c_str()) != 1) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("the test server does not know the groups " + tlsGroups);
        }
        // Partial writes let SSL_write return after a part of the data, which Progress adds to
        // outPos. The moving-buffer mode allows a retry from a different address than the first
        // attempt.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        mSslCtx = ctx;
    }
    mListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (mListenFd < 0) {
        throw std::runtime_error("socket failed");
    }
    int one = 1;
    // Lets a test bind a fixed port again while old connections on it are still in TIME_WAIT.
    setsockopt(mListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof(addr);
    // With port 0 the kernel picks one, and getsockname writes the choice back into addr for
    // mPort.
    if (bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(mListenFd, 4096) != 0
        || getsockname(mListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first because close may change errno.
        const int error = errno;
        close(mListenFd);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(error));
    }
    mPort = ntohs(addr.sin_port);
    mEpollFd = epoll_create1(EPOLL_CLOEXEC);
    mWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The two highest keys stand for the listening socket and the wake descriptor; connections use
    // their ids from mNextId, which counts up from below.
    ev.data.u64 = UINT64_MAX;
    epoll_ctl(mEpollFd, EPOLL_CTL_ADD, mListenFd, &ev);
    ev.data.u64 = UINT64_MAX - 1;
    epoll_ctl(mEpollFd, EPOLL_CTL_ADD, mWakeFd, &ev);
    // Started last, because Loop uses the descriptors and the TLS context straight away.
    mThread = std::thread([this] { Loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Joins the loop thread first, so nothing uses the TLS context when it is freed.
    Stop();
    if (mSslCtx != nullptr) {
        SSL_CTX_free(static_cast<SSL_CTX*>(mSslCtx));
    }
}

// While a handler is set, scripted and default replies are not used. It runs on the loop thread,
// so a slow handler holds up all connections.
void LoopbackHttpServer::SetHandler(std::function<HttpReply(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = std::move(handler);
}

// Each scripted reply answers one request, in the order queued and across all connections; after
// the last one the default reply takes over.
void LoopbackHttpServer::Enqueue(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScripted.push_back(std::move(reply));
}

// With `bytes` 0 bodies are read without pauses. The values are looked up on each pass of
// ReadBody, so a change also affects a body that is already arriving.
void LoopbackHttpServer::SetBodyReadPace(size_t bytes, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPaceBytes = bytes;
    mPacePause = pause;
}

void LoopbackHttpServer::SetDefaultReply(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDefaultReply = std::move(reply);
}

void LoopbackHttpServer::SetReplyWrittenCallback(
    std::function<void(const RecordedRequest&, const HttpReply&)> callback) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReplyWritten = std::move(callback);
}

// Turning this off stops the storing of requests, but they are still counted, so WaitForRequests
// keeps working.
void LoopbackHttpServer::KeepRequests(bool keep) {
    std::lock_guard<std::mutex> lock(mMutex);
    mKeepRequests = keep;
}

std::vector<RecordedRequest> LoopbackHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

size_t LoopbackHttpServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequestCount;
}

// Waits for the total since the start, not for `count` new requests; false means the time ran out
// first.
bool LoopbackHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCv.wait_for(lock, timeout, [&] { return mRequestCount >= count; });
}

size_t LoopbackHttpServer::AcceptedConnections() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

size_t LoopbackHttpServer::ResumedHandshakes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mResumed;
}

std::map<std::string, size_t> LoopbackHttpServer::KeyExchanges() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mKeyExchanges;
}

int LoopbackHttpServer::MaxConcurrentConnections() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMaxOpen;
}

int LoopbackHttpServer::UnusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = 0;
    // Binding to port 0 makes the kernel choose a free port; 0 is returned when that fails.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    // Never listened on: connections to the port are refused.
    close(fd);
    return port;
}

void LoopbackHttpServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A second call, such as the destructor's after an explicit Stop, returns here and does
        // not join or close twice.
        if (mStopping) {
            return;
        }
        mStopping = true;
    }
    mCv.notify_all();
    uint64_t one = 1;
    // Makes the wake descriptor readable, so epoll_wait returns at once instead of after its
    // time-out of up to a second.
    if (write(mWakeFd, &one, sizeof(one)) < 0) {
        // The loop also looks at the flag on every pass.
    }
    if (mThread.joinable()) {
        mThread.join();
    }
    // Closed after the join, because the loop uses all three until it ends.
    close(mWakeFd);
    close(mEpollFd);
    close(mListenFd);
}

HttpReply LoopbackHttpServer::NextReply(const RecordedRequest& request) {
    std::function<HttpReply(const RecordedRequest&)> handler;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (!mHandler) {
            if (mNextScripted < mScripted.size()) {
                return mScripted[mNextScripted++];
            }
            return mDefaultReply;
        }
        // Copied so that it runs without the lock: a handler may then call methods such as
        // RequestCount, which would deadlock if mMutex were still held.
        handler = mHandler;
    }
    return handler(request);
}

// Each pass handles socket events, then connections whose wait is over, then closes the dead ones.
// Connections are touched on this thread alone, which is why mConns needs no lock.
void LoopbackHttpServer::Loop() {
    epoll_event events[256];
    while (true) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping) {
                break;
            }
        }
        // Sleep until the earliest delayed reply is due.
        int timeoutMs = 1000;
        const auto now = SteadyClock::now();
        for (const auto& [id, conn] : mConns) {
            if (conn->state == Conn::State::Delay || conn->state == Conn::State::ChunkPause
                || conn->state == Conn::State::BodyPause) {
                // Rounded up, so that 0.4 ms left sleeps 1 ms instead of spinning with a time-out
                // of 0. A time already past is negative and is clamped to 0.
                auto ms = std::chrono::ceil<std::chrono::milliseconds>(conn->due - now).count();
                timeoutMs = std::clamp<int>(static_cast<int>(std::min<int64_t>(ms, timeoutMs)), 0, timeoutMs);
            }
        }
        int n = epoll_wait(mEpollFd, events, 256, timeoutMs);
        // An interrupted wait gives -1, so this loop is skipped and the pass goes on.
        for (int i = 0; i < n; ++i) {
            const uint64_t key = events[i].data.u64;
            if (key == UINT64_MAX) {
                Accept();
            } else if (key == UINT64_MAX - 1) {
                uint64_t value;
                // Empties the eventfd, which would otherwise stay readable and wake every later
                // wait; being non-blocking, the read fails once it is empty.
                while (read(mWakeFd, &value, sizeof(value)) > 0) {
                }
            } else {
                auto it = mConns.find(key);
                if (it != mConns.end()) {
                    Progress(*it->second);
                }
            }
        }
        const auto after = SteadyClock::now();
        // A paused connection gets no socket events, so this scan is what sets it going again. It
        // runs after the events, with a fresh time.
        std::vector<uint64_t> due;
        for (const auto& [id, conn] : mConns) {
            if ((conn->state == Conn::State::Delay || conn->state == Conn::State::ChunkPause
                 || conn->state == Conn::State::BodyPause)
                && conn->due <= after) {
                due.push_back(id);
            }
        }
        for (uint64_t id : due) {
            auto it = mConns.find(id);
            if (it != mConns.end()) {
                if (it->second->state == Conn::State::Delay) {
                    // After the delay has passed, holdUntil is asked about once a millisecond
                    // until it returns true. It runs on the loop thread and must not block.
                    if (it->second->reply.holdUntil && !it->second->reply.holdUntil()) {
                        it->second->due = after + std::chrono::milliseconds(1);
                        continue;
                    }
                    StartReply(*it->second);
                } else if (it->second->state == Conn::State::BodyPause) {
                    // Zero makes ReadBody begin a new step of the paced read.
                    it->second->paceLeft = 0;
                    it->second->state = Conn::State::ReadBody;
                } else {
                    NextChunk(*it->second);
                }
                // Does nothing if NextChunk has just marked the connection dead; the scan below
                // then closes it.
                Progress(*it->second);
            }
        }
        // Collected first, because CloseConn erases from mConns and would invalidate the iterator
        // of this loop.
        std::vector<uint64_t> dead;
        for (const auto& [id, conn] : mConns) {
            if (conn->dead) {
                dead.push_back(id);
            }
        }
        for (uint64_t id : dead) {
            CloseConn(id);
        }
    }
    // On stop, connections are closed whatever their state, so delayed or half-written replies are
    // dropped.
    std::vector<uint64_t> all;
    for (const auto& [id, conn] : mConns) {
        all.push_back(id);
    }
    for (uint64_t id : all) {
        CloseConn(id);
    }
}

// Takes all waiting connections; the listening socket is non-blocking, so accept4 fails when none
// is left and ends the loop.
void LoopbackHttpServer::Accept() {
    while (true) {
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        auto conn = std::make_unique<Conn>();
        conn->id = mNextId++;
        conn->fd = fd;
        conn->tos = PeerTos(fd);
        int one = 1;
        // Sends small writes such as single chunks at once instead of holding them until earlier
        // data is acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (mSslCtx != nullptr) {
            conn->ssl = SSL_new(static_cast<SSL_CTX*>(mSslCtx));
            SSL_set_fd(conn->ssl, fd);
            conn->state = Conn::State::Handshake;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = conn->id;
        epoll_ctl(mEpollFd, EPOLL_CTL_ADD, fd, &ev);
        conn->watched = EPOLLIN;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            ++mAccepted;
            ++mOpen;
            mMaxOpen = std::max(mMaxOpen, mOpen);
        }
        // Taken before the move; the map receives the pointer while the Conn stays where it is, so
        // the reference remains valid.
        Conn& ref = *conn;
        mConns.emplace(conn->id, std::move(conn));
        // Goes ahead without waiting for an event, since the first bytes may have arrived already.
        Progress(ref);
    }
}

// Events 0 takes the connection out of the epoll set altogether (a delayed reply), so
// that a peer hanging up meanwhile cannot make the loop spin.
void LoopbackHttpServer::Watch(Conn& conn, uint32_t events) {
    if (conn.watched == events) {
        return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = conn.id;
    if (events == 0) {
        epoll_ctl(mEpollFd, EPOLL_CTL_DEL, conn.fd, nullptr);
    } else {
        // A socket taken out with events 0 has to be added again, as MOD fails for one that is not
        // in the set. Data that came meanwhile is reported then, because the set is
        // level-triggered.
        epoll_ctl(mEpollFd, conn.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, conn.fd, &ev);
    }
    conn.watched = events;
}

void LoopbackHttpServer::CloseConn(uint64_t id) {
    auto it = mConns.find(id);
    if (it == mConns.end()) {
        return;
    }
    Conn& conn = *it->second;
    if (conn.watched != 0) {
        epoll_ctl(mEpollFd, EPOLL_CTL_DEL, conn.fd, nullptr);
    }
    if (conn.resetAfterWrite) {
        // Lingering for zero seconds makes close send a reset and drop unsent data. The TLS
        // shutdown is skipped, because its closing alert would tell the client of an orderly end.
        linger lg{1, 0};
        setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    } else if (conn.ssl != nullptr) {
        // Sends the closing alert once and does not wait for the peer's.
        SSL_shutdown(conn.ssl);
    }
    if (conn.ssl != nullptr) {
        SSL_free(conn.ssl);
    }
    // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it. `conn`
    // dangles after the erase that follows.
    close(conn.fd);
    mConns.erase(it);
    std::lock_guard<std::mutex> lock(mMutex);
    --mOpen;
}

// After a TLS call that made no progress: wait for what it needs, or give up.
void LoopbackHttpServer::WaitForTls(Conn& conn, int result) {
    // Has to come right after the failed call, before any other TLS call on this thread. Either
    // direction can be needed: a read may have to write first and a write may have to read.
    int err = SSL_get_error(conn.ssl, result);
    if (err == SSL_ERROR_WANT_READ) {
        Watch(conn, EPOLLIN);
    } else if (err == SSL_ERROR_WANT_WRITE) {
        Watch(conn, EPOLLOUT);
    } else {
        conn.dead = true;
    }
}

// Appends what the peer sent; false when it closed, failed, or nothing is there yet
// (then `dead` tells the two apart).
bool LoopbackHttpServer::ReadMore(Conn& conn, size_t most) {
    char chunk[16384];
    // `most` caps what one call takes, which a paced read uses to stop exactly at the end of its
    // step.
    const size_t want = std::min(sizeof(chunk), most);
    if (conn.ssl != nullptr) {
        // OpenSSL may keep decrypted bytes that epoll cannot see, so Progress keeps reading until
        // this reports that it needs the socket, and waits just then.
        int r = SSL_read(conn.ssl, chunk, static_cast<int>(want));
        if (r > 0) {
            conn.in.append(chunk, static_cast<size_t>(r));
            return true;
        }
        WaitForTls(conn, r);
        return false;
    }
    ssize_t r = recv(conn.fd, chunk, want, 0);
    if (r > 0) {
        conn.in.append(chunk, static_cast<size_t>(r));
        return true;
    }
    // A result of 0 is the peer's orderly close and ends the connection; errno means something for
    // negative results alone.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        Watch(conn, EPOLLIN);
    } else {
        conn.dead = true;
    }
    return false;
}

// Builds status line, headers and the first part of the body in `out`, and leaves the sending to
// the Write state.
void LoopbackHttpServer::StartReply(Conn& conn) {
    const HttpReply& reply = conn.reply;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.headers) {
        hasLength = hasLength || EqualsIgnoreCase(name, "Content-Length");
        head += name + ": " + value + "\r\n";
    }
    if (reply.chunkSize) {
        // A chunked reply gets no computed Content-Length. For a plain one, a length among the
        // reply's own headers is kept as given, even if it differs from the body's size.
        head += "Transfer-Encoding: chunked\r\n";
    } else if (!hasLength) {
        head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (reply.close) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    conn.chunkPos = 0;
    if (reply.chunkSize) {
        NextChunk(conn);
        // NextChunk clears `out` before filling it, so the head has to be put in front afterwards.
        conn.out.insert(0, head);
    } else {
        if (reply.resetAfterBodyBytes) {
            // The length header still names the full body: with 100 bytes and a reset after 40,
            // the client is told 100, gets up to 40 and then sees the connection reset.
            head.append(reply.body, 0, std::min(*reply.resetAfterBodyBytes, reply.body.size()));
            conn.resetAfterWrite = true;
        } else {
            head += reply.body;
        }
        conn.out = std::move(head);
        conn.outPos = 0;
    }
    conn.closeAfterWrite = reply.close || conn.clientCloses;
    // An earlier "100 Continue" may have left ReadBody here and writingReply false, so both are
    // set again for the reply.
    conn.afterWrite = Conn::State::ReadHead;
    conn.writingReply = true;
    conn.state = Conn::State::Write;
}

// The next chunk of a chunked body in `out`; the terminating empty chunk goes with the
// last. A reset point ends the connection one pause after the chunk that reaches it.
void LoopbackHttpServer::NextChunk(Conn& conn) {
    const std::string& body = conn.reply.body;
    const auto& resetAt = conn.reply.resetAfterBodyBytes;
    if (resetAt && conn.chunkPos >= *resetAt) {
        // Asks again after the chunk pause, at least 1 ms so that a pause of zero does not spin.
        // The connection stays open and silent meanwhile.
        if (conn.reply.resetWhen && !conn.reply.resetWhen()) {
            conn.due = SteadyClock::now() + std::max(conn.reply.chunkPause, std::chrono::milliseconds(1));
            conn.out.clear();
            conn.outPos = 0;
            conn.state = Conn::State::ChunkPause;
            Watch(conn, 0);
            return;
        }
        // Both flags are needed: `dead` has Loop close the connection, resetAfterWrite turns that
        // close into a reset.
        conn.resetAfterWrite = true;
        conn.dead = true;
        return;
    }
    // A chunk size of 0 counts as 1, so the body always advances. Ten bytes in chunks of 4 go out
    // as 4, 4 and 2; with a reset after 6 they go out as 4 and 2.
    size_t size = std::min(std::max<size_t>(*conn.reply.chunkSize, 1), body.size() - conn.chunkPos);
    if (resetAt) {
        size = std::min(size, *resetAt - conn.chunkPos);
    }
    char hex[24];
    // Chunk sizes are hexadecimal in HTTP: 26 bytes are announced as "1a".
    snprintf(hex, sizeof(hex), "%zx\r\n", size);
    conn.out.clear();
    // An empty body skips this, since a chunk of size zero is itself the terminator and would
    // appear twice.
    if (size > 0) {
        conn.out.append(hex).append(body, conn.chunkPos, size).append("\r\n");
    }
    conn.chunkPos += size;
    if (conn.chunkPos >= body.size()) {
        conn.out.append("0\r\n\r\n");
    }
    conn.outPos = 0;
    conn.state = Conn::State::Write;
}

// Runs the connection through as many states as it can without blocking. On each return it is
// watched for an event, has a `due` time for Loop, or is dead.
void LoopbackHttpServer::Progress(Conn& conn) {
    while (!conn.dead) {
        switch (conn.state) {
            case Conn::State::Handshake: {
                int r = SSL_accept(conn.ssl);
                if (r == 1) {
                    conn.state = Conn::State::ReadHead;
                    const int group = SSL_get_negotiated_group(conn.ssl);
                    const char* groupName = group != 0 ? SSL_group_to_name(conn.ssl, group) : nullptr;
                    std::lock_guard<std::mutex> lock(mMutex);
                    // A handshake without a named group is counted as "none", so the counts add up
                    // to the number of finished handshakes.
                    ++mKeyExchanges[groupName != nullptr ? groupName : "none"];
                    if (SSL_session_reused(conn.ssl) == 1) {
                        ++mResumed;
                    }
                    break;
                }
                WaitForTls(conn, r); // a client that rejects the certificate ends it here
                return;
            }
            case Conn::State::ReadHead: {
                // Looks in `in` before reading, because the next request may have come along with
                // the previous one.
                size_t end = conn.in.find("\r\n\r\n");
                if (end == std::string::npos) {
                    if (!ReadMore(conn)) {
                        return;
                    }
                    break;
                }
                // A kept-alive connection reuses its Conn, so the last request's headers must not
                // carry over.
                conn.request = RecordedRequest();
                conn.request.peerTos = conn.tos;
                if (!ParseHead(conn.in.substr(0, end), conn.request)) {
                    conn.dead = true;
                    return;
                }
                conn.in.erase(0, end + 4);
                auto length = conn.request.Header("Content-Length");
                // A request without Content-Length is taken to have no body.
                conn.bodyLength = length ? std::stoul(*length) : 0;
                auto connection = conn.request.Header("Connection");
                conn.clientCloses = connection && EqualsIgnoreCase(*connection, "close");
                conn.state = Conn::State::ReadBody;
                auto expect = conn.request.Header("Expect");
                // The interim answer is left out when the whole body is already here. With
                // writingReply false, the Write state neither looks for chunks nor calls the
                // callback for it, and goes on to ReadBody.
                if (expect && EqualsIgnoreCase(*expect, "100-continue") && conn.in.size() < conn.bodyLength) {
                    conn.out = "HTTP/1.1 100 Continue\r\n\r\n";
                    conn.outPos = 0;
                    conn.afterWrite = Conn::State::ReadBody;
                    conn.closeAfterWrite = false;
                    conn.writingReply = false;
                    conn.state = Conn::State::Write;
                }
                break;
            }
            case Conn::State::ReadBody: {
                if (conn.in.size() < conn.bodyLength) {
                    size_t paceBytes = 0;
                    std::chrono::milliseconds pacePause{0};
                    {
                        std::lock_guard<std::mutex> lock(mMutex);
                        paceBytes = mPaceBytes;
                        pacePause = mPacePause;
                    }
                    if (paceBytes == 0) {
                        if (!ReadMore(conn)) {
                            return;
                        }
                        break;
                    }
                    if (conn.paceLeft == 0) {
                        // A step begins; the next one only after the pause.
                        conn.paceLeft = paceBytes;
                    }
                    const size_t before = conn.in.size();
                    // Takes at most the rest of the step and of the body. A body of 10 with a pace
                    // of 4 is read as 4, pause, 4, pause, 2, with no pause after the last part.
                    const bool read = ReadMore(conn, std::min(conn.paceLeft, conn.bodyLength - before));
                    conn.paceLeft -= std::min(conn.paceLeft, conn.in.size() - before);
                    if (conn.paceLeft == 0 && conn.in.size() < conn.bodyLength) {
                        conn.due = SteadyClock::now() + pacePause;
                        conn.state = Conn::State::BodyPause;
                        // While the socket is left unread its receive buffer fills up, and TCP
                        // then slows the sender down.
                        Watch(conn, 0);
                        return;
                    }
                    if (!read) {
                        return;
                    }
                    break;
                }
                conn.request.body = conn.in.substr(0, conn.bodyLength);
                // Bytes beyond the body belong to the next request and stay in `in`.
                conn.in.erase(0, conn.bodyLength);
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    // Recorded before the reply is chosen, so a handler finds its own request in
                    // Requests(), and WaitForRequests can return before the client has its answer.
                    ++mRequestCount;
                    if (mKeepRequests) {
                        mRequests.push_back(conn.request);
                    }
                }
                mCv.notify_all();
                conn.reply = NextReply(conn.request);
                // A holdUntil without a delay also goes through Delay, because Loop is where it is
                // asked.
                if (conn.reply.delay.count() > 0 || conn.reply.holdUntil) {
                    conn.due = SteadyClock::now() + conn.reply.delay;
                    conn.state = Conn::State::Delay;
                    Watch(conn, 0);
                    return;
                }
                StartReply(conn);
                break;
            }
            case Conn::State::Delay:
            case Conn::State::ChunkPause:
            case Conn::State::BodyPause:
                return;
            case Conn::State::Write: {
                while (conn.outPos < conn.out.size()) {
                    const char* data = conn.out.data() + conn.outPos;
                    const size_t left = conn.out.size() - conn.outPos;
                    if (conn.ssl != nullptr) {
                        int r = SSL_write(conn.ssl, data, static_cast<int>(left));
                        if (r <= 0) {
                            WaitForTls(conn, r);
                            return;
                        }
                        conn.outPos += static_cast<size_t>(r);
                    } else {
                        // A vanished peer shows up as an error here instead of raising SIGPIPE.
                        ssize_t r = send(conn.fd, data, left, MSG_NOSIGNAL);
                        if (r < 0) {
                            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                                Watch(conn, EPOLLOUT);
                                return;
                            }
                            conn.dead = true;
                            return;
                        }
                        conn.outPos += static_cast<size_t>(r);
                    }
                }
                // True while chunks are left, and after the last one too if a reset is still to
                // come; NextChunk then decides which it is.
                if (conn.writingReply && conn.reply.chunkSize && !conn.resetAfterWrite
                    && (conn.chunkPos < conn.reply.body.size() || conn.reply.resetAfterBodyBytes)) {
                    if (conn.reply.chunkPause.count() > 0) {
                        conn.due = SteadyClock::now() + conn.reply.chunkPause;
                        conn.state = Conn::State::ChunkPause;
                        Watch(conn, 0);
                        return;
                    }
                    NextChunk(conn);
                    break;
                }
                // Reached once per reply, when its last byte has been handed to the socket, which
                // does not mean the client has read it. Replies that end in a reset are not
                // reported.
                if (conn.writingReply && !conn.resetAfterWrite) {
                    conn.writingReply = false;
                    std::function<void(const RecordedRequest&, const HttpReply&)> written;
                    {
                        std::lock_guard<std::mutex> lock(mMutex);
                        written = mReplyWritten;
                    }
                    if (written) {
                        // Called on the loop thread without the lock, so the callback may use the
                        // server's other methods, except Stop, which would join the thread it runs
                        // on.
                        written(conn.request, conn.reply);
                    }
                }
                if (conn.resetAfterWrite || conn.closeAfterWrite) {
                    conn.dead = true;
                    return;
                }
                conn.state = conn.afterWrite;
                // A delay or pause may have taken the socket out of the epoll set. The next state
                // is tried at once, before any new event.
                Watch(conn, EPOLLIN);
                break;
            }
        }
    }
}

struct TestCertificateAuthority::Impl {
    TempDir dir;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    // The authority's own certificate takes 1, so the first issued one has serial 2 and the files
    // server2.crt and server2.key.
    long serial = 1;

    // Both calls accept null, which covers a constructor that failed before the certificate was
    // made.
    ~Impl() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

namespace {

// Without an issuer the certificate is self-signed: it names itself as issuer, and issuerKey has
// to be its own key. The caller owns the result and frees it.
X509* MakeCertificate(EVP_PKEY* subjectKey,
                      const std::string& commonName,
                      X509* issuer,
                      EVP_PKEY* issuerKey,
                      long serial,
                      bool isCa,
                      const std::string& dnsName) {
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that has extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    // Starts an hour in the past, so a clock slightly behind still accepts it, and ends a day from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, subjectKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // The name is copied, so for a self-signed certificate the CN must already be in it at this
    // point.
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The extensions below take data from these certificates: "hash" is computed from the
    // subject's public key, which must be set by now, and "keyid" is copied from the issuer's key
    // identifier.
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> exts;
    if (isCa) {
        exts = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"},
                {NID_subject_key_identifier, "hash"}};
    } else {
        // Clients check the host against the alternative name, so dnsName has to be there and not
        // just in the CN.
        exts = {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_key_usage, "critical,digitalSignature"},
                {NID_ext_key_usage, "serverAuth"}, {NID_subject_alt_name, "DNS:" + dnsName},
                {NID_authority_key_identifier, "keyid"}};
    }
    for (const auto& [nid, value] : exts) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (ext != nullptr) {
            // Adds a copy at the end of the list, so the original is freed here.
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
    // The signature covers everything set above, so it has to come last.
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
}

// Either part may be null and is then left out. An existing file is overwritten, and the key is
// written without encryption.
void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    if (cert != nullptr) {
        PEM_write_X509(f, cert);
    }
    if (key != nullptr) {
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    }
    fclose(f);
}

} // namespace

TestCertificateAuthority::TestCertificateAuthority(const std::string& name) : mImpl(std::make_unique<Impl>()) {
    mImpl->key = EVP_EC_gen("P-256");
    if (mImpl->key == nullptr) {
        throw std::runtime_error("cannot make the test CA key");
    }
    mImpl->cert = MakeCertificate(mImpl->key, name, nullptr, mImpl->key, mImpl->serial++, true, "");
    mCaFile = mImpl->dir.File("ca.pem");
    // The file holds the certificate alone, for clients to trust; the signing key stays in memory.
    WritePem(mCaFile, mImpl->cert, nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

// Makes a new key pair for each call and signs it with the authority's key, so one authority can
// serve several servers or names.
TlsFiles TestCertificateAuthority::Issue(const std::string& dnsName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        throw std::runtime_error("cannot make a test server key");
    }
    X509* cert = MakeCertificate(key, dnsName, mImpl->cert, mImpl->key, mImpl->serial, false, dnsName);
    TlsFiles files;
    // Raises the serial after its use in both certificate and file name, which keeps the files of
    // separate calls apart.
    std::string stem = "server" + std::to_string(mImpl->serial++);
    files.certFile = mImpl->dir.File(stem + ".crt");
    files.keyFile = mImpl->dir.File(stem + ".key");
    WritePem(files.certFile, cert, nullptr);
    WritePem(files.keyFile, nullptr, key);
    // The caller gets just the paths; the server loads certificate and key from the files.
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

} // namespace ferrow::test
