// What every checkpoint test needs: the checkpoint clock on a fake wall clock and the
// random draw at its lowest, flags restored afterwards, a temporary directory holding
// the checkpoint file, and the log captured.
#pragma once

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app_config/AppConfig.h"
#include "checkpoint/CheckpointClock.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeWallClock.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

// The one alarm a checkpoint failure raises: its type and text, no labels.
inline std::vector<RaisedAlarm> CheckpointAlarms(std::string message) {
    return {{"CHECKPOINT_ALARM", std::move(message), "", "", "", ""}};
}

class CheckpointFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetCheckpointClock(mClock.AsClock());
        SetCheckpointRandomSource([this](int32_t maxInclusive) { return mRandomAtMax ? maxInclusive : 0; });
        mSavedPath = AppConfig::GetInstance()->GetCheckPointFilePath();
        AppConfig::GetInstance()->SetCheckPointFilePathForTest(CheckpointPath());
        TakeAlarms();
    }
    void TearDown() override {
        AppConfig::GetInstance()->SetCheckPointFilePathForTest(mSavedPath);
        SetCheckpointRandomSource(nullptr);
        SetCheckpointClock(nullptr);
    }

    // The names in a directory, sorted.
    static std::vector<std::string> ListDir(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string CheckpointPath() const { return mDir.File("state/file_check_point"); }
    int32_t Now() const { return CheckpointNow(); }
    void Advance(int seconds) { mClock.Advance(std::chrono::seconds(seconds)); }

    gflags::FlagSaver mFlags;
    FakeWallClock mClock;
    bool mRandomAtMax = false;
    TempDir mDir;
    LogCapture mLog;
    std::string mSavedPath;
};

} // namespace ferrow::test
