// The log front end's repeat limiter: which warnings it holds back, what it keeps of
// them, and that the counts of several threads add up. It runs threads, so it has an
// executable of its own that the ThreadSanitizer stage runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/Logger.h"
#include "logger/RepeatedWarnings.h"
#include "test/support/FakeClock.h"
#include "test/support/LogCapture.h"

namespace ferrow {

// A warning or an error that keeps coming is written once, then as a count of its level
// every interval; other texts, info lines and texts that stopped coming are not held back.
TEST(RepeatedWarningTest, FirstLineThenACountPerInterval) {
    test::LogCapture log;
    test::FakeClock clock(1000);
    LimitRepeatedWarnings(std::chrono::seconds(60), clock.AsFunction());
    const auto warn = [] { LOG_WARNING(sLogger, ("send data to ZAQ fail", "retry later")); };
    const auto firstLines = [&] {
        return log.Count({"warning\t", "send data to ZAQ fail:retry later"}) - log.Count({"warning\t", "repeated:"});
    };
    const auto counted = [&](const std::string& count) {
        return log.Count({"warning", "send data to ZAQ fail:retry later\trepeated:" + count});
    };

    for (int i = 0; i < 5; ++i) {
        warn();
        LOG_INFO(sLogger, ("info lines are never held back", "x"));
    }
    LOG_WARNING(sLogger, ("send data to ZAQ fail", "another cause"));
    for (int i = 0; i < 2; ++i) {
        LOG_ERROR(sLogger, ("send data to ZAQ fail", "retry later"));
    }
    EXPECT_EQ(1U, firstLines()) << log.All();
    EXPECT_EQ(5U, log.Count({"info lines are never held back"}));
    EXPECT_EQ(1U, log.Count({"warning", "send data to ZAQ fail:another cause"}));
    EXPECT_EQ(1U, log.Count({"error", "send data to ZAQ fail:retry later"})) << "errors are held back too";

    clock.Advance(59999);
    LOG_INFO(sLogger, ("tick", 1));
    EXPECT_EQ(0U, log.Count({"repeated:"})) << "the interval is not over yet";
    clock.Advance(1);
    LOG_INFO(sLogger, ("tick", 2));
    EXPECT_EQ(1U, counted("4 more times in 60 s")) << log.All();
    EXPECT_EQ(1U, log.Count({"error", "send data to ZAQ fail:retry later\trepeated:1 more times in 60 s"}))
        << "an error's count is an error line, which reaches the journal";
    EXPECT_EQ(2U, log.Count({"repeated:"})) << "texts that did not repeat have no count";

    // Still coming: counted again from the last count on, written at exit too.
    warn();
    warn();
    clock.Advance(60000);
    warn();
    EXPECT_EQ(1U, counted("2 more times in 60 s")) << log.All();
    clock.Advance(5000);
    FlushRepeatedWarnings();
    EXPECT_EQ(1U, counted("1 more times in 5 s")) << log.All();
    EXPECT_EQ(1U, firstLines());

    // Quiet for an interval: the next one is a first line again.
    clock.Advance(60000);
    warn();
    EXPECT_EQ(2U, firstLines()) << log.All();
    LimitRepeatedWarnings(std::chrono::milliseconds(0));
}

// What the limiter keeps stays small whatever the texts: of a long text only its first
// KiB, for the count line, and a flood of different texts does not keep a text that
// repeats after it from being counted.
TEST(RepeatedWarningTest, WhatItKeepsIsBoundedAndRepeatsAreStillCounted) {
    test::LogCapture log;
    test::FakeClock clock(1000);
    LimitRepeatedWarnings(std::chrono::seconds(60), clock.AsFunction());

    const std::string longLine = std::string(1024, 'a') + std::string(100 * 1024, 'b');
    for (int i = 0; i < 3; ++i) {
        LOG_WARNING(sLogger, ("unmatched log string", longLine));
    }
    for (int i = 0; i < 5000; ++i) {
        LOG_WARNING(sLogger, ("failed to parse line", i));
    }
    for (int i = 0; i < 10; ++i) {
        LOG_WARNING(sLogger, ("send data to ZAQ fail", "retry later"));
    }
    FlushRepeatedWarnings();
    LimitRepeatedWarnings(std::chrono::milliseconds(0));

    EXPECT_EQ(1U, log.Count({"unmatched log string:" + longLine})) << "the first line in full";
    // The message starts with the tab of its first pair.
    const std::string kept = "\tunmatched log string:" + std::string(1024 - 22, 'a') + "...\trepeated:2 more times";
    size_t longCounts = 0;
    for (const std::string& line : log.Lines()) {
        if (line.find("unmatched log string:") != std::string::npos && line.find("\trepeated:") != std::string::npos) {
            ++longCounts;
            EXPECT_LT(line.size(), 1200U);
            EXPECT_NE(std::string::npos, line.find(kept));
        }
    }
    EXPECT_EQ(1U, longCounts) << log.All();
    EXPECT_EQ(5000U, log.Count({"failed to parse line:"})) << "different texts are all written";
    EXPECT_EQ(1U, log.Count({"send data to ZAQ fail:retry later"}) - log.Count({"retry later\trepeated:"}))
        << "a repeat after the flood is counted: " << log.All();
    EXPECT_EQ(1U, log.Count({"send data to ZAQ fail:retry later\trepeated:9 more times in 0 s"})) << log.All();
}

// Threads that write the same warning at once, across the end of an interval: one first
// line, and the counts hold every other statement.
TEST(RepeatedWarningTest, CountsOfManyThreadsAddUp) {
    test::LogCapture log;
    test::FakeClock clock(1000);
    LimitRepeatedWarnings(std::chrono::seconds(60), clock.AsFunction());
    constexpr int kThreads = 4;
    constexpr int kEach = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&clock, t] {
            for (int i = 0; i < kEach; ++i) {
                LOG_WARNING(sLogger, ("send data to ZAQ fail", "retry later"));
                if (t == 0 && i == kEach / 2) {
                    clock.Advance(60000);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    FlushRepeatedWarnings();
    LimitRepeatedWarnings(std::chrono::milliseconds(0));

    size_t first = 0;
    uint64_t counted = 0;
    const std::regex count("repeated:([0-9]+) more times");
    for (const std::string& line : log.Lines()) {
        std::smatch match;
        if (std::regex_search(line, match, count)) {
            counted += std::stoull(match[1].str());
        } else if (line.find("send data to ZAQ fail:retry later") != std::string::npos) {
            ++first;
        }
    }
    EXPECT_EQ(1U, first) << log.All();
    EXPECT_EQ(uint64_t{kThreads * kEach - 1}, counted) << log.All();
}

// The main loop writes a count that is due although nothing else is logged.
TEST(RepeatedWarningTest, ADueCountIsWrittenWithoutAnotherLine) {
    test::LogCapture log;
    test::FakeClock clock(1000);
    LimitRepeatedWarnings(std::chrono::seconds(60), clock.AsFunction());
    for (int i = 0; i < 3; ++i) {
        LOG_WARNING(sLogger, ("send data to ZAQ fail", "retry later"));
    }
    WriteDueRepeatCounts();
    EXPECT_EQ(0U, log.Count({"repeated:"}));
    clock.Advance(60000);
    WriteDueRepeatCounts();
    EXPECT_EQ(1U, log.Count({"send data to ZAQ fail:retry later\trepeated:2 more times in 60 s"})) << log.All();
    LimitRepeatedWarnings(std::chrono::milliseconds(0));
}

} // namespace ferrow
