#include "test/support/plugin_host/StandInJournal.h"

#include <atomic>
#include <map>
#include <mutex>

namespace ferrow::test::standin {

namespace {
// The mutex guards the plain members; adapterVersion and quiet are atomics and are read and
// written without it.
struct State {
    std::mutex mutex;
    std::vector<std::string> entries;
    std::map<std::string, int64_t> results;
    std::map<std::string, std::optional<std::vector<ScriptedMetric>>> metrics;
    std::optional<ScriptedContainer> container;
    std::function<void()> stopHook;
    Callbacks callbacks;
    std::atomic<int32_t> adapterVersion{200};
    std::atomic<bool> quiet{false};
};

// The object is never deleted, so it remains usable for unload functions that still record entries
// during process exit. Initialising a local static is thread-safe, so the first call may come from
// any thread.
State& GetState() {
    static State* sState = new State();
    return *sState;
}
} // namespace

void Record(std::string entry) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.entries.push_back(std::move(entry));
}

std::vector<std::string> Entries() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.entries;
}

// Moves strings out of the copy that Entries returns, so the journal itself is unchanged. The
// prefix "Stop" also matches "StopAllPipelines|1"; use "Stop|" to get only the single stops.
std::vector<std::string> EntriesStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (std::string& entry : Entries()) {
        if (entry.compare(0, prefix.size(), prefix) == 0) {
            found.push_back(std::move(entry));
        }
    }
    return found;
}

// Leaves the callbacks, the adapter version and the quiet flag as they are; a test that changes
// those has to set them back itself.
void Clear() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.entries.clear();
    state.results.clear();
    state.metrics.clear();
    state.container.reset();
    state.stopHook = nullptr;
}

void SetQuiet(bool quiet) {
    GetState().quiet.store(quiet);
}

bool Quiet() {
    return GetState().quiet.load();
}

void SetAdapterVersion(int32_t version) {
    GetState().adapterVersion.store(version);
}

int32_t AdapterVersion() {
    return GetState().adapterVersion.load();
}

void SetResult(const std::string& symbol, int64_t result) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.results[symbol] = result;
}

int64_t ResultOf(const std::string& symbol) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Uses find instead of operator[], so asking for an unscripted symbol adds no entry to the
    // map.
    auto it = state.results.find(symbol);
    return it == state.results.end() ? 0 : it->second;
}

void SetCallbacks(const Callbacks& callbacks) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.callbacks = callbacks;
}

// Returns the pointers by value, so a callback runs without the lock and may itself lead to calls
// that are journalled.
Callbacks GetCallbacks() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.callbacks;
}

void SetMetrics(const std::string& kind, std::optional<std::vector<ScriptedMetric>> metrics) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.metrics[kind] = std::move(metrics);
}

std::optional<std::vector<ScriptedMetric>> MetricsOf(const std::string& kind) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.metrics.find(kind);
    return it == state.metrics.end() ? std::nullopt : it->second;
}

void SetContainer(std::optional<ScriptedContainer> container) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.container = std::move(container);
}

std::optional<ScriptedContainer> Container() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.container;
}

void SetStopHook(std::function<void()> hook) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stopHook = std::move(hook);
}

void RunStopHook() {
    std::function<void()> hook;
    {
        State& state = GetState();
        std::lock_guard<std::mutex> lock(state.mutex);
        // Copies the hook under the lock and runs it after release. The mutex is not recursive, so
        // a hook that calls Record or SetResult would deadlock if it were still held. The copy
        // also survives a Clear made by the hook.
        hook = state.stopHook;
    }
    if (hook) {
        hook();
    }
}

} // namespace ferrow::test::standin
