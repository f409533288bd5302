// JSON text through the parser and the builder into a record, and back through the
// decoder's rendering: what a program outside the agent writes is what the agent
// reads.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "jex/plugin/processor/bbox/event_raw/decoded/plimsett/Plimsett.h"
#include "jex/plugin/processor/bbox/event_raw/morvelt/Morvelt.h"
#include "test/jex/plugin/processor/bbox/event_raw/RawEventWriter.h"

namespace ferrow::bbox::EventRaw {

namespace {

// The decoder's rendering of a record; the defaults are those of a builder that
// was given no field (time-zone code 0 is "-0100").
struct Rendering {
    std::string domain{};
    std::string name{};
    // Also what remains when the text gives a type that is ignored, such as 7.
    int type = 1;
    uint64_t time = 0;
    std::string tz = "-0100";
    uint32_t pid = 0;
    uint32_t tid = 0;
    uint32_t uid = 0;
    // Twenty digits, the width of the largest 64-bit number, padded with zeros on the left.
    std::string id = "00000000000000000000";
    std::string trace{};  // the trace members, when the record has them
    std::string params{}; // the parameter members
};

// Writes the members in the order the decoder uses, since the test compares whole strings. There
// is no member for the log field, which the record does not carry.
std::string Rendered(const Rendering& r) {
    std::string out = R"({"domain_":")" + r.domain + R"(","name_":")" + r.name + R"(","type_":)"
        + std::to_string(r.type) + R"(,"time_":)" + std::to_string(r.time) + R"(,"tz_":")" + r.tz
        + R"(","pid_":)" + std::to_string(r.pid) + R"(,"tid_":)" + std::to_string(r.tid) + R"(,"uid_":)"
        + std::to_string(r.uid) + R"(,"id_":")" + r.id + "\"";
    // The trace members come before the parameters, and each group brings its own comma only when
    // it has text, so an empty group leaves no stray comma.
    for (const std::string& more : {r.trace, r.params}) {
        if (!more.empty()) {
            out += "," + more;
        }
    }
    return out + "}";
}

// The flag is a plain number, while the three ids are quoted lower-case hexadecimal without
// leading zeros. Setting any one of them makes all four members appear, so callers pass 0 for the
// rest.
std::string Trace(int flag, const char* traceId, const char* spanId, const char* parentSpanId) {
    return R"("trace_flag_":)" + std::to_string(flag) + R"(,"traceid_":")" + traceId + R"(","spanid_":")" + spanId
        + R"(","pspanid_":")" + parentSpanId + "\"";
}

// StringList(3) gives ["0","1","2"] and StringList(0) gives []. Numbered items show that a
// shortened list kept its beginning.
std::string StringList(int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
        list += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    }
    return "[" + list + "]";
}

} // namespace

