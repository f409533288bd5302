/*
 * Merges a group's tags into its metric events as labels, runs the job's rules over them, and
 * closes a scrape by adding metrics about the scrape itself. For a vector of groups, each one is
 * relabelled first and cut by size afterwards, so limits are judged and health metrics added while
 * a whole scrape is still together. Within a group, RelabelSample decides which metric events stay
 * and notes the first label limit passed; the closing step reads the group's metadata and may
 * empty the group before it appends the health metrics. Those metrics also take their labels from
 * the tags, so the tags are deleted last. The target labels are views into the group's source
 * buffer, which the pieces of a cut group share.
 */
#include "plugin/processor/inner/ProcessorPromRelabelMetricNative.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "logger/Logger.h"
#include "common/ParamTable.h"
#include "models/MetricEvent.h"
#include "monitor/metric_models/MetricConstants.h"
#include "plugin/input/InputPrometheus.h"
#include "plugin/processor/EventCompaction.h"
#include "prometheus/PrometheusConstants.h"
#include "prometheus/Utils.h"
#include "prometheus/component/ScrapeRefusals.h"
#include "prometheus/labels/Labels.h"
#include "prometheus/schedulers/ScrapeConfig.h"

// Read anew for each group, so a changed flag value applies from the next group on.
DECLARE_int64(prom_stream_bytes_size);

namespace ferrow {

const std::string ProcessorPromRelabelMetricNative::sName = "processor_prom_relabel_metric_native";

namespace {

// Has no "__" prefix, so AppendMetric's filter lets it through onto the health metrics.
constexpr StringView kTargetHashLabel = "hv_target_hash";

// Moves the events of a group that holds a whole scrape (the scraper cut the others)
// into groups of about prom_stream_bytes_size (the last one the rest), each with the
// group's buffer, metadata and tags, appended to `out`.
void CutInto(PipelineEventGroup&& group, std::vector<PipelineEventGroup>& out) {
    // The floor of 1 keeps the loop below moving: with a limit of 0 no event would enter a piece
    // and `begin` would never advance, and a negative flag would become a huge size_t.
    const auto limit = static_cast<size_t>(std::max<int64_t>(FLAGS_prom_stream_bytes_size, 1));
    if (group.GetMetadata(EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL) != "1" || group.DataSize() <= limit) {
        out.push_back(std::move(group));
        return;
    }
    EventsContainer& events = group.MutableEvents();
    size_t begin = 0;
    while (begin < events.size()) {
        size_t end = begin;
        // The size is tested before an event is added, so a piece takes at least one event and may
        // pass the limit by part of its last one. With a limit of 100 and events of 60 bytes, a
        // piece takes two (0 < 100, 60 < 100, then 120 stops it). A null event counts as 0 bytes
        // and is carried along.
        for (size_t bytes = 0; end < events.size() && bytes < limit; ++end) {
            bytes += events[end] ? events[end]->DataSize() : 0;
        }
        // The piece shares the source buffer, which is why metadata and tags can be set without
        // copying and the moved events' views stay good.
        PipelineEventGroup piece(group.GetSourceBuffer());
        for (const auto& [key, value] : group.GetAllMetadata()) {
            piece.SetMetadataNoCopy(key, value);
        }
        for (const auto& [key, value] : group.GetTags()) {
            piece.SetTagNoCopy(key, value);
        }
        EventsContainer& moved = piece.MutableEvents();
        moved.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) {
            moved.push_back(std::move(events[i]));
        }
        out.push_back(std::move(piece));
        begin = end;
    }
}
constexpr StringView kStatusLabel = "status";
constexpr StringView kInternalLabelPrefix = "__";

StringView CopyToBuffer(SourceBuffer& buffer, StringView text) {
    return buffer.CopyString(text);
}

// "exported_" + name (or + an exported name, to prefix again) in the group's buffer.
StringView ExportedKey(SourceBuffer& buffer, StringView name) {
    // "job" becomes "exported_job"; given that result again it becomes "exported_exported_job".
    const size_t size = prometheus::EXPORTED_PREFIX.size() + name.size();
    StringBuffer key = buffer.AllocateStringBuffer(size);
    std::memcpy(key.data, prometheus::EXPORTED_PREFIX.data(), prometheus::EXPORTED_PREFIX.size());
    std::memcpy(key.data + prometheus::EXPORTED_PREFIX.size(), name.data(), name.size());
    key.data[size] = '\0';
    key.size = size;
    return key;
}

// A metadata number; absent or not a number reads as 0.
uint64_t MetadataCount(const PipelineEventGroup& group, EventGroupMetaKey key) {
    uint64_t value = 0;
    return ParseDecimalUint64(group.GetMetadata(key), value) ? value : 0;
}

double MetadataSeconds(const PipelineEventGroup& group, EventGroupMetaKey key) {
    const StringView text = group.GetMetadata(key);
    double value = 0;
    auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text: "0.25" reads as 0.25, while "0.25s" and an empty text
    // read as 0.
    return ec == std::errc() && stop == text.data() + text.size() ? value : 0;
}

} // namespace

