// One Prometheus scrape job: its name, timing, path, label handling, limits, relabel
// rules and external labels (InitBasic, which the two Prometheus processors use on
// their own copies), and on top of them the pieces of every scrape request (Init, for
// the job's target subscriber and scrape schedulers): the "Accept", "Authorization"
// and "Host" headers, TLS options, redirects and the query string. Initialised once
// on the building thread and then read from any thread; only the credential refresh
// writes afterwards, under the object's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/http/HttpRequest.h"
#include "prometheus/labels/Relabel.h"

namespace Json {
class Value;
}

namespace ferrow {

class ScrapeConfig {
public:
    // System-clock nanoseconds since the epoch.
    using NanoClock = std::function<int64_t()>;

    // The credential refresh reads `clock`; the system clock when it is empty.
    explicit ScrapeConfig(NanoClock clock = nullptr);
    ScrapeConfig(const ScrapeConfig&) = delete;
    ScrapeConfig& operator=(const ScrapeConfig&) = delete;

    // The job keys, "job_name" to "external_labels". False at the first bad value,
    // after an error line (none for a missing or non-string "job_name"); the members
    // read before it keep their new values, so a caller drops the object.
    bool InitBasic(const Json::Value& config);
    // InitBasic, then the request settings. False as InitBasic.
    bool Init(const Json::Value& config);

    // Reads the credential files again, at most once per 300 s; true only when the
    // "Authorization" header got a new value. Safe to call from several threads.
    bool UpdateAuthorization();
    // The request headers as they stand, copied under the lock that the refresh
    // takes, so that a request never sees a half-written "Authorization".
    void CopyRequestHeaders(std::map<std::string, std::string>& headers) const;
    // When the credential files were last read (system-clock nanoseconds; 0: never).
    int64_t GetLastUpdateTime() const;

    std::string mJobName;
    int64_t mScrapeIntervalSeconds = 60;
    int64_t mScrapeTimeoutSeconds = 10;
    std::string mMetricsPath = "/metrics";
    bool mHonorLabels = false;
    bool mHonorTimestamps = true;
    std::string mScheme = "http";
    bool mFollowRedirects = true;
    bool mEnableTLS = false;
    CurlTLS mTLS;
    int64_t mMaxScrapeSizeBytes = 0;
    // "max_scrape_size" was given as 0: no limit, not even the agent's default.
    bool mScrapeSizeUnlimited = false;
    uint64_t mSampleLimit = 0;
    // Read and not used: the series of a scrape are its samples (one a series), which
    // mSampleLimit bounds.
    uint64_t mSeriesLimit = 0;
    // As Prometheus' keys of these names; 0: none. A sample over a label limit fails its
    // scrape; more targets than mTargetLimit after relabelling leave the job unscraped.
    uint64_t mLabelLimit = 0;
    uint64_t mLabelNameLengthLimit = 0;
    uint64_t mLabelValueLengthLimit = 0;
    uint64_t mTargetLimit = 0;
    bool HasLabelLimits() const { return mLabelLimit != 0 || mLabelNameLengthLimit != 0 || mLabelValueLengthLimit != 0; }
    RelabelConfigList mRelabelConfigs;
    RelabelConfigList mMetricRelabelConfigs;
    std::map<std::string, std::vector<std::string>> mParams;
    // Built from mParams without escaping; target parameters travel as labels.
    std::string mQueryString;
    // Sorted by name, names unique.
    std::vector<std::pair<std::string, std::string>> mExternalLabels;

private:
    bool InitExternalLabels(const Json::Value& labels);
    // `protocols` is an array of names, or null for the default list.
    bool InitScrapeProtocols(const Json::Value& protocols);
    bool InitTLSConfig(const Json::Value& tls);
    bool InitBasicAuth(const Json::Value& auth);
    bool InitAuthorization(const Json::Value& auth);
    bool InitParams(const Json::Value& params);

    NanoClock mClock;
    // "Accept", "Authorization" and "Host"; the "Authorization" value changes under
    // mMutex after Init.
    std::map<std::string, std::string> mRequestHeaders;
    mutable std::mutex mMutex;
    // Guarded by mMutex, with the "Authorization" header.
    int64_t mLastUpdateTime = 0;
    // Empty: no credentials; "Basic ": the two files below; else a typed credential.
    std::string mAuthType;
    std::string mCredentialsFile;
    std::string mUsernameFile;
    std::string mPasswordFile;
};

} // namespace ferrow
