#include "file_server/reader/BlockEncoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/GbkText.h"

namespace ferrow::test {
namespace {

// The cut decides on the UTF-8 text and counts the lines it keeps back; the position
// moves by the GBK bytes of the lines it sends, which are fewer than their text's.
TEST(GbkBlockTest, LinesKeptBackAreCountedInTheFilesBytes) {
    struct Row {
        const char* name;
        std::string raw;
        std::string text;
        int32_t linesKeptBack;
        int32_t rawEnd;
    };
    const std::string unterminated = kHelloGbk + "\n" + kWorldGbk;
    const std::string unterminatedText = kHelloUtf8 + "\n" + kWorldUtf8;
    const std::vector<Row> rows = {
        {"nothing kept back", unterminated, unterminatedText, 0, 9},
        {"an unterminated last line kept back", unterminated, unterminatedText, 1, 5},
        {"every line kept back", unterminated, unterminatedText, 2, 0},
        {"more lines than the block holds", unterminated, unterminatedText, 3, 9},
        {"a terminated last line kept back", unterminated + "\n", unterminatedText + "\n", 1, 5},
        {"one line", kHelloGbk + "\n", kHelloUtf8 + "\n", 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const GbkBlock block(row.raw.data(), static_cast<int32_t>(row.raw.size()));
        ASSERT_GE(block.Room(), row.text.size());
        std::string text(block.Room() + 2, '\0');
        bool converted = false;
        text.resize(block.WriteText(text.data(), converted));
        EXPECT_TRUE(converted);
        EXPECT_EQ(row.text, text);
        EXPECT_EQ(row.rawEnd, block.RawEndWithout(row.linesKeptBack));
    }
}

} // namespace
} // namespace ferrow::test
