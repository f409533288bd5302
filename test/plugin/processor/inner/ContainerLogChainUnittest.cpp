// The inner processors as the container standard-output input chains them: line split
// at line feeds, container log parsing, merging of partial lines, then merging of
// multiline records by a start pattern.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger/Logger.h"
#include "plugin/processor/inner/ProcessorMergeMultilineLogNative.h"
#include "plugin/processor/inner/ProcessorParseContainerLogNative.h"
#include "plugin/processor/inner/ProcessorSplitLogStringNative.h"
#include "test/support/AlarmCapture.h"
#include "test/support/BlockGroup.h"
#include "test/support/LogCapture.h"
#include "test/support/ProcessorHarness.h"

namespace ferrow {

namespace {

class ContainerLogChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Drains the alarms left by earlier tests, so the checks for an empty list below see only
        // what this test raised.
        test::TakeAlarms();
        ASSERT_TRUE(mSplit.Init(R"({"SplitChar": 10})"));
        // An empty configuration is accepted, so the parser runs on its defaults.
        ASSERT_TRUE(mParse.Init("{}"));
        ASSERT_TRUE(mFlag.Init(R"({"MergeType": "flag"})"));
        // The raw string still passes through JSON, which turns the double backslash into one, so
        // the pattern in effect is ^\d{4}- and a record begins with four digits and a hyphen.
        ASSERT_TRUE(mRegex.Init(R"({"MergeType": "regex", "Mode": "custom", "StartPattern": "^\\d{4}-"})"));
    }

    // Runs the four stages on one group in place; mark selects the line format, "1" for CRI text
    // and "2" for JSON. The flag merge has to come before the pattern merge: it joins pieces with
    // nothing between them, while the pattern merge puts a line feed between lines. In the other
    // order "\tat com.exa" and "mple.B.run(B.java:20)" would end up with a line feed inside the
    // class name.
    std::vector<std::string> Run(const std::string& block, const char* mark) {
        PipelineEventGroup group = test::MakeBlockGroup(block, 0);
        group.SetMetadata(EventGroupMetaKey::CONTAINER_LOG_FORMAT, mark);
        mSplit.Process(group);
        mParse.Process(group);
        mFlag.Process(group);
        mRegex.Process(group);
        return test::Values(group);
    }

    test::LogCapture mLog{kLogWarning};
    test::ScopedMonitorClock mClock{1700000000};
    test::ProcessorHarness<ProcessorSplitLogStringNative> mSplit;
    test::ProcessorHarness<ProcessorParseContainerLogNative> mParse;
    test::ProcessorHarness<ProcessorMergeMultilineLogNative> mFlag;
    test::ProcessorHarness<ProcessorMergeMultilineLogNative> mRegex;
};

} // namespace

TEST_F(ContainerLogChainTest, CriPiecesAndStackTraces) {
    const std::string block = "2024-05-01T00:00:00Z stdout P 2024-05-01 12:00:00 ERROR boom\n"
                              "2024-05-01T00:00:00Z stdout F , part two\n"
                              "2024-05-01T00:00:01Z stdout F java.lang.IllegalStateException: x\n"
                              "2024-05-01T00:00:01Z stdout F \tat com.example.A.run(A.java:10)\n"
                              "2024-05-01T00:00:01Z stdout P \tat com.exa\n"
                              "2024-05-01T00:00:01Z stdout F mple.B.run(B.java:20)\n"
                              "2024-05-01T00:00:02Z stderr F 2024-05-01 12:00:02 INFO ok\n";
    // Seven lines become five after the flag merge and two after the pattern merge: the four lines
    // from the first date to the second form one record, and the last line starts its own.
    EXPECT_EQ((std::vector<std::string>{"2024-05-01 12:00:00 ERROR boom, part two\n"
                                        "java.lang.IllegalStateException: x\n"
                                        "\tat com.example.A.run(A.java:10)\n"
                                        "\tat com.example.B.run(B.java:20)",
                                        "2024-05-01 12:00:02 INFO ok"}),
              Run(block, "1"));
    EXPECT_TRUE(test::TakeAlarms().empty());
}

TEST_F(ContainerLogChainTest, JsonFileLinesAndStackTraces) {
    const std::string block
        = R"({"log":"2024-05-01 12:00:00 ERROR boom\n","stream":"stdout","time":"2024-05-01T00:00:00Z"})" "\n"
          R"({"log":"java.lang.IllegalStateException: \"x\"\n","stream":"stdout","time":"2024-05-01T00:00:01Z"})" "\n"
          R"({"log":"\tat com.example.A.run(A.java:10)\n","stream":"stdout","time":"2024-05-01T00:00:01Z"})" "\n"
          R"({"log":"2024-05-01 12:00:02 INFO caf\u00e9\n","stream":"stderr","time":"2024-05-01T00:00:02Z"})" "\n";
    EXPECT_EQ((std::vector<std::string>{"2024-05-01 12:00:00 ERROR boom\n"
                                        "java.lang.IllegalStateException: \"x\"\n"
                                        "\tat com.example.A.run(A.java:10)",
                                        "2024-05-01 12:00:02 INFO caf\xC3\xA9"}),
              Run(block, "2"));
    EXPECT_TRUE(test::TakeAlarms().empty());
}

TEST_F(ContainerLogChainTest, PartialRunCutAtAGroupBoundaryStaysTwoEvents) {
    // The reader cuts at complete records, so a run of pieces split over two groups is
    // rare; when it happens, each group's part comes out on its own.
    EXPECT_EQ((std::vector<std::string>{"2024-05-01 part one"}), Run("T stdout P 2024-05-01 part one\n", "1"));
    // The first space after F ends the tag and the second belongs to the text, hence the leading
    // space in the result. The text matches no start pattern and is kept as an unmatched line.
    EXPECT_EQ((std::vector<std::string>{" part two"}), Run("T stdout F  part two\n", "1"));
}

} // namespace ferrow
