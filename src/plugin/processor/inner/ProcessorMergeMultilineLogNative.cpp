/*
 * Joins consecutive events of a group into records, either by matching multiline patterns or by
 * following a partial-line mark on the events. Both merges walk the event list once and compact it
 * as they go: the first n slots hold finished events, and a pending record remembers its pieces
 * and the slot where it began. Closing a record joins the texts into its first event and swaps
 * that event down to slot n. At the end the slots from n on are cut off, whereas an event that
 * cannot be handled stops the merge and keeps the rest of the list as it is.
 */
#include "plugin/processor/inner/ProcessorMergeMultilineLogNative.h"

#include <json/json.h>

#include <boost/regex.hpp>
#include <cstring>
#include <iterator>
#include <utility>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "logger/Logger.h"
#include "models/EventPool.h"
#include "models/LogEvent.h"
#include "monitor/metric_models/MetricConstants.h"
#include "plugin/processor/ParseFailureReport.h"
#include "plugin/processor/inner/AnchoredMatch.h"
#include "plugin/processor/inner/LineSplitting.h"

namespace ferrow {

const std::string ProcessorMergeMultilineLogNative::sName = "processor_merge_multiline_log_native";

namespace {

// Whether [p, p + size) and [begin, end) share a byte.
bool Overlaps(StringView s, const char* begin, const char* end) {
    // An empty view covers no byte, even when its pointer lies inside the range.
    if (s.empty()) {
        return false;
    }
    const auto a = reinterpret_cast<uintptr_t>(s.data());
    return a < reinterpret_cast<uintptr_t>(end) && a + s.size() > reinterpret_cast<uintptr_t>(begin);
}

// Compares addresses as integers, since the view may come from another allocation. The room left
// is found by subtraction, so no sum can overflow: in a block of 10 bytes, a view at offset 7 fits
// with size 3 but not with size 4.
bool WithinBlock(StringView s, StringView block) {
    const auto a = reinterpret_cast<uintptr_t>(s.data());
    const auto b = reinterpret_cast<uintptr_t>(block.data());
    return a >= b && a - b <= block.size() && s.size() <= block.size() - (a - b);
}

constexpr ParamSpec kMergeMultilineKeys[] = {
    Optional("SourceKey", ParamKind::kString, "content", "field holding the lines to merge"),
    Required("MergeType",
             ParamKind::kString,
             "\"regex\": merge by the multiline patterns (keys as in Multiline); \"flag\": by the container "
             "runtime's partial-line flag"),
};
// Init hands the same configuration to the multiline options, so their keys belong to this
// processor's table too.
constexpr const ParamTable* kMergeMultilineParts[] = {&MultilineOptions::sParams};

} // namespace

const ParamTable ProcessorMergeMultilineLogNative::sParams{kMergeMultilineKeys, kMergeMultilineParts};

// A bad SourceKey only warns and leaves the default, while a missing or unknown MergeType fails
// the start. The multiline keys are read in "regex" mode alone, so in "flag" mode errors in them
// go unnoticed.
bool ProcessorMergeMultilineLogNative::Init(const Json::Value& config) {
    const CollectionPipelineContext& context = GetContext();
    std::string errorMsg;
    if (!GetOptionalStringParam(config, "SourceKey", mSourceKey, errorMsg)) {
        DefaultParamWithWarning(context, sName, errorMsg, mSourceKey);
    }
    std::string mergeType;
    if (!GetMandatoryStringParam(config, "MergeType", mergeType, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }
    if (mergeType == "flag") {
        mMergeType = MergeMode::PartialFlag;
    } else if (mergeType == "regex") {
        mMergeType = MergeMode::Pattern;
        if (!mMultiline.Init(config, context, sName)) {
            return false;
        }
        // Outside a record only a start or a continue line opens one, and the end
        // pattern alone opens one at the group's start: with none of them nothing could
        // ever be joined.
        if (!mMultiline.mStartPatternReg && !mMultiline.mContinuePatternReg && !mMultiline.mEndPatternReg) {
            return AbortOnParamError(context, sName, "no valid multiline pattern");
        }
    } else {
        return AbortOnParamError(context, sName, "string param MergeType is not valid");
    }
    mMergedEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_MERGED_EVENTS_TOTAL);
    mUnmatchedEventsTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_UNMATCHED_EVENTS_TOTAL);
    mRegexGiveUpTotal = GetMetricsRecordRef().CreateCounter(METRIC_PLUGIN_REGEX_GIVE_UP_TOTAL);
    return true;
}

