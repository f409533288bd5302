// The first of the Prometheus input's two inner processors: turns the raw events of a
// scraped group, one sample line each, into metric events stamped with the scrape
// time (group metadata), each carrying its name also as the tag "__name__". Lines that
// do not parse, a series' second sample for one time in a scrape (held in one group or
// spread over several) and events of other kinds leave the group; the refused lines are counted in
// "discarded_events_total" and named in warnings folded per target. The names and
// labels stay views into the lines, which live on in the group's buffer.
#pragma once

#include <memory>
#include <string>

#include "collection_pipeline/plugin/interface/Processor.h"

namespace ferrow {

struct ParamTable;

class ScrapeConfig;

class ProcessorPromParseMetricNative : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    ProcessorPromParseMetricNative();
    ~ProcessorPromParseMetricNative() override;

    const std::string& Name() const override { return sName; }
    // The scrape job object; false when its job keys are refused (they are logged).
    bool Init(const Json::Value& config) override;
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;
    using Processor::Process;
    void Process(PipelineEventGroup& group) override;

private:
    struct Refusals;
    class SpreadScrapes;

    std::unique_ptr<ScrapeConfig> mScrapeConfig;
    // The scrapes of more than one group, whose series the groups share.
    std::unique_ptr<SpreadScrapes> mSpreadScrapes;
    // Lines refused: not samples of the format, or a series' second sample of a scrape.
    CounterPtr mDiscardedEventsTotal;
};

} // namespace ferrow
