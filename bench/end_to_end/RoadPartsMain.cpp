// road_parts: the work a sending road cannot avoid, measured on the bytes that road
// handled, for bench/end_to_end/zaq_road.sh to set the agent's CPU against. It reads the
// bodies the fake service recorded (fake_zaq_service --bodies) and the input log, and
// times, one after another on one thread, in CPU-seconds (utime + stime):
//   split   memchr over the input, line by line;
//   regex   (with --regex) a bare boost::regex_match of every line, results reused;
//   codec   each body's log group compressed again, LZ4 or Zstandard at --zstd-level,
//           checked to give the very bytes that were sent;
//   md5     OpenSSL's MD5 of each body as sent.
// The decompression that recovers the log groups is not timed.
//
// With --cert and --key it also times what carrying those bytes costs, which the parts
// leave out: the input read from the page cache in the reader's 512 KiB chunks, each
// body written through one TLS connection over loopback (OpenSSL's defaults, as the
// service negotiates them; the sending thread only, as the agent's CPU is the
// sender's), and one load of the system's CA bundle (--ca-bundle), which the agent's
// HTTP library makes once. With --peer-cpus (a taskset list) the connection's reading
// end runs on those cores, as the service that read the agent's bodies did: on the
// writer's own core each segment's reader is woken more cheaply than across cores.
//
//   road_parts --bodies FILE --input FILE [--zstd-level N] [--regex PATTERN]
//              [--cert FILE --key FILE [--ca-bundle FILE] [--peer-cpus LIST]]
//
// Prints "parts: split S s, [regex R s, ]lz4|zstd C s (G MB of groups in N bodies),
// md5 D s (B MB); sum T s", and with --cert a second line "carrying: read R s, tls W s,
// ca bundle A s; with the parts F s". Exits 1 when a body does not compress back to
// itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <boost/regex.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// This thread's: the TLS peer runs beside the timed work.
double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool ReadLe64(std::FILE* file, uint64_t& value) {
    unsigned char bytes[8];
    if (std::fread(bytes, 1, sizeof(bytes), file) != sizeof(bytes)) {
        return false;
    }
    value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return true;
}

// A taskset list ("3", "2-5", "1,4-6") as a CPU set; false when it names none or is malformed.
bool ParseCpus(const std::string& list, cpu_set_t& set) {
    CPU_ZERO(&set);
    size_t pos = 0;
    while (pos < list.size()) {
        const size_t comma = std::min(list.find(',', pos), list.size());
        const std::string item = list.substr(pos, comma - pos);
        const size_t dash = item.find('-');
        char* end = nullptr;
        const long first = std::strtol(item.c_str(), &end, 10);
        long last = first;
        if (dash != std::string::npos) {
            last = std::strtol(item.c_str() + dash + 1, &end, 10);
        }
        if (item.empty() || *end != '\0' || first < 0 || last < first || last >= CPU_SETSIZE) {
            return false;
        }
        for (long cpu = first; cpu <= last; ++cpu) {
            CPU_SET(static_cast<int>(cpu), &set);
        }
        pos = comma + 1;
    }
    return CPU_COUNT(&set) > 0;
}

int Usage(const std::string& problem) {
    std::cerr << "road_parts: " << problem << "\n"
              << "usage: road_parts --bodies FILE --input FILE [--zstd-level N] [--regex PATTERN]\n"
                 "                  [--cert FILE --key FILE [--ca-bundle FILE] [--peer-cpus LIST]]\n";
    return 2;
}

// The input read as the reader reads it, from the page cache, into one reused buffer.
double ReadSeconds(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    std::vector<char> buffer(512 * 1024);
    const double start = CpuSeconds();
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    const double seconds = CpuSeconds() - start;
    close(fd);
    return seconds;
}

double CaBundleSeconds(const std::string& bundle) {
    X509_STORE* store = X509_STORE_new();
    const double start = CpuSeconds();
    const int loaded = X509_STORE_load_file(store, bundle.c_str());
    const double seconds = CpuSeconds() - start;
    X509_STORE_free(store);
    return loaded == 1 ? seconds : -1;
}

