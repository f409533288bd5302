#include "jex/plugin/processor/ProcessorKmsg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <boost/regex.hpp>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"
#include "file_server/reader/LogBuffer.h"
#include "jex/server/device/DeviceInputRunner.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"

namespace ferrow {
namespace {

constexpr int64_t kNow = 1700000000;

// A processor bound to a context, as a pipeline builds it, at the pinned time.
struct BuiltKmsg {
    BuiltKmsg() {
        context.SetConfigName("kmsg-cfg");
        auto plugin = std::make_unique<ProcessorKmsg>();
        plugin->SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
        processor = plugin.get();
        instance = std::make_unique<ProcessorInstance>(std::move(plugin), PluginInstance::PluginMeta{"1"});
        EXPECT_TRUE(instance->Init(Json::Value(), context));
    }
    CollectionPipelineContext context;
    ProcessorKmsg* processor = nullptr;
    std::unique_ptr<ProcessorInstance> instance;
};

PipelineEventGroup RawGroup(const std::vector<std::string>& texts) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (const std::string& text : texts) {
        RawEvent* event = group.AddRawEvent(false);
        event->SetContentNoCopy(group.GetSourceBuffer()->CopyString(text));
        event->SetTimestamp(42);
    }
    return group;
}

// The "content" of every event; each must be a log event holding exactly "content"
// then "__type__" = "kmsg", stamped with the processing time.
std::vector<std::string> ContentLines(const PipelineEventGroup& group) {
    std::vector<std::string> lines;
    for (const auto& event : group.GetEvents()) {
        if (!event.Is<LogEvent>()) {
            ADD_FAILURE() << "not a log event";
            continue;
        }
        const LogEvent& log = event.Cast<LogEvent>();
        std::vector<std::pair<std::string, std::string>> contents;
        for (const auto& [key, value] : log) {
            contents.emplace_back(std::string(key), std::string(value));
        }
        EXPECT_EQ(2U, contents.size());
        if (contents.size() == 2) {
            EXPECT_EQ("content", contents[0].first);
            EXPECT_EQ("__type__", contents[1].first);
            EXPECT_EQ("kmsg", contents[1].second);
            lines.push_back(contents[0].second);
        }
        EXPECT_EQ(kNow, log.GetTimestamp());
        EXPECT_FALSE(log.GetTimestampNanosecond().has_value());
    }
    return lines;
}

// The records as a regular expression finds them, as the reference of the scanner.
// The mended expression: a header begins a line and may carry further fields after
// its flags. The unmended one, kept to show what the mended rows change: a header
// anywhere, flags "-" directly before ";". The end of the last message is spelled out
// as a run of LF, CR and FF before the end of the text: Boost's \\Z does not always
// hold before a final FF after this look-ahead's first alternative.
const char kMendedRecord[]
    = "(?<![^\\n])(\\d+),(\\d+),(\\d+),-(?:,[^;\\n]*)?;(.*?)(?=(?<=\\n)\\d+,\\d+,\\d+,-(?:,[^;\\n]*)?;|[\\n\\r\\f]*\\z)";
const char kUnmendedRecord[] = "(\\d+),(\\d+),(\\d+),-;(.*?)(?=\\d+,\\d+,\\d+,-;|\\Z)";

std::vector<std::string> RegexLines(const std::string& text, const char* expression) {
    const boost::regex record(expression);
    static const boost::regex deviceInfo(" SUBSYSTEM=[^\n]*\n DEVICE=[^\n].*");
    std::vector<std::string> lines;
    for (boost::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it) {
        std::string message = boost::regex_replace((*it)[4].str(), deviceInfo, "");
        if (!message.empty() && message.back() == '\n') {
            message.pop_back();
        }
        lines.push_back(ProcessorKmsg::FormatKmsgLine((*it)[1].str(), (*it)[3].str(), message));
    }
    return lines;
}

TEST(ProcessorKmsgTest, RecordTable) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
        // The lines before the header mends, for the rows they change.
        std::optional<std::vector<std::string>> unmended;
    };
    const std::vector<Case> cases = {
        {"device information removed",
         "6,339,1234567,-;usb 1-1: new device\n SUBSYSTEM=usb\n DEVICE=c189:1\n4,340,2345678,-;eth0: link up\n",
         {"<6> [1.234567] usb 1-1: new device", "<4> [2.345678] eth0: link up"}},
        {"two records", "6,1,2,-;a\n6,2,3,-;b\n", {"<6> [0] a", "<6> [0] b"}},
        {"five digits", "6,1,12345,-;t\n", {"<6> [0] t"}},
        {"six digits", "6,1,123456,-;t\n", {"<6> [.123456] t"}},
        {"seven digits", "6,1,1234567,-;t\n", {"<6> [1.234567] t"}},
        {"SUBSYSTEM alone stays", "6,1,1234567,-;x\n SUBSYSTEM=net\n", {"<6> [1.234567] x\n SUBSYSTEM=net"}},
        {"CR LF kept but on the last record", "6,1,2,-;a\r\n6,2,3,-;b\r\n", {"<6> [0] a\r", "<6> [0] b"}},
        {"flags c alone", "6,1,2,c;a\n", {}},
        {"flags c after a record", "6,1,2,-;a\n6,2,3,c;b\n", {"<6> [0] a\n6,2,3,c;b"}},
        {"flags + after a record", "6,1,2,-;a\n6,2,3,+;b\n", {"<6> [0] a\n6,2,3,+;b"}},
        {"text before the first header", "noise\nmore noise\n6,1,2,-;a\n", {"<6> [0] a"}},
        {"no header", "hello world\n", {}},
        {"empty text", "", {}},
        {"no line feed at the end", "3,7,2000000,-;disk full", {"<3> [2.000000] disk full"}},
        {"line separators at the end", "6,1,2,-;a\n\r\f\n", {"<6> [0] a"}},
        {"sequence number never shown", "6,987654,1,-;m\n", {"<6> [0] m"}},
        {"a header inside a message no longer cuts it",
         "6,1,2,-;msg 1,2,3,-;forged\n",
         {"<6> [0] msg 1,2,3,-;forged"},
         std::vector<std::string>{"<6> [0] msg ", "<1> [0] forged"}},
        {"a header after text on its line is none", "noise 6,1,2,-;a\n", {}, std::vector<std::string>{"<6> [0] a"}},
        {"a caller field", "6,5,7,-,caller=T1;x\n", {"<6> [0] x"}, std::vector<std::string>{}},
        {"a caller field after a record",
         "6,1,2,-;a\n6,5,7,-,caller=T1;x\n",
         {"<6> [0] a", "<6> [0] x"},
         std::vector<std::string>{"<6> [0] a\n6,5,7,-,caller=T1;x"}},
    };
    BuiltKmsg kmsg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineEventGroup group = RawGroup({c.text});
        kmsg.processor->Process(group);
        EXPECT_EQ(c.lines, ContentLines(group));
        EXPECT_EQ(c.lines, RegexLines(c.text, kMendedRecord));
        EXPECT_EQ(c.unmended.value_or(c.lines), RegexLines(c.text, kUnmendedRecord));
    }
}

