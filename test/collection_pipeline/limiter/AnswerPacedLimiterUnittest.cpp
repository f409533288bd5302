#include "collection_pipeline/limiter/AnswerPacedLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace ferrow {
namespace {

using namespace std::chrono_literals;
using PacerTimePoint = AnswerPacedLimiter::Clock::time_point;

const PacerTimePoint kPacerStart = PacerTimePoint(1700000000s);

// One answer: how long after its request it came, when (after the start), and the
// request's bytes.
struct HeardAnswer {
    std::chrono::milliseconds latency;
    std::chrono::milliseconds at;
    uint64_t bytes = 512 * 1024;
};

// `count` answers of `latency`, the first at `from`, one every `every`.
std::vector<HeardAnswer> AnswerRun(int count, std::chrono::milliseconds latency, std::chrono::milliseconds from,
                           std::chrono::milliseconds every = 10ms, uint64_t bytes = 512 * 1024) {
    std::vector<HeardAnswer> answers;
    for (int i = 0; i < count; ++i) {
        answers.push_back({latency, from + every * i, bytes});
    }
    return answers;
}

std::vector<HeardAnswer> JoinAnswers(std::initializer_list<std::vector<HeardAnswer>> parts) {
    std::vector<HeardAnswer> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// What a life before learnt: the fastest answer to a request of 512 KiB, heard `ago`
// before the start.
AnswerPacedLimiter::Memory LearntFastest(std::chrono::milliseconds fastest, std::chrono::seconds ago) {
    AnswerPacedLimiter::Memory memory;
    memory.windowStart = kPacerStart - ago;
    memory.fastest[AnswerPacedLimiter::SizeClassOf(512 * 1024)] = fastest;
    return memory;
}

TEST(AnswerPacedLimiterTest, TheCapFollowsHowLateTheAnswersCome) {
    struct Case {
        const char* name;
        uint32_t initial;
        std::vector<HeardAnswer> answers;
        uint32_t cap;
        AnswerPacedLimiter::Memory learnt = {};
    } cases[] = {
        {"answers that do not queue raise the cap by one a cap's worth", 4,
         AnswerRun(4 + 5 + 6, 100ms, 0ms), 7},
        {"it stops at the maximum", 14, AnswerRun(60, 100ms, 0ms), 15},
        // 15 - 3 at the first, 12 - 3 a round trip (400 ms) later; the ones between tell
        // of the same backlog.
        {"a backlog lowers it by a quarter once a round trip",
         15, JoinAnswers({AnswerRun(1, 150ms, 0ms), AnswerRun(20, 2000ms, 100ms, 25ms)}), 9},
        {"down to one, never below", 15, JoinAnswers({AnswerRun(1, 150ms, 0ms), AnswerRun(40, 3000ms, 100ms, 500ms)}), 1},
        // The fastest answer is 1 s, and 1.4 s is within its half.
        {"a far service that answers every request alike keeps the whole cap", 15,
         JoinAnswers({AnswerRun(1, 1000ms, 0ms), AnswerRun(30, 1400ms, 10ms)}), 15},
        {"after two windows without answers the old fastest is forgotten", 8,
         JoinAnswers({AnswerRun(1, 100ms, 0ms), AnswerRun(8 + 9, 2000ms, 61s)}), 10},
        // A service that works through lines takes longer for a larger request: 30 KiB in
        // 100 ms, 500 KiB in 1.7 s, neither queued.
        {"a larger request that takes longer by its size is not queued", 4,
         JoinAnswers({AnswerRun(4, 100ms, 0ms, 10ms, 30 * 1024), AnswerRun(5, 1700ms, 100ms, 10ms, 500 * 1024)}), 6},
        {"one of the same size that takes longer is", 4,
         JoinAnswers({AnswerRun(4, 100ms, 0ms, 10ms, 30 * 1024), AnswerRun(1, 1700ms, 100ms, 10ms, 30 * 1024)}), 4},
        // A start behind the backlog of the life before: every answer it hears is queued
        // alike, and only what that life learnt tells them from prompt ones.
        {"a start that inherits a backlog lowers the cap at its first answers", 15,
         AnswerRun(6, 2000ms, 0ms, 300ms), 4, LearntFastest(150ms, 5s)},
        {"without what the life before learnt it takes them for prompt and raises it", 12,
         AnswerRun(12, 2000ms, 0ms, 10ms), 13},
        {"what was learnt two windows ago is forgotten", 12, AnswerRun(12, 2000ms, 0ms, 10ms), 13,
         LearntFastest(150ms, 61s)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnswerPacedLimiter limiter("test", 15, c.initial, c.learnt);
        for (const HeardAnswer& heard : c.answers) {
            limiter.OnAnswer(heard.latency, heard.bytes, kPacerStart + heard.at);
        }
        EXPECT_EQ(c.cap, limiter.GetCurrentLimit());
    }
}

TEST(AnswerPacedLimiterTest, TheListenerHearsTheFirstAnswerAndEveryChange) {
    AnswerPacedLimiter limiter("test", 15, 2);
    std::vector<uint32_t> told;
    std::vector<std::chrono::milliseconds> fastest;
    const size_t sizeClass = AnswerPacedLimiter::SizeClassOf(512 * 1024);
    limiter.SetCapListener([&](const AnswerPacedLimiter::Memory& memory) {
        told.push_back(memory.cap);
        fastest.push_back(memory.fastest[sizeClass].value_or(-1ms));
    });
    for (const HeardAnswer& heard : JoinAnswers({AnswerRun(5, 100ms, 0ms), AnswerRun(1, 90ms, 100ms)})) {
        limiter.OnAnswer(heard.latency, heard.bytes, kPacerStart + heard.at);
    }
    // The first answer, then 2 -> 3 at the second, 3 -> 4 at the fifth, a faster one.
    EXPECT_EQ((std::vector<uint32_t>{2, 3, 4, 4}), told);
    EXPECT_EQ((std::vector<std::chrono::milliseconds>{100ms, 100ms, 100ms, 90ms}), fastest);
}

// Whether answers come back unqueued: heard (in this life or by the life before) with
// the cap at its maximum.
TEST(AnswerPacedLimiterTest, AnswersAreUnqueuedOnceHeardWithTheWholeCap) {
    AnswerPacedLimiter fresh("test", 2, 2);
    EXPECT_FALSE(fresh.AnswersUnqueued()) << "none heard";
    fresh.OnAnswer(1000ms, 512 * 1024, kPacerStart);
    EXPECT_TRUE(fresh.AnswersUnqueued());
    fresh.OnAnswer(3000ms, 512 * 1024, kPacerStart + 1s);
    EXPECT_FALSE(fresh.AnswersUnqueued()) << "a queued answer lowered the cap";
    EXPECT_TRUE(AnswerPacedLimiter("test", 15, 15, LearntFastest(1000ms, 10s)).AnswersUnqueued());
    EXPECT_FALSE(AnswerPacedLimiter("test", 15, 7, LearntFastest(1000ms, 10s)).AnswersUnqueued());
}

} // namespace
} // namespace ferrow
