// The operator's answer to a target request, taken apart without a document of it:
// the body sink that keeps the answer up to a cap and hashes all of it (an answer the
// same as the one in effect needs no second look), and the reader that walks its
// groups one by one, so that a list of a million targets costs one group at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct XXH64_state_s;

namespace ferrow {

class HttpResponse;

class TargetListBody {
public:
    // Keeps at most `cap` bytes; the rest is hashed and counted only. With a cap of 0
    // nothing is kept: the answer is only told apart from the one in effect.
    explicit TargetListBody(size_t cap);
    ~TargetListBody();
    TargetListBody(const TargetListBody&) = delete;
    TargetListBody& operator=(const TargetListBody&) = delete;

    // The response of a target request that streams into a new sink of this kind.
    static HttpResponse MakeResponse(size_t cap);
    // The sink of `response`, or null when its body is not one (a collected string).
    static TargetListBody* Of(HttpResponse& response);

    const std::string& Text() const { return mText; }
    // For a parse in place.
    std::string& MutableText() { return mText; }
    // Of every byte of the answer, those past the cap included.
    uint64_t Digest() const;
    uint64_t Bytes() const { return mBytes; }
    bool Kept() const { return mCap > 0; }
    // The answer was longer than the cap: Text() is its beginning.
    bool Cut() const { return Kept() && mBytes > mText.size(); }

private:
    static size_t Write(char* data, size_t size, size_t nmemb, void* sink);
    void Reset();

    size_t mCap;
    std::string mText;
    uint64_t mBytes = 0;
    XXH64_state_s* mHash;
    bool mTake = true; // false for the body of an answer other than 200
};

// One group of the answer that names a target: its first target and its labels as
// text, in the order written.
struct TargetGroup {
    std::string instance;
    std::vector<std::pair<std::string, std::string>> labels;
};

enum class TargetListError { None, NotJson, NotArray, GroupNotObject, TargetNotString, LabelNotScalar };

struct TargetListResult {
    TargetListError error = TargetListError::None;
    std::string detail; // the JSON error and where, for NotJson
    size_t groups = 0; // groups that named a target
};

// Walks `text`, a JSON array of target groups, and hands every group that names a
// target to `onGroup`, in order. `onGroup` returns whether the next groups need their
// labels (false: they are checked and counted, and come with none). Label values are
// text as written: a string as it is, a number as written, true or false, null as
// empty. `cut`: the text is the beginning of a longer answer, which ends inside the
// group after the last one handed over. The text is parsed in place: it is changed.
// Nesting deeper than 1000 levels is refused as NotJson.
TargetListResult ReadTargetGroups(std::string& text, bool cut, const std::function<bool(TargetGroup&)>& onGroup);

} // namespace ferrow
