#include "prometheus/schedulers/TargetList.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <xxhash.h>

#include <algorithm>

#include "common/http/HttpConstant.h"
#include "common/http/HttpResponse.h"

namespace ferrow {

namespace {

using ListStream = rapidjson::InsituStringStream;

// Deepest nesting of a list; deeper text is refused, as the recursive parse must not
// reach the end of the thread's stack (Prometheus refuses beyond 10000).
constexpr int kMaxListDepth = 1000;

// The events of one answer, in the shape [ {"targets": [...], "labels": {...}, ...}, ... ].
// Members other than "targets" and "labels" are passed over whatever they hold.
class GroupHandler {
public:
    GroupHandler(ListStream& stream, const std::function<bool(TargetGroup&)>& onGroup)
        : mStream(stream), mOnGroup(onGroup) {}

    bool Null() { return Scalar(std::string_view()); }
    bool Bool(bool b) { return Scalar(b ? "true" : "false"); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) { return Scalar({text, length}); }
    bool String(const char* text, rapidjson::SizeType length, bool) { return Scalar({text, length}, true); }
    // Numbers come as written (RawNumber); these are never called.
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(int64_t) { return false; }
    bool Uint64(uint64_t) { return false; }
    bool Double(double) { return false; }

    bool StartObject() { return Start(true); }
    bool StartArray() { return Start(false); }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        if (mSkip > 0) {
            return true;
        }
        if (mLevel == Level::kGroup) {
            mKey.assign(text, length);
        } else if (mLevel == Level::kLabels && mWantLabels) {
            mGroup.labels.emplace_back(std::string(text, length), std::string());
        }
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return End(); }
    bool EndArray(rapidjson::SizeType) { return End(); }

    TargetListError Error() const { return mError; }
    bool TooDeep() const { return mTooDeep; }
    size_t Groups() const { return mGroups; }
    size_t LastGroupEnd() const { return mLastGroupEnd; }

private:
    enum class Level { kTop, kList, kGroup, kTargets, kLabels, kDone };

    bool Scalar(std::string_view text, bool isString = false) {
        if (mSkip > 0) {
            return true;
        }
        switch (mLevel) {
            case Level::kTop:
                return Fail(TargetListError::NotArray);
            case Level::kList:
                return Fail(TargetListError::GroupNotObject);
            case Level::kTargets:
                if (!isString) {
                    return Fail(TargetListError::TargetNotString);
                }
                if (!mCollected) {
                    mGroup.instance.assign(text);
                    mCollected = true;
                }
                return true;
            case Level::kLabels:
                if (mWantLabels && !mGroup.labels.empty()) {
                    mGroup.labels.back().second.assign(text);
                }
                return true;
            default:
                return true; // a member passed over, or what follows the list
        }
    }
    bool Start(bool object) {
        if (mSkip > 0) {
            if (++mSkip > kMaxListDepth) {
                mTooDeep = true;
                return Fail(TargetListError::NotJson);
            }
            return true;
        }
        switch (mLevel) {
            case Level::kTop:
                if (object) {
                    return Fail(TargetListError::NotArray);
                }
                mLevel = Level::kList;
                return true;
            case Level::kList:
                if (!object) {
                    return Fail(TargetListError::GroupNotObject);
                }
                mLevel = Level::kGroup;
                mGroup.instance.clear();
                mGroup.labels.clear();
                mCollected = false;
                return true;
            case Level::kGroup:
                // The last "targets" and "labels" of a group count, as in a document.
                if (object && mKey == "labels") {
                    mGroup.labels.clear();
                    mLevel = Level::kLabels;
                } else if (!object && mKey == "targets") {
                    mGroup.instance.clear();
                    mCollected = false;
                    mLevel = Level::kTargets;
                } else {
                    mSkip = 1;
                }
                return true;
            case Level::kTargets:
                return Fail(TargetListError::TargetNotString);
            case Level::kLabels:
                return Fail(TargetListError::LabelNotScalar);
            case Level::kDone:
                return true;
        }
        return true;
    }
    // The text is well formed up to here, so the end closes what the level opened.
    bool End() {
        if (mSkip > 0) {
            --mSkip;
            return true;
        }
        switch (mLevel) {
            case Level::kTargets:
            case Level::kLabels:
                mLevel = Level::kGroup;
                break;
            case Level::kGroup:
                mLevel = Level::kList;
                if (mCollected) {
                    ++mGroups;
                    mWantLabels = mOnGroup(mGroup);
                    mLastGroupEnd = mStream.Tell();
                }
                break;
            case Level::kList:
                mLevel = Level::kDone;
                break;
            case Level::kTop:
            case Level::kDone:
                break;
        }
        return true;
    }
    bool Fail(TargetListError error) {
        mError = error;
        return false;
    }

