// The stand-in pipeline host library. STANDIN_OMIT_<symbol> leaves out one exported
// function. Every call is journalled with its arguments; results, metrics and container
// records are scripted through the journal. The StandIn* entry points run the agent's
// callbacks on threads this library owns.
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test/support/plugin_host/StandInJournal.h"

using namespace ferrow::pluginhost;
namespace standin = ferrow::test::standin;

// Gives each entry point an unmangled name and makes it visible to symbol lookup even when the
// library is built with hidden visibility.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
__attribute__((constructor)) void OnLoad() {
    standin::Record("load palvorn");
}
__attribute__((destructor)) void OnUnload() {
    standin::Record("unload palvorn");
}

// Copies exactly length bytes, so the text needs no terminator and embedded zero bytes survive.
// The length must not be negative, as the cast would make it huge.
std::string Str(Text text) {
    return std::string(text.data, static_cast<size_t>(text.length));
}

std::string Str(Slice slice) {
    return std::string(static_cast<const char*>(slice.data), static_cast<size_t>(slice.length));
}

// Makes a malloc copy including the terminator, so "abc" takes 4 bytes. Nothing in this library
// frees these copies; they go to the caller together with the record that points at them.
char* Dup(const std::string& text) {
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The memory comes zeroed, so counts start at 0 and pointers at null, which the record builders
// below rely on for the entries they skip. No constructor runs, so T must be a plain C type. A
// count of 0 is raised to 1 because calloc(0) may return null, which would look like a missing
// array.
template <typename T>
T* Alloc(size_t count = 1) {
    return static_cast<T*>(calloc(count == 0 ? 1 : count, sizeof(T)));
}

// Journals first and then looks up the result, so a call scripted to fail still leaves its entry.
// The result is keyed by the bare symbol, not by the entry with its arguments.
int64_t Answer(const std::string& symbol, std::string entry) {
    standin::Record(std::move(entry));
    return standin::ResultOf(symbol);
}
} // namespace

#ifndef STANDIN_OMIT_InitPluginBaseV2
STANDIN_EXPORT int64_t InitPluginBaseV2(Text config) {
    return Answer("InitPluginBaseV2", "InitPluginBaseV2|" + Str(config));
}
#endif

#ifndef STANDIN_OMIT_InitPluginBase
STANDIN_EXPORT int64_t InitPluginBase() {
    return Answer("InitPluginBase", "InitPluginBase");
}
#endif

#ifndef STANDIN_OMIT_LoadGlobalConfig
STANDIN_EXPORT void LoadGlobalConfig() {
    standin::Record("LoadGlobalConfig");
}
#endif

#ifndef STANDIN_OMIT_LoadPipeline
STANDIN_EXPORT int64_t LoadPipeline(Text project, Text logstore, Text name, int64_t key, Text config) {
    // A load of pipeline a with project p, logstore l, key 7 and config {} is journalled as
    // "LoadPipeline|p|l|a|7|{}".
    const int64_t result = Answer("LoadPipeline", "LoadPipeline|" + Str(project) + "|" + Str(logstore) + "|" +
                                                      Str(name) + "|" + std::to_string(key) + "|" + Str(config));
    // A failure scripted for one pipeline name ("LoadPipeline|<name>") fails that load only.
    const int64_t forName = standin::ResultOf("LoadPipeline|" + Str(name));
    // A name scripted as 0 looks the same as an unscripted one and falls back to the general
    // result: with "LoadPipeline" at 1 and "LoadPipeline|a" at 0, loading a answers 1.
    return forName != 0 ? forName : result;
}
#endif

#ifndef STANDIN_OMIT_UnloadPipeline
STANDIN_EXPORT int64_t UnloadPipeline(Text name) {
    return Answer("UnloadPipeline", "UnloadPipeline|" + Str(name));
}
#endif

#ifndef STANDIN_OMIT_StopAllPipelines
STANDIN_EXPORT void StopAllPipelines(Flag flag) {
    standin::Record("StopAllPipelines|" + std::to_string(flag));
    // The hook runs on the calling thread after the entry is written, so the caller stays blocked
    // in this stop until the hook returns, and whatever the hook journals comes later.
    standin::RunStopHook();
}
#endif

#ifndef STANDIN_OMIT_Stop
STANDIN_EXPORT void Stop(Text name, Flag removing) {
    standin::Record("Stop|" + Str(name) + "|" + std::to_string(removing));
    standin::RunStopHook();
}
#endif