// Defined here and not in the header, where ScrapeConfig is only declared: unique_ptr needs the
// complete type to destroy it.
ProcessorPromRelabelMetricNative::ProcessorPromRelabelMetricNative() = default;
ProcessorPromRelabelMetricNative::~ProcessorPromRelabelMetricNative() = default;

namespace {

// Its configuration is the scrape job of the input that creates it.
constexpr const ParamTable* kPromRelabelMetricParts[] = {&InputPrometheus::sScrapeParams};

} // namespace

const ParamTable ProcessorPromRelabelMetricNative::sParams{{}, kPromRelabelMetricParts};

bool ProcessorPromRelabelMetricNative::Init(const Json::Value& config) {
    mScrapeConfig = std::make_unique<ScrapeConfig>();
    // The configuration object stays in place even when its keys are refused, so the null check in
    // Process covers a processor whose Init was not called, not one whose Init returned false.
    return mScrapeConfig->InitBasic(config);
}

bool ProcessorPromRelabelMetricNative::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<MetricEvent>();
}

void ProcessorPromRelabelMetricNative::Process(std::vector<PipelineEventGroup>& groups) {
    std::vector<PipelineEventGroup> out;
    out.reserve(groups.size());
    for (PipelineEventGroup& group : groups) {
        // Relabelling comes before cutting: pieces copy all the metadata, so pieces cut first
        // would each look like the end of the scrape, append their own health metrics and count
        // just their own samples against the limit.
        Process(group);
        CutInto(std::move(group), out);
    }
    groups.swap(out);
}

void ProcessorPromRelabelMetricNative::Process(PipelineEventGroup& group) {
    // Without a configuration the group keeps its events and its tags as they are.
    if (!mScrapeConfig) {
        return;
    }
    // The views stay valid after the tags are deleted: their bytes are the buffer's.
    std::vector<std::pair<StringView, StringView>> targetLabels(group.GetTags().begin(), group.GetTags().end());

    // Groups of the input always carry target labels; one without labels or rules is
    // left as it came.
    std::string labelLimitHit;
    // When this block is skipped, so are the external labels, the label limits, the removal of
    // "__" labels and the dropping of events that are not metrics.
    if (!mScrapeConfig->mMetricRelabelConfigs.Empty() || !targetLabels.empty()) {
        SourceBuffer& buffer = *group.GetSourceBuffer();
        // One set per group: the "exported_" names cached in it point into this group's buffer.
        // `target` must not grow once samples are merged, because clashes hold pointers to its
        // elements.
        GroupLabels labels;
        labels.target.reserve(targetLabels.size());
        for (const auto& [name, value] : targetLabels) {
            // The null view marks the "exported_" name as not made yet; MergeLabels tests for
            // exactly that.
            labels.target.push_back({name, value, StringView()});
        }
        // Copied per group, not pointed at in the configuration: the group may outlive
        // this processor.
        if (!group.GetEvents().empty()) {
            labels.external.reserve(mScrapeConfig->mExternalLabels.size());
            for (const auto& [name, value] : mScrapeConfig->mExternalLabels) {
                labels.external.push_back({CopyToBuffer(buffer, name), CopyToBuffer(buffer, value), StringView()});
            }
        }
        RetainEvents(group, [&](PipelineEventPtr& event) {
            return event.Is<MetricEvent>()
                && RelabelSample(event.Cast<MetricEvent>(), labels, buffer, labelLimitHit);
        });
    }

    // This metadata marks the last group of a scrape; other groups get their labels and no health
    // metrics.
    if (group.HasMetadata(EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL)) {
        ScrapeHealth health = ReadHealth(group);
        // A scrape of a job with rules and a sample limit comes in one group. With more
        // samples than the limit after the rules (as Prometheus counts them), the scrape
        // fails: it keeps nothing but its health metrics, which say why. (Without rules
        // the scraper counted the sample lines.)
        const size_t samples = group.GetEvents().size();
        // With a total of "1" this group is the entire scrape, so the count and the label limit
        // hit speak for all of it. Otherwise both cover this group alone, and neither refuses the
        // scrape.
        const bool whole = group.GetMetadata(EventGroupMetaKey::PROMETHEUS_STREAM_TOTAL) == "1";
        StringView refusedState;
        std::string reason;
        // A limit of 0 means none, and reaching the limit is allowed: with 1000, 1000 samples pass
        // and 1001 are refused. When both kinds of limit are passed, the sample limit is the one
        // reported.
        if (health.sampleLimit != 0 && samples > health.sampleLimit && whole) {
            refusedState = prometheus::SAMPLE_LIMIT_EXCEEDED;
            reason = "sample limit exceeded: " + std::to_string(samples)
                + " samples after the metric relabel rules, more than " + std::to_string(health.sampleLimit);
        } else if (!labelLimitHit.empty() && whole) {
            // As Prometheus: one sample over a label limit fails the whole scrape.
            refusedState = prometheus::LABEL_LIMIT_EXCEEDED;
            reason = labelLimitHit;
        }
        if (!refusedState.empty()) {
            RetainEvents(group, [](PipelineEventPtr&) { return false; });
            // `health` was read before the refusal, so the state is changed in both places: the
            // metrics take `up` from the struct and the status text from the metadata. The scraped
            // sample count stays as the scraper gave it.
            health.up = false;
            group.SetMetadata(EventGroupMetaKey::PROMETHEUS_UP_STATE, StringView("false"));
            group.SetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE, refusedState);
            prom::ReportScrapeRefusal(std::string(group.GetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH)),
                                      "prometheus scrape refused",
                                      reason,
                                      1,
                                      "scrapes refused");
        }
        // Must follow the refusal, which would otherwise remove these metrics too, and precede the
        // deletion of the tags, which become their labels.
        AppendScrapeMetrics(group, health);
    }

    // Runs over the copy taken at the start, since deleting while iterating the group's own tags
    // would disturb the iteration.
    for (const auto& label : targetLabels) {
        group.DelTag(label.first);
    }
}

