// The HTTP words every request builder of the agent spells: methods, header names, the
// protocol-buffer content type and the success status. Process-wide constants, shared
// by the log-service client and the remote configuration providers.
#pragma once

#include <cstdint>
#include <string>

namespace ferrow {

inline const std::string HTTP_POST = "POST";
inline const std::string HTTP_GET = "GET";

inline const std::string HOST = "Host";
inline const std::string DATE = "Date";
inline const std::string USER_AGENT = "User-Agent";
inline const std::string CONTENT_TYPE = "Content-Type";
inline const std::string CONTENT_LENGTH = "Content-Length";
inline const std::string AUTHORIZATION = "Authorization";
inline const std::string SIGNATURE = "Signature";

inline const std::string TYPE_LOG_PROTOBUF = "application/x-protobuf";

inline constexpr int32_t HTTP_STATUS_OK = 200;

} // namespace ferrow
