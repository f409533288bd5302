/*
 * Checks that the registry maps exact names to creators: unknown names give null, a later
 * registration wins and an empty creator leaves no entry.
 */
#include "task_pipeline/TaskRegistry.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "test/support/NoopTask.h"

namespace ferrow {

TEST(TaskRegistryTest, CreatorsByName) {
    TaskRegistry* registry = TaskRegistry::GetInstance();
    // The registry is a process-wide singleton, so this holds only while nothing has registered
    // task_a earlier in the run.
    EXPECT_FALSE(registry->IsValidTask("task_a"));
    EXPECT_EQ(nullptr, registry->CreateTask("task_a"));

    registry->RegisterCreator("task_a", [] { return std::make_unique<test::NoopTask>("first"); });
    EXPECT_TRUE(registry->IsValidTask("task_a"));
    EXPECT_FALSE(registry->IsValidTask("Task_a")) << "names are exact";
    std::unique_ptr<Task> a = registry->CreateTask("task_a");
    std::unique_ptr<Task> b = registry->CreateTask("task_a");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_NE(a.get(), b.get()) << "every call makes a new task";
    EXPECT_EQ("first", a->Name());

    registry->RegisterCreator("task_a", [] { return std::make_unique<test::NoopTask>("second"); });
    EXPECT_EQ("second", registry->CreateTask("task_a")->Name()) << "a later creator replaces the earlier";

    // task_b has no earlier creator here, so both checks below depend on what this call alone did.
    registry->RegisterCreator("task_b", nullptr);
    EXPECT_FALSE(registry->IsValidTask("task_b")) << "an empty creator is not registered";
    EXPECT_EQ(nullptr, registry->CreateTask("task_b"));
}

} // namespace ferrow
