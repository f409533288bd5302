#include "collection_pipeline/serializer/JsonSerializer.h"

#include <json/json.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/serializer/SerializerConstants.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"

namespace ferrow {

namespace {

// Text written through a pointer, into storage that grows without being zero-filled
// first: a line is made of many small pieces, each put in place without a call.
class TextBuilder {
public:
    const char* Data() const { return mData.get(); }
    size_t Size() const { return static_cast<size_t>(mPos - mData.get()); }
    void Clear() { mPos = mData.get(); }
    // Room for `more` bytes at the write position.
    void Ensure(size_t more) {
        if (static_cast<size_t>(mLimit - mPos) < more) {
            Grow(more);
        }
    }
    // The write position; valid until the next Ensure.
    char*& Pos() { return mPos; }
    void Put(char c) {
        Ensure(1);
        *mPos++ = c;
    }
    void Put(const char* data, size_t size) {
        if (size == 0) {
            return;
        }
        Ensure(size);
        std::memcpy(mPos, data, size);
        mPos += size;
    }
    void Put(StringView text) { Put(text.data(), text.size()); }
    // Gives back storage a very long batch made, once it is written out.
    void Shrink(size_t keep) {
        if (static_cast<size_t>(mLimit - mData.get()) > keep) {
            mData.reset();
            mPos = mLimit = nullptr;
        }
    }

private:
    void Grow(size_t more) {
        const size_t size = Size();
        const size_t capacity = std::max<size_t>({256, size + more, 2 * static_cast<size_t>(mLimit - mData.get())});
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (size != 0) {
            std::memcpy(grown.get(), mData.get(), size);
        }
        mData = std::move(grown);
        mPos = mData.get() + size;
        mLimit = mData.get() + capacity;
    }

    std::unique_ptr<char[]> mData;
    char* mPos = nullptr;
    char* mLimit = nullptr;
};

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kKeptLineBytes = 1 << 20;

// Six bytes at `w`.
void PutUnicodeEscape(char*& w, uint32_t unit) {
    w[0] = '\\';
    w[1] = 'u';
    w[2] = kHexDigits[(unit >> 12) & 0xF];
    w[3] = kHexDigits[(unit >> 8) & 0xF];
    w[4] = kHexDigits[(unit >> 4) & 0xF];
    w[5] = kHexDigits[unit & 0xF];
    w += 6;
}

// The bytes a JSON string cannot carry as they are: controls, quote, backslash and
// everything beyond ASCII.
struct EscapeTable {
    bool escape[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) {
            escape[c] = true;
        }
        escape[static_cast<unsigned char>('"')] = true;
        escape[static_cast<unsigned char>('\\')] = true;
        for (int c = 0x80; c < 0x100; ++c) {
            escape[c] = true;
        }
    }
};
constexpr EscapeTable kEscape;

// How many of the 8 bytes at `p` need no escape before the first that does (8: none
// does): a word at a time over the long plain runs of a log line. A byte below 0x20, a
// quote or a backslash turns into a borrow that sets its top bit, bytes from 0x80 have
// it set already; a borrow can only mark bytes above a true hit, so on a
// little-endian machine the lowest mark is the first such byte.
size_t PlainPrefix(const unsigned char* p) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t word;
    std::memcpy(&word, p, sizeof(word));
    const uint64_t quote = word ^ (kOnes * '"');
    const uint64_t backslash = word ^ (kOnes * '\\');
    const uint64_t hits = (((word - kOnes * 0x20) & ~word) | ((quote - kOnes) & ~quote)
                           | ((backslash - kOnes) & ~backslash) | word)
        & kHigh;
    if (hits == 0) {
        return 8;
    }
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<size_t>(std::countr_zero(hits)) / 8;
    } else {
        size_t plain = 0;
        while (!kEscape.escape[p[plain]]) {
            ++plain;
        }
        return plain;
    }
}

// Length (2 to 4) of the well-formed UTF-8 sequence at `p`, with its code point in
// `codepoint`; 0 when the byte at `p` starts none (a stray continuation byte, an
// overlong form, a surrogate, beyond U+10FFFF, or cut off by `end`).
size_t Utf8Sequence(const unsigned char* p, const unsigned char* end, uint32_t& codepoint) {
    const unsigned char lead = p[0];
    size_t length = 0;
    uint32_t value = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < length || p[1] < low || p[1] > high) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        value = (value << 6) | (p[i] & 0x3F);
    }
    codepoint = value;
    return length;
}

