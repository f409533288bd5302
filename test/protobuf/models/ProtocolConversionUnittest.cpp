/*
 * Tests the conversion between in-memory event groups and their protobuf form, in both directions.
 * The round-trip test fills a group with logs, metrics or spans, converts it, passes it through
 * serialised bytes, converts it back into a fresh group and compares the text Describe makes of
 * both ends. The other tests take narrower rules: time encoding, emptied entries, error texts and
 * what a failed call leaves behind, metadata, and merging into a target that already holds data.
 */
#include "protobuf/models/ProtocolConversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"
#include "protobuf/models/pipeline_event_group.pb.h"

namespace ferrow {

namespace {

// Each group gets a source buffer of its own, so a converted group cannot lean on the memory of
// the group it is compared with.
PipelineEventGroup NewGroup() {
    return PipelineEventGroup(std::make_shared<SourceBuffer>());
}

// Takes a range of pairs whose halves convert to std::string. The pairs b=2 and a=1 become
// "a=1,b=2,", and an empty map gives an empty string.
template <typename Map>
std::string SortedPairs(const Map& map) {
    std::vector<std::string> pairs;
    for (const auto& kv : map) {
        pairs.push_back(std::string(kv.first) + "=" + std::string(kv.second));
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& p : pairs) {
        out += p + ",";
    }
    return out;
}

// Gives "1500000000.123456789", or "1500000000.none" when no nanosecond part is set. The part is
// not zero-padded, so 5 prints as ".5". A missing part returns from the wire as 0, so a group has
// to set nanoseconds for its text to match after a round trip, as the fill functions below do.
std::string Time(const PipelineEvent& event) {
    auto ns = event.GetTimestampNanosecond();
    return std::to_string(event.GetTimestamp()) + "." + (ns ? std::to_string(*ns) : "none");
}

// Everything the conversion carries, in a form that compares as text. Map-backed
// fields are sorted: their order on the message side carries no meaning.
std::string Describe(const PipelineEventGroup& group) {
    std::ostringstream out;
    out << "tags{" << SortedPairs(group.GetTags()) << "}";
    // Entries are dereferenced for type and time, so a group with emptied entries must not be
    // passed in.
    for (const auto& entry : group.GetEvents()) {
        out << "\n" << EventTypeToString(entry->GetType()) << " " << Time(*entry) << " ";
        if (entry.Is<LogEvent>()) {
            const auto& log = entry.Cast<LogEvent>();
            // Contents are not sorted: they form a list in the message, and their order has to
            // survive the conversion.
            for (const auto& kv : log) {
                out << kv.first << "=" << kv.second << ";";
            }
            out << " level=" << log.GetLevel() << " pos=" << log.GetPosition().first << "/" << log.GetPosition().second;
        } else if (entry.Is<MetricEvent>()) {
            const auto& metric = entry.Cast<MetricEvent>();
            // The value pointer is dereferenced unchecked, so this branch suits only metrics that
            // hold an untyped single value.
            out << metric.GetName() << " value=" << metric.GetValue<UntypedSingleValue>()->mValue << " tags{"
                << SortedPairs(metric.GetTags()) << "}";
        } else if (entry.Is<SpanEvent>()) {
            const auto& span = entry.Cast<SpanEvent>();
            out << span.GetTraceId() << "/" << span.GetSpanId() << "/" << span.GetTraceState() << "/"
                << span.GetParentSpanId() << "/" << span.GetName() << " kind=" << static_cast<int>(span.GetKind())
                << " status=" << static_cast<int>(span.GetStatus()) << " " << span.GetStartTime() << "-"
                << span.GetEndTime() << " tags{" << SortedPairs(span.GetTags()) << "} scope{"
                << SortedPairs(span.GetScopeTags()) << "}";
            // Inner events and links keep their list order; only the tags inside them are sorted.
            for (const auto& inner : span.GetEvents()) {
                out << " event(" << inner.GetTimestamp() << "," << inner.GetName() << ","
                    << SortedPairs(inner.GetTags()) << ")";
            }
            for (const auto& link : span.GetLinks()) {
                out << " link(" << link.GetTraceId() << "," << link.GetSpanId() << "," << link.GetTraceState() << ","
                    << SortedPairs(link.GetTags()) << ")";
            }
        }
    }
    return out.str();
}

void FillLogs(PipelineEventGroup& group) {
    // The first event takes the defaults (empty level, offset 0), which are not written to the
    // wire and must still come back the same. The later ones carry real values: level WARN and
    // positions 100/11 and 200/12.
    for (int i = 0; i < 3; ++i) {
        LogEvent* log = group.AddLogEvent();
        log->SetTimestamp(1500000000 + i, 123456789 + i);
        log->SetContent("method", "GET");
        log->SetContent("seq", std::to_string(i));
        // The explicit lengths keep the zero bytes, which a plain literal would cut off. The value
        // is not valid UTF-8 either, so this content survives only while the message stores keys
        // and values as bytes.
        log->SetContent(std::string("bin\0key", 7), std::string("\xff\x00", 2));
        log->SetLevel(i == 0 ? "" : "WARN");
        log->SetPosition(100 * i, 10 + i);
    }
}

void FillMetrics(PipelineEventGroup& group) {
    for (int i = 0; i < 3; ++i) {
        MetricEvent* metric = group.AddMetricEvent();
        metric->SetTimestamp(1500000000 + i, 123456789);
        metric->SetName("cpu_" + std::to_string(i));
        // Gives 0, 1.5 and 3. The zero matters: it must return as a value of 0 and not as a metric
        // without a value.
        metric->SetValue(UntypedSingleValue{i * 1.5});
        metric->SetTag(std::string("host"), std::string("a"));
        metric->SetTag(std::string("core"), std::to_string(i));
    }
}

void FillSpans(PipelineEventGroup& group) {
    for (int i = 0; i < 3; ++i) {
        SpanEvent* span = group.AddSpanEvent();
        span->SetTimestamp(1500000000, 123456789 + i);
        span->SetTraceId("trace" + std::to_string(i));
        span->SetSpanId("span");
        // Only the middle span has a trace state, so both the empty and the filled form are
        // covered.
        span->SetTraceState(i == 1 ? "k=v" : "");
        span->SetParentSpanId("parent");
        span->SetName("GET /");
        // Kinds run from 1 to 3 and status codes from 0 to 2. The casts rely on both enums naming
        // these numbers in sequence.
        span->SetKind(static_cast<SpanEvent::Kind>(i + 1));
        span->SetStatus(static_cast<SpanEvent::StatusCode>(i));
        span->SetStartTime(1500000000123456789ULL + i);
        span->SetEndTime(1500000000999999999ULL);
        span->SetTag(std::string("http.method"), std::string("GET"));
        span->SetScopeTag(SpanEvent::sOtlpScopeNameKey, std::string("lib"));
        // One inner event and one link per span, each with a tag of its own, so nested lists and
        // their maps are converted as well.
        auto& inner = span->AddEvent();
        inner.SetTimestamp(42 + i);
        inner.SetName("retry");
        inner.SetTag(std::string("attempt"), std::to_string(i));
        auto& link = span->AddLink();
        link.SetTraceId("other");
        link.SetSpanId("s");
        link.SetTraceState("x=1");
        link.SetTag(std::string("rel"), std::string("follows"));
    }
}

} // namespace

TEST(ProtocolConversionTest, GroupsRoundTripThroughTheWire) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the fill functions capture nothing.
        void (*fill)(PipelineEventGroup&);
        models::PipelineEventGroup::PipelineEventsCase kind;
    } cases[] = {
        {"log events", FillLogs, models::PipelineEventGroup::kLogs},
        {"metric events", FillMetrics, models::PipelineEventGroup::kMetrics},
        {"span events", FillSpans, models::PipelineEventGroup::kSpans},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineEventGroup source = NewGroup();
        c.fill(source);
        source.SetTag("__topic__", "t");
        // Control bytes are still valid UTF-8, which group tags need: they are string fields, and
        // a parse refuses invalid ones.
        source.SetTag("host", std::string("\x01\x02", 2));

        models::PipelineEventGroup message;
        // A non-empty start value shows that a successful conversion does not touch the error
        // text, not even to clear it.
        std::string err = "unchanged";
        ASSERT_TRUE(TransferPipelineEventGroupToPB(source, message, err));
        EXPECT_EQ("unchanged", err);
        EXPECT_EQ(c.kind, message.PipelineEvents_case());
        std::string bytes;
        ASSERT_TRUE(message.SerializeToString(&bytes));

        // Held on the heap so that it can be destroyed before the comparison. If the target kept
        // views into the message, Describe would then read freed memory, which a memory checker
        // can catch.
        auto parsed = std::make_unique<models::PipelineEventGroup>();
        ASSERT_TRUE(parsed->ParseFromString(bytes));
        PipelineEventGroup target = NewGroup();
        ASSERT_TRUE(TransferPBToPipelineEventGroup(*parsed, target, err));
        parsed.reset(); // nothing of the message may stay referenced
        EXPECT_EQ(Describe(source), Describe(target));
        EXPECT_EQ(3u, target.GetEvents().size());
        for (const auto& event : target.GetEvents()) {
            // Converted events must belong to the target itself: they are not marked as pool
            // events, and their back pointer names the group that was passed in.
            EXPECT_FALSE(event.IsFromEventPool());
            EXPECT_EQ(&target, event->GetPipelineEventGroup());
        }
    }
}

