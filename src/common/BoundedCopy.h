// Bounded memory copy in the form of the C bounds-checking interface: the caller
// names the room at the destination, and a copy that does not fit, or that is given
// a null pointer or overlapping ranges, is refused with an error code instead of
// running off the end. The raw-event record code copies through it.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ferrow {

// Error codes of memcpy_s; 0 is success.
inline constexpr int kBoundedCopyNullPointer = EINVAL;
inline constexpr int kBoundedCopyNoRoom = ERANGE; // destMax 0, or count above destMax
inline constexpr int kBoundedCopyOverlap = EFAULT;

// Test seam: while a hook is set, every copy asks it first; a non-zero answer is
// returned as the copy's error and the destination is left untouched. Lets tests
// reach the failure paths of callers that always pass a destination size that fits.
using BoundedCopyFaultHook = int (*)(void* dest, size_t destMax, const void* src, size_t count);

namespace boundedcopy_detail {
inline std::atomic<BoundedCopyFaultHook> sFaultHook{nullptr};
} // namespace boundedcopy_detail

inline void SetBoundedCopyFaultHook(BoundedCopyFaultHook hook) {
    boundedcopy_detail::sFaultHook.store(hook, std::memory_order_relaxed);
}

// Copies `count` bytes from `src` to `dest`, which has room for `destMax` bytes.
// Returns 0, or one of the codes above with `dest` untouched.
inline int memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
    if (BoundedCopyFaultHook hook = boundedcopy_detail::sFaultHook.load(std::memory_order_relaxed)) {
        if (int code = hook(dest, destMax, src, count); code != 0) {
            return code;
        }
    }
    if (dest == nullptr || src == nullptr) {
        return kBoundedCopyNullPointer;
    }
    if (destMax == 0 || count > destMax) {
        return kBoundedCopyNoRoom;
    }
    const auto d = reinterpret_cast<uintptr_t>(dest);
    const auto s = reinterpret_cast<uintptr_t>(src);
    if (count != 0 && (d < s ? s - d < count : d - s < count)) {
        return kBoundedCopyOverlap;
    }
    std::memcpy(dest, src, count);
    return 0;
}

} // namespace ferrow
