/*
 * Turns raw inotify records into Event objects. ReadEvents joins the bytes left from its previous
 * call with those now waiting, splits them into records, and has mResolver name the directory of
 * each watch descriptor. It then asks mQueuedModify in one batch which plain modifications to
 * leave out, and only afterwards allocates events. A descriptor must be set first, or nothing is
 * read. The work vectors are members reused between calls, so calls must not overlap.
 */
#include "file_server/event_listener/EventListener.h"

#include <gflags/gflags.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "file_server/event/Event.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

DEFINE_bool(fs_events_inotify_enable, true, "");

namespace ferrow {

namespace {

// IN_MASK_ADD makes a repeated watch on the same directory extend the existing mask instead of
// replacing it.
constexpr uint32_t kWatchMask = IN_MASK_ADD | IN_DELETE_SELF | IN_DELETE | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO
    | IN_MODIFY;
static_assert(kWatchMask == 0x200007C2);

constexpr size_t kHeaderSize = sizeof(inotify_event);
static_assert(kHeaderSize == 16);
// The kernel pads a name with NULs to a multiple of the header size; a longer length
// is not a record the kernel wrote.
constexpr uint32_t kMaxNameLength = (NAME_MAX + 1 + kHeaderSize - 1) / kHeaderSize * kHeaderSize;
// An incomplete record must fit the carry buffer. With a NAME_MAX of 255 the longest name field is
// 256 bytes, so a whole record is at most 272 bytes and a leftover at most 271.
static_assert(kHeaderSize + kMaxNameLength < EventListener::kCarryBufferSize);

struct TypeBit {
    uint32_t mask;
    int32_t type;
};
constexpr TypeBit kTypeBits[] = {
    {IN_DELETE_SELF, EVENT_DELETE_SELF}, {IN_CREATE, EVENT_CREATE},     {IN_MODIFY, EVENT_MODIFY},
    {IN_ISDIR, EVENT_ISDIR},             {IN_MOVED_FROM, EVENT_MOVED_FROM}, {IN_MOVED_TO, EVENT_MOVED_TO},
    {IN_DELETE, EVENT_DELETE},
};

// Every other inotify bit is ignored.
int32_t ToEventType(uint32_t mask) {
    // Bits combine: IN_CREATE with IN_ISDIR gives EVENT_CREATE with EVENT_ISDIR. A result of 0
    // makes ReadEvents skip the record.
    int32_t type = 0;
    for (const TypeBit& bit : kTypeBits) {
        if (mask & bit.mask) {
            type |= bit.type;
        }
    }
    return type;
}

} // namespace

EventListener* EventListener::GetInstance() {
    static EventListener sInstance;
    return &sInstance;
}

EventListener::~EventListener() {
    Close();
}

bool EventListener::Init() {
    Close();
    mInotifyFd = inotify_init();
    return mInotifyFd != -1;
}

void EventListener::InitWithFdForTest(int fd) {
    Close();
    mInotifyFd = fd;
}

int32_t EventListener::AddWatch(const std::string& dir) {
    return inotify_add_watch(mInotifyFd, dir.c_str(), kWatchMask);
}

bool EventListener::RemoveWatch(int32_t wd) {
    return inotify_rm_watch(mInotifyFd, wd) != -1;
}

void EventListener::Close() {
    if (mInotifyFd >= 0) {
        close(mInotifyFd);
    }
    mInotifyFd = -1;
}

int32_t EventListener::ReadEvents(std::vector<Event*>& events) {
    events.clear();
    if (mInotifyFd < 0) {
        return 0;
    }
    int pending = 0;
    // FIONREAD gives the number of bytes waiting. Returning when there are none keeps the read
    // below from blocking.
    if (ioctl(mInotifyFd, FIONREAD, &pending) != 0 || pending < 1) {
        return 0;
    }
    if (mCarryBuffer == nullptr) {
        mCarryBuffer.reset(new char[kCarryBufferSize]);
    }
    // The carried bytes go in front of the new ones, so a record split between two reads is whole
    // again. Their length is reset only after a successful read; a failed one leaves them for the
    // next call.
    const size_t carried = static_cast<size_t>(mCarryLength);
    std::unique_ptr<char[]> work(new char[carried + static_cast<size_t>(pending)]);
    std::memcpy(work.get(), mCarryBuffer.get(), carried);
    const ssize_t readLength = read(mInotifyFd, work.get() + carried, static_cast<size_t>(pending));
    if (readLength <= 0) {
        LOG_ERROR(sLogger, ("read inotify fd error", strerror(errno))("read len", pending));
        return 0;
    }
    const size_t total = carried + static_cast<size_t>(readLength);
    mCarryLength = 0;
    // With the flag off, the bytes have already been taken from the descriptor and are dropped, so
    // the kernel's queue still drains.
    if (!FLAGS_fs_events_inotify_enable) {
        return 0;
    }

    const char* data = work.get();
    size_t offset = 0;
    mRecords.clear();
    mModifyKeys.clear();
    // Records of one read mostly share a few directories: each run of one watch
    // descriptor is resolved once.
    size_t dirCount = 0;
    int32_t resolvedWd = -1;
    bool resolved = false;
    while (total - offset >= kHeaderSize) {
        inotify_event header;
        std::memcpy(&header, data + offset, kHeaderSize);
        if (header.len > kMaxNameLength) {
            // Nothing after an untrusted length can be framed; the rest is dropped.
            LOG_ERROR(sLogger, ("invalid inotify event, name length", header.len));
            offset = total;
            break;
        }
        if (total - offset < kHeaderSize + header.len) {
            break;
        }
        const char* name = data + offset + kHeaderSize;
        offset += kHeaderSize + header.len;

        if (header.mask & IN_Q_OVERFLOW) {
            mOverflowed.store(true, std::memory_order_relaxed);
            LOG_INFO(sLogger, ("inotify event queue overflow", "miss inotify events"));
            AlarmManager::GetInstance()->SendAlarm(INOTIFY_EVENT_OVERFLOW_ALARM, "inotify event queue overflow");
            continue;
        }
        const int32_t type = ToEventType(header.mask);
        if (type == 0) {
            continue;
        }
        if (!resolved || resolvedWd != header.wd) {
            resolvedWd = header.wd;
            resolved = false;
            if (dirCount == mDirs.size()) {
                mDirs.emplace_back();
            }
            std::string& dir = mDirs[dirCount];
            dir.clear();
            // dirCount advances only on success, so a failed lookup leaves its slot for the next
            // one. If descriptors 3, 3, 5, 3 all resolve, their records get directory indexes 0,
            // 0, 1, 2.
            if (!mResolver || !mResolver(header.wd, dir)) {
                continue;
            }
            resolved = true;
            ++dirCount;
        }
        // Cuts the NUL padding: "a.log" in a 16-byte field has length 5. A record without a name
        // gets length 0.
        const uint32_t nameLength = static_cast<uint32_t>(strnlen(name, header.len));
        int32_t keyIndex = -1;
        if (type == EVENT_MODIFY && mQueuedModify) {
            keyIndex = static_cast<int32_t>(mModifyKeys.size());
            // The key an inotify event gets: no device, inode nor configuration name.
            mModifyKeys.push_back(
                Event::HashKeyOf(mDirs[dirCount - 1], std::string_view(name, nameLength), 0, 0, {}));
        }
        // The name points into the work buffer, which lives until the function returns. The
        // directory is kept as an index because growing mDirs may move its strings.
        mRecords.push_back({name, nameLength, type, header.wd, header.cookie, static_cast<uint32_t>(dirCount - 1),
                            keyIndex});
    }
    // Starts all zero, so a modification is left out only if the callback marks it. Records with a
    // key index of -1 are delivered regardless.
    mQueued.assign(mModifyKeys.size(), 0);
    if (!mModifyKeys.empty()) {
        mQueuedModify(mModifyKeys, mQueued);
    }
    for (const Record& record : mRecords) {
        if (record.keyIndex >= 0 && mQueued[static_cast<size_t>(record.keyIndex)] != 0) {
            continue;
        }
        events.push_back(new Event(mDirs[record.dir],
                                   std::string(record.name, record.nameLength),
                                   record.type,
                                   record.wd,
                                   record.cookie));
    }
    if (offset < total) {
        mCarryLength = static_cast<int32_t>(total - offset);
        std::memcpy(mCarryBuffer.get(), data + offset, total - offset);
        LOG_WARNING(sLogger,
                    ("read notify event abnormal, half packet is readed, proccess size", offset)("read len", total));
    }
    return static_cast<int32_t>(events.size());
}

} // namespace ferrow
