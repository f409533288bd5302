/*
 * Checks that the process-wide registry finds a feedback object by its exact input type name and
 * answers null for other names. The order matters: the empty registry is checked before the helper
 * fills it.
 */
#include "collection_pipeline/plugin/InputFeedbackInterfaceRegistry.h"

#include <gtest/gtest.h>

#include "test/support/InputFeedbacks.h"

namespace ferrow {
namespace {

class NoFeedback : public FeedbackInterface {
public:
    void Feedback(QueueKey) override {}
};

TEST(InputFeedbackInterfaceRegistryTest, LookupsMatchTheTypeNameExactly) {
    InputFeedbackInterfaceRegistry* registry = InputFeedbackInterfaceRegistry::GetInstance();
    EXPECT_EQ(registry, InputFeedbackInterfaceRegistry::GetInstance());
    // Before the start-up fills it, nothing is registered.
    EXPECT_EQ(nullptr, registry->GetFeedbackInterface("input_file"));

    // Declared before feedbacks and so destroyed after it, since the registry hands out this very
    // address. One object may serve several type names.
    NoFeedback blocked;
    test::InputFeedbacks feedbacks;
    feedbacks.Set("input_file", &blocked);
    feedbacks.Set("input_container_stdio", &blocked);
    EXPECT_EQ(&blocked, registry->GetFeedbackInterface("input_file"));
    EXPECT_EQ(&blocked, registry->GetFeedbackInterface("input_container_stdio"));
    for (const char* other : {"input_prometheus", "input_host_monitor", "", "Input_File", "input_file "}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(nullptr, registry->GetFeedbackInterface(other));
    }
}

} // namespace
} // namespace ferrow