bool ProcessorMergeMultilineLogNative::IsSupportedEvent(const PipelineEventPtr& event) const {
    if (event.Is<LogEvent>()) {
        return true;
    }
    ReportUnexpectedEvent(GetContext(), sName, "some events are not supported");
    return false;
}

void ProcessorMergeMultilineLogNative::Process(PipelineEventGroup& logGroup) {
    if (logGroup.GetEvents().empty()) {
        return;
    }
    if (mMergeType == MergeMode::Pattern) {
        // The give-up count belongs to the thread and keeps growing across groups, so this group's
        // share is the difference between the values after and before the merge.
        const uint64_t giveUps = RegexGiveUpsOfThisThread();
        MergeByPattern(logGroup);
        ReportRegexGiveUps(GetContext(), sName, mRegexGiveUpTotal, RegexGiveUpsOfThisThread() - giveUps);
        return;
    }
    // A group without this metadata is left untouched. The metadata is removed after the merge
    // even when an unsupported event stopped it early.
    if (logGroup.HasMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG)) {
        MergeByPartialFlag(logGroup);
        logGroup.DelMetadata(EventGroupMetaKey::HAS_PARTIAL_LOG);
    }
}

void ProcessorMergeMultilineLogNative::CutTo(EventsContainer& events, size_t n) {
    if (n >= events.size()) {
        return;
    }
    // The dropped events go back to their pools rather than to the allocator, so the
    // reader's next group takes them again.
    EventsContainer dropped(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(n)),
                            std::make_move_iterator(events.end()));
    events.resize(n);
    ReleaseEventsToPools(dropped);
}

// Closes the gap between the n finished events and the untouched tail that starts at slot from.
// Needs n <= from: moving upward through the list then never overwrites a slot not yet read. With
// n = 2, from = 5 and 8 events, slots 5 to 7 move to 2 to 4 and the size becomes 5.
void ProcessorMergeMultilineLogNative::KeepRest(EventsContainer& events, size_t n, size_t from) {
    const size_t size = events.size();
    if (n != from) {
        for (size_t k = from; k < size; ++k) {
            events[n + (k - from)] = std::move(events[k]);
        }
    }
    events.resize(n + (size - from));
}

