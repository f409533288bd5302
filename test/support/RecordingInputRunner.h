// An input runner that records its clean-up calls into a shared journal, under its
// name, for tests of the runner list and of the main loop's clean-up step. A runner
// registers itself for the life of the process and is never taken out of the list,
// so tests give these static storage duration. Header-only: only tests that link
// `collection_pipeline` include it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runner/InputRunner.h"

namespace ferrow::test {

class RecordingInputRunner : public InputRunner {
public:
    RecordingInputRunner(std::string name, std::vector<std::string>& journal)
        : mName(std::move(name)), mJournal(journal) {}

    void Init() override {}
    void Stop() override {}
    bool HasRegisteredPlugins() const override { return false; }
    void EventGC() override { mJournal.push_back(mName); }

private:
    std::string mName;
    std::vector<std::string>& mJournal;
};

// A runner that keeps the base's clean-up.
class PlainInputRunner : public InputRunner {
public:
    void Init() override {}
    void Stop() override {}
    bool HasRegisteredPlugins() const override { return false; }
};

} // namespace ferrow::test
