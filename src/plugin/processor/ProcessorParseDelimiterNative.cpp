/*
 * Splits one text field of each log event at a separator and stores the pieces as contents of the
 * same event. Init checks the configuration and settles the values that the parsing reads later.
 * Process then builds one state per group and has ParseEvent trim, split, check and assign each
 * line. Splitting takes either the plain path or the quote-aware splitter, and both leave their
 * result in the column list of the group state. Contents are set without copying, so key names and
 * merged text are placed in the group's buffer.
 */
#include "plugin/processor/ProcessorParseDelimiterNative.h"

#include <json/json.h>

#include <cstring>
#include <limits>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "plugin/processor/ParseFailureReport.h"

namespace ferrow {

namespace {

constexpr size_t kMaxSeparatorLength = 4;
constexpr char kEscapedTab[] = "\\t";

} // namespace

// Lives for one Process call. Names and columns are views into the group's data, so nothing here
// may be carried over to another group.
struct ProcessorParseDelimiterNative::GroupState : LineParseState {
    using LineParseState::LineParseState;

    // The keys copied into the group's buffer, so that the events do not point into
    // this processor; the generated names of extra columns, made as they are met.
    std::vector<StringView> mKeys;
    // Slot i holds the name of column mKeys.size() + i, so with 3 keys slot 0 is "__column3__".
    std::vector<StringView> mExtraKeys;
    // One column list for the whole group.
    std::vector<StringView> mColumns;
};

namespace {

constexpr ParamSpec kDelimiterParserKeys[] = {
    Required("SourceKey", ParamKind::kString, "field holding the text to parse"),
    Required("Separator", ParamKind::kString, "separator of the fields, 1 to 4 bytes; \"\\t\" for a tab"),
    Optional("Quote",
             ParamKind::kString,
             "\"",
             "quote character of fields that hold the separator (one-byte separators only)"),
    Required("Keys", ParamKind::kStringList, "names of the fields, in order"),
    Optional("AllowingShortenedFields",
             ParamKind::kBool,
             "true",
             "a record with fewer fields than keys is parsed (else it fails)"),
    Optional("OverflowedFieldsTreatment",
             ParamKind::kString,
             "extend",
             "fields beyond the keys: \"extend\" (`__column<n>__` fields), \"keep\" (the rest in the last field) or "
             "\"discard\""),
};
constexpr const ParamTable* kDelimiterParserParts[] = {&CommonParserOptions::sParams};

} // namespace

const ParamTable ProcessorParseDelimiterNative::sParams{kDelimiterParserKeys, kDelimiterParserParts};

bool ProcessorParseDelimiterNative::Init(const Json::Value& config) {
    // The source key has to be known first, because the loop over the keys below compares against
    // it.
    if (!InitSourceKey(config)) {
        return false;
    }
    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "Separator", mSeparator, errorMsg)) {
        return AbortOnParamError(*mContext, sName, errorMsg);
    }
    if (mSeparator.size() > kMaxSeparatorLength) {
        return AbortOnParamError(*mContext, sName, "mandatory string param Separator has more than 4 chars");
    }
    // The two characters backslash and t become one tab byte. This has to precede the size tests
    // below, since only a one-byte separator may be combined with a quote.
    if (mSeparator == kEscapedTab) {
        mSeparator = "\t";
    }
    mSeparatorChar = mSeparator[0];

    std::string quote;
    if (!GetOptionalStringParam(config, "Quote", quote, errorMsg)) {
        DefaultParamWithWarning(*mContext, sName, errorMsg, std::string(1, mQuote));
        quote.clear();
    }
    // An empty quote leaves mQuote at its default, the double quote. With a longer separator a
    // configured quote is only reported, and Init goes on.
    if (mSeparator.size() == 1) {
        if (quote.size() > 1) {
            return AbortOnParamError(*mContext, sName, "string param Quote is not a single char");
        }
        if (quote.size() == 1) {
            mQuote = quote[0];
        }
    } else if (!quote.empty()) {
        IgnoreParamWithWarning(
            *mContext, sName, "string param Quote is not allowed when param Separator is not a single char");
    }
    mSplitter = std::make_unique<QuotedFieldSplitter>(mQuote, mSeparatorChar);
    // When the quote equals the separator a byte could not be told apart as one or the other, so
    // such a configuration takes the plain split.
    mUseQuote = mSeparator.size() == 1 && mQuote != mSeparatorChar;

    mKeys.clear();
    if (!GetMandatoryListParam(config, "Keys", mKeys, errorMsg)) {
        return AbortOnParamError(*mContext, sName, errorMsg);
    }
    // Worked out once from the configured names; ParseEvent hands the same answer to
    // FinishParsedEvent for every event it finishes.
    mSourceKeyOverwritten = false;
    for (const std::string& key : mKeys) {
        if (key == mSourceKey) {
            mSourceKeyOverwritten = true;
        }
    }

    if (!GetOptionalBoolParam(config, "AllowingShortenedFields", mAllowingShortenedFields, errorMsg)) {
        DefaultParamWithWarning(*mContext, sName, errorMsg, mAllowingShortenedFields);
    }
    std::string treatment;
    if (!GetOptionalStringParam(config, "OverflowedFieldsTreatment", treatment, errorMsg)) {
        DefaultParamWithWarning(*mContext, sName, errorMsg, "extend");
    } else if (treatment == "keep") {
        // Only "keep" and "discard" write the member. For "extend", an empty text or an unknown
        // one it stays at EXTEND from its initializer.
        mOverflowedFieldsTreatment = OverflowedFieldsTreatment::KEEP;
    } else if (treatment == "discard") {
        mOverflowedFieldsTreatment = OverflowedFieldsTreatment::DISCARD;
    } else if (!treatment.empty() && treatment != "extend") {
        DefaultParamWithWarning(*mContext, sName, "string param OverflowedFieldsTreatment is not valid", "extend");
    }
    mDiscardOverflow = mOverflowedFieldsTreatment == OverflowedFieldsTreatment::DISCARD;

    return InitCommonOptions(config);
}

