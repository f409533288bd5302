/*
 * Answers questions about a file's path, deletion and descriptor from three flags and a Rare block
 * made by the first setter that needs it. The const methods treat a missing block as zeros and an
 * unknown path, so asking never allocates.
 */
#include "file_server/reader/RotationState.h"

#include <algorithm>
#include <utility>

namespace ferrow {

const std::string& RotationState::RealPath(const std::string& hostPath) const {
    static const std::string kUnknown;
    if (mRealPathIsHost) {
        return hostPath;
    }
    return mRare ? mRare->realPath : kUnknown;
}

void RotationState::SetRealPath(std::string path, const std::string& hostPath) {
    mRealPathIsHost = path == hostPath;
    if (mRealPathIsHost) {
        // Only what holds nothing else goes: a reader back under its own name while it
        // waits for a descriptor still knows the size it saw and the turn it gave up.
        if (mRare && mRare->deletedTime == 0 && mRare->descriptorGivenUpAt == 0 && mRare->sizeSeenWhileWaiting == 0) {
            mRare.reset();
        } else if (mRare) {
            // Swapping with a temporary frees the string's memory, which clear() would keep.
            std::string().swap(mRare->realPath);
        }
    } else {
        MutableRare().realPath = std::move(path);
    }
}

void RotationState::MarkDeleted(int64_t now) {
    mDeleted = true;
    MutableRare().deletedTime = now;
}

// Either cause is enough, each with its own clock: deleted at 100 with a timeout of 30, the
// descriptor is held at 129 and released at 130.
bool RotationState::ReleasesDescriptor(int64_t now, int64_t timeout, int64_t containerStoppedTime) const {
    if (timeout < 0) {
        return false;
    }
    if (mDeleted && now - DeletedTime() >= timeout) {
        return true;
    }
    return mContainerStopped && now - containerStoppedTime >= timeout;
}

bool RotationState::GaveUpDescriptorWithin(int64_t now, int64_t span) const {
    // Zero stands for never given up, so it must not be taken as a time.
    return mRare != nullptr && mRare->descriptorGivenUpAt != 0 && now - mRare->descriptorGivenUpAt < span;
}

int64_t RotationState::KnownFileSize(int64_t readSize) const {
    return std::max(readSize, mRare != nullptr ? mRare->sizeSeenWhileWaiting : 0);
}

RotationState::Rare& RotationState::MutableRare() {
    if (!mRare) {
        mRare = std::make_unique<Rare>();
    }
    return *mRare;
}

} // namespace ferrow
