/*
 * Joins the lines of a block into records with up to three patterns, walking each block once with
 * at most one record open. Init reads the options and compiles a set of expressions per processing
 * thread; Process picks the calling thread's set and passes it down with a tally. SplitOneEvent
 * decides line by line whether a record opens, grows or closes, and hands finished records to
 * PieceMaker and the rest to TreatUnmatchedBlock. The tally is local to the call and reaches the
 * shared counters once, after the last event.
 */
#include "plugin/processor/inner/ProcessorSplitMultilineLogStringNative.h"

#include <json/json.h>

#include <boost/regex.hpp>
#include <cstring>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "monitor/metric_models/MetricConstants.h"
#include "plugin/processor/ParseFailureReport.h"
#include "plugin/processor/inner/AnchoredMatch.h"
#include "plugin/processor/inner/LineSplitting.h"
#include "runner/ProcessorRunner.h"

namespace ferrow {

const std::string ProcessorSplitMultilineLogStringNative::sName = "processor_split_multiline_log_string_native";

// Constructor and destructor are defined here because the header includes only the forward
// declarations of Boost.Regex, while building and destroying the vectors of expressions needs the
// complete type.
ProcessorSplitMultilineLogStringNative::ProcessorSplitMultilineLogStringNative() = default;
ProcessorSplitMultilineLogStringNative::~ProcessorSplitMultilineLogStringNative() = default;

// An empty result stands for an empty line as well as for a position past the end, so callers loop
// on the position and not on the result. They advance by the line's size plus one for the line
// feed: in a block of "ab", line feed, "cd", position 0 gives "ab" and position 3 gives "cd".
StringView ProcessorSplitMultilineLogStringNative::NextLine(StringView text, size_t pos) {
    if (pos >= text.size()) {
        return StringView();
    }
    const void* found = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text.data())
                                        : text.size();
    return StringView(text.data() + pos, end - pos);
}

namespace {

constexpr ParamSpec kSplitMultilineKeys[] = {
    Optional("SourceKey", ParamKind::kString, "content", "field holding the block to split"),
    Optional("EnableRawContent",
             ParamKind::kBool,
             "false",
             "emit raw events (set by the file input when nothing looks into the records)"),
};
// MultilineOptions reads its own keys from the same configuration object, so its table is linked
// in here instead of being repeated.
constexpr const ParamTable* kSplitMultilineParts[] = {&MultilineOptions::sParams};

} // namespace

const ParamTable ProcessorSplitMultilineLogStringNative::sParams{kSplitMultilineKeys, kSplitMultilineParts};

bool ProcessorSplitMultilineLogStringNative::Init(const Json::Value& config) {
    const CollectionPipelineContext& context = GetContext();
    std::string errorMsg;
    if (!GetOptionalStringParam(config, "SourceKey", mSourceKey, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mSourceKey);
    }
    // This has to come before the copies below are made, since they are built from the expressions
    // the options hold.
    const bool result = mMultiline.Init(config, context, sName);
    if (!result) {
        return false;
    }
    if (!GetOptionalBoolParam(config, "EnableRawContent", mEnableRawContent, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mEnableRawContent);
    }
    // Each copy is compiled anew from the shared expression's text, so no two threads
    // share an engine.
    const int32_t threads = AppConfig::GetInstance()->GetProcessThreadCount();
    const std::pair<const std::shared_ptr<boost::regex>*, std::vector<boost::regex>*> lists[] = {
        {&mMultiline.mStartPatternReg, &mStartRegexes},
        {&mMultiline.mContinuePatternReg, &mContinueRegexes},
        {&mMultiline.mEndPatternReg, &mEndRegexes},
    };
    for (const auto& [shared, copies] : lists) {
        // Clearing first keeps the index equal to the thread number if Init runs again. A pattern
        // that is not set leaves its list empty.
        copies->clear();
        if (!*shared) {
            continue;
        }
        for (int32_t t = 0; t < threads; ++t) {
            // The flags go along with the text, so that a copy matches by the same syntax and case
            // rules as the shared expression.
            copies->emplace_back((*shared)->str(), (*shared)->flags());
        }
    }
    mMatchedEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_MATCHED_EVENTS_TOTAL);
    mMatchedLinesTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_MATCHED_LINES_TOTAL);
    mUnmatchedLinesTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_UNMATCHED_LINES_TOTAL);
    mRegexGiveUpTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_REGEX_GIVE_UP_TOTAL);
    return result;
}

bool ProcessorSplitMultilineLogStringNative::IsSupportedEvent(const PipelineEventPtr& event) const {
    if (event.Is<LogEvent>()) {
        return true;
    }
    ReportUnexpectedEvent(GetContext(), sName, "unsupported log event");
    return false;
}

