/*
 * Keeps a table from region to a flusher that carries the region's profile project, with a default
 * project and region to fall back on, and answers lookups against it. A single spin lock guards
 * the table and both defaults; flushers are built before it is taken and leave the table as shared
 * pointers, so callers can go on using one after it has been replaced. The sending path is
 * separate and touches none of that state: a status group passes a category check, a flag and a
 * call counter, then is reduced to a few keys, turned into JSON, compressed and posted to a host
 * assembled from flags.
 */
#include "monitor/querrel/Querrel.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "common/compression/CompressorFactory.h"
#include "common/compression/LZ4Compressor.h"
#include "logger/Logger.h"
#include "plugin/flusher/zaq/FlusherZAQ.h"
#include "plugin/flusher/zaq/ZAQClientManager.h"
#include "protobuf/zaq/zaq_logs.pb.h"

DEFINE_bool(send_running_status, true, "");
DEFINE_string(profile_project_name, "", "profile project_name for ferrow");
DEFINE_string(running_status_project, "ferrow-telemetry", "project that receives the agent's running status");
DEFINE_string(running_status_region, "telemetry", "region of the running-status project");
DEFINE_string(running_status_logstore, "ferrow_status_profile", "logstore that receives the agent's running status");
DEFINE_string(running_status_host_suffix,
              ".zaq.telemetry",
              "host-name suffix after <project>.<region> of the running-status endpoint");

