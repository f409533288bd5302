// One of the file server's three threads (the event thread and the two pollers), as the
// file server starts, holds and resumes them.
#pragma once

namespace ferrow {

class FileCollectionThread {
public:
    virtual ~FileCollectionThread() = default;

    virtual void Start() = 0;
    // Returns once the thread is parked between two passes; it starts no further pass
    // until Resume.
    virtual void HoldOn() = 0;
    // Only after a HoldOn on the same object.
    virtual void Resume() = 0;
    // Forgets what the thread cached of the file system; only the directory poller has
    // such a cache.
    virtual void ClearCache() {}
};

} // namespace ferrow
