// One log record: key/value contents in the order their keys were first set, the
// record's position in its file and a level. Deleting a content only disables its
// entry, so positions stay valid and the order of the rest is kept; setting a
// deleted key again puts it at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "models/PipelineEvent.h"
#include "models/StringView.h"

namespace ferrow {

class LogEvent : public PipelineEvent {
public:
    static constexpr Type sType = Type::LOG;

    using ContentPair = std::pair<StringView, StringView>;
    // A pair and its enabled flag.
    using ContentEntry = std::pair<ContentPair, bool>;
    using ContentsContainer = std::vector<ContentEntry>;

    // Walks the enabled entries only. Change values through the setters, not through
    // an iterator, or the byte count goes wrong.
    template <typename Entry, typename Pair>
    class BasicContentIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = ContentPair;
        using difference_type = std::ptrdiff_t;
        using pointer = Pair*;
        using reference = Pair&;

        BasicContentIterator(Entry* current, Entry* end) : mCurrent(current), mEnd(end) { SkipDisabled(); }
        reference operator*() const { return mCurrent->first; }
        pointer operator->() const { return &mCurrent->first; }
        BasicContentIterator& operator++() {
            ++mCurrent;
            SkipDisabled();
            return *this;
        }
        BasicContentIterator operator++(int) {
            BasicContentIterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const BasicContentIterator& other) const { return mCurrent == other.mCurrent; }
        bool operator!=(const BasicContentIterator& other) const { return mCurrent != other.mCurrent; }

    private:
        void SkipDisabled() {
            while (mCurrent != mEnd && !mCurrent->second) {
                ++mCurrent;
            }
        }
        Entry* mCurrent;
        Entry* mEnd;
    };
    using ContentIterator = BasicContentIterator<ContentEntry, ContentPair>;
    using ConstContentIterator = BasicContentIterator<const ContentEntry, const ContentPair>;

    explicit LogEvent(PipelineEventGroup* group);

    std::unique_ptr<PipelineEvent> Copy() const override;
    void Reset() override;
    // Byte count of the contents + 40.
    size_t DataSize() const override { return mAllocatedContentSize + 40; }

    // Copies key and value into the group's buffer (nothing happens on a detached
    // event), then SetContentNoCopy.
    void SetContent(StringView key, StringView value);
    // Copies the value only; the caller keeps the key bytes alive.
    void SetContentKeyNoCopy(StringView key, StringView value);
    // Inserts the pair at the end, or replaces the value of a present key in place.
    void SetContentNoCopy(StringView key, StringView value);
    // Appends without looking for the key: for keys known to be new. A repeated key
    // leaves the earlier pair visible to iteration; key lookups see the new one.
    void AppendContentNoCopy(StringView key, StringView value);
    // SetContentNoCopy of each pair in order, for `count` keys the caller knows to
    // differ from each other (a parser's field names): each is looked for only among
    // the contents the event held before the call.
    void SetContentsNoCopy(const StringView* keys, const StringView* values, size_t count);

    StringView GetContent(StringView key) const;
    bool HasContent(StringView key) const;
    ContentIterator FindContent(StringView key);
    ConstContentIterator FindContent(StringView key) const;
    void DelContent(StringView key);

    ContentIterator begin() { return ContentIterator(mContents.data(), mContents.data() + mContents.size()); }
    ContentIterator end() { return ContentIterator(EndPtr(), EndPtr()); }
    ConstContentIterator begin() const { return cbegin(); }
    ConstContentIterator end() const { return cend(); }
    ConstContentIterator cbegin() const {
        return ConstContentIterator(mContents.data(), mContents.data() + mContents.size());
    }
    ConstContentIterator cend() const { return ConstContentIterator(EndPtr(), EndPtr()); }

    void SetLevel(StringView level);
    StringView GetLevel() const { return mLevel; }

    void SetPosition(uint64_t offset, uint64_t size) {
        mFileOffset = offset;
        mRawSize = size;
    }
    // File offset and raw size.
    std::pair<uint64_t, uint64_t> GetPosition() const { return {mFileOffset, mRawSize}; }

    // Points every stored key and value (disabled ones too) and the level at the view
    // `move` returns for it, which must hold the same bytes: for taking the event's
    // strings out of its group's buffer. `visit` sees the same views, unchanged.
    template <typename Move>
    void MoveStrings(Move&& move) {
        for (ContentEntry& entry : mContents) {
            entry.first.first = move(entry.first.first);
            entry.first.second = move(entry.first.second);
        }
        mLevel = move(mLevel);
    }
    template <typename Visit>
    void VisitStrings(Visit&& visit) const {
        for (const ContentEntry& entry : mContents) {
            visit(entry.first.first);
            visit(entry.first.second);
        }
        visit(mLevel);
    }

    // Number of keys the lookups reach.
    size_t Size() const { return mIndexed ? mIndex.size() : mReachable; }
    // Every stored entry, disabled ones included.
    const ContentsContainer& GetAllContents() const { return mContents; }

private:
    static constexpr size_t kNotFound = static_cast<size_t>(-1);

    ContentEntry* EndPtr() { return mContents.data() + mContents.size(); }
    const ContentEntry* EndPtr() const { return mContents.data() + mContents.size(); }
    // Position in the contents of the entry a lookup of `key` reaches, or kNotFound.
    size_t Find(StringView key) const;
    // Slot of `key` in the index, or where it would go; `found` tells which.
    size_t FindSlot(StringView key, bool& found) const;
    // Builds the index from the enabled entries, which are then all reachable.
    void BuildIndex();
    // After an entry was appended: indexes it, and a growing event gets its index.
    void IndexAppended(size_t slot, bool replacesSlot);
    void ReserveOnFirstUse();

    ContentsContainer mContents;
    size_t mAllocatedContentSize = 0;
    // Until an event holds more than kScanLimit entries, or a key twice, lookups scan
    // the few entries (every enabled one is then reachable) and the index is left
    // empty: a parser that sets a dozen fields pays for no sorted insertions. From then
    // on the positions of the reachable entries, sorted by key, answer lookups.
    bool mIndexed = false;
    size_t mReachable = 0;
    std::vector<uint32_t> mIndex;
    uint64_t mFileOffset = 0;
    uint64_t mRawSize = 0;
    StringView mLevel;
};

} // namespace ferrow
