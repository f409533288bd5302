/*
 * Reads JSON text byte by byte through a table of states and hands each key with its value to a
 * RawDataBuilder. The constructor fills one table row per state; Parse looks up the next state for
 * a byte and runs the handler registered for it. The handlers share mKey, mValue, mItems and
 * mValueStatus, which gather the current pair, and compare mLastStatus with mStatus to tell a
 * beginning from a continuation. A pair is handed over when the next key begins or the machine
 * enters STATUS_NONE. Only then is its text converted, to a type chosen from mValueStatus and the
 * characters in the text.
 */
#include "jex/plugin/processor/bbox/event_raw/morvelt/Morvelt.h"

#include <algorithm>
#include <sstream>

#include "jex/plugin/processor/bbox/event_raw/morvelt/EncodedParam.h"

namespace ferrow::bbox::EventRaw {

namespace {

// The standard formatted extraction of one T at the start of the text: white space
// skipped, reading stops at the first byte that cannot continue the number. No
// number gives 0, one out of range the extreme value of T.
template <typename T>
void TransStrToType(const std::string& text, T& out) {
    std::stringstream stream(text, std::ios::in | std::ios::out);
    // Needed for empty or blank text: the extraction then fails before it writes anything, and the
    // caller's old value would stay.
    out = 0;
    stream >> out;
}

// Every item read as TransStrToType reads a text, through one stream. Each element
// starts from 0, so an item that holds no number gives 0 as a scalar does.
template <typename T>
std::vector<T> ReadItems(const std::vector<std::string>& items) {
    std::vector<T> values;
    values.reserve(items.size());
    std::stringstream stream(std::ios::in | std::ios::out);
    for (const std::string& item : items) {
        // Reading an item such as "12" runs to its end and sets the end-of-file flag. Unless it is
        // cleared, the read from the next item fails. Replacing the text with str does not reset
        // the flags.
        stream.clear();
        stream.str(item);
        T value = 0;
        stream >> value;
        values.push_back(value);
    }
    return values;
}

bool AnyItemHolds(const std::vector<std::string>& items, char c) {
    return std::any_of(items.begin(), items.end(), [c](const std::string& item) {
        return item.find(c) != std::string::npos;
    });
}

void SetDigits(std::array<int32_t, 256>& row, int32_t next) {
    for (int c = '0'; c <= '9'; ++c) {
        row[c] = next;
    }
}

} // namespace

// Each Init method fills a different row, so their order is free, but all of them must have run
// before Parse indexes the table. A new state needs its row here and its handler in
// InitParamHandlers.
Morvelt::Morvelt(const std::string& json) : mJson(json), mBuilder(std::make_shared<RawDataBuilder>()) {
    InitNoneStatus();
    InitRunStatus();
    InitKeyParseStatus();
    InitValueParseStatus();
    InitStringParseStatus();
    InitDoubleParseStatus();
    InitIntParseStatus();
    InitArrayParseSatus();
    InitStringItemParseStatus();
    InitDoubleItemParseStatus();
    InitIntItemParseStatus();
    InitEscapeCharParseStatus();
    InitEscapeCharItemParseStatus();
}

// For {"a":12} the opening quotation mark starts a key, 'a' is collected, the colon clears the old
// value, '1' and '2' are appended, and '}' leads from STATUS_INT_PARSE to STATUS_NONE, where "a"
// is handed over with "12".
std::shared_ptr<RawDataBuilder> Morvelt::Parse() {
    if (mJson.empty()) {
        return mBuilder;
    }
    ParamHandlers handlers;
    InitParamHandlers(handlers);
    for (const char c : mJson) {
        // The cast keeps bytes above 0x7F, as in UTF-8 text, at columns 128 to 255; a signed char
        // would give a negative index.
        mCurChar = static_cast<unsigned char>(c);
        mStatus = mStatusTable[static_cast<size_t>(mStatus)][mCurChar];
        if (auto it = handlers.find(mStatus); it != handlers.end()) {
            // The handler runs after the transition, so it sees the new state in mStatus and the
            // state before this byte in mLastStatus.
            it->second();
        }
        // Has to come after the handler, which would otherwise find both states equal and miss
        // every beginning and end.
        mLastStatus = mStatus;
    }
    return mBuilder;
}

// Sets all 256 columns to the default, so it must come before the exceptions of a row are written;
// a later call would wipe them.
Morvelt::StatusRow& Morvelt::ResetRow(int32_t status, int32_t next) {
    StatusRow& row = mStatusTable[static_cast<size_t>(status)];
    row.fill(next);
    return row;
}

void Morvelt::InitNoneStatus() {
    // Everything outside an object is skipped until an opening brace.
    StatusRow& row = ResetRow(STATUS_NONE, STATUS_NONE);
    row['{'] = STATUS_RUN;
}

void Morvelt::InitRunStatus() {
    StatusRow& row = ResetRow(STATUS_RUN, STATUS_RUN);
    row['"'] = STATUS_KEY_PARSE;
    // The colon is recognised only here, between strings; inside a key or a string value it is an
    // ordinary byte.
    row[':'] = STATUS_VALUE_PARSE;
    row['}'] = STATUS_NONE;
}

void Morvelt::InitKeyParseStatus() {
    StatusRow& row = ResetRow(STATUS_KEY_PARSE, STATUS_KEY_PARSE);
    row['"'] = STATUS_RUN;
}

void Morvelt::InitValueParseStatus() {
    // White space between the colon and the value stays in this state.
    StatusRow& row = ResetRow(STATUS_VALUE_PARSE, STATUS_VALUE_PARSE);
    SetDigits(row, STATUS_INT_PARSE);
    row['-'] = STATUS_INT_PARSE;
    row['"'] = STATUS_STRING_PARSE;
    row['.'] = STATUS_DOUBLE_PARSE;
    row['['] = STATUS_ARRAY_PARSE;
}

void Morvelt::InitStringParseStatus() {
    StatusRow& row = ResetRow(STATUS_STRING_PARSE, STATUS_STRING_PARSE);
    row['"'] = STATUS_RUN;
    row['\\'] = STATUS_ESCAPE_CHAR_PARSE;
}

// The number rows leave the object on any byte they do not list.
void Morvelt::InitDoubleParseStatus() {
    StatusRow& row = ResetRow(STATUS_DOUBLE_PARSE, STATUS_NONE);
    SetDigits(row, STATUS_DOUBLE_PARSE);
    row['e'] = STATUS_DOUBLE_PARSE;
    row['+'] = STATUS_DOUBLE_PARSE;
    row[','] = STATUS_RUN;
}

void Morvelt::InitIntParseStatus() {
    StatusRow& row = ResetRow(STATUS_INT_PARSE, STATUS_NONE);
    SetDigits(row, STATUS_INT_PARSE);
    row[','] = STATUS_RUN;
    // Turns an integer into a double midway. The digits so far stay in mValue, so 2.5 is collected
    // whole as "2.5" and only the state that labels it changes.
    row['.'] = STATUS_DOUBLE_PARSE;
}

void Morvelt::InitArrayParseSatus() {
    StatusRow& row = ResetRow(STATUS_ARRAY_PARSE, STATUS_ARRAY_PARSE);
    SetDigits(row, STATUS_INT_ITEM_PARSE);
    row['-'] = STATUS_INT_ITEM_PARSE;
    row['"'] = STATUS_STRING_ITEM_PARSE;
    row[','] = STATUS_ARRAY_PARSE;
    row['.'] = STATUS_DOUBLE_ITEM_PARSE;
    row[']'] = STATUS_RUN;
}

void Morvelt::InitStringItemParseStatus() {
    StatusRow& row = ResetRow(STATUS_STRING_ITEM_PARSE, STATUS_STRING_ITEM_PARSE);
    // Closing an item returns to the array and not to STATUS_RUN, so that further items can
    // follow.
    row['"'] = STATUS_ARRAY_PARSE;
    row[','] = STATUS_ARRAY_PARSE;
    row['\\'] = STATUS_ESCAPE_CHAR_ITEM_PARSE;
}

void Morvelt::InitDoubleItemParseStatus() {
    StatusRow& row = ResetRow(STATUS_DOUBLE_ITEM_PARSE, STATUS_NONE);
    SetDigits(row, STATUS_DOUBLE_ITEM_PARSE);
    row['e'] = STATUS_DOUBLE_ITEM_PARSE;
    row['+'] = STATUS_DOUBLE_ITEM_PARSE;
    row[','] = STATUS_ARRAY_PARSE;
    // A number can be ended by the bracket itself, without passing through STATUS_ARRAY_PARSE.
    // HandleStatusRun stores such a last item.
    row[']'] = STATUS_RUN;
}

void Morvelt::InitIntItemParseStatus() {
    StatusRow& row = ResetRow(STATUS_INT_ITEM_PARSE, STATUS_NONE);
    SetDigits(row, STATUS_INT_ITEM_PARSE);
    row[','] = STATUS_ARRAY_PARSE;
    row['.'] = STATUS_DOUBLE_ITEM_PARSE;
    row[']'] = STATUS_RUN;
}

// A backslash after a backslash keeps the escape, so the byte after a run of
// backslashes is always taken into the value.
void Morvelt::InitEscapeCharParseStatus() {
    // Any other byte after the backslash returns to the string, so an escaped quotation mark does
    // not end it.
    StatusRow& row = ResetRow(STATUS_ESCAPE_CHAR_PARSE, STATUS_STRING_PARSE);
    row['\\'] = STATUS_ESCAPE_CHAR_PARSE;
}

void Morvelt::InitEscapeCharItemParseStatus() {
    StatusRow& row = ResetRow(STATUS_ESCAPE_CHAR_ITEM_PARSE, STATUS_STRING_ITEM_PARSE);
    row['\\'] = STATUS_ESCAPE_CHAR_ITEM_PARSE;
}

void Morvelt::InitParamHandlers(ParamHandlers& handlers) {
    handlers.try_emplace(STATUS_NONE, [this] { HandleStatusNone(); });
    handlers.try_emplace(STATUS_KEY_PARSE, [this] { HandleStatusKeyParse(); });
    handlers.try_emplace(STATUS_RUN, [this] { HandleStatusRun(); });
    handlers.try_emplace(STATUS_VALUE_PARSE, [this] { HandleStatusValueParse(); });
    handlers.try_emplace(STATUS_ARRAY_PARSE, [this] { HandleStatusArrayParse(); });
    handlers.try_emplace(STATUS_STRING_PARSE, [this] { HandleStatusStringParse(); });
    handlers.try_emplace(STATUS_STRING_ITEM_PARSE, [this] { HandleStatusStringItemParse(); });
    // These states share one action: the byte belongs to the value, and the state says what kind
    // of value it is.
    const std::function<void()> valueAppend = [this] { HandleStatusValueAppend(); };
    for (int32_t status : {STATUS_DOUBLE_PARSE,
                           STATUS_INT_PARSE,
                           STATUS_DOUBLE_ITEM_PARSE,
                           STATUS_INT_ITEM_PARSE,
                           STATUS_ESCAPE_CHAR_PARSE,
                           STATUS_ESCAPE_CHAR_ITEM_PARSE}) {
        handlers.try_emplace(status, valueAppend);
    }
}

void Morvelt::HandleStatusNone() {
    // A number directly before the closing brace comes here without passing STATUS_RUN, so the
    // last pair of an object is handed over at this point.
    AppendValueToBuilder();
}

void Morvelt::HandleStatusRun() {
    // Covers a list such as [1,2], where the bracket directly follows the 2; the comma has already
    // stored the 1.
    StoreEndedItem();
    if (mLastStatus == STATUS_STRING_PARSE) {
        mValueStatus = STATUS_STRING_PARSE;
    }
    // An array closed between items: a list of strings stays one, anything else
    // (an empty array too) counts as a list of integers.
    if (mLastStatus == STATUS_ARRAY_PARSE && mValueStatus != STATUS_STRING_ITEM_PARSE) {
        mValueStatus = STATUS_INT_ITEM_PARSE;
    }
}

void Morvelt::HandleStatusKeyParse() {
    if (mLastStatus == STATUS_KEY_PARSE) {
        mKey.push_back(static_cast<char>(mCurChar));
        return;
    }
    // A new key begins: the pair before it goes to the builder, unless it went
    // already, and the pair now collected has not.
    AppendValueToBuilder();
    // The clearing must follow the hand-over, which still reads the previous key.
    mKey.clear();
    mPairHandedOver = false;
}

void Morvelt::HandleStatusValueParse() {
    mValue.clear();
    // Coming from STATUS_RUN means the colon was just read. Without this reset, the items of an
    // earlier list would reappear in front of those of the next one.
    if (mLastStatus == STATUS_RUN) {
        mItems.clear();
    }
}

void Morvelt::HandleStatusStringParse() {
    CollectStringByte(STATUS_STRING_PARSE, STATUS_ESCAPE_CHAR_PARSE);
}

void Morvelt::HandleStatusStringItemParse() {
    CollectStringByte(STATUS_STRING_ITEM_PARSE, STATUS_ESCAPE_CHAR_ITEM_PARSE);
}

// Serves scalar strings and list items, which differ only in the two states passed in. A byte is
// content when the byte before it was in the string or in its escape; otherwise the string has
// just opened.
void Morvelt::CollectStringByte(int32_t inString, int32_t afterEscape) {
    mValueStatus = mStatus;
    if (mLastStatus == inString || mLastStatus == afterEscape) {
        // The backslash itself was added by HandleStatusValueAppend, so escapes are kept as
        // written: a\"b is stored with its backslash.
        mValue.push_back(static_cast<char>(mCurChar));
    } else {
        mValue.clear(); // the opening quotation mark
    }
}

void Morvelt::HandleStatusArrayParse() {
    StoreEndedItem();
}

void Morvelt::HandleStatusValueAppend() {
    // A number has no opening mark, so its first byte is content as well. This relies on mValue
    // being empty by then, which HandleStatusValueParse and StoreEndedItem see to.
    mValue.push_back(static_cast<char>(mCurChar));
    mValueStatus = mStatus;
}

// Acts only on the byte that leaves an item. In ["a","b"] the closing mark stores "a"; the comma
// after it finds STATUS_ARRAY_PARSE as the last state and stores nothing. An empty string between
// quotation marks is still stored as an item.
void Morvelt::StoreEndedItem() {
    if (mLastStatus == STATUS_STRING_ITEM_PARSE || mLastStatus == STATUS_DOUBLE_ITEM_PARSE
        || mLastStatus == STATUS_INT_ITEM_PARSE) {
        mItems.push_back(mValue);
        mValue.clear();
    }
}

void Morvelt::AppendValueToBuilder() {
    // Bytes read after the object closed (and a second object's first key) flush
    // again; the pair goes to the builder only the first time.
    if (mKey.empty() || mPairHandedOver) {
        return;
    }
    mPairHandedOver = true;
    std::unordered_map<int32_t, std::function<void(const std::string&, const std::string&)>> scalars;
    scalars.try_emplace(STATUS_STRING_PARSE,
                        [this](const std::string& k, const std::string& v) { BuilderAppendStringValue(k, v); });
    scalars.try_emplace(STATUS_INT_PARSE,
                        [this](const std::string& k, const std::string& v) { BuilderAppendIntValue(k, v); });
    scalars.try_emplace(STATUS_DOUBLE_PARSE,
                        [this](const std::string& k, const std::string& v) { BuilderAppendFloatingValue(k, v); });
    // Scalars are taken from mValue and lists from mItems. A state found in neither table adds
    // nothing to the builder.
    if (auto it = scalars.find(mValueStatus); it != scalars.end()) {
        it->second(mKey, mValue);
        return;
    }
    using Items = std::vector<std::string>;
    std::unordered_map<int32_t, std::function<void(const std::string&, const Items&)>> lists;
    lists.try_emplace(STATUS_STRING_ITEM_PARSE,
                      [this](const std::string& k, const Items& v) { BuilderAppendStringArrayValue(k, v); });
    lists.try_emplace(STATUS_INT_ITEM_PARSE,
                      [this](const std::string& k, const Items& v) { BuilderAppendIntArrayValue(k, v); });
    lists.try_emplace(STATUS_DOUBLE_ITEM_PARSE,
                      [this](const std::string& k, const Items& v) { BuilderAppendFloatingArrayValue(k, v); });
    if (auto it = lists.find(mValueStatus); it != lists.end()) {
        it->second(mKey, mItems);
    }
}

// Sends a converted value one of two ways: base-info keys go to the builder's own handler for that
// key, other keys are wrapped in a P and added as a parameter. T selects the handler table, so the
// same key can have a handler for one value type and none for another.
template <typename P, typename T>
void Morvelt::AppendConverted(const std::string& key, T value) {
    if (mBuilder->IsBaseInfo(key)) {
        AppendHandlerTable<T> table;
        mBuilder->InitBaseAppendHandlers(table);
        mBuilder->InitIdInfoAppendHandlers(table);
        if (auto it = table.find(key); it != table.end()) {
            // The handler gets the whole value. The limit on list length is applied in the
            // constructors of the encoded arrays, which this path does not use.
            it->second(value);
        }
        // Reached also when no handler takes this key with type T; the value is then dropped and
        // not added as a parameter.
        return;
    }
    mBuilder->AppendValue(std::make_shared<P>(key, std::move(value)));
}

void Morvelt::BuilderAppendStringValue(const std::string& key, const std::string& value) {
    if (mBuilder == nullptr) {
        return;
    }
    AppendConverted<StringEncodedParam>(key, value);
}

void Morvelt::BuilderAppendIntValue(const std::string& key, const std::string& value) {
    // An integer without text adds nothing, where TransStrToType would have turned it into 0.
    if (mBuilder == nullptr || value.empty()) {
        return;
    }
    // The sign decides the type: "-5" becomes a signed parameter, "5" an unsigned one. Unsigned
    // reading also keeps numbers above the int64_t range, up to 18446744073709551615.
    if (value.find('-') != std::string::npos) {
        int64_t number = 0;
        TransStrToType(value, number);
        AppendConverted<SignedVarintEncodedParam<int64_t>>(key, number);
    } else {
        uint64_t number = 0;
        TransStrToType(value, number);
        AppendConverted<UnsignedVarintEncodedParam<uint64_t>>(key, number);
    }
}

void Morvelt::BuilderAppendFloatingValue(const std::string& key, const std::string& value) {
    if (mBuilder == nullptr) {
        return;
    }
    double number = 0;
    TransStrToType(value, number);
    AppendConverted<FloatingNumberEncodedParam<double>>(key, number);
}

void Morvelt::BuilderAppendStringArrayValue(const std::string& key, const std::vector<std::string>& items) {
    if (mBuilder == nullptr) {
        return;
    }
    AppendConverted<StringEncodedArrayParam>(key, items);
}

// The type has to be settled from all the items, because mValueStatus reflects only the last
// number read. [1.5,2] ends in the integer state and arrives here, yet becomes a list of doubles;
// [-1,2] becomes a signed list.
void Morvelt::BuilderAppendIntArrayValue(const std::string& key, const std::vector<std::string>& items) {
    if (mBuilder == nullptr) {
        return;
    }
    // One full stop anywhere makes the whole list doubles; one minus (and no full
    // stop) makes every element signed.
    if (AnyItemHolds(items, '.')) {
        BuilderAppendFloatingArrayValue(key, items);
    } else if (AnyItemHolds(items, '-')) {
        AppendConverted<SignedVarintEncodedArrayParam<int64_t>>(key, ReadItems<int64_t>(items));
    } else {
        AppendConverted<UnsignedVarintEncodedArrayParam<uint64_t>>(key, ReadItems<uint64_t>(items));
    }
}

void Morvelt::BuilderAppendFloatingArrayValue(const std::string& key, const std::vector<std::string>& items) {
    if (mBuilder == nullptr) {
        return;
    }
    // Items without a fraction are read as doubles too, so [1,2.5] gives 1.0 and 2.5.
    AppendConverted<FloatingNumberEncodedArrayParam<double>>(key, ReadItems<double>(items));
}

} // namespace ferrow::bbox::EventRaw
