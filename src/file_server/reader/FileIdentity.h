// How a reader knows its file: by device and inode, which survive a rename and a
// rotation, and by a signature of the file's first bytes, which tells the file it read
// from one cut and written anew under it, or from a new file that took a freed inode.
// The signature grows with the head until it covers kSignatureBytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/DevInode.h"

namespace ferrow {

class FileIdentity {
public:
    // Bytes of a file's head that its signature covers at most.
    static constexpr int32_t kSignatureBytes = 1024;

    FileIdentity() = default;
    explicit FileIdentity(const DevInode& devInode) : mDevInode(devInode) {}

    const DevInode& GetDevInode() const { return mDevInode; }
    uint64_t SignatureHash() const { return mSignatureHash; }
    // 0 while the file was never signed (it was empty at every look).
    uint32_t SignatureSize() const { return mSignatureSize; }
    // The signature a checkpoint kept.
    void SetSignature(uint64_t hash, uint32_t size) {
        mSignatureHash = hash;
        mSignatureSize = size;
    }

    // Whether `head`, the file's first bytes as now read, begins with the signed bytes:
    // then it is the same file, and the signature grows to cover the longer head. A
    // file never signed is the same whatever its head (nothing tells it apart) and takes
    // the head's signature; a head shorter than the signed bytes is another file's,
    // and is signed anew.
    bool TakeHead(std::string_view head);
    // The same answer, the signature left as it is.
    bool MatchesHead(std::string_view head) const;
    // Whether the signature is one of `size` bytes and `hash`.
    bool IsSignature(uint32_t size, uint64_t hash) const { return size == mSignatureSize && hash == mSignatureHash; }

private:
    DevInode mDevInode;
    uint64_t mSignatureHash = 0;
    uint32_t mSignatureSize = 0;
};

} // namespace ferrow
