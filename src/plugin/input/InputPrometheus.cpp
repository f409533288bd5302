/*
 * Carries one scrape job from its configuration to the Prometheus runner. Init has a target
 * subscriber parse the job, then creates the parsing and relabelling processors from the same
 * "ScrapeConfig" object. Start completes the subscriber with the queue key and gives up its own
 * strong reference to it, so a second Start needs a new Init first. Stop works from the two things
 * that outlast the handover, the job name and a weak reference. The tables describe the accepted
 * keys; the code here checks only that "ScrapeConfig" is an object.
 */
#include "plugin/input/InputPrometheus.h"

#include <json/json.h>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "common/ParamTable.h"
#include "logger/Logger.h"
#include "prometheus/PrometheusInputRunner.h"
#include "prometheus/schedulers/TargetSubscriberScheduler.h"

namespace ferrow {

const std::string InputPrometheus::sName = "input_prometheus";

namespace {
constexpr char kScrapeConfigKey[] = "ScrapeConfig";
constexpr char kParseProcessor[] = "processor_prom_parse_metric_native";
constexpr char kRelabelProcessor[] = "processor_prom_relabel_metric_native";

// With the described defaults, source labels holding "a" and "b" are joined to "a;b", "(.*)"
// captures all of it and "$1" writes "a;b" to the target label.
constexpr ParamSpec kRelabelRuleKeys[] = {
    Optional("source_labels", ParamKind::kStringList, "", "labels whose values, joined, the rule looks at"),
    Optional("separator", ParamKind::kString, ";", "joins the source label values"),
    Optional("target_label", ParamKind::kString, "", "label the rule writes"),
    Optional("regex", ParamKind::kString, "(.*)", "regular expression matched against the joined values"),
    Optional("replacement", ParamKind::kString, "$1", "value written, with the expression's groups"),
    Optional("modulus", ParamKind::kUInt, "", "modulus of the hash for \"hashmod\""),
    Optional("action",
             ParamKind::kString,
             "replace",
             "replace, keep, drop, keepequal, dropequal, hashmod, labelmap, labeldrop, labelkeep, lowercase, "
             "uppercase or dropmetric, in any case"),
    Optional("match_list", ParamKind::kStringList, "", "metric names that \"dropmetric\" drops"),
};
// Shared by "relabel_configs" and "metric_relabel_configs": rules for targets and rules for
// samples have the same keys.
constexpr ParamTable kRelabelRuleTable{kRelabelRuleKeys, {}};

constexpr ParamSpec kTlsKeys[] = {
    Optional("ca_file", ParamKind::kString, "", "CA certificates to verify the target with"),
    Optional("cert_file", ParamKind::kString, "", "client certificate"),
    Optional("key_file", ParamKind::kString, "", "key of the client certificate"),
    Optional("server_name", ParamKind::kString, "", "name to verify the target's certificate against"),
    Optional("insecure_skip_verify", ParamKind::kBool, "false", "do not verify the target's certificate"),
};
constexpr ParamTable kTlsTable{kTlsKeys, {}};

constexpr ParamSpec kBasicAuthKeys[] = {
    Optional("username", ParamKind::kString, "", "user name"),
    Optional("username_file", ParamKind::kString, "", "file holding the user name"),
    Optional("password", ParamKind::kString, "", "password"),
    Optional("password_file", ParamKind::kString, "", "file holding the password"),
};
constexpr ParamTable kBasicAuthTable{kBasicAuthKeys, {}};

constexpr ParamSpec kAuthorizationKeys[] = {
    Optional("type", ParamKind::kString, "Bearer", "scheme of the Authorization header"),
    Optional("credentials", ParamKind::kString, "", "credentials of the header"),
    Optional("credentials_file", ParamKind::kString, "", "file holding the credentials"),
};
constexpr ParamTable kAuthorizationTable{kAuthorizationKeys, {}};

// The default column is text for a reader and not always a value that could be configured: the
// time-out is described as 10s, but as 5s when scrape_interval is 5s. The nested tables stand
// above because the rows take their addresses.
constexpr ParamSpec kScrapeKeys[] = {
    Required("job_name", ParamKind::kString, "name of the scrape job, as the operator knows it"),
    Optional("scrape_interval", ParamKind::kString, "60s", "time between scrapes, as \"30s\" or \"1m\""),
    Optional("scrape_timeout",
             ParamKind::kString,
             "10s, or scrape_interval when shorter",
             "time-out of one scrape, at most scrape_interval"),
    Optional("metrics_path", ParamKind::kString, "/metrics", "HTTP path of the metrics"),
    Optional("honor_labels", ParamKind::kBool, "false", "scraped labels win over the target's labels"),
    Optional("honor_timestamps", ParamKind::kBool, "true", "keep the scraped time stamps"),
    Optional("scheme", ParamKind::kString, "http", "\"http\" or \"https\""),
    Optional("max_scrape_size",
             ParamKind::kString,
             "64MiB (flag prom_max_scrape_size_default)",
             "largest scrape body, as \"10MiB\"; \"0\": no limit"),
    Optional("sample_limit", ParamKind::kInt, "0 (no limit)", "most samples of one scrape"),
    Optional("series_limit",
             ParamKind::kInt,
             "",
             "accepted; has no effect (a scrape's series are its samples, which sample_limit bounds)"),
    Optional("label_limit", ParamKind::kInt, "0 (no limit)", "most labels of a sample, its name counted"),
    Optional("label_name_length_limit", ParamKind::kInt, "0 (no limit)", "longest label name of a sample"),
    Optional("label_value_length_limit", ParamKind::kInt, "0 (no limit)", "longest label value of a sample"),
    Optional("target_limit",
             ParamKind::kInt,
             "0 (no limit)",
             "most targets of the job after relabelling; more leave the job unscraped"),
    Optional("relabel_configs", ParamKind::kObjectList, "", "relabel rules of the targets", &kRelabelRuleTable),
    Optional("metric_relabel_configs",
             ParamKind::kObjectList,
             "",
             "relabel rules of the scraped samples",
             &kRelabelRuleTable),
    Optional("external_labels", ParamKind::kStringMap, "", "labels added to every sample"),
    Optional("scrape_protocols",
             ParamKind::kStringList,
             "",
             "formats asked for, of PrometheusProto, PrometheusText0.0.4, OpenMetricsText0.0.1, "
             "OpenMetricsText1.0.0; none given: all four"),
    Optional("follow_redirects", ParamKind::kBool, "true", "follow HTTP redirects"),
    Optional("tls_config", ParamKind::kObject, "", "TLS settings of HTTPS scrapes", &kTlsTable),
    Optional("enable_compression", ParamKind::kBool, "", "accepted; has no effect"),
    Optional("basic_auth", ParamKind::kObject, "", "basic authentication (not with authorization)", &kBasicAuthTable),
    Optional("authorization",
             ParamKind::kObject,
             "",
             "Authorization header (not with basic_auth)",
             &kAuthorizationTable),
    Optional("params", ParamKind::kObject, "", "query parameters: name to list of values"),
};

// Only the address of sScrapeParams is needed here, so its definition can follow further down.
constexpr ParamSpec kPrometheusInputKeys[] = {
    Required("ScrapeConfig", ParamKind::kObject, "the scrape job", &InputPrometheus::sScrapeParams),
};
} // namespace

const ParamTable InputPrometheus::sScrapeParams{kScrapeKeys, {}};
const ParamTable InputPrometheus::sParams{kPrometheusInputKeys, {}};

InputPrometheus::InputPrometheus() = default;
InputPrometheus::~InputPrometheus() = default;

bool InputPrometheus::Init(const Json::Value& config, Json::Value&) {
    // The order matters: each test makes sure that the next lookup has an object to look in, since
    // JsonCpp's isMember does not accept an array or a string.
    if (!config.isObject() || !config.isMember(kScrapeConfigKey) || !config[kScrapeConfigKey].isObject()) {
        LOG_ERROR(sLogger, ("init prometheus input failed", "ScrapeConfig not found"));
        return false;
    }
    const Json::Value& scrapeConfig = config[kScrapeConfigKey];
    // A new subscriber for each Init, which is also what makes Start possible again after a
    // handover.
    mTargetSubscriber = std::make_shared<TargetSubscriberScheduler>();
    if (!mTargetSubscriber->Init(scrapeConfig)) {
        return false;
    }
    // Read only once the subscriber has accepted the job. The name is kept in a member because
    // Stop needs it after the subscriber has been handed over.
    mJobName = mTargetSubscriber->GetId();
    // The index has to be set before Start gives the subscriber away.
    mTargetSubscriber->SetInputIndex(mIndex);
    return CreateInnerProcessors(scrapeConfig);
}

bool InputPrometheus::CreateInnerProcessors(const Json::Value& scrapeConfig) {
    PluginRegistry* registry = PluginRegistry::GetInstance();
    CollectionPipeline& pipeline = mContext->GetPipeline();
    // The order of the names is the order in mInnerProcessors: relabelling works on the metrics
    // that the parser has made out of the text, so the parser must come first.
    for (const char* name : {kParseProcessor, kRelabelProcessor}) {
        std::unique_ptr<ProcessorInstance> processor = registry->CreateProcessor(name, pipeline.GenerateNextPluginId());
        // Covers a name for which the registry returned no processor as well as a processor that
        // refuses the job. If the second one fails, the parser is already in mInnerProcessors, and
        // the false return makes Init fail as a whole.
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
    // Set while this input still holds the subscriber, so that the runner receives it with its
    // destination already known.
    mTargetSubscriber->SetQueueKey(mContext->GetProcessQueueKey());
    // Copies the labels, so the metrics record must have been set up before Start.
    const MetricLabels labels = *mMetricsRecordRef.GetLabels();
    // Taken before the move, which may leave mTargetSubscriber empty and so nothing to refer to.
    mHandedOver = mTargetSubscriber;
    runner->UpdateScrapeInput(std::move(mTargetSubscriber), labels, mContext->GetProjectName());
    // std::move is only a cast and does not itself empty the pointer. The reset makes sure of it,
    // and the check at the top of Start relies on that.
    mTargetSubscriber.reset();
    return true;
}

bool InputPrometheus::Stop(bool) {
    LOG_INFO(sLogger, ("input config stop", mJobName));
    // The name alone could not tell this input's job from one of the same name that another
    // pipeline started later; the weak reference can, and it does not keep the subscriber alive.
    // If Start never handed anything over, it is empty.
    PrometheusInputRunner::GetInstance()->RemoveScrapeInput(mJobName, mHandedOver);
    return true;
}

} // namespace ferrow