ProcessorSplitMultilineLogStringNative::Patterns
ProcessorSplitMultilineLogStringNative::PatternsOfThisThread() const {
    // A thread without copies of its own (not a processing thread, or one added since
    // Init) matches with the shared expressions, which allow concurrent matching.
    const uint32_t t = ProcessorRunner::sThreadNo;
    // A null result means that the pattern takes no part, and SplitOneEvent chooses its mode by
    // these nulls. The pointers lead into this processor's members, so they hold only while it
    // lives and Init is not run again.
    auto pick = [t](const std::vector<boost::regex>& copies, const std::shared_ptr<boost::regex>& shared) {
        if (!shared) {
            return static_cast<const boost::regex*>(nullptr);
        }
        return t < copies.size() ? &copies[t] : shared.get();
    };
    return Patterns{pick(mStartRegexes, mMultiline.mStartPatternReg),
                    pick(mContinueRegexes, mMultiline.mContinuePatternReg),
                    pick(mEndRegexes, mMultiline.mEndPatternReg)};
}

void ProcessorSplitMultilineLogStringNative::Process(PipelineEventGroup& logGroup) {
    EventsContainer& events = logGroup.MutableEvents();
    if (events.empty()) {
        return;
    }
    const StringView filePath = logGroup.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH);
    const Patterns patterns = PatternsOfThisThread();
    // The give-up count belongs to the thread and keeps running across calls, so the value at the
    // start is kept and only the difference is reported below.
    const uint64_t giveUps = RegexGiveUpsOfThisThread();
    Tally tally;
    EventsContainer out;
    out.reserve(events.size());
    // Only the block's first event goes on with the record a full read buffer cut.
    bool continues = logGroup.HasMetadata(EventGroupMetaKey::LOG_CONTINUES_RECORD);
    for (PipelineEventPtr& entry : events) {
        if (entry) {
            SplitOneEvent(logGroup, filePath, patterns, entry, continues, out, tally);
            // Cleared after the first entry that is not null, even if that entry was passed on
            // without being split.
            continues = false;
        }
    }
    AddCounter(mMatchedEventsTotal, tally.matchedEvents);
    // Matched lines are not counted on their own but derived: 10 input lines with 3 unmatched add
    // 7.
    AddCounter(mMatchedLinesTotal, tally.inputLines - tally.unmatchedLines);
    AddCounter(mUnmatchedLinesTotal, tally.unmatchedLines);
    ReportRegexGiveUps(GetContext(), sName, mRegexGiveUpTotal, RegexGiveUpsOfThisThread() - giveUps);
    events.swap(out);
}

