/*
 * Checks the GBK to UTF-8 converter, which takes a block of text plus the position of the last
 * byte of each piece and converts piece by piece. Callers first ask for the room with a null
 * output buffer and then convert into a buffer one byte larger. A piece that cannot be converted
 * is copied as it was, logged and counted in an alarm, while the pieces around it still convert.
 * The helpers here follow that two-call order, and the tests compare text, log lines and alarms.
 */
#include "common/EncodingConverter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"

namespace ferrow {

using test::LogCapture;
using test::RaisedAlarm;
using test::TakeAlarms;

namespace {
// "你好", "世界" and "€" in GBK and in UTF-8.
const std::string kHelloGbk = "\xc4\xe3\xba\xc3";
const std::string kHelloUtf8 = "\xe4\xbd\xa0\xe5\xa5\xbd";
const std::string kWorldGbk = "\xca\xc0\xbd\xe7";
const std::string kWorldUtf8 = "\xe4\xb8\x96\xe7\x95\x8c";
const std::string kEuroGbk = "\x80";
const std::string kEuroUtf8 = "\xe2\x82\xac";

// Gives the index of each line feed, so text after the last one gets no position: "ab\ncd" yields
// {2}.
std::vector<int64_t> LineEnds(const std::string& text) {
    std::vector<int64_t> ends;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ends.push_back(static_cast<int64_t>(i));
        }
    }
    return ends;
}

// Converts into a buffer of exactly the room the converter asks for, as the readers
// allocate it, so a write past it is a heap overflow.
std::string Convert(const std::string& gbk, const std::vector<int64_t>& ends, size_t* rest = nullptr) {
    EncodingConverter* converter = EncodingConverter::GetInstance();
    size_t length = gbk.size();
    // The sizing call answers twice the input length and leaves length alone; the added byte is
    // the least the second call accepts.
    size_t room = converter->ConvertGbk2Utf8(gbk.data(), &length, nullptr, 0, ends) + 1;
    std::unique_ptr<char[]> out(new char[room]);
    size_t written = converter->ConvertGbk2Utf8(gbk.data(), &length, out.get(), room, ends);
    // The converting call updates length, and the caller can ask to see what it left there.
    if (rest != nullptr) {
        *rest = length;
    }
    return std::string(out.get(), written);
}
} // namespace

// Ten input bytes ask for 20, and the real call then needs 21. A buffer that is too small is
// refused silently and left untouched, while an empty or null input also returns 0 but logs a
// line.
TEST(EncodingConverterTest, SizingCallsAndRefusals) {
    EncodingConverter* converter = EncodingConverter::GetInstance();
    const std::string input = "0123456789";
    const std::vector<int64_t> ends = {9};
    LogCapture log;
    size_t length = input.size();
    EXPECT_EQ(20U, converter->ConvertGbk2Utf8(input.data(), &length, nullptr, 0, ends));
    EXPECT_EQ(10U, length);

    std::string out(20, '#');
    EXPECT_EQ(0U, converter->ConvertGbk2Utf8(input.data(), &length, out.data(), out.size(), ends))
        << "one byte short of twice the input plus one";
    EXPECT_EQ(std::string(20, '#'), out);
    EXPECT_TRUE(log.Lines().empty()) << log.All();

    size_t zero = 0;
    EXPECT_EQ(0U, converter->ConvertGbk2Utf8(input.data(), &zero, out.data(), out.size(), ends));
    EXPECT_EQ(0U, converter->ConvertGbk2Utf8(nullptr, &length, out.data(), out.size(), ends));
    EXPECT_EQ(2U, log.Lines().size());
    EXPECT_TRUE(log.Contains({"invalid iconv descriptor fail or invalid buffer pointer, cd:"})) << log.All();
}

