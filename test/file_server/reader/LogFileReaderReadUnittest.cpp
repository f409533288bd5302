/*
 * Checks what ReadLog hands out: the text of each block, its offset and the number of file bytes
 * it covers. Most tests write a file, open a reader at 0 with Open and collect blocks with ReadAll
 * until a read gives nothing; bytes without an end stay in the reader's cache until more data or a
 * flush event brings them out. After each append CheckFileSignatureAndOffset has to run, so that
 * the reader learns the new size. Flush events pile up in a process-wide manager and are drained
 * so that they do not reach another case. Two random tests compare long runs with the written
 * bytes and with a second reader.
 */
#include <gflags/gflags.h>
#include <iconv.h>
#include <unistd.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/FileServer.h"
#include "file_server/event/Event.h"
#include "file_server/reader/ExactlyOnceOption.h"
#include "file_server/reader/LogBuffer.h"
#include "monitor/PluginMetricManager.h"
#include "monitor/metric_models/MetricConstants.h"
#include "test/file_server/reader/ReaderFixture.h"
#include "test/support/Emulation.h"
#include "test/support/GbkText.h"
#include "test/support/JsonText.h"

// Defined elsewhere; the stopped-container test moves the clock by half of it per step.
DECLARE_int32(ferrow_alarm_interval);

// The link wraps iconv_open (CMakeLists.txt): a case can make it fail.
namespace {
// Set in the child process of one death test, so the parent's value stays false and needs no
// reset.
bool sRefuseIconvOpen = false;
}
extern "C" iconv_t __real_iconv_open(const char* to, const char* from);
// With the linker's wrap option, calls to iconv_open arrive here and the __real_ name reaches the
// library, which is how the converter works normally in the other tests.
extern "C" iconv_t __wrap_iconv_open(const char* to, const char* from) {
    if (sRefuseIconvOpen) {
        errno = EINVAL;
        // iconv_open reports failure by the value -1 cast to its handle type, not by null, and
        // sets errno.
        return reinterpret_cast<iconv_t>(-1);
    }
    return __real_iconv_open(to, from);
}

namespace ferrow::test {
namespace {

// One ReadLog result, copied out of its buffer. The length counts bytes of the file, including the
// line feed that the text leaves out: "a\nbb\nccc" has 8 bytes but length 9. For GBK files it
// counts the raw bytes, not the converted ones.
struct Block {
    std::string text;
    int64_t offset;
    int64_t length;
    bool operator==(const Block&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Block& block) {
    // Prints the size and at most 40 bytes of text, so a failed comparison of a 524288-byte block
    // stays readable.
    return out << "{" << block.text.size() << "B '" << block.text.substr(0, 40) << "' @" << block.offset << "+"
               << block.length << "}";
}

class LogFileReaderReadTest : public ReaderFixture {
protected:
    // The base fixture comes first, then the queue, whose key must be in the context before the
    // queue is created from it. The final drain removes events that an earlier test left in the
    // shared manager.
    void SetUp() override {
        ReaderFixture::SetUp();
        mContext.SetProcessQueueKey(QueueKeyManager::GetInstance()->GetKey("reader-read-test"));
        ASSERT_TRUE(ProcessQueueManager::GetInstance()->CreateOrUpdateBoundedQueue(
            mContext.GetProcessQueueKey(), 0, mContext));
        DrainBlocked();
    }
    void TearDown() override {
        DrainBlocked();
        ProcessQueueManager::GetInstance()->DeleteQueue(mContext.GetProcessQueueKey());
        ReaderFixture::TearDown();
    }

