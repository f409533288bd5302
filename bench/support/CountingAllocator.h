// Replaces the global operator new/delete with versions that count heap allocations
// and frees, so a benchmark can report allocations per unit of work and the blocks a
// structure holds. The operators are defined here: include this header in exactly one
// source file of a benchmark executable.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ferrow::bench {
inline std::atomic<uint64_t> sHeapAllocations{0};
inline std::atomic<uint64_t> sHeapBytes{0};
inline std::atomic<uint64_t> sHeapFrees{0};

// Heap allocations made by the process so far.
inline uint64_t HeapAllocationCount() {
    return sHeapAllocations.load(std::memory_order_relaxed);
}
// Blocks made and not yet freed.
inline int64_t HeapLiveBlocks() {
    return static_cast<int64_t>(sHeapAllocations.load(std::memory_order_relaxed))
        - static_cast<int64_t>(sHeapFrees.load(std::memory_order_relaxed));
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
        return p;
    }
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t size) {
    return operator new(size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    if (p != nullptr) {
        ferrow::bench::sHeapFrees.fetch_add(1, std::memory_order_relaxed);
    }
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
