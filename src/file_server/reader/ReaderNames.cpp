/*
 * Keeps a list of weak pointers, so a set of names dies with its last reader; one lock covers
 * search and insert, or two threads could add equal entries.
 */
#include "file_server/reader/ReaderNames.h"

#include <mutex>
#include <utility>
#include <vector>

namespace ferrow {

std::shared_ptr<const ReaderNames> ReaderNames::Share(ReaderNames names) {
    // One entry per configuration that has readers.
    static std::mutex sLock;
    static std::vector<std::weak_ptr<const ReaderNames>> sShared;
    std::lock_guard<std::mutex> lock(sLock);
    std::erase_if(sShared, [](const std::weak_ptr<const ReaderNames>& entry) { return entry.expired(); });
    for (const std::weak_ptr<const ReaderNames>& entry : sShared) {
        // The last owner may let go after the purge, without sLock, so lock() can still give null.
        if (std::shared_ptr<const ReaderNames> shared = entry.lock(); shared && *shared == names) {
            return shared;
        }
    }
    auto shared = std::make_shared<const ReaderNames>(std::move(names));
    sShared.push_back(shared);
    return shared;
}

} // namespace ferrow