// Each row names only the fields its text should change; the others keep the defaults of
// Rendering, so a row with {} proves that the input left no trace in the record. Integers too wide
// for a field keep their low bits: 4294967301 is 2^32 + 5 and gives pid 5. A span id given as text
// is held at the maximum instead, so the nine digits 123456789 give ffffffff. An unknown time zone
// gives "+0000", which differs from the "-0100" of a record where none was set.
TEST(MorveltRoundTripTest, JsonTextBuildsTheRecordThatRendersBack) {
    struct Case {
        const char* name;
        std::string json;
        Rendering rendering;
    };
    // Three spellings lead to this one rendering: the text "42", the zero-padded text and the
    // integer 42.
    const std::string id42 = "00000000000000000042";
    const Case cases[] = {
        {"string", R"({"s":"x y"})", {.params = R"("s":"x y")"}},
        {"unsigned", R"({"u":42})", {.params = R"("u":42)"}},
        {"signed", R"({"i":-42})", {.params = R"("i":-42)"}},
        {"double", R"({"d":2.5})", {.params = R"("d":2.5)"}},
        {"unsigned array", R"({"a":[1,2]})", {.params = R"("a":[1,2])"}},
        {"signed array", R"({"a":[-1,2]})", {.params = R"("a":[-1,2])"}},
        {"double array", R"({"a":[0.5,2]})", {.params = R"("a":[0.5,2])"}},
        {"string array", R"({"a":["x","y"]})", {.params = R"("a":["x","y"])"}},
        {"empty array", R"({"a":[]})", {.params = R"("a":[])"}},
        {"150 strings cut to 100", R"({"l":)" + StringList(150) + "}", {.params = R"("l":)" + StringList(100)}},
        {"parameters in the order of the text",
         R"({"b":"x","n":7,"a":[1]})",
         {.params = R"("b":"x","n":7,"a":[1])"}},
        {"domain cut to 16", R"({"domain_":"abcdefghijklmnopqrst"})", {.domain = "abcdefghijklmnop"}},
        {"a field set twice keeps the last value",
         R"({"domain_":"abcdefghijklmnopqrst","domain_":"ab"})",
         {.domain = "ab"}},
        {"name", R"({"name_":"boot"})", {.name = "boot"}},
        {"name cut to 32", R"({"name_":")" + std::string(40, 'n') + "\"}", {.name = std::string(32, 'n')}},
        {"type 2", R"({"type_":2})", {.type = 2}},
        {"type 7 is ignored", R"({"type_":7})", {}},
        {"time", R"({"time_":100})", {.time = 100}},
        {"time zone of the table", R"({"tz_":"+0545"})", {.tz = "+0545"}},
        {"time zone not in the table", R"({"tz_":"UTC"})", {.tz = "+0000"}},
        {"id as text", R"({"id_":"42"})", {.id = id42}},
        {"id as the decoder renders it", R"({"id_":"00000000000000000042"})", {.id = id42}},
        {"largest id as text", R"({"id_":"18446744073709551615"})", {.id = "18446744073709551615"}},
        {"id as an integer", R"({"id_":42})", {.id = id42}},
        {"pid 2^32+5", R"({"pid_":4294967301})", {.pid = 5}},
        {"tid and uid", R"({"tid_":11,"uid_":12})", {.tid = 11, .uid = 12}},
        {"log is kept out of the record", R"({"log_":257})", {}},
        {"trace id", R"({"traceid_":"0x1A2b"})", {.trace = Trace(0, "1a2b", "0", "0")}},
        {"span id beyond 32 bits", R"({"spanid_":"123456789"})", {.trace = Trace(0, "0", "ffffffff", "0")}},
        {"parent span id as an integer", R"({"pspanid_":4294967298})", {.trace = Trace(0, "0", "0", "2")}},
        {"trace flag", R"({"trace_flag_":3})", {.trace = Trace(3, "0", "0", "0")}},
        {"pid negative is dropped", R"({"pid_":-7})", {}},
        {"pid as a string is dropped", R"({"pid_":"7"})", {}},
        {"time as a double is dropped", R"({"time_":1.5})", {}},
        {"fixed-part keys as arrays are dropped", R"({"pid_":[1],"name_":["x"],"tz_":[]})", {}},
        {"a key differing by case is a parameter", R"({"Pid_":7})", {.params = R"("Pid_":7)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parser is a temporary that is gone after this statement; the shared pointer keeps
        // the builder usable for Build.
        std::shared_ptr<RawDataBuilder> builder = Morvelt(c.json).Parse();
        ASSERT_NE(nullptr, builder);
        std::shared_ptr<RawData> record;
        ASSERT_TRUE(builder->Build(record));
        const Plimsett decoder(record->GetData(), record->GetSize());
        EXPECT_TRUE(decoder.IsValid());
        // The size the decoder works with must equal the size of the built record, so no bytes are
        // missing or left over.
        EXPECT_EQ(record->GetSize(), decoder.GetRawData()->GetSize());
        // Comparing the whole text also catches a member that should not be there, or one in the
        // wrong place.
        EXPECT_EQ(Rendered(c.rendering), decoder.AsJsonStr());
    }
}

// Goes the other way from the table above: the starting text is itself a rendering, and parsing,
// building and decoding must return it unchanged. The fixed size catches a change in the encoding
// that the builder and the decoder make together, which the text comparison alone would not show.
TEST(MorveltRoundTripTest, TheExampleRecordsRenderingBuildsItAgain) {
    std::shared_ptr<RawDataBuilder> builder = Morvelt(test::bbox::kExampleRecordJson).Parse();
    std::shared_ptr<RawData> record;
    ASSERT_TRUE(builder->Build(record));
    EXPECT_EQ(93U, record->GetSize());
    EXPECT_EQ(test::bbox::kExampleRecordJson, Plimsett(record->GetData(), record->GetSize()).AsJsonStr());
}

} // namespace ferrow::bbox::EventRaw
