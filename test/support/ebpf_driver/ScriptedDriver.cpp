// The scripted eBPF driver library (see ScriptedDriverControl.h): the nine entry points
// of a driver and the control symbol, over a process-wide state that records calls and
// delivers scripted batches on threads of its own. It reads no kernel data. Built with
// QUENLO_SCRIPTED_DRIVER_WITHOUT_CONN_ROLE it lacks "ebpf_update_conn_role", so that
// the agent's refusal of an incomplete library can be shown.
#include <dlfcn.h>
#include <fcntl.h>
#include <json/json.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "test/support/ebpf_driver/ScriptedDriverControl.h"
#include "test/support/ebpf_driver/ScriptedDriverLog.h"

// Plays back scripted or generated telemetry through the callbacks its caller binds. The exported
// entry points forward to one shared Driver with a slot per plug-in type: "init" copies the
// configuration into the slot and starts its delivery thread. Feed lines are parsed into payloads
// that queue in the slot; DeliveryLoop takes them out, or makes its own from the Generator, and
// Dispatch picks the callback by payload type. One mutex guards the slots, one condition variable
// announces changes, and the lock is released while callbacks run and while threads are joined.
// "update" succeeds only for a type that "init" has started.
#define QUENLO_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

QUENLO_DRIVER_EXPORT int init(holvet::eBPFConfig* config);
QUENLO_DRIVER_EXPORT int update(holvet::eBPFConfig* config);
QUENLO_DRIVER_EXPORT int suspend(holvet::eBPFConfig* config);
QUENLO_DRIVER_EXPORT void deinit();
QUENLO_DRIVER_EXPORT int removep(holvet::eBPFConfig* config);
// Never called by the agent; only their offsets travel in the record. Their bodies
// differ, so the compiler cannot fold them into one address.
QUENLO_DRIVER_EXPORT __attribute__((noinline)) int ebpf_cleanup_dog(void* arg);
QUENLO_DRIVER_EXPORT __attribute__((noinline)) int ebpf_update_conn_addr(void* arg);
QUENLO_DRIVER_EXPORT __attribute__((noinline)) int ebpf_disable_process(void* arg);
#ifndef QUENLO_SCRIPTED_DRIVER_WITHOUT_CONN_ROLE
QUENLO_DRIVER_EXPORT __attribute__((noinline)) int ebpf_update_conn_role(void* arg);
#endif

