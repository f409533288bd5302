#include "plugin/processor/ProcessorParseJsonNative.h"

#include <json/json.h>
#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <optional>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamTable.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "plugin/processor/ParseFailureReport.h"

namespace ferrow {

namespace {

// Deeper documents are refused, so that no later step (writing a nested value, a
// downstream reader) meets unbounded nesting from log content.
constexpr int kMaxJsonDepth = 1000;
// A thread's scratch grows with the longest line it parsed (strings, nested text,
// members); after a line longer than this it is rebuilt, so that it does not keep the
// memory of one large line for good.
constexpr size_t kScratchKeepBytes = 64 * 1024;

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
constexpr StringView kTrue = "true";
constexpr StringView kFalse = "false";
constexpr StringView kEmpty = "";

// The text of a nested value as it is written; keeps its capacity from line to line.
// The library's own string buffer is not used: its first write adds to a null pointer.
struct NestedText {
    using Ch = char;
    void Put(char c) { mText.push_back(c); }
    void Flush() {}
    std::string mText;
};

// Writes one scalar at a time, each as a text of its own (Reset before each), so that
// the writer never opens a level of its own: its level stack, like every stack of the
// library, adds to a null pointer on its first push. Brackets, commas and colons of
// nested values are written by the collector.
using NestedWriter = rapidjson::Writer<NestedText>;

// What one parse needs, kept per thread so that a line costs no heap allocation once
// the buffers have grown to the usual line.
struct JsonScratch {
    rapidjson::Reader mReader;
    NestedText mNested;
    NestedWriter mWriter;
    // Per open nested level: whether it holds no element yet.
    std::vector<bool> mLevelEmpty;
    std::vector<LogEvent::ContentPair> mMembers;
};

JsonScratch& ThreadScratch(std::optional<JsonScratch>& scratch) {
    if (!scratch) {
        scratch.emplace();
    }
    return *scratch;
}

template <typename T>
StringView CopyDecimal(SourceBuffer& buffer, T value) {
    char text[24];
    auto result = std::to_chars(text, text + sizeof(text), value);
    return buffer.CopyString(text, static_cast<size_t>(result.ptr - text));
}

// Reader handler: collects the root object's members as (key, text) pairs whose text
// lies in the group's buffer (the in-place parse's copy, numbers written there, nested
// values written through the writer and copied there). Nothing is set on the event
// here, so a document that fails later leaves the event untouched.
class MemberCollector {
public:
    MemberCollector(SourceBuffer& buffer, JsonScratch& scratch) : mBuffer(buffer), mScratch(scratch) {}

    bool RootIsObject() const { return mRootIsObject; }

    bool Null() { return Scalar(kEmpty, [](NestedWriter& w) { return w.Null(); }); }
    bool Bool(bool b) {
        return Scalar(b ? kTrue : kFalse, [b](NestedWriter& w) { return w.Bool(b); });
    }
    bool Int(int i) {
        return Emit([&] { return CopyDecimal(mBuffer, i); }, [i](NestedWriter& w) { return w.Int(i); });
    }
    bool Uint(unsigned u) {
        return Emit([&] { return CopyDecimal(mBuffer, u); }, [u](NestedWriter& w) { return w.Uint(u); });
    }
    bool Int64(int64_t i) {
        return Emit([&] { return CopyDecimal(mBuffer, i); }, [i](NestedWriter& w) { return w.Int64(i); });
    }
    bool Uint64(uint64_t u) {
        return Emit([&] { return CopyDecimal(mBuffer, u); }, [u](NestedWriter& w) { return w.Uint64(u); });
    }
    bool Double(double d) {
        return Emit(
            [&] {
                // As "%f": six decimals, no exponent; the largest double takes 316 characters.
                char text[352];
                auto result = std::to_chars(text, text + sizeof(text), d, std::chars_format::fixed, 6);
                return mBuffer.CopyString(text, static_cast<size_t>(result.ptr - text));
            },
            [d](NestedWriter& w) { return w.Double(d); });
    }
    // Only called for numbers kept as text, which this parse does not ask for.
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* str, rapidjson::SizeType length, bool copy) {
        return Emit([&] { return Text(str, length, copy); },
                    [=](NestedWriter& w) { return w.String(str, length, true); });
    }
    bool Key(const char* str, rapidjson::SizeType length, bool copy) {
        if (InMember()) {
            mKey = Text(str, length, copy);
            return true;
        }
        if (!InNested()) {
            return true;
        }
        if (!WriteScalar([=](NestedWriter& w) { return w.String(str, length, true); })) {
            return false;
        }
        mScratch.mNested.Put(':');
        mAfterKey = true;
        return true;
    }
    bool StartObject() { return Open(true); }
    bool EndObject(rapidjson::SizeType) { return Close(true); }
    bool StartArray() { return Open(false); }
    bool EndArray(rapidjson::SizeType) { return Close(false); }

private:
    // An in-place parse hands out text inside the group's copy of the line.
    StringView Text(const char* str, rapidjson::SizeType length, bool copy) {
        return copy ? StringView(mBuffer.CopyString(str, length)) : StringView(str, length);
    }

