// Random texts fed block by block, each held-back tail in front of the next block, as
// the block reading does: the cuts must hand on every complete record once, in order,
// and count exactly the lines they hold back.
#include <boost/regex.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "file_server/reader/ContainerdTextParser.h"
#include "file_server/reader/DockerJsonFileParser.h"
#include "file_server/reader/JsonLogFileReader.h"
#include "test/file_server/reader/ReaderFixture.h"

namespace ferrow::test {
namespace {

constexpr int kTexts = 2000;

// A text and the offsets just after each of its complete records; the text ends with one.
struct Text {
    std::string bytes;
    std::set<size_t> recordEnds;
    void AddRecord(const std::string& record) {
        bytes += record;
        recordEnds.insert(bytes.size());
    }
    void AddFiller(const std::string& filler) { bytes += filler; }
};

std::string Letters(std::mt19937& rng, size_t maxLength, const std::string& alphabet) {
    const size_t length = std::uniform_int_distribution<size_t>(0, maxLength)(rng);
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    }
    return text;
}

bool Chance(std::mt19937& rng, double p) {
    return std::bernoulli_distribution(p)(rng);
}

Text PlainText(std::mt19937& rng, bool crlf) {
    Text text;
    const int lines = std::uniform_int_distribution<int>(1, 30)(rng);
    for (int i = 0; i < lines; ++i) {
        text.AddRecord(Letters(rng, 40, "abc \r\t") + (crlf ? "\r\n" : "\n"));
    }
    return text;
}

Text ContainerdText(std::mt19937& rng) {
    Text text;
    const int records = std::uniform_int_distribution<int>(1, 20)(rng);
    for (int i = 0; i < records; ++i) {
        const std::string prefix = "2024-01-01T00:00:00.000Z " + std::string(Chance(rng, 0.5) ? "stdout" : "stderr");
        const int pieces = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int p = 0; p < pieces; ++p) {
            text.AddFiller(prefix + " P " + Letters(rng, 30, "ab PF") + "\n");
        }
        text.AddRecord(prefix + " F " + Letters(rng, 30, "ab PF") + "\n");
    }
    return text;
}

Text DockerText(std::mt19937& rng) {
    static const std::vector<std::string> kInvalid
        = {"not json", R"({"log":1,"stream":"stdout","time":"t"})", R"({"log":"x","time":"t"})", "{\"log\":", "[]"};
    Text text;
    const int records = std::uniform_int_distribution<int>(1, 20)(rng);
    for (int i = 0; i < records; ++i) {
        while (Chance(rng, 0.3)) {
            // A line that does not decode goes on with the next cut that passes it.
            text.AddRecord(kInvalid[std::uniform_int_distribution<size_t>(0, kInvalid.size() - 1)(rng)] + "\n");
        }
        text.AddRecord(R"({"log":")" + Letters(rng, 30, "ab{} ") + R"(\n","stream":"stdout","time":"t"})" "\n");
    }
    return text;
}

// One JSON value of strings with braces, quotes and escapes, objects nested in objects,
// and line feeds between members.
std::string JsonValue(std::mt19937& rng, int depth) {
    if (depth > 3 || Chance(rng, 0.5)) {
        std::string text = "\"";
        const int parts = std::uniform_int_distribution<int>(0, 5)(rng);
        static const std::vector<std::string> kParts = {"a", "}", "{", "\\\"", "\\\\", "\\n", " "};
        for (int i = 0; i < parts; ++i) {
            text += kParts[std::uniform_int_distribution<size_t>(0, kParts.size() - 1)(rng)];
        }
        return text + "\"";
    }
    std::string text = "{";
    const int members = std::uniform_int_distribution<int>(0, 3)(rng);
    for (int i = 0; i < members; ++i) {
        text += (i > 0 ? "," : "") + std::string(Chance(rng, 0.3) ? "\n" : "") + "\"k\":" + JsonValue(rng, depth + 1);
    }
    return text + "}";
}

