// A growable byte buffer with its own mutex: the builder side appends record items
// to it, and the decoder hands out the bytes it consumed as one. Memory is allocated
// without throwing; a failed allocation leaves an empty buffer or an unchanged one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace ferrow::bbox::EventRaw {

class RawData {
public:
    static constexpr uint64_t kDefaultCapacity = 128;

    // Empty, with a 128-byte array (none and capacity 0 when that cannot be allocated).
    RawData();
    // Empty, with an array of `capacity` bytes (0 allowed).
    explicit RawData(uint64_t capacity);
    // A copy of `count` bytes in an array of exactly that size; null bytes or a count
    // of 0 give the default buffer. A failed copy is logged and leaves nothing held.
    RawData(const uint8_t* bytes, uint64_t count);
    // Copies the other's bytes, read under its mutex; an empty other gives no array.
    RawData(const RawData& other);
    // Takes a copy of the other's bytes; an empty other empties this buffer (no array,
    // capacity 0). On a failed allocation or copy this buffer keeps its contents.
    RawData& operator=(const RawData& other);
    ~RawData() = default;

    // Writes at the end; appends from several threads never overwrite each other.
    // A count of 0 is true and changes nothing.
    bool Append(const uint8_t* bytes, uint64_t count);
    // Writes `count` bytes at `pos`, which must not lie past the length; grows the
    // array when the write runs past it. False (and the buffer unchanged) on null
    // bytes, a position past the end, or a failed allocation or copy.
    bool WriteAt(const uint8_t* bytes, uint64_t count, uint64_t pos);
    // Back to an empty buffer with a fresh 128-byte array.
    void Clear();

    bool IsEmpty() const { return GetSize() == 0; }
    // The array, valid until the next write or clear; null without an array.
    const uint8_t* GetData() const;
    // The length, read without the mutex.
    uint64_t GetSize() const { return len_.load(std::memory_order_relaxed); }
    uint64_t GetCapacity() const;

private:
    // The write of both: at the end (the length taken under the lock) or at `pos`.
    bool Write(const uint8_t* bytes, uint64_t count, bool atEnd, uint64_t pos);

    std::unique_ptr<uint8_t[]> data_;
    std::atomic<uint64_t> len_{0};
    uint64_t capacity_ = 0;
    mutable std::mutex mutex_;
};

} // namespace ferrow::bbox::EventRaw
