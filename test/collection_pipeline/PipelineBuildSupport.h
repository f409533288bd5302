// What the pipeline build and run tests share: recording plug-ins registered under
// native type names (extended names stay unregistered), the plug-in host stand-ins
// bound from their directory with every call journalled next to the plug-ins' calls,
// and configurations built from JSON text, checked as the watcher checks them or laid
// out by hand where the check would refuse them before the build sees them.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "common/JsonUtil.h"
#include "config/CollectionConfig.h"
#include "test/support/RecordingPlugins.h"
#include "test/support/plugin_host/StandInJournal.h"

namespace ferrow::test {

inline Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::string error;
    EXPECT_TRUE(ParseJsonString(text, value, error)) << error << "\n" << text;
    return value;
}

// The same document as the plug-in host receives it.
inline std::string Styled(const std::string& json) {
    return ParseJson(json).toStyledString();
}

class PipelineBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterRecordingPlugins({"input_file", "input_container_stdio", "input_native", "input_native_b"},
                                 {"processor_native", "processor_tag_native"},
                                 {"flusher_zaq", "flusher_native"});
        AppConfig::GetInstance()->SetWorkingDir(std::string(QUENLO_PLUGIN_HOST_STANDIN_DIR) + "/full/");
        standin::Clear();
        standin::SetAdapterVersion(200);
        RecordingJournal() = [](const std::string& entry) { standin::Record(entry); };
    }
    void TearDown() override {
        RecordingJournal() = nullptr;
        standin::Clear();
    }

    // A configuration the watcher accepted.
    static CollectionConfig Checked(const std::string& name, const std::string& json) {
        CollectionConfig config(name, std::make_unique<Json::Value>(ParseJson(json)));
        EXPECT_TRUE(config.Parse()) << json;
        return config;
    }

    // A configuration laid out as the check would, without its topology rules: every
    // registered type is native, a flusher without extended plug-ins gets a route.
    static CollectionConfig Unchecked(const std::string& name, const std::string& json) {
        CollectionConfig config(name, std::make_unique<Json::Value>(ParseJson(json)));
        const Json::Value& doc = *config.mDetail;
        const PluginRegistry& registry = *PluginRegistry::GetInstance();
        for (const Json::Value& entry : doc["inputs"]) {
            config.mInputs.push_back(&entry);
            (registry.HasInputPlugin(entry["Type"].asString()) ? config.mHasNativeInput : config.mHasExtendedInput)
                = true;
        }
        for (const Json::Value& entry : doc["processors"]) {
            config.mProcessors.push_back(&entry);
            (registry.HasProcessorPlugin(entry["Type"].asString()) ? config.mHasNativeProcessor
                                                                    : config.mHasExtendedProcessor)
                = true;
        }
        for (const Json::Value& entry : doc["flushers"]) {
            config.mFlushers.push_back(&entry);
            const std::string type = entry["Type"].asString();
            (registry.HasFlusherPlugin(type) ? config.mHasNativeFlusher : config.mHasExtendedFlusher) = true;
            if (type == "flusher_zaq") {
                config.mProject = entry.get("Project", "").asString();
                config.mLogstore = entry.get("Logstore", "").asString();
                config.mRegion = entry.get("Region", "").asString();
            }
        }
        if (!config.mHasExtendedFlusher && !config.mHasExtendedProcessor) {
            for (size_t k = 0; k < config.mFlushers.size(); ++k) {
                config.mRouter.emplace_back(k, nullptr);
            }
        }
        if (doc.isMember("global")) {
            config.mGlobal = &doc["global"];
        }
        return config;
    }

    static std::shared_ptr<CollectionPipeline> Build(CollectionConfig&& config, bool expected = true) {
        auto pipeline = std::make_shared<CollectionPipeline>();
        EXPECT_EQ(expected, pipeline->Init(std::move(config)));
        return pipeline;
    }

    // (name, document) of every pipeline the host was asked to load, in call order.
    static std::vector<std::pair<std::string, std::string>> LoadedHalves() {
        std::vector<std::pair<std::string, std::string>> halves;
        for (const std::string& entry : standin::EntriesStartingWith("LoadPipeline|")) {
            // LoadPipeline|project|logstore|name|key|document
            size_t pos = 0;
            for (int field = 0; field < 3; ++field) {
                pos = entry.find('|', pos) + 1;
            }
            const size_t nameEnd = entry.find('|', pos);
            const size_t keyEnd = entry.find('|', nameEnd + 1);
            halves.emplace_back(entry.substr(pos, nameEnd - pos), entry.substr(keyEnd + 1));
        }
        return halves;
    }

    // Journal entries of the host's pipeline calls and of the recording plug-ins.
    static std::vector<std::string> Calls(const std::vector<std::string>& prefixes) {
        std::vector<std::string> calls;
        for (const std::string& entry : standin::Entries()) {
            for (const std::string& prefix : prefixes) {
                if (entry.rfind(prefix, 0) == 0) {
                    calls.push_back(entry);
                    break;
                }
            }
        }
        return calls;
    }
};

} // namespace ferrow::test
