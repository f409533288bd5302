#include "test/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "test/support/TempDir.h"

namespace ferrow::test {

namespace {

const char* ReasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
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

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Reads the type-of-service byte recorded from the client's handshake packets.
int PeerTos(int fd) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof(one)) != 0) {
        return -1;
    }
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

class Io {
public:
    Io(int fd, SSL* ssl) : mFd(fd), mSsl(ssl) {}

    ssize_t Read(char* buf, size_t n) {
        if (mSsl != nullptr) {
            int r = SSL_read(mSsl, buf, static_cast<int>(n));
            return r > 0 ? r : -1;
        }
        while (true) {
            ssize_t r = recv(mFd, buf, n, 0);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            return r;
        }
    }

    bool WriteAll(const char* data, size_t n) {
        while (n > 0) {
            ssize_t w;
            if (mSsl != nullptr) {
                int r = SSL_write(mSsl, data, static_cast<int>(n));
                w = r > 0 ? r : -1;
            } else {
                w = send(mFd, data, n, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) {
                    continue;
                }
            }
            if (w <= 0) {
                return false;
            }
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

private:
    int mFd;
    SSL* mSsl;
};

// Buffered reader of one connection's requests.
class RequestReader {
public:
    explicit RequestReader(Io& io) : mIo(io) {}

    // False when the peer closed or sent something unreadable.
    bool ReadHead(RecordedRequest& request) {
        size_t end;
        while ((end = mBuf.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) {
                return false;
            }
        }
        std::string head = mBuf.substr(0, end);
        mBuf.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        std::string requestLine = head.substr(0, lineEnd);
        size_t sp1 = requestLine.find(' ');
        size_t sp2 = requestLine.rfind(' ');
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

    bool ReadBody(size_t length, std::string& body) {
        while (mBuf.size() < length) {
            if (!Fill()) {
                return false;
            }
        }
        body = mBuf.substr(0, length);
        mBuf.erase(0, length);
        return true;
    }

private:
    bool Fill() {
        char chunk[16384];
        ssize_t r = mIo.Read(chunk, sizeof(chunk));
        if (r <= 0) {
            return false;
        }
        mBuf.append(chunk, static_cast<size_t>(r));
        return true;
    }

    Io& mIo;
    std::string mBuf;
};

void ResetConnection(int fd) {
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

} // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoreCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

LoopbackHttpServer::LoopbackHttpServer(std::optional<TlsFiles> tls) : mTlsFiles(std::move(tls)) {
    // TLS writes to a peer that went away would otherwise end the test process.
    signal(SIGPIPE, SIG_IGN);
    if (mTlsFiles) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, mTlsFiles->certFile.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(ctx, mTlsFiles->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("cannot set up the TLS context of the test server");
        }
        mSslCtx = ctx;
    }
    mListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mListenFd < 0) {
        throw std::runtime_error("socket failed");
    }
    int one = 1;
    setsockopt(mListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (bind(mListenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(mListenFd, 1024) != 0
        || getsockname(mListenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(mListenFd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    mPort = ntohs(addr.sin_port);
    mAcceptThread = std::thread([this] { AcceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    Stop();
    if (mSslCtx != nullptr) {
        SSL_CTX_free(static_cast<SSL_CTX*>(mSslCtx));
    }
}

void LoopbackHttpServer::SetHandler(std::function<HttpReply(const RecordedRequest&)> handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandler = std::move(handler);
}

void LoopbackHttpServer::Enqueue(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScripted.push_back(std::move(reply));
}

void LoopbackHttpServer::SetDefaultReply(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mMutex);
    mDefaultReply = std::move(reply);
}

std::vector<RecordedRequest> LoopbackHttpServer::Requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

size_t LoopbackHttpServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests.size();
}

bool LoopbackHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mCv.wait_for(lock, timeout, [&] { return mRequests.size() >= count; });
}

size_t LoopbackHttpServer::AcceptedConnections() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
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
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    // Bound but never listening: connections to it are refused while it stays bound,
    // and after the close the port is free and still refused.
    close(fd);
    return port;
}

void LoopbackHttpServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            return;
        }
        mStopping = true;
        for (const auto& [id, fd] : mOpenFds) {
            shutdown(fd, SHUT_RDWR);
        }
    }
    mCv.notify_all();
    shutdown(mListenFd, SHUT_RDWR);
    if (mAcceptThread.joinable()) {
        mAcceptThread.join();
    }
    close(mListenFd);
    std::map<uint64_t, std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        threads.swap(mThreads);
    }
    for (auto& [id, t] : threads) {
        t.join();
    }
}

void LoopbackHttpServer::ReapFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (uint64_t id : mFinished) {
            auto it = mThreads.find(id);
            if (it != mThreads.end()) {
                done.push_back(std::move(it->second));
                mThreads.erase(it);
            }
        }
        mFinished.clear();
    }
    for (auto& t : done) {
        t.join();
    }
}

