/*
 * Adds tags to the event group as a whole and leaves its events alone. Init turns the
 * configuration into two maps and two switches, which Process then only reads. Process writes the
 * agent tags first, then file tags, environment tags and, if switched on, the machine UUID and
 * source address. What decides between copying and not copying is lifetime: a group can outlive
 * both this call and this processor, so bytes owned by either must go into the group's buffer.
 */
#include "plugin/processor/inner/ProcessorTagNative.h"

#include <json/json.h>

#include <array>
#include <utility>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/MachineInfoUtil.h"
#include "common/ParamExtractor.h"
#include "monitor/Monitor.h"

namespace ferrow {

const std::string ProcessorTagNative::sName = "processor_tag_native";

// Shared by all instances. It is atomic because it may be installed while processing threads are
// already reading it.
std::atomic<ProcessorTagNative::UUIDSource> ProcessorTagNative::sUUIDSource{nullptr};

namespace {

constexpr char kPipelineMetaTagKey[] = "PipelineMetaTagKey";
constexpr char kAgentEnvMetaTagKey[] = "AgentEnvMetaTagKey";

// The agent tag kinds in the order they are read and written.
constexpr std::array<std::pair<const char*, TagKey>, 5> kAgentTags = {{
    {"HOST_NAME", TagKey::HOST_NAME},
    {"PRODUCT_VERSION", TagKey::PRODUCT_VERSION},
    {"PRODUCT_NAME", TagKey::PRODUCT_NAME},
    {"TESTCASE", TagKey::TESTCASE},
    {"HOST_IP", TagKey::HOST_IP},
}};

// Init walks kAgentTags and not this table, so a further kind needs an entry in both, and a write
// in Process.
constexpr ParamSpec kAgentTagKeys[] = {
    Optional("HOST_NAME", ParamKind::kString, "__hostname__", "tag of the host name"),
    Optional("PRODUCT_VERSION", ParamKind::kString, "__product_version__", "tag of the product version"),
    Optional("PRODUCT_NAME", ParamKind::kString, "__product_name__", "tag of the product name"),
    Optional("TESTCASE", ParamKind::kString, "__testcase__", "tag of the test case id"),
    Optional("HOST_IP", ParamKind::kString, "__host_ip__", "tag of the host IP address"),
};
constexpr ParamTable kAgentTagTable{kAgentTagKeys, {}};

constexpr ParamSpec kTagProcessorKeys[] = {
    Optional("PipelineMetaTagKey",
             ParamKind::kObject,
             "",
             "names of the agent tags, in the pipeline's \"global\" object: `__default__` or absent for the "
             "default name, \"\" to leave a tag out",
             &kAgentTagTable),
    Optional("AgentEnvMetaTagKey",
             ParamKind::kStringMap,
             "all",
             "in \"global\": the agent's environment tags to add (variable to tag name); absent adds all"),
};

} // namespace

const ParamTable ProcessorTagNative::sParams{kTagProcessorKeys, {}};

bool ProcessorTagNative::Init(const Json::Value& config) {
    const CollectionPipelineContext& context = GetContext();
    const Json::Value* metaTagKeys = nullptr;
    if (config.isObject() && config.isMember(kPipelineMetaTagKey)) {
        metaTagKeys = &config[kPipelineMetaTagKey];
        if (!metaTagKeys->isObject()) {
            IgnoreParamWithWarning(context, sName, "param PipelineMetaTagKey is not of type object");
            metaTagKeys = nullptr;
        }
    }
    for (const auto& [field, kind] : kAgentTags) {
        // Called for each kind even when the object is absent or malformed, since an absent name
        // stands for the default name and not for a tag left out.
        ParseTagKey(metaTagKeys, field, kind, mPipelineMetaTagKey, context, sName, true);
    }

    if (!config.isObject() || !config.isMember(kAgentEnvMetaTagKey)) {
        // An absent key and an empty map differ: absent adds all environment tags, an empty map
        // adds none. A malformed map also leaves this switch off.
        mAppendingAllEnvMetaTag = true;
    } else {
        std::string errorMsg;
        if (!GetOptionalMapParam(config, kAgentEnvMetaTagKey, mAgentEnvMetaTagKey, errorMsg)) {
            IgnoreParamWithWarning(context, sName, errorMsg);
        }
    }

    // A pipeline that creates this processor flushes through the plug-in host exactly
    // when it has a half without input there, which then sets these two tags itself.
    mAddsSourceTags = !context.IsFlushingThroughExtendedPipeline();
    return true;
}

bool ProcessorTagNative::IsSupportedEvent(const PipelineEventPtr& /*event*/) const {
    return true;
}

void ProcessorTagNative::Process(PipelineEventGroup& logGroup) {
    // The result is not used; the call comes first so that the monitor instance exists before its
    // static members are read.
    HarvaneMonitor::GetInstance();
    WriteAgentTag(logGroup, TagKey::HOST_NAME, HarvaneMonitor::mHostname);
    WriteAgentTag(logGroup, TagKey::PRODUCT_VERSION, HarvaneMonitor::mProductVersion);
    WriteAgentTag(logGroup, TagKey::PRODUCT_NAME, HarvaneMonitor::mProductName);
    WriteAgentTag(logGroup, TagKey::TESTCASE, GetTestCaseId());
    // One copy of the address serves both tags: the resource monitor may replace the
    // process-wide string while this group is still queued.
    const std::string hostIp = HarvaneMonitor::GetIpAddr();
    // The local string selects the overload that copies the value. Passing a view of it would
    // leave the tag dangling once Process returns.
    WriteAgentTag(logGroup, TagKey::HOST_IP, hostIp);

    if (!FLAGS_CORVEX_LOG_FILE_TAGS.empty()) {
        // The shared pointer keeps this list alive during the loop, even if the configuration puts
        // another in its place meanwhile.
        if (const std::shared_ptr<const LogTagList> fileTags = AppConfig::GetInstance()->GetFileTags()) {
            for (const LogTag& tag : *fileTags) {
                logGroup.SetTag(tag.key(), tag.value());
            }
        }
    }

    // Names and values live as long as the agent; the mapped keys only as long as this
    // processor, which a pipeline update may destroy before the group is sent.
    for (const LogTag& tag : AppConfig::GetInstance()->GetEnvTags()) {
        // With {"A": "x", "B": ""}, variable A is tagged as "x", B is left out for its empty name,
        // and C for having no entry. The second half of the condition sends an empty map here too,
        // where no lookup succeeds.
        if (!mAgentEnvMetaTagKey.empty() || !mAppendingAllEnvMetaTag) {
            auto it = mAgentEnvMetaTagKey.find(tag.key());
            if (it != mAgentEnvMetaTagKey.end() && !it->second.empty()) {
                logGroup.SetTagNoCopy(logGroup.GetSourceBuffer()->CopyString(it->second), tag.value());
            }
        } else {
            logGroup.SetTagNoCopy(tag.key(), tag.value());
        }
    }

    if (mAddsSourceTags) {
        // The acquire pairs with the release in SetMachineUUIDSource, so what was written before
        // the installation is visible to the function called here.
        const UUIDSource source = sUUIDSource.load(std::memory_order_acquire);
        const std::string uuid = source != nullptr ? source() : std::string();
        SourceBuffer& buffer = *logGroup.GetSourceBuffer();
        // Both values are locals of this call and have to be copied. Unlike WriteAgentTag, these
        // two tags are set even when the value is empty.
        logGroup.SetTagNoCopy(RESERVED_KEY_MACHINE_UUID, buffer.CopyString(uuid));
        logGroup.SetTagNoCopy(RESERVED_KEY_SOURCE, buffer.CopyString(hostIp));
    }
}

void ProcessorTagNative::WriteAgentTag(PipelineEventGroup& logGroup, TagKey key, const std::string& value) const {
    // A lookup with find leaves the map untouched, which lets several threads run this at once;
    // operator[] could insert.
    auto it = mPipelineMetaTagKey.find(key);
    if (it == mPipelineMetaTagKey.end() || value.empty() || it->second.empty()) {
        return;
    }
    logGroup.SetTag(it->second, value);
}

void ProcessorTagNative::WriteAgentTag(PipelineEventGroup& logGroup, TagKey key, StringView value) const {
    auto it = mPipelineMetaTagKey.find(key);
    if (it == mPipelineMetaTagKey.end() || value.empty() || it->second.empty()) {
        return;
    }
    // The configured name belongs to this processor and is copied; the value is stored as a view,
    // so the caller must guarantee its lifetime.
    logGroup.SetTagNoCopy(logGroup.GetSourceBuffer()->CopyString(it->second), value);
}

} // namespace ferrow