    // Without append the file is cut to nothing and rewritten. The stream closes on return, so the
    // bytes are in the file before the next read.
    void Write(const std::string& name, const std::string& content, bool append = false) {
        std::ofstream out(mTemp.File(name), append ? std::ios::app | std::ios::binary : std::ios::binary);
        out << content;
    }
    // Starts at 0, then opens and signs the file in that order; the signature can only be taken
    // from an open descriptor.
    LogFileReaderPtr Open(const std::string& name) {
        auto reader = Create(name, true);
        EXPECT_TRUE(reader->UpdateFilePtr());
        EXPECT_TRUE(reader->CheckFileSignatureAndOffset(false));
        return reader;
    }
    // Reads until a read yields nothing; every non-empty block is recorded.
    static std::vector<Block> ReadAll(LogFileReader& reader, const Event* event = nullptr) {
        std::vector<Block> blocks;
        // Bounds the loop, so a reader that keeps reporting more data fails a comparison instead
        // of hanging the test.
        for (int guard = 0; guard < 10000; ++guard) {
            LogBuffer buffer;
            const bool more = reader.ReadLog(buffer, event);
            if (!buffer.text.empty()) {
                // The text is a view into memory that the buffer keeps, so it is copied before the
                // buffer goes out of scope.
                blocks.push_back({std::string(buffer.text.data(), buffer.text.size()),
                                  buffer.readOffset,
                                  buffer.readLength});
            }
            // Both conditions are needed: a read can return false and still deliver text, as
            // "one\ntwo" does, and one that returns true without text must be followed by another.
            if (!more && buffer.text.empty()) {
                break;
            }
        }
        return blocks;
    }
    // The held events due by `now` (seconds), taken out of the manager.
    std::vector<std::unique_ptr<Event>> TakeDue(int64_t now) {
        std::vector<Event*> raw;
        BlockedEventManager::GetInstance()->GetTimeoutEvent(raw, now);
        std::vector<std::unique_ptr<Event>> events;
        // The manager hands over bare pointers; wrapping each one makes the caller of this
        // function its owner.
        for (Event* event : raw) {
            events.emplace_back(event);
        }
        return events;
    }
    // The time lies far beyond the timeouts used here. The returned events are dropped at once and
    // thereby deleted.
    void DrainBlocked() { TakeDue(kReaderStartSec + 100000000); }
};

// Each file is read from 0 to the point where nothing more comes. A block ends behind the last
// whole line that fits, and only its final line feed is removed, so a carriage return stays in the
// text. A line longer than the buffer is cut at the buffer size, and a character is never cut.
TEST_F(LogFileReaderReadTest, BlocksOfFiles) {
    const std::string longLine(600000, 'x');
    const std::string threeKiB(3071, 'k');
    // With its line feed a line takes 3072 bytes. Three of them, 9216 bytes, fit into 10240 and a
    // fourth does not, so eight lines come out as 3, 3 and 2.
    std::string threeKiBFile;
    for (int i = 0; i < 8; ++i) {
        threeKiBFile += threeKiB + "\n";
    }
    // 10239 bytes and the first byte of a three-byte character, then its rest.
    const std::string splitChar = std::string(10239, 'u') + kHelloUtf8 + "\n";
    struct Case {
        std::string name;
        std::string content;
        // Zero selects the default buffer size.
        int32_t bufferSize;
        std::vector<Block> blocks;
    };
    const std::vector<Case> cases = {
        {"complete lines", "a\nbb\nccc\n", 0, {{"a\nbb\nccc", 0, 9}}},
        {"crlf", "a\r\nb\r\n", 0, {{"a\r\nb\r", 0, 6}}},
        {"over-long line", longLine, 0, {{longLine.substr(0, 524288), 0, 524288}}},
        {"3 KiB lines in 10 KiB blocks",
         threeKiBFile,
         10240,
         {{threeKiBFile.substr(0, 3 * 3072 - 1), 0, 3 * 3072},
          {threeKiBFile.substr(3 * 3072, 3 * 3072 - 1), 3 * 3072, 3 * 3072},
          {threeKiBFile.substr(6 * 3072, 2 * 3072 - 1), 6 * 3072, 2 * 3072}}},
        {"character split by the block end",
         splitChar,
         10240,
         {{std::string(10239, 'u'), 0, 10239}, {kHelloUtf8, 10239, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is static and outlives a case, so it is set for each one, also when the default
        // is wanted.
        LogFileReader::sReadBufferSize = c.bufferSize != 0 ? c.bufferSize : LogFileReader::kDefaultReadBufferSize;
        Write(c.name, c.content);
        auto reader = Open(c.name);
        // Drops alarms raised before the read, so that the count below belongs to this case alone.
        TakeAlarms();
        EXPECT_EQ(ReadAll(*reader), c.blocks);
        if (c.name == "over-long line") {
            EXPECT_TRUE(mLog.Contains({"Log is too long and forced to be split at offset: :524288"}));
            const auto alarms = TakeAlarms();
            ASSERT_EQ(alarms.size(), 1U);
            EXPECT_EQ(alarms[0].type, "SPLIT_LOG_FAIL_ALARM");
            EXPECT_NE(alarms[0].message.find("forced to be split at offset: 524288 file: "), std::string::npos);
            // The remaining 75712 bytes have no line feed yet and wait in the cache for one.
            EXPECT_EQ(reader->GetCache().size(), 600000U - 524288U);
        }
    }
}

// A multiline record that does not fit is cut behind its last whole line in the buffer, never
// inside a line. The pieces must join without a gap: each begins at the offset where the one
// before ended.
TEST_F(LogFileReaderReadTest, RecordLongerThanTheBufferIsSplitAfterAWholeLine) {
    LogFileReader::sReadBufferSize = 10240;
    mMultiline.mStartPatternReg = std::make_shared<boost::regex>("S.*");
    // One record of 99-byte lines, over two buffers long, then the next record.
    const std::string line(98, 'c');
    std::string record = "S first\n";
    // Adds 253 lines, which makes the record 8 + 253 * 99 = 25055 bytes. The blocks take 10205,
    // 10197 and 4653 of them.
    while (record.size() < 25000) {
        record += line + "\n";
    }
    Write("m.log", record + "S next\n");
    auto reader = Open("m.log");
    // Each block after a split says it goes on with the record cut before it.
    std::vector<bool> continues;
    std::vector<Block> blocks;
    // Written out instead of calling ReadAll because that does not record continuesRecord.
    for (int guard = 0; guard < 100; ++guard) {
        LogBuffer buffer;
        const bool more = reader->ReadLog(buffer, nullptr);
        if (!buffer.text.empty()) {
            blocks.push_back({std::string(buffer.text.data(), buffer.text.size()), buffer.readOffset,
                              buffer.readLength});
            continues.push_back(buffer.continuesRecord);
        }
        if (!more && buffer.text.empty()) {
            break;
        }
    }
    ASSERT_EQ(blocks.size(), 3U);
    EXPECT_EQ((std::vector<bool>{false, true, true}), continues);
    // 8 + 103 lines of 99 bytes fill 10205 of the 10240 bytes.
    const int64_t split = 8 + 103 * 99;
    EXPECT_EQ(blocks[0], (Block{record.substr(0, split - 1), 0, split}));
    // This block has no 8-byte first line, so 103 lines give 10197 bytes; one more would make
    // 10296 and exceed the buffer.
    EXPECT_EQ(blocks[1], (Block{record.substr(split, 103 * 99 - 1), split, 103 * 99}));
    const int64_t rest = split + 103 * 99;
    EXPECT_EQ(blocks[2].offset, rest);
    // One byte less than the rest of the record, since the block's last line feed is not part of
    // its text. "S next" stays held and yields no block.
    EXPECT_EQ(blocks[2].text, record.substr(static_cast<size_t>(rest), record.size() - rest - 1));
    EXPECT_TRUE(mLog.Contains({"Log is too long and forced to be split at offset: :" + std::to_string(split)}));
}

// Follows one unfinished line through its life: held in the cache, filed as a flush event, forced
// out once by that event, then completed by the writer. The event carries the inode and the
// position it was made for, and these decide whether it still applies.
TEST_F(LogFileReaderReadTest, HeldBackTailIsForcedOutByItsFlushEventOnce) {
    mReaderOptions.FlushTimeoutSecs = 5;
    Write("f.log", "one\ntwo");
    auto reader = Open("f.log");
    LogBuffer first;
    EXPECT_FALSE(reader->ReadLog(first, nullptr));
    EXPECT_EQ(std::string(first.text.data(), first.text.size()), "one");
    // The second read finds nothing new and must leave the cache and the position as they are.
    LogBuffer second;
    EXPECT_FALSE(reader->ReadLog(second, nullptr));
    EXPECT_TRUE(second.text.empty());
    EXPECT_EQ(reader->GetCache(), "two");
    EXPECT_EQ(reader->GetLastFilePos(), 4);

    // The timeout is 5 seconds, so the event is not due after 4 and is due at exactly 5.
    EXPECT_TRUE(TakeDue(kReaderStartSec + 4).empty());
    auto due = TakeDue(kReaderStartSec + 5);
    ASSERT_EQ(due.size(), 1U);
    const Event& flush = *due[0];
    EXPECT_EQ(flush.GetType(), 0x204);
    EXPECT_EQ(flush.GetExpectedFilePos(), 4);
    // Position 4 plus the three cached bytes of "two".
    EXPECT_EQ(flush.GetExpectedEndPos(), 7);

    // Another inode, and a position moved since, make it stale.
    Event otherInode(flush.GetSource(), flush.GetObject(), flush.GetType(), -1, 0, flush.GetDev(), flush.GetInode() + 1);
    otherInode.SetExpectedEndPos(7);
    otherInode.SetExpectedFilePos(4);
    LogBuffer stale;
    EXPECT_FALSE(reader->ReadLog(stale, &otherInode));
    EXPECT_TRUE(stale.text.empty());

    // Grown but unread: still current.
    Write("f.log", "!", true);
    // Tells the reader about the new size. The position is still the 4 that the event expects, so
    // the forced read takes the cached "two" together with the new "!".
    EXPECT_TRUE(reader->CheckFileSignatureAndOffset(false));
    LogBuffer forced;
    EXPECT_FALSE(reader->ReadLog(forced, &flush));
    EXPECT_EQ(std::string(forced.text.data(), forced.text.size()), "two!");
    EXPECT_TRUE(reader->GetLastForceRead());
    EXPECT_TRUE(mLog.Contains({"read log timeout:force read"}));

    // The same event again: the position is now 8 and no longer the 4 it names, so it is ignored.
    // This is what keeps a late event from sending text twice.
    LogBuffer again;
    EXPECT_FALSE(reader->ReadLog(again, &flush));
    EXPECT_TRUE(again.text.empty());

    Write("f.log", "\nthree\n", true);
    EXPECT_TRUE(reader->CheckFileSignatureAndOffset(false));
    // The line feed at offset 8 ends the text that was already forced out. It is skipped rather
    // than turned into an empty line, so the block starts at 9.
    EXPECT_EQ(ReadAll(*reader), (std::vector<Block>{{"three", 9, 6}}));
}

// Once the descriptor is closed the bytes cannot be read again, but the cache still holds them.
// The flush must send them from there and move the position from 0 to 4, or they would be lost.
TEST_F(LogFileReaderReadTest, FlushOfAReleasedDescriptorEmitsTheCache) {
    Write("f.log", "tail");
    auto reader = Open("f.log");
    LogBuffer none;
    reader->ReadLog(none, nullptr);
    ASSERT_EQ(reader->GetCache(), "tail");
    // Made while the cache is full and the file open, as the event then names the range 0 to 4.
    std::unique_ptr<Event> flush(reader->CreateFlushTimeoutEvent());
    reader->CloseFilePtr();
    LogBuffer buffer;
    EXPECT_FALSE(reader->ReadLog(buffer, flush.get()));
    EXPECT_EQ(std::string(buffer.text.data(), buffer.text.size()), "tail");
    EXPECT_EQ(reader->GetLastFilePos(), 4);
    EXPECT_TRUE(reader->GetCache().empty());
}

// A multiline reader's held record of a file cut or replaced under it goes out by the
// next read, as its flush would have sent it from the untouched file: alone, whole, at
// its old offset, before the new content, which is read from its new position with
// nothing joined to it. A single-line reader's line without its end is dropped.
TEST_F(LogFileReaderReadTest, TheHeldRecordOfACutFileGoesOutAloneBeforeTheNewContent) {
    struct Case {
        const char* name;
        const char* startPattern;
        const char* endPattern;
        // Puts the reader in GBK mode; the expected blocks then have UTF-8 text but offsets and
        // lengths in raw bytes.
        bool gbk;
        std::string before;
        // The file is cut to this size, then `after` is appended; a cut to a shorter
        // size is looked at before the append, or the file would not look shorter.
        int64_t cutTo;
        std::string after;
        std::vector<Block> blocks;
    };
    // Long enough for its signature to survive a cut behind it.
    const std::string head = "[1] " + std::string(1500, 'h');
    // The head line takes 1505 bytes and the second record 6, so the third starts at 1511. It is 6
    // + 9 = 15 bytes long and the file ends at 1526.
    const std::string records = head + "\n[2] b\n[3] c\n  c more\n";
    const Block held{"[3] c\n  c more", 1511, 15};
    // Longer than the old file: a read behind the held bytes would find some.
    const std::string longer = "[4] d\n[5] " + std::string(1600, 'e') + "\n[6] f\n";
    const std::string longerGbk = "[3] " + kWorldGbk + "\n[4] " + std::string(100, 'x') + "\n[5] y\n";
    const char* start = "\\[\\d+\\].*";
    // The case cut to 1505 keeps the 1024 signed bytes, so it is recognised as the same file made
    // shorter. The others are cut to 0 and get a different head. In both kinds the last record of
    // the new content is held back, which is why no block for "[6] f", "[5] e", "d2" or "[5] y" is
    // expected.
    const Case cases[] = {
        {"start pattern, new head", start, nullptr, false, records, 0, longer,
         {held, {"[4] d\n[5] " + std::string(1600, 'e'), 0, 1611}}},
        {"start pattern, same head but shorter", start, nullptr, false, records, 1505, "[4] d\n[5] e\n",
         {held, {"[4] d", 1505, 6}}},
        {"end pattern, new head", nullptr, "END", false, head + "\nEND\nb1\nb2\n", 0, "d1\nEND\nd2\n",
         {{"b1\nb2", 1509, 6}, {"d1\nEND", 0, 7}}},
        {"GBK, start pattern, new head", start, nullptr, true,
         "[1] " + kHelloGbk + "\n[2] " + kWorldGbk + "\n  " + kHelloGbk + "\n", 0, longerGbk,
         {{"[2] " + kWorldUtf8 + "\n  " + kHelloUtf8, 9, 16},
          {"[3] " + kWorldUtf8 + "\n[4] " + std::string(100, 'x'), 0, 114}}},
        {"single line, new head", nullptr, nullptr, false, head + "\n[2] b\npartial", 0, "[4] d\n", {{"[4] d", 0, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mMultiline = MultilineOptions();
        if (c.startPattern != nullptr) {
            mMultiline.mStartPatternReg = std::make_shared<boost::regex>(c.startPattern);
        }
        if (c.endPattern != nullptr) {
            mMultiline.mEndPatternReg = std::make_shared<boost::regex>(c.endPattern);
        }
        const bool multiline = c.startPattern != nullptr || c.endPattern != nullptr;
        mReaderOptions.FileEncoding = c.gbk ? static_cast<int32_t>(FileReaderOptions::Encoding::GBK) : 0;
        Write("a.log", c.before);
        // A copy that is never cut. Its flush shows what the held record would have looked like,
        // and the first block of the cut file is compared with that.
        Write("twin.log", c.before);
        auto reader = Open("a.log");
        auto twin = Open("twin.log");
        ReadAll(*reader);
        ReadAll(*twin);
        ASSERT_FALSE(reader->GetCache().empty());
        // Made before the cut, so it names a range that no longer exists by the time it is used.
        std::unique_ptr<Event> staleFlush(reader->CreateFlushTimeoutEvent());
        std::unique_ptr<Event> twinFlush(twin->CreateFlushTimeoutEvent());
        const std::vector<Block> flushed = ReadAll(*twin, twinFlush.get());

        ASSERT_EQ(0, truncate(mTemp.File("a.log").c_str(), c.cutTo));
        if (c.cutTo > 0) {
            // The signed head is intact, so the shortened file is still accepted; the record that
            // was held is set aside here, before new bytes arrive.
            EXPECT_TRUE(reader->CheckFileSignatureAndOffset(true));
        }
        Write("a.log", c.after, true);
        // A file cut to 0 has a new head and gives false; one cut to 1505 has kept its head and
        // gives true.
        EXPECT_EQ(c.cutTo > 0, reader->CheckFileSignatureAndOffset(true));
        EXPECT_EQ(c.cutTo, reader->GetLastFilePos());
        EXPECT_TRUE(reader->GetCache().empty());
        // Only a multiline reader keeps the held bytes as an orphan; the single-line case loses
        // "partial" and expects no block for it.
        EXPECT_EQ(multiline, reader->HasOrphanRecord());

        const std::vector<Block> blocks = ReadAll(*reader);
        EXPECT_EQ(c.blocks, blocks);
        if (multiline && !blocks.empty()) {
            EXPECT_EQ(flushed, std::vector<Block>{blocks.front()});
        }
        EXPECT_FALSE(reader->HasOrphanRecord());
        // The flush event filed for the held record finds nothing to send.
        EXPECT_TRUE(ReadAll(*reader, staleFlush.get()).empty());
        // The reads of both files may have filed flush events, which must not stay behind for the
        // next case.
        DrainBlocked();
    }
}

// Each sample word takes 4 raw bytes, so two lines make 10, and that is the length expected
// although the converted text is longer. Positions must stay in raw bytes, since they are used to
// seek in the file.
TEST_F(LogFileReaderReadTest, GbkBlocksConvertCompleteRecordsAndCountRawBytes) {
    mReaderOptions.FileEncoding = static_cast<int32_t>(FileReaderOptions::Encoding::GBK);
    Write("g.log", kHelloGbk + "\n" + kWorldGbk + "\n" + kHelloGbk.substr(0, 3));
    auto reader = Open("g.log");
    EXPECT_EQ(ReadAll(*reader), (std::vector<Block>{{kHelloUtf8 + "\n" + kWorldUtf8, 0, 10}}));
    // The cache keeps the unconverted bytes, here one whole character and half of the next, so the
    // rest can be added before conversion.
    EXPECT_EQ(reader->GetCache(), kHelloGbk.substr(0, 3));

    // The character's second half arrives: it is read whole.
    Write("g.log", kHelloGbk.substr(3) + "\n", true);
    EXPECT_TRUE(reader->CheckFileSignatureAndOffset(false));
    EXPECT_EQ(ReadAll(*reader), (std::vector<Block>{{kHelloUtf8, 10, 5}}));
}

// Without a converter the bytes go on as they are: they must land in room of their own
// in the group's buffer, not past the few bytes sized for a conversion that gave none.
TEST_F(LogFileReaderReadTest, GbkBytesPassUnchangedWhenNoConverterOpens) {
    if (test::UnderEmulation()) {
        // The child re-executes the test binary, which the kernel cannot start without the emulator.
        GTEST_SKIP() << "a re-executed death test cannot run under user-mode emulation";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process makes the converter
    mReaderOptions.FileEncoding = static_cast<int32_t>(FileReaderOptions::Encoding::GBK);
    // The long first line makes the unconverted text much larger than a handful of bytes, so text
    // written outside its room would show up.
    const std::string lines = std::string(3000, 'x') + "\n" + kHelloGbk + "\n";
    Write("g.log", lines);
    // The child looks up the memory block that contains the start of the text and checks that its
    // end lies inside too, then compares the bytes with the file. It reports through its exit
    // status and the printed line, and _Exit ends it without running destructors.
    EXPECT_EXIT(
        {
            sRefuseIconvOpen = true;
            auto reader = Open("g.log");
            LogBuffer buffer;
            reader->ReadLog(buffer, nullptr);
            const StringView owned = buffer.sourceBuffer->FindBlock(buffer.text.data());
            const bool inside = !owned.empty() && buffer.text.data() + buffer.text.size() <= owned.data() + owned.size();
            const bool whole = std::string(buffer.text.data(), buffer.text.size()) == lines.substr(0, lines.size() - 1);
            std::fprintf(stderr, "inside %d whole %d\n", inside, whole);
            std::_Exit(inside && whole ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "inside 1 whole 1");
}

// The second start line ends the first record, so the reader has to go back to where that line
// begins. In raw bytes this is 6 + 5 = 11. Counted in the converted text it would be 15, and the
// next read would start in the wrong place.
TEST_F(LogFileReaderReadTest, GbkMultilineStartRollsBackToTheRawOffset) {
    mReaderOptions.FileEncoding = static_cast<int32_t>(FileReaderOptions::Encoding::GBK);
    mMultiline.mStartPatternReg = std::make_shared<boost::regex>("S.*");
    const std::string content = "S" + kHelloGbk + "\n" + kWorldGbk + "\nS" + kWorldGbk + "\n" + kHelloGbk + "\n";
    Write("m.log", content);
    auto reader = Open("m.log");
    LogBuffer buffer;
    reader->ReadLog(buffer, nullptr);
    EXPECT_EQ(std::string(buffer.text.data(), buffer.text.size()), "S" + kHelloUtf8 + "\n" + kWorldUtf8);
    EXPECT_EQ(buffer.readLength, 11);
    EXPECT_EQ(reader->GetLastFilePos(), 11);
    // What was rolled back is kept in its raw form, so it is converted once, when its record is
    // complete.
    EXPECT_EQ(reader->GetCache(), content.substr(11));
}

// An opening brace selects format 2, another first byte format 1. An empty file has no first byte
// and ends up with format 1 as well.
TEST_F(LogFileReaderReadTest, ContainerFormatIsPickedByTheFirstByte) {
    mReaderOptions.InputType = 2;
    struct Case {
        std::string content;
        int32_t format;
    };
    const std::vector<Case> cases = {
        {"{\"log\":\"a\\n\",\"stream\":\"stdout\",\"time\":\"2024-01-01T00:00:00Z\"}\n", 2},
        {"2024-01-01T00:00:00Z stdout F a\n", 1},
        {"", 1},
    };
    int i = 0;
    for (const Case& c : cases) {
        // Each case gets a file of its own, so one reader's file is not rewritten under it for the
        // next case.
        const std::string name = "c" + std::to_string(i++) + ".log";
        Write(name, c.content);
        auto reader = Open(name);
        LogBuffer buffer;
        reader->ReadLog(buffer, nullptr);
        if (c.content.empty()) {
            // An empty file is never read; detection on it finds no first byte.
            reader->DetectContainerFormat();
        }
        EXPECT_EQ(reader->GetContainerLogFormat(), c.format) << c.content;
    }
}

// The time of the first read that leaves more than the threshold unread is remembered. An alarm
// comes once the reader has been behind for the configured duration, and catching up sets the time
// back to 0.
TEST_F(LogFileReaderReadTest, ReadDelayAlarmsAndSkip) {
    mReaderOptions.ReadDelayAlertThresholdBytes = 100;
    LogFileReader::sReadBufferSize = 10240;
    std::string content;
    // Gives 400 lines of 100 bytes. A read takes 102 of them, 10200 bytes, so after three reads
    // far more than 100 bytes are still unread.
    while (content.size() < 40000) {
        content += std::string(99, 'd') + "\n";
    }
    Write("d.log", content);
    auto reader = Open("d.log");
    TakeAlarms();
    LogBuffer b1;
    reader->ReadLog(b1, nullptr);
    EXPECT_EQ(reader->GetReadDelayTime(), kReaderStartSec);
    mClock.Advance(int64_t{FLAGS_read_delay_alarm_duration} * 1000000);
    LogBuffer b2;
    reader->ReadLog(b2, nullptr);
    LogBuffer b3;
    reader->ReadLog(b3, nullptr);
    auto alarms = TakeAlarms();
    // Two reads follow the end of the waiting time, but they share a single alarm.
    ASSERT_EQ(alarms.size(), 1U);
    EXPECT_EQ(alarms[0].type, "READ_LOG_DELAY_ALARM");
    EXPECT_EQ(alarms[0].message.rfind("fall behind ", 0), 0U);
    ReadAll(*reader);
    EXPECT_EQ(reader->GetReadDelayTime(), 0);

}

// When more than the threshold remains after a block, the reader gives up the rest and jumps to
// the file size. The block just read is still delivered.
TEST_F(LogFileReaderReadTest, SkipThresholdResumesAtTheFileSize) {
    mReaderOptions.ReadDelaySkipThresholdBytes = 1000;
    LogFileReader::sReadBufferSize = 10240;
    std::string content;
    // Leaves 153 lines, 15300 bytes, and 16 more without an end. The first block takes 10200, so
    // 5116 remain, which is above 1000.
    while (content.size() < 10240 + 5000) {
        content += std::string(99, 'z') + "\n";
    }
    content += "tail-without-end";
    Write("k.log", content);
    auto reader = Open("k.log");
    LogBuffer buffer;
    reader->ReadLog(buffer, nullptr);
    EXPECT_FALSE(buffer.text.empty());
    EXPECT_EQ(reader->GetLastFilePos(), static_cast<int64_t>(content.size()));
    // The unfinished tail is skipped too; keeping it cached would join it to whatever is appended
    // after the jump.
    EXPECT_TRUE(reader->GetCache().empty());
    const auto alarms = TakeAlarms();
    ASSERT_FALSE(alarms.empty());
    // The last alarm is looked at, because the same read may raise others before it jumps.
    EXPECT_EQ(alarms.back().message.rfind("force set file pos to file size, fall behind ", 0), 0U);
}

// Reading from a stopped container is worth an alarm only after a full interval. The second half
// covers a deleted file whose descriptor was released: a read then finds no file, which is
// expected and must not be logged as an error.
TEST_F(LogFileReaderReadTest, StoppedContainerAlarmsOncePerIntervalAndReleasedFilesAreQuiet) {
    Write("s.log", "a\n");
    auto reader = Open("s.log");
    reader->SetContainerStopped();
    TakeAlarms();
    for (int step = 0; step < 3; ++step) {
        // Adds a line per step, so that each read has something to deliver.
        Write("s.log", "a\n", true);
        reader->CheckFileSignatureAndOffset(false);
        LogBuffer buffer;
        reader->ReadLog(buffer, nullptr);
        mClock.Advance(int64_t{FLAGS_ferrow_alarm_interval} * 1000000 / 2);
    }
    // Read at 0, 15 and 30 s after the stop: only the last one alarms.
    auto alarms = TakeAlarms();
    ASSERT_EQ(alarms.size(), 1U);
    EXPECT_EQ(alarms[0].type, "READ_STOPPED_CONTAINER_ALARM");

    FLAGS_force_release_deleted_file_fd_timeout = 0;
    reader->SetFileDeleted(true);
    reader->CloseFilePtr();
    // Clears earlier lines, so the check below concerns just the read after the release.
    mLog.Clear();
    LogBuffer buffer;
    EXPECT_FALSE(reader->ReadLog(buffer, nullptr));
    EXPECT_FALSE(mLog.Contains({"unknow error"}));
}

// A checkpoint waiting for replay fixes both start and length of the next block, even if more
// whole lines would fit. Here it names bytes 0 to 5, so "aaaa" comes alone and the rest follows as
// a normal block.
TEST_F(LogFileReaderReadTest, ReplayedRangeReadsExactlyItsLength) {
    Write("e.log", "aaaa\nbbbb\ncccc\n");
    auto reader = Open("e.log");
    auto option = std::make_shared<LogFileReader::ExactlyOnceOption>();
    auto replay = std::make_shared<RangeCheckpoint>();
    replay->data.set_hash_key("h");
    replay->data.set_sequence_id(1);
    replay->data.set_read_offset(0);
    replay->data.set_read_length(5);
    replay->data.set_committed(false);
    replay->data.set_update_time(0);
    option->cursor.toReplayCheckpoints.push_back(replay);
    reader->SetExactlyOnceOption(option);

    LogBuffer first;
    EXPECT_TRUE(reader->ReadLog(first, nullptr));
    EXPECT_EQ(std::string(first.text.data(), first.text.size()), "aaaa");
    // The buffer carries the very checkpoint object that was queued, not a copy, and its length is
    // left unchanged.
    EXPECT_EQ(first.rangeCheckpoint, replay);
    EXPECT_EQ(replay->data.read_length(), 5U);

    LogBuffer rest;
    EXPECT_FALSE(reader->ReadLog(rest, nullptr));
    EXPECT_EQ(std::string(rest.text.data(), rest.text.size()), "bbbb\ncccc");
    ASSERT_NE(rest.rangeCheckpoint, nullptr);
    // The checkpoint of a normal read is new: it has the range of its block, 5 to 15, but no hash
    // key yet.
    EXPECT_FALSE(rest.rangeCheckpoint->data.has_hash_key());
    EXPECT_EQ(rest.rangeCheckpoint->data.read_offset(), 5U);
    EXPECT_EQ(rest.rangeCheckpoint->data.read_length(), 10U);
}

// A position saved before a block and restored after it is the saved one whole, and
// the block is read again; between them the read moved every part of it.
TEST_F(LogFileReaderReadTest, ARestoredPositionIsTheSavedOneWhole) {
    using Saved = LogFileReader::SavedPosition;
    using Moved = bool (*)(const Saved&, const Saved&);
    // Pairs the name of each saved part with a test of whether it differs between two positions.
    // The exactly-once parts look for a cursor first, as a reader without that option has none.
    const std::vector<std::pair<const char*, Moved>> parts = {
        {"file position", [](const Saved& a, const Saved& b) { return a.position.filePos != b.position.filePos; }},
        {"cache", [](const Saved& a, const Saved& b) { return a.position.cache != b.position.cache; }},
        {"orphaned record", [](const Saved& a, const Saved& b) { return !(a.position.orphan == b.position.orphan); }},
        {"forced read", [](const Saved& a, const Saved& b) { return a.position.forceRead != b.position.forceRead; }},
        {"ranges to replay",
         [](const Saved& a, const Saved& b) {
             return a.exactlyOnce && a.exactlyOnce->toReplayCheckpoints != b.exactlyOnce->toReplayCheckpoints;
         }},
        {"last committed offset",
         [](const Saved& a, const Saved& b) {
             return a.exactlyOnce && a.exactlyOnce->lastCommittedOffset != b.exactlyOnce->lastCommittedOffset;
         }},
    };
    struct Case {
        const char* name;
        // Puts the reader of "aaaa\nbbbb\ncccc\n" where the block starts.
        void (*setUp)(LogFileReader& reader);
        std::string block;
        // Names of the parts that reading the block must change; the ones not listed must stay
        // equal.
        std::vector<std::string> moved;
    };
    const std::vector<Case> cases = {
        {"a replayed range, then the skip to the committed end",
         [](LogFileReader& reader) {
             auto replay = std::make_shared<RangeCheckpoint>();
             replay->data.set_hash_key("h");
             replay->data.set_read_offset(0);
             replay->data.set_read_length(5);
             auto option = std::make_shared<LogFileReader::ExactlyOnceOption>();
             option->cursor.toReplayCheckpoints.push_back(replay);
             // Everything up to 10 counts as committed, so after the replayed range 0 to 5 the
             // reader skips "bbbb" and the position moves on to 10.
             option->cursor.lastCommittedOffset = 10;
             reader.SetExactlyOnceOption(option);
             reader.SetLastForceRead(true);
         },
         "aaaa",
         {"file position", "forced read", "ranges to replay", "last committed offset"}},
        {"the orphaned record, sent on its own",
         [](LogFileReader& reader) {
             reader.SetOrphanRecord({0, "S held", true});
             // The cached text is dropped when the orphan goes out, while the file position stays:
             // the orphan's bytes come from memory and not from the file.
             reader.SetCache("kept");
         },
         "S held",
         {"cache", "orphaned record"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("p.log", "aaaa\nbbbb\ncccc\n");
        auto reader = Open("p.log");
        c.setUp(*reader);
        const Saved saved = reader->SavePosition();

        LogBuffer first;
        reader->ReadLog(first, nullptr);
        EXPECT_EQ(c.block, std::string(first.text.data(), first.text.size()));
        const Saved after = reader->SavePosition();
        for (const auto& [part, moved] : parts) {
            // Checked in both directions, so a part that moves without being listed fails just
            // like a listed one that does not move.
            const bool expected = std::find(c.moved.begin(), c.moved.end(), part) != c.moved.end();
            EXPECT_EQ(expected, moved(saved, after)) << part;
        }

        reader->RestorePosition(saved);
        // Comparing whole positions also covers a part that has no entry in the table above.
        EXPECT_TRUE(saved == reader->SavePosition());
        LogBuffer again;
        // The same text has to come out again, which needs the replay list or the orphan back in
        // place, not only the file offset.
        reader->ReadLog(again, nullptr);
        EXPECT_EQ(c.block, std::string(again.text.data(), again.text.size()));
    }
}

// Random files appended in random chunks between reads, with flush events fired at
// random: every record arrives once, in order, and the blocks chain.
TEST_F(LogFileReaderReadTest, RandomAppendsYieldEveryRecordOnceInOrder) {
    // A new seed per run; the trace prints it on a failure, so the run can be repeated with that
    // value.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    LogFileReader::sReadBufferSize = 10240;
    for (int encoding = 0; encoding < 2; ++encoding) {
        mReaderOptions.FileEncoding = encoding == 0 ? 0 : static_cast<int32_t>(FileReaderOptions::Encoding::GBK);
        const std::string name = "p" + std::to_string(encoding) + ".log";
        // The file has to exist, even if empty, before a reader can be created for it.
        Write(name, "");
        std::vector<std::string> records;
        std::string pending;
        for (int i = 0; i < 300; ++i) {
            std::string record;
            // From 0 to 199 pieces, so empty records occur as well. A GBK piece is two characters
            // of two bytes each.
            const int length = static_cast<int>(random() % 200);
            for (int k = 0; k < length; ++k) {
                record += encoding == 0 ? std::string(1, static_cast<char>('a' + random() % 26)) : kHelloGbk;
            }
            records.push_back(record);
            pending += record + "\n";
        }
        auto reader = Create(name, true);
        ASSERT_TRUE(reader->UpdateFilePtr());
        std::string joined;
        int64_t nextOffset = 0;
        size_t written = 0;
        while (written < pending.size() || reader->GetLastFilePos() < static_cast<int64_t>(pending.size())) {
            // Between 0 and 2999 bytes, and never more than is left. Zero gives a turn in which
            // the reader sees no growth.
            const size_t chunk = std::min<size_t>(pending.size() - written, random() % 3000);
            Write(name, pending.substr(written, chunk), true);
            written += chunk;
            reader->CheckFileSignatureAndOffset(false);
            std::unique_ptr<Event> flush;
            // A writer pauses between characters, never inside one.
            const size_t lineStart = pending.rfind('\n', written == 0 ? 0 : written - 1);
            // The bytes of the unfinished line so far. GBK characters here take two bytes and each
            // line starts on a character, so an even count means that no character is cut.
            const size_t sinceLine = written - (lineStart == std::string::npos ? 0 : lineStart + 1);
            const bool betweenCharacters = encoding == 0 || sinceLine % 2 == 0;
            if (random() % 4 == 0 && betweenCharacters && !reader->GetCache().empty()) {
                flush.reset(reader->CreateFlushTimeoutEvent());
            }
            for (const Block& block : ReadAll(*reader, flush.get())) {
                // The line feed that ends a record already forced out is skipped.
                const bool skippedFeed = block.offset == nextOffset + 1 && pending[nextOffset] == '\n';
                // Each block must begin where the previous one ended, or one byte later if that
                // byte is the line feed of a record already forced out. Anything else would be a
                // gap or a repeated read.
                ASSERT_TRUE(block.offset == nextOffset || skippedFeed) << block.offset << " " << nextOffset;
                nextOffset = block.offset + block.length;
                joined += block.text + "\n";
            }
            // The whole file is written, nothing is held and the position still stops short of the
            // end. No later turn brings new bytes, so the loop leaves here rather than spin; the
            // comparison below would still show missing text.
            if (written == pending.size() && chunk == 0 && reader->GetCache().empty()
                && reader->GetLastFilePos() != static_cast<int64_t>(pending.size())) {
                break;
            }
        }
        // Forced reads may cut a record in two; the pieces still join in order.
        std::string expected;
        for (const std::string& record : records) {
            if (encoding == 0) {
                expected += record;
            } else {
                for (size_t k = 0; k < record.size() / kHelloGbk.size(); ++k) {
                    expected += kHelloUtf8;
                }
            }
        }
        // Forced cuts put line feeds where the file has none, so both sides are compared without
        // them.
        std::erase(joined, '\n');
        EXPECT_EQ(joined, expected);
        DrainBlocked();
    }
}

// A start pattern whose backtracking explodes on long lines gives up on them in the cut:
// they count as no start, and each read raises its give-ups once. The held record's
// lines are not tested again when it grows.
TEST_F(LogFileReaderReadTest, StartPatternsThatGiveUpInTheCutAreReported) {
    // The groups allow a run of "a" to be divided in a huge number of ways. Without a "b" at the
    // end the matcher would try them one after another and runs out of its budget first.
    mMultiline.mStartPatternReg = std::make_shared<boost::regex>("(a|aa)+b");
    const std::string stuck(10 * 1024, 'a');
    Write("g.log", "ab 1\n" + stuck + "\n" + stuck + "\n");
    // The file input's metrics of configuration c, where the reader counts its give-ups.
    FileServer* server = FileServer::GetInstance();
    // Registered for the configuration name the reader uses, so that its counter exists when the
    // reader starts to count.
    server->AddPluginMetricManager(
        "c",
        std::make_shared<PluginMetricManager>(std::make_shared<MetricLabels>(),
                                              std::unordered_map<std::string, MetricType>{
                                                  {METRIC_PLUGIN_REGEX_GIVE_UP_TOTAL, METRIC_TYPE_COUNTER}},
                                              METRIC_CATEGORY_PLUGIN_SOURCE));
    auto reader = Open("g.log");
    const DevInode devInode = GetFileDevInode(mTemp.File("g.log"));
    // The record is found by configuration and labels, so these have to equal the ones the reader
    // uses; the test then sees the same counter.
    const MetricLabels labels = {{"file_name", mTemp.File("g.log")},
                                 {"file_dev", std::to_string(devInode.dev)},
                                 {"file_inode", std::to_string(devInode.inode)}};
    ReentrantMetricsRecordRef record = server->GetOrCreateReentrantMetricsRecordRef("c", labels);
    ASSERT_NE(nullptr, record);
    TakeAlarms();
    EXPECT_TRUE(ReadAll(*reader).empty()) << "the record may still grow";
    // One for each of the two stuck lines. Their alarm is a single one that states the number.
    EXPECT_EQ(2U, record->GetCounter(METRIC_PLUGIN_REGEX_GIVE_UP_TOTAL)->GetValue());
    const std::vector<RaisedAlarm> alarms = TakeAlarms();
    ASSERT_EQ(1u, alarms.size());
    EXPECT_EQ("REGEX_MATCH_ALARM", alarms[0].type);
    EXPECT_EQ("regex match gave up: 2 matches ran out of their work budget and counted as no match, file: "
                  + mTemp.File("g.log") + ", config: c",
              alarms[0].message);
    EXPECT_EQ("c", alarms[0].config);

    // A line that matches the pattern completes the held record. Both stuck lines belong to it,
    // since a match that gave up is no start.
    Write("g.log", "ab 2\n", true);
    reader->CheckFileSignatureAndOffset(false);
    const std::vector<Block> blocks = ReadAll(*reader);
    ASSERT_EQ(1u, blocks.size());
    EXPECT_EQ("ab 1\n" + stuck + "\n" + stuck, blocks[0].text);
    EXPECT_TRUE(TakeAlarms().empty());
    // Still 2: the stuck lines were not matched again when the file grew, which also avoids paying
    // for the costly match twice.
    EXPECT_EQ(2U, record->GetCounter(METRIC_PLUGIN_REGEX_GIVE_UP_TOTAL)->GetValue());
    mMultiline.mStartPatternReg = nullptr;
    DrainBlocked();
    // The references to the metrics record and the reader go before the manager is removed, so
    // that none of them outlives it.
    record.reset();
    server->ReleaseReentrantMetricsRecordRef("c", labels);
    reader.reset();
    server->RemovePluginMetricManager("c");
}

// Reads like any reader, or, asked to forget, as a reader that tests a held record
// from its start at every read.
struct ForgetfulReader : LogFileReader {
    using LogFileReader::LogFileReader;
    // Dropping what the cut remembers of the held record makes the following read examine its
    // lines from the first one again; without forget this is plain ReadLog.
    bool Read(LogBuffer& buffer, const Event* event, bool forget) {
        if (forget) {
            mCut.ForgetHeld();
        }
        return ReadLog(buffer, event);
    }
};

// A held record is tested only in its new bytes at each read; the blocks must be the
// ones of a reader that tests it from its start every time, for any appends and flushes.
TEST_F(LogFileReaderReadTest, HeldRecordsCutAsWhenScannedWhole) {
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    LogFileReader::sReadBufferSize = 10240;
    const char* const kFormats[] = {"plain", "containerd", "docker"};
    const char* const kPatterns[] = {"start", "end", "start and end"};
    // Three formats times three pattern sets make 9 combinations, each run 12 times. Round 7, for
    // example, has format 7 % 3 = 1 and patterns 7 / 3 % 3 = 2: containerd with start and end.
    for (int round = 0; round < 12 * 9; ++round) {
        const int format = round % 3;
        const int patterns = round / 3 % 3;
        {
            SCOPED_TRACE(std::string(kFormats[format]) + ", " + kPatterns[patterns] + ", round " + std::to_string(round));
            mReaderOptions.InputType = format == 0 ? 0 : 2;
            // Set 0 has a start pattern alone, set 1 an end pattern alone and set 2 both.
            mMultiline.mStartPatternReg = patterns != 1 ? std::make_shared<boost::regex>("S") : nullptr;
            mMultiline.mEndPatternReg = patterns != 0 ? std::make_shared<boost::regex>("E") : nullptr;
            const std::string name = "m" + std::to_string(round) + ".log";
            // The container format is told by the first byte.
            std::string pending = format == 1 ? "T stdout F S\n" : (format == 2 ? "{}\n" : "");
            // Now and then a record longer than a block, forced out in pieces.
            while (pending.size() < (random() % 4 == 0 ? 30000U : 3000U)) {
                pending += MultilineLine(random, format);
            }
            Write(name, "");
            // Both readers follow the same file. They are constructed directly because Read exists
            // just in the derived type.
            ForgetfulReader fresh(mTemp.Path(), name, GetFileDevInode(mTemp.File(name)), ReaderConfig(), Multiline(), Tags());
            ForgetfulReader whole(mTemp.Path(), name, GetFileDevInode(mTemp.File(name)), ReaderConfig(), Multiline(), Tags());
            ForgetfulReader* const readers[] = {&fresh, &whole};
            for (ForgetfulReader* reader : readers) {
                // Ends the first watch by hand, so no first-open search moves either reader away
                // from its initial position.
                reader->SetFirstWatched(false);
                ASSERT_TRUE(reader->UpdateFilePtr());
            }
            for (size_t written = 0; written < pending.size();) {
                // Usually 1 to 60 bytes, often less than a line, so a held record grows over many
                // reads; about one in 64 chunks may be as large as 12000. The added 1 makes sure
                // that the loop advances.
                const size_t chunk = std::min<size_t>(pending.size() - written, 1 + random() % (random() % 64 == 0 ? 12000 : 60));
                Write(name, pending.substr(written, chunk), true);
                written += chunk;
                // Drawn once for both readers, so they are flushed at the same moments. The last
                // chunk always flushes, which brings the final held record into the comparison.
                const bool flush = random() % 16 == 0 || written == pending.size();
                std::vector<Block> blocks[2];
                for (int r = 0; r < 2; ++r) {
                    ForgetfulReader& reader = *readers[r];
                    reader.CheckFileSignatureAndOffset(false);
                    // Each reader needs its own event, as an event names the position of the
                    // reader that made it. With an empty cache there is nothing to flush.
                    std::unique_ptr<Event> event(flush && !reader.GetCache().empty() ? reader.CreateFlushTimeoutEvent()
                                                                                      : nullptr);
                    for (int guard = 0; guard < 1000; ++guard) {
                        LogBuffer buffer;
                        // The second reader forgets before each read and serves as the reference;
                        // the first one keeps what it has already tested.
                        const bool more = reader.Read(buffer, event.get(), r == 1);
                        if (!buffer.text.empty()) {
                            blocks[r].push_back({std::string(buffer.text.data(), buffer.text.size()),
                                                 buffer.readOffset,
                                                 buffer.readLength});
                        }
                        if (!more && buffer.text.empty()) {
                            break;
                        }
                    }
                }
                ASSERT_EQ(blocks[0], blocks[1]) << "after " << written << " bytes";
                // Agreement alone could hide an error shared by both readers, so the text is also
                // compared with the bytes written at that offset.
                for (const Block& block : blocks[0]) {
                    // The file's own bytes, without the line feed that ends the block.
                    std::string bytes = pending.substr(static_cast<size_t>(block.offset), static_cast<size_t>(block.length));
                    if (!bytes.empty() && bytes.back() == '\n') {
                        bytes.pop_back();
                    }
                    ASSERT_EQ(bytes, block.text) << "at " << block.offset;
                }
                // Equal blocks are not enough: a difference in what is held or in the position
                // would surface only in a later chunk, far from its cause.
                ASSERT_EQ(fresh.GetCache(), whole.GetCache()) << "after " << written << " bytes";
                ASSERT_EQ(fresh.GetLastFilePos(), whole.GetLastFilePos());
            }
            DrainBlocked();
        }
    }
    mMultiline.mStartPatternReg = nullptr;
    mMultiline.mEndPatternReg = nullptr;
}

} // namespace
} // namespace ferrow::test
