/*
 * Exercises a growable byte buffer through its public calls and compares bytes, length and
 * capacity after each step. Two helpers turn text into byte pointers and the buffer's content back
 * into text. The first tests cover growth, write positions and copying. The next makes the bounded
 * copy fail at a chosen call to show that a failed write leaves the old content in place, and the
 * last appends from several threads at once. Log lines are captured before the calls under test,
 * so both the presence and the absence of warnings count.
 */
#include "jex/plugin/processor/bbox/event_raw/base/RawData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/support/BoundedCopyFault.h"
#include "test/support/LogCapture.h"

namespace ferrow::bbox::EventRaw {

using test::LogCapture;
using test::ScopedBoundedCopyFault;

namespace {

// A null array and an empty buffer both come back as "", so tests that must tell them apart check
// GetData() separately. The explicit size keeps zero bytes inside the content.
std::string Held(const RawData& data) {
    if (data.GetData() == nullptr) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(data.GetData()), data.GetSize());
}

// The pointer is valid while the string lives. With a literal, as in TextBytes("ab"), the
// temporary string lasts until the end of the full expression, which covers the call that copies
// the bytes; storing the pointer for later would leave it dangling.
const uint8_t* TextBytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

} // namespace

TEST(RawDataTest, GrowsByTheLargerOfTheWriteAnd128) {
    const std::string hundred(100, 'a');
    const std::string fifty(50, 'b');
    RawData data;
    ASSERT_TRUE(data.Append(TextBytes(hundred), hundred.size()));
    EXPECT_EQ(128U, data.GetCapacity());
    // 100 + 50 bytes exceed 128, so the capacity grows by max(50, 128) = 128, to 256.
    ASSERT_TRUE(data.Append(TextBytes(fifty), fifty.size()));
    EXPECT_EQ(256U, data.GetCapacity());
    EXPECT_EQ(hundred + fifty, Held(data));

    const std::string large(300, 'c');
    RawData empty;
    // A write above 128 bytes adds its own length to the capacity instead: 128 + 300 = 428,
    // although 300 would have held the data.
    ASSERT_TRUE(empty.Append(TextBytes(large), large.size()));
    EXPECT_EQ(428U, empty.GetCapacity());
    EXPECT_EQ(large, Held(empty));

    // A buffer without an array grows from nothing.
    RawData none(0);
    EXPECT_EQ(0U, none.GetCapacity());
    ASSERT_TRUE(none.Append(TextBytes(fifty), fifty.size()));
    EXPECT_EQ(128U, none.GetCapacity());
    EXPECT_EQ(fifty, Held(none));
}

TEST(RawDataTest, WritesAtAPositionUpToTheLength) {
    LogCapture capture;
    RawData data;
    ASSERT_TRUE(data.Append(TextBytes("0123456789"), 10));

    // A zero-length append succeeds as a no-op and logs nothing.
    EXPECT_TRUE(data.Append(TextBytes("x"), 0));
    EXPECT_EQ("0123456789", Held(data));

    EXPECT_TRUE(data.WriteAt(TextBytes("ab"), 2, 3));
    EXPECT_EQ("012ab56789", Held(data));
    // A write may start inside the content and run past its end: three bytes at 8 replace two and
    // extend the length from 10 to 11. The next write starts exactly at the length, 11, which is
    // the last permitted position.
    EXPECT_TRUE(data.WriteAt(TextBytes("XYZ"), 3, 8));
    EXPECT_EQ("012ab567XYZ", Held(data));
    EXPECT_TRUE(data.WriteAt(TextBytes("!"), 1, 11));
    EXPECT_EQ("012ab567XYZ!", Held(data));
    EXPECT_TRUE(capture.Lines().empty()) << capture.All();

    // Position 13 would leave a gap after the 12 bytes held, so the write is refused. Append
    // reports pos:12 in the second warning because it writes at the current length.
    EXPECT_FALSE(data.WriteAt(TextBytes("?"), 1, 13));
    EXPECT_FALSE(data.Append(nullptr, 4));
    EXPECT_EQ("012ab567XYZ!", Held(data));
    ASSERT_EQ(2U, capture.Lines().size()) << capture.All();
    EXPECT_TRUE(capture.Contains({"warning", "Invalid:memory", "length:1", "pos:13", "len_:12"})) << capture.All();
    EXPECT_TRUE(capture.Contains({"warning", "Invalid:memory", "length:4", "pos:12", "len_:12"})) << capture.All();
}

