/*
 * Keeps two maps in step, name to key and key to name, so that a key can be found from either
 * side; both change together under the one mutex.
 */
#include "collection_pipeline/queue/QueueKeyManager.h"

namespace ferrow {

QueueKeyManager* QueueKeyManager::GetInstance() {
    static QueueKeyManager sInstance;
    return &sInstance;
}

QueueKey QueueKeyManager::GetKey(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A known name keeps its key and leaves the counter alone: asking for a, b, a gives 0, 1, 0.
    auto [it, added] = mKeys.try_emplace(name, mNextKey);
    if (added) {
        mNames.emplace(mNextKey, name);
        ++mNextKey;
    }
    return it->second;
}

std::string QueueKeyManager::GetName(QueueKey key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mNames.find(key);
    return it == mNames.end() ? std::string() : it->second;
}

bool QueueKeyManager::HasKey(const std::string& name) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mKeys.find(name) != mKeys.end();
}

bool QueueKeyManager::RemoveKey(QueueKey key) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mNames.find(key);
    if (it == mNames.end()) {
        return false;
    }
    // Goes first, since the name is read through `it`.
    mKeys.erase(it->second);
    mNames.erase(it);
    return true;
}

} // namespace ferrow
