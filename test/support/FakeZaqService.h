// A stand-in for the log service's write API, for tests and the end-to-end benchmark:
// ZaqRequestChecker judges one request on its own terms (path forms, its own
// HMAC-SHA1 of the canonical string, "Content-MD5", "x-log-bodyrawsize", LZ4 and
// Zstandard bodies, log groups and package lists), and FakeZaqService answers requests
// on LoopbackHttpServer (HTTPS with a "*.zaq.test" certificate of the isolated tests'
// CA by default) and records every accepted log group. A request counts as recorded
// once its 200 answer with a request id has gone out whole, or, when the script says
// so, before its answer is faulted (the lost answer). Per (project, logstore, shard
// key) it keeps the next expected "seqid": a lower one is a duplicate, answered 400
// "InvalidSequenceId" and not recorded. With a capacity it works through what it takes
// one request after another (ServiceBacklog): a request is recorded as it arrives and
// answered once its turn is over, so an answer's latency grows with the backlog, and a
// sender killed meanwhile leaves records it never heard of.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "protobuf/zaq/zaq_logs.pb.h"
#include "test/support/LoopbackHttpServer.h"

namespace ferrow::test {

inline constexpr char kFakeZaqEndpoint[] = "zaq.test";
inline constexpr char kFakeZaqAccessKeyId[] = "fake-access-key-id";
inline constexpr char kFakeZaqAccessKeySecret[] = "fake-access-key-secret";
inline constexpr char kFakeZaqProject[] = "proj";
// Project "proj" at the endpoint: the isolated tests' network resolves it to the fake.
inline constexpr char kFakeZaqProjectHost[] = "proj.zaq.test";

// One request as the checker understood it.
struct ZaqRequest {
    // "logstore", "metricstore", "apm" or "track".
    std::string api;
    // From "Host": the name before "." + endpoint.
    std::string project;
    // Empty for APM writes.
    std::string logstore;
    std::string path;
    // The "key" parameter of a logstore write, empty without one.
    std::string shardKey;
    std::optional<uint64_t> seqId;
    // Every log group of the body (one, or those of a package list); none for "track".
    std::vector<zaq_logs::LogGroup> groups;
    // The body after decompression (the JSON text of a "track" record).
    std::string rawBody;
    // "x-log-compresstype", empty without one.
    std::string compressType;
    // The body as it arrived; kept only by a service that writes bodies out.
    std::string body;
};

struct ZaqVerdict {
    // 200 when the request passed every check; else the answer the service gives.
    int status = 200;
    std::string errorCode;
    std::string errorMessage;
    ZaqRequest request;

    bool Ok() const { return status == 200; }
};

class ZaqRequestChecker {
public:
    // `keys` maps access key ids to secrets.
    explicit ZaqRequestChecker(std::string endpoint = kFakeZaqEndpoint,
                               std::map<std::string, std::string> keys
                               = {{kFakeZaqAccessKeyId, kFakeZaqAccessKeySecret}});

    ZaqVerdict Check(const RecordedRequest& request) const;

    const std::string& Endpoint() const { return mEndpoint; }

    // A built request (path, query, header map, body) as it would arrive on the wire.
    static RecordedRequest AsArrived(const std::string& method,
                                     const std::string& path,
                                     const std::string& query,
                                     const std::map<std::string, std::string>& header,
                                     const std::string& body);

private:
    std::string mEndpoint;
    std::map<std::string, std::string> mKeys;
};

// How the service answers one request that passed the checks.
struct ZaqAnswer {
    enum class Fault {
        None,
        // The head goes out, then the connection is reset.
        Reset,
        // Nothing goes out until the service stops.
        Stall,
    };

    int status = 200;
    // With a status other than 200: the JSON error body {"errorCode","errorMessage"}.
    std::string errorCode;
    std::string errorMessage;
    // A body of its own (an HTML page) in place of the JSON one.
    std::optional<std::string> body;
    bool requestId = true;
    std::chrono::milliseconds delay{0};
    Fault fault = Fault::None;
    // The request is recorded before the answer goes out (and whatever becomes of it).
    bool recordFirst = false;

    static ZaqAnswer Accept() { return ZaqAnswer(); }
    static ZaqAnswer Error(int status, std::string code, std::string message);
    static ZaqAnswer Html(int status, std::string page);
};

// A service of limited capacity: it works through the lines of the requests it takes
// one request after another, in the order they came, at a steady rate. Time is given,
// so the rule is judged without a clock.
class ServiceBacklog {
public:
    using Clock = std::chrono::steady_clock;

    // 0 lines a second: no limit, every request is done as it arrives.
    explicit ServiceBacklog(double linesPerSecond = 0) : mLinesPerSecond(linesPerSecond) {}

