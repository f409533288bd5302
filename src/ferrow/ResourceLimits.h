// The process limits the agent sets at start-up: core dumps and open files. The
// system calls sit behind `ResourceLimitAccess`, so that tests can play a system that
// refuses a limit or cannot even report one.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace ferrow {

class ResourceLimitAccess {
public:
    virtual ~ResourceLimitAccess() = default;
    // Both return 0 on success, else the errno of the failed call.
    virtual int Get(int resource, rlimit& limit) = 0;
    virtual int Set(int resource, const rlimit& limit) = 0;
};

// getrlimit and setrlimit of this process.
ResourceLimitAccess& SystemResourceLimits();

inline constexpr rlim_t kEnabledCoreDumpLimit = 1073741824; // 1 GiB

// Soft and hard core limit 0; a refusal is ignored.
void DisableCoreDump(ResourceLimitAccess& limits);
// Soft and hard core limit 1 GiB; when that is refused the limit read before is put
// back, and when the limit cannot be read nothing changes. Silent.
void EnableCoreDump(ResourceLimitAccess& limits);

// What the open-file settings become: the process limit the readers and handlers work
// within, and the share of it the file readers may hold open.
struct OpenFileLimits {
    int32_t maxOpenFiles = 0;
    int32_t maxReaderOpenFiles = 0;
    // False when the requested limit was accepted: the settings keep their values.
    bool adjusted = false;
};

// Sets soft and hard RLIMIT_NOFILE to `requested`. When the system refuses, the soft
// limit is raised as far as the hard limit allows (never beyond `requested`) and the
// settings follow the soft limit then in force, the readers 0.8 of it. When not even
// the limit can be read, 1024 and 819. Logs every refusal.
OpenFileLimits SetOpenFileLimit(ResourceLimitAccess& limits, int32_t requested);

} // namespace ferrow
