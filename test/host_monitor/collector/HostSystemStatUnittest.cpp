/*
 * Runs GetHostSystemStat on a missing file, an empty one and two ordinary ones, and checks its
 * result, the lines and the error text.
 */
#include "host_monitor/collector/HostSystemStat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/TempDir.h"

namespace ferrow {
namespace {

TEST(HostSystemStatTest, ReadsTheStatisticsFileOfTheProcessDirectory) {
    test::TempDir dir;
    const HostSystemSettings saved = GetHostSystemSettings();
    SetHostSystemSettings({dir.Path(), "stat", 100});
    struct Case {
        const char* name;
        const char* content; // null: no file
        bool ok;
        std::vector<std::string> lines;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"missing: lines untouched", nullptr, false, {"left over"}, "file does not exist: " + dir.File("stat")},
        {"empty", "", false, {}, ""},
        {"empty lines kept", "cpu 1\n\ncpu0 1\n", true, {"cpu 1", "", "cpu0 1"}, ""},
        {"a shorter file after a longer one", "cpu 2\n", true, {"cpu 2"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.File("stat"));
        if (c.content != nullptr) {
            dir.Write("stat", c.content);
        }
        // Both outputs start with old content to show which are cleared: an empty file empties the
        // lines and the error yet gives false, while a missing one leaves the lines alone.
        std::vector<std::string> lines{"left over"};
        if (c.ok) {
            // Four old lines are more than any successful case reads, so one left behind would
            // show.
            lines = {"left", "over", "from", "a longer read"};
        }
        std::string error = "left over";
        EXPECT_EQ(c.ok, GetHostSystemStat(lines, error));
        EXPECT_EQ(c.lines, lines);
        EXPECT_EQ(c.error, error);
    }
    SetHostSystemSettings(saved);
}

} // namespace
} // namespace ferrow