// Writes the texts of all pieces, with a line feed between them if asked, into the first piece's
// event and empties the piece list. The joined text is built over the original bytes when the
// checks below allow it, otherwise in a new buffer. record.begin is left alone because CloseRecord
// still needs it.
void ProcessorMergeMultilineLogNative::JoinPieces(PipelineEventGroup& group, Record& record, bool lineBreak) const {
    std::vector<Piece>& pieces = record.pieces;
    if (pieces.empty()) {
        return;
    }
    AddCounter(mMergedEventsTotal, pieces.size());
    // A lone piece already is the whole record; it counts as merged, but its event needs no
    // rewriting.
    if (pieces.size() == 1) {
        pieces.clear();
        return;
    }
    LogEvent& first = *pieces.front().event;
    const StringView value = pieces.front().value;
    const size_t separator = lineBreak ? 1 : 0;
    size_t total = value.size();
    for (size_t k = 1; k < pieces.size(); ++k) {
        total += separator + pieces[k].value.size();
    }

    // In place only where every write is known to be safe: all pieces in one block of
    // the group's buffer, each starting at or after the write position, in ascending
    // order, and no other field of the first piece in the range that is overwritten.
    bool inPlace = value.data() != nullptr;
    // The block found for one record is kept for the next, so the lookup runs again only when a
    // first piece lies outside it.
    if (inPlace && !WithinBlock(value, record.block)) {
        record.block = group.GetSourceBuffer()->FindBlock(value.data());
        inPlace = !record.block.empty() && WithinBlock(value, record.block);
    }
    const char* write = value.data() + value.size();
    const char* previousEnd = write;
    // Replays the writes without doing them. For the block a\nb\nc with pieces at offsets 0, 2 and
    // 4, write goes 1, 3, 5: b starts at 2 >= 1 + 1 and c at 4 >= 3 + 1, so every piece already
    // sits where it belongs and only the line feeds are written again.
    for (size_t k = 1; inPlace && k < pieces.size(); ++k) {
        const StringView piece = pieces[k].value;
        // An empty piece has no bytes to protect, and its pointer is not looked at. Its separator
        // still takes a byte, which must lie inside the block because no later piece may be there
        // to prove it.
        if (piece.empty()) {
            write += separator;
            inPlace = write <= record.block.data() + record.block.size();
            continue;
        }
        // Starting at or after write + separator keeps the line feed from landing on the piece's
        // own text. Starting at or after previousEnd keeps the pieces in ascending order, so
        // moving one cannot overwrite another that is still to be read.
        const auto start = reinterpret_cast<uintptr_t>(piece.data());
        inPlace = WithinBlock(piece, record.block) && start >= reinterpret_cast<uintptr_t>(write) + separator
            && start >= reinterpret_cast<uintptr_t>(previousEnd);
        write += separator + piece.size();
        previousEnd = piece.data() + piece.size();
    }
    if (inPlace) {
        const char* rewrittenBegin = value.data() + value.size();
        const char* rewrittenEnd = value.data() + total;
        // Keys and values of the first event are views and may point into the bytes behind its
        // text. Overwriting those would silently change the other fields, so a single overlap
        // forces the copy.
        for (const auto& [key, other] : first) {
            if (Overlaps(key, rewrittenBegin, rewrittenEnd)
                || (other.data() != value.data() && Overlaps(other, rewrittenBegin, rewrittenEnd))) {
                inPlace = false;
                break;
            }
        }
    }

    char* out = nullptr;
    if (inPlace) {
        out = const_cast<char*>(value.data());
    } else {
        out = group.GetSourceBuffer()->AllocateStringBuffer(total).data;
        if (!value.empty()) {
            std::memcpy(out, value.data(), value.size());
        }
    }
    char* w = out + value.size();
    for (size_t k = 1; k < pieces.size(); ++k) {
        const StringView piece = pieces[k].value;
        if (lineBreak) {
            *w++ = '\n';
        }
        if (!piece.empty()) {
            // In place, a piece may move down by less than its own length, so source and target
            // can overlap; memcpy would not be allowed here.
            std::memmove(w, piece.data(), piece.size());
            w += piece.size();
        }
    }
    // The first piece keeps its key's place; without the key (a "flag" record whose
    // first piece had no value) the key is added, copied.
    const auto found = first.FindContent(mSourceKey);
    if (found != first.end()) {
        first.SetContentNoCopy(found->first, StringView(out, total));
    } else {
        first.SetContentNoCopy(group.GetSourceBuffer()->CopyString(mSourceKey), StringView(out, total));
    }
    pieces.clear();
}

// Joins the record and puts its first event into slot n, which is never beyond record.begin. The
// swap leaves an already used event in the old slot, where the final CutTo can return it to its
// pool.
void ProcessorMergeMultilineLogNative::CloseRecord(PipelineEventGroup& group,
                                                   Record& record,
                                                   bool lineBreak,
                                                   size_t& n) const {
    JoinPieces(group, record, lineBreak);
    EventsContainer& events = group.MutableEvents();
    if (n != record.begin) {
        std::swap(events[n], events[record.begin]);
    }
    ++n;
}

