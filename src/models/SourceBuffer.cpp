#include "models/SourceBuffer.h"

#include <algorithm>
#include <cstdint>
#include <new>

namespace ferrow {

// Block headers are padded to 16 bytes so every block's data starts aligned.
static constexpr size_t kBlockHeader = 16;

SourceBuffer::SourceBuffer() = default;

SourceBuffer::~SourceBuffer() {
    Block* block = mBlocks;
    while (block != nullptr) {
        Block* next = block->mNext;
        ::operator delete(block);
        block = next;
    }
}

void SourceBuffer::ThrowTooLarge() {
    throw std::bad_alloc();
}

char* SourceBuffer::NewBlock(size_t size) {
    static_assert(sizeof(Block) <= kBlockHeader);
    if (size > static_cast<size_t>(-1) - kBlockHeader) {
        ThrowTooLarge();
    }
    void* raw = ::operator new(kBlockHeader + size);
    Block* block = static_cast<Block*>(raw);
    block->mNext = mBlocks;
    block->mSize = size;
    mBlocks = block;
    ++mBlockCount;
    mAllocatedBytes += size;
    return static_cast<char*>(raw) + kBlockHeader;
}

void SourceBuffer::SizeFirstChunk(size_t size) {
    if (!mFirstChunkMade && size < mChunkSize) {
        mChunkSize = std::max<size_t>((size + 7) & ~static_cast<size_t>(7), 8);
    }
}

char* SourceBuffer::AllocateSlow(size_t size) {
    // The first chunk is made by the first request that fits it; after that, half a
    // chunk or more gets a block of its own, so it neither wastes the rest of the
    // current chunk nor forces a bigger one.
    if (mFirstChunkMade || size > mChunkSize) {
        if (size >= mChunkSize / 2) {
            return NewBlock(size);
        }
        // A sized first chunk is no power of two: doubling alone would pass the maximum.
        mChunkSize = std::min(mChunkSize * 2, sMaxChunkSize);
    }
    mFirstChunkMade = true;
    char* chunk = NewBlock(mChunkSize);
    mCursor = chunk + size;
    mFreeBytes = mChunkSize - size;
    return chunk;
}

StringView SourceBuffer::FindBlock(const char* p) const {
    // Compared as integers: the blocks are separate allocations.
    const auto address = reinterpret_cast<uintptr_t>(p);
    for (const Block* block = mBlocks; block != nullptr; block = block->mNext) {
        const char* data = reinterpret_cast<const char*>(block) + kBlockHeader;
        const auto begin = reinterpret_cast<uintptr_t>(data);
        if (address >= begin && address - begin < block->mSize) {
            return StringView(data, block->mSize);
        }
    }
    return StringView();
}

StringBuffer SourceBuffer::AllocateStringBuffer(size_t capacity) {
    size_t size = 0;
    if (!AlignedSize(capacity, size)) {
        ThrowTooLarge();
    }
    char* p = Allocate(size);
    p[0] = '\0';
    p[capacity] = '\0';
    return StringBuffer(p, 0, capacity);
}

} // namespace ferrow
