/*
 * Keeps a log record's fields as string views and finds them by key in one of two ways. A small
 * event is scanned from the front; once it stores more than kScanLimit entries, or a present key
 * is appended again, BuildIndex makes a list of positions sorted by key, which stays in use until
 * Reset. Find hides the difference from readers, while each writer keeps the contents, the byte
 * count and either mReachable or mIndex in step. The views own no memory: copying setters place
 * the bytes in the group's source buffer, the others rely on the caller.
 */
#include "models/LogEvent.h"

#include <algorithm>

#include "models/SourceBuffer.h"

namespace ferrow {

// Room for the usual few fields of a record, taken at once so that filling an event
// does not reallocate per content.
static constexpr size_t kInitialContents = 4;
// Entries an event scans before it builds its index.
static constexpr size_t kScanLimit = 16;

// Most keys differ in length or first byte: the comparison of the bytes rarely runs.
[[gnu::always_inline]] static inline bool SameKey(StringView stored, StringView key) {
    // The empty test comes before front(), which is undefined on an empty view; as the sizes are
    // equal, both keys are then empty.
    return stored.size() == key.size() && (key.empty() || (stored.front() == key.front() && stored == key));
}

LogEvent::LogEvent(PipelineEventGroup* group) : PipelineEvent(Type::LOG, group) {
}

// Copies the views, not their characters, so the copy depends on the same memory as the original.
// Disabled entries come along, which keeps the positions in mIndex right.
std::unique_ptr<PipelineEvent> LogEvent::Copy() const {
    auto copy = std::make_unique<LogEvent>(mPipelineEventGroupPtr);
    CopyBaseTo(*copy);
    copy->mContents = mContents;
    copy->mAllocatedContentSize = mAllocatedContentSize;
    copy->mIndexed = mIndexed;
    copy->mReachable = mReachable;
    copy->mIndex = mIndex;
    copy->mFileOffset = mFileOffset;
    copy->mRawSize = mRawSize;
    copy->mLevel = mLevel;
    return copy;
}

// Clearing keeps the capacity of both vectors, so a reused event allocates again only when it
// outgrows its earlier records.
void LogEvent::Reset() {
    PipelineEvent::Reset();
    mContents.clear();
    mIndexed = false;
    mReachable = 0;
    mIndex.clear();
    mAllocatedContentSize = 0;
    mFileOffset = 0;
    mRawSize = 0;
    mLevel = StringView();
}

void LogEvent::ReserveOnFirstUse() {
    if (mContents.capacity() == 0) {
        mContents.reserve(kInitialContents);
    }
}

// A lower-bound search. With keys a, c, e in the index, looking for c ends at slot 1 with `found`
// true; looking for d ends at slot 2 with `found` false, which is where d has to be inserted to
// keep the order.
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

size_t LogEvent::Find(StringView key) const {
    if (mIndexed) {
        bool found = false;
        const size_t slot = FindSlot(key, found);
        return found ? mIndex[slot] : kNotFound;
    }
    for (size_t i = 0; i < mContents.size(); ++i) {
        const ContentEntry& entry = mContents[i];
        if (entry.second && SameKey(entry.first.first, key)) {
            return i;
        }
    }
    return kNotFound;
}

// Expects the enabled keys to differ, since equal keys would be sorted in no fixed order and a
// lookup could reach either. AppendContentNoCopy therefore builds before it adds a repeated key,
// and the one spare place reserved here takes an insertion without reallocating.
void LogEvent::BuildIndex() {
    mIndex.clear();
    mIndex.reserve(mContents.size() + 1);
    for (size_t i = 0; i < mContents.size(); ++i) {
        if (mContents[i].second) {
            mIndex.push_back(static_cast<uint32_t>(i));
        }
    }
    std::sort(mIndex.begin(), mIndex.end(), [this](uint32_t a, uint32_t b) {
        return mContents[a].first.first < mContents[b].first.first;
    });
    mIndexed = true;
}

// Takes the last entry for the new one, so it must directly follow the append, and `slot` must
// come from FindSlot on the unchanged index. A scanned event ignores `slot`. Disabled entries
// count towards the limit: the 17th stored entry brings the index even if some were deleted.
void LogEvent::IndexAppended(size_t slot, bool replacesSlot) {
    const auto position = static_cast<uint32_t>(mContents.size() - 1);
    if (!mIndexed) {
        ++mReachable;
        if (mContents.size() > kScanLimit) {
            BuildIndex();
        }
        return;
    }
    if (replacesSlot) {
        mIndex[slot] = position;
    } else {
        mIndex.insert(mIndex.begin() + static_cast<std::ptrdiff_t>(slot), position);
    }
}

// Both strings are copied before the key is looked up, so replacing a present key copies the key
// again.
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
    size_t slot = 0;
    size_t position = kNotFound;
    if (mIndexed) {
        slot = FindSlot(key, found);
        position = found ? mIndex[slot] : kNotFound;
    } else {
        position = Find(key);
    }
    if (position != kNotFound) {
        ContentPair& pair = mContents[position].first;
        // Replacing k/abc by k/abcde adds 6 and takes off 4, so the count grows by 2.
        mAllocatedContentSize = mAllocatedContentSize + key.size() + value.size() - pair.first.size()
            - pair.second.size();
        // The key view changes along with the value, so the entry no longer refers to the old
        // key's memory.
        pair = ContentPair(key, value);
        return;
    }
    ReserveOnFirstUse();
    mContents.emplace_back(ContentPair(key, value), true);
    mAllocatedContentSize += key.size() + value.size();
    IndexAppended(slot, false);
}

