#include "app_config/AppConfig.h"

#include <gtest/gtest.h>

#include "test/support/LogCapture.h"

namespace ferrow {

TEST(AppConfigTest, HttpSettingsDefaults) {
    AppConfig* config = AppConfig::GetInstance();
    EXPECT_TRUE(config->GetEnableHostIPReplace());
    EXPECT_EQ("", config->GetBindInterface());
    config->SetEnableHostIPReplace(false);
    EXPECT_FALSE(config->GetEnableHostIPReplace());
}

TEST(AppConfigTest, BindInterfaceIsTrimmedAndDefaultMeansNone) {
    struct Case {
        const char* name;
        const char* value;
        const char* stored;
    };
    const Case cases[] = {
        {"interface name", "eth0", "eth0"},
        {"address with spaces around", "  10.0.0.5 ", "10.0.0.5"},
        {"default", "default", ""},
        {"default in another case, with spaces", " DEFAULT ", ""},
        {"spaces only", "   ", ""},
        {"tabs are not trimmed", "\teth1", "\teth1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        AppConfig::GetInstance()->SetBindInterface(c.value);
        EXPECT_EQ(c.stored, AppConfig::GetInstance()->GetBindInterface());
        if (c.stored[0] != '\0') {
            EXPECT_TRUE(log.Contains({"info", std::string("\tbind_interface:") + c.stored}));
        } else {
            EXPECT_TRUE(log.Lines().empty());
        }
    }
}

} // namespace ferrow