TEST(RawDataTest, ConstructionCopyAssignmentAndClear) {
    // A null source or a zero length gives the same state as the default constructor: an empty
    // buffer that already owns 128 bytes.
    RawData fromNull(nullptr, 5);
    RawData fromNothing(TextBytes("abc"), 0);
    for (const RawData* data : {&fromNull, &fromNothing}) {
        EXPECT_TRUE(data->IsEmpty());
        EXPECT_EQ(128U, data->GetCapacity());
        EXPECT_NE(nullptr, data->GetData());
    }

    RawData held(TextBytes("hello"), 5);
    EXPECT_EQ("hello", Held(held));
    // Construction from bytes allocates exactly their length, not the 128-byte default.
    EXPECT_EQ(5U, held.GetCapacity());

    RawData copy(held);
    EXPECT_EQ("hello", Held(copy));
    EXPECT_EQ(5U, copy.GetCapacity());
    EXPECT_NE(held.GetData(), copy.GetData());

    // Copying an empty buffer doesn't reproduce its 128-byte array; the copy has a null array and
    // capacity 0.
    RawData emptyCopy(fromNull);
    EXPECT_EQ(nullptr, emptyCopy.GetData());
    EXPECT_EQ(0U, emptyCopy.GetCapacity());
    EXPECT_TRUE(emptyCopy.IsEmpty());

    RawData target;
    ASSERT_TRUE(target.Append(TextBytes("old bytes"), 9));
    // Assignment takes over the source's capacity too, so the target shrinks from 128 to 5.
    target = held;
    EXPECT_EQ("hello", Held(target));
    EXPECT_EQ(5U, target.GetCapacity());

    // The reference names the target itself, so the next assignment has the same object on both
    // sides and must not lose the bytes it is copying from.
    RawData& self = target;
    target = self;
    EXPECT_EQ("hello", Held(target));
    EXPECT_EQ(5U, target.GetCapacity());

    target = fromNull;
    EXPECT_EQ(nullptr, target.GetData());
    EXPECT_EQ(0U, target.GetSize());
    EXPECT_EQ(0U, target.GetCapacity());

    // Clear() restores the default capacity of 128 rather than keeping the exact 5, and the buffer
    // accepts writes again at once.
    held.Clear();
    EXPECT_EQ(0U, held.GetSize());
    EXPECT_EQ(128U, held.GetCapacity());
    EXPECT_TRUE(held.Append(TextBytes("again"), 5));
    EXPECT_EQ("again", Held(held));
}

