#include "file_server/reader/JsonLogFileReader.h"

#include <algorithm>
#include <cstring>

#include "logger/Logger.h"

namespace ferrow {

namespace {

// Log lines quote a block from a record's start, at most this much of it.
constexpr size_t kMaxQuotedBytes = 1024;

// The text from `start` up to the next NUL, cut to kMaxQuotedBytes.
StringView QuotedFrom(const char* buffer, int32_t start, int32_t size) {
    const size_t room = std::min(static_cast<size_t>(size - start), kMaxQuotedBytes);
    return StringView(buffer + start, strnlen(buffer + start, room));
}

bool IsBlank(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n';
}

// The bytes the brace scan acts on; all others are passed over in bulk.
struct ScanTable {
    constexpr ScanTable() {
        special['\\'] = true;
        special['"'] = true;
        special['{'] = true;
        special['}'] = true;
        special['\n'] = true;
    }
    bool special[256] = {};
};
constexpr ScanTable kScan;

} // namespace

bool JsonLogFileReader::FindJsonRecordEnd(
    const char* buffer, int32_t start, int32_t size, int32_t& end, bool& started, bool allowRollback) const {
    int32_t i = start;
    while (i < size && IsBlank(buffer[i])) {
        ++i;
    }
    if (i >= size && start == 0 && size > 0) {
        end = size - 1;
        started = false;
        LOG_DEBUG(sLogger, ("empty json content, skip from ", 0)("to", size));
        return true;
    }
    if (i >= size || buffer[i] != '{') {
        started = false;
        LOG_DEBUG(sLogger,
                  ("invalid json begining", QuotedFrom(buffer, start, size))("project", GetProject())(
                      "logstore", GetLogstore())("file", mHostLogPath));
        return false;
    }

    started = true;
    int32_t depth = 0;
    bool inString = false;
    for (; i < size; ++i) {
        const char c = buffer[i];
        if (!kScan.special[static_cast<unsigned char>(c)]) {
            continue;
        }
        switch (c) {
            case '\\':
                ++i; // hides the next byte, in a string or not
                break;
            case '"':
                inString = !inString;
                break;
            case '{':
                if (!inString) {
                    ++depth;
                }
                break;
            case '}':
                if (!inString && --depth == -1) {
                    LOG_WARNING(sLogger,
                                ("brace count", -1)("brace not match, invalid json begining",
                                                    QuotedFrom(buffer, start, size))("project", GetProject())(
                                    "logstore", GetLogstore())("file", mHostLogPath));
                    return false;
                }
                break;
            default: // a line feed, which ends the record outside any object
                if (depth == 0) {
                    end = i;
                    return true;
                }
                break;
        }
    }
    if (depth == 0 && !allowRollback) {
        end = size;
        return true;
    }
    LOG_DEBUG(sLogger,
              ("find no match, beginIdx", start)("idx", std::min(i, size))("project", GetProject())(
                  "logstore", GetLogstore())("file", mHostLogPath));
    return false;
}

int32_t JsonLogFileReader::LastCompleteRecordEnd(char* buffer,
                                                 int32_t size,
                                                 int32_t& rolledBackLines,
                                                 bool allowRollback) {
    rolledBackLines = 0;
    // NUL is the separator the pipeline splits the block at: one inside a record would
    // cut it in two. It becomes a blank, as the record scan already takes it for one.
    for (auto* nul = static_cast<char*>(memchr(buffer, '\0', static_cast<size_t>(size))); nul != nullptr;
         nul = static_cast<char*>(memchr(nul + 1, '\0', static_cast<size_t>(buffer + size - nul - 1)))) {
        *nul = ' ';
    }
    int32_t pos = 0;
    while (pos < size) {
        int32_t end = 0;
        bool started = false;
        if (FindJsonRecordEnd(buffer, pos, size, end, started, allowRollback)) {
            // At size the block's own terminating NUL already ends the record.
            if (end < size) {
                buffer[end] = '\0';
            }
            pos = end + 1;
        } else if (allowRollback && started) {
            break; // an object begins here and is unfinished or broken: it waits
        } else {
            // Not JSON: up to the next line feed.
            const void* feed = memchr(buffer + pos, '\n', static_cast<size_t>(size - pos));
            if (feed == nullptr) {
                break;
            }
            const auto at = static_cast<int32_t>(static_cast<const char*>(feed) - buffer);
            buffer[at] = '\0';
            pos = at + 1;
        }
    }
    if (!allowRollback) {
        return size;
    }
    if (pos < size) {
        rolledBackLines = static_cast<int32_t>(std::count(buffer + pos, buffer + size, '\n'));
        if (buffer[size - 1] != '\n') {
            ++rolledBackLines;
        }
    }
    return pos;
}

} // namespace ferrow
