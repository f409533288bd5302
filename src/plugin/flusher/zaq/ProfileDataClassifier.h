// Tells the log-service flusher's send completion whether an item holds the status
// reporter's own profile data, which is retried fewer times and dropped without an
// alarm. The status reporter owns the answer and registers its classifier when it
// starts; until then no profile logstore exists and the default answers false.
#pragma once

#include <memory>
#include <string>

namespace ferrow {

class ProfileDataClassifier {
public:
    virtual ~ProfileDataClassifier() = default;
    // An empty region leaves the decision to the logstore alone.
    virtual bool IsProfileData(const std::string& region,
                               const std::string& project,
                               const std::string& logstore) const
        = 0;
};

// Null restores the default. Safe against concurrent lookups.
void SetProfileDataClassifier(std::shared_ptr<const ProfileDataClassifier> classifier);
// The registered classifier's answer; false without one.
bool IsProfileData(const std::string& region, const std::string& project, const std::string& logstore);

} // namespace ferrow
