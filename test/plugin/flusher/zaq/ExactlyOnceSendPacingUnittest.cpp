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

AnswerPacedLimiter::Memory CapOnly(uint32_t cap) {
    AnswerPacedLimiter::Memory memory;
    memory.cap = cap;
    return memory;
}

TEST(ExactlyOnceSendPacingTest, TheCapsFileReadsBackWhatWasWrittenAndSkipsTheRest) {
    AnswerPacedLimiter::Memory learnt = CapOnly(6);
    learnt.windowStart = AnswerPacedLimiter::Clock::time_point(1700000000123ms);
    learnt.fastest[0] = 3ms;
    learnt.fastest[9] = 150ms;
    const ExactlyOnceSendCaps caps = {{"proj#a", CapOnly(3)}, {"proj#b-c_d.e", CapOnly(15)}, {"proj#f", learnt}};
    EXPECT_EQ(caps, ParseExactlyOnceSendCaps(FormatExactlyOnceSendCaps(caps)));
    EXPECT_EQ("proj#f\t6\t1700000000123\t0:3,9:150\n", FormatExactlyOnceSendCaps({{"proj#f", learnt}}));
    EXPECT_EQ((ExactlyOnceSendCaps{{"proj#f", CapOnly(6)}}), ParseExactlyOnceSendCaps("proj#f\t6\t17\t16:3\n"))
        << "a size class beyond the last: the fastests dropped, the cap kept";
    struct Case {
        const char* name;
        const char* line;
    } refused[] = {
        {"no cap", "proj#a\n"},
        {"a cap of 0", "proj#a\t0\n"},
        {"not a number", "proj#a\t7x\n"},
        {"beyond 32 bits", "proj#a\t4294967296\n"},
        {"no key", "\t3\n"},
        {"a field too many or too few", "proj#a\t3\t17\n"},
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
    dir.Write("exactly_once_send_caps", FormatExactlyOnceSendCaps({{"proj#store", CapOnly(8)}}));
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

    // The next start hears only answers queued behind what this life left: what this
    // life heard tells them for queued.
    SetExactlyOnceSendCapsFile(file);
    const std::shared_ptr<AnswerPacedLimiter> behind = GetExactlyOnceAnswerPacer("proj", "store");
    behind->OnAnswer(2000ms, 1024, now + 2s);
    behind->OnAnswer(2000ms, 1024, now + 2500ms);
    EXPECT_EQ(1U, behind->GetCurrentLimit()) << "not raised by answers as late as each other";
    SetExactlyOnceSendCapsFile("");
}

} // namespace
} // namespace ferrow
