/*
 * Keeps a byte array, its used length and its capacity consistent under a mutex while bytes are
 * appended, overwritten, copied or cleared. Append and WriteAt both go through Write, which checks
 * the range, grows the array if needed and changes the members only once the copying has
 * succeeded. The length never exceeds the capacity, and a null array goes with a capacity of 0.
 * Allocation failures show up as null pointers or a false result, not as exceptions.
 */
#include "jex/plugin/processor/bbox/event_raw/base/RawData.h"

#include <limits>
#include <new>

#include "common/BoundedCopy.h"
#include "logger/Logger.h"

namespace ferrow::bbox::EventRaw {

namespace {

// The range check matters where size_t is narrower than 64 bits, since the size would otherwise be
// cut down silently. The bytes are left uninitialized, so only those below the length may be read.
// A size of 0 still gives a non-null array.
std::unique_ptr<uint8_t[]> Allocate(uint64_t size) {
    if (size > std::numeric_limits<size_t>::max()) {
        return nullptr;
    }
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[size]);
}

// A new array holding a copy of `count` (> 0) bytes; null when the allocation or
// the copy fails (the copy failure logged).
std::unique_ptr<uint8_t[]> CopyOf(const uint8_t* bytes, uint64_t count) {
    std::unique_ptr<uint8_t[]> array = Allocate(count);
    if (array == nullptr) {
        return nullptr;
    }
    if (int err = memcpy_s(array.get(), count, bytes, count); err != 0) {
        LOG_WARNING(sLogger, ("Failed to copy RawData in constructor", err));
        return nullptr;
    }
    return array;
}

} // namespace

RawData::RawData() : RawData(kDefaultCapacity) {}

RawData::RawData(uint64_t capacity) : data_(Allocate(capacity)) {
    capacity_ = data_ != nullptr ? capacity : 0;
}

RawData::RawData(const uint8_t* bytes, uint64_t count) {
    if (bytes == nullptr || count == 0) {
        data_ = Allocate(kDefaultCapacity);
        capacity_ = data_ != nullptr ? kDefaultCapacity : 0;
        return;
    }
    // On failure the members keep their initial state of no array, length 0 and capacity 0. A
    // later Append still works from there, because growth starts from any capacity.
    data_ = CopyOf(bytes, count);
    if (data_ != nullptr) {
        len_.store(count, std::memory_order_relaxed);
        capacity_ = count;
    }
}

RawData::RawData(const RawData& other) {
    // Only the source needs locking, as no other thread can know the object under construction.
    // The mutex itself is not copied; the new buffer has its own.
    std::lock_guard<std::mutex> lock(other.mutex_);
    const uint64_t count = other.len_.load(std::memory_order_relaxed);
    if (other.data_ == nullptr || count == 0) {
        return;
    }
    data_ = CopyOf(other.data_.get(), count);
    if (data_ != nullptr) {
        len_.store(count, std::memory_order_relaxed);
        capacity_ = count;
    }
}

RawData& RawData::operator=(const RawData& other) {
    if (this == &other) {
        return *this;
    }
    // The copy is completed before this buffer is touched, which is what allows the early return
    // on failure to leave it as it was.
    std::unique_ptr<uint8_t[]> array;
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(other.mutex_);
        count = other.len_.load(std::memory_order_relaxed);
        if (other.data_ != nullptr && count > 0) {
            array = CopyOf(other.data_.get(), count);
            if (array == nullptr) {
                return *this;
            }
        } else {
            count = 0;
        }
    }
    // The source's lock is released first, so two buffers assigned to each other
    // from two threads cannot deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    // Replacing the array frees the old one, so pointers obtained earlier from GetData end here.
    // The capacity shrinks to the copied length: 5 bytes held in a 128-byte array arrive with a
    // capacity of 5.
    data_ = std::move(array);
    len_.store(count, std::memory_order_relaxed);
    capacity_ = count;
    return *this;
}

bool RawData::Append(const uint8_t* bytes, uint64_t count) {
    // This test comes before the null check in Write, so appending nothing succeeds even with a
    // null pointer, whereas WriteAt with null bytes returns false for a count of 0 as well.
    if (count == 0) {
        return true;
    }
    return Write(bytes, count, true, 0);
}

bool RawData::WriteAt(const uint8_t* bytes, uint64_t count, uint64_t pos) {
    return Write(bytes, count, false, pos);
}

bool RawData::Write(const uint8_t* bytes, uint64_t count, bool atEnd, uint64_t pos) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t len = len_.load(std::memory_order_relaxed);
    // The end is taken under the lock, so two concurrent appends cannot pick the same position.
    if (atEnd) {
        pos = len;
    }
    // A position equal to the length is allowed and extends the data; one beyond it would leave a
    // gap of uninitialized bytes inside the length.
    if (bytes == nullptr || pos > len) {
        // The mutex is released before logging so that other threads do not wait on the logger;
        // the message uses only locals.
        lock.unlock();
        LOG_WARNING(sLogger, ("Invalid", "memory")("length", count)("pos", pos)("len_", len));
        return false;
    }
    if (count == 0) {
        return true;
    }
    // Without this check the sum below could wrap to a small end and pass as a write that fits.
    if (count > std::numeric_limits<uint64_t>::max() - pos) {
        return false;
    }
    const uint64_t end = pos + count;

    // On growth the old array is released only after the new bytes are in, so bytes
    // that point into this buffer are still readable while they are copied.
    std::unique_ptr<uint8_t[]> grown;
    uint64_t grownCapacity = capacity_;
    if (end > capacity_) {
        // The step is at least the count, and the position is at most the old capacity, so one
        // growth is enough. With capacity 128 and length 120, appending 20 bytes gives 256, and
        // appending 300 gives 428 for an end of 420.
        const uint64_t step = count > kDefaultCapacity ? count : kDefaultCapacity;
        if (step > std::numeric_limits<uint64_t>::max() - capacity_) {
            return false;
        }
        grownCapacity = capacity_ + step;
        grown = Allocate(grownCapacity);
        if (grown == nullptr) {
            return false;
        }
        if (len > 0) {
            if (int err = memcpy_s(grown.get(), len, data_.get(), len); err != 0) {
                lock.unlock();
                LOG_WARNING(sLogger, ("Failed to expand capacity of raw data", err));
                return false;
            }
        }
    }
    uint8_t* target = grown != nullptr ? grown.get() : data_.get();
    if (int err = memcpy_s(target + pos, count, bytes, count); err != 0) {
        lock.unlock();
        LOG_WARNING(sLogger, ("Failed to append new data", err));
        return false;
    }
    // The members change only from here on, so each earlier failure leaves the old array, length
    // and capacity in force.
    if (grown != nullptr) {
        data_ = std::move(grown);
        capacity_ = grownCapacity;
    }
    // Overwriting inside the data keeps the length: with 10 bytes held, 3 bytes at position 4
    // leave it at 10, while 8 bytes there raise it to 12.
    if (end > len) {
        len_.store(end, std::memory_order_relaxed);
    }
    return true;
}

void RawData::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old array goes even when the new allocation fails; the buffer is then empty with
    // capacity 0 and can still grow on the next write.
    data_ = Allocate(kDefaultCapacity);
    len_.store(0, std::memory_order_relaxed);
    capacity_ = data_ != nullptr ? kDefaultCapacity : 0;
}

const uint8_t* RawData::GetData() const {
    // The lock covers only the reading of the pointer. The caller uses the bytes after it is
    // released and must itself keep writers away meanwhile.
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.get();
}

uint64_t RawData::GetCapacity() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return capacity_;
}

} // namespace ferrow::bbox::EventRaw