// A JSON string spelled as JsonCpp's stream writer spells it with its default
// settings: quote, backslash and the controls escaped ("\b", "\f", "\n", "\r", "\t",
// else "\u00XX"), every character beyond ASCII as "\uXXXX" (a surrogate pair above
// U+FFFF), the rest as it is. A byte that starts no well-formed UTF-8 sequence is
// written as the escape of its own value (its Latin-1 reading), so that the bytes
// after it are kept as they are rather than read into a character with it.
void PutJsonString(TextBuilder& out, StringView text) {
    out.Put('"');
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const auto* run = p;
        while (end - p >= 8) {
            const size_t plain = PlainPrefix(p);
            p += plain;
            if (plain < 8) {
                break;
            }
        }
        if (end - p < 8) {
            while (p < end && !kEscape.escape[*p]) {
                ++p;
            }
        }
        out.Put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end) {
            break;
        }
        // The longest escape is a surrogate pair.
        out.Ensure(12);
        char*& w = out.Pos();
        const unsigned char c = *p++;
        char shortEscape = 0;
        switch (c) {
            case '"':
                shortEscape = '"';
                break;
            case '\\':
                shortEscape = '\\';
                break;
            case '\b':
                shortEscape = 'b';
                break;
            case '\f':
                shortEscape = 'f';
                break;
            case '\n':
                shortEscape = 'n';
                break;
            case '\r':
                shortEscape = 'r';
                break;
            case '\t':
                shortEscape = 't';
                break;
            default:
                break;
        }
        if (shortEscape != 0) {
            w[0] = '\\';
            w[1] = shortEscape;
            w += 2;
            continue;
        }
        uint32_t codepoint = c;
        const size_t length = c < 0x80 ? 0 : Utf8Sequence(p - 1, end, codepoint);
        if (length > 1) {
            p += length - 1;
        }
        if (codepoint < 0x10000) {
            PutUnicodeEscape(w, codepoint);
        } else {
            codepoint -= 0x10000;
            PutUnicodeEscape(w, 0xD800 + ((codepoint >> 10) & 0x3FF));
            PutUnicodeEscape(w, 0xDC00 + (codepoint & 0x3FF));
        }
    }
    out.Put('"');
}

void PutInteger(TextBuilder& out, int64_t value) {
    out.Ensure(20);
    char*& w = out.Pos();
    w = std::to_chars(w, w + 20, value).ptr;
}

// One member of a line's object: a string, the integer "__time__", or JSON text (a
// number or an object) written already into an arena of the call.
struct Member {
    enum class Kind : uint8_t { String, Integer, Text };

    StringView key;
    Kind kind = Kind::String;
    StringView string;
    int64_t integer = 0;
    const TextBuilder* arena = nullptr;
    size_t textOffset = 0;
    size_t textSize = 0;
};

// JsonCpp keeps an object's members in a map: sorted by key byte-wise, a later
// assignment to a key replacing the earlier one. Sorts `members` (given in assignment
// order) so and keeps the last of each key. Lines hold a handful of members: an
// insertion sort, stable and without allocating.
void SortMembers(std::vector<Member>& members) {
    for (size_t i = 1; i < members.size(); ++i) {
        if (!(members[i].key < members[i - 1].key)) {
            continue;
        }
        const Member moved = members[i];
        size_t j = i;
        while (j > 0 && moved.key < members[j - 1].key) {
            members[j] = members[j - 1];
            --j;
        }
        members[j] = moved;
    }
    size_t kept = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) {
            continue;
        }
        if (kept != i) {
            members[kept] = members[i];
        }
        ++kept;
    }
    members.resize(kept);
}

void PutMember(TextBuilder& out, const Member& member) {
    PutJsonString(out, member.key);
    out.Put(':');
    switch (member.kind) {
        case Member::Kind::String:
            PutJsonString(out, member.string);
            break;
        case Member::Kind::Integer:
            PutInteger(out, member.integer);
            break;
        case Member::Kind::Text:
            out.Put(member.arena->Data() + member.textOffset, member.textSize);
            break;
    }
}

Member StringMember(StringView key, StringView value) {
    Member member;
    member.key = key;
    member.string = value;
    return member;
}

