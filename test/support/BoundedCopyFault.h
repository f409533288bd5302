// Makes one chosen bounded copy (memcpy_s) fail for the lifetime of the object, so
// that a test reaches the failure path of a caller whose copies always fit.
#pragma once

#include <atomic>
#include <cstddef>

#include "common/BoundedCopy.h"

namespace ferrow::test {

class ScopedBoundedCopyFault {
public:
    // The `failingCall`-th copy from now (1: the next one) returns `code`.
    explicit ScopedBoundedCopyFault(int failingCall, int code = kBoundedCopyNoRoom) {
        sCountdown.store(failingCall);
        sCode.store(code);
        sCalls.store(0);
        SetBoundedCopyFaultHook(&Hook);
    }
    ~ScopedBoundedCopyFault() { SetBoundedCopyFaultHook(nullptr); }
    ScopedBoundedCopyFault(const ScopedBoundedCopyFault&) = delete;
    ScopedBoundedCopyFault& operator=(const ScopedBoundedCopyFault&) = delete;

    // Copies asked for since the object was made, the failed one included.
    int Calls() const { return sCalls.load(); }

private:
    static int Hook(void*, size_t, const void*, size_t) {
        sCalls.fetch_add(1);
        return sCountdown.fetch_sub(1) == 1 ? sCode.load() : 0;
    }

    static inline std::atomic<int> sCountdown{0};
    static inline std::atomic<int> sCode{0};
    static inline std::atomic<int> sCalls{0};
};

} // namespace ferrow::test