    // When the work of a request of `lines` that arrived at `now` is done: after every
    // request taken before it.
    Clock::time_point Take(uint64_t lines, Clock::time_point now);
    bool Limited() const { return mLinesPerSecond > 0; }

private:
    double mLinesPerSecond;
    Clock::time_point mBusyUntil{};
};

// One accepted log group (or "track" record).
struct ZaqRecord {
    std::string api;
    std::string project;
    std::string logstore;
    std::string shardKey;
    std::optional<uint64_t> seqId;
    std::string requestId;
    zaq_logs::LogGroup group;
    std::string rawBody; // "track" records only
};

class FakeZaqService {
public:
    struct Options {
        std::string endpoint = kFakeZaqEndpoint;
        // 0: a free port.
        uint16_t port = 443;
        bool tls = true;
        // Default: a certificate for "*." + endpoint from IsolatedNetworkCa().
        std::optional<TlsFiles> certificate;
        std::map<std::string, std::string> keys = {{kFakeZaqAccessKeyId, kFakeZaqAccessKeySecret}};
        // Off: only the totals are kept, of records and of requests (a long benchmark run).
        bool keepRecords = true;
        // Off: the requests are not kept (Requests() is empty), the records are: a long run
        // whose reader takes the records as they arrive (TakeRecords).
        bool keepRequests = true;
        // Not empty: each recorded request's body as it arrived is appended to this file,
        // for the end-to-end benchmark to measure the work of compressing and digesting
        // exactly those bytes. Per body: one byte of codec (0 none, 1 LZ4, 2 Zstandard),
        // the raw size and the body size as 64-bit little-endian numbers, the body.
        std::string bodiesFile;
        // Called with every recorded log group, under the service's lock, kept or not:
        // a long run's reader that needs no copy of what arrived.
        std::function<void(const zaq_logs::LogGroup&)> onGroup;
        // Lines a second the service works through (ServiceBacklog); 0: no limit. Every
        // request that passes the checks costs its lines, duplicates too; an error the
        // handler or the script gives costs nothing.
        double capacityLinesPerSecond = 0;
        // Added to every answer of a request that passed the checks, duplicates too, after
        // its turn with a capacity; such a request is recorded as it arrives.
        std::chrono::milliseconds answerLatency{0};
    };

    struct Totals {
        size_t requests = 0;
        size_t recordedRequests = 0;
        size_t groups = 0;
        size_t logs = 0;
        size_t rawBytes = 0;
        size_t badSignatures = 0;
        size_t duplicates = 0;
        size_t rejected = 0; // every answer other than 200, signatures and duplicates included
    };

    // Listens at once; throws std::runtime_error when it cannot.
    FakeZaqService();
    explicit FakeZaqService(Options options);
    ~FakeZaqService();
    FakeZaqService(const FakeZaqService&) = delete;
    FakeZaqService& operator=(const FakeZaqService&) = delete;

    int Port() const { return mServer->Port(); }
    // project + "." + endpoint.
    std::string Host(const std::string& project) const { return project + "." + mChecker.Endpoint(); }

    // Answers for the next requests that pass the checks, in order; before the handler.
    void Enqueue(ZaqAnswer answer);
    // Decides for a checked request when no scripted answer is left; nullopt accepts.
    // Runs on the server's thread.
    void SetHandler(std::function<std::optional<ZaqAnswer>(const ZaqRequest&)> handler);

    std::vector<ZaqRecord> Records() const;
    // The records from the `first`-th on, for a reader that keeps up as they arrive;
    // those TakeRecords handed out are gone.
    std::vector<ZaqRecord> RecordsFrom(size_t first) const;
    // The records not handed out before, which the service then forgets: a long run's
    // reader keeps the service's memory to what arrived since its last call.
    std::vector<ZaqRecord> TakeRecords();
    // Every record committed, taken ones included.
    size_t RecordCount() const;
    // True once `count` records exist; false after `timeout`.
    bool WaitForRecords(size_t count, std::chrono::milliseconds timeout) const;
    // Every request that arrived, checked or not.
    std::vector<RecordedRequest> Requests() const { return mServer->Requests(); }
    // Connections taken, requests or not (a refused handshake counts too).
    size_t AcceptedConnections() const { return mServer->AcceptedConnections(); }
    size_t ResumedHandshakes() const { return mServer->ResumedHandshakes(); }
    std::map<std::string, size_t> KeyExchanges() const { return mServer->KeyExchanges(); }
    bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
        return mServer->WaitForRequests(count, timeout);
    }
    Totals GetTotals() const;

    void Stop() { mServer->Stop(); }

private:
    using SeqKey = std::tuple<std::string, std::string, std::string>;

    HttpReply Answer(const RecordedRequest& request);
    HttpReply Reply(const ZaqAnswer& answer, const std::string& requestId) const;
    void Commit(const ZaqRequest& request, const std::string& requestId); // holds mMutex
    void OnReplyWritten(const HttpReply& reply);
    std::string NextRequestId(); // holds mMutex

    Options mOptions;
    ZaqRequestChecker mChecker;
    std::optional<TlsFiles> mCertificate;

    mutable std::mutex mMutex;
    mutable std::condition_variable mCv;
    std::deque<ZaqAnswer> mScript;
    std::function<std::optional<ZaqAnswer>(const ZaqRequest&)> mHandler;
    std::map<std::string, ZaqRequest> mPending; // by request id, until the answer is written
    std::map<SeqKey, uint64_t> mNextSeqId;
    ServiceBacklog mBacklog;
    // Never changed once made, so that readers copy them outside mMutex.
    std::vector<std::shared_ptr<const ZaqRecord>> mRecords;
    // How many records TakeRecords handed out: mRecords starts with the one after them.
    size_t mTakenRecords = 0;
    Totals mTotals;
    uint64_t mRequestIdSeed = 0;
    uint64_t mRequestIdCount = 0;
    // Options::bodiesFile, open while the service lives; written under mMutex.
    std::FILE* mBodies = nullptr;

    // Last: its thread calls back into the members above until it is stopped.
    std::unique_ptr<LoopbackHttpServer> mServer;
};

} // namespace ferrow::test
