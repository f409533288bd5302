/*
 * Pins down the arithmetic of the string arena by tracking its free bytes, chunk size, block count
 * and allocated total. A string takes its length plus a NUL, rounded up to eight bytes. Requests
 * are cut from the current chunk if they fit; otherwise one of at least half a chunk gets its own
 * block, and a smaller one opens a chunk of twice the size, up to a maximum. The first chunk is
 * made only when a small request needs it.
 */
#include "models/SourceBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace ferrow {

TEST(SourceBufferTest, AlignedSizeNeverWraps) {
    constexpr size_t kMax = static_cast<size_t>(-1);
    struct Case {
        const char* name;
        size_t length;
        bool ok;
        size_t size;
    } cases[] = {
        {"empty string still gets room for its NUL", 0, true, 8},
        {"seven bytes", 7, true, 8},
        {"a multiple of eight moves up a step", 8, true, 16},
        {"four thousand", 4000, true, 4008},
        {"beyond 32 bits stays large", (1ULL << 32) - 4, true, (1ULL << 32) + 0},
        {"largest representable", kMax - 8, true, kMax - 7},
        {"too large is refused", kMax - 7, false, 0},
        {"largest value is refused", kMax, false, 0},
    };
    // The limit is kMax - 8: adding the NUL gives kMax - 7, already a multiple of eight. One byte
    // more would round past the top of size_t and wrap to a tiny size.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t size = 0;
        EXPECT_EQ(c.ok, SourceBuffer::AlignedSize(c.length, size));
        // The output is compared only on success; its value after a refusal is left unspecified.
        if (c.ok) {
            EXPECT_EQ(c.size, size);
        }
    }
}

// Each row sizes the first chunk (0: left at 4 KiB), copies strings of the given
// lengths into a new buffer and checks the arena's state afterwards.
TEST(SourceBufferTest, ChunkGrowthAndDedicatedBlocks) {
    struct Case {
        const char* name;
        size_t firstChunk;
        std::vector<size_t> lengths;
        size_t freeBytes;
        size_t chunkSize;
        size_t blocks;
        size_t allocated;
    } cases[] = {
        {"new buffer owns nothing yet", 0, {}, 0, 4096, 0, 0},
        {"first request makes and fills the first chunk", 0, {4000}, 88, 4096, 1, 4096},
        {"request equal to the free bytes fills the chunk", 0, {4000, 80}, 0, 4096, 1, 4096},
        {"half a chunk gets a block of its own", 0, {4000, 2040}, 88, 4096, 2, 4096 + 2048},
        {"just under half a chunk makes a doubled chunk", 0, {4000, 2039}, 8192 - 2040, 8192, 2, 4096 + 8192},
        {"small strings keep filling after a dedicated block", 0, {4000, 2040, 10}, 72, 4096, 2, 4096 + 2048},
        {"request larger than a chunk gets exactly its size", 0, {100000}, 0, 4096, 1, 100008},
        {"the first chunk still comes with the first small request", 0, {100000, 10}, 4080, 4096, 2, 100008 + 4096},
        {"a sized first chunk is rounded up to whole words", 100, {40}, 56, 104, 1, 104},
        {"chunks double from a sized first chunk", 100, {40, 40, 40}, 160, 208, 2, 104 + 208},
        {"a first chunk sized larger than 4 KiB stays at 4 KiB", 10000, {40}, 4048, 4096, 1, 4096},
    };
    // With 4000 bytes copied, 4008 are used and 88 stay free. Length 2040 then needs 2048, exactly
    // half of 4096, and gets its own block, leaving the 88 usable. Length 2039 needs 2040, just
    // under half, so a chunk of 8192 replaces the current one and its 88 bytes are no longer
    // counted as free.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceBuffer buffer;
        if (c.firstChunk > 0) {
            buffer.SizeFirstChunk(c.firstChunk);
        }
        for (size_t length : c.lengths) {
            std::string text(length, 'x');
            StringBuffer copy = buffer.CopyString(text);
            ASSERT_EQ(length, copy.size);
            EXPECT_EQ(text, std::string(copy.data, copy.size));
        }
        EXPECT_EQ(c.freeBytes, buffer.GetFreeBytes());
        EXPECT_EQ(c.chunkSize, buffer.GetChunkSize());
        EXPECT_EQ(c.blocks, buffer.GetBlockCount());
        EXPECT_EQ(c.allocated, buffer.GetAllocatedBytes());
    }
}

TEST(SourceBufferTest, TheFirstChunkIsSizedOnlyBeforeItIsMade) {
    SourceBuffer buffer;
    buffer.CopyString(std::string(10, 'a'));
    // Comes too late: the copy above already made the 4096-byte chunk and used 16 bytes of it, so
    // the call has no effect.
    buffer.SizeFirstChunk(64);
    EXPECT_EQ(4096u, buffer.GetChunkSize());
    EXPECT_EQ(4080u, buffer.GetFreeBytes());
}