// Gathers marked events up to and including the first unmarked one and joins them without a line
// break. With A and B marked and C and D unmarked, A, B and C become one record, D stays alone,
// and n ends at 2.
void ProcessorMergeMultilineLogNative::MergeByPartialFlag(PipelineEventGroup& group) const {
    EventsContainer& events = group.MutableEvents();
    Record record;
    size_t n = 0;
    bool partial = false;
    auto close = [&] {
        // The first piece loses its mark only now, so a record that ends up kept
        // unjoined still carries it.
        record.pieces.front().event->DelContent(PartialLineKey);
        // This empties the piece list, so the mark must be taken off the first piece beforehand.
        CloseRecord(group, record, false, n);
    };
    for (size_t i = 0; i < events.size(); ++i) {
        if (!events[i]) {
            continue;
        }
        if (!IsSupportedEvent(events[i])) {
            // With a record open, everything from its first piece on is kept, so the pieces stay
            // separate events instead of being lost.
            KeepRest(events, n, record.pieces.empty() ? i : record.begin);
            return;
        }
        LogEvent& event = events[i].Cast<LogEvent>();
        // An event without contents is passed over without advancing n, so it disappears at the
        // final cut.
        if (event.Size() == 0) {
            continue;
        }
        if (record.pieces.empty()) {
            record.begin = i;
        }
        record.pieces.push_back(Piece{&event, event.GetContent(mSourceKey)});
        const bool marked = event.HasContent(PartialLineKey);
        // A marked event inside an open record needs neither branch: it has been added, and the
        // record stays open. An unmarked event ends the record even when it is its only piece.
        if (!partial && marked) {
            partial = true;
        } else if (!marked) {
            close();
            partial = false;
        }
    }
    // The group ended before an unmarked event arrived. What was gathered is closed as a record,
    // since no state is carried over to the next group.
    if (partial) {
        close();
    }
    CutTo(events, n);
}

// Runs a small state machine whose rules depend on which of the three patterns are set. inRecord
// tells whether a record is open. Each line is added to that record, closes it, opens a new one or
// goes to TreatUnmatched, and those steps move n forward for every event that is kept.
void ProcessorMergeMultilineLogNative::MergeByPattern(PipelineEventGroup& group) const {
    EventsContainer& events = group.MutableEvents();
    const boost::regex* start = mMultiline.mStartPatternReg.get();
    const boost::regex* cont = mMultiline.mContinuePatternReg.get();
    const boost::regex* end = mMultiline.mEndPatternReg.get();
    const StringView filePath = group.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH);
    Record record;
    size_t n = 0;
    // With the end pattern alone there is no opening line, so a record counts as open from the
    // first event and again after each end line. This is the one case where inRecord can be true
    // with no pieces.
    bool inRecord = start == nullptr && cont == nullptr && end != nullptr;
    const bool endOnly = inRecord;

    for (size_t i = 0; i < events.size(); ++i) {
        if (!events[i]) {
            continue;
        }
        if (!IsSupportedEvent(events[i])) {
            KeepRest(events, n, record.pieces.empty() ? i : record.begin);
            return;
        }
        LogEvent& event = events[i].Cast<LogEvent>();
        if (event.Size() == 0) {
            continue;
        }
        const auto found = event.FindContent(mSourceKey);
        // Without the key the line cannot be tested, so the merge stops here. The open record and
        // everything after it stay unjoined, while records closed earlier remain merged.
        if (found == event.end()) {
            KeepRest(events, n, record.pieces.empty() ? i : record.begin);
            const CollectionPipelineContext& context = GetContext();
            LOG_ERROR(context.GetLogger(),
                      ("unexpected error", "Some events do not have the SourceKey.")("processor", sName)(
                          "SourceKey", mSourceKey)("config", context.GetConfigName()));
            SendPipelineAlarm(context,
                              SPLIT_LOG_FAIL_ALARM,
                              "unexpected error: some events do not have the sourceKey.\tSourceKey: " + mSourceKey
                                  + "\tprocessor: " + sName + "\tconfig: " + context.GetConfigName());
            return;
        }
        const StringView x = found->second;
        auto append = [&] {
            if (record.pieces.empty()) {
                record.begin = i;
            }
            record.pieces.push_back(Piece{&event, x});
        };
        if (!inRecord) {
            // The start pattern decides alone when it is set; the continue pattern opens a record
            // only in its absence.
            if (MatchesAtStart(start != nullptr ? start : cont, x)) {
                append();
                inRecord = true;
            } else if (start == nullptr && cont != nullptr && end != nullptr && MatchesAtStart(end, x)) {
                AddCounter(mMergedEventsTotal, 1);
                if (n != i) {
                    std::swap(events[n], events[i]);
                }
                ++n;
            } else {
                TreatUnmatched(events, n, i, i, filePath);
            }
        } else if (cont != nullptr && MatchesAtStart(cont, x)) {
            append();
        } else if (cont != nullptr && end != nullptr) {
            // With both patterns set, the first line that does not continue must be the end line.
            // If it is not, the whole record including this line is unmatched: start, continue,
            // other gives three unmatched events and no join.
            append();
            if (MatchesAtStart(end, x)) {
                CloseRecord(group, record, true, n);
            } else {
                TreatUnmatched(events, n, record.begin, i, filePath);
                record.pieces.clear();
            }
            inRecord = false;
        } else if (end != nullptr) {
            // Without a continue pattern any line may stand between the opening and the end, so
            // lines are gathered until the end pattern matches.
            append();
            if (MatchesAtStart(end, x)) {
                CloseRecord(group, record, true, n);
                inRecord = endOnly;
            }
        } else if (cont != nullptr) {
            // Continue without end: the first line that does not continue belongs to what follows,
            // so the record is closed before this line is looked at. With no start pattern the
            // test below fails and the line is unmatched.
            CloseRecord(group, record, true, n);
            if (MatchesAtStart(start, x)) {
                append();
            } else {
                TreatUnmatched(events, n, i, i, filePath);
                inRecord = false;
            }
        } else if (MatchesAtStart(start, x)) {
            // The old record must be closed first: that empties the piece list, and append sets
            // record.begin only when the list is empty. With only a start pattern, S1 x S2 y gives
            // the records S1 x and S2 y.
            CloseRecord(group, record, true, n);
            append();
        } else {
            append();
        }
    }
    // Lines are still pending at the group's end. If an end pattern is set, the record never saw
    // its end line and is unmatched; otherwise nothing but the group's end could close it, so it
    // is complete.
    if (!record.pieces.empty()) {
        if (end != nullptr) {
            TreatUnmatched(events, n, record.begin, events.size() - 1, filePath);
            record.pieces.clear();
        } else {
            CloseRecord(group, record, true, n);
        }
    }
    CutTo(events, n);
}

