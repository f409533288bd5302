/*
 * Keeps key-value contents in a vector in the order they were added and finds them by key through
 * an index of vector positions. DelContent only switches an entry off, so the positions of the
 * others stay valid and the vector does not shrink until Reset. mContentsSize counts the key and
 * value lengths of the entries not deleted. The NoCopy methods store the given views as they are,
 * so that text must outlive its use here; SetContent and SetLevel copy theirs into the source
 * buffer first.
 */
#include "jex/FileEvent.h"

#include "models/SourceBuffer.h"

namespace ferrow {

FileEvent::FileEvent(PipelineEventGroup* group) : PipelineEvent(sType, group) {
}

std::unique_ptr<PipelineEvent> FileEvent::Copy() const {
    auto copy = std::make_unique<FileEvent>(nullptr);
    CopyBaseTo(*copy);
    copy->mContents = mContents;
    copy->mContentsSize = mContentsSize;
    // Positions, unlike pointers, are as valid for the copied vector as for the original.
    copy->mIndex = mIndex;
    copy->mOffset = mOffset;
    copy->mRawSize = mRawSize;
    copy->mLevel = mLevel;
    return copy;
}

void FileEvent::Reset() {
    PipelineEvent::Reset();
    mContents.clear();
    mIndex.clear();
    mContentsSize = 0;
    mOffset = 0;
    mRawSize = 0;
    mLevel = StringView();
}

void FileEvent::SetContentNoCopy(StringView key, StringView value) {
    // A key that is set again keeps its place in the order, while one that was deleted is no
    // longer in the index and gets a new entry at the end.
    if (auto it = mIndex.find(key); it != mIndex.end()) {
        Content& entry = mContents[it->second];
        mContentsSize += key.size() + value.size();
        mContentsSize -= entry.key.size() + entry.value.size();
        entry.key = key;
        entry.value = value;
        return;
    }
    mIndex.emplace(key, mContents.size());
    mContentsSize += key.size() + value.size();
    mContents.push_back({key, value, true});
}

void FileEvent::SetContent(StringView key, StringView value) {
    const auto& buffer = GetSourceBuffer();
    if (!buffer) {
        return;
    }
    const StringBuffer k = buffer->CopyString(key);
    const StringBuffer v = buffer->CopyString(value);
    SetContentNoCopy(k, v);
}

void FileEvent::SetContentKeyNoCopy(StringView key, StringView value) {
    const auto& buffer = GetSourceBuffer();
    if (!buffer) {
        return;
    }
    SetContentNoCopy(key, buffer->CopyString(value));
}

void FileEvent::AppendContentNoCopy(StringView key, StringView value) {
    mContentsSize += key.size() + value.size();
    // No search for an existing key: after "a"=1 and "a"=2 both entries stay and count towards the
    // size, but the index points to the second, so GetContent returns 2.
    mContents.push_back({key, value, true});
    mIndex[key] = mContents.size() - 1;
}

void FileEvent::DelContent(StringView key) {
    auto it = mIndex.find(key);
    if (it == mIndex.end()) {
        return;
    }
    Content& entry = mContents[it->second];
    mContentsSize -= entry.key.size() + entry.value.size();
    entry.enabled = false;
    mIndex.erase(it);
}

StringView FileEvent::GetContent(StringView key) const {
    auto it = mIndex.find(key);
    // An empty view can also be a stored empty value; FindContent tells the two apart.
    return it == mIndex.end() ? StringView() : mContents[it->second].value;
}

FileEvent::iterator FileEvent::FindContent(StringView key) {
    auto it = mIndex.find(key);
    if (it == mIndex.end()) {
        return end();
    }
    return {mContents.begin() + static_cast<std::ptrdiff_t>(it->second), mContents.end()};
}

FileEvent::const_iterator FileEvent::FindContent(StringView key) const {
    auto it = mIndex.find(key);
    if (it == mIndex.end()) {
        return end();
    }
    return {mContents.cbegin() + static_cast<std::ptrdiff_t>(it->second), mContents.cend()};
}

void FileEvent::SetLevel(StringView level) {
    const auto& buffer = GetSourceBuffer();
    if (!buffer) {
        return;
    }
    mLevel = buffer->CopyString(level);
}

} // namespace ferrow
