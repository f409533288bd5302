/*
 * Defines process-wide settings as gflags, each with its default and help text. Every definition
 * creates a global variable named FLAGS_ plus the flag name, which other code reads after
 * declaring it, so renaming a flag changes both the command line and that variable.
 */
#include "common/FerrowCommonFlags.h"

#include <gflags/gflags.h>

DEFINE_string(quenlo_config,
              "quenlo_config.json",
              "set dataserver & configserver address; (optional)set cpu,mem,bufflerfile,buffermap and etc.");
DEFINE_bool(enable_full_drain_mode, false, "");
DEFINE_int32(cpu_limit_num, 10, "cpu violate limit num before shutdown");
DEFINE_int32(mem_limit_num, 10, "memory violate limit num before shutdown");
// A double, so that a fraction of a core such as 0.5 can be given.
DEFINE_double(cpu_usage_up_limit, 2.0, "cpu usage upper limit, cores");
// Counted in units of 1024 * 1024, the default is 2147483648 bytes, one more than a signed 32-bit
// integer holds, so keep 64-bit arithmetic when converting.
DEFINE_int64(memory_usage_up_limit, 2048, "memory usage upper limit, MB");
// The three epoll flags are accepted for compatibility; nothing reads them.
DEFINE_int32(quenlo_epoll_time_out, 1, "default time out is 1s");
DEFINE_int32(quenlo_epoll_wait_events, 100, "epoll_wait event number");
DEFINE_int32(quenlo_max_epoll_events, 10000, "the max events number in epoll");
DEFINE_bool(zaq_client_send_compress, true, "whether compresses the data or not when put data");
DEFINE_string(default_region_name,
              "__default_region__",
              "for compatible with old user_log_config.json or old config server");
DEFINE_string(ferrow_profile_tessuid, "", "default user's tessuid");
DEFINE_int32(monitor_interval, 30, "program monitor interval, seconds");
DEFINE_bool(quenlo_discard_old_data, true, "if discard the old data flag");
DEFINE_int32(quenlo_discard_interval, 43200, "if the data is old than the interval, it will be discard");
DEFINE_bool(enable_root_path_collection, false, "");
// The default equals 15 minutes.
DEFINE_int32(timeout_interval, 900, "the time interval that an inactive dir being timeout, seconds");
DEFINE_string(default_container_host_path, "/ferrow_host", "");
// This default and the four after it are relative paths, unlike the absolute container path above.
DEFINE_string(conf_dir, "conf", "harvane config dir");
DEFINE_string(logs_dir, "log", "harvane log dir");
DEFINE_string(data_dir, "data", "harvane data dir");
DEFINE_string(run_dir, "run", "harvane run dir");
DEFINE_string(third_party_dir, "thirdparty", "harvane third party dir");
