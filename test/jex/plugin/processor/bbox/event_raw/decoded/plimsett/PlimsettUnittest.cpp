/*
 * Runs the binary record decoder over a shared table of inputs and over a few hand-checked
 * records. Decoding happens in the constructor, so each test sets up log capture or a copy fault
 * first and then inspects validity, header, trace information, parameters, kept bytes and JSON.
 * Refused records are inspected as well, because their accessors must still return usable, empty
 * or partial results.
 */
#include "jex/plugin/processor/bbox/event_raw/decoded/plimsett/Plimsett.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <memory>
#include <string>

#include "test/jex/plugin/processor/bbox/event_raw/decoded/plimsett/PlimsettCases.h"
#include "test/support/BoundedCopyFault.h"
#include "test/support/LogCapture.h"

namespace ferrow::bbox::EventRaw {

using test::LogCapture;
using test::bbox::Bytes;

namespace {

// The reader would otherwise accept text after the closing brace; failIfExtra makes that an error.
// Repeated keys still parse by default, which the table's rows with equal keys rely on.
bool ParsesAsJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string error;
    return reader->parse(text.data(), text.data() + text.size(), &value, &error) && value.isObject();
}

// A field of a packed struct by value: assertions take references, which a field
// at an unaligned offset cannot give.
template <typename T>
T Value(T field) {
    return field;
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The length test must come first: with a shorter text the unsigned subtraction would wrap and
    // compare() would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

TEST(PlimsettTest, RecordsOfTheTable) {
    for (const test::bbox::PlimsettCase& c : test::bbox::PlimsettCases()) {
        SCOPED_TRACE(c.name);
        // A new capture for each row, created before the decoder because the warnings come from
        // its constructor. Rows without an expected warning require complete silence.
        LogCapture capture;
        Plimsett decoder(c.nullAddress ? nullptr : c.bytes.data(), c.bytes.size());
        if (c.warning.empty()) {
            EXPECT_TRUE(capture.Lines().empty()) << capture.All();
        } else {
            std::vector<std::string> parts = c.warning;
            parts.insert(parts.begin(), "warning");
            EXPECT_EQ(1U, capture.Lines().size()) << capture.All();
            EXPECT_TRUE(capture.Contains(parts)) << capture.All();
        }
        EXPECT_EQ(c.valid, decoder.IsValid());
        EXPECT_EQ(c.params, decoder.GetAllCustomizedValues().size());

        std::shared_ptr<RawData> raw = decoder.GetRawData();
        // Even a refused record yields a RawData object, and the lines below dereference it. These
        // assertions end the whole table, not just the current row.
        ASSERT_NE(nullptr, raw);
        ASSERT_EQ(c.rawDataSize, raw->GetSize());
        // An empty RawData may have a null array, which memcmp must not be given even for zero
        // bytes.
        if (c.rawDataSize > 0) {
            EXPECT_EQ(0, std::memcmp(c.bytes.data(), raw->GetData(), c.rawDataSize));
        }

        const std::string json = decoder.AsJsonStr();
        if (!c.json.empty()) {
            EXPECT_EQ(c.json, json);
        }
        for (const std::string& part : c.jsonParts) {
            EXPECT_NE(std::string::npos, json.find(part)) << json;
        }
        if (!c.jsonEnd.empty()) {
            EXPECT_TRUE(EndsWith(json, c.jsonEnd)) << json;
        }
        // Applies to refused records too: whatever was decoded, the JSON has to be one complete
        // object.
        EXPECT_TRUE(ParsesAsJson(json)) << json;
    }
}

TEST(PlimsettTest, ExampleRecordDecodesToItsValues) {
    const Bytes record = test::bbox::ExampleRecord();
    ASSERT_EQ(93U, record.size());
    // The address-only form reads no more than the declared size: the buffer holds
    // exactly the record, so any further read is caught by the address sanitizer.
    auto exact = std::make_unique<uint8_t[]>(record.size());
    std::memcpy(exact.get(), record.data(), record.size());
    const Plimsett decoder(exact.get());

    ASSERT_TRUE(decoder.IsValid());
    const RawEventHeader& header = decoder.GetHeader();
    EXPECT_STREQ("cam", header.domain);
    EXPECT_STREQ("boot", header.name);
    EXPECT_EQ(100U, Value(header.timestamp));
    EXPECT_EQ(27U, Value(header.timeZone));
    EXPECT_EQ(0U, Value(header.uid));
    EXPECT_EQ(10U, Value(header.pid));
    EXPECT_EQ(11U, Value(header.tid));
    EXPECT_EQ(42U, Value(header.id));
    EXPECT_EQ(1U, Value(header.flags));
    const RawEventTraceInfo& trace = decoder.GetTraceInfo();
    EXPECT_EQ(0U, Value(trace.traceFlag));
    EXPECT_EQ(0U, Value(trace.traceId));

    ASSERT_EQ(1U, decoder.GetAllCustomizedValues().size());
    const DecodedParam& param = *decoder.GetAllCustomizedValues()[0];
    EXPECT_EQ("n", param.GetKey());
    EXPECT_EQ(DataCodedType::UNSIGNED_VARINT, param.GetDataCodedType());
    uint64_t value = 0;
    EXPECT_TRUE(param.AsUint64(value));
    EXPECT_EQ(300U, value);
    // The offset is where the parameter ends, not where it starts: 88 + 5 = 93.
    EXPECT_EQ(93U, param.GetOffset());

    EXPECT_EQ(test::bbox::kExampleRecordJson, decoder.AsJsonStr());
    std::shared_ptr<RawData> raw = decoder.GetRawData();
    ASSERT_EQ(93U, raw->GetSize());
    EXPECT_EQ(0, std::memcmp(record.data(), raw->GetData(), 93));
}

TEST(PlimsettTest, TraceInformationIsReadOnlyWhenItFits) {
    // Unlike the padded record below, this one has room for the 17 trace bytes. The trace id has
    // eight different bytes, so a wrong byte order or a shifted field would change it.
    const Bytes withTrace = test::bbox::Base().Trace(3, 0x0102030405060708ULL, 255, 9).Build();
    const Plimsett read(withTrace.data(), withTrace.size());
    EXPECT_TRUE(read.IsValid());
    EXPECT_EQ(3U, Value(read.GetTraceInfo().traceFlag));
    EXPECT_EQ(0x0102030405060708ULL, Value(read.GetTraceInfo().traceId));
    EXPECT_EQ(255U, Value(read.GetTraceInfo().spanId));
    EXPECT_EQ(9U, Value(read.GetTraceInfo().parentSpanId));

    // Room for the count but not for trace information, which would need 105 bytes. The count of
    // zero at 84 leaves bytes 88 to 99 unread.
    Bytes cut = test::bbox::Base().TraceFlagOnly().Count(0).PadTo(100).Build();
    std::memset(cut.data() + 88, 0x7F, 12); // trace-like bytes that must not be taken
    const Plimsett notRead(cut.data(), cut.size());
    EXPECT_FALSE(notRead.IsValid());
    const RawEventTraceInfo zero{};
    // Comparing the whole struct with a zeroed one catches a partial read that checks of single
    // fields could miss.
    EXPECT_EQ(0, std::memcmp(&zero, &notRead.GetTraceInfo(), sizeof(zero)));
    EXPECT_STREQ("cam", notRead.GetHeader().domain);
}

TEST(PlimsettTest, FailedCopyOfTheRecordIsRefused) {
    const Bytes record = test::bbox::ExampleRecord();
    LogCapture capture;
    // Set after the record is built and before the decoder exists, so call 1 is the decoder's copy
    // of the record. The fault is still in place during the checks below, but just that first call
    // fails.
    test::ScopedBoundedCopyFault fault(1, kBoundedCopyOverlap);
    const Plimsett decoder(record.data(), record.size());
    EXPECT_FALSE(decoder.IsValid());
    // The bytes themselves are good, so an empty parameter list shows that decoding stopped at the
    // failed copy instead of continuing from the caller's memory.
    EXPECT_TRUE(decoder.GetAllCustomizedValues().empty());
    EXPECT_EQ(0U, decoder.GetRawData()->GetSize());
    EXPECT_TRUE(capture.Contains({"warning", "Decode memory copy failed:" + std::to_string(kBoundedCopyOverlap)}))
        << capture.All();
    EXPECT_EQ(1U, capture.Lines().size()) << capture.All();
}

TEST(PlimsettTest, HexTexts) {
    // Lower-case digits without a prefix or leading zeros. Zero still gives one digit, and the
    // largest value gives all 16.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"},
        {255, "ff"},
        {0x1234abcd, "1234abcd"},
        {~uint64_t{0}, "ffffffffffffffff"},
    };
    for (const auto& [number, text] : cases) {
        EXPECT_EQ(text, TransNumToHexStr(number));
    }
}

} // namespace ferrow::bbox::EventRaw
