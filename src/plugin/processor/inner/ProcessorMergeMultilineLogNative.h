// Joins consecutive log events of one group, one line each, into multiline records:
// by up to three patterns ("regex": start, continue and end lines, joined with line
// feeds), or by the partial-line marks of the container log parser ("flag": pieces
// marked "P" joined without separator up to the next unmarked one). One pass per
// group, in place: kept events move forward in the group's list, which is cut once,
// and joined values are built in the group's buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "file_server/MultilineOptions.h"
#include "models/StringView.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

struct ParamTable;

class LogEvent;

class ProcessorMergeMultilineLogNative : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads
    // The content key that marks a partial container line; the container log parser
    // writes it.
    static constexpr StringView PartialLineKey = "P";

    enum class MergeMode : int32_t { Pattern = 0, PartialFlag = 1 };

    const std::string& Name() const override { return sName; }
    // False for a missing or unknown "MergeType", and in "regex" mode when no pattern
    // is left to open a record.
    bool Init(const Json::Value& config) override;
    // True for log events; any other kind is reported.
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;
    using Processor::Process;
    void Process(PipelineEventGroup& logGroup) override;

    std::string mSourceKey = "content";
    MergeMode mMergeType = MergeMode::Pattern;
    MultilineOptions mMultiline;

private:
    // A record under construction: its pieces and the index of the first in the list.
    struct Piece {
        LogEvent* event;
        // The value under the source key, looked up once.
        StringView value;
    };
    struct Record {
        std::vector<Piece> pieces;
        size_t begin = 0;
        // The buffer block the last in-place join wrote to, so the next one in the
        // same block skips the lookup.
        StringView block;
    };

    void MergeByPartialFlag(PipelineEventGroup& group) const;
    void MergeByPattern(PipelineEventGroup& group) const;
    // Joins the pieces into the first one's value (with line feeds when `lineBreak`)
    // and empties the list.
    void JoinPieces(PipelineEventGroup& group, Record& record, bool lineBreak) const;
    // Joins the record and moves its first piece to output position `n`.
    void CloseRecord(PipelineEventGroup& group, Record& record, bool lineBreak, size_t& n) const;
    // Applies the unmatched-content treatment to the entries [first, last].
    void TreatUnmatched(EventsContainer& events, size_t& n, size_t first, size_t last, StringView filePath) const;
    // Cuts the list to its `n` output entries.
    static void CutTo(EventsContainer& events, size_t n);
    // Keeps the entries from `from` on unchanged behind the `n` output entries and cuts
    // the list there.
    static void KeepRest(EventsContainer& events, size_t n, size_t from);

    CounterPtr mMergedEventsTotal;
    CounterPtr mUnmatchedEventsTotal;
    CounterPtr mRegexGiveUpTotal;
};

} // namespace ferrow
