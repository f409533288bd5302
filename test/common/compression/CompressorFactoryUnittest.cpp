/*
 * Creates compressors through the factory from small JSON configurations and checks the type that
 * results, the warning and alarm raised for a bad value, and the metric record attached to the
 * compressor. The configuration name set on the context comes back in all three outputs. Alarms
 * are drained before each table row, and record counts are exact, so leftovers from another row or
 * a compressor still alive elsewhere would disturb the results.
 */
#include "common/compression/CompressorFactory.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <optional>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "test/support/AlarmCapture.h"
#include "test/support/LogCapture.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow {

using test::RaisedAlarm;

namespace {
// nullptr stands for no configuration at all and gives a JSON null, as distinct from an object
// without the key. Text that does not parse fails the calling test.
Json::Value Config(const char* json) {
    Json::Value value;
    if (json == nullptr) {
        return value; // JSON null
    }
    std::string errors;
    // newCharReader() hands over ownership, so the reader is held in a unique_ptr.
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(json, json + std::strlen(json), &value, &errors)) << errors;
    return value;
}
} // namespace

TEST(CompressorFactoryTest, CompressTypeTable) {
    struct Case {
        const char* name;
        const char* config; // nullptr: JSON null
        std::string pluginType;
        // In the rows with a valid CompressType the default differs from the configured type, so
        // the result shows which of the two was used.
        CompressType defaultType;
        std::optional<CompressType> built; // nullopt: no compressor
        std::string warning; // the line after "file:line\t"; empty: none
        std::string alarm; // empty: none
    } cases[] = {
        {"lz4", R"({"CompressType": "lz4"})", "flusher_zaq", CompressType::ZSTD, CompressType::LZ4, "", ""},
        {"zstd", R"({"CompressType": "zstd"})", "flusher_zaq", CompressType::LZ4, CompressType::ZSTD, "", ""},
        {"none", R"({"CompressType": "none"})", "flusher_zaq", CompressType::LZ4, std::nullopt, "", ""},
        {"absent key", R"({"Other": 1})", "flusher_zaq", CompressType::LZ4, CompressType::LZ4, "", ""},
        {"empty value", R"({"CompressType": ""})", "flusher_zaq", CompressType::ZSTD, CompressType::ZSTD, "", ""},
        {"null configuration", nullptr, "flusher_zaq", CompressType::ZSTD, CompressType::ZSTD, "", ""},
        {"upper case is not valid", R"({"CompressType": "LZ4"})", "flusher_zaq", CompressType::ZSTD,
         CompressType::ZSTD,
         "\tproblem encountered in config parsing:string param CompressType is not valid"
         "\taction:use default value instead\tdefault value:zstd\tmodule:flusher_zaq\tconfig:cfg",
         "string param CompressType is not valid: use default value instead, default value: zstd, "
         "module: flusher_zaq, config: cfg"},
        {"a number", R"({"CompressType": 1})", "flusher_zaq", CompressType::LZ4, CompressType::LZ4,
         "\tproblem encountered in config parsing:param CompressType is not of type string"
         "\taction:use default value instead\tdefault value:lz4\tmodule:flusher_zaq\tconfig:cfg",
         "param CompressType is not of type string: use default value instead, default value: lz4, "
         "module: flusher_zaq, config: cfg"},
        {"empty plug-in type leaves the module out", R"({"CompressType": "gzip"})", "", CompressType::LZ4,
         CompressType::LZ4,
         "\tproblem encountered in config parsing:string param CompressType is not valid"
         "\taction:use default value instead\tdefault value:lz4\tconfig:cfg",
         "string param CompressType is not valid: use default value instead, default value: lz4, config: cfg"},
        {"default none builds nothing", R"({"CompressType": "gzip"})", "flusher_x", CompressType::NONE,
         std::nullopt,
         "\tproblem encountered in config parsing:string param CompressType is not valid"
         "\taction:use default value instead\tdefault value:none\tmodule:flusher_x\tconfig:cfg",
         "string param CompressType is not valid: use default value instead, default value: none, "
         "module: flusher_x, config: cfg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Throws away alarms raised earlier in the process, so the comparison below sees only
        // those of this row.
        test::TakeAlarms();
        test::LogCapture log;
        CollectionPipelineContext context;
        context.SetConfigName("cfg");
        std::unique_ptr<Compressor> compressor
            = CompressorFactory::GetInstance()->Create(Config(c.config), context, c.pluginType, "7", c.defaultType);

        // Type NONE is expressed as a null pointer, not as a compressor that passes data through.
        // The fatal check also keeps the two sides in step before *c.built is read.
        ASSERT_EQ(c.built.has_value(), compressor != nullptr);
        if (compressor) {
            EXPECT_EQ(*c.built, compressor->GetCompressType());
        }
        std::vector<std::string> lines = log.Lines();
        // An empty warning also means that no alarm is expected; a row that fills in only one of
        // the two fields would not be checked properly.
        if (c.warning.empty()) {
            EXPECT_TRUE(lines.empty()) << log.All();
            EXPECT_TRUE(test::TakeAlarms().empty());
        } else {
            ASSERT_EQ(1U, lines.size()) << log.All();
            EXPECT_EQ(0U, lines[0].find("warning\tcommon/compression/CompressorFactory.cpp:")) << lines[0];
            // Cuts off everything up to the first tab after the first colon, that is the level,
            // the file and its line number. Edits that move code within the factory therefore do
            // not break the test. The remaining text still begins with a tab, as the expected
            // strings do.
            EXPECT_EQ(c.warning, lines[0].substr(lines[0].find('\t', lines[0].find(':')) + 1)) << lines[0];
            // Comparing the whole list means that a second alarm for the same bad value would fail
            // as well.
            const std::vector<RaisedAlarm> expected = {{"CATEGORY_CONFIG_ALARM", c.alarm, "", "", "cfg", "", 1}};
            EXPECT_EQ(expected, test::TakeAlarms());
        }

        // Only a built compressor has a record, with the labels in this order.
        test::MetricSnapshot snapshot;
        auto records = snapshot.Records("component");
        // The compressor is still alive at this point, so its record can be found. Those of
        // earlier rows were destroyed with their iteration and must no longer appear.
        ASSERT_EQ(compressor ? 1U : 0U, records.size());
        if (compressor) {
            // The project label is present but empty because the context was given no project
            // name. The plug-in id is the "7" passed to Create.
            const MetricLabels labels = {
                {"project", ""}, {"pipeline_name", "cfg"}, {"component_name", "compressor"}, {"flusher_plugin_id", "7"}};
            EXPECT_EQ(labels, *records[0]->GetLabels());
            EXPECT_TRUE(records[0]->GetDynamicLabels() == nullptr || records[0]->GetDynamicLabels()->empty());
        }
    }
}

TEST(CompressorFactoryTest, CreatedCompressorCountsItsWork) {
    CollectionPipelineContext context;
    context.SetConfigName("cfg");
    std::unique_ptr<Compressor> compressor = CompressorFactory::GetInstance()->Create(
        Config(R"({"CompressType": "zstd"})"), context, "flusher_zaq", "1", CompressType::LZ4);
    ASSERT_NE(nullptr, compressor);
    const std::string input(1000, 'a');
    std::string out;
    std::string error;
    // One call on 1000 bytes accounts for all the numbers below: one item in, 1000 bytes in, one
    // item out and nothing discarded.
    ASSERT_TRUE(compressor->DoCompress(input, out, error));
    test::MetricSnapshot snapshot;
    auto records = snapshot.Records("component");
    ASSERT_EQ(1U, records.size());
    EXPECT_EQ(1U, test::MetricSnapshot::CounterValue(*records[0], "in_items_total"));
    EXPECT_EQ(1000U, test::MetricSnapshot::CounterValue(*records[0], "in_size_bytes"));
    EXPECT_EQ(1U, test::MetricSnapshot::CounterValue(*records[0], "out_items_total"));
    // The compressed length depends on the library, so the counter is compared with the actual
    // output rather than with a constant.
    EXPECT_EQ(out.size(), test::MetricSnapshot::CounterValue(*records[0], "out_size_bytes"));
    EXPECT_EQ(0U, test::MetricSnapshot::CounterValue(*records[0], "discarded_items_total"));
}

TEST(CompressorFactoryTest, RecordCarriesTheContextsProject) {
    CollectionPipelineContext context;
    context.SetConfigName("cfg");
    // The name is set before Create so that the new record can pick it up as its project label.
    context.SetProjectName("p");
    // With a default of NONE nothing would be built, so a non-null result also proves that the
    // configured lz4 took effect.
    std::unique_ptr<Compressor> compressor = CompressorFactory::GetInstance()->Create(
        Config(R"({"CompressType": "lz4"})"), context, "flusher_zaq", "2", CompressType::NONE);
    ASSERT_NE(nullptr, compressor);
    test::MetricSnapshot snapshot;
    auto records = snapshot.Records("component");
    ASSERT_EQ(1U, records.size());
    const MetricLabels labels = {
        {"project", "p"}, {"pipeline_name", "cfg"}, {"component_name", "compressor"}, {"flusher_plugin_id", "2"}};
    EXPECT_EQ(labels, *records[0]->GetLabels());
}

} // namespace ferrow
