// Turns one JSON text describing a bbox raw event into calls on a RawDataBuilder:
// fixed-part keys ("domain_", "pid_" ...) become record fields, every other key a
// customized parameter. The accepted text is one flat object of strings, integers,
// floating-point numbers and arrays of these, read in a single table-driven pass;
// nothing is reported, and text outside that subset is skipped or ends the object.
// Made by programs outside the agent, one object per text, used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "jex/plugin/processor/bbox/event_raw/morvelt/RawDataBuilder.h"

namespace ferrow::bbox::EventRaw {

class Morvelt {
public:
    static constexpr int32_t STATUS_NONE = 0;
    static constexpr int32_t STATUS_RUN = 1;
    static constexpr int32_t STATUS_KEY_PARSE = 2;
    static constexpr int32_t STATUS_VALUE_PARSE = 3;
    static constexpr int32_t STATUS_STRING_PARSE = 4;
    static constexpr int32_t STATUS_DOUBLE_PARSE = 5;
    static constexpr int32_t STATUS_INT_PARSE = 6;
    static constexpr int32_t STATUS_ARRAY_PARSE = 7;
    static constexpr int32_t STATUS_STRING_ITEM_PARSE = 8;
    static constexpr int32_t STATUS_DOUBLE_ITEM_PARSE = 9;
    static constexpr int32_t STATUS_INT_ITEM_PARSE = 10;
    static constexpr int32_t STATUS_ESCAPE_CHAR_PARSE = 11;
    static constexpr int32_t STATUS_ESCAPE_CHAR_ITEM_PARSE = 12;
    static constexpr size_t kStatusCount = 13;

    // Copies the text and makes a new, empty builder; reads nothing yet.
    explicit Morvelt(const std::string& json);
    Morvelt(const Morvelt&) = delete;
    Morvelt& operator=(const Morvelt&) = delete;

    // Reads the whole text and returns the builder with what it collected. A pair
    // reaches the builder when the next key begins or the object ends; one left
    // open at the end of the text is not appended. A second call reads the text
    // again from where the first left off, into the same builder.
    std::shared_ptr<RawDataBuilder> Parse();

private:
    using ParamHandlers = std::unordered_map<int32_t, std::function<void()>>;
    using StatusRow = std::array<int32_t, 256>;

    // Each fills its status's row of the transition table.
    void InitNoneStatus();
    void InitRunStatus();
    void InitKeyParseStatus();
    void InitValueParseStatus();
    void InitStringParseStatus();
    void InitDoubleParseStatus();
    void InitIntParseStatus();
    void InitArrayParseSatus();
    void InitStringItemParseStatus();
    void InitDoubleItemParseStatus();
    void InitIntItemParseStatus();
    void InitEscapeCharParseStatus();
    void InitEscapeCharItemParseStatus();
    // The row of `status`, every entry set to `next`.
    StatusRow& ResetRow(int32_t status, int32_t next);

    void InitParamHandlers(ParamHandlers& handlers);
    void HandleStatusNone();
    void HandleStatusRun();
    void HandleStatusKeyParse();
    void HandleStatusValueParse();
    void HandleStatusStringParse();
    void HandleStatusStringItemParse();
    void HandleStatusArrayParse();
    void HandleStatusValueAppend();
    // The handlers of a string value and a string item: the byte is kept, or the
    // value cleared when the string starts.
    void CollectStringByte(int32_t inString, int32_t afterEscape);
    // When an array item ended with the byte just read: mValue becomes its last item.
    void StoreEndedItem();

    // Hands the collected pair to the builder, once: later flushes skip it until a
    // new key begins.
    void AppendValueToBuilder();
    void BuilderAppendStringValue(const std::string& key, const std::string& value);
    void BuilderAppendIntValue(const std::string& key, const std::string& value);
    void BuilderAppendFloatingValue(const std::string& key, const std::string& value);
    void BuilderAppendStringArrayValue(const std::string& key, const std::vector<std::string>& items);
    void BuilderAppendIntArrayValue(const std::string& key, const std::vector<std::string>& items);
    void BuilderAppendFloatingArrayValue(const std::string& key, const std::vector<std::string>& items);
    // A fixed-part key through the table of T, any other key as a parameter of class P.
    template <typename P, typename T>
    void AppendConverted(const std::string& key, T value);

    std::string mJson;
    std::shared_ptr<RawDataBuilder> mBuilder;
    std::array<StatusRow, kStatusCount> mStatusTable{};
    int32_t mStatus = STATUS_NONE;
    int32_t mLastStatus = STATUS_NONE;
    // The kind of the value collected, as the status that read it: 4 string,
    // 5 floating-point, 6 integer, 8, 9, 10 the lists of these.
    int32_t mValueStatus = STATUS_NONE;
    std::string mKey;
    std::string mValue;
    std::vector<std::string> mItems;
    uint32_t mCurChar = 0;
    // The pair of mKey went to the builder already.
    bool mPairHandedOver = false;
};

} // namespace ferrow::bbox::EventRaw
