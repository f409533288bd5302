/*
 * Checks how a CreateModifyHandler spreads a directory's events over the modify handlers it keeps
 * per configuration. File events go through configuration matching, or straight to the
 * configuration they name, and the tests judge the outcome by the number of modify handlers made
 * and the line logged. A container stop for the directory itself must instead reach the handlers
 * that already exist.
 */
#include "file_server/event_handler/CreateModifyHandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app_config/AppConfig.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/CreateHandler.h"
#include "file_server/event_handler/ModifyHandler.h"
#include "test/file_server/DiscoveryFixture.h"

namespace ferrow::test {
namespace {

class CreateModifyHandlerTest : public DiscoveryFixture {
protected:
    void SetUp() override {
        // The base set-up comes first because the create handler is built from mDispatcher.
        DiscoveryFixture::SetUp();
        mCreate = std::make_unique<CreateHandler>(*mDispatcher);
    }
    void TearDown() override {
        // AppConfig is a process-wide singleton, so the switch a case turned on would otherwise
        // carry over into later tests.
        AppConfig::GetInstance()->SetAcceptMultiConfigForTest(false);
        DiscoveryFixture::TearDown();
    }
    std::unique_ptr<CreateHandler> mCreate;
};

TEST_F(CreateModifyHandlerTest, FileEventsReachTheHandlersOfTheirConfigurations) {
    struct Case {
        const char* name;
        bool multiConfig;
        bool firstShares;
        std::string eventConfig;
        size_t handlers;
        const char* logged;
    };
    // With several configurations not accepted, a sharing one does not compete: "first" shares and
    // "second" wins, which makes 2, while without sharing only one of them remains.
    const Case cases[] = {
        {"several configurations accepted", true, false, "", 2, "Process event with multi config"},
        {"one winner when none shares", false, false, "", 1, "Process event with multi config"},
        {"a sharing configuration and the winner", false, true, "", 2, "Process event with multi config"},
        {"named configuration only", true, false, "second", 1, "Process event with existed config"},
        {"named configuration gone", true, false, "deleted", 0, "can not find config, config may be deleted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row adds "first" and "second" afresh. The log is emptied too, since the first three
        // rows expect the same line and an earlier row's would satisfy a later one.
        mConfigs.clear();
        mLog.Clear();
        const std::string dir = mTree.Dir("logs");
        Add("first", FilePathParams(dir + "/*.log", nullptr, c.firstShares ? "\"AllowingIncludedByMultiConfigs\":true" : ""));
        Add("second", FilePathParams(dir + "/*.log"));
        // Every row uses the same directory and file name, so a match cached under one row's
        // settings could answer for the next.
        mManager->ClearAllMatchCaches();
        AppConfig::GetInstance()->SetAcceptMultiConfigForTest(c.multiConfig);
        // A new handler per row starts the count from zero.
        CreateModifyHandler handler(mCreate.get());
        Event event(dir, "a.log", EVENT_MODIFY, -1);
        event.SetConfigName(c.eventConfig);
        handler.Handle(event);
        EXPECT_EQ(c.handlers, handler.GetModifyHandlerCount());
        EXPECT_TRUE(mLog.Contains({c.logged}));
    }
}

TEST_F(CreateModifyHandlerTest, ContainerStopOfTheDirectoryReachesEveryModifyHandler) {
    const std::string dir = mTree.Dir("logs");
    FileConfig& first = Add("first", FilePathParams(dir + "/*.log"));
    FileConfig& second = Add("second", FilePathParams(dir + "/*.log"));
    CreateModifyHandler handler(mCreate.get());
    // Both handlers are made up front, as no file event has come before to create them.
    handler.GetOrCreateModifyHandler("first", first.Config());
    handler.GetOrCreateModifyHandler("second", second.Config());
    // The object name is empty because the event is about the directory itself. It names no
    // configuration either, yet each handler must log the stop exactly once.
    handler.Handle(Event(dir, "", EVENT_CONTAINER_STOPPED | EVENT_ISDIR, -1));
    EXPECT_EQ(1U, mLog.Count({"Handle container stopped event, config", "first"}));
    EXPECT_EQ(1U, mLog.Count({"Handle container stopped event, config", "second"}));
}

} // namespace
} // namespace ferrow::test