namespace ferrow::test {
namespace {

using holvet::PluginType;
using Clock = std::chrono::steady_clock;

// The kernel's thread id, the number /proc/self/task uses, rather than the opaque pthread handle.
pid_t CurrentTid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// Subtracts the load base dladdr reports from the function's address, so the result does not
// depend on where the library was mapped: base 0x7f0000000000 and address 0x7f0000001230 give
// 0x1230. Yields -1 for null or an address dladdr cannot place.
int64_t OwnOffset(const void* function) {
    Dl_info info{};
    if (function == nullptr || dladdr(function, &info) == 0) {
        return -1;
    }
    return static_cast<int64_t>(reinterpret_cast<uintptr_t>(function) - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

// Guards the indexing of mSlots, which has kPluginTypeSlots elements; a number cast from JSON or
// from a caller's enum must pass here first.
bool ValidType(int32_t type) {
    return type >= 0 && type < holvet::kPluginTypeSlots;
}

// ---- Feed lines ------------------------------------------------------------------

holvet::TagList ReadTagList(const Json::Value& tags) {
    // Keeps the order and any repeated keys of the JSON array. A pair with one element, such as
    // ["k"], gives an empty value, because jsoncpp reads a missing element as null and null as "".
    holvet::TagList out;
    for (const Json::Value& pair : tags) {
        out.emplace_back(pair[0].asString(), pair[1].asString());
    }
    return out;
}

holvet::TagMap ReadTagMap(const Json::Value& tags) {
    holvet::TagMap out;
    for (const std::string& key : tags.getMemberNames()) {
        out[key] = tags[key].asString();
    }
    return out;
}

// Builds the whole payload before anything is queued. Absent members read as null, which gives an
// empty list, an empty string or 0, so a line needs to name only what its test looks at.
EventBatches ReadEventBatches(const Json::Value& line) {
    EventBatches out;
    for (const Json::Value& in : line["batches"]) {
        auto batch = std::make_unique<holvet::ApplicationBatchEvent>();
        batch->mTags = ReadTagList(in["tags"]);
        for (const Json::Value& event : in["events"]) {
            if (event.isNull()) {
                // A JSON null becomes a null pointer at the same position, so a test can hand the
                // callback a batch with a hole in it.
                batch->mEvents.emplace_back();
                continue;
            }
            auto made = std::make_unique<holvet::ApplicationEvent>();
            made->mTags = ReadTagList(event["tags"]);
            // A negative time makes asUInt64 throw, and Feed then refuses the whole line.
            made->mTimestampNs = event["time"].asUInt64();
            batch->mEvents.push_back(std::move(made));
        }
        out.batches.push_back(std::move(batch));
    }
    return out;
}

SpanBatches ReadSpanBatches(const Json::Value& line) {
    SpanBatches out;
    for (const Json::Value& in : line["batches"]) {
        auto batch = std::make_unique<holvet::ApplicationBatchSpan>();
        for (const Json::Value& span : in["spans"]) {
            if (span.isNull()) {
                batch->mSpans.emplace_back();
                continue;
            }
            auto made = std::make_unique<holvet::ApplicationSpan>();
            // Span tags come from a JSON object, whereas event tags come from an array of pairs;
            // the two forms are not interchangeable.
            made->mTags = ReadTagMap(span["tags"]);
            made->mTraceId = span["trace_id"].asString();
            made->mSpanId = span["span_id"].asString();
            made->mSpanName = span["name"].asString();
            made->mSpanKind = span["kind"].asInt();
            made->mStartTimeNs = span["start"].asUInt64();
            made->mEndTimeNs = span["end"].asUInt64();
            batch->mSpans.push_back(std::move(made));
        }
        out.batches.push_back(std::move(batch));
    }
    return out;
}

MeasureBatches ReadMeasureBatches(const Json::Value& line) {
    MeasureBatches out;
    // One timestamp serves the whole payload and reaches the callback as its second argument.
    out.timestamp = line["timestamp"].asUInt64();
    for (const Json::Value& in : line["batches"]) {
        auto batch = std::make_unique<holvet::ApplicationBatchMeasure>();
        for (const Json::Value& measure : in["measures"]) {
            if (measure.isNull()) {
                batch->mMeasures.emplace_back();
                continue;
            }
            auto made = std::make_unique<holvet::ApplicationMeasure>();
            made->mTags = ReadTagMap(measure["tags"]);
            made->mMeasureType = measure["type"].asInt();
            // The value object is made for every measure that is not null, so a missing
            // "request_count" arrives as a value of 0 and not as a null mValue.
            made->mValue = std::make_unique<holvet::ApplicationMeasureValue>();
            made->mValue->mRequestCount = measure["request_count"].asUInt64();
            batch->mMeasures.push_back(std::move(made));
        }
        out.batches.push_back(std::move(batch));
    }
    return out;
}

SecurityEvents ReadSecurityEvents(const Json::Value& line) {
    SecurityEvents out;
    for (const Json::Value& event : line["events"]) {
        if (event.isNull()) {
            out.events.emplace_back();
            continue;
        }
        auto made = std::make_unique<holvet::AbstractSecurityEvent>();
        made->mTags = ReadTagList(event["tags"]);
        // Signed here, unlike the event and span times, so -1 is accepted.
        made->mTimestampNs = event["time"].asInt64();
        out.events.push_back(std::move(made));
    }
    return out;
}

StatisticsEntries ReadStatistics(const Json::Value& line) {
    StatisticsEntries out;
    for (const Json::Value& in : line["entries"]) {
        holvet::eBPFStatistics entry;
        entry.mPluginType = static_cast<PluginType>(in["type"].asInt());
        entry.mUpdated = in["updated"].asBool();
        entry.mLossKernelEventsTotal = in["lost"].asUInt64();
        entry.mRecvKernelEventsTotal = in["received"].asUInt64();
        entry.mPushLogsTotal = in["logs"].asUInt64();
        entry.mPushMetricsTotal = in["metrics"].asUInt64();
        entry.mPushSpansTotal = in["spans"].asUInt64();
        entry.mProcessCacheEntitiesNum = in["cache_entries"].asUInt64();
        entry.mProcessCacheMissTotal = in["cache_misses"].asUInt64();
        // mNetwork is assigned only when the member is present; otherwise the entry keeps its
        // default.
        if (in.isMember("network")) {
            const Json::Value& network = in["network"];
            // The initialisers are positional: their order must follow the declaration order of
            // NetworkObserverStatistics, whatever the JSON names say.
            entry.mNetwork = holvet::NetworkObserverStatistics{
                network["conntrackers"].asUInt64(),
                network["conn_stats"].asUInt64(),
                network["ctrl_events"].asUInt64(),
                network["data_events"].asUInt64(),
                network["parsed"].asUInt64(),
                network["failed"].asUInt64(),
                network["aggregate_keys"].asUInt64(),
            };
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}

// ---- The driver ------------------------------------------------------------------

struct Generator {
    // Batches per second; 0 or less keeps the generator idle.
    double rate = 0;
    uint32_t batchSize = 0;
    uint32_t tags = 0;
    // When the next batch is due, on the steady clock, so changes to the wall clock do not disturb
    // the pace.
    Clock::time_point next;
    // Events made so far, which numbers the tag values. A new "generate" line leaves it running;
    // "removep" sets it back to 0.
    uint64_t made = 0;
};

// The state of one plug-in type, guarded by the driver's mutex. "init" leads to kRunning,
// "suspend" from there to kSuspended, and "init" or "update" back; "removep" and "deinit" lead to
// kStopped. The thread lives on through a suspension and ends only on a stop.
struct TypeSlot {
    enum class State { kStopped, kRunning, kSuspended };
    State state = State::kStopped;
    std::deque<ScriptedBatch> waiting;
    // Both counters count batches, not events, and are not reset by "removep" or "deinit".
    uint64_t dropped = 0;
    uint64_t delivered = 0;
    // The driver's copy of the last "init" or "update" record, callbacks included.
    std::shared_ptr<const holvet::eBPFConfig> record;
    std::thread thread;
    // 0 until the thread has stored its id, which is what StartThread waits for.
    pid_t tid = 0;
    bool stop = false;
    // True while a callback may be running with the lock released; "suspend" waits for it to
    // clear.
    bool delivering = false;
    Generator generator;
};

class Driver final : public ScriptedDriverControl {
public:
    Driver() {
        // The same order as DriverCall::offsets in Record, so a test can compare the two arrays
        // directly.
        mOwnOffsets = {OwnOffset(reinterpret_cast<const void*>(&ebpf_cleanup_dog)),
                       OwnOffset(reinterpret_cast<const void*>(&ebpf_update_conn_addr)),
                       OwnOffset(reinterpret_cast<const void*>(&ebpf_disable_process)),
#ifndef QUENLO_SCRIPTED_DRIVER_WITHOUT_CONN_ROLE
                       OwnOffset(reinterpret_cast<const void*>(&ebpf_update_conn_role))
#else
                       -1
#endif
        };
    }
    // Runs when the library is unloaded or the process exits: no thread may outlive the code.
    ~Driver() { Deinit(false); }

    // Shared body of the four entry points that take a record. A null record or a type out of
    // range is refused before it is recorded; any other call is recorded even when it then fails.
    int Call(const char* entry, holvet::eBPFConfig* config) {
        if (config == nullptr || !ValidType(static_cast<int32_t>(config->mPluginType))) {
            return -1;
        }
        // Must come before the lock is taken: Append locks the same non-recursive mutex.
        Record(entry, config);
        std::unique_lock<std::mutex> lock(mMutex);
        auto result = mResults.find(entry);
        // A scripted failure returns before the slot is touched, so a type that was running goes
        // on running.
        if (result != mResults.end() && result->second != 0) {
            return result->second;
        }
        TypeSlot& slot = mSlots[static_cast<int>(config->mPluginType)];
        const std::string name(entry);
        if (name == "init" || name == "update") {
            if (name == "update" && slot.state == TypeSlot::State::kStopped) {
                return -1;
            }
            // A fresh object replaces the old one instead of changing it, so a delivery in
            // progress keeps the callbacks it started with.
            slot.record = std::make_shared<const holvet::eBPFConfig>(*config);
            slot.state = TypeSlot::State::kRunning;
            // Without this, a generator resumed after a long suspension would find its due time in
            // the past and try to catch up.
            slot.generator.next = Clock::now();
            // A resumed type still has its thread; a second one would compete for the same queue.
            if (!slot.thread.joinable()) {
                StartThread(lock, slot, static_cast<int>(config->mPluginType));
            }
            StartFeedReader(lock);
            mChanged.notify_all();
        } else if (name == "suspend") {
            // Suspending a stopped type changes nothing and still returns 0.
            if (slot.state == TypeSlot::State::kRunning) {
                slot.state = TypeSlot::State::kSuspended;
            }
            // The state is changed first, so the thread cannot begin another batch once the
            // current one ends. The wait releases the lock, which Deliver needs to finish.
            mChanged.wait(lock, [&] { return !slot.delivering; });
        } else if (name == "removep") {
            slot.dropped += slot.waiting.size();
            slot.waiting.clear();
            // Clears the rate too: after a later "init" nothing is generated until a new
            // "generate" line arrives.
            slot.generator = Generator{};
            StopThread(lock, slot);
            // Drops the slot's copy of the caller's callbacks once the thread that might be
            // calling them has been joined.
            slot.record.reset();
        }
        return 0;
    }

    // `record` is false only from the destructor, so unloading the library leaves no "deinit" in
    // the call log that nobody made.
    void Deinit(bool record) {
        if (record) {
            DriverCall call;
            call.entry = "deinit";
            Append(std::move(call));
        }
        std::unique_lock<std::mutex> lock(mMutex);
        // Unlike "removep", this leaves waiting batches and generator settings in place, so a
        // later "init" in the same loaded library carries on with them.
        for (TypeSlot& slot : mSlots) {
            StopThread(lock, slot);
            slot.record.reset();
        }
        StopFeedReader(lock);
    }

    std::vector<DriverCall> Calls() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    void ClearCalls() override {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.clear();
    }
    // A result of 0 restores normal behaviour. Entry names are not checked, and a result set for
    // "deinit" has no effect because Deinit does not look it up.
    void SetResult(const std::string& entry, int result) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mResults[entry] = result;
    }
    std::array<int64_t, 4> OwnOffsets() const override { return mOwnOffsets; }

    // Queues for a stopped or suspended type as well. With 10000 batches waiting, one more removes
    // the oldest and adds 1 to `dropped`, so the queue stays at 10000. A type out of range is
    // ignored without being counted.
    void Push(ScriptedBatch batch) override {
        const int type = static_cast<int>(batch.type);
        if (!ValidType(type)) {
            return;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        TypeSlot& slot = mSlots[type];
        if (slot.waiting.size() >= kMaxWaiting) {
            slot.waiting.pop_front();
            ++slot.dropped;
        }
        slot.waiting.push_back(std::move(batch));
        mChanged.notify_all();
    }

    bool Feed(const std::string& line) override {
        // A value of the wrong type makes the JSON library throw; the line is refused.
        try {
            return FeedLine(line);
        } catch (const std::exception&) {
            return false;
        }
    }

    size_t Waiting(PluginType type) const override {
        return Read(type, [](const TypeSlot& slot) { return slot.waiting.size(); });
    }
    uint64_t Dropped(PluginType type) const override {
        return Read(type, [](const TypeSlot& slot) { return slot.dropped; });
    }
    uint64_t Delivered(PluginType type) const override {
        return Read(type, [](const TypeSlot& slot) { return slot.delivered; });
    }

    std::vector<pid_t> StartedThreads() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStartedThreads;
    }
    // Counts threads still held in a slot or as the feed reader. StopThread moves the handle out
    // before joining, so a thread being joined is no longer counted.
    size_t LiveThreads() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t live = mFeedThread.joinable() ? 1 : 0;
        for (const TypeSlot& slot : mSlots) {
            live += slot.thread.joinable() ? 1 : 0;
        }
        return live;
    }

private:
    bool FeedLine(const std::string& line) {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value value;
        // Valid JSON that is not an object, such as [1], is refused here, before members are
        // looked up by name.
        if (!reader->parse(line.data(), line.data() + line.size(), &value, nullptr) || !value.isObject()) {
            return false;
        }
        const int32_t typeNumber = value.get("type", 0).asInt();
        if (!ValidType(typeNumber)) {
            return false;
        }
        const PluginType type = static_cast<PluginType>(typeNumber);
        const std::string kind = value["kind"].asString();
        // A generator line changes settings instead of queueing a batch, and takes the lock
        // itself. The notification wakes a delivery thread that sleeps with no deadline or with
        // the old one.
        if (kind == "generate") {
            std::lock_guard<std::mutex> lock(mMutex);
            Generator& generator = mSlots[typeNumber].generator;
            generator.rate = value["rate"].asDouble();
            generator.batchSize = value["batch_size"].asUInt();
            generator.tags = value["tags"].asUInt();
            generator.next = Clock::now();
            mChanged.notify_all();
            return true;
        }
        // Parsing runs without the lock, and Push takes it afterwards. If a reader throws, Push is
        // not reached and nothing is queued.
        ScriptedBatch batch{type, {}};
        if (kind == "event") {
            batch.payload = ReadEventBatches(value);
        } else if (kind == "span") {
            batch.payload = ReadSpanBatches(value);
        } else if (kind == "measure") {
            batch.payload = ReadMeasureBatches(value);
        } else if (kind == "security") {
            batch.payload = ReadSecurityEvents(value);
        } else if (kind == "statistics") {
            batch.payload = ReadStatistics(value);
        } else {
            return false;
        }
        Push(std::move(batch));
        return true;
    }

    // A figure of the type's slot, taken under the lock; 0 for a type out of range.
    template <typename Get>
    auto Read(PluginType type, Get get) const -> decltype(get(std::declval<const TypeSlot&>())) {
        const int index = static_cast<int>(type);
        std::lock_guard<std::mutex> lock(mMutex);
        return ValidType(index) ? get(mSlots[index]) : 0;
    }

    // Copies what tests inspect into a DriverCall, so the entry stays valid after the caller's
    // record is gone. Callbacks are noted only as bound or not.
    void Record(const char* entry, const holvet::eBPFConfig* config) {
        DriverCall call;
        call.entry = entry;
        call.pluginType = static_cast<int32_t>(config->mPluginType);
        call.operation = static_cast<int32_t>(config->mType);
        call.hostName = config->mHostName;
        call.hostIp = config->mHostIp;
        call.hostPathPrefix = config->mHostPathPrefix;
        call.settings = config->mConfig.index();
        if (config->mStatsCallback) {
            call.callbacks.insert("stats");
        }
        std::visit(
            [&](const auto& settings) {
                using Settings = std::decay_t<decltype(settings)>;
                if constexpr (std::is_same_v<Settings, holvet::NetworkObserveConfig>) {
                    call.libraryPath = settings.mLibraryPath;
                    call.libraryPathLength = settings.mLibraryPathLength;
                    call.offsets = {settings.mCleanUpDogOffset,
                                    settings.mUpdateConnAddrOffset,
                                    settings.mDisableProcessOffset,
                                    settings.mUpdateConnRoleOffset};
                    call.enableSpan = settings.mEnableSpan;
                    call.enableMetric = settings.mEnableMetric;
                    call.enableLog = settings.mEnableLog;
                    if (settings.mMeasureCallback) {
                        call.callbacks.insert("measure");
                    }
                    if (settings.mSpanCallback) {
                        call.callbacks.insert("span");
                    }
                    if (settings.mEventCallback) {
                        call.callbacks.insert("event");
                    }
                } else {
                    // Every alternative other than NetworkObserveConfig must have mOptions and
                    // mCallback; a new one without them fails to compile here.
                    call.options = settings.mOptions;
                    if (settings.mCallback) {
                        call.callbacks.insert("security");
                    }
                }
            },
            config->mConfig);
        Append(std::move(call));
    }

    // Writes the log file first, without the lock, then the list in memory. A file that cannot be
    // opened is skipped and the call still appears in Calls().
    void Append(DriverCall call) {
        if (const char* path = std::getenv("QUENLO_SCRIPTED_DRIVER_LOG"); path != nullptr && *path != '\0') {
            const std::string line = CallToLine(call);
            int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                // One write for the whole line on an O_APPEND descriptor, so each call lands at
                // the end of the file even when several processes share it.
                ssize_t written = write(fd, line.data(), line.size());
                (void)written;
                close(fd);
            }
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.push_back(std::move(call));
    }

    // Starts the slot's thread and waits until it has named itself.
    void StartThread(std::unique_lock<std::mutex>& lock, TypeSlot& slot, int type) {
        // Cleared because a slot restarted after "removep" still holds the old thread's id, which
        // would end the wait below at once.
        slot.tid = 0;
        slot.stop = false;
        slot.thread = std::thread([this, type] { DeliveryLoop(type); });
        // Releases the lock so the new thread can enter DeliveryLoop. When "init" returns,
        // StartedThreads() already lists the thread.
        mChanged.wait(lock, [&] { return slot.tid != 0; });
    }

    // Sets the slot to stopped and joins its thread, if it has one. A callback in progress runs to
    // its end first, so none is left running on return. Expects the lock held and returns with it
    // held.
    void StopThread(std::unique_lock<std::mutex>& lock, TypeSlot& slot) {
        slot.state = TypeSlot::State::kStopped;
        if (!slot.thread.joinable()) {
            return;
        }
        slot.stop = true;
        mChanged.notify_all();
        std::thread thread = std::move(slot.thread);
        // The thread needs the mutex to see `stop` and to finish Deliver; joining with the lock
        // held would deadlock.
        lock.unlock();
        thread.join();
        lock.lock();
        slot.stop = false;
    }

    // Body of a slot's thread. It holds the lock except while waiting or inside Deliver, and
    // checks `stop` and the state again after each. Queued batches go before generated ones, so a
    // generator does not delay scripted data.
    void DeliveryLoop(int type) {
        std::unique_lock<std::mutex> lock(mMutex);
        TypeSlot& slot = mSlots[type];
        slot.tid = CurrentTid();
        mStartedThreads.push_back(slot.tid);
        mChanged.notify_all();
        while (!slot.stop) {
            if (slot.state == TypeSlot::State::kRunning && !slot.waiting.empty()) {
                ScriptedBatch batch = std::move(slot.waiting.front());
                slot.waiting.pop_front();
                Deliver(lock, slot, batch);
                continue;
            }
            if (slot.state == TypeSlot::State::kRunning && slot.generator.rate > 0) {
                const Clock::time_point now = Clock::now();
                if (now < slot.generator.next) {
                    // Any change wakes this early, so the loop starts again from the top instead
                    // of assuming the batch is due.
                    mChanged.wait_until(lock, slot.generator.next);
                    continue;
                }
                // A rate of 100 gives a period of 10 ms.
                const auto period = std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(1.0 / slot.generator.rate));
                // Falling far behind restarts the pace instead of sending a burst.
                slot.generator.next = std::max(slot.generator.next + period, now - std::chrono::seconds(1));
                ScriptedBatch batch = Generate(static_cast<PluginType>(type), slot.generator);
                Deliver(lock, slot, batch);
                continue;
            }
            mChanged.wait(lock);
        }
    }

    // Called with the lock held, since it advances generator.made. All events of a batch share one
    // wall-clock time, while each gets its own sequence number.
    static ScriptedBatch Generate(PluginType type, Generator& generator) {
        const uint64_t now = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        auto tags = [&](uint64_t sequence) {
            holvet::TagList list;
            list.reserve(generator.tags);
            for (uint32_t i = 0; i < generator.tags; ++i) {
                // With two tags, the third event made (sequence 2) carries key0=value2 and
                // key1=value2.
                list.emplace_back("key" + std::to_string(i), "value" + std::to_string(sequence));
            }
            return list;
        };
        ScriptedBatch batch{type, {}};
        if (type == PluginType::NETWORK_OBSERVE) {
            auto made = std::make_unique<holvet::ApplicationBatchEvent>();
            for (uint32_t i = 0; i < generator.batchSize; ++i) {
                auto event = std::make_unique<holvet::ApplicationEvent>();
                event->mTags = tags(generator.made++);
                event->mTimestampNs = now;
                made->mEvents.push_back(std::move(event));
            }
            EventBatches events;
            events.batches.push_back(std::move(made));
            batch.payload = std::move(events);
        } else {
            SecurityEvents events;
            for (uint32_t i = 0; i < generator.batchSize; ++i) {
                auto event = std::make_unique<holvet::AbstractSecurityEvent>();
                event->mTags = tags(generator.made++);
                event->mTimestampNs = static_cast<int64_t>(now);
                events.events.push_back(std::move(event));
            }
            batch.payload = std::move(events);
        }
        return batch;
    }

    // Calls the record's callback for the batch outside the lock.
    void Deliver(std::unique_lock<std::mutex>& lock, TypeSlot& slot, ScriptedBatch& batch) {
        // This shared copy keeps the callbacks alive while the lock is released, even if "update"
        // replaces slot.record meanwhile.
        std::shared_ptr<const holvet::eBPFConfig> record = slot.record;
        slot.delivering = true;
        lock.unlock();
        const bool delivered = record != nullptr && Dispatch(*record, batch);
        // Destroys what the callback left of the payload before `delivering` is cleared, so
        // "suspend" does not return while those objects still exist.
        batch = ScriptedBatch{};
        lock.lock();
        slot.delivering = false;
        // Each batch taken for delivery is counted once, after the attempt; a missing callback
        // counts as dropped.
        ++(delivered ? slot.delivered : slot.dropped);
        mChanged.notify_all();
    }

    // Returns whether a matching callback was bound. The comma expressions yield true once the
    // callback has run, whatever it returned. The payload is passed as non-const, so a callback
    // may move elements out if its signature allows it.
    static bool Dispatch(const holvet::eBPFConfig& record, ScriptedBatch& batch) {
        // Null when the record holds security settings; event, span and measure batches are then
        // dropped.
        const auto* observe = std::get_if<holvet::NetworkObserveConfig>(&record.mConfig);
        return std::visit(
            [&](auto& payload) -> bool {
                using Payload = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<Payload, StatisticsEntries>) {
                    return record.mStatsCallback && (record.mStatsCallback(payload.entries), true);
                } else if constexpr (std::is_same_v<Payload, EventBatches>) {
                    return observe && observe->mEventCallback && (observe->mEventCallback(payload.batches), true);
                } else if constexpr (std::is_same_v<Payload, SpanBatches>) {
                    return observe && observe->mSpanCallback && (observe->mSpanCallback(payload.batches), true);
                } else if constexpr (std::is_same_v<Payload, MeasureBatches>) {
                    return observe && observe->mMeasureCallback
                        && (observe->mMeasureCallback(payload.batches, payload.timestamp), true);
                } else {
                    return std::visit(
                        [&](const auto& settings) -> bool {
                            using Settings = std::decay_t<decltype(settings)>;
                            if constexpr (std::is_same_v<Settings, holvet::NetworkObserveConfig>) {
                                // Security events have no callback in NetworkObserveConfig, so
                                // they count as dropped.
                                return false;
                            } else {
                                return settings.mCallback && (settings.mCallback(payload.events), true);
                            }
                        },
                        record.mConfig);
                }
            },
            batch.payload);
    }

    // The FIFO stays open for reading and writing, so that a writer closing it is no
    // end of the feed; a pipe wakes the reader for its stop.
    void StartFeedReader(std::unique_lock<std::mutex>& lock) {
        const char* path = std::getenv("QUENLO_SCRIPTED_DRIVER_FEED");
        // One reader serves every type, so later "init" and "update" calls find it running and
        // return here. Without the variable, batches come only through the control.
        if (mFeedThread.joinable() || path == nullptr || *path == '\0') {
            return;
        }
        // Non-blocking, so a read that finds no data returns to poll, where a stop can still be
        // seen. A failure to open is reported on stderr but does not fail "init".
        int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "scripted eBPF driver: cannot open feed %s\n", path);
            return;
        }
        if (pipe2(mFeedStop, O_CLOEXEC) != 0) {
            close(fd);
            return;
        }
        mFeedTid = 0;
        // The thread takes over `fd` and closes it when FeedLoop ends; the stop pipe stays with
        // the driver.
        mFeedThread = std::thread([this, fd] { FeedLoop(fd); });
        mChanged.wait(lock, [&] { return mFeedTid != 0; });
    }

