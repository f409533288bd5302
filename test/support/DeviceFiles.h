// Real character devices and probes for the device-input tests: a raw pseudo-terminal
// whose slave a reader reads while the test writes into the master, a gate that holds
// a reader's pause until the test opens it, the count of open descriptors and the text
// of a queued batch. Header-only: only tests that link `collection_pipeline` include it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "common/WallClock.h"
#include "models/RawEvent.h"

namespace ferrow::test {

// How long a device test waits for a condition, and the second its runner's clock reads.
inline constexpr std::chrono::seconds kDeviceTimeout{20};
inline constexpr int64_t kDeviceNow = 1700000000;

class PseudoTerminal {
public:
    PseudoTerminal() {
        // Close-on-exec: a program the test starts must not hold the terminal open.
        mMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0) {
            return;
        }
        char name[128] = {};
        if (ptsname_r(mMaster, name, sizeof(name)) != 0) {
            return;
        }
        mSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        if (mSlave < 0 || tcgetattr(mSlave, &mode) != 0) {
            return;
        }
        // Raw: every byte written into the master is readable at once, nothing echoed.
        cfmakeraw(&mode);
        if (tcsetattr(mSlave, TCSANOW, &mode) == 0) {
            mPath = name;
        }
    }
    ~PseudoTerminal() {
        if (mSlave >= 0) {
            ::close(mSlave);
        }
        if (mMaster >= 0) {
            ::close(mMaster);
        }
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Empty when the terminal could not be made.
    const std::string& SlavePath() const { return mPath; }
    bool Write(const std::string& text) const {
        return ::write(mMaster, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

private:
    int mMaster = -1;
    int mSlave = -1;
    std::string mPath;
};

// The runner's pause: closed, every pause waits until the test opens the gate; open, a
// pause lasts a millisecond instead of a second.
class PauseGate {
public:
    Sleeper AsSleeper() {
        return [this](std::chrono::system_clock::duration) {
            ++mPauses;
            std::unique_lock<std::mutex> lock(mMutex);
            ++mParked;
            mChanged.wait(lock, [this] { return mOpen; });
            --mParked;
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mOpen = true;
        }
        mChanged.notify_all();
    }
    // Closed again: the pauses from here on wait.
    void Close() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = false;
    }
    // Threads waiting at the gate now.
    size_t Parked() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mParked;
    }
    // Pauses entered so far: one a pass.
    size_t Pauses() const { return mPauses.load(); }

private:
    std::atomic<size_t> mPauses{0};
    mutable std::mutex mMutex;
    size_t mParked = 0;
    std::condition_variable mChanged;
    bool mOpen = false;
};

inline size_t OpenDescriptorCount() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(dir);
    }
    return count;
}

// The text of an item holding one raw event, as the device runner queues it; empty for
// any other item.
inline std::string RawText(const ProcessQueueItem& item) {
    const auto& events = item.mEventGroup.GetEvents();
    if (events.size() != 1 || !events[0].Is<RawEvent>()) {
        return "";
    }
    return std::string(events[0].Cast<RawEvent>().GetContent());
}

} // namespace ferrow::test
