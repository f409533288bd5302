// The shared state of the plug-in host stand-ins (test code only): every call the
// stand-in adapter and host receive, with its arguments, in a journal; the adapter's
// version, the host's scripted results, metrics and container records; the callbacks
// the adapter was given; and a hook run inside the host's stops. A shared library of
// its own, linked by the stand-ins and by the tests, so both sides see one state while
// the stand-ins are loaded and closed. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "go_pipeline/PluginHostAbi.h"

namespace ferrow::test::standin {

// Entries read "Symbol|argument|argument...", in call order.
void Record(std::string entry);
std::vector<std::string> Entries();
// Entries that begin with `prefix`.
std::vector<std::string> EntriesStartingWith(const std::string& prefix);
void Clear();
// While quiet, the host records nothing and answers 0 (for benchmarks).
void SetQuiet(bool quiet);
bool Quiet();

void SetAdapterVersion(int32_t version);
int32_t AdapterVersion();

// The integer result a host symbol answers (0 unless scripted). LoadPipeline answers
// the result scripted for "LoadPipeline|<name>" where that is not 0.
void SetResult(const std::string& symbol, int64_t result);
int64_t ResultOf(const std::string& symbol);

struct Callbacks {
    pluginhost::IsValidToSendFn isValidToSend = nullptr;
    pluginhost::SendPbFn sendPb = nullptr;
    pluginhost::SendPbV2Fn sendPbV2 = nullptr;
    pluginhost::ExecPluginCmdFn execPluginCmd = nullptr;
};
void SetCallbacks(const Callbacks& callbacks);
Callbacks GetCallbacks();

// A metric slot: nullopt is a null metric pointer; a nullopt pair a null pair pointer.
using ScriptedMetric = std::optional<std::vector<std::optional<std::pair<std::string, std::string>>>>;
// nullopt: the host returns null for the kind.
void SetMetrics(const std::string& kind, std::optional<std::vector<ScriptedMetric>> metrics);
std::optional<std::vector<ScriptedMetric>> MetricsOf(const std::string& kind);

struct ScriptedContainer {
    std::array<std::string, 4> texts;
    // Groups 1, 2 and 3 of the record.
    std::array<std::vector<std::pair<std::string, std::string>>, 3> groups;
};
void SetContainer(std::optional<ScriptedContainer> container);
std::optional<ScriptedContainer> Container();

// Runs inside the host's "Stop" and "StopAllPipelines" (a test advances its clock).
void SetStopHook(std::function<void()> hook);
void RunStopHook();


} // namespace ferrow::test::standin
