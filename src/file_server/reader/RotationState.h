// Where a reader's file stands as it is rotated: under its own name or another one,
// deleted and since when, in a stopped container; and the descriptor turn the reader
// let go while others waited. Nearly every reader follows a file that keeps its name:
// the rest is made on first use, and a reader back under its own name holds none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ferrow {

class RotationState {
public:
    // The path the file is under: `hostPath` while that is its own name, empty while it
    // was never told.
    const std::string& RealPath(const std::string& hostPath) const;
    // Keeps no second copy of the host path.
    void SetRealPath(std::string path, const std::string& hostPath);

    bool IsDeleted() const { return mDeleted; }
    // When it was last found deleted, 0 when never; kept when it is found again.
    int64_t DeletedTime() const { return mRare ? mRare->deletedTime : 0; }
    void MarkDeleted(int64_t now);
    void ClearDeleted() { mDeleted = false; }
    // The time another reader found the file deleted at, taken over with its descriptor.
    void SetDeletedTime(int64_t time) { MutableRare().deletedTime = time; }

    bool IsContainerStopped() const { return mContainerStopped; }
    void SetContainerStopped(bool stopped) { mContainerStopped = stopped; }

    // Whether a descriptor still held `timeout` seconds after the file was deleted or
    // its container stopped (at `containerStoppedTime`) is let go; never for a
    // negative timeout.
    bool ReleasesDescriptor(int64_t now, int64_t timeout, int64_t containerStoppedTime) const;

    // The descriptor the reader let go at `now` to the files waiting for one.
    void NoteDescriptorGivenUp(int64_t now) { MutableRare().descriptorGivenUpAt = now; }
    // Whether it let its descriptor go less than `span` seconds before `now`.
    bool GaveUpDescriptorWithin(int64_t now, int64_t span) const;
    // While it waits for a descriptor: the size its file was seen at.
    void NoteSizeWhileWaiting(int64_t size) { MutableRare().sizeSeenWhileWaiting = size; }
    // The largest size known of the file: `readSize`, as read, or as seen while waiting.
    int64_t KnownFileSize(int64_t readSize) const;

private:
    struct Rare {
        // Empty while mRealPathIsHost: the real path is then the host path.
        std::string realPath;
        int64_t deletedTime = 0;
        int64_t descriptorGivenUpAt = 0;
        int64_t sizeSeenWhileWaiting = 0;
    };
    Rare& MutableRare();

    std::unique_ptr<Rare> mRare;
    // The reader's members may lie in the padding behind these.
    bool mDeleted = false;
    bool mContainerStopped = false;
    bool mRealPathIsHost = false;
};

} // namespace ferrow
