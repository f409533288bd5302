// Which receiver an input type's process queue wakes when it regains room: the
// pipeline build hands the receivers of its inputs to its queue, and the exactly-once
// queues take the one of "input_file". Filled once at start-up, before any pipeline
// exists, and only read afterwards, so it has no lock.
//
// LoadFeedbackInterfaces is defined with the built-in inputs
// (plugin/input/InputFeedbackInterfaceLoader.cpp, target `plugin`), which register their
// receivers here: the framework names no input. Link `plugin` to call it.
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

    // Registers the file server's blocked-event manager for "input_file" and
    // "input_container_stdio"; entries are written by key, so a second call changes
    // nothing. Start-up only, before any pipeline is built.
    void LoadFeedbackInterfaces();

    // The receiver of the input type from now on, replacing any earlier one. Start-up
    // only, as LoadFeedbackInterfaces.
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
