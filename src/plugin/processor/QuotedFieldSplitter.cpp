/*
 * Cuts one delimited line into columns in a single forward pass, stepping from one column start to
 * the next. Plain columns and quoted ones without doubled quotes come out as views into the line;
 * a column with doubled quotes is rewritten into the event's source buffer. A malformed line
 * empties the whole output vector, including columns it held before the call.
 */
#include "plugin/processor/QuotedFieldSplitter.h"

#include <cstring>
#include <memory>

#include "models/LogEvent.h"
#include "models/SourceBuffer.h"

namespace ferrow {

namespace {

// The quoted text [begin, end) with every doubled quote written once, in the buffer.
StringView CollapseDoubledQuotes(SourceBuffer& buffer, const char* begin, const char* end, size_t pairs, char quote) {
    // Each pair loses one byte: for a""b between the outer quotes, end - begin is 4, pairs is 1
    // and the copy is 3 long. The terminator is written one byte past that length.
    const size_t length = static_cast<size_t>(end - begin) - pairs;
    StringBuffer copy = buffer.AllocateStringBuffer(length);
    char* out = copy.data;
    for (const char* p = begin; p < end; ++p) {
        *out++ = *p;
        if (*p == quote) {
            ++p; // the second quote of the pair
        }
    }
    *out = '\0';
    return StringView(copy.data, length);
}

} // namespace

bool QuotedFieldSplitter::Split(
    const char* line, int32_t begin, int32_t end, std::vector<StringView>& columns, LogEvent& event) const {
    const char* p = line + begin;
    const char* const e = line + end;
    // Each pass starts between columns; reaching the end there means the line ended
    // with a separator (or was empty): one more, empty, column.
    while (p < e) {
        // A separator where a column should begin stands for an empty column, so a,,b gives a, an
        // empty column and b.
        if (*p == mSeparator) {
            columns.emplace_back(p, 0);
            ++p;
            continue;
        }
        if (*p != mQuote) {
            const char* start = p;
            while (p < e && *p != mSeparator && *p != mQuote) {
                ++p;
            }
            if (p < e && *p == mQuote) {
                columns.clear();
                return false;
            }
            columns.emplace_back(start, static_cast<size_t>(p - start));
            // A column that runs to the end finishes the split here; going on would reach the code
            // after the loop and add an empty column.
            if (p == e) {
                return true;
            }
            ++p;
            continue;
        }
        const char* start = ++p;
        size_t pairs = 0;
        while (true) {
            // The search length is zero when the opening quote or a doubled pair ends the line;
            // nothing is found then, and the line counts as unterminated.
            const char* closing = static_cast<const char*>(memchr(p, mQuote, static_cast<size_t>(e - p)));
            if (closing == nullptr) {
                columns.clear();
                return false;
            }
            const char* next = closing + 1;
            if (next < e && *next == mQuote) {
                ++pairs;
                p = next + 1;
                continue;
            }
            if (next < e && *next != mSeparator) {
                columns.clear();
                return false;
            }
            if (pairs == 0) {
                columns.emplace_back(start, static_cast<size_t>(closing - start));
            } else {
                const std::shared_ptr<SourceBuffer>& buffer = event.GetSourceBuffer();
                if (!buffer) {
                    columns.clear();
                    return false;
                }
                columns.push_back(CollapseDoubledQuotes(*buffer, start, closing, pairs, mQuote));
            }
            if (next == e) {
                return true;
            }
            p = next + 1;
            break;
        }
    }
    columns.emplace_back(p, 0);
    return true;
}

} // namespace ferrow