TEST(ProtocolConversionTest, Timestamps) {
    constexpr uint64_t kBillion = 1000000000ULL;
    struct Case {
        const char* name;
        int64_t seconds;
        std::optional<uint32_t> nanos;
        // Seconds times 1000000000 plus nanoseconds, stored as an unsigned 64-bit number. Times
        // before the epoch wrap in two's complement: -1 s and 999999999 ns make -1, which is the
        // largest uint64_t.
        uint64_t wire;
        // The way back rounds the seconds down, so the nanosecond part stays between 0 and
        // 999999999. A wire value of -1500000000 gives -2 s and 500000000 ns; plain signed
        // division would give -1 s and a negative rest.
        int64_t backSeconds;
        uint32_t backNanos;
    } cases[] = {
        {"seconds and nanoseconds", 1500000000, 123456789, 1500000000123456789ULL, 1500000000, 123456789},
        {"no nanosecond part comes back as 0", 1500000000, std::nullopt, 1500000000 * kBillion, 1500000000, 0},
        {"epoch", 0, 0, 0, 0, 0},
        {"one nanosecond before the epoch", -1, 999999999, static_cast<uint64_t>(-1), -1, 999999999},
        {"one and a half seconds before the epoch", -2, 500000000, static_cast<uint64_t>(-1500000000LL), -2,
         500000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineEventGroup group = NewGroup();
        LogEvent* log = group.AddLogEvent();
        // Uses the one-argument setter when no nanoseconds are given, so the event really lacks
        // them and does not just hold 0.
        if (c.nanos) {
            log->SetTimestamp(c.seconds, *c.nanos);
        } else {
            log->SetTimestamp(c.seconds);
        }
        models::LogEvent pb;
        ASSERT_TRUE(TransferLogEventToPB(*log, pb));
        EXPECT_EQ(c.wire, pb.timestamp());

        LogEvent* back = group.AddLogEvent();
        ASSERT_TRUE(TransferPBToLogEvent(pb, *back));
        EXPECT_EQ(c.backSeconds, back->GetTimestamp());
        // Even the row without nanoseconds must come back with the part present; the assertion
        // also guards the dereference below.
        ASSERT_TRUE(back->GetTimestampNanosecond().has_value());
        EXPECT_EQ(c.backNanos, *back->GetTimestampNanosecond());
    }
}

// Entries a processor emptied are skipped: the events held are converted in order,
// also when the first entry is one of the empty ones.
TEST(ProtocolConversionTest, ThinnedGroupsConvertTheEventsTheyHold) {
    PipelineEventGroup group = NewGroup();
    for (int i = 0; i < 4; ++i) {
        group.AddLogEvent()->SetContent("i", std::to_string(i));
    }
    // Release leaves the entry in the list but without an event. Entries 0 and 2 are emptied, so
    // events 1 and 3 remain.
    group.MutableEvents()[0].Release();
    group.MutableEvents()[2].Release();
    models::PipelineEventGroup message;
    std::string err;
    ASSERT_TRUE(TransferPipelineEventGroupToPB(group, message, err)) << err;
    // Must hold before the events are indexed below.
    ASSERT_EQ(2, message.logs().events_size());
    EXPECT_EQ("1", message.logs().events(0).contents(0).value());
    EXPECT_EQ("3", message.logs().events(1).contents(0).value());
}

TEST(ProtocolConversionTest, GroupToMessageErrors) {
    struct Case {
        const char* name;
        void (*fill)(PipelineEventGroup&);
        const char* err;
        // What the message holds after the failure. A conversion that stops midway keeps what it
        // had already added, so a caller should not reuse the message as if it were untouched.
        models::PipelineEventGroup::PipelineEventsCase kind;
        int events;
    } cases[] = {
        {"no events", [](PipelineEventGroup&) {}, "error transfer PipelineEventGroup to PB: events empty",
         models::PipelineEventGroup::PIPELINEEVENTS_NOT_SET, 0},
        {"only emptied entries",
         [](PipelineEventGroup& g) {
             g.AddLogEvent();
             // A group whose entries are all empty fails with the same text as one with no
             // entries.
             g.MutableEvents()[0].Release();
         },
         "error transfer PipelineEventGroup to PB: events empty", models::PipelineEventGroup::PIPELINEEVENTS_NOT_SET,
         0},
        {"raw events", [](PipelineEventGroup& g) { g.AddRawEvent()->SetContent("line"); },
         "error transfer PipelineEventGroup to PB: unsupported event type",
         models::PipelineEventGroup::PIPELINEEVENTS_NOT_SET, 0},
        {"log then raw",
         [](PipelineEventGroup& g) {
             // The first event fixes the kind of the list. The raw event is then reported as a mix
             // of types, not as an unsupported type, and the log before it is already in the
             // message.
             g.AddLogEvent()->SetContent("k", "v");
             g.AddRawEvent();
         },
         "error transfer PipelineEventGroup to PB: unsupport pipelineEventGroup with multi types of events",
         models::PipelineEventGroup::kLogs, 1},
        {"log then metric",
         [](PipelineEventGroup& g) {
             g.AddLogEvent();
             g.AddMetricEvent();
         },
         "error transfer PipelineEventGroup to PB: unsupport pipelineEventGroup with multi types of events",
         models::PipelineEventGroup::kLogs, 1},
        {"metric with named values",
         [](PipelineEventGroup& g) {
             MetricEvent* m = g.AddMetricEvent();
             m->SetTimestamp(7, 0);
             m->SetName("m");
             // Named values have no place in the message, so the conversion stops at the value.
             // The metric has been added by then.
             m->SetValue(UntypedMultiDoubleValues(m));
         },
         "error transfer MetricEvent to PB: unsupported value type", models::PipelineEventGroup::kMetrics, 1},
        {"metric without value",
         [](PipelineEventGroup& g) {
             MetricEvent* m = g.AddMetricEvent();
             m->SetTimestamp(7, 0);
             m->SetName("m");
         },
         "error transfer MetricEvent to PB: unsupported value type", models::PipelineEventGroup::kMetrics, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineEventGroup group = NewGroup();
        c.fill(group);
        group.SetTag("host", "a");
        // Starts with a tag of its own, so the checks below can tell a kept tag from a newly
        // written one.
        models::PipelineEventGroup message;
        (*message.mutable_tags())["earlier"] = "x";
        std::string err;
        EXPECT_FALSE(TransferPipelineEventGroupToPB(group, message, err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(c.kind, message.PipelineEvents_case());
        // Counts logs or metrics only, as no row produces spans.
        int events = message.has_logs() ? message.logs().events_size()
                                         : (message.has_metrics() ? message.metrics().events_size() : 0);
        EXPECT_EQ(c.events, events);
        // Group tags are written only on success.
        EXPECT_EQ(1u, message.tags().size());
        EXPECT_EQ(0u, message.tags().count("host"));
        // Shows how far the failed metric got: timestamp and name are set, while value and tags
        // are missing. The 7 seconds set by both metric rows appear as 7000000000 nanoseconds.
        if (message.has_metrics()) {
            const auto& metric = message.metrics().events(0);
            EXPECT_EQ(7 * 1000000000ULL, metric.timestamp());
            EXPECT_EQ("m", metric.name());
            EXPECT_EQ(models::MetricEvent::VALUE_NOT_SET, metric.Value_case());
            EXPECT_TRUE(metric.tags().empty());
        }
    }
}

// A failed conversion leaves the group exactly as it was.
TEST(ProtocolConversionTest, MessageToGroupErrors) {
    struct Case {
        const char* name;
        void (*fill)(models::PipelineEventGroup&);
        const char* err;
    } cases[] = {
        {"empty log list", [](models::PipelineEventGroup& m) { m.mutable_logs(); },
         "error transfer PB to PipelineEventGroup: no log events"},
        {"empty metric list", [](models::PipelineEventGroup& m) { m.mutable_metrics(); },
         "error transfer PB to PipelineEventGroup: no metric events"},
        {"empty span list", [](models::PipelineEventGroup& m) { m.mutable_spans(); },
         "error transfer PB to PipelineEventGroup: no span events"},
        {"no list", [](models::PipelineEventGroup&) {}, "error transfer PB to PipelineEventGroup: unsupported event type"},
        {"second metric without value",
         [](models::PipelineEventGroup& m) {
             // The first metric is fine and only the second lacks a value. The group must not keep
             // the first one either, so a failure late in the list still adds nothing.
             auto* list = m.mutable_metrics()->mutable_events();
             auto* first = list->Add();
             first->set_name("ok");
             first->mutable_untypedsinglevalue()->set_value(1);
             list->Add()->set_name("no value");
         },
         "error transfer PB to MetricEvent: unsupported value type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        models::PipelineEventGroup message;
        c.fill(message);
        (*message.mutable_tags())["host"] = "a";
        PipelineEventGroup group = NewGroup();
        group.AddLogEvent()->SetContent("existing", "event");
        group.SetTag("earlier", "x");
        // Taken after the group has an event and a tag, so that lost data would show as well as
        // added data.
        const std::string before = Describe(group);
        std::string err;
        EXPECT_FALSE(TransferPBToPipelineEventGroup(message, group, err));
        EXPECT_EQ(c.err, err);
        EXPECT_EQ(before, Describe(group));
    }

    models::PipelineEventGroup message;
    message.mutable_logs()->add_events();
    // Moving the group away takes its source buffer along, and the moved-from object is then used
    // as the target. The message holds one log event, so the empty list cannot be what causes the
    // failure.
    PipelineEventGroup bufferless = NewGroup();
    PipelineEventGroup taken(std::move(bufferless));
    std::string err;
    EXPECT_FALSE(TransferPBToPipelineEventGroup(message, bufferless, err));
    EXPECT_EQ("error transfer PB to PipelineEventGroup: no source buffer", err);
}

TEST(ProtocolConversionTest, MetadataStaysOnItsSide) {
    PipelineEventGroup group = NewGroup();
    group.AddLogEvent();
    // Metadata set on the group must not reach the message, whose map stays empty after the
    // conversion.
    group.SetMetadata(EventGroupMetaKey::SOURCE_ID, "reader-1");
    models::PipelineEventGroup message;
    std::string err;
    ASSERT_TRUE(TransferPipelineEventGroupToPB(group, message, err));
    EXPECT_TRUE(message.metadata().empty());

    (*message.mutable_metadata())["25"] = "other";
    // The opposite direction: the target keeps its own single entry, and the message's entry "25"
    // is not taken over.
    PipelineEventGroup target = NewGroup();
    target.SetMetadata(EventGroupMetaKey::LOG_FILE_PATH, "/a.log");
    ASSERT_TRUE(TransferPBToPipelineEventGroup(message, target, err));
    EXPECT_EQ(1u, target.GetAllMetadata().size());
    EXPECT_EQ("/a.log", target.GetMetadata(EventGroupMetaKey::LOG_FILE_PATH));
}

TEST(ProtocolConversionTest, ListsAppendOrReplace) {
    PipelineEventGroup logs = NewGroup();
    logs.AddLogEvent();
    PipelineEventGroup metrics = NewGroup();
    // The value is needed, because a metric without one cannot be converted.
    metrics.AddMetricEvent()->SetValue(UntypedSingleValue{1});
    std::string err;

    models::PipelineEventGroup message;
    ASSERT_TRUE(TransferPipelineEventGroupToPB(logs, message, err));
    // A second call with the same kind appends to the list, so one message can collect several
    // groups.
    ASSERT_TRUE(TransferPipelineEventGroupToPB(logs, message, err));
    EXPECT_EQ(2, message.logs().events_size());
    // Another kind selects another oneof member, which discards the two logs collected so far.
    ASSERT_TRUE(TransferPipelineEventGroupToPB(metrics, message, err));
    EXPECT_EQ(models::PipelineEventGroup::kMetrics, message.PipelineEvents_case());
    EXPECT_EQ(1, message.metrics().events_size());

    // The group gains the message's events after its own.
    ASSERT_TRUE(TransferPBToPipelineEventGroup(message, logs, err));
    // The group now mixes a log and a metric. That is allowed here, but turning this group into a
    // message again would fail with the multi-type error.
    ASSERT_EQ(2u, logs.GetEvents().size());
    EXPECT_TRUE(logs.GetEvents()[0].Is<LogEvent>());
    EXPECT_TRUE(logs.GetEvents()[1].Is<MetricEvent>());

    // A group tag the message already holds keeps its earlier value; the group side
    // takes the message's.
    PipelineEventGroup tagged = NewGroup();
    tagged.AddLogEvent();
    tagged.SetTag("host", "new");
    models::PipelineEventGroup withTag;
    (*withTag.mutable_tags())["host"] = "old";
    // Succeeds although the tag's new value is not taken over: a clash of tags is not reported as
    // an error.
    ASSERT_TRUE(TransferPipelineEventGroupToPB(tagged, withTag, err));
    EXPECT_EQ("old", withTag.tags().at("host"));
    ASSERT_TRUE(TransferPBToPipelineEventGroup(withTag, tagged, err));
    EXPECT_EQ("old", tagged.GetTag("host"));
}

TEST(ProtocolConversionTest, LogContents) {
    PipelineEventGroup group = NewGroup();
    LogEvent* log = group.AddLogEvent();
    log->SetContent("a", "1");
    log->SetContent("b", "2");
    log->SetContent("c", "3");
    // A deleted content must leave no gap or empty entry in the message: a and c end up next to
    // each other.
    log->DelContent("b");
    models::LogEvent pb;
    ASSERT_TRUE(TransferLogEventToPB(*log, pb));
    ASSERT_EQ(2, pb.contents_size());
    EXPECT_EQ("a", pb.contents(0).key());
    EXPECT_EQ("c", pb.contents(1).key());

    // Contents are a repeated field in the message, so unlike the group's log event it can hold
    // the same key twice.
    models::LogEvent twice;
    for (const char* value : {"1", "2"}) {
        auto* content = twice.add_contents();
        content->set_key("k");
        content->set_value(value);
    }
    // No value is set here; the key must still arrive, paired with an empty string.
    twice.add_contents()->set_key("z");
    LogEvent* back = group.AddLogEvent();
    ASSERT_TRUE(TransferPBToLogEvent(twice, *back));
    std::vector<std::pair<std::string, std::string>> contents;
    for (const auto& kv : *back) {
        contents.emplace_back(kv.first, kv.second);
    }
    // The later value wins but stays at the place of the key's first appearance: k=1, k=2, z
    // becomes k=2, z="".
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"k", "2"}, {"z", ""}}), contents);
}

} // namespace ferrow