bool ProcessorPromRelabelMetricNative::RelabelSample(MetricEvent& event,
                                                     GroupLabels& labels,
                                                     SourceBuffer& buffer,
                                                     std::string& limitHit) const {
    SizedVectorTags& tags = event.MutableTags();
    tags.Reserve(tags.Size() + labels.target.size() + labels.external.size() + 1);
    // The order of the steps matters: rules must see the target labels and the "__" labels, limits
    // apply to what the rules leave, and external labels come last, where neither rules nor limits
    // see them.
    MergeLabels(tags, labels.target, labels.clashes, buffer);
    if (!mScrapeConfig->mMetricRelabelConfigs.Empty() && !mScrapeConfig->mMetricRelabelConfigs.Process(event)) {
        return false;
    }
    // After the first hit the check is skipped for the rest of the group, which keeps the first
    // message and saves the work. Samples dropped by the rules never get here.
    if (mScrapeConfig->HasLabelLimits() && limitHit.empty()) {
        CheckLabelLimits(event, limitHit);
    }
    // Internal labels go, and so does a label without a value: in Prometheus' model an
    // empty value is no label.
    tags.RemoveIf([](const SizedVectorTags::Pair& tag) {
        return tag.first.starts_with(kInternalLabelPrefix) || tag.second.empty();
    });
    // External labels name where the samples come from, for what is outside: they add
    // what a sample lacks and override none of its labels (as Prometheus adds them).
    for (const MergedLabel& label : labels.external) {
        // Labels with empty values are already removed at this point, so an empty label on the
        // sample does not keep the external one out.
        if (!label.value.empty() && tags.IndexOf(label.name) == SizedVectorTags::npos) {
            tags.Append(label.name, label.value);
        }
    }
    return true;
}