// `members`, sorted, as one object into `arena`; the member that refers to it.
Member ObjectMember(StringView key, std::vector<Member>& members, TextBuilder& arena) {
    SortMembers(members);
    Member member;
    member.key = key;
    member.kind = Member::Kind::Text;
    member.arena = &arena;
    member.textOffset = arena.Size();
    arena.Put('{');
    for (size_t i = 0; i < members.size(); ++i) {
        if (i != 0) {
            arena.Put(',');
        }
        PutMember(arena, members[i]);
    }
    arena.Put('}');
    member.textSize = arena.Size() - member.textOffset;
    return member;
}

// A double as JsonCpp writes it (17 significant digits, "null" and "1e+9999" for what
// is not finite) into `arena`.
Member NumberMember(StringView key, double value, TextBuilder& arena) {
    Member member;
    member.key = key;
    member.kind = Member::Kind::Text;
    member.arena = &arena;
    member.textOffset = arena.Size();
    arena.Put(Json::valueToString(value));
    member.textSize = arena.Size() - member.textOffset;
    return member;
}

// A tag as JSON text: its bytes in the tag text, where the tags stand in key order,
// one comma apart; its key in the copy of the tag set.
struct RenderedTag {
    StringView key;
    size_t begin = 0;
    size_t end = 0;
};

// Working storage of one call, kept per thread so that a steady stream of batches does
// not allocate. A call never re-enters itself on a thread. The tags rendered last are
// kept with a copy of their set: the file flusher serializes every event as a batch of
// its own, and consecutive batches mostly share their tags.
struct Scratch {
    std::string renderedTagSet;
    std::vector<RenderedTag> tags;
    TextBuilder tagText;
    std::vector<Member> fields;
    std::vector<Member> inner;
    // A metric's numbers, and the objects made of them.
    TextBuilder numbers;
    TextBuilder objects;
    TextBuilder lines;
};

Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
}

// The kind's fields of one event appended to the scratch's fields, or false when the
// event gets no line.
bool AddEventFields(const PipelineEventPtr& event, Scratch& scratch) {
    switch (event->GetType()) {
        case PipelineEvent::Type::LOG:
            for (const auto& content : event.Cast<LogEvent>()) {
                scratch.fields.push_back(StringMember(content.first, content.second));
            }
            return true;
        case PipelineEvent::Type::METRIC: {
            const MetricEvent& metric = event.Cast<MetricEvent>();
            Member value;
            if (const auto* single = metric.GetValue<UntypedSingleValue>()) {
                value = NumberMember(METRIC_RESERVED_KEY_VALUE, single->mValue, scratch.numbers);
            } else if (const auto* multi = metric.GetValue<UntypedMultiDoubleValues>()) {
                scratch.inner.clear();
                for (auto it = multi->ValuesBegin(); it != multi->ValuesEnd(); ++it) {
                    scratch.inner.push_back(NumberMember(it->first, it->second.Value, scratch.numbers));
                }
                value = ObjectMember(METRIC_RESERVED_KEY_VALUE, scratch.inner, scratch.objects);
            } else {
                return false;
            }
            scratch.inner.clear();
            for (const auto& tag : metric.GetTags()) {
                scratch.inner.push_back(StringMember(tag.first, tag.second));
            }
            scratch.fields.push_back(ObjectMember(METRIC_RESERVED_KEY_LABELS, scratch.inner, scratch.objects));
            scratch.fields.push_back(StringMember(METRIC_RESERVED_KEY_NAME, metric.GetName()));
            scratch.fields.push_back(value);
            return true;
        }
        case PipelineEvent::Type::RAW:
            scratch.fields.push_back(StringMember(RAW_EVENT_CONTENT_KEY, event.Cast<RawEvent>().GetContent()));
            return true;
        default:
            return false;
    }
}

void AppendSized(std::string& out, StringView text) {
    const uint64_t size = text.size();
    out.append(reinterpret_cast<const char*>(&size), sizeof(size));
    out.append(text.data(), text.size());
}

// Reads one text that AppendSized wrote at `at`, moving `at` past it.
StringView ReadSized(const std::string& from, size_t& at) {
    uint64_t size = 0;
    std::memcpy(&size, from.data() + at, sizeof(size));
    const StringView text(from.data() + at + sizeof(size), size);
    at += sizeof(size) + size;
    return text;
}

// Whether `tags` are the set whose copy `rendered` is.
bool SameTags(const SizedMap& tags, const std::string& rendered, size_t renderedCount) {
    if (tags.Size() != renderedCount) {
        return false;
    }
    size_t at = 0;
    for (const auto& tag : tags) {
        if (ReadSized(rendered, at) != tag.first || ReadSized(rendered, at) != tag.second) {
            return false;
        }
    }
    return true;
}

