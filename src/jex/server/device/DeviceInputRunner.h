// The process-wide reader of character devices behind the "input_device" inputs. Each
// registered device keeps one open non-blocking descriptor for the life of the process;
// while the runner is started every enabled device has a reader thread that, about once
// a second, waits for the device to become readable, drains it into one block and
// pushes one group holding one raw event (the bytes, back to back) into the enabling
// pipeline's process queue. A quiet device keeps its reader asleep in poll until data,
// a disabling or the stop wakes it. Record framing is left to the pipeline's processors.
#pragma once

#include <gflags/gflags_declare.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "collection_pipeline/queue/QueueKey.h"
#include "common/FileHandle.h"
#include "common/WallClock.h"
#include "runner/InputRunner.h"

DECLARE_int32(device_input_thread_num);
DECLARE_int32(device_input_read_buffer_size);

namespace ferrow {

struct LogBuffer;
class PipelineEventGroup;
class PipelineServices;

// One device: its descriptor (closed when the reader goes) and what the enabling input
// set. The enabled flag, queue key and input index are written by the
// pipeline-management thread and read by the reader thread.
class DeviceFileReader {
public:
    // read(2) or a test's stand-in: (descriptor, buffer, count) → read's result.
    using ReadFunction = std::function<ssize_t(int, void*, size_t)>;

    explicit DeviceFileReader(std::string path, ReadFunction read = nullptr);
    ~DeviceFileReader();
    DeviceFileReader(const DeviceFileReader&) = delete;
    DeviceFileReader& operator=(const DeviceFileReader&) = delete;

    // The open descriptor; else stats and opens the path read-only and non-blocking.
    // -1 for an empty path or a failed stat, otherwise open's result.
    int Open();
    // lseek(fd, 0, whence); -1 when not open.
    int64_t Seek(int whence);
    ssize_t Read(void* buffer, size_t count);
    // Waits for the device to become readable or for Wake: POLLERR (8) when not open,
    // -1 when poll fails, 1 when the device is readable, 0 when woken without it. No
    // time-out: a quiet device costs no wake-up (1 s when the wake descriptor could not
    // be made).
    int Poll();
    // Ends a Poll in progress, or the next one; from any thread.
    void Wake();
    // -1 when not open, else close's result; the descriptor is -1 afterwards.
    int Close();

    int GetFd() const { return mFd; }
    const std::string& GetPath() const { return mPath; }
    const PathStatInfo& GetStatInfo() const { return mStatInfo; }

    // The configuration of the last enabling pipeline, for the discard alarm; kept
    // when Stop clears the queue key.
    void SetConfigName(const std::string& name);
    std::string GetConfigName() const;

    std::atomic<uint64_t> mInputIndex{0};
    std::atomic<bool> mEnabled{false};
    std::atomic<QueueKey> mQueueKey{-1};

private:
    mutable std::mutex mConfigMutex;
    std::string mConfigName;
    int mFd = -1;
    // An eventfd that Wake signals; -1 when it could not be made.
    int mWakeFd = -1;
    std::string mPath;
    PathStatInfo mStatInfo;
    ReadFunction mRead;
};

struct DeviceFileEntry {
    // The reader thread; empty until scheduled and after a stop that saw it end.
    std::future<void> mTask;
    std::shared_ptr<DeviceFileReader> mReader;
};

class DeviceInputRunner : public InputRunner {
public:
    // Starts `body` on a thread of its own; the default is std::async, which throws
    // std::system_error when no thread can be made.
    using ThreadLauncher = std::function<std::future<void>(std::function<void()>)>;
    // Waits for a reader thread at Stop; true when it ended in time (default: 3 s).
    using StopWait = std::function<bool(std::future<void>&)>;

    static DeviceInputRunner* GetInstance();

    // The agent uses GetInstance; tests make runners of their own. Each enters the
    // pipeline manager's runner list for its lifetime. A reader is named after its
    // queue's key in `services` (null: the agent's).
    explicit DeviceInputRunner(PipelineServices* services = nullptr);
    // Ends the reader threads and waits for them.
    ~DeviceInputRunner() override;

    // Registers a character device, opening it and skipping what it holds already.
    // False (with the reason logged) for a missing path, a non-device, a device that
    // an input has enabled, a failed open, and (silently) a new path when the table is
    // full. The same path while disabled is true and reuses the open descriptor, also
    // with a full table.
    bool AddDeviceFile(const std::string& path);
    // Enables a registered device for the queue and input index; false when unknown.
    bool StartDeviceFile(const std::string& path, QueueKey key, uint64_t inputIndex);
    // Disables the device; its thread idles and its descriptor stays open. Always true.
    bool StopDeviceFile(const std::string& path);

    void Init() override;
    // Sets every queue key to -1 and waits for each reader thread; one that does not
    // end in time keeps its handle ("forced to stopped").
    void Stop() override;
    bool HasRegisteredPlugins() const override;

    // Reads one batch into the buffer's arena; the number of bytes read, 0 when none
    // (and always for a read-buffer flag of 1025 or less, before anything is reserved).
    int ReadDeviceFile(DeviceFileReader& reader, LogBuffer& buffer) const;
    // One group on the buffer's arena with one raw event holding the buffer's text.
    PipelineEventGroup GenerateEventGroup(LogBuffer& buffer) const;

    // Seams, set before Init: the pause that begins every pass (by default one second
    // that Stop cuts short; a test's sleeper is called once per pass), the time of each
    // group, the thread start, the wait at Stop and the read of readers registered
    // afterwards. Empty restores the default.
    void SetSleeper(Sleeper sleeper);
    void SetClock(WallClock clock);
    void SetThreadLauncher(ThreadLauncher launcher);
    void SetStopWait(StopWait wait);
    void SetReadFunction(DeviceFileReader::ReadFunction read);

private:
    struct HeldGroup;

    void Schedule(const std::shared_ptr<DeviceFileReader>& reader);
    void Run(std::shared_ptr<DeviceFileReader> reader);
    // The pause at the start of a pass; leaves early once the runner stops.
    void Pause() const;
    // Clears the running flag and wakes the paused and polling readers; false when it
    // was clear.
    bool ClearRunning();
    // Offers the group up to ten times under the reader's current key and index.
    bool Offer(DeviceFileReader& reader, HeldGroup& held) const;
    void Discard(const DeviceFileReader& reader, HeldGroup& held) const;

    PipelineServices& mServices;
    std::unordered_map<std::string, DeviceFileEntry> mTable;
    std::atomic<bool> mRunning{false};
    // Empty: the default pause, a wait on mPauseChanged, one wake-up a pass.
    Sleeper mSleeper;
    mutable std::mutex mPauseMutex;
    mutable std::condition_variable mPauseChanged;
    WallClock mClock = &SystemClockNow;
    ThreadLauncher mLauncher;
    StopWait mStopWait;
    DeviceFileReader::ReadFunction mRead;
};

} // namespace ferrow
