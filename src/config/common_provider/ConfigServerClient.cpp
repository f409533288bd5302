/*
 * Carries the work shared by providers that fetch configurations from a server. Address texts
 * become server records, Post sends a serialized request to one of them and sorts the outcome into
 * an answer, and ConfigFileBatch writes the resulting files. The timing helpers work out when an
 * update thread runs next and let its sleep end early on a stop. The exit check and the random
 * generator are process-wide and may be used from several threads; the rest works on its arguments
 * or its own object.
 */
#include "config/common_provider/ConfigServerClient.h"

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

#include "common/FileSystemUtil.h"
#include "common/ParamExtractor.h"
#include "common/StringTools.h"
#include "common/ThreadEnd.h"
#include "common/http/Curl.h"
#include "common/http/HttpConstant.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

const std::string kHttpsPrefix = "https://";

// The release store in SetExitCheck pairs with the acquire load in IsProcessExiting. Null means
// that no check is installed, and the process then counts as running.
std::atomic<bool (*)()> sExitCheck{nullptr};

bool IsProcessExiting() {
    bool (*check)() = sExitCheck.load(std::memory_order_acquire);
    return check != nullptr && check();
}

// Fills `out` only after both the format and the port have passed, so a rejected text leaves it as
// it was.
bool ParseAddressText(const std::string& raw, const std::string& logKey, ConfigServerAddress& out) {
    const std::string text = TrimString(raw, ' ', ' ');
    std::string rest = text;
    bool https = false;
    if (rest.compare(0, kHttpsPrefix.size(), kHttpsPrefix) == 0) {
        https = true;
        rest.erase(0, kHttpsPrefix.size());
    }
    const std::vector<std::string> pieces = SplitString(rest, ":");
    if (pieces.size() != 2) {
        LOG_WARNING(sLogger, (logKey.c_str(), "format error")("wrong address", text));
        return false;
    }
    // Range-checked before narrowing, so that no out-of-range number wraps into a port.
    const long port = strtol(pieces[1].c_str(), nullptr, 10);
    // Text without leading digits reads as 0, and a number too large for long is clamped to the
    // largest long, so both fall outside the range.
    if (port < 1 || port > 65535) {
        LOG_WARNING(sLogger, (logKey.c_str(), "illegal port")("port", port));
        return false;
    }
    out.host = pieces[0];
    out.port = static_cast<int32_t>(port);
    out.https = https;
    return true;
}

std::string CompactJson(const Json::Value& value) {
    // Empty indentation keeps the whole value on one line, so it fits into one log line.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Nothing notifies this local condition variable. The always-false predicate sends spurious
// wake-ups back to waiting, so only the deadline or a stop request on the token, which the wait
// itself listens for, ends the sleep.
void StopAwareSleep(std::chrono::steady_clock::duration duration, std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = SleepDeadline(std::chrono::steady_clock::now(), duration);
    if (!deadline) {
        wake.wait(lock, token, [] { return false; });
        return;
    }
    wake.wait_until(lock, token, *deadline, [] { return false; });
}

} // namespace

std::optional<std::chrono::steady_clock::time_point> SleepDeadline(std::chrono::steady_clock::time_point now,
                                                                   std::chrono::steady_clock::duration duration) {
    // The room left on the clock is compared instead of the sum, because computing now + duration
    // first would already overflow.
    if (duration == kUntilStopped || duration > std::chrono::steady_clock::time_point::max() - now) {
        return std::nullopt;
    }
    return now + duration;
}

std::vector<ConfigServerAddress> ParseConfigServerAddresses(const Json::Value& list,
                                                            const std::string& logKey,
                                                            EndpointElements elements,
                                                            const std::string& listPath) {
    std::vector<ConfigServerAddress> servers;
    if (!list.isArray()) {
        return servers;
    }
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        const Json::Value& element = list[i];
        std::string text;
        if (element.isString()) {
            text = element.asString();
        } else if (elements == EndpointElements::kStringsOnly) {
            // The error names the element by list and position, for example the third one as the
            // path followed by "[2]"; without a path the log key takes its place.
            ReportAgentConfigKind((listPath.empty() ? logKey : listPath) + "[" + std::to_string(i) + "]",
                                  ParamKind::kString,
                                  element);
            continue;
        } else if (element.isObject() || element.isArray()) {
            LOG_WARNING(sLogger, (logKey.c_str(), "format error")("wrong address", CompactJson(element)));
            continue;
        } else {
            // Numbers, booleans and null remain here. Objects and arrays had to be turned away
            // first, since asString throws on them.
            text = element.asString();
        }
        ConfigServerAddress server;
        if (ParseAddressText(text, logKey, server)) {
            if (!server.https) {
                // What it sends is run as the agent's pipelines: in the clear, anyone on the
                // way can read and change it.
                LOG_WARNING(sLogger,
                            ("config server reached over plain HTTP", server.host + ":" + std::to_string(server.port))(
                                "key", logKey)("risk",
                                               "its pipelines and the agent's heartbeats can be read and changed on "
                                               "the way; give it as https://host:port where the server takes TLS"));
            }
            servers.push_back(std::move(server));
        }
    }
    return servers;
}

