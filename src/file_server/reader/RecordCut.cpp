#include "file_server/reader/RecordCut.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <string>

#include "common/RegexUtil.h"

namespace ferrow {

namespace {

// A start or end expression matches a record that begins with it. An engine error is
// no match, and its text is dropped.
bool MatchesAtStart(const boost::regex& reg, StringView text) {
    std::string exception;
    return BoostRegexSearch(text.data(), text.size(), reg, exception);
}

} // namespace

RecordCut::Scan& RecordCut::MutableScan() {
    if (!mScan) {
        mScan = std::make_unique<Scan>();
    }
    return *mScan;
}

int32_t RecordCut::MultilineRecordEnd(char* buffer,
                                      int32_t size,
                                      int32_t end,
                                      int32_t& rolledBackLines,
                                      bool& decided,
                                      const MultilineOptions& multiline,
                                      const LineParserChain& parsers) {
    decided = false;
    const boost::regex* endPattern = multiline.mEndPatternReg.get();
    const boost::regex* startPattern = multiline.mStartPatternReg.get();
    Scan& scan = MutableScan();
    const ScannedFront known = scan.known.end > 0 && scan.known.end <= end && buffer[scan.known.end - 1] == '\n'
        ? scan.known
        : ScannedFront{};
    // The end of the last terminated record tested, by this walk or the last cut.
    int32_t tested = 0;
    auto decide = [&](int32_t result) {
        decided = true;
        if (tested > result) {
            // The line feeds of what stays behind the result, counted only in the bytes
            // this walk went over.
            const bool fromKnown = result == 0 && known.end > 0;
            const int32_t from = fromKnown ? known.end : result;
            const auto lines = std::count(buffer + from, buffer + tested, '\n');
            scan.learnt = ScannedFront{tested - result, (fromKnown ? known.lines : 0) + static_cast<int32_t>(lines)};
        }
        return result;
    };
    // Records from the back; the first one that decides the cut ends the walk.
    bool unterminatedEnd = false;
    for (int32_t e = end; e >= 0;) {
        if (e < known.end) {
            // Tested by the last cut: nothing there decides, but the start record at
            // the front, which may still grow. A container parser may have walked back
            // into it over partial lines; those lines are counted already.
            rolledBackLines += known.lines - static_cast<int32_t>(std::count(buffer + e + 1, buffer + known.end, '\n'));
            tested = std::max(tested, known.end);
            if (endPattern == nullptr) {
                return decide(0);
            }
            break;
        }
        const ParsedLine record = parsers.ParseLineEndingAt(buffer, size, e, false);
        if (record.complete && buffer[record.lineEnd] == '\n') {
            tested = std::max(tested, record.lineEnd + 1);
        }
        if (endPattern != nullptr) {
            if (MatchesAtStart(*endPattern, record.content)) {
                if (buffer[record.lineEnd] == '\n') {
                    rolledBackLines += record.skippedLineCount;
                    return decide(record.lineEnd + 1);
                }
                unterminatedEnd = true;
            }
        } else if (MatchesAtStart(*startPattern, record.content)) {
            // The record that starts here may still grow: it waits too.
            rolledBackLines += record.lineCount + record.skippedLineCount;
            return decide(record.lineBegin);
        }
        rolledBackLines += record.lineCount + record.skippedLineCount;
        e = record.lineBegin - 1;
    }
    return unterminatedEnd ? decide(0) : 0;
}

} // namespace ferrow
