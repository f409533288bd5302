// The second of the Prometheus input's two inner processors: gives every sample of a
// scraped group the target's labels (the group's tags; on a clash the sample keeps its
// own value under "exported_" + name unless the job honours sample labels), applies the
// job's metric relabel rules, drops labels beginning with "__", adds the job's external
// labels, and on the last group of a scrape appends the scrape's health metrics. The
// group's tags are gone afterwards: the labels live on the samples. Every label text
// a sample points at lives in the group's buffer, so a group outlives its processors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "models/StringView.h"

namespace ferrow {

struct ParamTable;

class MetricEvent;
class ScrapeConfig;
class SizedVectorTags;

class ProcessorPromRelabelMetricNative : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    ProcessorPromRelabelMetricNative();
    ~ProcessorPromRelabelMetricNative() override;

    const std::string& Name() const override { return sName; }
    // The scrape job object; false when its job keys are refused (they are logged).
    bool Init(const Json::Value& config) override;
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;
    // Each group, then a group that holds a whole scrape of more than
    // prom_stream_bytes_size cut into groups of about that size, which share its buffer:
    // such a scrape may be far more than one request downstream can carry.
    void Process(std::vector<PipelineEventGroup>& groups) override;
    void Process(PipelineEventGroup& group) override;

private:
    // A label merged into samples; `exported` is "exported_" + name in the group's
    // buffer, made on the group's first clash.
    struct MergedLabel {
        StringView name;
        StringView value;
        StringView exported;
    };
    // A sample's own value displaced by a merged label, to be kept under an
    // "exported_" name.
    struct Clash {
        MergedLabel* label;
        StringView own;
    };
    // The labels of one group, every text in the group's buffer, and the clashes of
    // the sample being merged (kept for the next one's storage).
    struct GroupLabels {
        std::vector<MergedLabel> target;
        std::vector<MergedLabel> external;
        std::vector<Clash> clashes;
    };
    // What the last group of a scrape says about the scrape.
    struct ScrapeHealth {
        double duration = 0;
        uint64_t bodySize = 0;
        uint64_t sampleLimit = 0;
        uint64_t samplesScraped = 0;
        int64_t timeoutSeconds = 0;
        bool up = false;
    };
    using LabelMap = std::map<StringView, StringView>;

    // False drops the sample. `limitHit` is set to the first label limit a sample of
    // the group passes, told as Prometheus tells it; it stays empty while none does.
    bool RelabelSample(MetricEvent& event, GroupLabels& labels, SourceBuffer& buffer, std::string& limitHit) const;
    void CheckLabelLimits(const MetricEvent& event, std::string& limitHit) const;
    // Sets `labels` on the sample as Prometheus does: all of them first, then each own
    // value they displaced (without honor_labels) under "exported_" + name, prefixed
    // again until the name is free, shorter names first. An empty value is no label.
    void MergeLabels(SizedVectorTags& tags,
                     std::vector<MergedLabel>& labels,
                     std::vector<Clash>& clashes,
                     SourceBuffer& buffer) const;
    ScrapeHealth ReadHealth(const PipelineEventGroup& group) const;
    void AppendScrapeMetrics(PipelineEventGroup& group, const ScrapeHealth& health) const;
    static MetricEvent* AppendMetric(PipelineEventGroup& group,
                                     StringView name,
                                     int64_t seconds,
                                     uint32_t nanoseconds,
                                     double value,
                                     const LabelMap& labels);

    std::unique_ptr<ScrapeConfig> mScrapeConfig;
};

} // namespace ferrow
