// Cuts the block a file reader put into each log event into records that may span
// several lines (stack traces): a record begins at a line matching the start pattern,
// goes on over lines matching the continue pattern, or ends with a line matching the
// end pattern. Lines outside records are unmatched: kept one event per line or
// dropped, and reported per block. The file input's first inner processor when its
// multiline options hold a start or an end pattern.
#pragma once

#include <boost/regex_fwd.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "file_server/MultilineOptions.h"
#include "models/StringView.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

struct ParamTable;

class PieceMaker;

class ProcessorSplitMultilineLogStringNative : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    ProcessorSplitMultilineLogStringNative();
    ~ProcessorSplitMultilineLogStringNative() override;

    const std::string& Name() const override { return sName; }
    // Never fails: problems are reported and the defaults kept.
    bool Init(const Json::Value& config) override;
    // True for log events; any other kind is reported and passed on unchanged.
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;
    using Processor::Process;
    void Process(PipelineEventGroup& logGroup) override;

    // The line of `text` that starts at `pos`, up to the next line feed or the end;
    // empty at or past the end.
    static StringView NextLine(StringView text, size_t pos);

    std::string mSourceKey = "content";
    MultilineOptions mMultiline;
    bool mEnableRawContent = false;

private:
    // The patterns that take part, as the calling thread matches them.
    struct Patterns {
        const boost::regex* start = nullptr;
        const boost::regex* cont = nullptr;
        const boost::regex* end = nullptr;
    };
    struct Tally {
        size_t inputLines = 0;
        size_t unmatchedLines = 0;
        size_t matchedEvents = 0;
    };

    Patterns PatternsOfThisThread() const;
    void SplitOneEvent(PipelineEventGroup& group,
                       StringView filePath,
                       const Patterns& patterns,
                       PipelineEventPtr& entry,
                       bool continues,
                       EventsContainer& out,
                       Tally& tally) const;
    // Counts the block's lines as unmatched, keeps them as events when the treatment
    // says so, and reports the block once.
    void TreatUnmatchedBlock(size_t begin,
                             size_t length,
                             const PieceMaker& pieces,
                             StringView filePath,
                             EventsContainer& out,
                             Tally& tally) const;

    // One copy of each pattern that takes part per processing thread, by thread number.
    std::vector<boost::regex> mStartRegexes;
    std::vector<boost::regex> mContinueRegexes;
    std::vector<boost::regex> mEndRegexes;

    CounterPtr mMatchedEventsTotal;
    CounterPtr mMatchedLinesTotal;
    CounterPtr mUnmatchedLinesTotal;
    CounterPtr mRegexGiveUpTotal;
};

} // namespace ferrow
