// The device deployment's own event kind (type 5): shaped like a log event, an
// ordered list of key/value contents with a key index, a position in the source and
// a level, all views into the owning group's buffer. The event model's enumeration
// stays as it is; the kind is a value of it that only this deployment uses.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "models/PipelineEvent.h"
#include "models/StringView.h"

namespace ferrow {

class FileEvent : public PipelineEvent {
public:
    static constexpr Type sType = static_cast<Type>(5);

    struct Content {
        StringView key;
        StringView value;
        bool enabled = true;
    };
    using ContentList = std::vector<Content>;

    // Skips disabled contents.
    template <typename Iterator>
    class EnabledIterator {
    public:
        EnabledIterator(Iterator it, Iterator end) : mIt(it), mEnd(end) { Skip(); }
        auto& operator*() const { return *mIt; }
        auto* operator->() const { return &*mIt; }
        EnabledIterator& operator++() {
            ++mIt;
            Skip();
            return *this;
        }
        bool operator==(const EnabledIterator& other) const { return mIt == other.mIt; }
        bool operator!=(const EnabledIterator& other) const { return mIt != other.mIt; }

    private:
        void Skip() {
            while (mIt != mEnd && !mIt->enabled) {
                ++mIt;
            }
        }
        Iterator mIt;
        Iterator mEnd;
    };
    using iterator = EnabledIterator<ContentList::iterator>;
    using const_iterator = EnabledIterator<ContentList::const_iterator>;

    explicit FileEvent(PipelineEventGroup* group);

    std::unique_ptr<PipelineEvent> Copy() const override;
    void Reset() override;
    size_t DataSize() const override { return mContentsSize + 40; }

    void SetContentNoCopy(StringView key, StringView value);
    // Both copied into the group's buffer; the event must belong to a group.
    void SetContent(StringView key, StringView value);
    // Only the value copied.
    void SetContentKeyNoCopy(StringView key, StringView value);
    // Appends without looking for the key; the index then names the new entry.
    void AppendContentNoCopy(StringView key, StringView value);
    void DelContent(StringView key);
    // An empty view when the key is not indexed.
    StringView GetContent(StringView key) const;
    bool HasContent(StringView key) const { return mIndex.count(key) > 0; }
    iterator FindContent(StringView key);
    const_iterator FindContent(StringView key) const;

    iterator begin() { return {mContents.begin(), mContents.end()}; }
    iterator end() { return {mContents.end(), mContents.end()}; }
    const_iterator begin() const { return {mContents.cbegin(), mContents.cend()}; }
    const_iterator end() const { return {mContents.cend(), mContents.cend()}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    // Copied (zero-terminated) into the group's buffer.
    void SetLevel(StringView level);
    StringView GetLevel() const { return mLevel; }
    void SetPosition(uint64_t offset, uint64_t rawSize) {
        mOffset = offset;
        mRawSize = rawSize;
    }
    uint64_t GetOffset() const { return mOffset; }
    uint64_t GetRawSize() const { return mRawSize; }
    // Every entry, the disabled ones included.
    const ContentList& GetContents() const { return mContents; }

private:
    ContentList mContents;
    uint64_t mContentsSize = 0;
    std::map<StringView, uint64_t> mIndex;
    uint64_t mOffset = 0;
    uint64_t mRawSize = 0;
    StringView mLevel;
};

} // namespace ferrow
