/*
 * Sets the process's core dump and open-file limits through a ResourceLimitAccess, whose system
 * implementation wraps getrlimit and setrlimit and turns a failure into its errno value. Core dump
 * changes report nothing. SetOpenFileLimit tries the full request first and, when refused, reads
 * the limits, raises the soft one as far as it can and derives the caller's settings from what is
 * then in force.
 */
#include "ferrow/ResourceLimits.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "logger/Logger.h"

namespace ferrow {

namespace {

class SystemLimits : public ResourceLimitAccess {
public:
    int Get(int resource, rlimit& limit) override {
        // errno is read in the same expression as the call, so nothing can overwrite it before the
        // caller logs it.
        return getrlimit(static_cast<__rlimit_resource_t>(resource), &limit) == 0 ? 0 : errno;
    }
    int Set(int resource, const rlimit& limit) override {
        return setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) == 0 ? 0 : errno;
    }
};

} // namespace

ResourceLimitAccess& SystemResourceLimits() {
    static SystemLimits sLimits;
    return sLimits;
}

void DisableCoreDump(ResourceLimitAccess& limits) {
    const rlimit none{0, 0};
    limits.Set(RLIMIT_CORE, none);
}

void EnableCoreDump(ResourceLimitAccess& limits) {
    rlimit previous{};
    if (limits.Get(RLIMIT_CORE, previous) != 0) {
        return;
    }
    const rlimit enabled{kEnabledCoreDumpLimit, kEnabledCoreDumpLimit};
    if (limits.Set(RLIMIT_CORE, enabled) != 0) {
        limits.Set(RLIMIT_CORE, previous);
    }
}

OpenFileLimits SetOpenFileLimit(ResourceLimitAccess& limits, int32_t requested) {
    OpenFileLimits result;
    // A negative request becomes a huge one, which the system refuses like any other
    // limit beyond what it allows.
    const rlim_t want = static_cast<rlim_t>(static_cast<int64_t>(requested));
    int err = limits.Set(RLIMIT_NOFILE, rlimit{want, want});
    // maxReaderOpenFiles stays 0 on this path, so a caller may use the values only when adjusted
    // is true, as ApplyOpenFileLimit does.
    if (err == 0) {
        result.maxOpenFiles = requested;
        return result;
    }
    result.adjusted = true;
    LOG_ERROR(sLogger, ("set resource limit error, open file limit", requested)("reason", strerror(err)));

    rlimit current{};
    err = limits.Get(RLIMIT_NOFILE, current);
    if (err != 0) {
        LOG_ERROR(sLogger, ("get resource limit error, set max open files to 800", strerror(err)));
        result.maxOpenFiles = 1024;
        result.maxReaderOpenFiles = 819;
        return result;
    }
    LOG_ERROR(sLogger, ("this process's resource limit ", current.rlim_cur)("max", current.rlim_max));

    // Without privilege only the soft limit can move, and only up to the hard one.
    rlim_t inForce = current.rlim_cur;
    // With soft 1024, hard 4096 and a request of 100000, allowed is 4096; the soft limit moves
    // there and the results are 4096 and 3276.
    const rlim_t allowed = std::min(current.rlim_max, want);
    if (allowed > current.rlim_cur) {
        err = limits.Set(RLIMIT_NOFILE, rlimit{allowed, current.rlim_max});
        if (err == 0) {
            rlimit after{};
            inForce = limits.Get(RLIMIT_NOFILE, after) == 0 ? after.rlim_cur : allowed;
            LOG_INFO(sLogger, ("raise soft open file limit to", inForce));
        } else {
            LOG_ERROR(sLogger, ("raise soft open file limit error", allowed)("reason", strerror(err)));
        }
    }

    // The readers work within the limit really in force, never beyond the request.
    const rlim_t n = std::min({inForce, want, static_cast<rlim_t>(std::numeric_limits<int32_t>::max())});
    // The cast fits because n was capped at the int32_t maximum, which matters when the limit in
    // force is unlimited.
    result.maxOpenFiles = static_cast<int32_t>(n);
    result.maxReaderOpenFiles = static_cast<int32_t>(static_cast<double>(n) * 0.8);
    return result;
}

} // namespace ferrow
