// Hands out one key per queue name: 0, 1, 2... in the order names are first asked
// for. Keys are never reused, so a name that was removed gets a new, higher key.
// Used from pipeline set-up, the flushers and the sending threads; one mutex covers
// each operation.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "collection_pipeline/queue/QueueKey.h"

namespace ferrow {

class QueueKeyManager {
public:
    static QueueKeyManager* GetInstance();

    // The name's key; a name never seen before gets the next one.
    QueueKey GetKey(const std::string& name);
    // Empty for a key that has no name.
    std::string GetName(QueueKey key);
    bool HasKey(const std::string& name);
    // Forgets the key and its name; false, with nothing changed, for an unknown key.
    bool RemoveKey(QueueKey key);

    QueueKeyManager(const QueueKeyManager&) = delete;
    QueueKeyManager& operator=(const QueueKeyManager&) = delete;

private:
    QueueKeyManager() = default;

    std::mutex mMutex;
    QueueKey mNextKey = 0;
    std::unordered_map<std::string, QueueKey> mKeys;
    std::unordered_map<QueueKey, std::string> mNames;
};

} // namespace ferrow
