#include <boost/regex.hpp>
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
    void TearDown() override {
        LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
        ReaderFixture::TearDown();
    }

    std::unique_ptr<CutReader> Reader(BaseLineParse* containerParser = nullptr) {
        auto reader = std::make_unique<CutReader>(mTemp.Path(), "f.log", DevInode(), ReaderConfig(), Multiline(), Tags());
        if (containerParser != nullptr) {
            reader->mLineParsers.push_back(containerParser);
        }
        return reader;
    }

};

// One row of a cut table; the caller's line count starts at 7.
struct CutCase {
    const char* name;
    std::string block;
    int32_t n;
    int32_t rolledBackLines;
    bool allowRollback = true;
};

void ExpectCut(LogFileReader& reader, const CutCase& c) {
    SCOPED_TRACE(c.name);
    std::string block = c.block;
    int32_t rolled = 7;
    EXPECT_EQ(c.n, reader.LastCompleteRecordEnd(block.data(), static_cast<int32_t>(block.size()), rolled, c.allowRollback));
    EXPECT_EQ(c.rolledBackLines, rolled);
}

void ExpectCuts(LogFileReader& reader, std::initializer_list<CutCase> cases) {
    for (const CutCase& c : cases) {
        ExpectCut(reader, c);
    }
}

TEST_F(LogFileReaderCutTest, PlainTextIsCutAfterTheLastLineFeed) {
    auto reader = Reader();
    ExpectCuts(*reader,
               {
                   {"a partial last line waits", "a\nb\nc", 4, 1},
                   {"a terminated block is taken whole", "a\nb\n", 4, 0},
                   {"no line feed holds the whole block", "abc", 0, 1},
                   {"a carriage return is content", "a\r\nb\r\n", 6, 0},
                   {"without rollback the block is taken, the count untouched", "a\nb\nc", 5, 7, false},
                   {"an empty block", "", 0, 7},
               });
    // The text a pattern is tested against keeps the carriage return.
    const std::string crlf = "a\r\nb\r\n";
    EXPECT_EQ("b\r", reader->ParseLineEndingAt(crlf.data(), 6, 5, true).content);
}

TEST_F(LogFileReaderCutTest, MultilinePatternsDecideTheCut) {
    // Backtracking of this kind on a long line exceeds the engine's bounds: it throws.
    const std::string explosive = "(a*)*(b*)*(c*)*(d*)*(e*)*x";
    const std::string longLine(4000, 'a');
    struct Case {
        std::string start;
        std::string end;
        CutCase cut;
    } cases[] = {
        {"", "END", {"end pattern: cut after the terminated match", "a\nEND\nb\n", 6, 1}},
        {"", "END", {"end pattern matching only the unterminated last line holds all", "a\nEND", 0, 2}},
        {"S", "", {"start pattern: the last record waits", "S1\nx\nS2\ny\n", 5, 2}},
        {"S", "", {"start pattern at offset 0 holds the whole block", "S1\nx\n", 0, 2}},
        {"S", "", {"a start match mid-line is no match", "xS\ny\n", 5, 0}},
        {"", "END", {"an end match mid-line is no match", "a END\nb", 6, 1}},
        {"S", "E", {"with both, only the end pattern decides", "S1\nx\nS2\ny\n", 10, 0}},
        {explosive, "", {"a failing expression is no match", longLine + "\n" + longLine + "\nb", 8002, 1}},
    };
    for (const Case& c : cases) {
        mMultiline.mStartPatternReg = c.start.empty() ? nullptr : std::make_shared<boost::regex>(c.start);
        mMultiline.mEndPatternReg = c.end.empty() ? nullptr : std::make_shared<boost::regex>(c.end);
        auto reader = Reader();
        ExpectCut(*reader, c.cut);
    }
}

ParsedLine Raw(const std::string& text) {
    ParsedLine line;
    line.content = text;
    line.lineEnd = static_cast<int32_t>(text.size());
    line.lineCount = 1;
    line.complete = true;
    return line;
}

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
    const auto end = static_cast<int32_t>(block.size() - 1);
    const ParsedLine joined = reader->ParseLineEndingAt(block.data(), static_cast<int32_t>(block.size()), end, false);
    EXPECT_EQ("abcd", joined.content);
    EXPECT_EQ(0, joined.lineBegin);
    EXPECT_EQ(end, joined.lineEnd);
    EXPECT_EQ(2, joined.lineCount);
    EXPECT_TRUE(joined.complete);
    const ParsedLine single = reader->ParseLineEndingAt(block.data(), static_cast<int32_t>(block.size()), end, true);
    EXPECT_EQ("cd", single.content);
    EXPECT_EQ(14, single.lineBegin);
    EXPECT_EQ(1, single.lineCount);

    ExpectCuts(*reader,
               {
        {"a trailing partial line waits", "T stdout F one\nT stdout P par\n", 15, 1},
        {"partial lines only", "T stdout P a\nT stdout P b\nT stdout P c", 0, 3},
        {"an unterminated final piece holds its whole record", "T stdout F x\nT stdout P a\nT stdout F b", 13, 2},
        {"a malformed line waits like a partial one", "T stdout F x\nT bad F y\n", 13, 1},
               });
}

TEST_F(LogFileReaderCutTest, ContainerdBufferFollowsTheReadBufferSize) {
    auto reader = Reader(ContainerdTextParser::Instance());
    LogFileReader::SetReadBufferSize(1 << 21);
    // One record as long as the new largest block, joined from two pieces.
    const std::string half(1 << 20, 'x');
    const std::string block = "T stdout P " + half + "\nT stdout F " + half + "\n";
    const ParsedLine record
        = reader->ParseLineEndingAt(block.data(), static_cast<int32_t>(block.size()), static_cast<int32_t>(block.size() - 1), false);
    EXPECT_EQ(half + half, record.content);
    EXPECT_GE(ContainerdTextParser::Instance()->GetBufferSize(), (1 << 21) + 1);
}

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
        EXPECT_EQ(c.decoded ? c.content : c.line, out.content);
    }
    // The decoded text survives copies and moves of its result.
    ParsedLine out;
    ASSERT_TRUE(DockerJsonFileParser::DecodeJsonLine(Raw(R"({"log":"short","stream":"s","time":"t"})"), out));
    ParsedLine copied = out;
    ParsedLine moved = std::move(out);
    EXPECT_EQ("short", copied.content);
    EXPECT_EQ("short", moved.content);
}

TEST_F(LogFileReaderCutTest, DockerBlocksAreCutAfterTheLastValidLine) {
    const std::string valid = R"({"log":"x\n","stream":"stdout","time":"t"})";
    auto reader = Reader(DockerJsonFileParser::Instance());
    ExpectCuts(*reader,
               {
        {"invalid lines after the last valid one wait", valid + "\nnope\n{\"log\":1}\n", 43, 2},
        {"a partial last line waits", valid + "\n" + valid + "\n{\"lo", 86, 1},
        {"invalid lines only", "a\nb\nc\n", 0, 3},
        {"terminated valid block", valid + "\n", 43, 0},
               });
}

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
        LogFileReader::sReadBufferSize = LogFileReader::kDefaultReadBufferSize;
        mLog.Clear();
        config->SetMaxReadBufferSizeForTest(c.configured);
        LogFileReader::ApplyConfiguredReadBufferSize();
        EXPECT_EQ(c.expected, LogFileReader::sReadBufferSize);
        EXPECT_EQ(c.error, mLog.Contains({"invalid read buffer size"}));
    }
    config->SetMaxReadBufferSizeForTest(std::nullopt);
}

} // namespace
} // namespace ferrow::test
