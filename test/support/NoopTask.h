// A task plug-in that does nothing and answers the name it was made with, for tests of
// the code that checks, creates and runs tasks. Header-only: only tests that link
// `collection_pipeline` include it.
#pragma once

#include <string>
#include <utility>

#include "task_pipeline/Task.h"

namespace ferrow::test {

class NoopTask : public Task {
public:
    explicit NoopTask(std::string name) : mName(std::move(name)) {}

    const std::string& Name() const override { return mName; }
    bool Init(const Json::Value&) override { return true; }
    bool Start() override { return true; }
    bool Stop(bool) override { return true; }

private:
    std::string mName;
};

} // namespace ferrow::test