// Random texts of headers, digits, commas, ";", spaces, CR, LF and words: the scanner
// finds what the mended expression finds.
TEST(ProcessorKmsgTest, ScannerEqualsTheExpression) {
    const std::vector<std::string> pieces = {"6,1,2,-;", "4,22,1234567,-;", "6,5,7,-,caller=T1;", "1,2,3,c;", "1,2,-;",
                                             "0", "12", ",", ";", "-", " ", "\r", "\n", "\n", "msg", " SUBSYSTEM=usb",
                                             " DEVICE=c1", "\f", ",-;", "x y"};
    std::mt19937 random(20261216);
    BuiltKmsg kmsg;
    for (int i = 0; i < 10000; ++i) {
        std::string text;
        const size_t count = random() % 24;
        for (size_t j = 0; j < count; ++j) {
            text += pieces[random() % pieces.size()];
        }
        SCOPED_TRACE(testing::PrintToString(text));
        PipelineEventGroup group = RawGroup({text});
        kmsg.processor->Process(group);
        ASSERT_EQ(RegexLines(text, kMendedRecord), ContentLines(group));
    }
}

TEST(ProcessorKmsgTest, Groups) {
    BuiltKmsg kmsg;
    {
        SCOPED_TRACE("no events");
        PipelineEventGroup group(std::make_shared<SourceBuffer>());
        group.SetTag(std::string("host"), std::string("h1"));
        kmsg.processor->Process(group);
        EXPECT_TRUE(group.GetEvents().empty());
        EXPECT_EQ("h1", group.GetTag("host"));
    }
    {
        SCOPED_TRACE("a log event and raw events: only the records remain");
        PipelineEventGroup group = RawGroup({"6,1,2,-;a\n", "", "4,2,3000000,-;b\n"});
        group.AddLogEvent()->SetContent(std::string("content"), std::string("old"));
        group.SetTag(std::string("host"), std::string("h1"));
        kmsg.processor->Process(group);
        EXPECT_EQ((std::vector<std::string>{"<6> [0] a", "<4> [3.000000] b"}), ContentLines(group));
        EXPECT_EQ("h1", group.GetTag("host"));
    }
}