// The batch's tags as text, unless they are the tags rendered last. The map holds them
// in the key order of the lines already, each key once.
void RenderTags(const SizedMap& tags, Scratch& scratch) {
    if (SameTags(tags, scratch.renderedTagSet, scratch.tags.size())) {
        return;
    }
    scratch.renderedTagSet.clear();
    for (const auto& tag : tags) {
        AppendSized(scratch.renderedTagSet, tag.first);
        AppendSized(scratch.renderedTagSet, tag.second);
    }
    scratch.tags.clear();
    scratch.tagText.Clear();
    // The keys are taken from the copy, which outlives the batch.
    size_t at = 0;
    for (const auto& tag : tags) {
        const StringView key = ReadSized(scratch.renderedTagSet, at);
        ReadSized(scratch.renderedTagSet, at);
        if (scratch.tagText.Size() != 0) {
            scratch.tagText.Put(',');
        }
        RenderedTag rendered;
        rendered.key = key;
        rendered.begin = scratch.tagText.Size();
        PutMember(scratch.tagText, StringMember(key, tag.second));
        rendered.end = scratch.tagText.Size();
        scratch.tags.push_back(rendered);
    }
}

// One line: the tags and the event's members merged in key order, the event's winning
// over a tag of the same key (they were assigned after it). Tags that come together
// are copied as one piece of the tag text.
void PutLine(Scratch& scratch) {
    const std::vector<RenderedTag>& tags = scratch.tags;
    const std::vector<Member>& fields = scratch.fields;
    TextBuilder& out = scratch.lines;
    out.Put('{');
    size_t t = 0;
    size_t f = 0;
    while (t < tags.size() || f < fields.size()) {
        if (t != 0 || f != 0) {
            out.Put(',');
        }
        if (f == fields.size() || (t < tags.size() && tags[t].key < fields[f].key)) {
            size_t last = t;
            while (last + 1 < tags.size() && (f == fields.size() || tags[last + 1].key < fields[f].key)) {
                ++last;
            }
            out.Put(scratch.tagText.Data() + tags[t].begin, tags[last].end - tags[t].begin);
            t = last + 1;
        } else {
            if (t < tags.size() && tags[t].key == fields[f].key) {
                ++t;
            }
            PutMember(out, fields[f++]);
        }
    }
    out.Put("}\n", 2);
}

} // namespace

bool MetricValueToJson(const MetricEvent& metric, Json::Value& value) {
    if (const auto* single = metric.GetValue<UntypedSingleValue>()) {
        value = single->mValue;
        return true;
    }
    if (const auto* multi = metric.GetValue<UntypedMultiDoubleValues>()) {
        value = Json::Value(Json::objectValue);
        for (auto it = multi->ValuesBegin(); it != multi->ValuesEnd(); ++it) {
            value[std::string(it->first)] = it->second.Value;
        }
        return true;
    }
    return false;
}

bool JsonEventGroupSerializer::Serialize(BatchedEvents&& batch, std::string& output, std::string& errorMsg) {
    PipelineEvent::Type kind;
    if (!GetBatchEventType(batch, kind, errorMsg)) {
        return false;
    }
    if (kind == PipelineEvent::Type::SPAN) {
        // The file flusher would write an empty output as an empty record.
        const CollectionPipelineContext& context = mFlusher->GetContext();
        LOG_ERROR(context.GetLogger(),
                  ("invalid event type", "span type is not supported")("config", context.GetConfigName()));
        errorMsg = "span type is not supported";
        return false;
    }

    Scratch& scratch = ThreadScratch();
    RenderTags(batch.mTags, scratch);
    scratch.lines.Clear();
    for (const auto& event : batch.mEvents) {
        if (!event) {
            continue;
        }
        scratch.fields.clear();
        scratch.numbers.Clear();
        scratch.objects.Clear();
        Member time;
        time.key = "__time__";
        time.kind = Member::Kind::Integer;
        time.integer = event->GetTimestamp();
        scratch.fields.push_back(time);
        if (!AddEventFields(event, scratch)) {
            continue;
        }
        SortMembers(scratch.fields);
        PutLine(scratch);
    }
    output.assign(scratch.lines.Data() == nullptr ? "" : scratch.lines.Data(), scratch.lines.Size());
    scratch.lines.Shrink(kKeptLineBytes);
    return true;
}

} // namespace ferrow
