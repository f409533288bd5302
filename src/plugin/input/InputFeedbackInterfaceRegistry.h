// Which receiver an input type's process queue wakes when it regains room: the
// pipeline build hands the receivers of its inputs to its queue, and the exactly-once
// queues take the one of "input_file". Filled once at start-up, before any pipeline
// exists, and only read afterwards, so it has no lock. The lookup is header-only, so
// that the pipeline framework below the plug-ins can read it; the loading names the
// file server's blocked-event manager and is compiled with the built-in plug-ins.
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

    // The receiver registered for the input type, exactly as named; null when none is.
    FeedbackInterface* GetFeedbackInterface(const std::string& inputType) const {
        auto it = mFeedbackInterfaceMap.find(inputType);
        return it == mFeedbackInterfaceMap.end() ? nullptr : it->second;
    }

private:
    InputFeedbackInterfaceRegistry() = default;

    // Tests register receivers as the start-up does.
    friend class test::InputFeedbacks;

    // Not owned: the receivers are process-wide singletons.
    std::unordered_map<std::string, FeedbackInterface*> mFeedbackInterfaceMap;
};

} // namespace ferrow