    void StopFeedReader(std::unique_lock<std::mutex>& lock) {
        if (!mFeedThread.joinable()) {
            return;
        }
        char byte = 0;
        ssize_t written = write(mFeedStop[1], &byte, 1);
        (void)written;
        std::thread thread = std::move(mFeedThread);
        // FeedLoop may be inside Feed, which needs the mutex, so the join happens with the lock
        // released.
        lock.unlock();
        thread.join();
        lock.lock();
        // Closed only after the join, because the reader polls this end until it leaves its loop.
        close(mFeedStop[0]);
        close(mFeedStop[1]);
    }

    void FeedLoop(int fd) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mFeedTid = CurrentTid();
            mStartedThreads.push_back(mFeedTid);
            mChanged.notify_all();
        }
        std::string pending;
        char buffer[4096];
        while (true) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {mFeedStop[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            // Checked before the feed, so a stop wins over unread data. The byte is not read,
            // since the loop ends here.
            if (fds[1].revents != 0) {
                break;
            }
            ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got <= 0) {
                continue;
            }
            pending.append(buffer, static_cast<size_t>(got));
            size_t start = 0;
            // Handles each complete line and keeps the rest for the next read: "a\nbc" feeds "a"
            // and leaves "bc" pending. Lines longer than the buffer are therefore joined over
            // several reads, and a tail without a newline is discarded at the stop.
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string line = pending.substr(start, end - start);
                if (!line.empty() && !Feed(line)) {
                    std::fprintf(stderr, "scripted eBPF driver: bad feed line: %s\n", line.c_str());
                }
            }
            pending.erase(0, start);
        }
        close(fd);
    }

    // Not recursive: Push, Append and the getters lock it themselves and must not be called with
    // it held.
    mutable std::mutex mMutex;
    // Shared by different waits (thread start, new work, end of a delivery), which is why
    // notifications use notify_all and each waiter checks its own condition.
    std::condition_variable mChanged;
    std::vector<DriverCall> mCalls;
    std::map<std::string, int> mResults;
    std::array<int64_t, 4> mOwnOffsets{};
    TypeSlot mSlots[holvet::kPluginTypeSlots];
    std::vector<pid_t> mStartedThreads;
    std::thread mFeedThread;
    pid_t mFeedTid = 0;
    int mFeedStop[2] = {-1, -1};
};

