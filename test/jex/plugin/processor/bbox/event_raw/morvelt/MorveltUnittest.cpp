// The parser against the builder spy: each JSON text and the exact builder calls it
// leads to, for the state machine, the value conversions and the fixed-part keys.
#include "jex/plugin/processor/bbox/event_raw/morvelt/Morvelt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/jex/plugin/processor/bbox/event_raw/morvelt/BuilderSpy.h"

namespace ferrow::bbox::EventRaw {

namespace {

using Calls = std::vector<std::string>;

// Clears the shared list first, so the result holds the calls of this text alone. Parse must
// return a builder for every text used here, even the empty one. The result is a copy, because the
// next call clears the list again.
Calls CallsOf(const std::string& json) {
    test::bbox::BuilderCalls().clear();
    Morvelt parser(json);
    EXPECT_NE(nullptr, parser.Parse());
    return test::bbox::BuilderCalls();
}

// Builds the sequence of a parser that appends the same pair several times; after holds the calls
// that follow the repeats.
Calls Repeated(const std::string& call, size_t times, Calls after = {}) {
    Calls calls(times, call);
    calls.insert(calls.end(), after.begin(), after.end());
    return calls;
}

// One text and the complete list of calls it must lead to; an empty list means that nothing may be
// appended.
struct Case {
    const char* name;
    std::string json;
    Calls calls;
    // For the rows where it differs: what a parser gives that appends a pair again
    // for every byte read after the object ended, or that carries a list element
    // over into an item holding no number. The row shows that neither happens.
    Calls unmended = {};
};

void ExpectCalls(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole sequence, so an extra, missing or reordered call fails the row.
        EXPECT_EQ(c.calls, CallsOf(c.json));
        if (!c.unmended.empty()) {
            // Guards the row itself: if both sequences were equal, the row could not tell the two
            // behaviours apart. Rows without a second sequence skip this.
            EXPECT_NE(c.calls, c.unmended);
        }
    }
}

// The recorded lines for the pairs "b":"x" and "n":7, which many rows share.
const std::string kB = R"x(AppendValue(b, string "x"))x";
const std::string kN = "AppendValue(n, unsigned 7)";

} // namespace

// A space after a number ends the object, so in {"n":7 ,"b":"x"} the pair b is lost. Nine bytes
// follow that space, so one append plus one per byte gives the ten repeats of the second list. In
// a list the last item decides the kind: ["x",1] becomes unsigned [0,1] and [1,"x"] becomes string
// [1,x]. An empty list takes its kind from what was read before it. After true or false, key a
// receives the value of the next pair, whose own key does not appear.
TEST(MorveltTest, TextsOfTheAcceptedSubsetAndAroundIt) {
    ExpectCalls({
        {"empty text", "", {}},
        {"compact object", R"({"b":"x","n":7})", {kB, kN}},
        {"spaces after commas and colons", R"({"b": "x", "n": 7})", {kB, kN}},
        {"space after the last number ends the object there", R"({"b":"x","n":7 })", {kB, kN}, {kB, kN, kN}},
        {"a space after a number loses the later pairs", R"({"n":7 ,"b":"x"})", {kN}, Repeated(kN, 10)},
        {"bytes before the brace", "\xEF\xBB\xBF \t{\"b\":\"x\"}", {kB}},
        {"backslash and quotation mark kept", R"({"s":"a\"b"})", {R"x(AppendValue(s, string "a\"b"))x"}},
        {"backslash and n kept", R"({"s":"a\nb"})", {R"x(AppendValue(s, string "a\nb"))x"}},
        {"two backslashes do not end the string",
         R"({"s":"a\\"x","n":7})",
         {R"x(AppendValue(s, string "a\\"x"))x", kN}},
        {"a comma ends a string item", R"({"l":["a,b"]})", {}},
        {"integer array", R"({"a":[1,2,3]})", {"AppendValue(a, unsigned [1,2,3])"}},
        {"space before the closing bracket",
         R"({"a":[1,2,3 ]})",
         {"AppendValue(a, unsigned [1,2])"},
         Repeated("AppendValue(a, unsigned [1,2])", 3)},
        {"the last item decides the kind: integer", R"({"a":["x",1]})", {"AppendValue(a, unsigned [0,1])"}},
        {"the last item decides the kind: string", R"({"a":[1,"x"]})", {"AppendValue(a, string [1,x])"}},
        {"empty array after a list of strings",
         R"({"l":["x"],"e":[]})",
         {"AppendValue(l, string [x])", "AppendValue(e, string [])"}},
        {"empty array after anything else",
         R"({"n":7,"e":[]})",
         {kN, "AppendValue(e, unsigned [])"}},
        {"true takes the next key as its value",
         R"({"a":true,"b":"x","c":1})",
         {R"x(AppendValue(a, string "x"))x", "AppendValue(c, unsigned 1)"}},
        {"false takes the next key as its value", R"({"a":false,"b":2})", {"AppendValue(a, unsigned 2)"}},
        {"null as the last value is never appended", R"({"b":"x","a":null})", {kB}},
        {"nested object",
         R"({"a":{"k":"v"},"z":2})",
         {R"x(AppendValue(a, string "v"))x"},
         Repeated(R"x(AppendValue(a, string "v"))x", 8)},
        {"key without a value takes the value before it", R"({"n":7,"k"})", {kN, "AppendValue(k, unsigned 7)"}},
        {"empty key", R"({"":"x","b":"x"})", {kB}},
        {"capital E ends the number",
         R"({"d":1.5E3})",
         {"AppendValue(d, double 1.5)"},
         Repeated("AppendValue(d, double 1.5)", 3)},
        {"minus in an exponent ends the number",
         R"({"d":1.5e-3})",
         {"AppendValue(d, double 0)"},
         Repeated("AppendValue(d, double 0)", 3)},
        {"second object", R"({"n":7}{"b":"x"})", {kN, kB}, {kN, kN, kB}},
    });
}

