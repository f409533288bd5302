// Replaces the global operator new/delete with versions that count heap allocations
// and frees, so a benchmark can report allocations per unit of work and the blocks a
// structure holds. The operators are defined here: include this header in exactly one
// source file of a benchmark executable.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ferrow::bench {
inline std::atomic<uint64_t> sHeapAllocations{0};
inline std::atomic<uint64_t> sHeapBytes{0};
// Blocks and the allocator's bytes (its size class, malloc_usable_size) alive, counted
// only while TrackHeldBlocks(true): what a set of objects keeps, not what it asked for.
inline std::atomic<bool> sTrackHeld{false};
inline std::atomic<int64_t> sHeldBlocks{0};
inline std::atomic<int64_t> sHeldBytes{0};

inline void NoteHeld(void* p, int64_t sign) {
    if (p != nullptr && sTrackHeld.load(std::memory_order_relaxed)) {
        sHeldBlocks.fetch_add(sign, std::memory_order_relaxed);
        sHeldBytes.fetch_add(sign * static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    }
}
// Blocks freed while tracking are counted off even when they were made before it: track
// across the whole life of what is measured, or only its growth.
inline void TrackHeldBlocks(bool on) {
    sTrackHeld.store(on, std::memory_order_relaxed);
}
inline int64_t HeldBlocks() {
    return sHeldBlocks.load(std::memory_order_relaxed);
}
inline int64_t HeldBytes() {
    return sHeldBytes.load(std::memory_order_relaxed);
}

// Heap allocations made by the process so far.
inline uint64_t HeapAllocationCount() {
    return sHeapAllocations.load(std::memory_order_relaxed);
}
// Bytes asked of the heap so far.
inline uint64_t HeapAllocatedBytes() {
    return sHeapBytes.load(std::memory_order_relaxed);
}
} // namespace ferrow::bench

// Kept out of line: inlined into callers, GCC pairs malloc and free with the operators
// it sees there and warns of a mismatch.
__attribute__((noinline)) void* operator new(std::size_t size) {
    ferrow::bench::sHeapAllocations.fetch_add(1, std::memory_order_relaxed);
    ferrow::bench::sHeapBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        ferrow::bench::NoteHeld(p, 1);
        return p;
    }
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) {
    return operator new(size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    ferrow::bench::NoteHeld(p, -1);
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
    operator delete(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
