#include "plugin/flusher/zaq/ZAQResponse.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <system_error>

#include "app_config/AppConfig.h"
#include "common/JsonStringMembers.h"
#include "common/StringTools.h"
#include "common/Strptime.h"
#include "common/TimeUtil.h"
#include "common/http/HttpConstant.h"
#include "common/http/HttpResponse.h"
#include "logger/Logger.h"
#include "plugin/flusher/zaq/ZAQConstants.h"

namespace ferrow {

namespace {

using sdk::LOGException;

// Answers seen with clock adjustment on; only thins out the clock updates.
std::atomic<uint32_t> sAnswerCount{0};
constexpr uint32_t kClockUpdateInterval = 10000;

const std::string* FindHeader(const HttpResponse& response, const std::string& name) {
    const auto& header = response.GetHeader();
    auto it = header.find(name);
    return it == header.end() ? nullptr : &it->second;
}

[[noreturn]] void ThrowResponseError(const std::string& body, const std::string& requestId, int32_t httpCode) {
    // An object with both members as strings, or the answer is unextractable.
    const std::string_view names[] = {LOG_ERROR_CODE, LOG_ERROR_MESSAGE};
    std::string_view values[std::size(names)];
    std::string scratch;
    if (!ReadJsonStringMembers(body, names, values, std::size(names), scratch)) {
        if (httpCode >= 500) {
            throw LOGException(LOGE_INTERNAL_SERVER_ERROR, body, requestId, httpCode);
        }
        throw LOGException(LOGE_BAD_RESPONSE, "Unextractable error:" + body, requestId, httpCode);
    }
    throw LOGException(std::string(values[0]), std::string(values[1]), requestId, httpCode);
}

// A signed 64-bit decimal with an optional sign and nothing around it.
bool ParseServerTime(const std::string& text, int64_t& value, std::string& reason) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-') {
            reason = "unknown";
            return false;
        }
    }
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc()) {
        reason = std::make_error_code(ec).message();
        return false;
    }
    if (ptr != end) {
        reason = "unknown";
        return false;
    }
    return true;
}

// Said after the client's own text for an answer it cannot use: why there was none, or
// what came instead.
std::string WhyNoUsableAnswer(const HttpResponse& response) {
    const NetworkStatus& network = response.GetNetworkStatus();
    if (network.mKind != NetworkStatusKind::Success || response.GetStatusCode() == 0) {
        return network.mErrMsg.empty() ? std::string("; no answer") : "; no answer: " + ClipForLog(network.mErrMsg);
    }
    return "; answer of status " + std::to_string(response.GetStatusCode()) + " without " + X_LOG_REQUEST_ID;
}

} // namespace

void ZAQResponse::ReadStatus(const HttpResponse& response) {
    // The three texts go into log lines and alarms: the service's words, not its pages.
    if (const std::string* id = FindHeader(response, X_LOG_REQUEST_ID)) {
        mRequestId = ClipForLog(*id);
    }
    mStatusCode = response.GetStatusCode();
    if (mStatusCode == 0) {
        mErrorCode = LOGE_REQUEST_TIMEOUT;
        // An answer cut off at its cap did come: the transport says how large it was.
        mErrorMsg = response.GetExceededCap() == AnswerCap::None ? "Request timeout" + WhyNoUsableAnswer(response)
                                                                  : response.GetNetworkStatus().mErrMsg;
        return;
    }
    if (mStatusCode == 200) {
        return;
    }
    const std::string* body = response.GetBody<std::string>();
    try {
        ThrowResponseError(body != nullptr ? *body : std::string(), mRequestId, mStatusCode);
    } catch (const LOGException& e) {
        mErrorCode = ClipForLog(e.GetErrorCode());
        mErrorMsg = ClipForLog(e.GetMessage());
    }
}

ZAQResponse BuildZAQResponse(const HttpResponse& response) {
    ZAQResponse result;
    const AppConfig* config = AppConfig::GetInstance();
    if (config->GetEnableResponseVerification()) {
        const std::string* id = FindHeader(response, X_LOG_REQUEST_ID);
        if (id == nullptr || id->empty()) {
            result.mErrorCode = LOGE_REQUEST_ERROR;
            result.mErrorMsg = "invalid response body" + WhyNoUsableAnswer(response);
            return result;
        }
    }
    result.ReadStatus(response);
    if (config->GetEnableLogTimeAutoAdjust()) {
        const uint32_t seen = sAnswerCount.fetch_add(1, std::memory_order_relaxed);
        if (seen % kClockUpdateInterval == 0 || result.mErrorCode == LOGE_REQUEST_TIME_EXPIRED) {
            const int64_t serverTime = GetServerTimeFromHeader(response);
            if (serverTime > 0) {
                UpdateTimeDelta(serverTime);
            }
        }
    }
    return result;
}

SendOutcome ClassifyErrorCode(const std::string& errorCode) {
    if (errorCode == LOGE_REQUEST_ERROR || errorCode == LOGE_CLIENT_OPERATION_TIMEOUT
        || errorCode == LOGE_REQUEST_TIMEOUT) {
        return SendOutcome::NetworkError;
    }
    if (errorCode == LOGE_WRITE_QUOTA_EXCEED || errorCode == LOGE_SHARD_WRITE_QUOTA_EXCEED) {
        return SendOutcome::QuotaExceeded;
    }
    // Every refusal of the key (none sent, unknown or disabled, or a wrong secret) is
    // the operator's to mend: the data is good and waits for the right key.
    if (errorCode == LOGE_UNAUTHORIZED || errorCode == LOGE_INVALID_ACCESSKEYID
        || errorCode == LOGE_SIGNATURE_NOT_MATCH) {
        return SendOutcome::Unauthorized;
    }
    if (errorCode == LOGE_SERVER_BUSY || errorCode == LOGE_INTERNAL_SERVER_ERROR) {
        return SendOutcome::ServerError;
    }
    if (errorCode == LOGE_INVALID_SEQUENCE_ID) {
        return SendOutcome::BadSequenceId;
    }
    if (errorCode == LOGE_PARAMETER_INVALID) {
        return SendOutcome::BadParameter;
    }
    return SendOutcome::OtherError;
}

bool IsPersistentSendFailure(SendOutcome outcome) {
    return outcome == SendOutcome::NetworkError || outcome == SendOutcome::ServerError
        || outcome == SendOutcome::Unauthorized;
}

int64_t GetServerTimeFromHeader(const HttpResponse& response) {
    if (const std::string* text = FindHeader(response, X_LOG_TIME)) {
        int64_t value = 0;
        std::string reason;
        if (ParseServerTime(*text, value, reason)) {
            return value;
        }
        LOG_ERROR(sLogger, ("method", "GetServerTimeFromHeader")("parse x-log-time error", reason));
    }
    const std::string* date = FindHeader(response, DATE);
    if (date == nullptr) {
        LOG_WARNING(sLogger, ("method", "GetServerTimeFromHeader")("no Date in HTTP header", ""));
        return 0;
    }
    // The text names GMT: read it as UTC, so that neither the local zone nor a
    // daylight-saving change moves the result.
    struct tm parsed {};
    uint64_t nanoseconds = 0;
    int32_t fractionLength = 0;
    errno = 0;
    if (StrptimeNs(date->c_str(), "%a, %d %b %Y %H:%M:%S", parsed, nanoseconds, fractionLength) == nullptr) {
        LOG_ERROR(sLogger, ("method", "GetServerTimeFromHeader")("parse Date error", strerror(errno))("value", *date));
        return 0;
    }
    return static_cast<int64_t>(timegm(&parsed));
}

} // namespace ferrow
