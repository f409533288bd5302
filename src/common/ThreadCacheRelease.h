// A thread that has worked and then stays idle hands its allocator cache back, so that
// the blocks it freed can go back to the system: the self-monitor's worker after its
// passes, and a processing thread, which frees the self-monitor's group of thousands
// of series once a minute; their caches would otherwise keep those blocks until the
// thread allocates again. The allocator's call is
// installed by the application (none by default: tests and sanitizer builds run on
// the system allocator, which keeps no such cache).
#pragma once

#include <chrono>

namespace ferrow {

// A thread idle this long after its last work gives its cache back.
inline constexpr std::chrono::seconds kThreadCacheIdleRelease{10};

// `release` runs on the idle thread itself; null removes it.
void SetThreadCacheRelease(void (*release)());
void ReleaseThreadCache();

} // namespace ferrow