void ProcessorParseDelimiterNative::Process(PipelineEventGroup& group) {
    if (group.GetEvents().empty()) {
        return;
    }
    GroupState state(group, mCommonParserOptions);
    state.mKeys = CopyKeys(state.mBuffer, mKeys);
    ParseLogEvents(group, mSourceKey, state, mMetrics, [&](LogEvent& event, StringView rawValue) {
        return ParseEvent(state, event, rawValue);
    });
}

bool ProcessorParseDelimiterNative::ParseEvent(GroupState& state, LogEvent& log, StringView rawValue) const {
    // Spaces around the line and carriage returns at its end are no part of it; tabs
    // and other white space are.
    size_t end = rawValue.size();
    while (end > 0 && (rawValue[end - 1] == ' ' || rawValue[end - 1] == '\r')) {
        --end;
    }
    size_t begin = 0;
    while (begin < end && rawValue[begin] == ' ') {
        ++begin;
    }
    // A line of only spaces and carriage returns counts as failed, yet the event is kept as it is,
    // without passing through FinishParsedEvent.
    if (begin == end) {
        ++state.mTally.mFailed;
        return true;
    }

    const CollectionPipelineContext& context = GetContext();
    std::vector<StringView>& columns = state.mColumns;
    columns.clear();
    // Keep and discard need at most one column beyond the keys after a plain split, while extend
    // may need many, so some room is set aside to avoid regrowth.
    columns.reserve(mOverflowedFieldsTreatment == OverflowedFieldsTreatment::EXTEND ? mKeys.size() + 10
                                                                                     : mKeys.size() + 1);
    bool success = true;
    // The splitter takes 32-bit offsets, so a line whose end does not fit fails before the casts
    // are made. Merging is needed only after a quote-aware split, as SplitPlain already leaves the
    // overflow in one column.
    if (!mUseQuote) {
        SplitPlain(rawValue.data(), begin, end, columns);
    } else if (end > static_cast<size_t>(std::numeric_limits<int32_t>::max())
               || !mSplitter->Split(
                   rawValue.data(), static_cast<int32_t>(begin), static_cast<int32_t>(end), columns, log)) {
        success = false;
        std::string alarm("parse delimiter log fail, logs:");
        alarm.append(QuotedRecord(context, rawValue));
        SendPipelineAlarm(context, PARSE_LOG_FAIL_ALARM, alarm);
    } else if (mOverflowedFieldsTreatment == OverflowedFieldsTreatment::KEEP && columns.size() > mKeys.size()) {
        MergeOverflow(state.mBuffer, columns);
    }

    // With 3 keys, "a,b" gives 2 columns and fails here if shortened lines are refused. The
    // low-level check guards only the local warning; SendPipelineAlarm is called either way.
    if (success && !mAllowingShortenedFields && columns.size() < mKeys.size()) {
        success = false;
        const StringView excerpt = QuotedRecord(context, rawValue);
        if (context.GetAlarm().IsLowLevelAlarmValid()) {
            LOG_WARNING(sLogger,
                        ("parse delimiter log fail, keys count unmatch columns count, parsed", columns.size())(
                            "required", mKeys.size())("log", excerpt)("project", context.GetProjectName())(
                            "logstore", context.GetLogstoreName())("file", state.mFile));
        }
        std::string alarm("keys count unmatch columns count :");
        alarm.append(std::to_string(columns.size())).append(", required:").append(std::to_string(mKeys.size()));
        alarm.append(", logs:").append(excerpt);
        SendPipelineAlarm(context, PARSE_LOG_FAIL_ALARM, alarm);
    }

    if (success) {
        // Keys without a column get no content. Under keep, the merged rest sits at index
        // mKeys.size() and so receives the first generated name, "__column2__" for 2 keys.
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i < mKeys.size()) {
                if (!(mDiscardOverflow && mKeys[i] == sPlaceholderKey)) {
                    log.SetContentNoCopy(state.mKeys[i], columns[i]);
                }
            } else if (!mDiscardOverflow) {
                log.SetContentNoCopy(ExtraColumnKey(state, i), columns[i]);
            }
        }
        ++state.mTally.mSuccessful;
    } else {
        ++state.mTally.mFailed;
    }
    return FinishParsedEvent(mCommonParserOptions, state, log, mSourceKey, rawValue, success, mSourceKeyOverwritten);
}

