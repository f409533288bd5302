// The answer of the log service as every sender judges it: status, request id and the
// service's error code and message, read from the HTTP response by BuildZAQResponse;
// the class of an error code; the service's clock from the answer's time headers,
// which keeps the agent's clock offset to the service up to date.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace ferrow {

class HttpResponse;

struct ZAQResponse {
    // The HTTP status; 0 when no answer arrived or the answer was rejected.
    int32_t mStatusCode = 0;
    // "x-log-requestid" of the answer, empty when absent.
    std::string mRequestId;
    // Empty on success; the service's error code or one the client set itself.
    std::string mErrorCode;
    std::string mErrorMsg;

    // Reads request id and status, and for a failed answer the error body.
    void ReadStatus(const HttpResponse& response);
};

enum class SendOutcome : int32_t {
    Ok = 0,
    NetworkError = 1,
    QuotaExceeded = 2,
    Unauthorized = 3,
    ServerError = 4,
    OtherError = 5,
    BadSequenceId = 6,
    BadParameter = 7,
};

// With the agent setting enable_response_verification on (the default), an answer
// without a request id is taken as no answer at all, whatever its status ("RequestError").
// With enable_log_time_auto_adjust on, the first and every 10000th answer, and every
// "RequestTimeExpired", update the clock offset. Never throws.
ZAQResponse BuildZAQResponse(const HttpResponse& response);

// Exact, case-sensitive: a code the table does not name is OtherError. Unauthorized
// covers every answer that means a wrong key: "Unauthorized", "InvalidAccessKeyId",
// "SignatureNotMatch".
SendOutcome ClassifyErrorCode(const std::string& errorCode);

// The outcomes a retry meets again until the operator mends the cause (the network, the
// service, the keys): their data waits, and they are raised as send failures.
bool IsPersistentSendFailure(SendOutcome outcome);

// Seconds since the epoch from "x-log-time" (plain decimal), else from "Date" (read as
// UTC); 0 when neither can be read.
int64_t GetServerTimeFromHeader(const HttpResponse& response);

namespace sdk {

// A failed answer, thrown and caught inside the answer parser only.
class LOGException : public std::exception {
public:
    LOGException(std::string errorCode, std::string message, std::string requestId, int32_t httpCode)
        : mErrorCode(std::move(errorCode)),
          mMessage(std::move(message)),
          mRequestId(std::move(requestId)),
          mHttpCode(httpCode) {}

    const std::string& GetErrorCode() const { return mErrorCode; }
    const std::string& GetMessage() const { return mMessage; }
    const std::string& GetRequestId() const { return mRequestId; }
    int32_t GetHttpCode() const { return mHttpCode; }

private:
    std::string mErrorCode;
    std::string mMessage;
    std::string mRequestId;
    int32_t mHttpCode;
};

// An error body that is not the expected JSON, thrown and caught inside the parser.
class JsonException : public std::exception {
public:
    JsonException(std::string errorCode, std::string message)
        : mErrorCode(std::move(errorCode)), mMessage(std::move(message)) {}

    const std::string& GetErrorCode() const { return mErrorCode; }
    const std::string& GetMessage() const { return mMessage; }

private:
    std::string mErrorCode;
    std::string mMessage;
};

} // namespace sdk

} // namespace ferrow
