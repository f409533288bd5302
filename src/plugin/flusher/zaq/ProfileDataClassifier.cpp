/*
 * Keeps the registered classifier behind a mutex and answers each lookup through a copy of the
 * pointer.
 */
#include "plugin/flusher/zaq/ProfileDataClassifier.h"

#include <mutex>
#include <utility>

namespace ferrow {

namespace {

std::mutex sClassifierMux;
std::shared_ptr<const ProfileDataClassifier> sClassifier;

} // namespace

void SetProfileDataClassifier(std::shared_ptr<const ProfileDataClassifier> classifier) {
    std::lock_guard<std::mutex> lock(sClassifierMux);
    sClassifier = std::move(classifier);
}

bool IsProfileData(const std::string& region, const std::string& project, const std::string& logstore) {
    std::shared_ptr<const ProfileDataClassifier> classifier;
    {
        // The lock covers just the pointer copy; the copied shared_ptr keeps the classifier alive
        // through its call, even if another one is set meanwhile.
        std::lock_guard<std::mutex> lock(sClassifierMux);
        classifier = sClassifier;
    }
    return classifier != nullptr && classifier->IsProfileData(region, project, logstore);
}

} // namespace ferrow
