/*
 * Compares a file's head with the stored signature; both methods share one check, which also
 * updates the hash and size given to it.
 */
#include "file_server/reader/FileIdentity.h"

#include "common/HashUtil.h"

namespace ferrow {

bool FileIdentity::TakeHead(std::string_view head) {
    return CheckAndUpdateSignature(head, mSignatureHash, mSignatureSize);
}

bool FileIdentity::MatchesHead(std::string_view head) const {
    // Local copies take the update, so the members stay as they were.
    uint64_t hash = mSignatureHash;
    uint32_t size = mSignatureSize;
    return CheckAndUpdateSignature(head, hash, size);
}

} // namespace ferrow
