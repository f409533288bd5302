// The process's inotify descriptor: adds and removes directory watches and turns the
// records the kernel hands out into Events, carrying a record cut by the end of one
// read over to the next. Owned by the event dispatcher, used on the event-handling
// thread (watches also while that thread is held).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ferrow {

class Event;

class EventListener {
public:
    // Names the directory of a watch descriptor; false for a descriptor it does not know.
    using PathResolver = std::function<bool(int32_t wd, std::string& dir)>;
    // Sets queued[i] when a plain MODIFY of the event key keys[i] is already queued, so
    // that a record of it would be dropped as redundant once queued. Asked once a read
    // with the keys of all its plain MODIFY records, so that the lookups can overlap.
    using QueuedModifyCheck = std::function<void(std::span<const int64_t> keys, std::span<uint8_t> queued)>;

    static constexpr int32_t kCarryBufferSize = 65536;

    static EventListener* GetInstance();

    EventListener() = default;
    ~EventListener();
    EventListener(const EventListener&) = delete;
    EventListener& operator=(const EventListener&) = delete;

    // A blocking inotify descriptor; false when the kernel refuses one.
    bool Init();
    // Reads records from `fd` instead (a pipe answers FIONREAD too); the listener owns it.
    void InitWithFdForTest(int fd);
    // The watch descriptor of the directory (the existing one when it is watched
    // already, its mask widened); negative on failure, with errno set.
    int32_t AddWatch(const std::string& dir);
    bool RemoveWatch(int32_t wd);
    bool IsReady() const { return mInotifyFd != -1; }
    // Readable while records wait; -1 when not ready.
    int GetFd() const { return mInotifyFd; }
    static bool IsWatchValid(int32_t wd) { return wd >= 0; }
    void Close();

    // Replaces `events` with the events of every complete record readable now and
    // returns their number; the caller owns them. Records of descriptors the resolver
    // does not know are dropped.
    int32_t ReadEvents(std::vector<Event*>& events);
    void SetPathResolver(PathResolver resolver) { mResolver = std::move(resolver); }
    // Plain MODIFY records the check names are dropped before they become events: at a
    // thousand busy files most records are such. Called on the reading thread.
    void SetQueuedModifyCheck(QueuedModifyCheck check) { mQueuedModify = std::move(check); }
    // Once the kernel's queue overflowed, some change went unreported: from then on
    // the pollers look at every directory again. From any thread.
    bool HasOverflowed() const { return mOverflowed.load(std::memory_order_relaxed); }

private:
    int mInotifyFd = -1;
    PathResolver mResolver;
    QueuedModifyCheck mQueuedModify;
    // The start of a record that the last read cut off; always shorter than one record.
    std::unique_ptr<char[]> mCarryBuffer;
    int32_t mCarryLength = 0;
    // The walk of one read, kept between reads for their storage: its records that
    // may become events, the directories of their runs of watch descriptors, and the
    // keys of the plain MODIFY records with the check's answers.
    struct Record {
        const char* name;
        uint32_t nameLength;
        int32_t type;
        int32_t wd;
        uint32_t cookie;
        uint32_t dir;
        int32_t keyIndex; // -1: not a plain MODIFY
    };
    std::vector<Record> mRecords;
    std::vector<std::string> mDirs;
    std::vector<int64_t> mModifyKeys;
    std::vector<uint8_t> mQueued;
    std::atomic<bool> mOverflowed{false};
};

} // namespace ferrow