// Integers outside the 64-bit range stop at its nearest end, and text that is no complete number
// gives 0, so 1.5e becomes 0 and not 1.5. One full stop or minus sign sets the kind for the whole
// list, even when a later item has none: [1,2.5,3] is double and [-1,2] is signed. An item without
// a number counts as 0, so [5,"",7] gives [5,0,7]; repeating the 5 would mean that the previous
// element was carried over.
TEST(MorveltTest, ValueTextsBecomeNumbers) {
    ExpectCalls({
        {"unsigned", R"({"n":42})", {"AppendValue(n, unsigned 42)"}},
        {"signed", R"({"n":-42})", {"AppendValue(n, signed -42)"}},
        {"minus alone", R"({"n":-})", {"AppendValue(n, signed 0)"}},
        {"2^64 saturates", R"({"n":18446744073709551616})", {"AppendValue(n, unsigned 18446744073709551615)"}},
        {"-2^63-1 saturates", R"({"n":-9223372036854775809})", {"AppendValue(n, signed -9223372036854775808)"}},
        {"leading full stop", R"({"d":.5})", {"AppendValue(d, double 0.5)"}},
        {"trailing full stop", R"({"d":5.})", {"AppendValue(d, double 5)"}},
        {"exponent", R"({"d":1.5e+3})", {"AppendValue(d, double 1500)"}},
        {"exponent without digits", R"({"d":1.5e})", {"AppendValue(d, double 0)"}},
        {"empty string", R"({"s":""})", {R"x(AppendValue(s, string ""))x"}},
        {"a full stop makes the list doubles", R"({"a":[1,2.5,3]})", {"AppendValue(a, double [1,2.5,3])"}},
        {"a minus makes the list signed", R"({"a":[-1,2]})", {"AppendValue(a, signed [-1,2])"}},
        {"unsigned list", R"({"a":[1,2]})", {"AppendValue(a, unsigned [1,2])"}},
        {"string item in an integer list", R"({"a":["a",1]})", {"AppendValue(a, unsigned [0,1])"}},
        {"empty item in an integer list",
         R"({"a":[5,"",7]})",
         {"AppendValue(a, unsigned [5,0,7])"},
         {"AppendValue(a, unsigned [5,5,7])"}},
        {"150 strings keep 100",
         R"({"l":[)" + [] {
             // The input list has the quoted items "0" to "149", written by a lambda that is
             // called on the spot.
             std::string items;
             for (int i = 0; i < 150; ++i) {
                 items += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
             }
             return items;
         }() + "]}",
         {"AppendValue(l, string " + [] {
             // The expected text ends at 99 and has no quotation marks, because the recorded form
             // of a string list shows its items bare.
             std::string shown = "[";
             for (int i = 0; i < 100; ++i) {
                 shown += (i ? "," : "") + std::to_string(i);
             }
             return shown + "]";
         }() + ")"}},
    });
}