Text JsonText(std::mt19937& rng) {
    Text text;
    const int records = std::uniform_int_distribution<int>(1, 15)(rng);
    for (int i = 0; i < records; ++i) {
        std::string object = JsonValue(rng, 0);
        if (object.front() != '{') {
            object = "{\"k\":" + object + "}";
        }
        text.AddRecord(object + "\n");
    }
    return text;
}

int32_t HeldLines(const std::string& held) {
    const auto feeds = static_cast<int32_t>(std::count(held.begin(), held.end(), '\n'));
    return feeds + (!held.empty() && held.back() != '\n' ? 1 : 0);
}

// Feeds `text` in random blocks and checks every cut; `nulEnds` for the JSON reader,
// which writes NUL over the byte ending each record.
void FeedInBlocks(LogFileReader& reader, const Text& text, std::mt19937& rng, bool nulEnds) {
    size_t held = 0; // the first text byte not yet handed on
    size_t read = 0; // the first text byte not yet read
    std::string handedOn;
    while (held < text.bytes.size()) {
        read = std::uniform_int_distribution<size_t>(read + 1, text.bytes.size())(rng);
        std::string block = text.bytes.substr(held, read - held);
        const auto size = static_cast<int32_t>(block.size());
        int32_t rolled = 0;
        const int32_t n = reader.LastCompleteRecordEnd(block.data(), size, rolled, true);
        SCOPED_TRACE("block [" + std::to_string(held) + ", " + std::to_string(read) + "): " + text.bytes.substr(held, read - held));
        ASSERT_GE(n, 0);
        ASSERT_LE(n, size);
        if (n > 0) {
            ASSERT_TRUE(text.recordEnds.count(held + static_cast<size_t>(n)) == 1)
                << "cut inside a record at " << held + n << " of block [" << held << ", " << read << ")";
        }
        // A block of one empty line is the one that waits without counting it.
        if (block != "\n") {
            ASSERT_EQ(HeldLines(block.substr(static_cast<size_t>(n))), rolled) << "block [" << held << ", " << read << ")";
        }
        std::string taken = block.substr(0, static_cast<size_t>(n));
        if (nulEnds) {
            for (size_t i = 0; i < taken.size(); ++i) {
                const bool recordEnd = text.recordEnds.count(held + i + 1) == 1;
                ASSERT_EQ(recordEnd, taken[i] == '\0') << "at " << held + i;
                if (recordEnd) {
                    taken[i] = '\n';
                }
            }
        }
        handedOn += taken;
        held += static_cast<size_t>(n);
        // One empty line alone is never cut (a forced read hands it on); anything else
        // at the end of the text must go.
        if (read == text.bytes.size() && n == 0 && block == "\n") {
            handedOn += block;
            break;
        }
        if (read == text.bytes.size() && n == 0) {
            FAIL() << "the whole rest of the text is held back from " << held;
        }
    }
    EXPECT_EQ(text.bytes, handedOn);
}

// Hands each cut what the last one learnt about the bytes it held back, when the block
// begins with them, as the block read hands it the cache.
struct RememberingReader : CutReader {
    using CutReader::CutReader;
    int32_t LastCompleteRecordEnd(char* buffer, int32_t size, int32_t& rolledBackLines, bool allowRollback) override {
        const bool continues = !mHeld.empty() && static_cast<size_t>(size) > mHeld.size()
            && std::memcmp(buffer, mHeld.data(), mHeld.size()) == 0;
        mCut.StartBlock(continues ? mHeldFront : RecordCut::ScannedFront{});
        const int32_t n = CutReader::LastCompleteRecordEnd(buffer, size, rolledBackLines, allowRollback);
        mCut.EndBlock();
        mHeld.assign(buffer + n, static_cast<size_t>(size - n));
        mHeldFront = mCut.Learnt();
        return n;
    }
    std::string mHeld;
    RecordCut::ScannedFront mHeldFront;
};

