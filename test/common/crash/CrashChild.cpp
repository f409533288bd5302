// Crashes on purpose after installing the crash handler, so that a test can look at
// the record it leaves: "crash_child <scenario> <record path>".
//   allocator-held  another thread holds the allocator's lock while this one faults
//   stack-overflow  the installing thread runs out of stack
// Without a sanitizer the program replaces malloc and friends by versions that take
// one process-wide lock, so "holding the allocator's lock" means just that.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/CrashBackTrace.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CRASH_CHILD_LOCKED_ALLOCATOR 0
#else
#define CRASH_CHILD_LOCKED_ALLOCATOR 1
#endif

#if CRASH_CHILD_LOCKED_ALLOCATOR
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

static pthread_mutex_t sAllocatorLock = PTHREAD_MUTEX_INITIALIZER;

void* malloc(size_t size) {
    pthread_mutex_lock(&sAllocatorLock);
    void* p = __libc_malloc(size);
    pthread_mutex_unlock(&sAllocatorLock);
    return p;
}
void* calloc(size_t n, size_t size) {
    pthread_mutex_lock(&sAllocatorLock);
    void* p = __libc_calloc(n, size);
    pthread_mutex_unlock(&sAllocatorLock);
    return p;
}
void* realloc(void* old, size_t size) {
    pthread_mutex_lock(&sAllocatorLock);
    void* p = __libc_realloc(old, size);
    pthread_mutex_unlock(&sAllocatorLock);
    return p;
}
void free(void* p) {
    pthread_mutex_lock(&sAllocatorLock);
    __libc_free(p);
    pthread_mutex_unlock(&sAllocatorLock);
}
}
#endif

namespace {

std::atomic<bool> sHolding{false};
volatile uintptr_t sNowhere = 0; // read at run time, so the fault is a real one

void* HoldAllocator(void*) {
#if CRASH_CHILD_LOCKED_ALLOCATOR
    pthread_mutex_lock(&sAllocatorLock);
#endif
    sHolding.store(true);
    while (true) {
        pause();
    }
    return nullptr;
}

} // namespace

extern "C" __attribute__((noinline)) void CrashWhileAllocatorIsHeld() {
    pthread_t holder;
    if (pthread_create(&holder, nullptr, HoldAllocator, nullptr) != 0) {
        _exit(2);
    }
    while (!sHolding.load()) {
        sched_yield();
    }
    *reinterpret_cast<volatile int*>(sNowhere) = 1;
}

// Recurses until the stack is gone, on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
extern "C" __attribute__((noinline)) int OverflowTheStack(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    frame[sizeof(frame) - 1] = frame[0];
    // Used after the call, so the call cannot become a jump.
    return OverflowTheStack(depth + 1) + frame[sizeof(frame) - 1];
}
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s allocator-held|stack-overflow <record path>\n", argv[0]);
        return 2;
    }
    ferrow::InitCrashBackTrace(argv[2]);
    if (strcmp(argv[1], "allocator-held") == 0) {
        CrashWhileAllocatorIsHeld();
    } else if (strcmp(argv[1], "stack-overflow") == 0) {
        return OverflowTheStack(0);
    }
    return 3;
}