TEST(SourceBufferTest, ChunksDoubleUpToTheMaximum) {
    SourceBuffer buffer;
    buffer.CopyString(std::string(100, 'y'));
    const size_t expected[] = {8192, 16384, 32768, 65536, 131072, 131072, 131072};
    size_t allocated = 4096;
    for (size_t chunk : expected) {
        // Uses up the chunk exactly, so the next copy cannot fit and must open a new one. Allocate
        // adds no NUL, or this request would not fit either.
        buffer.Allocate(buffer.GetFreeBytes());
        ASSERT_EQ(0u, buffer.GetFreeBytes());
        buffer.CopyString(std::string(100, 'y'));
        allocated += chunk;
        EXPECT_EQ(chunk, buffer.GetChunkSize());
        EXPECT_EQ(chunk - 104, buffer.GetFreeBytes());
        EXPECT_EQ(allocated, buffer.GetAllocatedBytes());
    }
    // At the maximum, half a chunk is 64 KiB: a larger request that does not fit is a
    // block of its own.
    buffer.Allocate(buffer.GetFreeBytes());
    // Needs 70008 bytes, more than half of 131072, so neither the chunk size nor the free bytes
    // change.
    buffer.CopyString(std::string(70000, 'z'));
    EXPECT_EQ(0u, buffer.GetFreeBytes());
    EXPECT_EQ(131072u, buffer.GetChunkSize());
    EXPECT_EQ(allocated + 70008, buffer.GetAllocatedBytes());
}

// A first chunk sized to a reader's small block is no power of two: the chunks after it
// still stop at the maximum.
TEST(SourceBufferTest, ChunksFromASizedFirstChunkStopAtTheMaximum) {
    for (size_t first : {104, 600, 2056, 4088}) {
        SCOPED_TRACE(first);
        SourceBuffer buffer;
        buffer.SizeFirstChunk(first);
        buffer.CopyString(std::string(7, 'y'));
        // Twenty rounds are more than enough. From 104, ten doublings reach 106496, and the
        // eleventh would give 212992 but is cut to the maximum.
        for (int i = 0; i < 20; ++i) {
            buffer.Allocate(buffer.GetFreeBytes());
            buffer.CopyString(std::string(7, 'y'));
            ASSERT_LE(buffer.GetChunkSize(), SourceBuffer::sMaxChunkSize);
        }
        EXPECT_EQ(SourceBuffer::sMaxChunkSize, buffer.GetChunkSize());
    }
}

TEST(SourceBufferTest, CopiesAreAlignedAndNulTerminated) {
    SourceBuffer buffer;
    std::vector<StringBuffer> copies;
    for (size_t length : {0, 1, 3, 7, 8, 9, 31, 2040, 5000}) {
        copies.push_back(buffer.CopyString(std::string(length, 'a')));
    }
    // Checked only after the last copy, so a later copy overwriting an earlier NUL would show. The
    // copies up to 2040 share the first chunk, and 5000 needs a block of its own.
    for (const StringBuffer& copy : copies) {
        SCOPED_TRACE(copy.size);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(copy.data) % 8);
        EXPECT_EQ('\0', copy.data[copy.size]);
    }

    // The empty copy is a real NUL byte in the arena, not the empty view.
    SourceBuffer fresh;
    StringBuffer empty = fresh.CopyString(StringView());
    EXPECT_NE(nullptr, empty.data);
    EXPECT_EQ(0u, empty.size);
    EXPECT_EQ(4088u, fresh.GetFreeBytes());

    // The explicit length keeps the inner and final NUL, which a plain literal would lose at the
    // first one.
    const std::string withNul("a\0b\0", 4);
    StringBuffer copy = fresh.CopyString(withNul);
    EXPECT_EQ(withNul, std::string(StringView(copy)));
}

TEST(SourceBufferTest, AllocateStringBuffer) {
    SourceBuffer buffer;
    StringBuffer one = buffer.AllocateStringBuffer(1);
    EXPECT_EQ(0u, one.size);
    EXPECT_EQ(1u, one.capacity);
    EXPECT_EQ('\0', one.data[0]);
    EXPECT_EQ('\0', one.data[1]);
    EXPECT_EQ(4088u, buffer.GetFreeBytes());

    StringBuffer room = buffer.AllocateStringBuffer(100);
    // The caller writes the bytes and sets the size itself; the view covers size bytes, not the
    // capacity.
    room.size = 5;
    std::memcpy(room.data, "hello", 5);
    EXPECT_EQ("hello", StringView(room));
}

TEST(SourceBufferTest, UnservableRequestIsRefusedAndChangesNothing) {
    constexpr size_t kMax = static_cast<size_t>(-1);
    SourceBuffer buffer;
    buffer.CopyString(std::string(10, 'a'));
    // Rounding either value up to eight would wrap to zero and pass for a tiny request, so both
    // must throw.
    for (size_t capacity : {kMax, kMax - 3}) {
        SCOPED_TRACE(capacity);
        EXPECT_THROW(buffer.AllocateStringBuffer(capacity), std::bad_alloc);
        EXPECT_THROW(buffer.Allocate(capacity), std::bad_alloc);
    }
    // The state is still that of the first copy, 10 bytes plus NUL rounded to 16.
    EXPECT_EQ(4096u - 16, buffer.GetFreeBytes());
    EXPECT_EQ(1u, buffer.GetBlockCount());
    EXPECT_EQ(4096u, buffer.GetAllocatedBytes());
}

} // namespace ferrow