    // Directly inside the root object: values become members.
    bool InMember() const { return mRootIsObject && mDepth == 1; }
    // Inside a member's nested value: events go to the writer.
    bool InNested() const { return mRootIsObject && mDepth >= 2; }

    template <typename Write>
    bool Scalar(StringView text, Write&& write) {
        return Emit([text] { return text; }, write);
    }
    // `text` makes the member's value only where one is wanted.
    template <typename Text, typename Write>
    bool Emit(Text&& text, Write&& write) {
        if (InMember()) {
            mScratch.mMembers.emplace_back(mKey, text());
            return true;
        }
        return !InNested() || WriteScalar(write);
    }

    // A comma before every element of a nested level but its first; none before the
    // value of a key.
    void Separate() {
        if (mAfterKey) {
            mAfterKey = false;
            return;
        }
        std::vector<bool>& levels = mScratch.mLevelEmpty;
        if (levels.empty()) {
            return;
        }
        if (levels.back()) {
            levels.back() = false;
        } else {
            mScratch.mNested.Put(',');
        }
    }

    template <typename Write>
    bool WriteScalar(Write&& write) {
        Separate();
        NestedWriter& writer = mScratch.mWriter;
        writer.Reset(mScratch.mNested);
        return write(writer);
    }

    bool Open(bool object) {
        if (mDepth == 0) {
            mRootIsObject = object;
            mDepth = 1;
            return true;
        }
        if (mDepth >= kMaxJsonDepth) {
            return false;
        }
        if (InMember()) {
            mScratch.mNested.mText.clear();
            mScratch.mLevelEmpty.clear();
            mAfterKey = false;
        }
        ++mDepth;
        if (!InNested()) {
            return true;
        }
        Separate();
        mScratch.mNested.Put(object ? '{' : '[');
        mScratch.mLevelEmpty.push_back(true);
        return true;
    }

    bool Close(bool object) {
        const bool nested = InNested();
        --mDepth;
        if (!nested) {
            return true;
        }
        mScratch.mNested.Put(object ? '}' : ']');
        mScratch.mLevelEmpty.pop_back();
        if (InMember()) {
            mScratch.mMembers.emplace_back(mKey, mBuffer.CopyString(mScratch.mNested.mText));
        }
        return true;
    }

    SourceBuffer& mBuffer;
    JsonScratch& mScratch;
    StringView mKey;
    int mDepth = 0;
    bool mRootIsObject = false;
    bool mAfterKey = false;
};

constexpr ParamSpec kJsonParserKeys[] = {
    Required("SourceKey", ParamKind::kString, "field holding the JSON text"),
};
constexpr const ParamTable* kJsonParserParts[] = {&CommonParserOptions::sParams};

} // namespace

