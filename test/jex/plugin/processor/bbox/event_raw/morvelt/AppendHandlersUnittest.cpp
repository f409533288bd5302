// The handler tables themselves, against the builder spy: their keys, which handler
// a second fill keeps, and the kinds whose handlers write nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/morvelt/RawDataBuilder.h"
#include "test/jex/plugin/processor/bbox/event_raw/morvelt/BuilderSpy.h"

namespace ferrow::bbox::EventRaw {

namespace {

const std::set<std::string> kFixedPartKeys = {
    "id_",
    "pid_",
    "tid_",
    "uid_",
    "log_",
    "traceid_",
    "spanid_",
    "pspanid_",
    "trace_flag_",
    "domain_",
    "name_",
    "type_",
    "time_",
    "tz_",
};

template <typename T>
void FillTwice(AppendHandlerTable<T>& table, RawDataBuilder& first, RawDataBuilder& second) {
    first.InitBaseAppendHandlers(table);
    first.InitIdInfoAppendHandlers(table);
    second.InitBaseAppendHandlers(table);
    second.InitIdInfoAppendHandlers(table);
}

template <typename T>
std::set<std::string> KeysOf(const AppendHandlerTable<T>& table) {
    std::set<std::string> keys;
    for (const auto& entry : table) {
        keys.insert(entry.first);
    }
    return keys;
}

// Every handler of a table of kind T, filled twice, returns the builder of the
// first fill; for the kinds that write nothing, no append operation is called.
template <typename T>
void ExpectTableOfKind(const char* kind, const T& sample, bool writes) {
    SCOPED_TRACE(kind);
    RawDataBuilder first;
    RawDataBuilder second;
    AppendHandlerTable<T> table;
    FillTwice(table, first, second);
    EXPECT_EQ(kFixedPartKeys, KeysOf(table));

    test::bbox::BuilderCalls().clear();
    for (auto& [key, handler] : table) {
        SCOPED_TRACE(key);
        EXPECT_EQ(&first, &handler(sample));
    }
    if (!writes) {
        EXPECT_TRUE(test::bbox::BuilderCalls().empty()) << test::bbox::BuilderCalls().front();
    }
}

} // namespace

TEST(AppendHandlersTest, EveryKindHoldsTheFourteenKeysOfTheFirstFill) {
    ExpectTableOfKind<std::string>("string", "1", true);
    ExpectTableOfKind<uint64_t>("unsigned", 1, true);
    ExpectTableOfKind<int64_t>("signed", -1, false);
    ExpectTableOfKind<double>("double", 1.5, false);
    ExpectTableOfKind<std::vector<std::string>>("strings", {"1"}, false);
    ExpectTableOfKind<std::vector<uint64_t>>("unsigned numbers", {1}, false);
    ExpectTableOfKind<std::vector<int64_t>>("signed numbers", {-1}, false);
    ExpectTableOfKind<std::vector<double>>("doubles", {1.5}, false);
}

TEST(AppendHandlersTest, WritingKindsCallOneOperationPerKey) {
    RawDataBuilder builder;
    AppendHandlerTable<uint64_t> unsignedTable;
    builder.InitBaseAppendHandlers(unsignedTable);
    builder.InitIdInfoAppendHandlers(unsignedTable);
    AppendHandlerTable<std::string> stringTable;
    builder.InitBaseAppendHandlers(stringTable);
    builder.InitIdInfoAppendHandlers(stringTable);

    test::bbox::BuilderCalls().clear();
    for (const std::string& key : kFixedPartKeys) {
        unsignedTable.at(key)(300);
        stringTable.at(key)("12");
    }
    // Keys in set order; the unsigned call of each key before its string call.
    const std::vector<std::string> expected = {
        R"x(AppendDomain("12"))x",
        "AppendId(300)",
        R"x(AppendId("12"))x",
        "AppendLog(44)",
        R"x(AppendName("12"))x",
        "AppendPid(300)",
        "AppendPSpanId(300)",
        "AppendPSpanId(18)",
        "AppendSpanId(300)",
        "AppendSpanId(18)",
        "AppendTid(300)",
        "AppendTimeStamp(300)",
        "AppendTraceFlag(44)",
        "AppendTraceId(300)",
        "AppendTraceId(18)",
        "AppendType(300)",
        R"x(AppendTimeZone("12"))x",
        "AppendUid(300)",
    };
    EXPECT_EQ(expected, test::bbox::BuilderCalls());
}

} // namespace ferrow::bbox::EventRaw