#ifndef STANDIN_OMIT_StopBuiltInModules
STANDIN_EXPORT void StopBuiltInModules() {
    standin::Record("StopBuiltInModules");
}
#endif

#ifndef STANDIN_OMIT_Start
STANDIN_EXPORT void Start(Text name) {
    standin::Record("Start|" + Str(name));
}
#endif

#ifndef STANDIN_OMIT_GetContainerMeta
STANDIN_EXPORT ContainerRecord* GetContainerMeta(Text id) {
    standin::Record("GetContainerMeta|" + Str(id));
    // Works on a private copy, so a test may script another container while this record is being
    // built.
    const std::optional<standin::ScriptedContainer> scripted = standin::Container();
    if (!scripted) {
        return nullptr;
    }
    auto* record = Alloc<ContainerRecord>();
    for (size_t i = 0; i < 4; ++i) {
        record->texts[i] = Dup(scripted->texts[i]);
    }
    for (size_t g = 0; g < 3; ++g) {
        const auto& group = scripted->groups[g];
        record->groupCounts[g] = static_cast<int32_t>(group.size());
        // An empty group keeps the count of 0 and the null array pointers left by the zeroed
        // allocation.
        if (group.empty()) {
            continue;
        }
        // Each group becomes two parallel arrays: the pairs {a,1} and {b,2} give [0] = {a,b} and
        // [1] = {1,2}, with a count of 2.
        record->groupArrays[g][0] = Alloc<char*>(group.size());
        record->groupArrays[g][1] = Alloc<char*>(group.size());
        for (size_t i = 0; i < group.size(); ++i) {
            record->groupArrays[g][0][i] = Dup(group[i].first);
            record->groupArrays[g][1][i] = Dup(group[i].second);
        }
    }
    return record;
}
#endif

#ifndef STANDIN_OMIT_ProcessLog
STANDIN_EXPORT int64_t ProcessLog(Text name, Slice log, Text packId, Text topic, Slice tags) {
    return Answer("ProcessLog", "ProcessLog|" + Str(name) + "|" + Str(log) + "|" + Str(packId) + "|" + Str(topic) +
                                    "|" + Str(tags));
}
#endif

#ifndef STANDIN_OMIT_ProcessLogGroup
STANDIN_EXPORT int64_t ProcessLogGroup(Text name, Slice logGroup, Text packId) {
    // The quiet path returns before any string is built, so neither the journal nor a scripted
    // result plays a part in it.
    if (standin::Quiet()) {
        // Reads the bytes as a host would, without keeping them.
        const auto* bytes = static_cast<const volatile unsigned char*>(logGroup.data);
        // The reads go through a volatile pointer, so the compiler cannot drop them. One byte in
        // every 64 is touched: a length of 130 reads offsets 0, 64 and 128.
        unsigned sum = 0;
        for (int64_t i = 0; i < logGroup.length; i += 64) {
            sum += bytes[i];
        }
        // Using the sum keeps it live. Reaching 0xFFFFFFFF takes at least 16843009 samples of 255,
        // a payload of about 1 GiB, so smaller groups answer 0.
        return sum == 0xFFFFFFFFu ? 1 : 0;
    }
    // The capacity goes into the entry as well, so a test can check the whole slice and not just
    // its bytes.
    return Answer("ProcessLogGroup", "ProcessLogGroup|" + Str(name) + "|" + Str(logGroup) + "|" + Str(packId) +
                                         "|cap=" + std::to_string(logGroup.capacity));
}
#endif

#ifndef STANDIN_OMIT_GetGoMetrics
STANDIN_EXPORT MetricsRecord* GetGoMetrics(Text type) {
    const std::string kind = Str(type);
    standin::Record("GetGoMetrics|" + kind);
    const auto scripted = standin::MetricsOf(kind);
    // Empty both for a kind that was never scripted and for one scripted as nullopt; either way
    // the caller gets null.
    if (!scripted) {
        return nullptr;
    }
    auto* record = Alloc<MetricsRecord>();
    // The count covers null slots too: scripting {m1, nullopt, m2} gives a count of 3 with
    // metrics[1] null, so a reader has to check each pointer.
    record->count = static_cast<int32_t>(scripted->size());
    record->metrics = Alloc<Metric*>(scripted->size());
    for (size_t i = 0; i < scripted->size(); ++i) {
        const standin::ScriptedMetric& slot = (*scripted)[i];
        if (!slot) {
            continue;
        }
        Metric* metric = Alloc<Metric>();
        metric->count = static_cast<int32_t>(slot->size());
        metric->pairs = Alloc<MetricPair*>(slot->size());
        for (size_t j = 0; j < slot->size(); ++j) {
            // Pairs follow the same rule as metrics: a nullopt pair stays a null pointer and still
            // counts.
            if (!(*slot)[j]) {
                continue;
            }
            MetricPair* pair = Alloc<MetricPair>();
            pair->key = Dup((*slot)[j]->first);
            pair->value = Dup((*slot)[j]->second);
            metric->pairs[j] = pair;
        }
        record->metrics[i] = metric;
    }
    return record;
}
#endif