// Offsets are relative to the whole value. While inRecord is true, recordStart is the offset of
// the open record's first byte; a line joins simply by leaving recordStart where it is. No bytes
// are gathered on the way, as a record is one continuous stretch of the block with its inner line
// feeds.
void ProcessorSplitMultilineLogStringNative::SplitOneEvent(PipelineEventGroup& group,
                                                           StringView filePath,
                                                           const Patterns& patterns,
                                                           PipelineEventPtr& entry,
                                                           bool continues,
                                                           EventsContainer& out,
                                                           Tally& tally) const {
    const LogEvent* taken = TakeSplittableEvent(*this, entry, mSourceKey, out);
    if (taken == nullptr) {
        return;
    }
    const LogEvent& source = *taken;
    const StringView value = source.GetContent(mSourceKey);
    const StringBuffer key = group.GetSourceBuffer()->CopyString(mSourceKey);
    const boost::regex* start = patterns.start;
    const boost::regex* cont = patterns.cont;
    const boost::regex* end = patterns.end;
    // The end pattern alone: a record is open from the start of the block on; so it is
    // in a block that goes on with a record a full read buffer cut.
    bool inRecord = (start == nullptr && cont == nullptr && end != nullptr) || continues;
    size_t recordStart = 0;
    if (value.empty()) {
        return;
    }
    const PieceMaker pieces(group, source, value, key, mEnableRawContent);
    const size_t size = value.size();

    if (start == nullptr && cont == nullptr && end == nullptr) {
        // Nothing to join by: every line is a record of its own.
        for (size_t pos = 0; pos < size;) {
            const StringView line = NextLine(value, pos);
            ++tally.inputLines;
            ++tally.matchedEvents;
            pieces.Append(pos, line.size(), out);
            pos += line.size() + 1;
        }
        return;
    }

    auto emit = [&](size_t begin, size_t length) {
        pieces.Append(begin, length, out);
        ++tally.matchedEvents;
    };
    for (size_t pos = 0; pos < size;) {
        const StringView line = NextLine(value, pos);
        const size_t lineEnd = pos + line.size();
        ++tally.inputLines;
        if (!inRecord) {
            // Outside a record the start pattern opens one. Without a start pattern, the continue
            // pattern does.
            if (MatchesAtStart(start != nullptr ? start : cont, line)) {
                inRecord = true;
                recordStart = pos;
            } else if (start == nullptr && cont != nullptr && end != nullptr && MatchesAtStart(end, line)) {
                // With only continue and end patterns, a line that matches just the end pattern is
                // a complete record of one line.
                emit(pos, line.size());
            } else {
                TreatUnmatchedBlock(pos, line.size(), pieces, filePath, out, tally);
            }
        } else if (cont != nullptr && MatchesAtStart(cont, line)) {
            // The line joins the record.
        } else if (end != nullptr) {
            // With both patterns, the first line that does not continue the record must be its
            // end. Take a continue pattern for a leading space and an end pattern for "E": the
            // lines " a", " b", "E" give one record of 7 bytes, while " a", " b", "x" are all
            // three unmatched, the last line included.
            if (cont != nullptr) {
                if (MatchesAtStart(end, line)) {
                    emit(recordStart, lineEnd - recordStart);
                } else {
                    TreatUnmatchedBlock(recordStart, lineEnd - recordStart, pieces, filePath, out, tally);
                }
                inRecord = false;
            } else if (MatchesAtStart(end, line)) {
                // Without a continue pattern, lines that do not match the end pattern stay in the
                // record until one does.
                emit(recordStart, lineEnd - recordStart);
                if (start != nullptr) {
                    inRecord = false;
                } else {
                    // With the end pattern alone, the next record opens right behind the line
                    // feed. After a last line without a line feed this lies one past the size,
                    // which the check after the loop allows for.
                    recordStart = lineEnd + 1;
                }
            }
        } else if (cont != nullptr) {
            // A block that goes on with a record may begin with the next one at once.
            if (pos > recordStart) {
                // The record stops before the line feed ahead of this line. For "A", " b", "A2"
                // the third line is at 5, so the record has 5 - 1 - 0 = 4 bytes. Without the check
                // above, a first line at offset 0 would make the unsigned length wrap around.
                emit(recordStart, pos - 1 - recordStart);
            }
            // The line that closed the old record is judged again on its own: it opens the next
            // record or is unmatched.
            if (MatchesAtStart(start, line)) {
                recordStart = pos;
            } else {
                TreatUnmatchedBlock(pos, line.size(), pieces, filePath, out, tally);
                inRecord = false;
            }
        } else if (MatchesAtStart(start, line)) {
            if (pos > recordStart) {
                emit(recordStart, pos - 1 - recordStart);
            }
            recordStart = pos;
        }
        pos = lineEnd + 1;
    }
    if (inRecord && recordStart < size) {
        // The rest of the block, a final line feed included.
        if (end != nullptr) {
            TreatUnmatchedBlock(recordStart, size - recordStart, pieces, filePath, out, tally);
        } else {
            emit(recordStart, size - recordStart);
        }
    }
}

void ProcessorSplitMultilineLogStringNative::TreatUnmatchedBlock(size_t begin,
                                                                 size_t length,
                                                                 const PieceMaker& pieces,
                                                                 StringView filePath,
                                                                 EventsContainer& out,
                                                                 Tally& tally) const {
    const StringView block = pieces.Value().substr(begin, length);
    const bool keep = mMultiline.mUnmatchedContentTreatment == MultilineOptions::UnmatchedContentTreatment::SINGLE_LINE;
    size_t lines = 0;
    for (size_t pos = 0; pos < block.size();) {
        const StringView line = NextLine(block, pos);
        ++lines;
        if (keep) {
            // pos counts from the unmatched block, while PieceMaker wants an offset into the whole
            // value: a block at 10 with a line at 4 gives 14. Lines kept this way do not count as
            // matched events.
            pieces.Append(begin + pos, line.size(), out);
        }
        pos += line.size() + 1;
    }
    // Counted before the return below, so the metric stays right when warnings are switched off.
    tally.unmatchedLines += lines;
    const CollectionPipelineContext& context = GetContext();
    if (mMultiline.mIgnoringUnmatchWarning || !context.GetAlarm().IsLowLevelAlarmValid()) {
        return;
    }
    // Only the first line is quoted, however many lines the block has; their number goes into the
    // log entry.
    const StringView firstLine = QuotedRecord(context, NextLine(block, 0));
    const std::string& action = UnmatchedContentTreatmentToString(mMultiline.mUnmatchedContentTreatment);
    LOG_WARNING(context.GetLogger(),
                ("unmatched log string", "please check regex")("action", action)("first line:", firstLine)(
                    "filepath", filePath)("processor", sName)("config", context.GetConfigName())(
                    "total lines", lines)("log bytes", block.size() + 1));
    std::string alarm;
    alarm.append("unmatched log string, first line:")
        .append(firstLine)
        .append("\taction: ")
        .append(action)
        .append("\tfilepath: ")
        .append(filePath)
        .append("\tprocessor: ")
        .append(sName)
        .append("\tconfig: ")
        .append(context.GetConfigName());
    SendPipelineAlarm(context, SPLIT_LOG_FAIL_ALARM, alarm);
}

} // namespace ferrow
