#include "plugin/input/InputPrometheus.h"

#include <json/json.h>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "logger/Logger.h"
#include "prometheus/PrometheusInputRunner.h"
#include "prometheus/schedulers/TargetSubscriberScheduler.h"

namespace ferrow {

const std::string InputPrometheus::sName = "input_prometheus";

namespace {
constexpr char kScrapeConfigKey[] = "ScrapeConfig";
constexpr char kParseProcessor[] = "processor_prom_parse_metric_native";
constexpr char kRelabelProcessor[] = "processor_prom_relabel_metric_native";
} // namespace

InputPrometheus::InputPrometheus() = default;
InputPrometheus::~InputPrometheus() = default;

bool InputPrometheus::Init(const Json::Value& config, Json::Value&) {
    if (!config.isObject() || !config.isMember(kScrapeConfigKey) || !config[kScrapeConfigKey].isObject()) {
        LOG_ERROR(sLogger, ("init prometheus input failed", "ScrapeConfig not found"));
        return false;
    }
    const Json::Value& scrapeConfig = config[kScrapeConfigKey];
    mTargetSubscriber = std::make_shared<TargetSubscriberScheduler>();
    if (!mTargetSubscriber->Init(scrapeConfig)) {
        return false;
    }
    mJobName = mTargetSubscriber->GetId();
    mTargetSubscriber->SetInputIndex(mIndex);
    return CreateInnerProcessors(scrapeConfig);
}

bool InputPrometheus::CreateInnerProcessors(const Json::Value& scrapeConfig) {
    PluginRegistry* registry = PluginRegistry::GetInstance();
    CollectionPipeline& pipeline = mContext->GetPipeline();
    for (const char* name : {kParseProcessor, kRelabelProcessor}) {
        std::unique_ptr<ProcessorInstance> processor = registry->CreateProcessor(name, pipeline.GenerateNextPluginId());
        if (!processor || !processor->Init(scrapeConfig, *mContext)) {
            return false;
        }
        mInnerProcessors.push_back(std::move(processor));
    }
    return true;
}

bool InputPrometheus::Start() {
    LOG_INFO(sLogger, ("input config start", mJobName));
    if (!mTargetSubscriber) {
        // The runner would be handed an empty subscriber.
        LOG_ERROR(sLogger, ("prometheus input started twice", mJobName)("config", mContext->GetConfigName()));
        return false;
    }
    PrometheusInputRunner* runner = PrometheusInputRunner::GetInstance();
    runner->Init();
    mTargetSubscriber->SetQueueKey(mContext->GetProcessQueueKey());
    const MetricLabels labels = *mMetricsRecordRef.GetLabels();
    mHandedOver = mTargetSubscriber;
    runner->UpdateScrapeInput(std::move(mTargetSubscriber), labels, mContext->GetProjectName());
    mTargetSubscriber.reset();
    return true;
}

bool InputPrometheus::Stop(bool) {
    LOG_INFO(sLogger, ("input config stop", mJobName));
    PrometheusInputRunner::GetInstance()->RemoveScrapeInput(mJobName, mHandedOver);
    return true;
}

} // namespace ferrow