TEST(EncodingConverterTest, ConvertsLineByLine) {
    // Positions are inclusive, so in the block of two four-byte words joined by a line feed, {4,
    // 8} ends the first piece on the line feed and the second on the last byte. String literals
    // are split after some hex escapes because a following letter such as b would be read as
    // another hex digit.
    struct Case {
        const char* name;
        std::string gbk;
        std::vector<int64_t> ends; // empty: one entry per line feed
        std::string utf8;
    } cases[] = {
        {"ASCII unchanged", "plain ascii line\nsecond\n", {}, "plain ascii line\nsecond\n"},
        {"Chinese lines", kHelloGbk + "\n" + kWorldGbk + "\n", {}, kHelloUtf8 + "\n" + kWorldUtf8 + "\n"},
        {"no positions convert nothing", kHelloGbk + "\n", {-1}, ""},
        {"list led by -1 as the readers build it", kHelloGbk + "\n" + "x\n", {-1, 4, 6}, kHelloUtf8 + "\nx\n"},
        {"bytes after the last position stay out", kHelloGbk + "\nrest", {4}, kHelloUtf8 + "\n"},
        {"last position is the block's last byte", kHelloGbk + "\n" + kWorldGbk, {4, 8},
         kHelloUtf8 + "\n" + kWorldUtf8},
        {"position past the block is cut at its end", "ab\ncd", {2, 100}, "ab\ncd"},
        {"trail byte in the ASCII range", "a\x81\x40" "b\n", {}, "a\xe4\xb8\x82" "b\n"},
        {"pieces that do not end at line feeds", "ab" + kHelloGbk + kWorldGbk, {1, 5, 9},
         "ab" + kHelloUtf8 + kWorldUtf8},
        {"one-byte euro grows to three", kEuroGbk + kEuroGbk + "\n" + std::string(20, 'a') + "\n", {},
         kEuroUtf8 + kEuroUtf8 + "\n" + std::string(20, 'a') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // An empty list in the table means the positions come from LineEnds(); the case that wants
        // no usable position passes {-1} instead.
        EXPECT_EQ(c.utf8, Convert(c.gbk, c.ends.empty() ? LineEnds(c.gbk) : c.ends));
        EXPECT_TRUE(log.Lines().empty()) << log.All();
        EXPECT_TRUE(TakeAlarms().empty());
    }
}

TEST(EncodingConverterTest, InvalidLinePassesUnchanged) {
    const std::string middle = "bad \xff\xfe line\n";
    const std::string gbk = kHelloGbk + "\n" + middle + kWorldGbk + "\n";
    LogCapture log;
    // Starts at a value the conversion cannot leave by accident, so the 0 below proves that length
    // was written.
    size_t rest = 99;
    EXPECT_EQ(kHelloUtf8 + "\n" + middle + kWorldUtf8 + "\n", Convert(gbk, LineEnds(gbk), &rest));
    EXPECT_EQ(0U, rest) << "the last line converted";
    ASSERT_EQ(1U, log.Lines().size()) << log.All();
    EXPECT_TRUE(log.Contains({"convert GBK to UTF8 fail, errno:"})) << log.All();
    const std::vector<RaisedAlarm> expected = {{"ENCODING_CONVERT_ALARM", "convert GBK to UTF8 fail", "", "", "", "", 1}};
    EXPECT_EQ(expected, TakeAlarms());

    // A line cut inside a character fails alone; the next line still converts.
    const std::string cut = "x" + kHelloGbk.substr(0, 1) + "\n" + kWorldGbk + "\n";
    log.Clear();
    // Position 1 ends a piece right after the lone lead byte, so the character is incomplete
    // there. The line feed at 2 is a piece of its own, and bytes 3 to 7 convert normally.
    EXPECT_EQ(cut.substr(0, 3) + kWorldUtf8 + "\n", Convert(cut, {1, 2, 7}));
    EXPECT_EQ(1U, log.Lines().size()) << log.All();
    EXPECT_EQ(1U, TakeAlarms().size());
}

TEST(EncodingConverterTest, GrowthNeverOverrunsTheBuffer) {
    // 100 euro signs need 300 bytes, all the room of a 150-byte block; the invalid
    // line after them must still fit unconverted, so the first line passes as it was.
    const std::string gbk = std::string(99, '\x80') + "\n" + std::string(49, '\xff') + "\n";
    LogCapture log;
    // The block has 150 bytes and its buffer 301. Converted, the first line would take 99 * 3 + 1
    // = 298 bytes and leave 3, too few for the 50 bytes of the second line.
    EXPECT_EQ(gbk, Convert(gbk, LineEnds(gbk)));
    EXPECT_EQ(2U, log.Lines().size()) << log.All();
    std::vector<RaisedAlarm> alarms = TakeAlarms();
    ASSERT_EQ(1U, alarms.size());
    // Both lines log on their own, but their alarms are merged into one entry with a count.
    EXPECT_EQ(2, alarms[0].count);
}

// Both threads go through the one shared converter. An iconv descriptor carries conversion state,
// so unguarded concurrent use could mix up the output.
TEST(EncodingConverterTest, TwoThreadsConvertAtOnce) {
    const std::string gbk = kHelloGbk + "\nascii\n" + kWorldGbk + "\n";
    const std::string utf8 = kHelloUtf8 + "\nascii\n" + kWorldUtf8 + "\n";
    const std::vector<int64_t> ends = LineEnds(gbk);
    // Each thread counts into its own variable, which is read only after join(), so the counters
    // need no lock.
    auto work = [&](int* mismatches) {
        for (int i = 0; i < 200; ++i) {
            if (Convert(gbk, ends) != utf8) {
                ++*mismatches;
            }
        }
    };
    int mismatches1 = 0;
    int mismatches2 = 0;
    std::thread t1(work, &mismatches1);
    std::thread t2(work, &mismatches2);
    t1.join();
    t2.join();
    EXPECT_EQ(0, mismatches1);
    EXPECT_EQ(0, mismatches2);
}

} // namespace ferrow