// Integers are cut to the width of their field: 4294967301 gives pid 5, 257 gives log 1, and
// 4294967295 read as signed gives type -1. Text ids are read as hexadecimal up to the first
// non-digit, so both 0x1A2b and 1a2bz9 give 4096 + 2560 + 32 + 11 = 6699. A span id that is too
// wide stops at the maximum as text but wraps to 0 as the integer 2^32. A value of the wrong kind
// leads to no call at all; it does not become a parameter. Keys must match exactly, including case
// and the trailing underscore.
TEST(MorveltTest, FixedPartKeysReachTheirAppendOperation) {
    ExpectCalls({
        {"domain", R"({"domain_":"cam"})", {R"x(AppendDomain("cam"))x"}},
        {"domain as an integer", R"({"domain_":7})", {}},
        {"name", R"({"name_":"x"})", {R"x(AppendName("x"))x"}},
        {"type as the low 32 bits, signed", R"({"type_":4294967295})", {"AppendType(-1)"}},
        {"time", R"({"time_":18446744073709551615})", {"AppendTimeStamp(18446744073709551615)"}},
        {"time as a double", R"({"time_":1.5})", {}},
        {"time zone", R"({"tz_":"+0545"})", {R"x(AppendTimeZone("+0545"))x"}},
        {"id as text", R"({"id_":"00000000000000000042"})", {R"x(AppendId("00000000000000000042"))x"}},
        {"id as an integer", R"({"id_":42})", {"AppendId(42)"}},
        {"pid as the low 32 bits", R"({"pid_":4294967301})", {"AppendPid(5)"}},
        {"pid negative", R"({"pid_":-7})", {}},
        {"pid as a string", R"({"pid_":"123"})", {}},
        {"tid and uid", R"({"tid_":2,"uid_":3})", {"AppendTid(2)", "AppendUid(3)"}},
        {"log as the low 8 bits", R"({"log_":257})", {"AppendLog(1)"}},
        {"trace id in hexadecimal", R"({"traceid_":"0x1A2b"})", {"AppendTraceId(6699)"}},
        {"trace id read up to a non-digit", R"({"traceid_":"1a2bz9"})", {"AppendTraceId(6699)"}},
        {"trace id without a digit", R"({"traceid_":"xyz"})", {"AppendTraceId(0)"}},
        {"trace id as an integer", R"({"traceid_":77})", {"AppendTraceId(77)"}},
        {"span id too wide for 32 bits", R"({"spanid_":"123456789"})", {"AppendSpanId(4294967295)"}},
        {"span id 2^32 as an integer", R"({"spanid_":4294967296})", {"AppendSpanId(0)"}},
        {"parent span id", R"({"pspanid_":"ff"})", {"AppendPSpanId(255)"}},
        {"trace flag as the low 8 bits", R"({"trace_flag_":259})", {"AppendTraceFlag(3)"}},
        {"any fixed-part key as an array",
         R"({"pid_":[1,2],"domain_":["a"],"time_":[1.5],"id_":[-1],"tz_":[]})",
         {}},
        {"a key differing by case is a parameter", R"({"PID_":7})", {"AppendValue(PID_, unsigned 7)"}},
        {"a key without its underscore is a parameter", R"({"pid":7})", {"AppendValue(pid, unsigned 7)"}},
    });
}

// Parse keeps the builder but starts again at the beginning of the text, so a second call adds the
// same pairs once more. A caller that wants each pair once must call it once per parser.
TEST(MorveltTest, ParseAgainReadsTheTextIntoTheSameBuilder) {
    // Cleared by hand, since CallsOf parses only once and does not hand out the builder.
    test::bbox::BuilderCalls().clear();
    Morvelt parser(R"({"n":7})");
    const std::shared_ptr<RawDataBuilder> first = parser.Parse();
    const std::shared_ptr<RawDataBuilder> second = parser.Parse();
    // Compares the pointers, so both calls must return the same object and not just equal content.
    EXPECT_EQ(first, second);
    EXPECT_EQ(Calls({kN, kN}), test::bbox::BuilderCalls());
}

} // namespace ferrow::bbox::EventRaw