// Test entry points: each runs one callback on a thread of this library and returns
// its answer.
STANDIN_EXPORT int32_t StandInCallIsValidToSend(int64_t key) {
    int32_t result = 0;
    // Capturing by reference works because join ends the thread before result leaves scope, and it
    // also makes the written value visible here. The adapter must have registered its callbacks
    // first, since an unset one is a null function pointer.
    std::thread([&] { result = standin::GetCallbacks().isValidToSend(key); }).join();
    return result;
}

// Only pb may hold zero bytes, as its length is passed in; the other strings are measured with
// strlen and must be non-null and terminated. Needs the V2 registration, because the older one
// leaves sendPbV2 null.
STANDIN_EXPORT int32_t StandInCallSendPbV2(const char* config, const char* logstore, const char* pb, int32_t pbLength,
                                           const char* shardHash) {
    int32_t result = 0;
    std::thread([&] {
        result = standin::GetCallbacks().sendPbV2(config, static_cast<int32_t>(strlen(config)), logstore,
                                                  static_cast<int32_t>(strlen(logstore)), pb, pbLength, 1, shardHash,
                                                  static_cast<int32_t>(strlen(shardHash)));
    }).join();
    return result;
}

// The length of params comes from the caller, so the text may be unterminated or deliberately cut
// short, while config must be terminated.
STANDIN_EXPORT int32_t StandInCallExecPluginCmd(const char* config, int32_t cmdId, const char* params,
                                                int32_t paramsLength) {
    int32_t result = 0;
    std::thread([&] {
        result = standin::GetCallbacks().execPluginCmd(config, static_cast<int32_t>(strlen(config)), cmdId, params,
                                                       paramsLength);
    }).join();
    return result;
}

namespace {
// Null while no batch is outstanding. As a raw pointer it has no destructor at unload; destroying
// a vector of still joinable threads would end the process through std::terminate.
std::vector<std::thread>* gCallers = nullptr;
}

// Starts `threads` threads that each call all three callbacks `rounds` times, with the
// logstore key and the configuration name given; StandInJoinCallers waits for them.
STANDIN_EXPORT void StandInStartCallers(int32_t threads, int32_t rounds, int64_t key, const char* config) {
    // Holds one batch at a time, so StandInJoinCallers must run before the next start, and also
    // before this library is unloaded, since the threads execute its code.
    gCallers = new std::vector<std::thread>();
    // The function returns while the threads still run, so each lambda captures its own copy of
    // the name and does not depend on the caller's buffer.
    const std::string name = config;
    for (int32_t t = 0; t < threads; ++t) {
        gCallers->emplace_back([rounds, key, name] {
            // Fetched once per thread, which keeps the journal's lock out of the loop; a
            // registration made later is not seen by this thread. All three callbacks used below
            // must be set.
            const standin::Callbacks callbacks = standin::GetCallbacks();
            const std::string params = R"({"ID":"c1","Path":"/var/lib/c1"})";
            for (int32_t i = 0; i < rounds; ++i) {
                callbacks.isValidToSend(key);
                callbacks.sendPbV2(name.data(), static_cast<int32_t>(name.size()), "", 0, "pb", 2, 1, "", 0);
                // The command id cycles through 1, 2, 3, 4: i = 0 gives 1, i = 3 gives 4 and i = 4
                // gives 1 again.
                callbacks.execPluginCmd(name.data(), static_cast<int32_t>(name.size()), 1 + i % 4, params.data(),
                                        static_cast<int32_t>(params.size()));
            }
        });
    }
}

STANDIN_EXPORT void StandInJoinCallers() {
    if (gCallers == nullptr) {
        return;
    }
    for (std::thread& thread : *gCallers) {
        thread.join();
    }
    delete gCallers;
    // Back to null, so a second join returns at once and a new batch can start.
    gCallers = nullptr;
}
