// Registers feedback receivers for input types, as the start-up does, for tests of the
// queues that take them; takes out again every entry it set when it goes. Header-only.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "collection_pipeline/plugin/InputFeedbackInterfaceRegistry.h"

namespace ferrow::test {

class InputFeedbacks {
public:
    InputFeedbacks() = default;
    ~InputFeedbacks() {
        for (const auto& type : mTypes) {
            InputFeedbackInterfaceRegistry::GetInstance()->mFeedbackInterfaceMap.erase(type);
        }
    }
    InputFeedbacks(const InputFeedbacks&) = delete;
    InputFeedbacks& operator=(const InputFeedbacks&) = delete;

    // Only before the threads that read the registry start.
    void Set(const std::string& inputType, FeedbackInterface* feedback) {
        InputFeedbackInterfaceRegistry::GetInstance()->RegisterFeedbackInterface(inputType, feedback);
        mTypes.insert(inputType);
    }

    // How many input types have a receiver.
    static size_t RegisteredCount() { return InputFeedbackInterfaceRegistry::GetInstance()->mFeedbackInterfaceMap.size(); }

private:
    std::set<std::string> mTypes;
};

} // namespace ferrow::test