void LoopbackHttpServer::AcceptLoop() {
    while (true) {
        int fd = accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mStopping) {
                return;
            }
            continue;
        }
        ReapFinished();
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            close(fd);
            return;
        }
        uint64_t id = mNextId++;
        ++mAccepted;
        ++mOpen;
        if (mOpen > mMaxOpen) {
            mMaxOpen = mOpen;
        }
        mOpenFds[id] = fd;
        mThreads[id] = std::thread([this, fd, id] { Serve(fd, id); });
    }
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
        handler = mHandler;
    }
    return handler(request);
}

void LoopbackHttpServer::Serve(int fd, uint64_t id) {
    const int tos = PeerTos(fd);
    SSL* ssl = nullptr;
    bool usable = true;
    if (mSslCtx != nullptr) {
        ssl = SSL_new(static_cast<SSL_CTX*>(mSslCtx));
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate ends the handshake here.
        usable = SSL_accept(ssl) == 1;
    }
    Io io(fd, ssl);
    RequestReader reader(io);
    bool reset = false;
    while (usable) {
        RecordedRequest request;
        request.peerTos = tos;
        if (!reader.ReadHead(request)) {
            break;
        }
        auto expect = request.Header("Expect");
        if (expect && EqualsIgnoreCase(*expect, "100-continue")) {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!io.WriteAll(kContinue, sizeof(kContinue) - 1)) {
                break;
            }
        }
        auto length = request.Header("Content-Length");
        if (length && !reader.ReadBody(std::stoul(*length), request.body)) {
            break;
        }
        bool clientCloses = false;
        if (auto connection = request.Header("Connection")) {
            clientCloses = EqualsIgnoreCase(*connection, "close");
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRequests.push_back(request);
        }
        mCv.notify_all();

        HttpReply reply = NextReply(request);
        if (reply.delay.count() > 0) {
            std::unique_lock<std::mutex> lock(mMutex);
            if (mCv.wait_for(lock, reply.delay, [this] { return mStopping; })) {
                break;
            }
        }
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
        bool hasLength = false;
        for (const auto& [name, value] : reply.headers) {
            hasLength = hasLength || EqualsIgnoreCase(name, "Content-Length");
            head += name + ": " + value + "\r\n";
        }
        if (!hasLength) {
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        if (reply.close) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        if (reply.resetAfterBodyBytes) {
            size_t n = std::min(*reply.resetAfterBodyBytes, reply.body.size());
            io.WriteAll(head.data(), head.size());
            io.WriteAll(reply.body.data(), n);
            reset = true;
            break;
        }
        if (!io.WriteAll(head.data(), head.size()) || !io.WriteAll(reply.body.data(), reply.body.size())) {
            break;
        }
        if (reply.close || clientCloses) {
            break;
        }
    }
    if (ssl != nullptr) {
        if (!reset) {
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpenFds.erase(id);
        --mOpen;
        mFinished.push_back(id);
    }
    if (reset) {
        ResetConnection(fd);
    }
    close(fd);
}

struct TestCertificateAuthority::Impl {
    TempDir dir;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    long serial = 1;

    ~Impl() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

namespace {

X509* MakeCertificate(EVP_PKEY* subjectKey,
                      const std::string& commonName,
                      X509* issuer,
                      EVP_PKEY* issuerKey,
                      long serial,
                      bool isCa,
                      const std::string& dnsName) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, subjectKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    std::vector<std::pair<int, std::string>> exts;
    if (isCa) {
        exts = {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"},
                {NID_subject_key_identifier, "hash"}};
    } else {
        exts = {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_key_usage, "critical,digitalSignature"},
                {NID_ext_key_usage, "serverAuth"}, {NID_subject_alt_name, "DNS:" + dnsName},
                {NID_authority_key_identifier, "keyid"}};
    }
    for (const auto& [nid, value] : exts) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (ext != nullptr) {
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
}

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

TestCertificateAuthority::TestCertificateAuthority() : mImpl(std::make_unique<Impl>()) {
    mImpl->key = EVP_EC_gen("P-256");
    if (mImpl->key == nullptr) {
        throw std::runtime_error("cannot make the test CA key");
    }
    mImpl->cert = MakeCertificate(mImpl->key, "quenlo test CA", nullptr, mImpl->key, mImpl->serial++, true, "");
    mCaFile = mImpl->dir.File("ca.pem");
    WritePem(mCaFile, mImpl->cert, nullptr);
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

TlsFiles TestCertificateAuthority::Issue(const std::string& dnsName) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) {
        throw std::runtime_error("cannot make a test server key");
    }
    X509* cert = MakeCertificate(key, dnsName, mImpl->cert, mImpl->key, mImpl->serial, false, dnsName);
    TlsFiles files;
    std::string stem = "server" + std::to_string(mImpl->serial++);
    files.certFile = mImpl->dir.File(stem + ".crt");
    files.keyFile = mImpl->dir.File(stem + ".key");
    WritePem(files.certFile, cert, nullptr);
    WritePem(files.keyFile, nullptr, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    return files;
}

} // namespace ferrow::test
