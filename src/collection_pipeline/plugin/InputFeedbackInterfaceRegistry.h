// Which receiver an input type's process queue wakes when it regains room: the
// pipeline build hands the receivers of its inputs to its queue, and the exactly-once
// queues take the one of "input_file". Filled once at start-up, before any pipeline
// exists, and only read afterwards, so it has no lock; the built-in inputs fill it
// (plugin/input/InputFeedbackInterfaceLoader.h), as the framework names no input.
#pragma once

#include <string>
#include <unordered_map>

#include "collection_pipeline/queue/FeedbackInterface.h"

namespace ferrow {

namespace test {
class InputFeedbacks;
}

class InputFeedbackInterfaceRegistry {
public:
    static InputFeedbackInterfaceRegistry* GetInstance() {
        static InputFeedbackInterfaceRegistry sInstance;
        return &sInstance;
    }

    InputFeedbackInterfaceRegistry(const InputFeedbackInterfaceRegistry&) = delete;
    InputFeedbackInterfaceRegistry& operator=(const InputFeedbackInterfaceRegistry&) = delete;

    // The receiver of the input type from now on, replacing any earlier one. Start-up
    // only, before any pipeline is built.
    void RegisterFeedbackInterface(const std::string& inputType, FeedbackInterface* feedback) {
        mFeedbackInterfaceMap[inputType] = feedback;
    }

    // The receiver registered for the input type, exactly as named; null when none is.
    FeedbackInterface* GetFeedbackInterface(const std::string& inputType) const {
        auto it = mFeedbackInterfaceMap.find(inputType);
        return it == mFeedbackInterfaceMap.end() ? nullptr : it->second;
    }

private:
    InputFeedbackInterfaceRegistry() = default;

    // Tests take out again what they registered.
    friend class test::InputFeedbacks;

    // Not owned: the receivers are process-wide singletons.
    std::unordered_map<std::string, FeedbackInterface*> mFeedbackInterfaceMap;
};

} // namespace ferrow
