// A file-collection thread that runs nothing and journals every call the file server
// makes on it ("<name>.<call>") into a shared list, with an optional hook per call.
// Header-only: only tests and benchmarks that link `file_server` include it.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "file_server/FileCollectionThread.h"

namespace ferrow::test {

class RecordingFileThread : public FileCollectionThread {
public:
    RecordingFileThread(std::string name, std::vector<std::string>* journal)
        : mName(std::move(name)), mJournal(journal) {}

    void Start() override { Note("Start"); }
    void HoldOn() override { Note("HoldOn"); }
    void Resume() override { Note("Resume"); }
    void ClearCache() override { Note("ClearCache"); }

    // Called with the call's name after it is journalled.
    std::function<void(const std::string& call)> mHook;

private:
    void Note(const std::string& call) {
        if (mJournal != nullptr) {
            mJournal->push_back(mName + "." + call);
        }
        if (mHook) {
            mHook(call);
        }
    }

    std::string mName;
    std::vector<std::string>* mJournal;
};

} // namespace ferrow::test
