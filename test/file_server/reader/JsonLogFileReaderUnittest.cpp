/*
 * Checks how the JSON reader finds the end of the last complete record in a block and what it
 * writes into the block on the way. LastCompleteRecordEnd returns the number of bytes to keep,
 * sets the count of lines rolled back and turns the line feed that ends a record into a NUL. The
 * tests pass it a writable copy of each block and then compare the result, the count, the bytes
 * and the log.
 */
#include <memory>
#include <string>

#include "file_server/reader/JsonLogFileReader.h"
#include "test/file_server/reader/ReaderFixture.h"

namespace ferrow::test {
namespace {

using namespace std::string_literals;

class JsonLogFileReaderTest : public ReaderFixture {
protected:
    std::unique_ptr<JsonLogFileReader> Reader() {
        return std::make_unique<JsonLogFileReader>(
            mTemp.Path(), "f.json", DevInode(), ReaderConfig(), Multiline(), Tags());
    }
};

// In the case of an object over two lines, the line feed at index 5 lies inside the braces and
// stays, while the one at index 9 ends the object and becomes a NUL. The result is 10, and the
// partial object behind it counts as one line rolled back.
TEST_F(JsonLogFileReaderTest, CutsAfterTheLastObjectAndMarksRecordEnds) {
    struct Case {
        const char* name;
        std::string block;
        // When false, nothing may be held back for a later read, so the expected result is the
        // whole block: the stray brace gives 0 with rollback and all 9 bytes without.
        bool allowRollback;
        int32_t n;
        int32_t rolledBackLines; // the caller starts it at 7
        // Since a NUL separates records, a NUL already in the input must come out as a blank, or
        // it would split its record. Texts holding a NUL need the s suffix, because a plain
        // literal would end at the first one.
        std::string written;     // the block afterwards
        const char* logged;
    } cases[] = {
        {"two objects", "{\"a\":1}\n{\"b\":2}\n", true, 16, 0, "{\"a\":1}\0{\"b\":2}\0"s, nullptr},
        {"an object over two lines, then a partial one",
         "{\"a\":\n 1}\n{\"b\"",
         true,
         10,
         1,
         "{\"a\":\n 1}\0{\"b\""s,
         "find no match, beginIdx:10"},
        {"a brace inside a string", "{\"a\":\"}\"}\n", true, 10, 0, "{\"a\":\"}\"}\0"s, nullptr},
        {"an escaped quote keeps the string open", "{\"a\":\"\\\"}\"}\n", true, 12, 0, "{\"a\":\"\\\"}\"}\0"s, nullptr},
        {"text before an object is a record", "abc\n{\"a\":1}\n", true, 12, 0, "abc\0{\"a\":1}\0"s,
         "invalid json begining:abc"},
        {"a stray brace holds the block", "{\"a\":1}}\n", true, 0, 1, "{\"a\":1}}\n",
         "brace not match, invalid json begining:{\"a\":1}}"},
        {"a stray brace without rollback is split at the line feed", "{\"a\":1}}\n", false, 9, 0, "{\"a\":1}}\0"s,
         "brace count:-1"},
        {"blanks only are one empty record", " \n\t\n", true, 4, 0, " \n\t\0"s, "empty json content, skip from :0"},
        {"two objects on one line are one record", "{\"a\":1} {\"b\":2}\n", true, 16, 0, "{\"a\":1} {\"b\":2}\0"s,
         nullptr},
        {"without rollback inside an object: all, separators written", "x\n{\"a\":1}\n{\"b\":", false, 15, 0,
         "x\0{\"a\":1}\0{\"b\":"s, nullptr},
        {"without rollback a finished object runs to the end", "{\"a\":1}", false, 7, 0, "{\"a\":1}", nullptr},
        {"a NUL in text is a blank: its line stays one record", "a\0b\n{\"a\":1}\n"s, true, 12, 0,
         "a b\0{\"a\":1}\0"s, nullptr},
        {"a NUL in text without rollback", "a\0b\n{\"a\":1}\n"s, false, 12, 0, "a b\0{\"a\":1}\0"s, nullptr},
        {"a NUL in an object", "{\"a\":\"x\0y\"}\n"s, true, 12, 0, "{\"a\":\"x y\"}\0"s, nullptr},
        {"a finished object without its line feed waits", "{\"a\":1}\n{\"b\":2}", true, 8, 1,
         "{\"a\":1}\0{\"b\":2}"s, nullptr},
    };
    auto reader = Reader();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        // The call writes into the block, so it gets a copy and the table stays as it is.
        std::string block = c.block;
        // Starting from 7 shows that the count is set and not added to: rows with nothing rolled
        // back expect 0.
        int32_t rolled = 7;
        EXPECT_EQ(c.n,
                  reader->LastCompleteRecordEnd(block.data(), static_cast<int32_t>(block.size()), rolled, c.allowRollback));
        EXPECT_EQ(c.rolledBackLines, rolled);
        EXPECT_EQ(c.written, block);
        // A null entry makes no claim about the log.
        if (c.logged != nullptr) {
            // Every message but the empty-record one names the reader.
            const bool named = std::string(c.logged).find("empty") == std::string::npos;
            EXPECT_TRUE(named ? mLog.Contains({c.logged, "project:p", "logstore:l", "file:" + mTemp.File("f.json")})
                              : mLog.Contains({c.logged}))
                << mLog.All();
        }
    }
}

// Both blocks are longer than 3000 bytes, well past the limit on what a log message may quote.
TEST_F(JsonLogFileReaderTest, QuotesAtMost1024BytesOfTheBlock) {
    struct Case {
        const char* name;
        std::string block;
        const char* message;
    } cases[] = {
        {"text that is not JSON", std::string(3000, 'x'), "invalid json begining:"},
        {"a stray brace", "{}}" + std::string(3000, 'x') + "\n", "brace not match, invalid json begining:"},
    };
    auto reader = Reader();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mLog.Clear();
        std::string block = c.block;
        int32_t rolled = 0;
        reader->LastCompleteRecordEnd(block.data(), static_cast<int32_t>(block.size()), rolled, true);
        // Taken from the table's block, as the copy may have been changed by the call.
        const std::string quoted = c.block.substr(0, 1024);
        EXPECT_TRUE(mLog.Contains({c.message + quoted}));
        // One byte more must not be found, which proves that the quote stops at 1024 and not
        // somewhere later.
        EXPECT_FALSE(mLog.Contains({c.message + c.block.substr(0, 1025)}));
    }
}

} // namespace
} // namespace ferrow::test
