/*
 * Copies and moves parsed lines so that a view into the line's own text follows that text to its
 * new owner, while a view into a block or another buffer is kept as it is. Both assignments turn
 * the view into an offset first and rebuild it over the new string.
 */
#include "file_server/reader/BaseLineParse.h"

#include <cstdint>
#include <utility>

namespace ferrow {

namespace {

// The offset of `view` in `owned`, or -1 when it points elsewhere.
int64_t OffsetIn(StringView view, const std::string& owned) {
    const auto begin = reinterpret_cast<uintptr_t>(owned.data());
    const auto at = reinterpret_cast<uintptr_t>(view.data());
    // Compared as integers, since ordering pointers into unrelated buffers is unspecified. For an
    // owned "abcd", a view of "cd" gives 2.
    if (at < begin || at + view.size() > begin + owned.size()) {
        return -1;
    }
    return static_cast<int64_t>(at - begin);
}

void CopyPositions(ParsedLine& to, const ParsedLine& from) {
    to.lineBegin = from.lineBegin;
    to.lineEnd = from.lineEnd;
    to.lineCount = from.lineCount;
    to.complete = from.complete;
    to.skippedLineCount = from.skippedLineCount;
}

} // namespace

ParsedLine& ParsedLine::operator=(const ParsedLine& other) {
    if (this == &other) {
        return *this;
    }
    const int64_t offset = OffsetIn(other.content, other.ownedContent);
    ownedContent = other.ownedContent;
    content = offset < 0 ? other.content : StringView(ownedContent.data() + offset, other.content.size());
    CopyPositions(*this, other);
    return *this;
}

ParsedLine& ParsedLine::operator=(ParsedLine&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    // A short text lives inside the string object and moves by copy: the view must
    // follow it.
    const int64_t offset = OffsetIn(other.content, other.ownedContent);
    // Length and view are read before the string moves, as the rebuilt view needs both afterwards.
    const size_t length = other.content.size();
    const StringView external = other.content;
    ownedContent = std::move(other.ownedContent);
    content = offset < 0 ? external : StringView(ownedContent.data() + offset, length);
    CopyPositions(*this, other);
    return *this;
}

} // namespace ferrow
