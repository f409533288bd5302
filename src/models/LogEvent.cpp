#include "models/LogEvent.h"

#include "models/SourceBuffer.h"

namespace ferrow {

// Room for the usual few fields of a record, taken at once so that filling an event
// does not reallocate per content.
static constexpr size_t kInitialContents = 4;

LogEvent::LogEvent(PipelineEventGroup* group) : PipelineEvent(Type::LOG, group) {
}

std::unique_ptr<PipelineEvent> LogEvent::Copy() const {
    auto copy = std::make_unique<LogEvent>(mPipelineEventGroupPtr);
    CopyBaseTo(*copy);
    copy->mContents = mContents;
    copy->mAllocatedContentSize = mAllocatedContentSize;
    copy->mIndex = mIndex;
    copy->mFileOffset = mFileOffset;
    copy->mRawSize = mRawSize;
    copy->mLevel = mLevel;
    return copy;
}

void LogEvent::Reset() {
    PipelineEvent::Reset();
    mContents.clear();
    mIndex.clear();
    mAllocatedContentSize = 0;
    mFileOffset = 0;
    mRawSize = 0;
    mLevel = StringView();
}

void LogEvent::ReserveOnFirstUse() {
    if (mContents.capacity() == 0) {
        mContents.reserve(kInitialContents);
        mIndex.reserve(kInitialContents);
    }
}

size_t LogEvent::FindSlot(StringView key, bool& found) const {
    size_t lo = 0;
    size_t hi = mIndex.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (mContents[mIndex[mid]].first.first < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    found = lo < mIndex.size() && mContents[mIndex[lo]].first.first == key;
    return lo;
}

void LogEvent::SetContent(StringView key, StringView value) {
    const auto& sb = GetSourceBuffer();
    if (!sb) {
        return;
    }
    StringBuffer k = sb->CopyString(key);
    StringBuffer v = sb->CopyString(value);
    SetContentNoCopy(k, v);
}

void LogEvent::SetContentKeyNoCopy(StringView key, StringView value) {
    const auto& sb = GetSourceBuffer();
    if (!sb) {
        return;
    }
    SetContentNoCopy(key, sb->CopyString(value));
}

void LogEvent::SetContentNoCopy(StringView key, StringView value) {
    bool found = false;
    size_t slot = FindSlot(key, found);
    if (found) {
        ContentPair& pair = mContents[mIndex[slot]].first;
        mAllocatedContentSize = mAllocatedContentSize + key.size() + value.size() - pair.first.size()
            - pair.second.size();
        pair = ContentPair(key, value);
        return;
    }
    ReserveOnFirstUse();
    mIndex.insert(mIndex.begin() + static_cast<std::ptrdiff_t>(slot), static_cast<uint32_t>(mContents.size()));
    mContents.emplace_back(ContentPair(key, value), true);
    mAllocatedContentSize += key.size() + value.size();
}

void LogEvent::AppendContentNoCopy(StringView key, StringView value) {
    ReserveOnFirstUse();
    bool found = false;
    size_t slot = FindSlot(key, found);
    auto position = static_cast<uint32_t>(mContents.size());
    if (found) {
        mIndex[slot] = position;
    } else {
        mIndex.insert(mIndex.begin() + static_cast<std::ptrdiff_t>(slot), position);
    }
    mContents.emplace_back(ContentPair(key, value), true);
    mAllocatedContentSize += key.size() + value.size();
}

StringView LogEvent::GetContent(StringView key) const {
    bool found = false;
    size_t slot = FindSlot(key, found);
    return found ? mContents[mIndex[slot]].first.second : StringView();
}

bool LogEvent::HasContent(StringView key) const {
    bool found = false;
    FindSlot(key, found);
    return found;
}

LogEvent::ContentIterator LogEvent::FindContent(StringView key) {
    bool found = false;
    size_t slot = FindSlot(key, found);
    if (!found) {
        return end();
    }
    return ContentIterator(mContents.data() + mIndex[slot], EndPtr());
}

LogEvent::ConstContentIterator LogEvent::FindContent(StringView key) const {
    bool found = false;
    size_t slot = FindSlot(key, found);
    if (!found) {
        return cend();
    }
    return ConstContentIterator(mContents.data() + mIndex[slot], EndPtr());
}

void LogEvent::DelContent(StringView key) {
    bool found = false;
    size_t slot = FindSlot(key, found);
    if (!found) {
        return;
    }
    ContentEntry& entry = mContents[mIndex[slot]];
    mAllocatedContentSize -= entry.first.first.size() + entry.first.second.size();
    entry.second = false;
    mIndex.erase(mIndex.begin() + static_cast<std::ptrdiff_t>(slot));
}

void LogEvent::SetLevel(StringView level) {
    const auto& sb = GetSourceBuffer();
    if (!sb) {
        return;
    }
    mLevel = sb->CopyString(level);
}

} // namespace ferrow