namespace ferrow {

namespace {

constexpr std::array<std::string_view, 4> kProfileLogstores
    = {"tolvare_log_profile", "ferrow_alarm", "ferrow_status_profile", "ferrow_suicide_profile"};

// Works as an allow-list: a log key that is not named here never reaches the posted record.
constexpr std::array<std::string_view, 10> kStatusKeys
    = {"cpu", "mem", "version", "instance_key", "os", "os_detail", "load", "status", "metric_json", "plugin_stats"};

// Every status-th counted call sends.
constexpr uint64_t kRunningStatusPeriod = 720;

template <size_t N>
bool IsOneOf(const std::string& text, const std::array<std::string_view, N>& names) {
    for (std::string_view name : names) {
        if (text == name) {
            return true;
        }
    }
    return false;
}

} // namespace

const std::string Querrel::kStatusCategory = "ferrow_status_profile";

Querrel* Querrel::GetInstance() {
    // Leaked: alarms and sends may ask it until the process ends.
    static Querrel* sInstance = new Querrel();
    return sInstance;
}

// The flags are copied once, so a later change of either flag reaches an existing object only
// through the setters.
Querrel::Querrel() : mDefaultProfileProjectName(FLAGS_profile_project_name), mDefaultProfileRegion(FLAGS_default_region_name) {
}

std::string Querrel::GetDefaultProfileRegion() {
    // The returned copy is made before the guard releases the lock, so a concurrent setter cannot
    // change the string halfway through.
    std::lock_guard<SpinLock> lock(mLock);
    return mDefaultProfileRegion;
}

void Querrel::SetDefaultProfileRegion(const std::string& region) {
    std::lock_guard<SpinLock> lock(mLock);
    mDefaultProfileRegion = region;
}

std::string Querrel::GetDefaultProfileProjectName() {
    std::lock_guard<SpinLock> lock(mLock);
    return mDefaultProfileProjectName;
}

void Querrel::SetDefaultProfileProjectName(const std::string& project) {
    std::lock_guard<SpinLock> lock(mLock);
    mDefaultProfileProjectName = project;
}

std::string Querrel::GetProfileProjectName(const std::string& region) {
    std::lock_guard<SpinLock> lock(mLock);
    if (!region.empty()) {
        auto it = mAllProfileProjectNames.find(region);
        if (it != mAllProfileProjectNames.end()) {
            return it->second->mProject;
        }
    }
    return mDefaultProfileProjectName;
}

bool Querrel::IsProfileData(const std::string& region, const std::string& project, const std::string& logstore) {
    if (!IsOneOf(logstore, kProfileLogstores)) {
        return false;
    }
    // Without a region the logstore name alone decides, and the project is not compared.
    if (region.empty()) {
        return true;
    }
    // Compared in place: no copy of the profile project on this path.
    std::lock_guard<SpinLock> lock(mLock);
    auto it = mAllProfileProjectNames.find(region);
    // With an entry "r1" whose project is "p1", ("r1", "p1") matches and ("r1", "p2") does not; a
    // region with no entry is compared with the default project.
    return project == (it != mAllProfileProjectNames.end() ? it->second->mProject : mDefaultProfileProjectName);
}

void Querrel::GetAllProfileRegion(std::vector<std::string>& regions) {
    std::lock_guard<SpinLock> lock(mLock);
    // Keeps the default region from being listed twice. With default "a" and the single entry "b"
    // the result is "a", "b"; with entries "a" and "b" each appears once, in the map's unspecified
    // order.
    if (mAllProfileProjectNames.find(mDefaultProfileRegion) == mAllProfileProjectNames.end()) {
        regions.push_back(mDefaultProfileRegion);
    }
    for (const auto& entry : mAllProfileProjectNames) {
        regions.push_back(entry.first);
    }
}

void Querrel::SetProfileProjectName(const std::string& region, const std::string& project) {
    // Built outside the lock: creating the compressor may raise an alarm, whose check
    // comes back here.
    auto flusher = std::make_shared<FlusherZAQ>();
    flusher->mProject = project;
    flusher->mRegion = region;
    flusher->mTessuid = FLAGS_ferrow_profile_tessuid;
    flusher->mCompressor = CompressorFactory::GetInstance()->Create(
        Json::Value(), CollectionPipelineContext(), FlusherZAQ::sName, "", CompressType::ZSTD);
    std::shared_ptr<FlusherZAQ> previous;
    {
        std::lock_guard<SpinLock> lock(mLock);
        // For a new region the subscript first creates a null pointer, which the exchange fills
        // under the same lock, so no reader meets a null entry.
        previous = std::exchange(mAllProfileProjectNames[region], std::move(flusher));
    }
    // The previous flusher goes with its last holder, outside the lock.
}

std::shared_ptr<FlusherZAQ> Querrel::GetFlusher(const std::string& region) {
    {
        std::lock_guard<SpinLock> lock(mLock);
        if (!region.empty()) {
            auto it = mAllProfileProjectNames.find(region);
            if (it != mAllProfileProjectNames.end()) {
                return it->second;
            }
        }
        // Reached for an empty region as well as for one without an entry.
        auto it = mAllProfileProjectNames.find(mDefaultProfileRegion);
        if (it != mAllProfileProjectNames.end()) {
            return it->second;
        }
    }
    // Declared ahead of the lock guard, so if another caller's entry wins, this unused object is
    // destroyed only after the lock is released.
    auto fresh = std::make_shared<FlusherZAQ>();
    std::lock_guard<SpinLock> lock(mLock);
    // Another caller may have made the entry meanwhile; the first one stays.
    auto [it, inserted] = mAllProfileProjectNames.try_emplace(mDefaultProfileRegion, std::move(fresh));
    return it->second;
}

void Querrel::SendToProfileProject(const std::string& region, zaq_logs::LogGroup& group) {
    (void)region;
    if (group.category() == kStatusCategory) {
        SendRunningStatus(group);
    }
}

std::string Querrel::RunningStatusHost() {
    // The suffix has to bring its own leading dot: "p", "r" and ".s" give "p.r.s".
    return FLAGS_running_status_project + "." + FLAGS_running_status_region + FLAGS_running_status_host_suffix;
}

std::string Querrel::RunningStatusRecord(const zaq_logs::LogGroup& group) {
    Json::Value status;
    if (group.logs_size() > 0) {
        for (const zaq_logs::Log_Content& content : group.logs(0).contents()) {
            if (IsOneOf(content.key(), kStatusKeys)) {
                // Values stay strings, even numeric ones, and a key that occurs twice keeps its
                // last value.
                status[content.key()] = content.value();
            }
        }
    }
    Json::Value record;
    record["__topic__"] = kStatusCategory;
    Json::Value logs(Json::arrayValue);
    logs.append(status);
    record["__logs__"] = logs;
    return record.toStyledString();
}

void Querrel::SendRunningStatus(zaq_logs::LogGroup& group) {
    // Calls turned away here do not advance the counter, so they use up no part of the period.
    if (!FLAGS_send_running_status || group.logs_size() == 0) {
        return;
    }
    // fetch_add returns the value before the increment: 0 sends, 1 to 719 return, 720 sends again.
    // Concurrent callers each get a different number, so no turn is sent twice; relaxed order is
    // enough because the counter guards no other data.
    if (mControlFeq.fetch_add(1, std::memory_order_relaxed) % kRunningStatusPeriod != 0) {
        return;
    }
    const std::string host = RunningStatusHost();
    // Kept after compression because its length, the uncompressed size, is passed along with the
    // compressed bytes.
    const std::string text = RunningStatusRecord(group);
    std::string compressed;
    // A failure here has already used its turn, so the next attempt comes 720 counted calls later.
    if (!CompressLz4(text, compressed)) {
        LOG_ERROR(sLogger, ("lz4 compress data", "fail"));
        return;
    }
    // Unsigned, verified HTTPS; the answer is not examined.
    PutWebTracking(host, true, FLAGS_running_status_logstore, "lz4", compressed, text.size());
}

} // namespace ferrow
