/*
 * Pins the command-line flags shared across the program: their names, types, default values and
 * help texts as gflags registers them. Configuration and start scripts address flags by name, so a
 * renamed flag or changed default is a visible change in behaviour. A second test sets some of the
 * flags at run time through the gflags interface.
 */
#include "common/FerrowCommonFlags.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "test/support/FlagTable.h"

namespace ferrow {

using test::ExpectFlags;

TEST(FerrowCommonFlagsTest, EveryFlagRegisteredWithItsDefault) {
    // Defaults are written as the text gflags gives for them, so a double of 2.0 appears as 2 and
    // a bool as true or false.
    ExpectFlags({
        {"quenlo_config",
         "string",
         "quenlo_config.json",
         "set dataserver & configserver address; (optional)set cpu,mem,bufflerfile,buffermap and etc."},
        {"enable_full_drain_mode", "bool", "false", ""},
        {"cpu_limit_num", "int32", "10", "cpu violate limit num before shutdown"},
        {"mem_limit_num", "int32", "10", "memory violate limit num before shutdown"},
        {"cpu_usage_up_limit", "double", "2", "cpu usage upper limit, cores"},
        {"memory_usage_up_limit", "int64", "2048", "memory usage upper limit, MB"},
        {"quenlo_epoll_time_out", "int32", "1", "default time out is 1s"},
        {"quenlo_epoll_wait_events", "int32", "100", "epoll_wait event number"},
        {"quenlo_max_epoll_events", "int32", "10000", "the max events number in epoll"},
        {"zaq_client_send_compress", "bool", "true", "whether compresses the data or not when put data"},
        {"default_region_name",
         "string",
         "__default_region__",
         "for compatible with old user_log_config.json or old config server"},
        {"ferrow_profile_tessuid", "string", "", "default user's tessuid"},
        {"monitor_interval", "int32", "30", "program monitor interval, seconds"},
        {"quenlo_discard_old_data", "bool", "true", "if discard the old data flag"},
        {"quenlo_discard_interval", "int32", "43200", "if the data is old than the interval, it will be discard"},
        {"enable_root_path_collection", "bool", "false", ""},
        {"timeout_interval", "int32", "900", "the time interval that an inactive dir being timeout, seconds"},
        {"default_container_host_path", "string", "/ferrow_host", ""},
        {"conf_dir", "string", "conf", "harvane config dir"},
        {"logs_dir", "string", "log", "harvane log dir"},
        {"data_dir", "string", "data", "harvane data dir"},
        {"run_dir", "string", "run", "harvane run dir"},
        {"third_party_dir", "string", "thirdparty", "harvane third party dir"},
    });
    gflags::CommandLineFlagInfo info;
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo("conf_dir", &info));
    // gflags records the source file that defines a flag, so moving the definition to another file
    // fails here even if the flag itself stays the same.
    EXPECT_EQ("common/FerrowCommonFlags.cpp", info.filename);
}

TEST(FerrowCommonFlagsTest, UnusedEpollFlagsAreAccepted) {
    // SetCommandLineOption returns a description of the change, or an empty string if the name is
    // unknown or the value does not parse.
    EXPECT_FALSE(gflags::SetCommandLineOption("quenlo_epoll_time_out", "5").empty());
    EXPECT_FALSE(gflags::SetCommandLineOption("quenlo_epoll_wait_events", "7").empty());
    EXPECT_FALSE(gflags::SetCommandLineOption("quenlo_max_epoll_events", "9").empty());
    // The new value must also reach the variable that code reads directly.
    EXPECT_EQ(5, FLAGS_quenlo_epoll_time_out);
}

} // namespace ferrow
