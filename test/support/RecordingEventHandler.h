// A directory handler that records every call made on it; IsAllFileRead answers what
// the test scripted. Header-only: only tests that link `file_server` include it.
#pragma once

#include <string>
#include <vector>

#include "file_server/event/Event.h"
#include "file_server/event_handler/EventHandler.h"

namespace ferrow::test {

class RecordingEventHandler : public EventHandler {
public:
    // Counts destructions into `*deleted` when given, so a test can see ownership end.
    explicit RecordingEventHandler(int* deleted = nullptr) : mDeleted(deleted) {}
    ~RecordingEventHandler() override {
        if (mDeleted != nullptr) {
            ++*mDeleted;
        }
    }

    void Handle(const Event& event) override { mEvents.push_back(event); }
    void HandleTimeOut() override { ++mTimeOutCalls; }
    bool DumpReaderMeta(bool isRotatorReader, bool checkConfig) override {
        mDumpCalls.push_back({isRotatorReader, checkConfig});
        return true;
    }
    bool IsAllFileRead() override {
        ++mAllReadCalls;
        return mAllFileRead;
    }

    struct DumpCall {
        bool isRotatorReader;
        bool checkConfig;
    };
    std::vector<Event> mEvents;
    std::vector<DumpCall> mDumpCalls;
    int mTimeOutCalls = 0;
    int mAllReadCalls = 0;
    bool mAllFileRead = true;

private:
    int* mDeleted;
};

} // namespace ferrow::test