void ProcessorPromRelabelMetricNative::CheckLabelLimits(const MetricEvent& event, std::string& limitHit) const {
    // The sample's labels as Prometheus stores them: its own and the target's, without
    // the internal ones, with its name as "__name__".
    const ScrapeConfig& config = *mScrapeConfig;
    // The tag takes precedence over the event's own name when both exist.
    const StringView name = event.HasTag(kMetricNameLabel) ? event.GetTag(kMetricNameLabel) : event.GetName();
    // Starts at 1 for the metric name, whose tag the loop below skips as internal. A sample with
    // job, instance and one empty label counts 3: a limit of 3 lets it pass, 2 does not.
    size_t count = 1;
    auto check = [&](StringView key, StringView value) {
        // Lengths are in bytes and a limit of 0 is off. The message shows at most 50 bytes of a
        // name but gives its full length.
        if (config.mLabelNameLengthLimit != 0 && key.size() > config.mLabelNameLengthLimit) {
            limitHit = "label_name_length_limit exceeded (metric: " + std::string(name.substr(0, 50))
                + ", label name: " + std::string(key.substr(0, 50)) + ", length: " + std::to_string(key.size())
                + ", limit: " + std::to_string(config.mLabelNameLengthLimit) + ")";
            return false;
        }
        if (config.mLabelValueLengthLimit != 0 && value.size() > config.mLabelValueLengthLimit) {
            limitHit = "label_value_length_limit exceeded (metric: " + std::string(name.substr(0, 50))
                + ", label name: " + std::string(key.substr(0, 50)) + ", value length: "
                + std::to_string(value.size()) + ", limit: " + std::to_string(config.mLabelValueLengthLimit) + ")";
            return false;
        }
        return true;
    };
    // The key "__name__" is held to the name length limit as well: its 8 bytes exceed a limit of
    // 5, whatever the sample's other labels are.
    if (!check(kMetricNameLabel, name)) {
        return;
    }
    for (auto it = event.TagsBegin(); it != event.TagsEnd(); ++it) {
        if (it->first.starts_with(kInternalLabelPrefix) || it->second.empty()) {
            continue;
        }
        ++count;
        if (!check(it->first, it->second)) {
            return;
        }
    }
    // Checked last, so a label that is too long is reported in preference to too many labels.
    if (config.mLabelLimit != 0 && count > config.mLabelLimit) {
        limitHit = "label_limit exceeded (metric: " + std::string(name.substr(0, 50))
            + ", number of labels: " + std::to_string(count) + ", limit: " + std::to_string(config.mLabelLimit) + ")";
    }
}

void ProcessorPromRelabelMetricNative::MergeLabels(SizedVectorTags& tags,
                                                   std::vector<MergedLabel>& labels,
                                                   std::vector<Clash>& clashes,
                                                   SourceBuffer& buffer) const {
    // Entries left by the previous sample would put its values on this one; clearing keeps the
    // storage.
    clashes.clear();
    for (MergedLabel& label : labels) {
        const size_t index = tags.IndexOf(label.name);
        if (index == SizedVectorTags::npos) {
            tags.Append(label.name, label.value);
            continue;
        }
        const StringView own = tags.At(index).second;
        // An empty own value is overwritten without a clash, since there is nothing to preserve.
        // With honor labels a non-empty one stays and no clash is ever recorded, so the function
        // ends at the check below.
        if (!own.empty()) {
            if (mScrapeConfig->mHonorLabels) {
                continue;
            }
            clashes.push_back({&label, own});
        }
        // The displaced value survives as a view in its clash, so it can be overwritten here and
        // stored again in the second pass.
        tags.SetValueAt(index, label.value);
    }
    if (clashes.empty()) {
        return;
    }
    // The order settles who gets which name when target labels "job" and "exported_job" both
    // clash: "job" goes first, finds "exported_job" taken and moves to "exported_exported_job";
    // the other then needs a third prefix. Unsorted, the result would depend on the order of the
    // tags. Equal lengths keep the target labels' order.
    std::stable_sort(clashes.begin(), clashes.end(), [](const Clash& a, const Clash& b) {
        return a.label->name.size() < b.label->name.size();
    });
    for (const Clash& clash : clashes) {
        MergedLabel& label = *clash.label;
        // Made once per label and group and reused for later samples; only names that need a
        // further prefix are allocated again for each sample.
        if (label.exported.data() == nullptr) {
            label.exported = ExportedKey(buffer, label.name);
        }
        StringView key = label.exported;
        size_t index = tags.IndexOf(key);
        // A tag with an empty value counts as free and is filled in place. The loop ends because
        // each key is longer than the last and the sample has finitely many tags. For example, own
        // job="a" and exported_job="b" under a target job="t" give job="t", exported_job="b",
        // exported_exported_job="a".
        while (index != SizedVectorTags::npos && !tags.At(index).second.empty()) {
            key = ExportedKey(buffer, key);
            index = tags.IndexOf(key);
        }
        if (index == SizedVectorTags::npos) {
            tags.Append(key, clash.own);
        } else {
            tags.SetValueAt(index, clash.own);
        }
    }
}

