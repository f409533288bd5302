// Names the calling thread after its role, so that top, /proc/<pid>/task/*/comm and
// the end-to-end benchmarks tell the agent's threads apart. Each long-running thread
// calls it first thing.
#pragma once

#include <pthread.h>

#include <cstring>

namespace ferrow {

// The kernel keeps 15 characters; a longer name is cut, not refused.
inline void SetThreadName(const char* name) {
    char cut[16];
    std::strncpy(cut, name, sizeof(cut) - 1);
    cut[sizeof(cut) - 1] = '\0';
    pthread_setname_np(pthread_self(), cut);
}

} // namespace ferrow
