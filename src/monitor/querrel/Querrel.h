// The agent's status reporter: it knows the agent's own profile destinations (a zaq
// project per region, plus a default project and region), tells the alarm manager, the
// log-service flusher and the plug-in host bridge whether a destination is that
// internal data, and can send a running-status record to a telemetry logstore whose
// place the running_status_* flags name. One per process, never destroyed.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/SpinLock.h"

DECLARE_bool(send_running_status);
DECLARE_string(profile_project_name);
DECLARE_string(running_status_project);
DECLARE_string(running_status_region);
DECLARE_string(running_status_logstore);
DECLARE_string(running_status_host_suffix);

namespace zaq_logs {
class LogGroup;
}

namespace ferrow {

class FlusherZAQ;

class Querrel {
public:
    // The category of the log groups that carry a running status.
    static const std::string kStatusCategory;

    // The process's reporter, made on the first call from the flags of that moment.
    static Querrel* GetInstance();

    // Production uses GetInstance; the tests make fresh ones. Reads profile_project_name
    // and default_region_name now.
    Querrel();
    virtual ~Querrel() = default;
    Querrel(const Querrel&) = delete;
    Querrel& operator=(const Querrel&) = delete;

    std::string GetDefaultProfileRegion();
    void SetDefaultProfileRegion(const std::string& region);
    std::string GetDefaultProfileProjectName();
    void SetDefaultProfileProjectName(const std::string& project);

    // The region's own profile project; the default one for an empty region or one
    // without an entry.
    std::string GetProfileProjectName(const std::string& region);
    // True only for the four internal profile logstores, and then when the region is
    // empty or the project is the region's profile project. Ordinary logstores are
    // answered without the lock.
    bool IsProfileData(const std::string& region, const std::string& project, const std::string& logstore);
    // Appends the default region (unless it has an entry), then every entry's region.
    void GetAllProfileRegion(std::vector<std::string>& regions);
    // Gives the region a new flusher with that project, the profile account id and a
    // new compressor. The flusher is built first and swapped in, so a holder of the old
    // one keeps a whole object.
    void SetProfileProjectName(const std::string& region, const std::string& project);
    // The region's flusher, or the default region's (created unconfigured when absent).
    std::shared_ptr<FlusherZAQ> GetFlusher(const std::string& region);

    // Sends the running status of a "ferrow_status_profile" group; other groups do
    // nothing. The region is not used.
    virtual void SendToProfileProject(const std::string& region, zaq_logs::LogGroup& group);
    // On the first counted call and every 720th after it: posts the first log's status
    // keys as LZ4-compressed JSON to the telemetry logstore over HTTPS.
    void SendRunningStatus(zaq_logs::LogGroup& group);

    // "<project>.<region><suffix>" from the running_status_* flags.
    static std::string RunningStatusHost();
    // The record SendRunningStatus posts for `group` (styled JSON text).
    static std::string RunningStatusRecord(const zaq_logs::LogGroup& group);

private:
    SpinLock mLock;
    std::string mDefaultProfileProjectName;
    std::string mDefaultProfileRegion;
    std::unordered_map<std::string, std::shared_ptr<FlusherZAQ>> mAllProfileProjectNames;
    // Counted calls of SendRunningStatus; 64 bits so that it never wraps into a negative
    // remainder.
    std::atomic<uint64_t> mControlFeq{0};
};

} // namespace ferrow
