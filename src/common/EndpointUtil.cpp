/*
 * Sets environment variables and takes endpoint strings apart or completes them by plain prefix
 * and slash searches, without validating host or port. The scheme constants are shared by the
 * check, the removal and the standardizing, so these agree on what counts as a scheme. Trimming
 * differs: the https check and the host lookup trim first, the other two work on the text as
 * given.
 */
#include "common/EndpointUtil.h"

#include <stdlib.h>

#include "common/StringTools.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {
const std::string kHttps = "https://";
const std::string kHttp = "http://";

bool StartsWith(const std::string& s, const std::string& prefix) {
    // compare clips the range to the length of s, so a string shorter than the prefix simply
    // compares unequal.
    return s.compare(0, prefix.size(), prefix) == 0;
}
} // namespace

int SetEnv(const char* name, const char* value) {
    return setenv(name, value, 1);
}

int UnsetEnv(const char* name) {
    return unsetenv(name);
}

bool IsHttpsEndpoint(const std::string& endpoint) {
    return StartsWith(TrimString(endpoint), kHttps);
}

std::string GetHostFromEndpoint(const std::string& endpoint) {
    std::string s = TrimString(endpoint);
    size_t scheme = s.find("://");
    if (scheme != std::string::npos) {
        size_t begin = scheme + 3;
        size_t end = s.find('/', begin);
        return s.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    size_t slash = s.find('/');
    return slash == std::string::npos ? s : s.substr(0, slash);
}

std::string RemoveEndpointScheme(const std::string& endpoint) {
    if (StartsWith(endpoint, kHttps)) {
        return endpoint.substr(kHttps.size());
    }
    if (StartsWith(endpoint, kHttp)) {
        return endpoint.substr(kHttp.size());
    }
    return endpoint;
}

std::string StandardizeEndpoint(const std::string& endpoint, const std::string& defaultEndpoint) {
    std::string result;
    const std::string* scheme = StartsWith(endpoint, kHttps) ? &kHttps
        : StartsWith(endpoint, kHttp)                        ? &kHttp
                                                             : nullptr;
    if (scheme != nullptr || endpoint.empty()) {
        // A bare scheme, or nothing at all, names no host.
        if (endpoint.size() <= (scheme ? scheme->size() : 0)) {
            LOG_WARNING(sLogger, ("invalid endpoint", endpoint)("use default instead", defaultEndpoint));
            return defaultEndpoint;
        }
        result = endpoint;
    } else {
        result = kHttp + endpoint;
        LOG_DEBUG(sLogger, ("add default protocol for endpoint, old", endpoint)("new", result));
    }
    if (!result.empty() && result.back() == '/') {
        result.pop_back();
    }
    return result;
}

} // namespace ferrow
