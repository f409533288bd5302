// Splits a delimited line at a one-byte separator, where a column opened by the
// quote byte may hold separators and a doubled quote inside it stands for one quote.
// Used by the delimiter parser. Holds only its two bytes; a split keeps its state on
// the stack, so one splitter serves any number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "models/StringView.h"

namespace ferrow {

class LogEvent;

class QuotedFieldSplitter {
public:
    QuotedFieldSplitter(char quote, char separator) : mQuote(quote), mSeparator(separator) {}

    // Appends the columns of line[begin, end) to `columns`: views into the line, except
    // a quoted column with doubled quotes, which is copied (collapsed, NUL-terminated)
    // into the buffer of `event`'s group. False for a malformed line (a quote inside
    // an unquoted column, text after a closing quote, an unterminated quote), with
    // `columns` cleared. An empty range is one empty column.
    bool Split(const char* line, int32_t begin, int32_t end, std::vector<StringView>& columns, LogEvent& event) const;

private:
    char mQuote;
    char mSeparator;
};

} // namespace ferrow
