// The file events' hot paths: the inotify listener turning 64 KiB reads into events,
// the held-back table's periodic walk and its feedback release, and the event queue's
// hand-over to the event-handling thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/CountingAllocator.h"
#include "common/FlatKeySet.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/event/Event.h"
#include "file_server/event/EventQueue.h"
#include "file_server/event_listener/EventListener.h"

namespace ferrow {
namespace {

constexpr size_t kReadSize = 64 * 1024;
constexpr int64_t kNow = 1700000000;

// 64 KiB of MODIFY records with 16-byte name fields (15 characters and the NUL), in
// runs of 16 records per directory over 8 watched directories.
std::string MakeRecords() {
    std::string bytes;
    int i = 0;
    while (bytes.size() + sizeof(inotify_event) + 16 <= kReadSize) {
        inotify_event header{};
        header.wd = 1 + (i / 16) % 8;
        header.mask = IN_MODIFY;
        header.len = 16;
        char name[16] = {};
        std::snprintf(name, sizeof(name), "app-%06d.log", i % 1000);
        bytes.append(reinterpret_cast<const char*>(&header), sizeof(header));
        bytes.append(name, sizeof(name));
        ++i;
    }
    return bytes;
}

// The write end of a pipe whose read end the listener reads records from; -1, the
// benchmark skipped, on failure.
int ListenOnPipe(benchmark::State& state, EventListener& listener) {
    int fds[2];
    if (pipe(fds) != 0) {
        state.SkipWithError("pipe");
        return -1;
    }
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    listener.InitWithFdForTest(fds[0]);
    return fds[1];
}

// Figure: records turned into events per second of ReadEvents (the pipe write and the
// consumer's deletes are outside the timing), and heap allocations per record.
void BM_ReadEvents(benchmark::State& state) {
    EventListener listener;
    const int writeEnd = ListenOnPipe(state, listener);
    if (writeEnd < 0) {
        return;
    }
    std::unordered_map<int32_t, std::string> dirs;
    for (int32_t wd = 1; wd <= 8; ++wd) {
        dirs[wd] = "/var/log/service-" + std::to_string(wd);
    }
    listener.SetPathResolver([&dirs](int32_t wd, std::string& dir) {
        auto found = dirs.find(wd);
        if (found == dirs.end()) {
            return false;
        }
        dir = found->second;
        return true;
    });
    const std::string records = MakeRecords();
    const size_t perRead = records.size() / (sizeof(inotify_event) + 16);
    std::vector<Event*> events;
    events.reserve(perRead);
    uint64_t allocations = 0;
    size_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (write(writeEnd, records.data(), records.size()) != static_cast<ssize_t>(records.size())) {
            state.SkipWithError("write");
            break;
        }
        const uint64_t before = bench::HeapAllocationCount();
        state.ResumeTiming();
        listener.ReadEvents(events);
        state.PauseTiming();
        allocations += bench::HeapAllocationCount() - before;
        total += events.size();
        for (Event* event : events) {
            delete event;
        }
        state.ResumeTiming();
    }
    if (total != perRead * static_cast<size_t>(state.iterations())) {
        state.SkipWithError("records lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
    state.counters["allocs_per_record"] = total == 0 ? 0.0 : static_cast<double>(allocations) / total;
    close(writeEnd);
}
BENCHMARK(BM_ReadEvents)->Unit(benchmark::kMicrosecond);

// Figure: records walked per second of ReadEvents at ten thousand busy files of one
// directory, each read 2048 plain MODIFY records of distinct names whose keys, but for
// one in 64, are queued: almost every record is dropped after its lookup. Between two
// reads 8 MiB are touched outside the timing, as the agent's other threads on the same
// core do, so the set of 10000 keys is not in cache when the records ask for it.
void BM_ReadEventsMostlyQueued(benchmark::State& state) {
    EventListener listener;
    const int writeEnd = ListenOnPipe(state, listener);
    if (writeEnd < 0) {
        return;
    }
    const std::string dir = "/var/log/service";
    listener.SetPathResolver([&dir](int32_t wd, std::string& out) {
        out = dir;
        return wd == 1;
    });
    constexpr int kFiles = 10000;
    FlatKeySet queued;
    for (int i = 0; i < kFiles; ++i) {
        if (i % 64 != 0) {
            char name[16] = {};
            std::snprintf(name, sizeof(name), "app-%06d.log", i);
            queued.Insert(Event::HashKeyOf(dir, name, 0, 0, {}));
        }
    }
    listener.SetQueuedModifyCheck(
        [&queued](std::span<const int64_t> keys, std::span<uint8_t> found) { queued.ContainsEach(keys, found); });
    constexpr int kPerRead = 2048;
    std::vector<std::string> reads;
    for (int first = 0; first < kFiles; first += kPerRead) {
        std::string bytes;
        for (int i = first; i < first + kPerRead; ++i) {
            inotify_event header{};
            header.wd = 1;
            header.mask = IN_MODIFY;
            header.len = 16;
            char name[16] = {};
            std::snprintf(name, sizeof(name), "app-%06d.log", i % kFiles);
            bytes.append(reinterpret_cast<const char*>(&header), sizeof(header));
            bytes.append(name, sizeof(name));
        }
        reads.push_back(std::move(bytes));
    }
    std::vector<char> other(8 << 20, 1);
    std::vector<Event*> events;
    size_t walked = 0;
    size_t made = 0;
    size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string& bytes = reads[next++ % reads.size()];
        if (write(writeEnd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            state.SkipWithError("write");
            break;
        }
        for (size_t i = 0; i < other.size(); i += 64) {
            other[i] = static_cast<char>(other[i] + 1);
        }
        benchmark::ClobberMemory();
        state.ResumeTiming();
        listener.ReadEvents(events);
        state.PauseTiming();
        walked += kPerRead;
        made += events.size();
        for (Event* event : events) {
            delete event;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(walked));
    state.counters["events_per_read"] = state.iterations() == 0 ? 0.0 : static_cast<double>(made) / state.iterations();
    close(writeEnd);
}
BENCHMARK(BM_ReadEventsMostlyQueued)->Unit(benchmark::kMicrosecond);

// Figure: one periodic walk of 10000 held events of which none is due.
void BM_GetTimeoutEventNoneDue(benchmark::State& state) {
    SetFileServerClockForTest([] { return kNow * 1000000; });
    BlockedEventManager manager;
    for (int i = 0; i < 10000; ++i) {
        const Event event("/var/log/app", "file-" + std::to_string(i) + ".log", EVENT_MODIFY, 1);
        manager.UpdateBlockEvent(i % 100, "config", event, DevInode(2049, static_cast<uint64_t>(i + 1)), kNow);
    }
    std::vector<Event*> events;
    for (auto _ : state) {
        manager.GetTimeoutEvent(events, kNow);
        benchmark::DoNotOptimize(events.data());
    }
    if (!events.empty()) {
        state.SkipWithError("an event was due");
    }
    SetFileServerClockForTest(nullptr);
}
BENCHMARK(BM_GetTimeoutEventNoneDue)->Unit(benchmark::kMicrosecond);

// Figure: one GetFeedbackEvent after 100 of 10000 queues fed back, each holding one of
// the 10000 events; the released events are held again outside the timing.
void BM_GetFeedbackEvent(benchmark::State& state) {
    SetFileServerClockForTest([] { return kNow * 1000000; });
    BlockedEventManager manager;
    std::vector<Event> templates;
    for (int i = 0; i < 10000; ++i) {
        templates.emplace_back("/var/log/app", "file-" + std::to_string(i) + ".log", EVENT_MODIFY, 1);
        manager.UpdateBlockEvent(i, "config", templates.back(), DevInode(2049, static_cast<uint64_t>(i + 1)), kNow);
    }
    std::vector<Event*> events;
    size_t released = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (Event* event : events) {
            delete event;
        }
        events.clear();
        for (int i = 0; i < 10000; i += 100) {
            manager.UpdateBlockEvent(i, "config", templates[i], DevInode(2049, static_cast<uint64_t>(i + 1)), kNow);
            manager.Feedback(i);
        }
        state.ResumeTiming();
        manager.GetFeedbackEvent(events);
        released += events.size();
    }
    if (released != 100 * static_cast<size_t>(state.iterations())) {
        state.SkipWithError("wrong release count");
    }
    for (Event* event : events) {
        delete event;
    }
    SetFileServerClockForTest(nullptr);
}
BENCHMARK(BM_GetFeedbackEvent)->Unit(benchmark::kMicrosecond);

// Figure: handing 10000 queued events to the consumer in one pop.
void BM_PopAllEvents(benchmark::State& state) {
    EventQueue queue;
    std::vector<Event*> events;
    for (int i = 0; i < 10000; ++i) {
        events.push_back(new Event("/var/log/app", "file-" + std::to_string(i) + ".log", EVENT_MODIFY, -1));
    }
    for (auto _ : state) {
        state.PauseTiming();
        queue.PushEvent(events);
        events.clear();
        state.ResumeTiming();
        queue.PopAllEvents(events);
        benchmark::DoNotOptimize(events.data());
    }
    if (events.size() != 10000) {
        state.SkipWithError("events lost");
    }
    for (Event* event : events) {
        delete event;
    }
}
BENCHMARK(BM_PopAllEvents)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace ferrow
