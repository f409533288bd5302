/*
 * Replaces the appending half of RawDataBuilder with definitions that turn each operation into one
 * line of text. An operation formats its name and argument and hands the text to Record, which
 * pushes it onto the list returned by BuilderCalls and gives the builder back for chaining. The
 * list is shared by all builders in the process and keeps growing until a test clears it, so a
 * test clears it before parsing and reads it afterwards.
 */
#include "test/jex/plugin/processor/bbox/event_raw/morvelt/BuilderSpy.h"

#include <array>

#include "jex/plugin/processor/bbox/event_raw/morvelt/EncodedParam.h"
#include "jex/plugin/processor/bbox/event_raw/morvelt/RawDataBuilder.h"
#include "test/jex/plugin/processor/bbox/event_raw/ValueParamText.h"

namespace ferrow::test::bbox {

// The list is created on the first call and handed out by mutable reference, which is how tests
// clear it.
std::vector<std::string>& BuilderCalls() {
    static std::vector<std::string> sCalls;
    return sCalls;
}

} // namespace ferrow::test::bbox

namespace ferrow::bbox::EventRaw {

namespace {

RawDataBuilder& Record(RawDataBuilder& builder, const std::string& call) {
    test::bbox::BuilderCalls().push_back(call);
    return builder;
}

// Adds the marks but escapes nothing, so a"b is shown as "a"b". The marks tell AppendId("42") from
// AppendId(42).
std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

} // namespace

// The keys the handler tables hold, which are the fixed-part keys.
bool RawDataBuilder::IsBaseInfo(const std::string& key) const {
    // The tables are filled through a scratch builder, and the handlers are looked up but not run,
    // so asking about a key records no line.
    RawDataBuilder scratch;
    AppendHandlerTable<uint64_t> table;
    scratch.InitBaseAppendHandlers(table);
    scratch.InitIdInfoAppendHandlers(table);
    return table.contains(key);
}

RawDataBuilder& RawDataBuilder::AppendValue(std::shared_ptr<EncodedParam> param) {
    // Indexed by the numeric value of DataCodedType, where a scalar and its array share a word.
    // The order must follow the enumerators, and a value above 7 would read past the end.
    static constexpr std::array<const char*, 8> kKinds
        = {"unsigned", "unsigned", "signed", "signed", "double", "double", "string", "string"};
    return Record(*this,
                  "AppendValue(" + param->GetKey() + ", " + kKinds[static_cast<size_t>(param->GetDataCodedType())]
                      + " " + test::bbox::ValueOf(*param) + ")");
}

RawDataBuilder& RawDataBuilder::AppendId(const std::string& text) {
    return Record(*this, "AppendId(" + Quoted(text) + ")");
}
RawDataBuilder& RawDataBuilder::AppendId(uint64_t id) {
    return Record(*this, "AppendId(" + std::to_string(id) + ")");
}
RawDataBuilder& RawDataBuilder::AppendPid(uint32_t pid) {
    return Record(*this, "AppendPid(" + std::to_string(pid) + ")");
}
RawDataBuilder& RawDataBuilder::AppendTid(uint32_t tid) {
    return Record(*this, "AppendTid(" + std::to_string(tid) + ")");
}
RawDataBuilder& RawDataBuilder::AppendUid(uint32_t uid) {
    return Record(*this, "AppendUid(" + std::to_string(uid) + ")");
}
// std::to_string promotes the byte to int, so 1 is recorded as the digit "1" and not as a
// character.
RawDataBuilder& RawDataBuilder::AppendLog(uint8_t log) {
    return Record(*this, "AppendLog(" + std::to_string(log) + ")");
}
RawDataBuilder& RawDataBuilder::AppendTraceId(uint64_t traceId) {
    return Record(*this, "AppendTraceId(" + std::to_string(traceId) + ")");
}
RawDataBuilder& RawDataBuilder::AppendSpanId(uint32_t spanId) {
    return Record(*this, "AppendSpanId(" + std::to_string(spanId) + ")");
}
RawDataBuilder& RawDataBuilder::AppendPSpanId(uint32_t parentSpanId) {
    return Record(*this, "AppendPSpanId(" + std::to_string(parentSpanId) + ")");
}
RawDataBuilder& RawDataBuilder::AppendTraceFlag(uint8_t traceFlag) {
    return Record(*this, "AppendTraceFlag(" + std::to_string(traceFlag) + ")");
}
RawDataBuilder& RawDataBuilder::AppendDomain(const std::string& domain) {
    return Record(*this, "AppendDomain(" + Quoted(domain) + ")");
}
RawDataBuilder& RawDataBuilder::AppendName(const std::string& name) {
    return Record(*this, "AppendName(" + Quoted(name) + ")");
}
RawDataBuilder& RawDataBuilder::AppendType(int32_t type) {
    return Record(*this, "AppendType(" + std::to_string(type) + ")");
}
RawDataBuilder& RawDataBuilder::AppendTimeStamp(uint64_t timestamp) {
    return Record(*this, "AppendTimeStamp(" + std::to_string(timestamp) + ")");
}
RawDataBuilder& RawDataBuilder::AppendTimeZone(const std::string& timeZone) {
    return Record(*this, "AppendTimeZone(" + Quoted(timeZone) + ")");
}

} // namespace ferrow::bbox::EventRaw
