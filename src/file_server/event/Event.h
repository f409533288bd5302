// One change the file input reacts to: an inotify record, a polling result, a
// checkpoint or existing-file event, a container stop, an event put back by a modify
// handler or a reader's flush time-out. Events are created with `new` and passed by
// pointer; whoever holds the pointer last deletes it. Copies are whole copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ferrow {

// Type bits of Event::GetType (0x10 is not used).
inline constexpr int32_t EVENT_DELETE_SELF = 0x1;
inline constexpr int32_t EVENT_CREATE = 0x2;
inline constexpr int32_t EVENT_MODIFY = 0x4;
inline constexpr int32_t EVENT_ISDIR = 0x8;
inline constexpr int32_t EVENT_MOVED_FROM = 0x20;
inline constexpr int32_t EVENT_MOVED_TO = 0x40;
inline constexpr int32_t EVENT_DELETE = 0x80;
inline constexpr int32_t EVENT_CONTAINER_STOPPED = 0x100;
inline constexpr int32_t EVENT_READER_FLUSH_TIMEOUT = 0x200;

class Event {
public:
    // The configuration name, the container id, the key and both positions start empty
    // or 0 (events are copied whole, so nothing may stay unset).
    Event(const std::string& source,
          const std::string& object,
          int32_t type,
          int32_t wd,
          uint32_t cookie = 0,
          uint64_t dev = 0,
          uint64_t inode = 0);

    // Directory of the event, without a trailing "/".
    const std::string& GetSource() const { return mSource; }
    // Name inside the directory; empty when the event is about the directory itself.
    const std::string& GetObject() const { return mObject; }
    int32_t GetType() const { return mType; }
    // Watch descriptor of the directory; -1 for events that do not come from inotify.
    int32_t GetWd() const { return mWd; }
    uint32_t GetCookie() const { return mCookie; }
    uint64_t GetDev() const { return mDev; }
    uint64_t GetInode() const { return mInode; }
    int64_t GetHashKey() const { return mHashKey; }
    const std::string& GetConfigName() const { return mConfigName; }
    const std::string& GetContainerID() const { return mContainerID; }
    int64_t GetExpectedEndPos() const { return mExpectedEndPos; }
    int64_t GetExpectedFilePos() const { return mExpectedFilePos; }

    void SetDev(uint64_t dev) { mDev = dev; }
    void SetInode(uint64_t inode) { mInode = inode; }
    void SetHashKey(int64_t key) { mHashKey = key; }
    void SetConfigName(const std::string& name) { mConfigName = name; }
    void SetContainerID(const std::string& id) { mContainerID = id; }
    void SetExpectedEndPos(int64_t pos) { mExpectedEndPos = pos; }
    void SetExpectedFilePos(int64_t pos) { mExpectedFilePos = pos; }
    // The process queue the blocked-event manager held the event for, set as it hands
    // the event back and cleared when the event is handled; -1 for any other event.
    int64_t GetHeldQueueKey() const { return mHeldQueueKey; }
    void SetHeldQueueKey(int64_t key) { mHeldQueueKey = key; }

    // The event key: the signature hash of
    // source ">" object ">" dev ">" inode ">" configuration name. It is not stored;
    // the queueing code writes it with SetHashKey.
    int64_t ComputeHashKey() const;
    // The key of the event's file by its name: ComputeHashKey with dev and inode 0, as
    // inotify gives them. The poller's events of a file carry its dev and inode.
    int64_t ComputeNameKey() const;
    // The same key from its parts, for a record not yet made an event.
    static int64_t HashKeyOf(std::string_view source,
                             std::string_view object,
                             uint64_t dev,
                             uint64_t inode,
                             std::string_view configName);

    bool IsCreate() const { return (mType & EVENT_CREATE) != 0; }
    bool IsModify() const { return (mType & EVENT_MODIFY) != 0; }
    bool IsDir() const { return (mType & EVENT_ISDIR) != 0; }
    bool IsMoveFrom() const { return (mType & EVENT_MOVED_FROM) != 0; }
    bool IsMoveTo() const { return (mType & EVENT_MOVED_TO) != 0; }
    bool IsDeleted() const { return (mType & EVENT_DELETE) != 0; }
    bool IsContainerStopped() const { return (mType & EVENT_CONTAINER_STOPPED) != 0; }
    bool IsReaderFlushTimeout() const { return (mType & EVENT_READER_FLUSH_TIMEOUT) != 0; }

private:
    std::string mSource;
    std::string mObject;
    int32_t mType;
    int32_t mWd;
    uint32_t mCookie;
    uint64_t mDev;
    uint64_t mInode;
    int64_t mHashKey = 0;
    std::string mConfigName;
    std::string mContainerID;
    int64_t mExpectedEndPos = 0;
    int64_t mExpectedFilePos = 0;
    int64_t mHeldQueueKey = -1;
};

} // namespace ferrow
