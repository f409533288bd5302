// The process's file server driving the test's own config manager and dispatcher, with
// recording threads, the checkpoint and container path files in the temporary tree, and
// the process's checkpoint store emptied before and after.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app_config/AppConfig.h"
#include "checkpoint/CheckPointManager.h"
#include "file_server/FileServer.h"
#include "file_server/event_handler/EventHandler.h"
#include "test/file_server/DiscoveryFixture.h"
#include "test/support/RecordingFileThread.h"

namespace ferrow::test {

// Journals its dumps as "dump:<isRotatorReader>,<checkConfig>" and, when given a file,
// hands a checkpoint of it to the process's store as a reader would.
class JournalHandler : public EventHandler {
public:
    explicit JournalHandler(std::vector<std::string>* journal, std::string file = "")
        : mJournal(journal), mFile(std::move(file)) {}

    void Handle(const Event&) override {}
    bool DumpReaderMeta(bool isRotatorReader, bool checkConfig) override {
        mJournal->push_back(std::string("dump:") + (isRotatorReader ? "true" : "false") + ","
                            + (checkConfig ? "true" : "false"));
        if (!mFile.empty() && !isRotatorReader) {
            CheckPointView checkpoint;
            checkpoint.mFileName = mFile;
            checkpoint.mOffset = 1;
            checkpoint.mDevInode = GetFileDevInode(mFile);
            checkpoint.mConfigName = "cfg";
            CheckPointManager::Instance()->AddCheckPoint(checkpoint);
        }
        return true;
    }

private:
    std::vector<std::string>* mJournal;
    std::string mFile;
};

class FileServerFixture : public DiscoveryFixture {
protected:
    void SetUp() override {
        DiscoveryFixture::SetUp();
        mSavedCheckpointPath = AppConfig::GetInstance()->GetCheckPointFilePath();
        AppConfig::GetInstance()->SetCheckPointFilePathForTest(CheckpointFile());
        mManager->SetDockerConfigPath(mTemp.File("docker_path_config.json"));
        CheckPointManager::Instance()->RemoveAllCheckPoint();
        Server().ResetStartedForTest();
        Server().SetComponents(mManager.get(), mDispatcher.get());
        Server().SetThreads(&mLogInput, &mPollingModify, &mPollingDirFile);
    }
    void TearDown() override {
        Server().SetThreads(nullptr, nullptr, nullptr);
        Server().SetComponents(nullptr, nullptr);
        Server().ResetStartedForTest();
        Server().ClearContainerInfo();
        CheckPointManager::Instance()->SetConfigMatcher(nullptr);
        CheckPointManager::Instance()->RemoveAllCheckPoint();
        AppConfig::GetInstance()->SetCheckPointFilePathForTest(mSavedCheckpointPath);
        DiscoveryFixture::TearDown();
    }

    static FileServer& Server() { return *FileServer::GetInstance(); }
    std::string CheckpointFile() const { return mTemp.File("state/file_check_point"); }
    // The journal since the last call, emptied.
    std::vector<std::string> Take() {
        std::vector<std::string> taken;
        taken.swap(mJournal);
        return taken;
    }

    std::string mSavedCheckpointPath;
    std::vector<std::string> mJournal;
    RecordingFileThread mLogInput{"LogInput", &mJournal};
    RecordingFileThread mPollingModify{"PollingModify", &mJournal};
    RecordingFileThread mPollingDirFile{"PollingDirFile", &mJournal};
};

} // namespace ferrow::test