// One TLS connection over loopback: a thread accepts and drains it; Send times the
// writes on the calling thread.
class TlsLoopback {
public:
    bool Open(const std::string& cert, const std::string& key, const cpu_set_t* peerCpus, std::string& why) {
        mServerCtx = SSL_CTX_new(TLS_server_method());
        mClientCtx = SSL_CTX_new(TLS_client_method());
        if (mServerCtx == nullptr || mClientCtx == nullptr
            || SSL_CTX_use_certificate_chain_file(mServerCtx, cert.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file(mServerCtx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            why = "cannot load " + cert + " and " + key;
            return false;
        }
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || listen(listener, 1) != 0
            || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            why = "no loopback listener";
            return false;
        }
        mServer = std::thread([this, listener, peerCpus] {
            if (peerCpus != nullptr) {
                pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), peerCpus);
            }
            const int fd = accept(listener, nullptr, nullptr);
            close(listener);
            SSL* ssl = SSL_new(mServerCtx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                std::vector<char> buffer(64 * 1024);
                while (SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size())) > 0) {
                }
            }
            SSL_free(ssl);
            close(fd);
        });
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        mSsl = SSL_new(mClientCtx);
        if (connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || SSL_set_fd(mSsl, mFd) != 1 || SSL_connect(mSsl) != 1) {
            why = "no TLS connection over loopback";
            return false;
        }
        return true;
    }

    bool Send(const std::string& body) {
        const double start = CpuSeconds();
        const bool sent = SSL_write(mSsl, body.data(), static_cast<int>(body.size())) == static_cast<int>(body.size());
        mSeconds += CpuSeconds() - start;
        return sent;
    }

    double Seconds() const { return mSeconds; }

    ~TlsLoopback() {
        if (mSsl != nullptr) {
            SSL_shutdown(mSsl);
            SSL_free(mSsl);
        }
        if (mFd >= 0) {
            shutdown(mFd, SHUT_RDWR);
            close(mFd);
        }
        if (mServer.joinable()) {
            mServer.join();
        }
        SSL_CTX_free(mClientCtx);
        SSL_CTX_free(mServerCtx);
    }

private:
    SSL_CTX* mServerCtx = nullptr;
    SSL_CTX* mClientCtx = nullptr;
    SSL* mSsl = nullptr;
    int mFd = -1;
    std::thread mServer;
    double mSeconds = 0;
};

} // namespace

