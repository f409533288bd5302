// The file names of one directory, each with a small value, held in three blocks: the
// names side by side in one text, the entries (a name's place and its value) in one
// array, and a hash index of the entries. Thousands of files of a directory cost no
// block each, unlike a map node and a string per name. The pollers' records and the
// config manager's match caches keep their entries this way.
//
// Not thread-safe. Pointers to values stay valid until the next insertion or erasure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrow {

template <typename Value>
class FileNameTable {
public:
    size_t Size() const { return mEntries.size(); }
    bool Empty() const { return mEntries.empty(); }

    static constexpr size_t npos = static_cast<size_t>(-1);

    Value* Find(std::string_view name) {
        const size_t i = IndexOf(name);
        return i == npos ? nullptr : &mEntries[i].value;
    }
    const Value* Find(std::string_view name) const { return const_cast<FileNameTable*>(this)->Find(name); }

    // The name's place in the order of ForEach, npos when absent.
    size_t IndexOf(std::string_view name) {
        const uint32_t* slot = FindSlot(name);
        return slot == nullptr || *slot == 0 ? npos : *slot - 1;
    }

    // The value of the name, made value-initialised when absent; true when made.
    std::pair<Value*, bool> TryEmplace(std::string_view name) {
        if (uint32_t* slot = FindSlot(name); slot != nullptr && *slot != 0) {
            return {&mEntries[*slot - 1].value, false};
        }
        if (IsOverfull(mEntries.size() + 1, mIndex.size())) {
            Rehash(std::max<size_t>(kMinSlots, mIndex.size() * 2));
        }
        mEntries.push_back(Entry{static_cast<uint32_t>(mNames.size()), static_cast<uint32_t>(name.size()), Value()});
        mNames.append(name);
        *FindSlot(name) = static_cast<uint32_t>(mEntries.size());
        return {&mEntries.back().value, true};
    }

    // Calls f(name, value) for every entry, in the order they were made (or sorted).
    template <typename F>
    void ForEach(F&& f) {
        for (Entry& entry : mEntries) {
            f(NameOf(entry), entry.value);
        }
    }
    template <typename F>
    void ForEach(F&& f) const {
        for (const Entry& entry : mEntries) {
            f(NameOf(entry), entry.value);
        }
    }
    // The i-th entry in that order.
    std::string_view NameAt(size_t i) const { return NameOf(mEntries[i]); }
    Value& ValueAt(size_t i) { return mEntries[i].value; }

    // Erases the entries for which pred(index, name, value) holds, keeping the others'
    // order; the blocks are made again at their new sizes. Returns how many went.
    template <typename Pred>
    size_t EraseIf(Pred&& pred) {
        size_t kept = 0;
        for (size_t i = 0; i < mEntries.size(); ++i) {
            if (!pred(i, NameOf(mEntries[i]), mEntries[i].value)) {
                mEntries[kept++] = mEntries[i];
            }
        }
        const size_t erased = mEntries.size() - kept;
        if (erased > 0) {
            mEntries.resize(kept);
            Repack();
        }
        return erased;
    }

    // Entries in byte-wise name order again, when the first `sorted` of them were and
    // insertions appended the others.
    void SortByName(size_t sorted) {
        if (sorted >= mEntries.size()) {
            return;
        }
        const auto byName = [this](const Entry& a, const Entry& b) { return NameOf(a) < NameOf(b); };
        std::sort(mEntries.begin() + sorted, mEntries.end(), byName);
        std::inplace_merge(mEntries.begin(), mEntries.begin() + sorted, mEntries.end(), byName);
        Repack();
    }
    // Gives back the room that insertions reserved ahead, once a batch of them is done.
    void ShrinkToFit() {
        if (mEntries.capacity() > mEntries.size() + mEntries.size() / 8 || mNames.capacity() > mNames.size() * 9 / 8 + 16) {
            Repack();
        }
    }

    void Clear() {
        std::vector<Entry>().swap(mEntries);
        std::string().swap(mNames);
        std::vector<uint32_t>().swap(mIndex);
    }

private:
    struct Entry {
        uint32_t offset;
        uint32_t length;
        Value value;
    };

    static constexpr size_t kMinSlots = 16;
    // At most three quarters full.
    static bool IsOverfull(size_t entries, size_t slots) { return entries * 4 > slots * 3; }

    std::string_view NameOf(const Entry& entry) const { return {mNames.data() + entry.offset, entry.length}; }

    // The slot holding the name's entry number (1-based), or the empty slot where it
    // belongs; null when there is no index yet.
    uint32_t* FindSlot(std::string_view name) {
        if (mIndex.empty()) {
            return nullptr;
        }
        const size_t mask = mIndex.size() - 1;
        for (size_t i = std::hash<std::string_view>()(name) & mask;; i = (i + 1) & mask) {
            const uint32_t entry = mIndex[i];
            if (entry == 0 || NameOf(mEntries[entry - 1]) == name) {
                return &mIndex[i];
            }
        }
    }

    void Rehash(size_t slots) {
        mIndex.assign(slots, 0);
        for (size_t i = 0; i < mEntries.size(); ++i) {
            *FindSlot(NameOf(mEntries[i])) = static_cast<uint32_t>(i + 1);
        }
    }

    // Names and entries copied into blocks of their exact sizes, the index remade for
    // them: erased names leave no hole, reserved room no slack.
    void Repack() {
        if (mEntries.empty()) {
            Clear();
            return;
        }
        std::string names;
        size_t length = 0;
        for (const Entry& entry : mEntries) {
            length += entry.length;
        }
        names.reserve(length);
        std::vector<Entry> entries;
        entries.reserve(mEntries.size());
        for (const Entry& entry : mEntries) {
            entries.push_back(Entry{static_cast<uint32_t>(names.size()), entry.length, entry.value});
            names.append(NameOf(entry));
        }
        mNames.swap(names);
        mEntries.swap(entries);
        size_t slots = kMinSlots;
        while (IsOverfull(mEntries.size(), slots)) {
            slots *= 2;
        }
        Rehash(slots);
    }

    std::string mNames;
    std::vector<Entry> mEntries;
    // Open addressing, a power of two of slots at most three quarters full: 0 is empty, else an entry's number plus 1.
    std::vector<uint32_t> mIndex;
};

} // namespace ferrow
