// What the two remote configuration providers share of the config-server protocol: the
// server addresses as configured, the check a configuration name passes before it
// names a file, one exchange with a server (the POST of a serialized request), the
// writer of the stored configuration files, and the time seams of the update threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/WallClock.h"
#include "common/http/HttpRequest.h"
#include "common/http/HttpResponse.h"

namespace Json {
class Value;
}

namespace ferrow {

// The first part of every operation path.
inline const std::string AGENT = "/Agent";

// One config server. Written "host:port" it is spoken to over plain HTTP, written
// "https://host:port" over HTTPS verified against the system's trust store.
struct ConfigServerAddress {
    std::string host;
    int32_t port = -1; // 1 to 65535 for a configured server; -1 in the empty address
    bool https = false;
};

// How a list element that is not a string is taken.
enum class EndpointElements {
    kConvertToText, // numbers, booleans and null as their text; objects and arrays skipped with a WARNING
    kStringsOnly, // anything but a string skipped as an agent configuration error naming it
};

// The usable servers of a JSON array of addresses, in order (a value that is not an
// array gives none). Each text has its spaces (only 0x20) trimmed at both ends, an
// "https://" prefix taken off, and must then be host ":" port with a port of 1 to
// 65535 read like strtol; others are skipped with WARNING (logKey, "format error")
// ("wrong address", text) or (logKey, "illegal port")("port", number).
// `listPath` is the list's path in the agent configuration, for the error of an element.
std::vector<ConfigServerAddress> ParseConfigServerAddresses(const Json::Value& list,
                                                            const std::string& logKey,
                                                            EndpointElements elements,
                                                            const std::string& listPath = std::string());

// The members of a "quenlo_tags" object as texts, in the JSON library's order; an array
// or object has no text and is skipped with a WARNING naming the tag. Logs the object
// as INFO "quenlo_configserver_tags".
std::vector<std::pair<std::string, std::string>> ConfigServerTagTexts(const Json::Value& tags);

// False for a name that cannot safely become a file name in the provider's directory:
// one holding "/" (it would leave the directory) or a NUL (the path would end there,
// naming another configuration's file).
bool IsSafeConfigName(const std::string& name);
// The name with control bytes shown as "\xNN", for log lines.
std::string PrintableConfigName(const std::string& name);

// A request body as the log shows it: its length and the hex of its first 64 bytes
// (the raw bytes would split log lines).
std::string DescribeRequestBody(const std::string& body);

// What came back from one exchange.
struct ConfigServerAnswer {
    int32_t status = 0; // HTTP status; 0 when no transfer completed
    std::string body;
    std::string error; // the transport's text when no transfer completed

    bool IsSuccess() const { return status >= 200 && status < 300; }
};

// Sends the providers' requests: POST, the one header "Content-Type" of
// "application/x-protobuf", the time-out and tries of default_http_request_timeout_sec
// and default_http_request_max_try_cnt, no redirects, answers of up to
// HttpResponse::kBulkMaxBodyBytes. A request in progress ends as soon as the owner's
// stop check or the process-wide exit check says so.
class ConfigServerClient {
public:
    // The synchronous HTTP client's shape; tests and the fuzzer hand in their own.
    using Transport = std::function<bool(std::unique_ptr<HttpRequest>&, HttpResponse&)>;

    // An empty transport is the agent's HTTP client.
    explicit ConfigServerClient(std::function<bool()> stopRequested, Transport transport = nullptr);

    // True when a transfer completed with a 2xx status; `answer` holds the status and
    // body of a completed transfer, the transport's text of one that did not.
    bool Post(const ConfigServerAddress& server,
              const std::string& path,
              const std::string& body,
              ConfigServerAnswer& answer) const;

    // Until `deadline` on the steady clock every request makes one try and ends by
    // then (one that would begin later fails at once): for an exchange on the agent's
    // start-up path, which a server that does not answer must not hold back long. The
    // clock's epoch lifts it. Set while no request is under way.
    void SetDeadline(std::chrono::steady_clock::time_point deadline) { mDeadline = deadline; }

    // The application's exit flag, asked during every request of every provider; null
    // (the default) is never set. Any thread, any time.
    static void SetExitCheck(bool (*isExiting)());

private:
    std::function<bool()> mStopRequested;
    Transport mTransport;
    std::chrono::steady_clock::time_point mDeadline{};
};

// The stored files of one update, each written unchanged to dir / (name + suffix) as
// an atomic replacement, mode 0600, so a reader sees the old file or the whole new
// one; Store gives false with the reason. The cost per file does not grow with the
// directory: the temporaries of dead writers are removed once when the batch begins,
// and the directory made durable once when it ends (each file's content is flushed as
// it is written).
class ConfigFileBatch {
public:
    explicit ConfigFileBatch(std::filesystem::path dir);
    ~ConfigFileBatch();
    ConfigFileBatch(const ConfigFileBatch&) = delete;
    ConfigFileBatch& operator=(const ConfigFileBatch&) = delete;

    bool Store(const std::string& name, const std::string& suffix, const std::string& content, std::string& errMsg);

private:
    std::filesystem::path mDir;
    bool mStored = false;
};

// Removes what interrupted writers left in `dir`: the temporaries of dead writers and
// every file ending in suffix + ".new".
void RemoveConfigFileLeftovers(const std::filesystem::path& dir, const std::string& suffix);

// The time seams of a provider's update thread. Empty members take the real ones.
struct UpdateThreadTiming {
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
    // Blocks for the duration or until the token's stop is requested.
    using Sleep = std::function<void(std::chrono::steady_clock::duration, std::stop_token)>;

    SteadyNow steadyNow; // paces the cycles
    Sleep sleep; // the start delay and the waits between passes
    std::function<std::chrono::milliseconds()> startDelay; // default: RandomStartDelay
    WallClock wallNow; // request ids only

    // The same with every empty member filled with the real one.
    UpdateThreadTiming OrReal() const;
};

// A sleep of this length lasts until the stop: the wait of an update thread that has
// no usable config server, whose updates would do nothing.
inline constexpr std::chrono::steady_clock::duration kUntilStopped = std::chrono::steady_clock::duration::max();

// The end of a sleep of `duration` from `now`; none for kUntilStopped or a duration that
// would carry the clock past its range (now + max would overflow into the past).
std::optional<std::chrono::steady_clock::time_point> SleepDeadline(std::chrono::steady_clock::time_point now,
                                                                   std::chrono::steady_clock::duration duration);

// When an update thread runs its next update: at the first multiple of 3 s after the
// end of the last one that is at least `interval` after its start, so that a short
// interval or a slow server never makes it call back to back.
std::chrono::steady_clock::time_point NextUpdateDue(std::chrono::steady_clock::time_point lastStart,
                                                    std::chrono::steady_clock::time_point lastEnd,
                                                    std::chrono::seconds interval);
// The sleep of an update thread from `now` until `due`; none when it is past.
std::chrono::steady_clock::duration SleepUntilDue(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::time_point now);

// After a provider's stop: waits at most 1 s for its update thread, then logs INFO
// (name, "stopped successfully") or WARNING (name, "forced to stopped"). Nothing for a
// thread never started.
void AwaitStoppedUpdateThread(std::future<void>& thread, const std::string& name);

// 0 to 900 ms in steps of 100 ms, from this unit's own generator.
std::chrono::milliseconds RandomStartDelay();

} // namespace ferrow
