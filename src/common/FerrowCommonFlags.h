// Process-wide settings shared by many subsystems, registered as command-line flags
// at start-up; the agent configuration may set any of them by name.
#pragma once

#include <gflags/gflags_declare.h>

DECLARE_string(quenlo_config);
DECLARE_bool(enable_full_drain_mode);
DECLARE_int32(cpu_limit_num);
DECLARE_int32(mem_limit_num);
DECLARE_double(cpu_usage_up_limit);
DECLARE_int64(memory_usage_up_limit);
DECLARE_int32(quenlo_epoll_time_out);
DECLARE_int32(quenlo_epoll_wait_events);
DECLARE_int32(quenlo_max_epoll_events);
DECLARE_bool(zaq_client_send_compress);
DECLARE_string(default_region_name);
DECLARE_string(ferrow_profile_tessuid);
DECLARE_int32(monitor_interval);
DECLARE_bool(quenlo_discard_old_data);
DECLARE_int32(quenlo_discard_interval);
DECLARE_bool(enable_root_path_collection);
DECLARE_int32(timeout_interval);
DECLARE_string(default_container_host_path);
DECLARE_string(conf_dir);
DECLARE_string(logs_dir);
DECLARE_string(data_dir);
DECLARE_string(run_dir);
DECLARE_string(third_party_dir);
