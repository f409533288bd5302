/*
 * Reads character devices, each on a thread of its own, and pushes what one pass reads as a group
 * with a single raw event to the processing queue. A device is registered by AddDeviceFile, given
 * its queue by StartDeviceFile and read once Init has started its thread; Stop ends the threads
 * but keeps the entries. Run repeats pause, offer of a held group, poll, read and offer, so a
 * refused group holds back further reading. Control calls reach a reader through atomics, the
 * pause's condition variable and a wake descriptor. They use the device table without a lock and
 * so must not overlap, while Run never touches it.
 */
#include "jex/server/device/DeviceInputRunner.h"

#include <fcntl.h>
#include <gflags/gflags.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "app_config/AppConfig.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/ProcessingIntake.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "common/ThreadEnd.h"
#include "common/TimeUtil.h"
#include "file_server/reader/LogBuffer.h"
#include "logger/Logger.h"
#include "models/PipelineEventGroup.h"
#include "models/RawEvent.h"
#include "monitor/AlarmManager.h"

// Limits how many devices can be registered, and so the number of reader threads, as each device
// has one.
DEFINE_int32(device_input_thread_num, 3, "device input thread num");
DEFINE_int32(device_input_read_buffer_size, 2097152, "device input read buf size");

namespace ferrow {

namespace {

// Each pass of a reader begins with this pause, so a device yields about one group a second at
// most.
constexpr std::chrono::seconds kPause(1);
// Only without a wake descriptor, which the stop could not reach a poll through.
constexpr int kPollTimeoutMs = 1000;
// Applies to each thread in turn, not to the whole stop: three stuck readers can hold it up for
// nine seconds.
constexpr std::chrono::seconds kStopTimeout(3);
constexpr int kOffersPerPass = 10;
// Room each read leaves for the device's next record.
constexpr int64_t kMinReadRoom = 1025;

ssize_t SystemRead(int fd, void* buffer, size_t count) {
    return ::read(fd, buffer, count);
}

// The future of std::async waits for its thread when it is destroyed or overwritten, so a future
// whose thread still runs must not be dropped casually.
std::future<void> AsyncLaunch(std::function<void()> body) {
    return std::async(std::launch::async, std::move(body));
}

bool WaitThreeSeconds(std::future<void>& task) {
    return WaitForThreadEnd(task, kStopTimeout);
}

// The future must be valid; callers test that first.
bool HasEnded(const std::future<void>& task) {
    return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

} // namespace

// The wake descriptor is non-blocking, so neither waking nor draining can hang a thread. If it
// cannot be created it stays negative, and Poll falls back to a timeout.
DeviceFileReader::DeviceFileReader(std::string path, ReadFunction read)
    : mWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      mPath(std::move(path)),
      mRead(read ? std::move(read) : ReadFunction(&SystemRead)) {
}

DeviceFileReader::~DeviceFileReader() {
    Close();
    if (mWakeFd >= 0) {
        ::close(mWakeFd);
    }
}

// May be called again: an open device keeps its descriptor. An empty path, a failed stat and a
// failed open all give a negative result.
int DeviceFileReader::Open() {
    if (mFd >= 0) {
        return mFd;
    }
    if (mPath.empty()) {
        return -1;
    }
    PathStatInfo info;
    if (!PathStatInfo::Stat(mPath, info)) {
        return -1;
    }
    mStatInfo = info;
    // O_NONBLOCK lets the read loop end: once the device is drained, read fails instead of waiting
    // for the next record.
    mFd = ::open(mPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return mFd;
}

int64_t DeviceFileReader::Seek(int whence) {
    if (mFd < 0) {
        return -1;
    }
    return ::lseek(mFd, 0, whence);
}

ssize_t DeviceFileReader::Read(void* buffer, size_t count) {
    return mRead(mFd, buffer, count);
}

// Gives 1 when the device should be read, 0 after a wake-up or a timeout, a negative value when
// poll fails, and POLLERR when the device is not open.
int DeviceFileReader::Poll() {
    if (mFd < 0) {
        return POLLERR;
    }
    pollfd entries[2] = {{mFd, POLLIN, 0}, {mWakeFd, POLLIN, 0}};
    const bool wakeable = mWakeFd >= 0;
    // With a wake descriptor the wait has no limit, so anything that changes a flag the reader
    // must notice has to call Wake as well.
    const int result = ::poll(entries, wakeable ? 2 : 1, wakeable ? -1 : kPollTimeoutMs);
    if (result <= 0) {
        return result;
    }
    if (wakeable && entries[1].revents != 0) {
        uint64_t count = 0;
        // Resets the count; a wake-up after this read ends the next poll.
        [[maybe_unused]] const ssize_t drained = ::read(mWakeFd, &count, sizeof(count));
    }
    // A hang-up or an error of the device counts as readable: the read finds out.
    return entries[0].revents != 0 ? 1 : 0;
}

// The count stays in the descriptor until Poll drains it. A wake-up sent before the reader gets to
// poll is therefore not lost: that poll returns at once. Several wake-ups add up and are cleared
// by one read.
void DeviceFileReader::Wake() {
    if (mWakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(mWakeFd, &one, sizeof(one));
    }
}

// Locked because StartDeviceFile may set the name while the reader thread copies it for a discard
// message.
void DeviceFileReader::SetConfigName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    mConfigName = name;
}

std::string DeviceFileReader::GetConfigName() const {
    std::lock_guard<std::mutex> lock(mConfigMutex);
    return mConfigName;
}

int DeviceFileReader::Close() {
    if (mFd < 0) {
        return -1;
    }
    const int result = ::close(mFd);
    // Cleared even if close failed, so that a second call cannot close a descriptor number that
    // has since been given to something else.
    mFd = -1;
    return result;
}

// A group the process queue refused, kept until it is accepted or the reader gives up.
struct DeviceInputRunner::HeldGroup {
    std::optional<PipelineEventGroup> group;
    // Used for messages only, and meaningful only while a group is held.
    size_t bytes = 0;
};

DeviceInputRunner* DeviceInputRunner::GetInstance() {
    static DeviceInputRunner sInstance;
    return &sInstance;
}

DeviceInputRunner::DeviceInputRunner(PipelineServices* services)
    : mServices(services != nullptr ? *services : PipelineServices::Agent()),
      mLauncher(&AsyncLaunch),
      mStopWait(&WaitThreeSeconds),
      mRead(&SystemRead) {
}

DeviceInputRunner::~DeviceInputRunner() {
    // Must come before the table is destroyed: the futures wait for their threads, which loop
    // until they see the flag cleared.
    ClearRunning();
    // The table's futures wait for their threads as they go.
}

// True means the caller may go on to StartDeviceFile: the device was newly opened, or was known
// and is not in use. False covers a full table, a path that is not a character device, a failed
// open and a device that is still enabled. With a limit of 3 and three known devices, a fourth
// path is refused while the three still pass.
bool DeviceInputRunner::AddDeviceFile(const std::string& path) {
    // A full table refuses new devices only: entries stay for the life of the process,
    // and a pipeline built again on a registered device must get it back.
    if (static_cast<int64_t>(mTable.size()) >= FLAGS_device_input_thread_num && mTable.count(path) == 0) {
        return false;
    }
    PathStatInfo info;
    if (!PathStatInfo::Stat(path, info)) {
        LOG_INFO(sLogger, (path.c_str(), "stat fail"));
        return false;
    }
    if (!info.IsCharDevice()) {
        LOG_INFO(sLogger, (path.c_str(), "is not char dev"));
        return false;
    }
    if (auto it = mTable.find(path); it != mTable.end()) {
        LOG_INFO(sLogger, (path.c_str(), "file already add"));
        // Enabled means a pipeline is using the device, and two must not share it.
        if (it->second.mReader->mEnabled.load(std::memory_order_acquire)) {
            LOG_INFO(sLogger, (path.c_str(), "file already enable"));
            return false;
        }
        // The existing reader is reused as it is, with its descriptor still open and perhaps its
        // thread still alive.
        return true;
    }
    auto reader = std::make_shared<DeviceFileReader>(path, mRead);
    // Descriptor 0 is a valid descriptor; only a negative result is a failure.
    if (reader->Open() < 0) {
        LOG_INFO(sLogger, (path.c_str(), "open fail"));
        return false;
    }
    // Records waiting in the device are not ours to read.
    reader->Seek(SEEK_END);
    // The empty future marks a device without a thread; StartDeviceFile or Init supplies one.
    mTable.emplace(path, DeviceFileEntry{{}, std::move(reader)});
    return true;
}

// The order of the stores matters. Enabled is set last, so a reader that sees it also sees the key
// and index. The index goes in before the key and Offer loads them the other way round, so a new
// key is never paired with an older index.
bool DeviceInputRunner::StartDeviceFile(const std::string& path, QueueKey key, uint64_t inputIndex) {
    auto it = mTable.find(path);
    if (it == mTable.end()) {
        return false;
    }
    LOG_INFO(sLogger, ("StartDeviceFile", path));
    DeviceFileReader& reader = *it->second.mReader;
    reader.SetConfigName(mServices.QueueKeys().GetName(key));
    reader.mInputIndex.store(inputIndex, std::memory_order_release);
    reader.mQueueKey.store(key, std::memory_order_release);
    reader.mEnabled.exchange(true, std::memory_order_acq_rel);
    // Before Init nothing is started, as Init does it for the whole table. A thread that idled
    // while the device was disabled notices the flag on its next pass and needs no new task.
    if (mRunning.load(std::memory_order_acquire) && !it->second.mTask.valid()) {
        Schedule(it->second.mReader);
    }
    return true;
}

// Leaves the entry and its thread in place; the reader drops any held group on its next pass and
// then idles. An unknown path also counts as stopped.
bool DeviceInputRunner::StopDeviceFile(const std::string& path) {
    if (auto it = mTable.find(path); it != mTable.end()) {
        LOG_INFO(sLogger, ("StopDeviceFile", path));
        it->second.mReader->mEnabled.exchange(false, std::memory_order_acq_rel);
        // A reader asleep on its quiet device would read what comes next for nobody.
        it->second.mReader->Wake();
    }
    return true;
}

void DeviceInputRunner::Schedule(const std::shared_ptr<DeviceFileReader>& reader) {
    auto it = mTable.find(reader->GetPath());
    if (it == mTable.end()) {
        LOG_WARNING(sLogger, ("Schedule", "file not found")("file", reader->GetPath()));
        return;
    }
    if (!reader->mEnabled.load(std::memory_order_acquire)) {
        LOG_INFO(sLogger, ("Schedule", "file is remove")("file", reader->GetPath()));
        return;
    }
    LOG_INFO(sLogger, ("Schedule", "file is start")("file", reader->GetPath()));
    try {
        // The thread shares ownership of the reader but holds only a plain pointer to the runner,
        // which therefore has to outlive it.
        it->second.mTask = mLauncher([this, reader]() { Run(reader); });
    } catch (const std::exception& e) {
        // The entry stays without a task; the next Init tries again.
        LOG_ERROR(sLogger, ("Schedule", "failed to start reader thread")("file", reader->GetPath())("error", e.what()));
    }
}

void DeviceInputRunner::Init() {
    // Set before any thread is launched, because Run returns as soon as it finds the flag cleared.
    if (mRunning.exchange(true, std::memory_order_acq_rel)) {
        LOG_INFO(sLogger, ("DeviceInputRunner", "already Start"));
        return;
    }
    LOG_INFO(sLogger, ("DeviceInputRunner", "Start"));
    for (auto& [path, entry] : mTable) {
        // A thread left running by a timed-out stop that has since ended is started
        // again; one still alive carries on by itself.
        if (entry.mTask.valid() && HasEnded(entry.mTask)) {
            entry.mTask.get();
            entry.mTask = {};
        }
        if (!entry.mTask.valid()) {
            Schedule(entry.mReader);
        } else {
            LOG_INFO(sLogger, (path.c_str(), "already started"));
        }
    }
}

// A reader can be waiting in two places, the pause and the poll, and each needs its own wake-up.
// The old value tells Stop whether there is anything to wait for.
bool DeviceInputRunner::ClearRunning() {
    bool wasRunning = false;
    {
        // Under the pause's mutex: a reader about to wait sees the flag or the wake-up.
        std::lock_guard<std::mutex> lock(mPauseMutex);
        wasRunning = mRunning.exchange(false, std::memory_order_acq_rel);
    }
    mPauseChanged.notify_all();
    for (auto& [path, entry] : mTable) {
        entry.mReader->Wake();
    }
    return wasRunning;
}

void DeviceInputRunner::Stop() {
    if (!ClearRunning()) {
        LOG_INFO(sLogger, ("DeviceInputRunner", "already stop"));
        return;
    }
    LOG_INFO(sLogger, ("DeviceInputRunner", "stop"));
    for (auto& [path, entry] : mTable) {
        // Without a key Offer refuses, so a thread that outlasts the wait cannot push to the old
        // queue, even after another Init, until StartDeviceFile stores a new one.
        entry.mReader->mQueueKey.store(-1, std::memory_order_release);
        if (!entry.mTask.valid()) {
            continue;
        }
        if (mStopWait(entry.mTask)) {
            LOG_INFO(sLogger, (path.c_str(), "stopped successfully"));
            entry.mTask.get();
            entry.mTask = {};
        } else {
            // The future is kept: overwriting it would block until the thread ends, and the next
            // Init needs it to tell whether the thread is still alive.
            LOG_WARNING(sLogger, (path.c_str(), "forced to stopped"));
        }
    }
}

// Entries outlive their pipelines, so the enabled flags, not the table's size, tell whether a
// device is in use.
bool DeviceInputRunner::HasRegisteredPlugins() const {
    for (const auto& [path, entry] : mTable) {
        if (entry.mReader->mEnabled.load(std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

void DeviceInputRunner::Pause() const {
    if (mSleeper) {
        mSleeper(kPause);
        return;
    }
    // One wait, not a sleep in steps: an idle reader wakes once a pass.
    std::unique_lock<std::mutex> lock(mPauseMutex);
    // The predicate covers a stop that came just before the wait, which then returns at once, as
    // well as spurious wake-ups.
    mPauseChanged.wait_for(lock, kPause, [this] { return !mRunning.load(std::memory_order_acquire); });
}

void DeviceInputRunner::Run(std::shared_ptr<DeviceFileReader> reader) {
    const std::string& path = reader->GetPath();
    LOG_INFO(sLogger, ("DeviceInputRunner", "Run")("file", path));
    HeldGroup held;
    while (true) {
        // The only way out of the loop. Other places that notice a stop continue to here, so a
        // held group is always reported before the thread ends.
        if (!mRunning.load(std::memory_order_acquire)) {
            Discard(*reader, held);
            LOG_INFO(sLogger, ("DeviceInputRunner", "Run end")("file", path));
            return;
        }
        Pause();
        if (!mRunning.load(std::memory_order_acquire)) {
            continue;
        }
        if (!reader->mEnabled.load(std::memory_order_acquire)) {
            Discard(*reader, held);
            continue;
        }
        // Back-pressure: the device is read again only once the held batch is taken.
        if (held.group && !Offer(*reader, held)) {
            continue;
        }
        const int polled = reader->Poll();
        if (polled == 0) {
            continue; // woken: the flags are looked at again
        }
        // Catches both failures: -1 has all bits set, so it contains POLLERR, as does the value
        // for a device that is not open. A readable device gives 1, which does not.
        if ((polled & POLLERR) != 0) {
            LOG_WARNING(sLogger, (path.c_str(), "epoll error"));
            continue;
        }
        // A new buffer for each read, since the group takes over the memory of the last one.
        LogBuffer buffer;
        const int read = ReadDeviceFile(*reader, buffer);
        if (read <= 0) {
            continue;
        }
        held.group.emplace(GenerateEventGroup(buffer));
        held.bytes = static_cast<size_t>(read);
        // After a refusal the group stays held, and the next pass offers it again before reading
        // anything new.
        if (!Offer(*reader, held)) {
            LOG_WARNING(sLogger,
                        ("DeviceInputRunner", "push queue failed")("file", path)("action", "hold and retry")(
                            "bytes", held.bytes));
        }
    }
}

// Needs a held group. A stop or a disabled device ends the tries early, so the reader can get back
// to its flags.
bool DeviceInputRunner::Offer(DeviceFileReader& reader, HeldGroup& held) const {
    ProcessingIntake& processing = mServices.Processing();
    for (int i = 0; i < kOffersPerPass && mRunning.load(std::memory_order_acquire)
         && reader.mEnabled.load(std::memory_order_acquire);
         ++i) {
        // A pipeline that took the device over may have stored a new key and index.
        const QueueKey key = reader.mQueueKey.load(std::memory_order_acquire);
        const uint64_t index = reader.mInputIndex.load(std::memory_order_acquire);
        if (key == -1) {
            return false;
        }
        // The further tries depend on a refusing queue leaving the group intact, although it is
        // passed as movable.
        if (processing.PushQueue(key, index, std::move(*held.group), 1, true)) {
            held.group.reset();
            return true;
        }
    }
    return false;
}

// Does nothing when no group is held, so callers need not check. The name reported is the one last
// stored by StartDeviceFile.
void DeviceInputRunner::Discard(const DeviceFileReader& reader, HeldGroup& held) const {
    if (!held.group) {
        return;
    }
    const std::string config = reader.GetConfigName();
    LOG_WARNING(sLogger,
                ("DeviceInputRunner", "discard data")("file", reader.GetPath())("bytes", held.bytes)("config", config));
    AlarmManager::GetInstance()->SendAlarm(DISCARD_DATA_ALARM,
                                           "device input discarded " + std::to_string(held.bytes)
                                               + " bytes read from " + reader.GetPath(),
                                           "",
                                           "",
                                           config);
    held.group.reset();
}

int DeviceInputRunner::ReadDeviceFile(DeviceFileReader& reader, LogBuffer& buffer) const {
    const int64_t size = FLAGS_device_input_read_buffer_size;
    // Checked before anything is reserved: a smaller block leaves no room to read.
    if (size <= kMinReadRoom) {
        return 0;
    }
    StringBuffer block = buffer.sourceBuffer->AllocateStringBuffer(static_cast<size_t>(size));
    int64_t total = 0;
    // One byte is kept for the closing NUL, and every read has room for at least 1025 bytes. With
    // a block of 4096 the first read asks for 4095; if 3071 arrive, 1025 are left and the loop
    // stops, while after 3070 it would read once more.
    while (size - total > kMinReadRoom) {
        const ssize_t got = reader.Read(block.data + total, static_cast<size_t>(size - total - 1));
        // End of data and an error look alike here; whatever was read before is still delivered.
        if (got <= 0) {
            break;
        }
        total += got;
    }
    if (total == 0) {
        return 0;
    }
    block.data[total] = '\0';
    // The view leaves out the closing NUL but keeps any NUL bytes in the data; only the debug line
    // below stops at the first one.
    buffer.text = StringView(block.data, static_cast<size_t>(total));
    buffer.readLength = total;
    LOG_DEBUG(sLogger, (reader.GetPath().c_str(), std::string(block.data, ::strnlen(block.data, static_cast<size_t>(total)))));
    return static_cast<int>(total);
}

// The group takes ownership of the block that the text points into, which is why the content can
// be set without a copy. Everything from one pass becomes one event, however many records the
// device delivered.
PipelineEventGroup DeviceInputRunner::GenerateEventGroup(LogBuffer& buffer) const {
    PipelineEventGroup group(std::shared_ptr<SourceBuffer>(std::move(buffer.sourceBuffer)));
    RawEvent* event = group.AddRawEvent(false);
    event->SetContentNoCopy(buffer.text);
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
    if (AppConfig::GetInstance()->GetEnableLogTimeAutoAdjust()) {
        now += GetTimeDelta();
    }
    event->SetTimestamp(now);
    return group;
}

// Reader threads use this function without a lock, so set it before Init. An empty one brings back
// the wait that a stop can cut short.
void DeviceInputRunner::SetSleeper(Sleeper sleeper) {
    mSleeper = std::move(sleeper);
}

void DeviceInputRunner::SetClock(WallClock clock) {
    mClock = OrSystemClock(std::move(clock));
}

// Affects only threads started afterwards; an empty launcher restores the default.
void DeviceInputRunner::SetThreadLauncher(ThreadLauncher launcher) {
    mLauncher = launcher ? std::move(launcher) : ThreadLauncher(&AsyncLaunch);
}

void DeviceInputRunner::SetStopWait(StopWait wait) {
    mStopWait = wait ? std::move(wait) : StopWait(&WaitThreeSeconds);
}

// Each reader gets its own copy when it is created, so devices already registered keep the
// function they have.
void DeviceInputRunner::SetReadFunction(DeviceFileReader::ReadFunction read) {
    mRead = read ? std::move(read) : DeviceFileReader::ReadFunction(&SystemRead);
}

} // namespace ferrow