TEST(ProcessorKmsgTest, FourThreadsShareOneProcessor) {
    BuiltKmsg kmsg;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&kmsg, t] {
            for (int i = 0; i < 50; ++i) {
                const std::string text = "6," + std::to_string(i) + ",1234567,-;thread " + std::to_string(t) + "\n";
                PipelineEventGroup group = RawGroup({text + text});
                kmsg.processor->Process(group);
                const std::string line = "<6> [1.234567] thread " + std::to_string(t);
                EXPECT_EQ((std::vector<std::string>{line, line}), ContentLines(group));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The records of the kernel's own message device, read through the device runner in
// one batch, against the same device read record by record by the test. Other processes
// may log meanwhile, and a full ring drops its oldest records under either reader, so
// records are matched by their priority and time stamp, not by position.
TEST(ProcessorKmsgTest, KernelMessagesOfThisMachine) {
    const int own = ::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) {
        GTEST_SKIP() << "/dev/kmsg is not readable here";
    }
    DeviceInputRunner runner;
    DeviceFileReader reader("/dev/kmsg");
    ASSERT_GE(reader.Open(), 0);
    LogBuffer buffer;
    ASSERT_GT(runner.ReadDeviceFile(reader, buffer), 0);
    // Lines, and their "<priority> [seconds.micros]" heads (several records at boot share one).
    std::set<std::string> expected;
    std::set<std::string> heads;
    char record[8192];
    ssize_t got = 0;
    while ((got = ::read(own, record, sizeof(record))) > 0 || (got < 0 && errno == EPIPE)) {
        if (got < 0) {
            continue; // overwritten records are skipped by the device
        }
        const std::string text(record, static_cast<size_t>(got));
        const size_t semicolon = text.find(';');
        const size_t comma1 = text.find(',');
        const size_t comma2 = text.find(',', comma1 + 1);
        const size_t comma3 = text.find(',', comma2 + 1);
        ASSERT_NE(std::string::npos, semicolon) << text;
        const std::string timestamp = text.substr(comma2 + 1, comma3 - comma2 - 1);
        const std::string firstLine = text.substr(semicolon + 1, text.find('\n', semicolon) - semicolon - 1);
        std::string line = ProcessorKmsg::FormatKmsgLine(text.substr(0, comma1), timestamp, firstLine);
        heads.insert(line.substr(0, line.find(']') + 1));
        expected.insert(std::move(line));
    }
    ::close(own);

    BuiltKmsg kmsg;
    PipelineEventGroup group = runner.GenerateEventGroup(buffer);
    kmsg.processor->Process(group);
    const std::vector<std::string> lines = ContentLines(group);
    ASSERT_FALSE(lines.empty());
    size_t compared = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string line = lines[i].substr(0, lines[i].find('\n'));
        if (heads.count(line.substr(0, line.find(']') + 1)) > 0) {
            EXPECT_EQ(1U, expected.count(line)) << line;
            ++compared;
        }
    }
    // Both readers began at the oldest record the ring held: most records are shared.
    EXPECT_GT(compared, lines.size() / 2);
}

} // namespace
} // namespace ferrow