void LogEvent::AppendContentNoCopy(StringView key, StringView value) {
    ReserveOnFirstUse();
    // A repeated key leaves an enabled entry that lookups do not reach, which only the
    // index can tell.
    if (!mIndexed && Find(key) != kNotFound) {
        // Built before the append so that FindSlot finds the old entry. With a and b at positions
        // 0 and 1, appending a again turns the index from 0, 1 into 2, 1: two keys are reachable,
        // while iteration sees three pairs.
        BuildIndex();
    }
    bool found = false;
    const size_t slot = mIndexed ? FindSlot(key, found) : 0;
    mContents.emplace_back(ContentPair(key, value), true);
    mAllocatedContentSize += key.size() + value.size();
    IndexAppended(slot, found);
}

// An event holding 3 fields that is given 5, of which 2 are present, grows to 8 entries, replaces
// 2 in place, adds 3 and is cut back to 6.
void LogEvent::SetContentsNoCopy(const StringView* keys, const StringView* values, size_t count) {
    if (mIndexed) {
        for (size_t i = 0; i < count; ++i) {
            SetContentNoCopy(keys[i], values[i]);
        }
        return;
    }
    const size_t before = mContents.size();
    // Room for every pair at once (a pooled event keeps it for its next record); what
    // replaced an old field is cut off at the end.
    mContents.resize(before + count);
    // Taken after the resize, which may move the buffer; the loop below does not reallocate, so
    // these pointers stay valid through it.
    ContentEntry* const first = mContents.data();
    ContentEntry* const old = first + before;
    ContentEntry* added = old;
    for (size_t i = 0; i < count; ++i) {
        const StringView key = keys[i];
        const StringView value = values[i];
        mAllocatedContentSize += key.size() + value.size();
        ContentEntry* same = nullptr;
        for (ContentEntry* entry = first; entry != old; ++entry) {
            if (entry->second && SameKey(entry->first.first, key)) {
                same = entry;
                break;
            }
        }
        if (same != nullptr) {
            ContentPair& pair = same->first;
            mAllocatedContentSize -= pair.first.size() + pair.second.size();
            pair = ContentPair(key, value);
            continue;
        }
        *added++ = ContentEntry(ContentPair(key, value), true);
    }
    mReachable += static_cast<size_t>(added - old);
    mContents.resize(static_cast<size_t>(added - first));
    // The index is built once for the whole batch instead of being updated field by field.
    if (mContents.size() > kScanLimit) {
        BuildIndex();
    }
}

StringView LogEvent::GetContent(StringView key) const {
    const size_t position = Find(key);
    return position != kNotFound ? mContents[position].first.second : StringView();
}

bool LogEvent::HasContent(StringView key) const {
    return Find(key) != kNotFound;
}

// The iterator points into the vector, so a later append that reallocates invalidates it.
// Advancing it goes on to the enabled fields after the match.
LogEvent::ContentIterator LogEvent::FindContent(StringView key) {
    const size_t position = Find(key);
    if (position == kNotFound) {
        return end();
    }
    return ContentIterator(mContents.data() + position, EndPtr());
}

LogEvent::ConstContentIterator LogEvent::FindContent(StringView key) const {
    const size_t position = Find(key);
    if (position == kNotFound) {
        return cend();
    }
    return ConstContentIterator(mContents.data() + position, EndPtr());
}

// The entry stays in place and only its bytes leave the count, so deleting and setting a key over
// and over adds a stored entry each time until Reset. An indexed event leaves mReachable alone,
// because Size then reads the index.
void LogEvent::DelContent(StringView key) {
    if (!mIndexed) {
        const size_t position = Find(key);
        if (position == kNotFound) {
            return;
        }
        ContentEntry& entry = mContents[position];
        mAllocatedContentSize -= entry.first.first.size() + entry.first.second.size();
        entry.second = false;
        --mReachable;
        return;
    }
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

// The level is not part of the byte count, so DataSize stays the same. A detached event keeps its
// earlier level.
void LogEvent::SetLevel(StringView level) {
    const auto& sb = GetSourceBuffer();
    if (!sb) {
        return;
    }
    mLevel = sb->CopyString(level);
}

} // namespace ferrow
