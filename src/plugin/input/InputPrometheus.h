// "input_prometheus": puts one scrape job into its pipeline. It scrapes nothing itself:
// Init checks the job through a target subscriber and creates the two inner processors
// that parse and relabel the scraped text; Start hands the subscriber to the
// PrometheusInputRunner, whose threads discover the targets and push the scrapes into
// the pipeline's process queue under this input's index; Stop takes the job back.
// Not a singleton: any number of pipelines may each hold one.
#pragma once

#include <memory>
#include <string>

#include "collection_pipeline/plugin/interface/Input.h"

namespace ferrow {

struct ParamTable;
class TargetSubscriberScheduler;

class InputPrometheus : public Input {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads
    // The keys of a scrape job, read where the input's inner processors read them too.
    static const ParamTable sScrapeParams;

    InputPrometheus();
    ~InputPrometheus() override;

    const std::string& Name() const override { return sName; }
    // Reads the mandatory object "ScrapeConfig"; false after the error line of the
    // input (no such object) or of the job's parser.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    // Moves the subscriber to the runner; false, after an error line, when it was
    // already handed over.
    bool Start() override;
    // Removes the job from the runner only while the runner still holds the subscriber
    // this input handed over: a newer pipeline that took the job over keeps scraping.
    bool Stop(bool isPipelineRemoving) override;
    bool SupportAck() const override { return true; }

    // The text parser, then the relabelling, with two consecutive plug-in ids.
    bool CreateInnerProcessors(const Json::Value& scrapeConfig);

    // Made by Init, empty once Start has handed it over.
    std::shared_ptr<TargetSubscriberScheduler> mTargetSubscriber;
    // What Start handed over; owns nothing.
    std::weak_ptr<TargetSubscriberScheduler> mHandedOver;
    std::string mJobName;
};

} // namespace ferrow