void ProcessorParseDelimiterNative::SplitPlain(const char* line,
                                               size_t begin,
                                               size_t end,
                                               std::vector<StringView>& columns) const {
    const size_t separatorSize = mSeparator.size();
    const char* const separator = mSeparator.data();
    const bool stopAtKeys = mOverflowedFieldsTreatment != OverflowedFieldsTreatment::EXTEND;
    size_t start = begin;
    // Without this test `last` below could lie before the start of the range.
    if (end - start < separatorSize) {
        columns.emplace_back(line + start, end - start);
        return;
    }
    size_t pos = start;
    while (true) {
        // The leftmost separator lying wholly inside the range, from `pos` on.
        const char* found = nullptr;
        // The last position where a whole separator still fits: for "a||b" and "||" that is index
        // 2.
        const char* last = line + end - separatorSize;
        for (const char* p = line + pos; p <= last;) {
            p = static_cast<const char*>(memchr(p, mSeparatorChar, static_cast<size_t>(last - p) + 1));
            if (p == nullptr) {
                break;
            }
            // The first byte is already matched by memchr. For a one-byte separator zero bytes are
            // compared, which counts as equal.
            if (memcmp(p + 1, separator + 1, separatorSize - 1) == 0) {
                found = p;
                break;
            }
            // Advancing by one byte keeps overlapping candidates: "ab" in "aab" fails at index 0
            // and matches at index 1.
            ++p;
        }
        if (found == nullptr) {
            columns.emplace_back(line + start, end - start);
            return;
        }
        const size_t at = static_cast<size_t>(found - line);
        columns.emplace_back(line + start, at - start);
        // With 2 keys, "a,b,c,d" becomes "a", "b" and ",c,d"; the rest keeps its leading
        // separator, as in MergeOverflow.
        if (stopAtKeys && columns.size() >= mKeys.size()) {
            // Keep: the untouched rest of the line from this separator on. Discard
            // drops it at assignment.
            columns.emplace_back(found, end - at);
            return;
        }
        start = at + separatorSize;
        // A line ending in the separator yields a last empty column: "a," gives "a" and "".
        if (end - start < separatorSize) {
            columns.emplace_back(line + start, end - start);
            return;
        }
        pos = start;
    }
}

// Expects more columns than keys, which the caller has checked, and a one-byte separator, as
// quotes are honoured only then. With 2 keys, the columns a, b, c, an empty one and d leave a, b
// and ",c,,d", whose length is 2 + 1 + 2 = 5.
void ProcessorParseDelimiterNative::MergeOverflow(SourceBuffer& buffer, std::vector<StringView>& columns) const {
    const size_t keys = mKeys.size();
    size_t length = 0;
    for (size_t i = keys; i < columns.size(); ++i) {
        length += columns[i].size() + 1;
    }
    StringBuffer merged = buffer.AllocateStringBuffer(length);
    char* out = merged.data;
    for (size_t i = keys; i < columns.size(); ++i) {
        *out++ = mSeparatorChar;
        // An empty view may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!columns[i].empty()) {
            memcpy(out, columns[i].data(), columns[i].size());
            out += columns[i].size();
        }
    }
    *out = '\0';
    columns.resize(keys);
    columns.emplace_back(merged.data, length);
}

// `index` must be at least mKeys.size(), or the unsigned subtraction wraps. Missing names are made
// in order up to the slot: with 2 keys, a first call for index 3 creates "__column2__" and
// "__column3__" and returns the second.
StringView ProcessorParseDelimiterNative::ExtraColumnKey(GroupState& state, size_t index) const {
    const size_t slot = index - mKeys.size();
    while (state.mExtraKeys.size() <= slot) {
        const std::string key = "__column" + std::to_string(mKeys.size() + state.mExtraKeys.size()) + "__";
        state.mExtraKeys.push_back(state.mBuffer.CopyString(key));
    }
    return state.mExtraKeys[slot];
}

} // namespace ferrow