ProcessorPromRelabelMetricNative::ScrapeHealth
ProcessorPromRelabelMetricNative::ReadHealth(const PipelineEventGroup& group) const {
    ScrapeHealth health;
    // Duration, body size, sample count and state come from the scraper's metadata, the sample
    // limit and timeout from the configuration. Absent numbers read as 0, and a state other than
    // "true" reads as down.
    health.duration = MetadataSeconds(group, EventGroupMetaKey::PROMETHEUS_SCRAPE_DURATION);
    health.bodySize = MetadataCount(group, EventGroupMetaKey::PROMETHEUS_SCRAPE_BODY_SIZE);
    health.sampleLimit = mScrapeConfig->mSampleLimit;
    health.samplesScraped = MetadataCount(group, EventGroupMetaKey::PROMETHEUS_SAMPLES_SCRAPED);
    health.timeoutSeconds = mScrapeConfig->mScrapeTimeoutSeconds;
    health.up = group.GetMetadata(EventGroupMetaKey::PROMETHEUS_UP_STATE) == "true";
    return health;
}

void ProcessorPromRelabelMetricNative::AppendScrapeMetrics(PipelineEventGroup& group,
                                                           const ScrapeHealth& health) const {
    uint64_t scrapeMs = 0;
    // Both required metadata are checked before anything is appended, so a group gets the whole
    // set of health metrics or none.
    if (!ParseDecimalUint64(group.GetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC), scrapeMs)) {
        LOG_ERROR(GetContext().GetLogger(), ("scrape_timestamp_milliseconds is not set", ""));
        return;
    }
    if (!group.HasMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH)) {
        LOG_ERROR(GetContext().GetLogger(), ("prometheus stream id", ""));
        return;
    }
    LabelMap labels(group.GetTags().begin(), group.GetTags().end());
    // Assigned after the tags are copied, so it replaces a tag of the same name. The job's
    // external labels are not added to these metrics.
    labels[kTargetHashLabel] = group.GetMetadata(EventGroupMetaKey::PROMETHEUS_TARGET_HASH);
    const auto seconds = static_cast<int64_t>(scrapeMs / 1000);
    // The remainder is at most 999 ms, or 999000000 ns, which fits 32 bits: 5123 ms becomes 5 s
    // and 123000000 ns.
    const auto nanoseconds = static_cast<uint32_t>(scrapeMs % 1000 * 1000000);
    const double up = health.up ? 1 : 0;

    AppendMetric(group, "scrape_duration_seconds", seconds, nanoseconds, health.duration, labels);
    AppendMetric(group, "scrape_body_size_bytes", seconds, nanoseconds, static_cast<double>(health.bodySize), labels);
    // A job without a sample limit gets no such metric, rather than one with the value 0.
    if (health.sampleLimit != 0) {
        AppendMetric(
            group, "scrape_samples_limit", seconds, nanoseconds, static_cast<double>(health.sampleLimit), labels);
    }
    AppendMetric(
        group, "scrape_samples_scraped", seconds, nanoseconds, static_cast<double>(health.samplesScraped), labels);
    AppendMetric(
        group, "scrape_timeout_seconds", seconds, nanoseconds, static_cast<double>(health.timeoutSeconds), labels);
    // Carries the same 1 or 0 as "up"; the status tag adds the reason, which after a refusal is
    // the limit that was exceeded.
    MetricEvent* state = AppendMetric(group, "scrape_state", seconds, nanoseconds, up, labels);
    state->SetTag(kStatusLabel, group.GetMetadata(EventGroupMetaKey::PROMETHEUS_SCRAPE_STATE));
    AppendMetric(group, "up", seconds, nanoseconds, up, labels);
}

MetricEvent* ProcessorPromRelabelMetricNative::AppendMetric(PipelineEventGroup& group,
                                                            StringView name,
                                                            int64_t seconds,
                                                            uint32_t nanoseconds,
                                                            double value,
                                                            const LabelMap& labels) {
    MetricEvent* metric = group.AddMetricEvent(true);
    metric->SetName(name);
    metric->SetValue(UntypedSingleValue{value});
    metric->SetTimestamp(seconds, nanoseconds);
    metric->SetTag(kMetricNameLabel, name);
    for (const auto& [key, label] : labels) {
        // Health metrics do not pass through RelabelSample, so "__" labels are held back here;
        // this also stops a "__name__" among the group's tags from replacing the name just set.
        if (!key.starts_with(kInternalLabelPrefix)) {
            metric->SetTag(key, label);
        }
    }
    return metric;
}

} // namespace ferrow