std::vector<std::pair<std::string, std::string>> ConfigServerTagTexts(const Json::Value& tags) {
    std::vector<std::pair<std::string, std::string>> texts;
    // `tags` has to be an object or null: getMemberNames throws on other kinds. Null gives no
    // names and so an empty result.
    for (const std::string& name : tags.getMemberNames()) {
        const Json::Value& value = tags[name];
        if (value.isObject() || value.isArray()) {
            LOG_WARNING(sLogger, ("quenlo_configserver_tags", "tag value is not a text, skip it")("tag", name));
            continue;
        }
        texts.emplace_back(name, value.asString());
    }
    LOG_INFO(sLogger, ("quenlo_configserver_tags", tags.toStyledString()));
    return texts;
}

bool IsSafeConfigName(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string PrintableConfigName(const std::string& name) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and pass for control
        // bytes; as it is, UTF-8 text goes through unchanged. A newline, 0x0a, becomes "\x0a": the
        // high half gives the digit 0, the low half a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out.append("\\x").push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0xf]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string DescribeRequestBody(const std::string& body) {
    static const char kDigits[] = "0123456789abcdef";
    constexpr size_t kShown = 64;
    // A body of 100 bytes shows as "100 bytes, hex ", 128 digits and "..."; an empty one as "0
    // bytes" alone.
    const size_t shown = std::min(body.size(), kShown);
    std::string out = std::to_string(body.size()) + " bytes";
    if (shown > 0) {
        out.append(", hex ");
        for (size_t i = 0; i < shown; ++i) {
            const auto byte = static_cast<unsigned char>(body[i]);
            out.push_back(kDigits[byte >> 4]);
            out.push_back(kDigits[byte & 0xf]);
        }
        if (body.size() > shown) {
            out.append("...");
        }
    }
    return out;
}

ConfigServerClient::ConfigServerClient(std::function<bool()> stopRequested, Transport transport)
    : mStopRequested(std::move(stopRequested)),
      mTransport(transport ? std::move(transport) : Transport(&SendHttpRequest)) {
}

// Builds the request, narrows its limits when a deadline is set, and hands it to the transport.
// The answer is reset on each path, so nothing of an earlier exchange stays in it.
bool ConfigServerClient::Post(const ConfigServerAddress& server,
                              const std::string& path,
                              const std::string& body,
                              ConfigServerAnswer& answer) const {
    auto request = std::make_unique<HttpRequest>(HttpRequestSpec{.method = HTTP_POST,
                                                                 .useHttps = server.https,
                                                                 .host = server.host,
                                                                 .port = server.port,
                                                                 .path = path,
                                                                 .header = {{CONTENT_TYPE, TYPE_LOG_PROTOBUF}},
                                                                 .body = body});
    if (server.https) {
        request->mTls = CurlTLS{}; // the system's trust store, peer and host name verified
    }
    // One copy serves both the time-out and the abort check; the clock's epoch stands for no
    // deadline.
    const std::chrono::steady_clock::time_point deadline = mDeadline;
    if (deadline != std::chrono::steady_clock::time_point{}) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            answer = ConfigServerAnswer();
            answer.error = "deadline passed before the request";
            return false;
        }
        // The time-out counts whole seconds, so the rest is rounded up: 2.3 s left gives 3, and
        // 0.4 s gives 1 where rounding down would give 0. The abort check below covers the excess.
        // The minimum lets a deadline shorten the configured time-out but not lengthen it.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
        request->mTimeout = static_cast<uint32_t>(std::min<int64_t>(seconds, request->mTimeout));
        request->mMaxTryCnt = 1;
    }
    // The check holds `this`, so the client has to outlive the transfer. It is asked while the
    // request runs and ends it on the owner's stop, the process exit or the deadline, whichever
    // comes first.
    request->mAbortCheck = [this, deadline] {
        return (mStopRequested && mStopRequested()) || IsProcessExiting()
            || (deadline != std::chrono::steady_clock::time_point{} && std::chrono::steady_clock::now() >= deadline);
    };
    HttpResponse response;
    // Configuration updates may hold many pipelines.
    response.SetMaxBodyBytes(HttpResponse::kBulkMaxBodyBytes);
    answer = ConfigServerAnswer();
    // On this path the status stays 0, which tells a caller that no HTTP answer came, as opposed
    // to one with an error status.
    if (!mTransport(request, response)) {
        answer.error = response.GetNetworkStatus().mErrMsg;
        return false;
    }
    answer.status = response.GetStatusCode();
    if (auto* received = response.GetBody<std::string>()) {
        answer.body = std::move(*received);
    }
    // A completed transfer with, say, status 404 also returns false, but with status and body
    // filled in and an empty error.
    return answer.IsSuccess();
}

