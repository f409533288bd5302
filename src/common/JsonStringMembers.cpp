/*
 * Pulls a few named string members out of a JSON object in one event-driven pass, without building
 * a document. The text is copied into the caller's buffer and parsed there; a key event selects
 * the slot that the next value may fill, and the value event fills or clears it. A handler that
 * returns false stops the parse, which then counts as failed.
 */
#include "common/JsonStringMembers.h"

#include <rapidjson/reader.h>

#include <bitset>

namespace ferrow {

namespace {

// Also the size of the bitsets below, so a larger count must be refused before a finder is used.
constexpr size_t kMaxNames = 8;

// Takes the first member of each name at the top level; any value is walked.
class MemberFinder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, MemberFinder> {
public:
    MemberFinder(const std::string_view* names, std::string_view* values, size_t count)
        : mNames(names), mValues(values), mCount(count) {}

    bool Default() { return Value(); }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (mDepth == 1 && mPending < mCount) {
            // In-place parsing unescapes into the buffer itself, so this view stays valid after
            // the parse.
            mValues[mPending] = std::string_view(text, length);
            mFound.set(mPending);
        }
        return Value();
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        mPending = mCount;
        if (mDepth != 1) {
            return true;
        }
        const std::string_view key(text, length);
        for (size_t i = 0; i < mCount; ++i) {
            // A name is used up by its first member even if that holds no string: {"a":1,"a":"x"}
            // leaves "a" unfound.
            if (key == mNames[i] && !mSeen.test(i)) {
                mSeen.set(i);
                mPending = i;
                break;
            }
        }
        return true;
    }
    bool StartObject() { return Open(true); }
    bool StartArray() { return Open(false); }
    bool EndObject(rapidjson::SizeType) { return Close(); }
    bool EndArray(rapidjson::SizeType) { return Close(); }

    bool Complete() const { return mRootIsObject && mFound.count() == mCount; }

private:
    bool Value() {
        // Any value ends the wait for one, so a string nested in it is not taken for the member.
        mPending = mCount;
        return true;
    }
    bool Open(bool object) {
        if (mDepth == 0) {
            mRootIsObject = object;
        }
        Value();
        // The 65th level returns false and ends the recursion.
        return ++mDepth <= kMaxJsonMemberDepth;
    }
    bool Close() {
        --mDepth;
        return true;
    }

    const std::string_view* mNames;
    std::string_view* mValues;
    size_t mCount;
    // The name the next value is for; mCount when none.
    size_t mPending = kMaxNames;
    std::bitset<kMaxNames> mSeen;
    std::bitset<kMaxNames> mFound;
    size_t mDepth = 0;
    bool mRootIsObject = false;
};

} // namespace

bool ReadJsonStringMembers(std::string_view text,
                           const std::string_view* names,
                           std::string_view* values,
                           size_t count,
                           std::string& scratch) {
    if (count > kMaxNames) {
        return false;
    }
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
        text.remove_prefix(kUtf8Bom.size());
    }
    // NUL-terminated: the in-place stream ends at the first NUL.
    scratch.assign(text.data(), text.size());
    rapidjson::InsituStringStream stream(scratch.data());
    MemberFinder finder(names, values, count);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseInsituFlag>(stream, finder);
    // A NUL inside the text stops the parser early with a valid result; comparing the position
    // with the full size catches that.
    return result && stream.Tell() == text.size() && finder.Complete();
}

} // namespace ferrow