// Built on first use, which C++ makes thread-safe, so the entry points and the control symbol
// reach the same state whichever is called first.
Driver& TheDriver() {
    static Driver sDriver;
    return sDriver;
}

} // namespace
} // namespace ferrow::test

// The string passed on selects the behaviour in Call and is also the key for SetResult and the
// name in the call log, so it must match in all three.
int init(holvet::eBPFConfig* config) {
    return ferrow::test::TheDriver().Call("init", config);
}

int update(holvet::eBPFConfig* config) {
    return ferrow::test::TheDriver().Call("update", config);
}

int suspend(holvet::eBPFConfig* config) {
    return ferrow::test::TheDriver().Call("suspend", config);
}

int removep(holvet::eBPFConfig* config) {
    return ferrow::test::TheDriver().Call("removep", config);
}

void deinit() {
    ferrow::test::TheDriver().Deinit(true);
}

int ebpf_cleanup_dog(void* arg) {
    return arg == nullptr ? 5 : -5;
}

int ebpf_update_conn_addr(void* arg) {
    return arg == nullptr ? 6 : -6;
}

int ebpf_disable_process(void* arg) {
    return arg == nullptr ? 7 : -7;
}

#ifndef QUENLO_SCRIPTED_DRIVER_WITHOUT_CONN_ROLE
int ebpf_update_conn_role(void* arg) {
    return arg == nullptr ? 8 : -8;
}
#endif

// The pointer is valid only while the library stays loaded. The caller does not own it, and the
// interface's protected destructor prevents deleting it.
ferrow::test::ScriptedDriverControl* quenlo_scripted_driver_control() {
    return &ferrow::test::TheDriver();
}
