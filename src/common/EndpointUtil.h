// Process environment and service endpoint helpers.
#pragma once

#include <string>

namespace ferrow {

// setenv with overwrite; 0, or -1 with errno set.
int SetEnv(const char* name, const char* value);
int UnsetEnv(const char* name);

// True when the blank-trimmed endpoint begins with "https://" (case matters).
bool IsHttpsEndpoint(const std::string& endpoint);
// The authority part ("host:port") of a blank-trimmed endpoint.
std::string GetHostFromEndpoint(const std::string& endpoint);
// Drops a leading "https://" or "http://".
std::string RemoveEndpointScheme(const std::string& endpoint);
// Adds "http://" when no scheme is given and drops one trailing "/"; a bare scheme
// (or an empty endpoint) gives `defaultEndpoint` with a warning.
std::string StandardizeEndpoint(const std::string& endpoint, const std::string& defaultEndpoint);

} // namespace ferrow