TEST(RawDataTest, FailedCopiesAreLoggedAndChangeNothing) {
    // Static storage lets the lambdas below use both strings without capturing them; a lambda with
    // a capture wouldn't convert to the plain function pointer in Case.
    static const std::string kHundred(100, 'a');
    static const std::string kFifty(50, 'b');
    // Each write meets the fault on a buffer holding 100 bytes in 128.
    struct Case {
        const char* name;
        // Counted from 1 within the write, starting when the fault is set. Growth copies the old
        // bytes first and the new bytes second, so 1 and 2 select different failures of the same
        // append.
        int failingCall;
        const char* message;
        void (*write)(RawData& data);
    };
    const Case cases[] = {
        {"growth: the copy of the old bytes",
         1,
         "Failed to expand capacity of raw data",
         [](RawData& data) {
             EXPECT_FALSE(data.Append(TextBytes(kFifty), kFifty.size()));
         }},
        {"growth: the copy of the new bytes",
         2,
         "Failed to append new data",
         [](RawData& data) {
             EXPECT_FALSE(data.Append(TextBytes(kFifty), kFifty.size()));
         }},
        {"no growth: the copy of the new bytes",
         1,
         "Failed to append new data",
         [](RawData& data) {
             EXPECT_FALSE(data.WriteAt(TextBytes("zz"), 2, 10));
         }},
        {"assignment (the copy into its source comes first)",
         2,
         "Failed to copy RawData in constructor",
         [](RawData& data) {
             // Building this source makes copy 1, which succeeds; the assignment then makes copy
             // 2, which fails.
             const RawData other(TextBytes(kFifty), kFifty.size());
             data = other;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        RawData data;
        // The fill happens before the fault is set, so its own copy doesn't shift the call
        // numbers.
        ASSERT_TRUE(data.Append(TextBytes(kHundred), kHundred.size()));
        {
            ScopedBoundedCopyFault fault(c.failingCall, kBoundedCopyOverlap);
            c.write(data);
            // Equal counts show that the write stopped at the failed copy and tried no further
            // one.
            EXPECT_EQ(c.failingCall, fault.Calls());
        }
        EXPECT_EQ(kHundred, Held(data));
        EXPECT_EQ(128U, data.GetCapacity());
        ASSERT_EQ(1U, capture.Lines().size()) << capture.All();
        EXPECT_TRUE(capture.Contains({"warning", std::string(c.message) + ":" + std::to_string(kBoundedCopyOverlap)}))
            << capture.All();
    }

    // The constructors are left holding nothing.
    LogCapture capture;
    // Built before the faults, so the source really holds "abc" and the copy below has bytes to
    // fail on.
    RawData source(TextBytes("abc"), 3);
    {
        ScopedBoundedCopyFault fault(1);
        RawData fromBytes(TextBytes("abc"), 3);
        EXPECT_EQ(0U, fromBytes.GetSize());
        EXPECT_EQ(0U, fromBytes.GetCapacity());
        EXPECT_EQ(nullptr, fromBytes.GetData());
    }
    {
        ScopedBoundedCopyFault fault(1);
        RawData copy(source);
        EXPECT_EQ(0U, copy.GetSize());
        EXPECT_EQ(nullptr, copy.GetData());
    }
    // One warning per constructor. The faults set without an explicit code report
    // kBoundedCopyNoRoom.
    EXPECT_EQ(2U,
              capture.Count({"warning", "Failed to copy RawData in constructor:" + std::to_string(kBoundedCopyNoRoom)}))
        << capture.All();
}

// Each step of 128 bytes holds 32 four-byte items, so the buffer grows repeatedly while threads
// are appending. A lost, torn or reordered append shows up in the size or in the per-thread
// sequence.
TEST(RawDataTest, ConcurrentAppendsKeepEveryItemWhole) {
    constexpr uint32_t kThreads = 8;
    constexpr uint32_t kItems = 10000;
    RawData data;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&data, &start, t] {
            // Holds each thread until all eight have arrived, so that the appends overlap instead
            // of running one thread after another.
            start.arrive_and_wait();
            for (uint32_t i = 0; i < kItems; ++i) {
                // The thread number takes the top 8 bits and the counter the low 24, so thread 2's
                // item 5 is 0x02000005. Counters up to 9999 fit without reaching the thread bits.
                const uint32_t item = (t << 24) | i;
                uint8_t bytes[4];
                std::memcpy(bytes, &item, sizeof(bytes));
                // A failed assertion here ends this thread's lambda, not the test; the size check
                // after the joins then fails as well.
                ASSERT_TRUE(data.Append(bytes, sizeof(bytes)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(uint64_t{kThreads} * kItems * 4, data.GetSize());
    std::vector<uint32_t> next(kThreads, 0);
    const uint8_t* bytes = data.GetData();
    for (uint64_t pos = 0; pos < data.GetSize(); pos += 4) {
        uint32_t item = 0;
        std::memcpy(&item, bytes + pos, sizeof(item));
        const uint32_t t = item >> 24;
        // Must come before next[t] is used: a torn item can yield a thread number up to 255,
        // outside the eight counters.
        ASSERT_LT(t, kThreads) << "a split item at " << pos;
        // Each thread's items come in its own order, each exactly once.
        ASSERT_EQ(next[t], item & 0xFFFFFF) << "thread " << t << " at " << pos;
        ++next[t];
    }
    for (uint32_t t = 0; t < kThreads; ++t) {
        EXPECT_EQ(kItems, next[t]);
    }
}

} // namespace ferrow::bbox::EventRaw
