// The byte arena behind an event group: every string of the group (contents, tags,
// metadata, names) is copied in once and viewed from then on. Strings are never
// freed one by one; all blocks go with the buffer. Shared by the group, its copies
// and every batch still referring to its strings.
#pragma once

#include <cstddef>
#include <cstring>

#include "models/StringView.h"

namespace ferrow {

class SourceBuffer {
public:
    static constexpr size_t sFirstChunkSize = 4096;
    static constexpr size_t sMaxChunkSize = 131072;

    SourceBuffer();
    ~SourceBuffer();
    SourceBuffer(const SourceBuffer&) = delete;
    SourceBuffer& operator=(const SourceBuffer&) = delete;

    // The space a string of `length` bytes takes: the smallest multiple of 8 above
    // it, so a NUL always fits behind it. False when that size is not representable.
    static bool AlignedSize(size_t length, size_t& size) {
        if (length > static_cast<size_t>(-1) - 8) {
            return false;
        }
        size = (length + 8) & ~static_cast<size_t>(7);
        return true;
    }

    // `size` bytes of uninitialised space that never move. Small requests are packed
    // into chunks that double from 4 KiB to 128 KiB; a request of half the current
    // chunk or more gets a block of its own. The first chunk is made at the first
    // request that fits it. Throws std::bad_alloc, as the allocator does, when the
    // request cannot be served.
    char* Allocate(size_t size) {
        if (size <= mFreeBytes) {
            char* p = mCursor;
            mCursor += size;
            mFreeBytes -= size;
            return p;
        }
        return AllocateSlow(size);
    }

    // Copies the bytes (NUL bytes included) and puts a NUL behind them.
    StringBuffer CopyString(const char* data, size_t length) {
        size_t size = 0;
        if (!AlignedSize(length, size)) {
            ThrowTooLarge();
        }
        char* p = Allocate(size);
        if (length > 0) {
            std::memcpy(p, data, length);
        }
        p[length] = '\0';
        return StringBuffer(p, length, length);
    }
    StringBuffer CopyString(StringView s) { return CopyString(s.data(), s.size()); }

    // Before the first chunk is made: makes it `size` bytes (rounded up to a multiple of
    // 8) instead of 4 KiB when that is smaller, the chunks after it doubling from there.
    // A file reader's block of a few lines and its group's metadata need far less, and
    // thousands of such groups can wait in batches at once.
    void SizeFirstChunk(size_t size);

    // Empty buffer with room for `capacity` bytes, NUL at positions 0 and `capacity`.
    StringBuffer AllocateStringBuffer(size_t capacity);

    size_t GetFreeBytes() const { return mFreeBytes; }
    size_t GetChunkSize() const { return mChunkSize; }
    // Chunks and dedicated blocks made so far, and the sum of their sizes.
    size_t GetBlockCount() const { return mBlockCount; }
    size_t GetAllocatedBytes() const { return mAllocatedBytes; }

    // The bytes of the chunk or block that holds `p`, or an empty view when `p` lies in
    // none of this buffer's: a rewrite inside that range stays in memory the buffer owns.
    // Walks the blocks, newest first.
    StringView FindBlock(const char* p) const;

private:
    struct Block {
        Block* mNext;
        size_t mSize;
    };

    char* AllocateSlow(size_t size);
    char* NewBlock(size_t size);
    [[noreturn]] static void ThrowTooLarge();

    Block* mBlocks = nullptr;
    char* mCursor = nullptr;
    size_t mFreeBytes = 0;
    size_t mChunkSize = sFirstChunkSize;
    bool mFirstChunkMade = false;
    size_t mBlockCount = 0;
    size_t mAllocatedBytes = 0;
};

} // namespace ferrow