int main(int argc, char** argv) {
    std::string bodiesPath;
    std::string inputPath;
    std::string pattern;
    std::string cert;
    std::string key;
    std::string caBundle = "/etc/ssl/certs/ca-certificates.crt";
    int zstdLevel = 1;
    cpu_set_t peerCpus;
    CPU_ZERO(&peerCpus);
    bool pinPeer = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return Usage("incomplete argument " + arg);
        }
        const std::string value = argv[++i];
        if (arg == "--bodies") {
            bodiesPath = value;
        } else if (arg == "--input") {
            inputPath = value;
        } else if (arg == "--regex") {
            pattern = value;
        } else if (arg == "--cert") {
            cert = value;
        } else if (arg == "--key") {
            key = value;
        } else if (arg == "--ca-bundle") {
            caBundle = value;
        } else if (arg == "--peer-cpus") {
            if (!ParseCpus(value, peerCpus)) {
                return Usage("no CPUs in --peer-cpus " + value);
            }
            pinPeer = true;
        } else if (arg == "--zstd-level") {
            zstdLevel = std::stoi(value);
        } else {
            return Usage("unknown argument " + arg);
        }
    }
    if (bodiesPath.empty() || inputPath.empty()) {
        return Usage("--bodies and --input are needed");
    }

    std::ifstream in(inputPath, std::ios::binary);
    const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        return Usage("cannot read " + inputPath);
    }

    // Line splitting, and with it the lines for the regex loop.
    double start = CpuSeconds();
    size_t lines = 0;
    for (const char* p = input.data(), *end = input.data() + input.size(); p < end; ++lines) {
        const void* eol = std::memchr(p, '\n', static_cast<size_t>(end - p));
        p = eol == nullptr ? end : static_cast<const char*>(eol) + 1;
    }
    const double splitSeconds = CpuSeconds() - start;

    double regexSeconds = 0;
    size_t matched = 0;
    if (!pattern.empty()) {
        const boost::regex re(pattern);
        boost::match_results<const char*> what;
        start = CpuSeconds();
        for (const char* p = input.data(), *end = input.data() + input.size(); p < end;) {
            const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* lineEnd = eol == nullptr ? end : eol;
            matched += boost::regex_match(p, lineEnd, what, re) ? 1 : 0;
            p = eol == nullptr ? end : eol + 1;
        }
        regexSeconds = CpuSeconds() - start;
    }

    std::FILE* bodies = std::fopen(bodiesPath.c_str(), "rb");
    if (bodies == nullptr) {
        return Usage("cannot read " + bodiesPath);
    }
    const bool carrying = !cert.empty() || !key.empty();
    std::unique_ptr<TlsLoopback> tls;
    if (carrying) {
        std::string why;
        tls = std::make_unique<TlsLoopback>();
        if (!tls->Open(cert, key, pinPeer ? &peerCpus : nullptr, why)) {
            return Usage(why);
        }
    }
    ZSTD_CCtx* zstd = ZSTD_createCCtx();
    std::string body;
    std::string raw;
    std::string again;
    double codecSeconds = 0;
    double md5Seconds = 0;
    size_t count = 0;
    uint64_t rawBytes = 0;
    uint64_t bodyBytes = 0;
    size_t differing = 0;
    const char* codecName = "none";
    int codec = 0;
    while ((codec = std::fgetc(bodies)) != EOF) {
        uint64_t rawSize = 0;
        uint64_t bodySize = 0;
        if (!ReadLe64(bodies, rawSize) || !ReadLe64(bodies, bodySize)) {
            return Usage("truncated body record in " + bodiesPath);
        }
        body.resize(bodySize);
        if (std::fread(body.data(), 1, bodySize, bodies) != bodySize) {
            return Usage("truncated body in " + bodiesPath);
        }
        raw.resize(rawSize);
        size_t rawLength = bodySize;
        if (codec == 1) {
            codecName = "lz4";
            rawLength = static_cast<size_t>(LZ4_decompress_safe(
                body.data(), raw.data(), static_cast<int>(bodySize), static_cast<int>(rawSize)));
        } else if (codec == 2) {
            codecName = "zstd";
            rawLength = ZSTD_decompress(raw.data(), rawSize, body.data(), bodySize);
        } else {
            raw = body;
        }
        if (rawLength != rawSize) {
            return Usage("a body does not decompress to its raw size");
        }

        if (codec == 1) {
            again.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(rawSize))));
            start = CpuSeconds();
            const int n = LZ4_compress_default(
                raw.data(), again.data(), static_cast<int>(rawSize), static_cast<int>(again.size()));
            codecSeconds += CpuSeconds() - start;
            again.resize(n > 0 ? static_cast<size_t>(n) : 0);
        } else if (codec == 2) {
            again.resize(ZSTD_compressBound(rawSize));
            start = CpuSeconds();
            const size_t n = ZSTD_compressCCtx(zstd, again.data(), again.size(), raw.data(), rawSize, zstdLevel);
            codecSeconds += CpuSeconds() - start;
            again.resize(ZSTD_isError(n) ? 0 : n);
        } else {
            again = body;
        }
        differing += again == body ? 0 : 1;

        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int digestLength = 0;
        start = CpuSeconds();
        EVP_Digest(body.data(), body.size(), digest, &digestLength, EVP_md5(), nullptr);
        md5Seconds += CpuSeconds() - start;
        if (tls != nullptr && !tls->Send(body)) {
            return Usage("a body could not be sent over loopback TLS");
        }

        ++count;
        rawBytes += rawSize;
        bodyBytes += bodySize;
    }
    std::fclose(bodies);
    ZSTD_freeCCtx(zstd);
    const double tlsSeconds = tls != nullptr ? tls->Seconds() : 0;
    tls.reset();

    std::printf("parts: split %.3f s (%zu lines), ", splitSeconds, lines);
    if (!pattern.empty()) {
        std::printf("regex %.3f s (%zu matched), ", regexSeconds, matched);
    }
    std::printf("%s %.3f s (%.1f MB of groups in %zu bodies), md5 %.3f s (%.1f MB); sum %.3f s\n",
                codecName,
                codecSeconds,
                static_cast<double>(rawBytes) / 1e6,
                count,
                md5Seconds,
                static_cast<double>(bodyBytes) / 1e6,
                splitSeconds + regexSeconds + codecSeconds + md5Seconds);
    if (carrying) {
        const double readSeconds = ReadSeconds(inputPath);
        const double caSeconds = CaBundleSeconds(caBundle);
        if (readSeconds < 0 || caSeconds < 0) {
            return Usage("cannot read " + inputPath + " or load " + caBundle);
        }
        std::printf("carrying: read %.3f s, tls %.3f s, ca bundle %.3f s; with the parts %.3f s\n",
                    readSeconds,
                    tlsSeconds,
                    caSeconds,
                    splitSeconds + regexSeconds + codecSeconds + md5Seconds + readSeconds + tlsSeconds + caSeconds);
    }
    if (differing != 0) {
        std::fprintf(stderr, "road_parts: %zu bodies do not compress back to the bytes sent\n", differing);
        return 1;
    }
    return 0;
}