    ListStream& mStream;
    const std::function<bool(TargetGroup&)>& mOnGroup;
    Level mLevel = Level::kTop;
    int mSkip = 0; // depth within a member passed over
    std::string mKey; // of the group member being read
    TargetGroup mGroup;
    bool mCollected = false;
    bool mWantLabels = true;
    TargetListError mError = TargetListError::None;
    bool mTooDeep = false;
    size_t mGroups = 0;
    size_t mLastGroupEnd = 0;
};

} // namespace

TargetListBody::TargetListBody(size_t cap) : mCap(cap), mHash(XXH64_createState()) {
    XXH64_reset(mHash, 0);
}

TargetListBody::~TargetListBody() {
    XXH64_freeState(mHash);
}

uint64_t TargetListBody::Digest() const {
    return XXH64_digest(mHash);
}

HttpResponse TargetListBody::MakeResponse(size_t cap) {
    HttpResponse response(
        new TargetListBody(cap), [](void* p) { delete static_cast<TargetListBody*>(p); }, &TargetListBody::Write,
        [](void* p) { static_cast<TargetListBody*>(p)->Reset(); });
    // Only a list is worth keeping.
    response.SetStatusListener(
        [](void* p, int32_t status) { static_cast<TargetListBody*>(p)->mTake = status == HTTP_STATUS_OK; });
    return response;
}

TargetListBody* TargetListBody::Of(HttpResponse& response) {
    return response.GetWriteCallback() == &TargetListBody::Write ? response.GetBody<TargetListBody>() : nullptr;
}

size_t TargetListBody::Write(char* data, size_t size, size_t nmemb, void* sink) {
    const size_t n = size * nmemb;
    auto* body = static_cast<TargetListBody*>(sink);
    if (data == nullptr || body == nullptr) {
        return 0;
    }
    if (!body->mTake) {
        return n;
    }
    XXH64_update(body->mHash, data, n);
    body->mBytes += n;
    if (body->mText.size() < body->mCap) {
        body->mText.append(data, std::min(n, body->mCap - body->mText.size()));
    }
    return n;
}

void TargetListBody::Reset() {
    mText.clear();
    mBytes = 0;
    mTake = true;
    XXH64_reset(mHash, 0);
}

TargetListResult ReadTargetGroups(std::string& text, bool cut, const std::function<bool(TargetGroup&)>& onGroup) {
    // In place and recursive: the copying or iterative parse adds to the reader's null
    // stack on its first push. A byte order mark is passed over; the offsets count from
    // after it.
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    const size_t skipped = std::string_view(text).substr(0, kUtf8Bom.size()) == kUtf8Bom ? kUtf8Bom.size() : 0;
    ListStream stream(text.data() + skipped);
    GroupHandler handler(stream, onGroup);
    rapidjson::Reader reader;
    // What follows the list is not looked at, comments are allowed.
    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag
        | rapidjson::kParseCommentsFlag | rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, handler);
    TargetListResult result;
    result.groups = handler.Groups();
    if (handler.TooDeep()) {
        result.error = TargetListError::NotJson;
        result.detail = "nested deeper than " + std::to_string(kMaxListDepth) + " levels at offset "
            + std::to_string(parsed.Offset());
    } else if (handler.Error() != TargetListError::None) {
        result.error = handler.Error();
    } else if (parsed.IsError() && !(cut && result.groups > 0 && parsed.Offset() >= handler.LastGroupEnd())) {
        // A cut answer ends in the group after the last complete one.
        result.error = TargetListError::NotJson;
        result.detail = std::string(rapidjson::GetParseError_En(parsed.Code())) + " at offset "
            + std::to_string(parsed.Offset());
    }
    return result;
}

} // namespace ferrow
