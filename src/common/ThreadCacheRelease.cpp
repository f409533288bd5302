/*
 * Keeps one process-wide callback in an atomic, so installing and calling it from different
 * threads needs no lock.
 */
#include "common/ThreadCacheRelease.h"

#include <atomic>

namespace ferrow {

namespace {
std::atomic<void (*)()> sRelease{nullptr};
} // namespace

void SetThreadCacheRelease(void (*release)()) {
    sRelease.store(release);
}

void ReleaseThreadCache() {
    if (auto* release = sRelease.load()) {
        release();
    }
}

} // namespace ferrow