void ConfigServerClient::SetExitCheck(bool (*isExiting)()) {
    sExitCheck.store(isExiting, std::memory_order_release);
}

ConfigFileBatch::ConfigFileBatch(std::filesystem::path dir) : mDir(std::move(dir)) {
    RemoveStaleWriteTemporaries(mDir.string());
}

ConfigFileBatch::~ConfigFileBatch() {
    // A batch in which Store was not called has changed no entry of the directory and skips the
    // sync.
    if (mStored) {
        SyncDirectory(mDir.string());
    }
}

bool ConfigFileBatch::Store(const std::string& name,
                            const std::string& suffix,
                            const std::string& content,
                            std::string& errMsg) {
    // Set before the write and whatever its result, so the directory is synced even when a Store
    // fails. The name goes into the path as given and must have passed IsSafeConfigName.
    mStored = true;
    return AtomicWriteFileInBatch((mDir / (name + suffix)).string(), content, errMsg, 0600);
}

void RemoveConfigFileLeftovers(const std::filesystem::path& dir, const std::string& suffix) {
    RemoveStaleWriteTemporaries(dir.string());
    const std::string leftover = suffix + ".new";
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    // The error_code forms keep a missing or unreadable directory from throwing; the loop then
    // simply ends. Matches are collected first and removed afterwards, because whether an iterator
    // sees changes made during the walk is unspecified.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // With the suffix ".json", "a.json.new" matches, while a file called just ".json.new"
        // stays because the name must be longer than the ending.
        if (name.size() > leftover.size() && name.compare(name.size() - leftover.size(), leftover.size(), leftover) == 0) {
            found.push_back(it->path());
        }
    }
    for (const auto& path : found) {
        // A file that cannot be removed is passed over and the others are still tried.
        std::filesystem::remove(path, ec);
    }
}

UpdateThreadTiming UpdateThreadTiming::OrReal() const {
    // Works on a copy, so the caller's object keeps its empty members.
    UpdateThreadTiming real = *this;
    if (!real.steadyNow) {
        real.steadyNow = [] { return std::chrono::steady_clock::now(); };
    }
    if (!real.sleep) {
        real.sleep = &StopAwareSleep;
    }
    if (!real.startDelay) {
        real.startDelay = &RandomStartDelay;
    }
    real.wallNow = OrSystemClock(real.wallNow);
    return real;
}

std::chrono::steady_clock::time_point NextUpdateDue(std::chrono::steady_clock::time_point lastStart,
                                                    std::chrono::steady_clock::time_point lastEnd,
                                                    std::chrono::seconds interval) {
    // The thread once looked every 3 s, counted from the end of the last update, and
    // updated at the first look an interval after that update began: the update comes
    // at that look, and servers see the cadence they always saw (12 s for 10).
    constexpr std::chrono::steady_clock::duration kLook = std::chrono::seconds(3);
    // The time still to wait, counted from the end of the last update, is rounded up to whole
    // looks; taking one tick off keeps exact multiples from gaining a look. With an interval of 10
    // s, an instant update leaves 10 s, hence 4 looks or 12 s; one that took 1 s leaves 9 s, hence
    // 3 looks. One that took 15 s leaves a negative rest, and the minimum of 1 still gives a 3 s
    // pause.
    const std::chrono::steady_clock::duration wanted = lastStart + interval - lastEnd;
    const auto looks = std::max<std::chrono::steady_clock::rep>(
        1, (wanted + kLook - std::chrono::steady_clock::duration(1)) / kLook);
    return lastEnd + looks * kLook;
}

std::chrono::steady_clock::duration SleepUntilDue(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::time_point now) {
    // A due time already past gives zero, not a negative duration.
    return std::max(due - now, std::chrono::steady_clock::duration::zero());
}

// The future is tested first because waiting on one without shared state is undefined. Running out
// of time is only logged: nothing here ends the thread, so whatever it uses must stay alive until
// it returns.
void AwaitStoppedUpdateThread(std::future<void>& thread, const std::string& name) {
    if (!thread.valid()) {
        return;
    }
    if (WaitForThreadEnd(thread, std::chrono::seconds(1))) {
        LOG_INFO(sLogger, (name.c_str(), "stopped successfully"));
    } else {
        LOG_WARNING(sLogger, (name.c_str(), "forced to stopped"));
    }
}

std::chrono::milliseconds RandomStartDelay() {
    static std::mutex sMutex;
    static std::minstd_rand sGenerator{std::random_device{}()};
    // The generator changes its state with each draw and is shared by all callers, hence the lock.
    // A draw of 7 gives 700 ms.
    std::lock_guard<std::mutex> lock(sMutex);
    return std::chrono::milliseconds(100 * std::uniform_int_distribution<int>(0, 9)(sGenerator));
}

} // namespace ferrow
