// What the tests of the eBPF server and of its inputs share: the process-wide server
// driven through Stop/Init cycles against the scripted driver beside the test
// executable, on a probe that supports every eBPF type, with pipeline contexts and
// input metric managers.
#pragma once

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FileSystemUtil.h"
#include "ebpf/Config.h"
#include "ebpf/eBPFServer.h"
#include "monitor/PluginMetricManager.h"
#include "test/support/TempDir.h"
#include "test/support/ebpf_driver/ScriptedDriverClient.h"

namespace ferrow::ebpf::servertest {

using holvet::PluginType;

inline std::string DriverPath() {
    return GetProcessExecutionDir() + "libnetwork_observer.so";
}

// A probe on which the architecture and BTF are supported (the BTF file is `btfFile`).
inline EnvProbe SupportedProbe(const std::string& btfFile) {
    EnvProbe probe;
    probe.mArch = "x86_64";
    probe.mKernelRelease = [] { return std::string("6.1.0-18-amd64"); };
    probe.mBtfPath = btfFile;
    probe.mOsReleasePath = "/nonexistent/os-release";
    return probe;
}

// A pipeline as the eBPF inputs see it: its context, its input's metric manager and
// the options of each input kind.
struct TestPipeline {
    explicit TestPipeline(const std::string& name, const std::string& project = "", QueueKey key = 1000) {
        context.SetConfigName(name);
        context.SetProjectName(project);
        context.SetProcessQueueKey(key);
        metrics = std::make_shared<PluginMetricManager>(
            std::make_shared<MetricLabels>(MetricLabels{{"pipeline_name", name}}),
            std::unordered_map<std::string, MetricType>{
                {"in_events_total", METRIC_TYPE_COUNTER},
                {"ebpf_loss_kernel_events_total", METRIC_TYPE_COUNTER},
                {"process_cache_entries_num", METRIC_TYPE_INT_GAUGE},
                {"process_cache_miss_total", METRIC_TYPE_COUNTER},
                {"handle_events_total", METRIC_TYPE_COUNTER},
                {"conntracker_num", METRIC_TYPE_INT_GAUGE},
                {"parse_records_total", METRIC_TYPE_COUNTER},
                {"aggregate_key_num", METRIC_TYPE_INT_GAUGE},
            },
            "plugin_source");
        security.mOptionList.push_back(SecurityOption{{"security_file_permission"}, SecurityFileFilter{{"/etc"}}});
        observer.mEnableLog = true;
    }

    bool Enable(PluginType type, uint32_t index = 0) {
        eBPFServer::PluginOptions options = &security;
        if (type == PluginType::NETWORK_OBSERVE) {
            options = &observer;
        }
        return eBPFServer::GetInstance()->EnablePlugin(
            context.GetConfigName(), index, type, &context, options, metrics);
    }
    bool Suspend(PluginType type) { return eBPFServer::GetInstance()->SuspendPlugin(context.GetConfigName(), type); }
    bool Disable(PluginType type) { return eBPFServer::GetInstance()->DisablePlugin(context.GetConfigName(), type); }

    // The current value of an input metric of the record with `labels`.
    uint64_t Counter(const MetricLabels& labels, const std::string& name) const {
        auto record = metrics->GetOrCreateReentrantMetricsRecordRef(labels);
        auto counter = record->GetCounter(name);
        metrics->ReleaseReentrantMetricsRecordRef(labels);
        return counter != nullptr ? counter->GetValue() : 0;
    }
    uint64_t Gauge(const MetricLabels& labels, const std::string& name) const {
        auto record = metrics->GetOrCreateReentrantMetricsRecordRef(labels);
        auto gauge = record->GetIntGauge(name);
        metrics->ReleaseReentrantMetricsRecordRef(labels);
        return gauge != nullptr ? gauge->GetValue() : 0;
    }

    CollectionPipelineContext context;
    std::shared_ptr<PluginMetricManager> metrics;
    SecurityOptions security;
    holvet::ObserverNetworkOption observer;
};

// Each test starts from a freshly inited server whose driver answers 0 everywhere, and
// stops it at the end.
class eBPFServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Server()->Stop();
        mDriver = std::make_unique<ferrow::test::ScriptedDriver>(DriverPath());
        ASSERT_NE(nullptr, mDriver->Control()) << mDriver->Error();
        for (const char* entry : {"init", "update", "suspend", "removep"}) {
            Driver().SetResult(entry, 0);
        }
        mBtfFile = mDir.Path() + "/vmlinux";
        mDir.Write("vmlinux", "btf");
        Server()->SetEnvProbeForTest(SupportedProbe(mBtfFile));
        Server()->SetDriverDirectoryForTest("");
        Server()->Init();
        Driver().ClearCalls();
    }
    void TearDown() override {
        Server()->Stop();
        for (const char* entry : {"init", "update", "suspend", "removep"}) {
            Driver().SetResult(entry, 0);
        }
    }

    static eBPFServer* Server() { return eBPFServer::GetInstance(); }
    ferrow::test::ScriptedDriverControl& Driver() { return *mDriver->Control(); }

    // "entry type operation" of each driver call since the last ClearCalls.
    std::vector<std::string> Calls() {
        std::vector<std::string> out;
        for (const auto& call : Driver().Calls()) {
            out.push_back(call.entry == "deinit"
                              ? call.entry
                              : call.entry + " " + std::to_string(call.pluginType) + " " + std::to_string(call.operation));
        }
        return out;
    }

    ferrow::test::TempDir mDir;
    std::string mBtfFile;
    std::unique_ptr<ferrow::test::ScriptedDriver> mDriver;
};

} // namespace ferrow::ebpf::servertest
