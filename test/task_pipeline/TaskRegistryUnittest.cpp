#include "task_pipeline/TaskRegistry.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

namespace ferrow {

namespace {

// A task that says which creator made it.
class NamedTask : public Task {
public:
    explicit NamedTask(std::string name) : mName(std::move(name)) {}
    const std::string& Name() const override { return mName; }
    bool Init(const Json::Value&) override { return true; }
    bool Start() override { return true; }
    bool Stop(bool) override { return true; }

private:
    std::string mName;
};

} // namespace

TEST(TaskRegistryTest, CreatorsByName) {
    TaskRegistry* registry = TaskRegistry::GetInstance();
    EXPECT_FALSE(registry->IsValidTask("task_a"));
    EXPECT_EQ(nullptr, registry->CreateTask("task_a"));

    registry->RegisterCreator("task_a", [] { return std::make_unique<NamedTask>("first"); });
    EXPECT_TRUE(registry->IsValidTask("task_a"));
    EXPECT_FALSE(registry->IsValidTask("Task_a")) << "names are exact";
    std::unique_ptr<Task> a = registry->CreateTask("task_a");
    std::unique_ptr<Task> b = registry->CreateTask("task_a");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a.get(), b.get()) << "every call makes a new task";
    EXPECT_EQ("first", a->Name());

    registry->RegisterCreator("task_a", [] { return std::make_unique<NamedTask>("second"); });
    EXPECT_EQ("second", registry->CreateTask("task_a")->Name()) << "a later creator replaces the earlier";

    registry->RegisterCreator("task_b", nullptr);
    EXPECT_FALSE(registry->IsValidTask("task_b")) << "an empty creator is not registered";
    EXPECT_EQ(nullptr, registry->CreateTask("task_b"));
}

} // namespace ferrow