// Handles the slots first to last, which belong to no record, by the configured treatment. Kept
// events become single events at slot n; the others are dropped simply because n does not advance
// and the caller later cuts the list there.
void ProcessorMergeMultilineLogNative::TreatUnmatched(
    EventsContainer& events, size_t& n, size_t first, size_t last, StringView filePath) const {
    AddCounter(mUnmatchedEventsTotal, last - first + 1);
    const bool keep = mMultiline.mUnmatchedContentTreatment == MultilineOptions::UnmatchedContentTreatment::SINGLE_LINE;
    const bool warn = !mMultiline.mIgnoringUnmatchWarning;
    if (!keep && !warn) {
        return;
    }
    const CollectionPipelineContext& context = GetContext();
    for (size_t k = first; k <= last; ++k) {
        if (!events[k]) {
            continue;
        }
        if (warn && context.GetAlarm().IsLowLevelAlarmValid()) {
            // The text is read before the swap below, while slot k still holds the event being
            // reported.
            const StringView value = events[k].Is<LogEvent>()
                ? events[k].Cast<LogEvent>().GetContent(mSourceKey)
                : StringView();
            const StringView excerpt = QuotedRecord(context, value);
            const std::string& action = UnmatchedContentTreatmentToString(mMultiline.mUnmatchedContentTreatment);
            LOG_WARNING(context.GetLogger(),
                        ("unmatched log line", "please check regex")("action", action)("first 1KB", excerpt)(
                            "filepath", filePath)("processor", sName)("config", context.GetConfigName())(
                            "log bytes", value.size() + 1));
            std::string alarm;
            alarm.append("unmatched log line, first 1KB:")
                .append(excerpt)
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
        if (keep) {
            // n never exceeds k, so the swap touches no slot still to be visited. With n = 1 and
            // slots 3 to 4 kept, 3 goes to 1, 4 goes to 2 and n ends at 3, with the order
            // unchanged.
            if (n != k) {
                std::swap(events[n], events[k]);
            }
            ++n;
        }
    }
}

} // namespace ferrow
