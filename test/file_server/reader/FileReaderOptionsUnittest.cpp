/*
 * Pins the flags behind the reader options, the defaults they give and how Init treats each
 * configuration key. Options take their defaults from the flags when they are constructed; Init
 * then overrides them from JSON. A bad value either makes Init fail or leaves the default in
 * place, and raises an alarm in both cases. The table test therefore compares the return value,
 * the fields, the exact alarm texts and, on failure, the log.
 */
#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/reader/FileReaderOptions.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FlagTable.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"

namespace ferrow::test {
namespace {

// Each entry gives a flag's name, type, default as text and description, so changing any of them
// in the code means changing it here.
TEST(FileReaderOptionsTest, FlagsAreRegisteredWithTheirDefaults) {
    ExpectFlags({
        {"default_tail_limit_kb",
         "int32",
         "1024",
         "when first open file, if offset little than this value, move offset to beginning, KB"},
        {"default_reader_flush_timeout", "int32", "60", ""},
        {"delay_bytes_upperlimit",
         "int32",
         "209715200",
         "if (total_file_size - current_readed_size) exceed upperlimit, send READ_LOG_DELAY_ALARM, bytes"},
        {"reader_close_unused_file_time", "int32", "60", "second "},
        {"logreader_max_rotate_queue_size", "int32", "20", ""},
    });
}

TEST(FileReaderOptionsTest, InitReadsEachKeyAndFallsBackOnBadValues) {
    using Check = std::function<void(const FileReaderOptions&)>;
    // Four of these values repeat the flag defaults for tail size, flush time-out, delay alert and
    // unused-reader interval, and the queue size of 20 repeats a fifth; a changed flag default has
    // to be changed here too.
    const auto defaults = [](const FileReaderOptions& o) {
        EXPECT_EQ(0, o.InputType);
        EXPECT_EQ(0, o.FileEncoding);
        EXPECT_FALSE(o.TailingAllMatchedFiles);
        EXPECT_EQ(1024U, o.TailSizeKB);
        EXPECT_EQ(60U, o.FlushTimeoutSecs);
        EXPECT_EQ(0U, o.ReadDelaySkipThresholdBytes);
        EXPECT_EQ(209715200U, o.ReadDelayAlertThresholdBytes);
        EXPECT_EQ(60U, o.CloseUnusedReaderIntervalSec);
        EXPECT_EQ(20U, o.RotatorQueueSize);
    };
    struct Row {
        const char* name;
        const char* config;
        bool ok;
        // Left null where Init must fail; the fields are then not looked at.
        Check check;
        std::vector<std::string> alarms;
    };
    // Only a bad FileEncoding makes Init fail. Other bad values keep the default and Init
    // succeeds: TailSizeKB takes 104857600, the bound itself, while 104857601 leaves 1024 and
    // raises one alarm. Accepted encodings are stored as numbers: utf8 is 0, utf16 is 1 and GBK is
    // 2.
    const std::vector<Row> rows = {
        {"empty object", "{}", true, defaults, {}},
        {"GBK in upper case", R"({"FileEncoding":"GBK"})", true,
         [](const FileReaderOptions& o) { EXPECT_EQ(2, o.FileEncoding); }, {}},
        {"utf16", R"({"FileEncoding":"utf16"})", true,
         [](const FileReaderOptions& o) { EXPECT_EQ(1, o.FileEncoding); }, {}},
        {"utf8", R"({"FileEncoding":"utf8"})", true,
         [](const FileReaderOptions& o) { EXPECT_EQ(0, o.FileEncoding); }, {}},
        {"unknown encoding", R"({"FileEncoding":"latin1"})", false, nullptr,
         {"string param FileEncoding is not valid: abort, module: input_file, config: c"}},
        {"encoding as a number", R"({"FileEncoding":3})", false, nullptr,
         {"param FileEncoding is not of type string: abort, module: input_file, config: c"}},
        {"largest tail size", R"({"TailSizeKB":104857600})", true,
         [](const FileReaderOptions& o) { EXPECT_EQ(104857600U, o.TailSizeKB); }, {}},
        {"tail size above the bound", R"({"TailSizeKB":104857601})", true,
         [](const FileReaderOptions& o) { EXPECT_EQ(1024U, o.TailSizeKB); },
         {"uint param TailSizeKB is larger than 104857600: use default value instead, default value: 1024, "
          "module: input_file, config: c"}},
        {"flush time-out as a string", R"({"FlushTimeoutSecs":"x"})", true,
         [](const FileReaderOptions& o) { EXPECT_EQ(60U, o.FlushTimeoutSecs); },
         {"param FlushTimeoutSecs is not of type uint: use default value instead, default value: 60, "
          "module: input_file, config: c"}},
        {"tailing flag mistyped", R"({"TailingAllMatchedFiles":1})", true,
         [](const FileReaderOptions& o) { EXPECT_FALSE(o.TailingAllMatchedFiles); },
         {"param TailingAllMatchedFiles is not of type bool: use default value instead, default value: false, "
          "module: input_file, config: c"}},
        {"every key given", R"({"TailingAllMatchedFiles":true,"TailSizeKB":0,"FlushTimeoutSecs":0,
            "ReadDelaySkipThresholdBytes":5,"ReadDelayAlertThresholdBytes":6,"CloseUnusedReaderIntervalSec":7,
            "RotatorQueueSize":8})", true,
         [](const FileReaderOptions& o) {
             // Each value given differs from its default, so an ignored key would show. The zeros
             // also prove that 0 is taken as a real value and not as "unset", and 5 to 8 differ
             // from each other, so two swapped keys would show as well.
             EXPECT_TRUE(o.TailingAllMatchedFiles);
             EXPECT_EQ(0U, o.TailSizeKB);
             EXPECT_EQ(0U, o.FlushTimeoutSecs);
             EXPECT_EQ(5U, o.ReadDelaySkipThresholdBytes);
             EXPECT_EQ(6U, o.ReadDelayAlertThresholdBytes);
             EXPECT_EQ(7U, o.CloseUnusedReaderIntervalSec);
             EXPECT_EQ(8U, o.RotatorQueueSize);
         }, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Empties the alarms left by earlier rows or tests, so that the call after Init returns
        // this row's alone.
        TakeAlarms();
        LogCapture log;
        // The context logs through the logger of its construction time.
        CollectionPipelineContext ctx;
        ctx.SetConfigName("c");
        FileReaderOptions options;
        EXPECT_EQ(row.ok, options.Init(ParseJsonText(row.config), ctx, "input_file"));
        if (row.check) {
            row.check(options);
        }
        std::vector<std::string> messages;
        for (const RaisedAlarm& alarm : TakeAlarms()) {
            EXPECT_EQ("CATEGORY_CONFIG_ALARM", alarm.type);
            messages.push_back(alarm.message);
        }
        // Comparing whole vectors also fails on an extra alarm, which matters for the rows that
        // expect none.
        EXPECT_EQ(row.alarms, messages);
        if (!row.ok) {
            EXPECT_TRUE(log.Contains({"failed to parse config", "module:input_file", "config:c"})) << log.All();
        }
    }
}

TEST(FileReaderOptionsTest, AFlagChangedBeforeConstructionChangesLaterOptionsOnly) {
    // Puts all flags back when the test ends; otherwise later tests would see 5 and 7 as defaults.
    gflags::FlagSaver saver;
    // Constructed before the flags change, so it must keep 60 and 1024: an option object holds its
    // own copy of the values.
    FileReaderOptions before;
    FLAGS_default_reader_flush_timeout = 5;
    FLAGS_default_tail_limit_kb = 7;
    FileReaderOptions after;
    EXPECT_EQ(60U, before.FlushTimeoutSecs);
    EXPECT_EQ(1024U, before.TailSizeKB);
    EXPECT_EQ(5U, after.FlushTimeoutSecs);
    EXPECT_EQ(7U, after.TailSizeKB);

    // A mistyped TailSizeKB keeps the field's value; an accepted one replaces it.
    CollectionPipelineContext ctx;
    // Init succeeds although the value is unusable, and the fallback is the 7 taken at
    // construction, not the registered 1024.
    EXPECT_TRUE(after.Init(ParseJsonText(R"({"TailSizeKB":"big"})"), ctx, "input_file"));
    EXPECT_EQ(7U, after.TailSizeKB);
}

} // namespace
} // namespace ferrow::test
