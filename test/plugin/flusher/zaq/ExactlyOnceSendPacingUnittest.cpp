// The caps the exactly-once answer pacers reach, kept for the next start.
#include "plugin/flusher/zaq/ExactlyOnceSendPacing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "test/support/TempDir.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;

TEST(ExactlyOnceSendPacingTest, TheCapsFileReadsBackWhatWasWrittenAndSkipsTheRest) {
    const std::map<std::string, uint32_t> caps = {{"proj#a", 3}, {"proj#b-c_d.e", 15}};
    EXPECT_EQ(caps, ParseExactlyOnceSendCaps(FormatExactlyOnceSendCaps(caps)));
    struct Case {
        const char* name;
        const char* line;
    } refused[] = {
        {"no cap", "proj#a\n"},
        {"a cap of 0", "proj#a\t0\n"},
        {"not a number", "proj#a\t7x\n"},
        {"beyond 32 bits", "proj#a\t4294967296\n"},
        {"no key", "\t3\n"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(ParseExactlyOnceSendCaps(c.line).empty());
    }
}

// A start begins at the cap the last life reached; until this life hears an answer the
// file holds half of it, so starts that hear none come down to one request in flight.
TEST(ExactlyOnceSendPacingTest, AStartBeginsWhereTheLastLifeGotTo) {
    test::TempDir dir;
    const std::string file = dir.File("exactly_once_send_caps");
    dir.Write("exactly_once_send_caps", FormatExactlyOnceSendCaps({{"proj#store", 8}}));
    std::vector<uint32_t> starts;
    for (int start = 0; start < 4; ++start) {
        SetExactlyOnceSendCapsFile(file);
        starts.push_back(GetExactlyOnceAnswerPacer("proj", "store")->GetCurrentLimit());
    }
    EXPECT_EQ((std::vector<uint32_t>{8, 4, 2, 1}), starts);

    SetExactlyOnceSendCapsFile(file);
    const std::shared_ptr<AnswerPacedLimiter> pacer = GetExactlyOnceAnswerPacer("proj", "store");
    EXPECT_EQ(1U, pacer->GetCurrentLimit());
    const auto now = std::chrono::system_clock::now();
    pacer->OnAnswer(100ms, 1024, now);
    pacer->OnAnswer(100ms, 1024, now);
    EXPECT_EQ(2U, pacer->GetCurrentLimit());
    SetExactlyOnceSendCapsFile(file);
    EXPECT_EQ(2U, GetExactlyOnceAnswerPacer("proj", "store")->GetCurrentLimit()) << "what it heard is kept";
    EXPECT_EQ(15U, GetExactlyOnceAnswerPacer("proj", "other")->GetCurrentLimit()) << "none kept: the maximum";
    SetExactlyOnceSendCapsFile("");
}

} // namespace
} // namespace ferrow
