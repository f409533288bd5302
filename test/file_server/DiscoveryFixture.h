// A dispatcher and config manager of the test's own over a real inotify listener and a
// temporary directory tree, with the file-server clock and sleeper injected.
#pragma once

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileServerClock.h"
#include "file_server/event_listener/EventListener.h"
#include "test/support/AlarmCapture.h"
#include "test/support/DirTree.h"
#include "test/support/FakeClock.h"
#include "test/support/FileConfigs.h"
#include "test/support/LogCapture.h"
#include "test/support/MemoryCheckpointStore.h"
#include "test/support/RecordingEventHandler.h"
#include "test/support/RecordingEventSink.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

constexpr int64_t kDiscoveryStartSec = 1700000000;

class DiscoveryFixture : public ::testing::Test {
protected:
    // The clock goes in before the manager and the dispatcher exist, so neither is built on real
    // time. TakeAlarms drops what earlier tests left in the process, and the factory must be in
    // place before RegisterHandlers asks for the shared handler.
    void SetUp() override {
        SetFileServerClockForTest(mClock.AsFunction());
        AppConfig::GetInstance();
        TakeAlarms();
        mManager = std::make_unique<ConfigManager>();
        mManager->SetSharedHandlerFactory([] { return new RecordingEventHandler(); });
        MakeDispatcher();
        ASSERT_TRUE(mManager->RegisterHandlers()); // makes the shared handler
    }
    // The dispatcher goes first because it holds plain pointers to the manager, the listener, the
    // sink and the store. AppConfig, the clock and the sleeper are process-wide, so the overrides
    // are put back for the next test.
    void TearDown() override {
        mDispatcher.reset();
        mManager.reset();
        mConfigs.clear();
        AppConfig::GetInstance()->SetNoInotifyForTest(false);
        AppConfig::GetInstance()->SetIgnoreDirInodeChangedForTest(false);
        AppConfig::GetInstance()->SetHostPathBlacklistForTest({});
        SetFileServerClockForTest(nullptr);
        SetFileServerSleeperForTest(nullptr);
    }
    void MakeDispatcher() {
        // The old dispatcher still points at the old listener, so it must be gone before the
        // listener is replaced. Registrations do not carry over to the new one.
        mDispatcher.reset();
        mListener = std::make_unique<EventListener>();
        mDispatcher = std::make_unique<EventDispatcher>(mListener.get(), mManager.get());
        mDispatcher->SetEventSink(&mSink);
        mDispatcher->SetFileCheckpointStore(&mStore);
    }

    FileConfig& Add(const std::string& name, const std::string& params, bool registered = true) {
        // Each configuration is its own heap object, so the returned reference stays valid while
        // the vector grows, until mConfigs is cleared.
        mConfigs.push_back(std::make_unique<FileConfig>(name, params));
        return registered ? mConfigs.back()->Register() : *mConfigs.back();
    }
    EventHandler* Shared() const { return mManager->GetSharedHandler(); }
    bool Register(const std::string& path, FileConfig& config, EventHandler* handler = nullptr) {
        // The dispatcher takes the handler by reference and may change it; this local copy keeps
        // that from the caller.
        EventHandler* h = handler == nullptr ? Shared() : handler;
        return mDispatcher->RegisterEventHandler(path, config.Config(), h);
    }
    int32_t Wd(const std::string& path) const {
        // Negative descriptors are valid results, so a failed lookup is reported by the
        // expectation and not by a special value.
        int32_t wd = 0;
        EXPECT_TRUE(mDispatcher->GetWd(path, wd)) << path;
        return wd;
    }
    static std::vector<std::string> AlarmTypes() {
        std::vector<std::string> types;
        for (const RaisedAlarm& alarm : TakeAlarms()) {
            types.push_back(alarm.type);
        }
        return types;
    }

    gflags::FlagSaver mFlags;
    // In microseconds, hence the factor of 1000000; Advance takes the same unit.
    FakeClock mClock{kDiscoveryStartSec * 1000000};
    TempDir mTemp;
    DirTree mTree{mTemp.Path()};
    LogCapture mLog;
    RecordingEventSink mSink;
    MemoryCheckpointStore mStore;
    std::unique_ptr<ConfigManager> mManager;
    std::unique_ptr<EventListener> mListener;
    std::unique_ptr<EventDispatcher> mDispatcher;
    std::vector<std::unique_ptr<FileConfig>> mConfigs;
};

} // namespace ferrow::test
