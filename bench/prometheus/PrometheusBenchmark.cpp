// Costs on the scrape path: parsing sample lines of the text format into metric
// events, relabelling samples bound to their events, and hashing label sets. Each
// benchmark reports its heap allocations per unit of work. Linked with the agent's
// allocator where the build uses it.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "common/JsonUtil.h"
#include "models/MetricEvent.h"
#include "models/PipelineEventGroup.h"
#include "prometheus/labels/Labels.h"
#include "prometheus/labels/Relabel.h"
#include "prometheus/labels/TextParser.h"

namespace ferrow {
namespace {

constexpr size_t kCorpusLines = 10000;
constexpr size_t kEventSlots = 1000;

const char* const kNames[] = {"http_requests_total",
                              "http_request_duration_seconds_bucket",
                              "process_cpu_seconds_total",
                              "node_network_receive_bytes_total",
                              "go_goroutines",
                              "up"};
const char* const kLabelNames[] = {"method", "code", "handler", "instance", "job", "le"};
const char* const kLabelValues[] = {"GET", "200", "/api/v1/query_range", "10.0.3.17:9100", "node-exporter", "0.25"};

// Typical sample lines with 0 to 6 labels, every 100th with an escaped label value,
// every other one with a millisecond timestamp. Seeded, so every run parses the same.
std::vector<std::string> MakeCorpus(bool withEscapes) {
    // The generator is reduced with % rather than a standard distribution, whose results may
    // differ between libraries. The escape choice draws no number, so both corpora use the same
    // draws and differ just in the escaped values.
    std::mt19937 random(20240601);
    std::vector<std::string> lines;
    lines.reserve(kCorpusLines);
    for (size_t i = 0; i < kCorpusLines; ++i) {
        std::string line = kNames[random() % std::size(kNames)];
        // The draw gives 0 to 6, and six is the length of the two label arrays, so the index below
        // stays in range. Labels are taken from the front: a draw of 3 gives method, code and
        // handler.
        const size_t labels = random() % 7;
        if (labels > 0) {
            line += '{';
            for (size_t l = 0; l < labels; ++l) {
                line += kLabelNames[l];
                line += "=\"";
                // The raw string puts the backslashes themselves into the line, so the parser has
                // escapes to undo. They go into the first label, so a line such as 100 or 200 that
                // drew no labels has none.
                line += (withEscapes && i % 100 == 0 && l == 0) ? R"(say \"hi\"\n)" : kLabelValues[l];
                line += l + 1 < labels ? "\"," : "\"";
            }
            line += '}';
        }
        line += ' ';
        line += std::to_string(random() % 100000) + "." + std::to_string(random() % 1000);
        // Adding 100000 keeps the tail at six digits without padding, 100000 to 999999, so the
        // stamp has 13 digits, as in 1700000123456. Odd lines have no timestamp, which is why the
        // parser is given a default one.
        if (i % 2 == 0) {
            line += " 1700000" + std::to_string(100000 + random() % 900000);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

void ParseLines(benchmark::State& state, bool withEscapes) {
    const std::vector<std::string> corpus = MakeCorpus(withEscapes);
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    std::vector<MetricEvent*> events;
    for (size_t i = 0; i < kEventSlots; ++i) {
        events.push_back(group.AddMetricEvent());
    }
    TextParser parser(true);
    parser.SetDefaultTimestamp(1700000000, 0);
    size_t bytes = 0;
    auto parseOne = [&](size_t i) {
        MetricEvent* event = events[i % kEventSlots];
        event->Reset(); // keeps the tag storage, as pooled events do
        event->SetPipelineEventGroup(&group);
        const std::string& line = corpus[i % kCorpusLines];
        bytes += line.size();
        return parser.ParseLine(line, *event);
    };
    // One pass grows the events' tag storage and the parser's work strings.
    for (size_t i = 0; i < kCorpusLines; ++i) {
        parseOne(i);
    }
    // The first pass also counted bytes, so the sum starts again, and the allocation count is read
    // after that pass. Lines differ in length, so throughput needs the sum of the lines really
    // parsed, not iterations times a fixed size.
    bytes = 0;
    const uint64_t allocationsBefore = bench::HeapAllocationCount();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parseOne(i++));
    }
    const double lines = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["allocs/line"] = static_cast<double>(bench::HeapAllocationCount() - allocationsBefore) / lines;
}

void BM_ParseLine(benchmark::State& state) {
    ParseLines(state, true);
}
BENCHMARK(BM_ParseLine);

// Read against BM_ParseLine, the difference is what the few escaped lines add, averaged over all
// lines.
void BM_ParseLineUnescaped(benchmark::State& state) {
    ParseLines(state, false);
}
BENCHMARK(BM_ParseLineUnescaped);

// Ten tags as a parsed sample carries them.
const std::pair<const char*, const char*> kSampleTags[] = {
    {"job", "kubernetes-pods"},
    {"instance", "10.0.3.17:9100"},
    {"namespace", "monitoring"},
    {"pod", "node-exporter-7c9d5"},
    {"container", "node-exporter"},
    {"method", "GET"},
    {"code", "200"},
    {"handler", "/api/v1/query_range"},
    {"go_version", "go1.21.5"},
    {"le", "0.25"},
};

// Four of the six names in kNames match; go_goroutines and up do not. In a batch of 1000, indexes
// 0 to 995 give 166 full rounds with 664 matches and the last four match too, so 668 samples pass
// and "kept" reads 0.668.
const char* const kKeepRule = R"({"source_labels":["__name__"],"regex":"(http|process|node)_.*","action":"keep"})";
const char* const kReplaceRule =
    R"({"source_labels":["instance"],"regex":"(.+):\\d+","target_label":"host","replacement":"$1","action":"replace"})";
// The most common replace: a copy under the default expression and replacement.
const char* const kCopyRule = R"({"source_labels":["pod"],"target_label":"pod_name","action":"replace"})";
// The expression is tested against label names, not values. Of the sample tags it hits just
// go_version.
const char* const kLabelDropRule = R"({"regex":"^go_.*","action":"labeldrop"})";
// The source label is hashed and reduced to 0 to 7. All samples here share one instance, so they
// all get the same shard.
const char* const kHashModRule =
    R"({"source_labels":["instance"],"modulus":8,"target_label":"__tmp_shard","action":"hashmod"})";

// Joins the rule objects into one JSON array in the order given, which is the order they run in. A
// rule that does not parse ends the process, so no benchmark can report figures for a list that
// failed to load.
RelabelConfigList MakeRules(const std::vector<const char*>& rules) {
    std::string text = "[";
    for (size_t i = 0; i < rules.size(); ++i) {
        text += (i > 0 ? "," : "");
        text += rules[i];
    }
    text += "]";
    Json::Value json;
    std::string error;
    RelabelConfigList list;
    if (!ParseJsonString(text, json, error) || !list.Init(json)) {
        std::abort();
    }
    return list;
}

// Relabelling changes the events in place, for instance by adding host or removing go_version, so
// each iteration needs a new group. A second pass over the same events would measure samples that
// were already rewritten.
void RelabelSamples(benchmark::State& state, const std::vector<const char*>& rules) {
    const RelabelConfigList list = MakeRules(rules);
    constexpr size_t kBatch = 1000;
    uint64_t allocations = 0;
    uint64_t kept = 0;
    for (auto _ : state) {
        // A group of samples as the parser leaves them; set up outside the timing.
        state.PauseTiming();
        auto group = std::make_unique<PipelineEventGroup>(std::make_shared<SourceBuffer>());
        std::vector<MetricEvent*> events;
        events.reserve(kBatch);
        for (size_t i = 0; i < kBatch; ++i) {
            MetricEvent* event = group->AddMetricEvent();
            event->SetNameNoCopy(kNames[i % std::size(kNames)]);
            // The events hold views of these names and values, which works because they are string
            // literals and outlive the group.
            for (const auto& tag : kSampleTags) {
                event->SetTagNoCopy(tag.first, tag.second);
            }
            events.push_back(event);
        }
        // Taken after the set-up, so that building the group is not charged to the rules. The
        // figure per sample is divided over all samples offered, dropped ones included.
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        for (MetricEvent* event : events) {
            kept += list.Process(*event) ? 1 : 0;
        }
        allocations += bench::HeapAllocationCount() - before;
    }
    const double samples = static_cast<double>(state.iterations()) * kBatch;
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    state.counters["allocs/sample"] = static_cast<double>(allocations) / samples;
    state.counters["kept"] = static_cast<double>(kept) / samples;
}

void BM_RelabelKeepAndReplace(benchmark::State& state) {
    RelabelSamples(state, {kKeepRule, kReplaceRule});
}
BENCHMARK(BM_RelabelKeepAndReplace);

void BM_RelabelKeepAndCopy(benchmark::State& state) {
    RelabelSamples(state, {kKeepRule, kCopyRule});
}
BENCHMARK(BM_RelabelKeepAndCopy);

// The first two rules are those of BM_RelabelKeepAndReplace, so the difference between the two
// results is the cost of the third. The hashmod benchmark below is built the same way.
void BM_RelabelKeepReplaceLabelDrop(benchmark::State& state) {
    RelabelSamples(state, {kKeepRule, kReplaceRule, kLabelDropRule});
}
BENCHMARK(BM_RelabelKeepReplaceLabelDrop);

void BM_RelabelKeepReplaceHashMod(benchmark::State& state) {
    RelabelSamples(state, {kKeepRule, kReplaceRule, kHashModRule});
}
BENCHMARK(BM_RelabelKeepReplaceHashMod);

// A rule whose expression backtracks without end in an engine that tries paths one by
// one, against a label of 40 bytes that it does not match: the time a sample costs.
void BM_RelabelBacktrackingRule(benchmark::State& state) {
    // A run of 40 letters can be split into pieces of one and two in 165580141 ways, and without a
    // final b each of them fails. The action is drop and nothing matches, so the samples stay and
    // "kept" reads 1.
    const RelabelConfigList list
        = MakeRules({R"({"source_labels":["path"],"regex":"(a|aa)+b","action":"drop"})"});
    // Declared outside the loop because the events keep a view of it; it has to outlive each
    // group.
    const std::string path(40, 'a');
    constexpr size_t kBatch = 100;
    uint64_t kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto group = std::make_unique<PipelineEventGroup>(std::make_shared<SourceBuffer>());
        std::vector<MetricEvent*> events;
        for (size_t i = 0; i < kBatch; ++i) {
            MetricEvent* event = group->AddMetricEvent();
            event->SetNameNoCopy(kNames[i % std::size(kNames)]);
            event->SetTagNoCopy(StringView("path"), StringView(path));
            events.push_back(event);
        }
        state.ResumeTiming();
        for (MetricEvent* event : events) {
            kept += list.Process(*event) ? 1 : 0;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
    state.counters["kept"] = static_cast<double>(kept) / static_cast<double>(state.iterations() * kBatch);
}
BENCHMARK(BM_RelabelBacktrackingRule);

// The caller fills the labels first, so their allocations stay out of the count.
void HashLabels(benchmark::State& state, const Labels& labels) {
    const uint64_t before = bench::HeapAllocationCount();
    for (auto _ : state) {
        benchmark::DoNotOptimize(labels.Hash());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs/hash"] =
        static_cast<double>(bench::HeapAllocationCount() - before) / static_cast<double>(state.iterations());
}

void BM_LabelsHashOwned(benchmark::State& state) {
    Labels labels;
    for (const auto& tag : kSampleTags) {
        labels.Set(tag.first, tag.second);
    }
    HashLabels(state, labels);
}
BENCHMARK(BM_LabelsHashOwned);

// The labels are read through the event here, instead of from the object's own storage as in
// BM_LabelsHashOwned. The last tag, le, is left out to make room for the name, so both benchmarks
// hash ten labels. The group is declared first and so outlives the labels bound to its event.
void BM_LabelsHashBound(benchmark::State& state) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    MetricEvent* event = group.AddMetricEvent();
    // Nine tags and the metric name make ten labels.
    for (size_t i = 0; i + 1 < std::size(kSampleTags); ++i) {
        event->SetTagNoCopy(kSampleTags[i].first, kSampleTags[i].second);
    }
    event->SetNameNoCopy("http_requests_total");
    Labels labels;
    labels.BindMetric(event);
    HashLabels(state, labels);
}
BENCHMARK(BM_LabelsHashBound);

} // namespace
} // namespace ferrow