class RecordCutPropertyTest : public ReaderFixture {
protected:
    void SetUp() override {
        ReaderFixture::SetUp();
        mSeed = std::random_device{}();
        std::cout << "property seed " << mSeed << std::endl;
        RecordProperty("seed", std::to_string(mSeed));
    }
    std::unique_ptr<CutReader> Reader(BaseLineParse* containerParser = nullptr) {
        auto reader = std::make_unique<CutReader>(mTemp.Path(), "f.log", DevInode(), ReaderConfig(), Multiline(), Tags());
        if (containerParser != nullptr) {
            reader->mLineParsers.push_back(containerParser);
        }
        return reader;
    }
    template <typename Generate>
    void Run(LogFileReader& reader, Generate generate, bool nulEnds = false) {
        std::mt19937 rng(mSeed);
        SCOPED_TRACE("seed " + std::to_string(mSeed));
        for (int i = 0; i < kTexts && !HasFatalFailure(); ++i) {
            FeedInBlocks(reader, generate(rng), rng, nulEnds);
        }
    }

    uint32_t mSeed = 0;
};

TEST_F(RecordCutPropertyTest, PlainAndCrlfLines) {
    auto reader = Reader();
    Run(*reader, [](std::mt19937& rng) { return PlainText(rng, Chance(rng, 0.5)); });
}

TEST_F(RecordCutPropertyTest, ContainerdPartialAndFinalLines) {
    auto reader = Reader(ContainerdTextParser::Instance());
    Run(*reader, ContainerdText);
}

TEST_F(RecordCutPropertyTest, DockerLinesAmongInvalidOnes) {
    auto reader = Reader(DockerJsonFileParser::Instance());
    Run(*reader, DockerText);
}

TEST_F(RecordCutPropertyTest, JsonObjectsOverSeveralLines) {
    JsonLogFileReader reader(mTemp.Path(), "f.json", DevInode(), ReaderConfig(), Multiline(), Tags());
    Run(reader, JsonText, true);
}

// A multiline cut that skips the front the last cut tested gives the cut and the held
// line count of one that walks the whole block.
TEST_F(RecordCutPropertyTest, MultilineCutsOverAHeldFrontAsOverTheWholeBlock) {
    std::mt19937 rng(mSeed);
    SCOPED_TRACE("seed " + std::to_string(mSeed));
    BaseLineParse* const parsers[] = {nullptr, ContainerdTextParser::Instance(), DockerJsonFileParser::Instance()};
    for (int round = 0; round < 270 && !HasFatalFailure(); ++round) {
        const int format = round % 3;
        const int patterns = round / 3 % 3;
        SCOPED_TRACE("format " + std::to_string(format) + ", patterns " + std::to_string(patterns));
        mMultiline.mStartPatternReg = patterns != 1 ? std::make_shared<boost::regex>("S") : nullptr;
        mMultiline.mEndPatternReg = patterns != 0 ? std::make_shared<boost::regex>("E") : nullptr;
        RememberingReader remembering(mTemp.Path(), "f.log", DevInode(), ReaderConfig(), Multiline(), Tags());
        auto whole = Reader(parsers[format]);
        if (parsers[format] != nullptr) {
            remembering.mLineParsers.push_back(parsers[format]);
        }
        std::string text;
        while (text.size() < 2000) {
            text += MultilineLine(rng, format);
        }
        for (size_t held = 0, read = 0; read < text.size();) {
            read = std::uniform_int_distribution<size_t>(read + 1, std::min(text.size(), read + 80))(rng);
            std::string block = text.substr(held, read - held);
            std::string copy = block;
            const auto size = static_cast<int32_t>(block.size());
            int32_t rolled = 0;
            int32_t wholeRolled = 0;
            const int32_t n = remembering.LastCompleteRecordEnd(block.data(), size, rolled, true);
            ASSERT_EQ(whole->LastCompleteRecordEnd(copy.data(), size, wholeRolled, true), n)
                << "block [" << held << ", " << read << ")";
            ASSERT_EQ(wholeRolled, rolled) << "block [" << held << ", " << read << ")";
            held += static_cast<size_t>(n);
        }
    }
    mMultiline.mStartPatternReg = nullptr;
    mMultiline.mEndPatternReg = nullptr;
}

} // namespace
} // namespace ferrow::test
