// The frame the line parsers (JSON, regular expression, delimiter, ondral) share
// around the parse of one event: their base class (source key, common options, log
// events only); the outcome counters, created on the parser's record in their fixed
// order, and the per-group tally added to them once per group; the per-group state;
// the walk over a group that sets aside events without a source field; and the end of
// a parsed event under the common options.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/MetricRecord.h"
#include "monitor/metric_models/MetricTypes.h"
#include "plugin/processor/CommonParserOptions.h"
#include "plugin/processor/EventCompaction.h"

namespace ferrow {

struct ParserEventTally {
    uint64_t mDiscarded = 0;
    uint64_t mFailed = 0;
    uint64_t mKeyNotFound = 0;
    uint64_t mSuccessful = 0;
    uint64_t mHistoryFailure = 0;
};

class ParserMetrics {
public:
    // The four counters; with `withHistory`, "history_failure_total" as a fifth.
    void Init(MetricsRecordRef& record, bool withHistory = false) {
        mDiscardedEventsTotal = record.CreateCounter(METRIC_DISCARDED_EVENTS_TOTAL);
        mOutFailedEventsTotal = record.CreateCounter(METRIC_PLUGIN_OUT_FAILED_EVENTS_TOTAL);
        mOutKeyNotFoundEventsTotal = record.CreateCounter(METRIC_PLUGIN_OUT_KEY_NOT_FOUND_EVENTS_TOTAL);
        mOutSuccessfulEventsTotal = record.CreateCounter(METRIC_PLUGIN_OUT_SUCCESSFUL_EVENTS_TOTAL);
        if (withHistory) {
            mHistoryFailureTotal = record.CreateCounter(METRIC_PLUGIN_HISTORY_FAILURE_TOTAL);
        }
    }

    // Counters of an unbound record are empty; the tally is then dropped.
    void Add(const ParserEventTally& tally) const {
        AddTo(mDiscardedEventsTotal, tally.mDiscarded);
        AddTo(mOutFailedEventsTotal, tally.mFailed);
        AddTo(mOutKeyNotFoundEventsTotal, tally.mKeyNotFound);
        AddTo(mOutSuccessfulEventsTotal, tally.mSuccessful);
        AddTo(mHistoryFailureTotal, tally.mHistoryFailure);
    }

private:
    static void AddTo(const CounterPtr& counter, uint64_t amount) {
        if (amount != 0) {
            AddCounter(counter, amount);
        }
    }

    CounterPtr mDiscardedEventsTotal;
    CounterPtr mOutFailedEventsTotal;
    CounterPtr mOutKeyNotFoundEventsTotal;
    CounterPtr mOutSuccessfulEventsTotal;
    CounterPtr mHistoryFailureTotal;
};

class LineParser : public Processor {
public:
    // Log events only.
    bool IsSupportedEvent(const PipelineEventPtr& event) const override { return event.Is<LogEvent>(); }

protected:
    // Reads "SourceKey"; false, reported as an error of the plug-in at the caller's
    // source location, when it is missing, mistyped or empty.
    bool InitSourceKey(const Json::Value& config, std::source_location location = std::source_location::current());
    // Reads the common options, then creates the counters (with "history_failure_total"
    // when `withHistory`). Always true.
    bool InitCommonOptions(const Json::Value& config, bool withHistory = false);

    std::string mSourceKey;
    CommonParserOptions mCommonParserOptions;
    ParserMetrics mMetrics;
};

// What a parser keeps while it walks one group.
struct LineParseState {
    LineParseState(PipelineEventGroup& group, const CommonParserOptions& options)
        : mBuffer(*group.GetSourceBuffer()),
          mMetadata(group.GetAllMetadata()),
          mFile(group.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH)),
          mRenamedSourceKey(options.RenamedSourceKeyFor(group)) {}

    SourceBuffer& mBuffer;
    const GroupMetadata& mMetadata;
    // The path the group was read from, for the reports; empty for other sources.
    StringView mFile;
    StringView mRenamedSourceKey;
    ParserEventTally mTally;
};

// Views of copies of `keys` in `buffer`: the keys a parser sets on the events of one
// group, so that the group does not point into the parser, which may go first.
inline std::vector<StringView> CopyKeys(SourceBuffer& buffer, const std::vector<std::string>& keys) {
    std::vector<StringView> copies;
    copies.reserve(keys.size());
    for (const std::string& key : keys) {
        copies.push_back(buffer.CopyString(key));
    }
    return copies;
}

// Walks the events of `group` in order: an entry that is not a log event counts as
// failed and a log event without `sourceKey` as key-not-found, both staying unchanged;
// every other event goes to `parse(LogEvent&, StringView rawValue)`, which answers
// whether it stays. Removed events are destroyed, the kept ones move down in order;
// at the end the tally is added to `metrics`.
template <typename Parse>
void ParseLogEvents(PipelineEventGroup& group,
                    StringView sourceKey,
                    LineParseState& state,
                    const ParserMetrics& metrics,
                    Parse&& parse) {
    RetainEvents(group, [&](PipelineEventPtr& event) {
        if (!event) {
            return true;
        }
        if (!event.Is<LogEvent>()) {
            ++state.mTally.mFailed;
            return true;
        }
        LogEvent& log = event.Cast<LogEvent>();
        auto source = log.FindContent(sourceKey);
        if (source == log.end()) {
            ++state.mTally.mKeyNotFound;
            return true;
        }
        return parse(log, source->second);
    });
    metrics.Add(state.mTally);
}

// The end of one parse: the source field goes unless the parse succeeded and a parsed
// field took its key, the raw text comes back as `options` say, and the answer is
// whether the event stays; a removed event counts as discarded.
inline bool FinishParsedEvent(const CommonParserOptions& options,
                              LineParseState& state,
                              LogEvent& event,
                              StringView sourceKey,
                              StringView rawValue,
                              bool success,
                              bool sourceOverwritten) {
    if (!success || !sourceOverwritten) {
        event.DelContent(sourceKey);
    }
    options.PutBackSource(success, event, rawValue, state.mRenamedSourceKey);
    if (options.ShouldDropEvent(success, event, state.mMetadata)) {
        ++state.mTally.mDiscarded;
        return false;
    }
    return true;
}

} // namespace ferrow