const ParamTable ProcessorParseJsonNative::sParams{kJsonParserKeys, kJsonParserParts};

bool ProcessorParseJsonNative::Init(const Json::Value& config) {
    return InitSourceKey(config) && InitCommonOptions(config);
}

void ProcessorParseJsonNative::Process(PipelineEventGroup& group) {
    if (group.GetEvents().empty()) {
        return;
    }
    LineParseState state(group, mCommonParserOptions);
    ParseLogEvents(group, mSourceKey, state, mMetrics, [&](LogEvent& event, StringView rawValue) {
        bool sourceOverwritten = false;
        const bool success = ParseEvent(state, event, rawValue, sourceOverwritten);
        if (!FinishParsedEvent(mCommonParserOptions, state, event, mSourceKey, rawValue, success, sourceOverwritten)) {
            return false;
        }
        // A failed event that stays counts as output too.
        ++state.mTally.mSuccessful;
        return true;
    });
}

bool ProcessorParseJsonNative::ParseEvent(LineParseState& state,
                                          LogEvent& event,
                                          StringView rawValue,
                                          bool& sourceOverwritten) const {
    if (rawValue.empty()) {
        return false;
    }
    thread_local std::optional<JsonScratch> tScratch;
    JsonScratch& scratch = ThreadScratch(tScratch);
    scratch.mMembers.clear();

    size_t skipped = 0;
    if (rawValue.substr(0, 3) == kUtf8Bom) {
        skipped = 3;
    }
    const size_t size = rawValue.size() - skipped;
    // Parsed in place in a copy in the group's buffer: unescaped strings and keys stay
    // there as the members' text, and the raw value is left as it was.
    StringBuffer copy = state.mBuffer.CopyString(rawValue.data() + skipped, size);
    rapidjson::InsituStringStream stream(copy.data);
    MemberCollector collector(state.mBuffer, scratch);
    // The recursive in-place parse: it keeps nothing on the reader's stack, whose first
    // push adds to a null pointer. Its depth is bounded by the collector (kMaxJsonDepth).
    rapidjson::ParseResult result = scratch.mReader.Parse<rapidjson::kParseInsituFlag>(stream, collector);
    // The stream reads a NUL byte as the end of the text: what follows one is trailing text.
    if (result && stream.Tell() != size) {
        result.Set(rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
    }
    const bool parsed = result && collector.RootIsObject();
    if (parsed) {
        for (const LogEvent::ContentPair& member : scratch.mMembers) {
            if (member.first == mSourceKey) {
                sourceOverwritten = true;
            }
            event.SetContentNoCopy(member.first, member.second);
        }
    }
    if (size > kScratchKeepBytes) {
        tScratch.reset();
    }
    if (parsed) {
        return true;
    }

    ++state.mTally.mFailed;
    const CollectionPipelineContext& context = GetContext();
    if (!context.GetAlarm().IsLowLevelAlarmValid()) {
        return false;
    }
    const StringView excerpt = QuotedRecord(context, rawValue);
    std::string alarm;
    if (!result) {
        LOG_WARNING(sLogger,
                    ("parse json log fail, log", excerpt)("rapidjson offset", result.Offset() + skipped)(
                        "rapidjson error", static_cast<int>(result.Code()))("project", context.GetProjectName())(
                        "logstore", context.GetLogstoreName())("file", state.mFile));
        alarm.append("parse json fail:").append(excerpt);
    } else {
        LOG_WARNING(sLogger,
                    ("invalid json object, log", excerpt)("project", context.GetProjectName())(
                        "logstore", context.GetLogstoreName())("file", state.mFile));
        alarm.append("invalid json object:").append(excerpt);
    }
    SendPipelineAlarm(context, PARSE_LOG_FAIL_ALARM, alarm);
    return false;
}

} // namespace ferrow
