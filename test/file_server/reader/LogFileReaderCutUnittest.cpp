/*
 * Covers the steps that turn a raw block into lines and records: finding a line from its end,
 * splitting containerd lines, decoding docker JSON lines, cutting at a character boundary and
 * taking over the configured read buffer size. Container parsers are tried alone on single lines
 * built by Raw, and the containerd one also inside a reader, where partial lines are joined. The
 * read buffer size is a static of LogFileReader, so the fixture puts it back after each test.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "file_server/reader/ContainerdTextParser.h"
#include "file_server/reader/DockerJsonFileParser.h"
#include "file_server/reader/RawTextParser.h"
#include "test/file_server/reader/ReaderFixture.h"

namespace ferrow::test {
namespace {

class LogFileReaderCutTest : public ReaderFixture {
protected:
    // Without this reset, a size set by one test would carry over to the readers of the next.
    void TearDown() override {
        LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
        ReaderFixture::TearDown();
    }

    // With a parser given, it is added behind the line parsers the reader already has; with null,
    // the reader stays as constructed. The parsers passed here come from Instance(), and the
    // fixture never frees them.
    std::unique_ptr<CutReader> Reader(BaseLineParse* containerParser = nullptr) {
        auto reader = std::make_unique<CutReader>(mTemp.Path(), "f.log", DevInode(), ReaderConfig(), Multiline(), Tags());
        if (containerParser != nullptr) {
            reader->mLineParsers.push_back(containerParser);
        }
        return reader;
    }

};

TEST_F(LogFileReaderCutTest, ThePatternsSeeALineWithItsCarriageReturn) {
    auto reader = Reader();
    const std::string crlf = "a\r\nb\r\n";
    // Index 5 is the final line feed of the 6 bytes. The line before it runs from index 3 to 4, so
    // its carriage return is part of the content.
    EXPECT_EQ("b\r", reader->ParseLineEndingAt(crlf.data(), 6, 5, true).content);
}

// Presents the text as one complete line, the form in which the container parsers receive their
// input. As complete starts out true, a false in a result must have been set by the parser.
ParsedLine Raw(const std::string& text) {
    ParsedLine line;
    line.content = text;
    line.lineEnd = static_cast<int32_t>(text.size());
    line.lineCount = 1;
    line.complete = true;
    return line;
}

// A line is time, stream, tag and text. Tag P marks a partial piece, F a final one. A line without
// a tag after its stream is kept as complete text, but an unknown stream or an F without a space
// behind it yields an incomplete line: "T stdout Fx" gives "Fx".
TEST(ContainerdTextParserTest, SplitLineFieldsReadsStreamAndTag) {
    struct Case {
        const char* name;
        std::string line;
        bool complete;
        std::string content;
    } cases[] = {
        {"final piece", "T stdout F one", true, "one"},
        {"partial piece", "T stdout P par", false, "par"},
        {"stream of five bytes", "T other F x", false, "T other F x"},
        {"tag not followed by a space", "T stdout Fx", false, "Fx"},
        {"no tag", "T stdout hello", true, "hello"},
        {"no space", "Tstdout", true, "Tstdout"},
        {"one space", "T stdout", true, "T stdout"},
        {"nothing after the second space", "T stderr ", true, ""},
        {"empty line", "", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedLine fields = ContainerdTextParser::SplitLineFields(Raw(c.line));
        EXPECT_EQ(c.complete, fields.complete);
        EXPECT_EQ(c.content, fields.content);
    }
}

TEST_F(LogFileReaderCutTest, ContainerdRecordsJoinPartialLines) {
    auto reader = Reader(ContainerdTextParser::Instance());
    const std::string block = "T stdout P ab\nT stdout F cd\n";
    // The call wants the index of the line feed that ends the line: 27 in this block of 28 bytes.
    const auto end = static_cast<int32_t>(block.size() - 1);
    // With false as the last argument, the parser goes back over the partial lines before the
    // final one, so the record begins at 0 and counts two lines.
    const ParsedLine joined = reader->ParseLineEndingAt(block.data(), static_cast<int32_t>(block.size()), end, false);
    EXPECT_EQ("abcd", joined.content);
    EXPECT_EQ(0, joined.lineBegin);
    EXPECT_EQ(end, joined.lineEnd);
    EXPECT_EQ(2, joined.lineCount);
    EXPECT_TRUE(joined.complete);
    // With true, only the last line is read. It begins at 14, behind the 13 bytes and the line
    // feed of the first.
    const ParsedLine single = reader->ParseLineEndingAt(block.data(), static_cast<int32_t>(block.size()), end, true);
    EXPECT_EQ("cd", single.content);
    EXPECT_EQ(14, single.lineBegin);
    EXPECT_EQ(1, single.lineCount);
}

TEST_F(LogFileReaderCutTest, ContainerdBufferFollowsTheReadBufferSize) {
    auto reader = Reader(ContainerdTextParser::Instance());
    // Set after the reader was made, so the parser's buffer must follow a later change. The two
    // halves of 1048576 bytes join to 2097152, exactly the new size.
    LogFileReader::SetReadBufferSize(1 << 21);
    // One record as long as the new largest block, joined from two pieces.
    const std::string half(1 << 20, 'x');
    const std::string block = "T stdout P " + half + "\nT stdout F " + half + "\n";
    const ParsedLine record
        = reader->ParseLineEndingAt(block.data(), static_cast<int32_t>(block.size()), static_cast<int32_t>(block.size() - 1), false);
    EXPECT_EQ(half + half, record.content);
    // The buffer has to hold the joined text and at least one byte more.
    EXPECT_GE(ContainerdTextParser::Instance()->GetBufferSize(), (1 << 21) + 1);
}

// The members log, stream and time must all be present and be strings, and nothing but blanks may
// follow the object. One line feed at the end of log is dropped from the content.
TEST(DockerJsonFileParserTest, DecodeJsonLineNeedsThreeStringMembers) {
    struct Case {
        const char* name;
        std::string line;
        bool decoded;
        std::string content;
    } cases[] = {
        {"complete line without its line feed", R"({"log":"x\n","stream":"stdout","time":"t"})", true, "x"},
        {"missing stream", R"({"log":"x","time":"t"})", false, ""},
        {"log as a number", R"({"log":1,"stream":"stdout","time":"t"})", false, ""},
        {"not JSON", "plain text", false, ""},
        {"trailing garbage", R"({"log":"x","stream":"stdout","time":"t"} z)", false, ""},
        {"trailing blanks", "{\"log\":\"x\",\"stream\":\"stdout\",\"time\":\"t\"} \t", true, "x"},
        {"byte order mark skipped", "\xEF\xBB\xBF{\"log\":\"b\",\"stream\":\"stdout\",\"time\":\"t\"}", true, "b"},
        {"first member of a name counts", R"({"log":"one","log":"two","stream":"s","time":"t"})", true, "one"},
        {"array root", R"(["log","stream","time"])", false, ""},
        {"empty line", "", false, ""},
        {"an escaped NUL ends the text", R"({"log":"a\u0000b","stream":"s","time":"t"})", true, "a"},
        {"nested members passed over", R"({"x":{"log":1,"y":[{"stream":2}]},"log":"n","stream":"s","time":"t"})",
         true, "n"},
        // Refused before the parse could reach the end of the thread's stack.
        {"nesting deeper than any stack", R"({"log":"x","stream":"s","time":"t","x":)" + std::string(1000000, '['),
         false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedLine out;
        EXPECT_EQ(c.decoded, DockerJsonFileParser::DecodeJsonLine(Raw(c.line), out));
        EXPECT_EQ(c.decoded, out.complete);
        // On failure the result still carries the whole undecoded line, marked incomplete, so the
        // caller loses no text.
        EXPECT_EQ(c.decoded ? c.content : c.line, out.content);
    }
    // The decoded text survives copies and moves of its result.
    ParsedLine out;
    // The input string is a temporary that is gone after this statement, so the checks below pass
    // only if the decoded text does not depend on it.
    ASSERT_TRUE(DockerJsonFileParser::DecodeJsonLine(Raw(R"({"log":"short","stream":"s","time":"t"})"), out));
    ParsedLine copied = out;
    ParsedLine moved = std::move(out);
    EXPECT_EQ("short", copied.content);
    EXPECT_EQ("short", moved.content);
}

// The result is the number of bytes to keep. In "ab\xE4\xB8" the lead byte E4 announces three
// bytes and only two are there, so 2 are kept. GBK counts the high bytes at the end: three are a
// pair and a half, and the last is cut. Where cutting would leave nothing, as with a lone high
// byte or continuation bytes only, the block is kept whole, and so is one that ends in a line
// feed.
TEST_F(LogFileReaderCutTest, AlignToCharBoundaryKeepsWholeCharacters) {
    struct Case {
        const char* name;
        FileReaderOptions::Encoding encoding;
        std::string block;
        int32_t expected;
    } cases[] = {
        {"utf-8 two bytes of a three-byte character", FileReaderOptions::Encoding::UTF8, "ab\xE4\xB8", 2},
        {"utf-8 complete three-byte character", FileReaderOptions::Encoding::UTF8, "ab\xE4\xB8\xAD", 5},
        {"utf-8 complete four-byte character", FileReaderOptions::Encoding::UTF8, "a\xF0\x9F\x98\x80", 5},
        {"utf-8 lead byte alone", FileReaderOptions::Encoding::UTF8, "a\xC3", 1},
        {"utf-8 continuation bytes only", FileReaderOptions::Encoding::UTF8, "\x80\x80\x80", 3},
        {"utf-8 ascii end", FileReaderOptions::Encoding::UTF8, "abc", 3},
        {"gbk three high bytes after ascii", FileReaderOptions::Encoding::GBK, "a\xB0\xA1\xB0", 3},
        {"gbk two high bytes after ascii", FileReaderOptions::Encoding::GBK, "a\xB0\xA1", 3},
        {"gbk one high byte alone", FileReaderOptions::Encoding::GBK, "\xB0", 1},
        {"gbk ascii end", FileReaderOptions::Encoding::GBK, "\xB0\xA1z", 3},
        {"final line feed", FileReaderOptions::Encoding::UTF8, "a\xE4\n", 3},
        {"gbk final line feed", FileReaderOptions::Encoding::GBK, "a\xB0\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mReaderOptions.FileEncoding = static_cast<int32_t>(c.encoding);
        auto reader = Reader();
        EXPECT_EQ(c.expected, reader->AlignToCharBoundary(c.block.data(), static_cast<int32_t>(c.block.size())));
    }
}

// The limits 10240 and 1073741824 are themselves accepted. One below or above leaves the default
// and logs an error, while a missing key leaves it silently.
TEST_F(LogFileReaderCutTest, ReadBufferSizeIsHandedOverFromTheAgentConfiguration) {
    struct Case {
        const char* name;
        std::optional<int32_t> configured;
        int64_t expected;
        bool error;
    } cases[] = {
        {"taken", 65536, 65536, false},
        {"smallest", 10240, 10240, false},
        {"largest", 1073741824, 1073741824, false},
        {"too small", 10239, LogFileReader::kDefaultReadBufferSize, true},
        {"too large", 1073741825, LogFileReader::kDefaultReadBufferSize, true},
        {"no key", std::nullopt, LogFileReader::kDefaultReadBufferSize, false},
    };
    AppConfig* config = AppConfig::GetInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row from the default; otherwise the row "too small" would still find the
        // 1073741824 taken by the row before it.
        LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
        mLog.Clear();
        config->SetMaxReadBufferSizeForTest(c.configured);
        LogFileReader::ApplyConfiguredReadBufferSize();
        EXPECT_EQ(c.expected, LogFileReader::sReadBufferSize);
        EXPECT_EQ(c.error, mLog.Contains({"invalid read buffer size"}));
    }
    // The configuration is a singleton that outlives this test, and TearDown resets only the
    // reader's size, so the configured value is cleared here.
    config->SetMaxReadBufferSizeForTest(std::nullopt);
}

} // namespace
} // namespace ferrow::test
