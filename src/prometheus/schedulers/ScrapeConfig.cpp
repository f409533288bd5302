/*
 * Turns the JSON of one scrape job into checked settings, ready-made request headers and a query
 * string, and later renews the Authorization header from credential files. Init runs the basic
 * settings first, then protocols, TLS, authentication and parameters; the first failure ends it
 * with false and leaves what earlier steps stored. It writes some headers without the lock and
 * appends to the labels and the query string, so it has to run once, before other threads use the
 * object. After that UpdateAuthorization replaces the header and CopyRequestHeaders hands out
 * copies, both under mMutex.
 */
#include "prometheus/schedulers/ScrapeConfig.h"

#include <json/json.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <set>

#include "common/FileSystemUtil.h"
#include "common/HashUtil.h"
#include "logger/Logger.h"
#include "prometheus/Utils.h"

namespace ferrow {

namespace {

constexpr char kAccept[] = "Accept";
constexpr char kAuthorization[] = "Authorization";
constexpr char kHost[] = "Host";
// The trailing space separates the type from the encoded credentials in the header, and it also
// marks basic_auth in mAuthType: an authorization section whose type is "Basic", without the
// space, still takes the credentials_file branch of UpdateAuthorization.
constexpr char kBasicAuthType[] = "Basic ";
constexpr char kDefaultAuthType[] = "Bearer";
// A refresh within this many nanoseconds of the last one reads nothing.
constexpr uint64_t kRefreshWindowNs = 299999999999ULL;

struct ScrapeProtocol {
    const char* name;
    const char* mediaType;
};

// Each name has a media type of its own; the check for repeats in InitScrapeProtocols relies on
// that. A fifth entry would also break the one-digit weights computed there: the first of five
// would get '0' + 6, and the room ends at nine entries in all cases.
constexpr std::array<ScrapeProtocol, 4> kScrapeProtocols = {{
    {"PrometheusProto", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"},
    {"PrometheusText0.0.4", "text/plain;version=0.0.4"},
    {"OpenMetricsText0.0.1", "application/openmetrics-text;version=0.0.1"},
    {"OpenMetricsText1.0.0", "application/openmetrics-text;version=1.0.0"},
}};

// The order is the preference: the first entry gets the highest weight in the Accept header. Each
// name has to be present in kScrapeProtocols, or a job without scrape_protocols would be left
// without an Accept header.
constexpr std::array<const char*, 4> kDefaultScrapeProtocols
    = {"PrometheusText0.0.4", "PrometheusProto", "OpenMetricsText0.0.1", "OpenMetricsText1.0.0"};

// Only text for the log; it has to be kept in step with kScrapeProtocols by hand.
constexpr char kSupportedProtocols[] = "[OpenMetricsText0.0.1 OpenMetricsText1.0.0 PrometheusProto PrometheusText0.0.4]";

// Compares the name exactly, case included. The pointer returned is the one in the static table,
// so it stays valid and is the same for each lookup of a name.
const char* MediaType(const std::string& name) {
    for (const ScrapeProtocol& protocol : kScrapeProtocols) {
        if (name == protocol.name) {
            return protocol.mediaType;
        }
    }
    return nullptr;
}

// The member, or null when absent; `object` must be an object.
const Json::Value* Member(const Json::Value& object, const char* key) {
    // A member that is present with the value null gives a non-null pointer, so callers can tell
    // it from an absent one and still have to check the type.
    return object.find(key, key + std::strlen(key));
}

// A non-empty string member, else the empty text.
std::string NonEmptyString(const Json::Value& object, const char* key) {
    // A member of another type counts as missing: a password written as the number 123 gives the
    // empty text, and InitBasicAuth then refuses it as empty.
    const Json::Value* value = Member(object, key);
    return value != nullptr && value->isString() ? value->asString() : std::string();
}

std::string CompactText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // An empty indentation keeps the whole value on one line of the log.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// The clock used when the constructor gets none. It is wall time and may step backwards, which
// UpdateAuthorization allows for.
int64_t SystemClockNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Reads a credential file into `content`, without the line break that ends its last
// line (as `echo` and editors leave it); false when it cannot be read.
bool ReadCredential(const std::string& path, std::string& content) {
    content.clear();
    if (!ReadFile(path, content)) {
        return false;
    }
    // Takes off all CR and LF characters at the end, so "abc\r\n\n" becomes "abc". Spaces, and
    // line breaks further in, stay part of the credential.
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) {
        content.pop_back();
    }
    return true;
}

// A size text of the number 0 with or without a unit ("0", "0B", "0KiB").
bool IsZeroSize(const std::string& text) {
    // ParseByteSize gives 0 here both for a real zero and for a text it refuses; this check tells
    // the two apart. "00KiB" has two zeros and the known unit "KiB", so it is a zero size; "0x"
    // has an unknown unit, and "10B" does not start with a zero, so neither is.
    size_t digits = 0;
    while (digits < text.size() && text[digits] == '0') {
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    static const std::set<std::string> kUnits = {"", "B", "K", "KB", "KiB", "M", "MB", "MiB", "G", "GB", "GiB",
                                                 "T", "TB", "TiB", "P", "PB", "PiB", "E", "EB", "EiB"};
    return kUnits.count(text.substr(digits)) != 0;
}

// Whether a text may stand in a header value: a CR or LF would end the header, and
// what follows would go out as headers of its own.
bool FitsInHeader(const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos;
}

// A credential that goes into the header as it is: read, and free of line breaks.
bool ReadHeaderCredential(const std::string& path, std::string& content) {
    return ReadCredential(path, content) && FitsInHeader(content);
}

// The encoding covers the whole "username:password" text, so a line break inside a credential
// cannot reach the header as such. That is why the basic credentials are read with ReadCredential,
// without the header check.
std::string BasicAuthorization(const std::string& username, const std::string& password) {
    return kBasicAuthType + Base64Enconde(username + ":" + password);
}

} // namespace

// An empty clock falls back to the system clock, so UpdateAuthorization can call mClock without
// testing it. A clock passed in lets the refresh window be driven by hand.
ScrapeConfig::ScrapeConfig(NanoClock clock) : mClock(clock ? std::move(clock) : NanoClock(&SystemClockNanoseconds)) {
}

// Only job_name is required. An optional scalar member of the wrong JSON type is passed over and
// its field keeps its default, while one of the right type with a bad value fails the job. The
// relabel and external label sections are handed on whatever their type.
bool ScrapeConfig::InitBasic(const Json::Value& config) {
    if (!config.isObject()) {
        return false;
    }
    const Json::Value* jobName = Member(config, "job_name");
    if (jobName == nullptr || !jobName->isString()) {
        return false;
    }
    mJobName = jobName->asString();
    if (mJobName.empty()) {
        LOG_ERROR(sLogger, ("job name is empty", ""));
        return false;
    }

    // Read before the time-out, which is compared with it below. A parsed value of 0 stands for a
    // bad text, so an interval of zero is refused as well.
    if (const Json::Value* value = Member(config, "scrape_interval"); value != nullptr && value->isString()) {
        const std::string text = value->asString();
        mScrapeIntervalSeconds = ParseDurationSeconds(text);
        if (mScrapeIntervalSeconds == 0) {
            LOG_ERROR(sLogger, ("scrape interval is invalid", text));
            return false;
        }
    }
    // A time-out written in the config is refused when it exceeds the interval, while the default
    // is silently shortened. With an interval of 5 seconds, a configured "10s" fails the job, but
    // a default longer than 5 becomes 5. Equal values pass.
    if (const Json::Value* value = Member(config, "scrape_timeout"); value != nullptr && value->isString()) {
        const std::string text = value->asString();
        mScrapeTimeoutSeconds = ParseDurationSeconds(text);
        if (mScrapeTimeoutSeconds == 0) {
            LOG_ERROR(sLogger, ("scrape timeout is invalid", text));
            return false;
        }
        // As Prometheus: a scrape may not last into the next one's turn.
        if (mScrapeTimeoutSeconds > mScrapeIntervalSeconds) {
            LOG_ERROR(sLogger,
                      ("scrape timeout is greater than scrape interval", text)("scrape_interval",
                                                                                mScrapeIntervalSeconds));
            return false;
        }
    } else if (mScrapeTimeoutSeconds > mScrapeIntervalSeconds) {
        // The default time-out of a job scraped more often than it: the interval.
        mScrapeTimeoutSeconds = mScrapeIntervalSeconds;
    }
    if (const Json::Value* value = Member(config, "metrics_path"); value != nullptr && value->isString()) {
        mMetricsPath = value->asString();
    }
    if (const Json::Value* value = Member(config, "honor_labels"); value != nullptr && value->isBool()) {
        mHonorLabels = value->asBool();
    }
    if (const Json::Value* value = Member(config, "honor_timestamps"); value != nullptr && value->isBool()) {
        mHonorTimestamps = value->asBool();
    }
    if (const Json::Value* value = Member(config, "scheme"); value != nullptr && value->isString()) {
        mScheme = value->asString();
    }
    if (const Json::Value* value = Member(config, "max_scrape_size"); value != nullptr && value->isString()) {
        const std::string text = value->asString();
        mMaxScrapeSizeBytes = ParseByteSize(text);
        // "0" (or "0B", "0MiB"): no limit, as Prometheus reads a body_size_limit of 0.
        if (mMaxScrapeSizeBytes == 0 && IsZeroSize(text)) {
            // The byte limit itself stays 0 here, so whoever applies it has to look at this flag
            // first.
            mScrapeSizeUnlimited = true;
        } else if (mMaxScrapeSizeBytes == 0) {
            LOG_ERROR(sLogger, ("max scrape size is invalid", text));
            return false;
        }
    }
    // A negative limit has no unsigned value; it is refused rather than wrapped.
    if (const Json::Value* value = Member(config, "sample_limit"); value != nullptr && value->isInt64()) {
        const int64_t limit = value->asInt64();
        if (limit < 0) {
            LOG_ERROR(sLogger, ("sample limit is invalid", limit));
            return false;
        }
        mSampleLimit = static_cast<uint64_t>(limit);
    }
    // A negative limit has no unsigned value; it is refused rather than wrapped.
    const std::pair<const char*, uint64_t*> limits[] = {
        {"series_limit", &mSeriesLimit},
        {"label_limit", &mLabelLimit},
        {"label_name_length_limit", &mLabelNameLengthLimit},
        {"label_value_length_limit", &mLabelValueLengthLimit},
        {"target_limit", &mTargetLimit},
    };
    // Each row pairs a key with the field it fills, so a further limit of this kind needs only a
    // row. A text or a fraction such as 2.5 is no int64 and leaves the default; -1 fails the job.
    for (const auto& [key, field] : limits) {
        if (const Json::Value* value = Member(config, key); value != nullptr && value->isInt64()) {
            const int64_t limit = value->asInt64();
            if (limit < 0) {
                const std::string message = std::string(key) + " is invalid";
                LOG_ERROR(sLogger, (message.c_str(), limit));
                return false;
            }
            *field = static_cast<uint64_t>(limit);
        }
    }
    // A section that is present goes to Init even when it is null or of another type, so its
    // verdict decides whether the job is accepted.
    if (const Json::Value* value = Member(config, "relabel_configs"); value != nullptr) {
        if (!mRelabelConfigs.Init(*value)) {
            LOG_ERROR(sLogger, ("relabel config error", ""));
            return false;
        }
    }
    if (const Json::Value* value = Member(config, "metric_relabel_configs"); value != nullptr) {
        if (!mMetricRelabelConfigs.Init(*value)) {
            LOG_ERROR(sLogger, ("metric relabel config error", ""));
            return false;
        }
    }
    if (const Json::Value* value = Member(config, "external_labels"); value != nullptr) {
        if (!InitExternalLabels(*value)) {
            LOG_ERROR(sLogger, ("external labels config error", ""));
            return false;
        }
    }
    return true;
}

// All values must be strings: a number or a boolean fails the whole section instead of being
// converted. An empty object is accepted and adds nothing.
bool ScrapeConfig::InitExternalLabels(const Json::Value& labels) {
    if (!labels.isObject()) {
        LOG_ERROR(sLogger, ("external_labels config error", ""));
        return false;
    }
    std::set<std::string> seen;
    for (const std::string& name : labels.getMemberNames()) {
        const Json::Value& value = labels[name];
        if (!value.isString()) {
            LOG_ERROR(sLogger, ("external_labels config error", ""));
            return false;
        }
        if (!seen.insert(name).second) {
            LOG_ERROR(sLogger, ("duplicated key in external_labels", name));
            return false;
        }
        mExternalLabels.emplace_back(name, value.asString());
    }
    // Sorted by the bytes of the name, so the order does not depend on how the config was written;
    // "Zone" comes before "app".
    std::stable_sort(mExternalLabels.begin(), mExternalLabels.end(), [](const auto& a, const auto& b) {
        return a.first < b.first;
    });
    return true;
}

bool ScrapeConfig::Init(const Json::Value& config) {
    if (!InitBasic(config)) {
        return false;
    }
    const Json::Value* protocols = Member(config, "scrape_protocols");
    if (protocols != nullptr && protocols->isArray()) {
        if (!InitScrapeProtocols(*protocols)) {
            LOG_ERROR(sLogger, ("scrape protocol config error", CompactText(*protocols)));
            return false;
        }
    } else {
        // The null value stands for "not configured" and selects the default list. The result
        // needs no check as long as the default names are all in the table and differ. A
        // scrape_protocols member that is not an array ends up here too.
        InitScrapeProtocols(Json::Value(Json::nullValue));
    }
    if (const Json::Value* value = Member(config, "follow_redirects"); value != nullptr && value->isBool()) {
        mFollowRedirects = value->asBool();
    }
    if (const Json::Value* value = Member(config, "tls_config"); value != nullptr && value->isObject()) {
        if (!InitTLSConfig(*value)) {
            LOG_ERROR(sLogger, ("tls config error", ""));
            return false;
        }
    }
    // "enable_compression" is accepted and changes nothing: no "Accept-Encoding".
    const Json::Value* basicAuth = Member(config, "basic_auth");
    const Json::Value* authorization = Member(config, "authorization");
    // The mere presence of both members is refused, whatever their types. Below, a single one that
    // is not an object is ignored, and the job then runs without an Authorization header.
    if (basicAuth != nullptr && authorization != nullptr) {
        LOG_ERROR(sLogger, ("basic auth and authorization cannot be used at the same time", ""));
        return false;
    }
    if (basicAuth != nullptr && basicAuth->isObject() && !InitBasicAuth(*basicAuth)) {
        LOG_ERROR(sLogger, ("basic auth config error", ""));
        return false;
    }
    if (authorization != nullptr && authorization->isObject() && !InitAuthorization(*authorization)) {
        LOG_ERROR(sLogger, ("authorization config error", ""));
        return false;
    }
    if (const Json::Value* value = Member(config, "params"); value != nullptr && value->isObject()) {
        if (!InitParams(*value)) {
            return false;
        }
    }
    // Each value becomes a pair of its own, with '&' only between pairs: "match" with the values
    // "a" and "b" gives "match=a&match=b". A name with an empty list adds nothing.
    for (const auto& [name, values] : mParams) {
        for (const std::string& value : values) {
            if (!mQueryString.empty()) {
                mQueryString += '&';
            }
            mQueryString += name;
            mQueryString += '=';
            mQueryString += value;
        }
    }
    return true;
}

bool ScrapeConfig::InitScrapeProtocols(const Json::Value& protocols) {
    std::vector<std::string> names;
    if (protocols.isArray()) {
        for (const Json::Value& element : protocols) {
            if (!element.isString()) {
                LOG_ERROR(sLogger, ("scrape_protocols config error", ""));
                return false;
            }
            names.push_back(element.asString());
        }
    }
    // An empty array in the config is treated like an absent one.
    if (names.empty()) {
        names.assign(kDefaultScrapeProtocols.begin(), kDefaultScrapeProtocols.end());
    }
    std::vector<const char*> mediaTypes;
    for (const std::string& name : names) {
        const char* mediaType = MediaType(name);
        if (mediaType == nullptr) {
            LOG_ERROR(sLogger, ("unknown scrape protocol prometheusproto", name)("supported", kSupportedProtocols));
            return false;
        }
        // Comparing the pointers is enough to find a repeated name, because MediaType returns the
        // same table pointer for the same name.
        if (std::find(mediaTypes.begin(), mediaTypes.end(), mediaType) != mediaTypes.end()) {
            LOG_ERROR(sLogger, ("duplicated protocol in scrape_protocols", name));
            return false;
        }
        mediaTypes.push_back(mediaType);
    }
    // Without repeats there are at most four names, so every weight is one digit.
    std::string accept;
    // The weights fall by one from n + 1 to 2, which keeps each named type above the 0.1 of the
    // closing wildcard. Four names get 0.5, 0.4, 0.3 and 0.2; a single name gets 0.2.
    const size_t n = mediaTypes.size();
    for (size_t i = 1; i <= n; ++i) {
        accept += mediaTypes[i - 1];
        accept += ";q=0.";
        accept += static_cast<char>('0' + (n + 2 - i));
        accept += ',';
    }
    // The wildcard lets a target that offers none of the named types still answer with what it
    // has.
    accept += "*/*;q=0.1";
    mRequestHeaders[kAccept] = accept;
    return true;
}

bool ScrapeConfig::InitTLSConfig(const Json::Value& tls) {
    const std::pair<const char*, std::string*> files[] = {
        {"ca_file", &mTLS.mCaFile},
        {"cert_file", &mTLS.mCertFile},
        {"key_file", &mTLS.mKeyFile},
    };
    // The paths are only stored; the files are not opened here, so a missing one does not fail
    // Init at this point.
    for (const auto& [key, field] : files) {
        if (const Json::Value* value = Member(tls, key); value != nullptr) {
            if (!value->isString()) {
                LOG_ERROR(sLogger, ("tls config error", ""));
                return false;
            }
            *field = value->asString();
        }
    }
    if (const Json::Value* value = Member(tls, "server_name"); value != nullptr) {
        // A host name: it goes into the Host header and names the peer to connect to.
        if (!value->isString() || value->asString().find_first_of("\r\n\t :/") != std::string::npos) {
            LOG_ERROR(sLogger, ("tls config error", ""));
            return false;
        }
        // The name is used twice, as the Host header of the request and as the server name of the
        // TLS settings. A port is not accepted: "node:9100" is refused for its colon.
        mRequestHeaders[kHost] = value->asString();
        mTLS.mServerName = value->asString();
    }
    if (const Json::Value* value = Member(tls, "insecure_skip_verify"); value != nullptr) {
        if (!value->isBool()) {
            LOG_ERROR(sLogger, ("tls config error", ""));
            return false;
        }
        mTLS.mInsecureSkipVerify = value->asBool();
    }
    // Set only once all members have passed; an empty tls_config object also turns it on.
    mEnableTLS = true;
    return true;
}

bool ScrapeConfig::InitBasicAuth(const Json::Value& auth) {
    std::string username = NonEmptyString(auth, "username");
    const std::string usernameFile = NonEmptyString(auth, "username_file");
    std::string password = NonEmptyString(auth, "password");
    const std::string passwordFile = NonEmptyString(auth, "password_file");
    // The two checks together demand exactly one source for the name and one for the password. The
    // sources may differ: an inline username with a password_file is accepted.
    if ((username.empty() && usernameFile.empty()) || (password.empty() && passwordFile.empty())) {
        LOG_ERROR(sLogger, ("basic auth username or password is empty", ""));
        return false;
    }
    if ((!username.empty() && !usernameFile.empty()) || (!password.empty() && !passwordFile.empty())) {
        LOG_ERROR(sLogger, ("basic auth config error", ""));
        return false;
    }
    if (!usernameFile.empty() && !ReadCredential(usernameFile, username)) {
        LOG_ERROR(sLogger, ("read username_file failed, username_file", usernameFile));
        return false;
    }
    if (!passwordFile.empty() && !ReadCredential(passwordFile, password)) {
        LOG_ERROR(sLogger, ("read password_file failed, password_file", passwordFile));
        return false;
    }
    // Taken after the files have been read. The header, the type and the paths change together
    // under the lock, so UpdateAuthorization cannot see a type whose header is not yet there.
    std::lock_guard<std::mutex> lock(mMutex);
    mRequestHeaders[kAuthorization] = BasicAuthorization(username, password);
    mAuthType = kBasicAuthType;
    mUsernameFile = usernameFile;
    mPasswordFile = passwordFile;
    return true;
}

// The type defaults to "Bearer". Credentials may come inline or from a file, not both; with
// neither, the section is still accepted and the header holds the type followed by a space.
bool ScrapeConfig::InitAuthorization(const Json::Value& auth) {
    std::string type = NonEmptyString(auth, "type");
    if (type.empty()) {
        type = kDefaultAuthType;
    }
    std::string credentials = NonEmptyString(auth, "credentials");
    const std::string credentialsFile = NonEmptyString(auth, "credentials_file");
    if (!credentials.empty() && !credentialsFile.empty()) {
        LOG_ERROR(sLogger, ("authorization config error", ""));
        return false;
    }
    if (!credentialsFile.empty() && !ReadHeaderCredential(credentialsFile, credentials)) {
        LOG_ERROR(sLogger, ("authorization read file error", credentialsFile));
        return false;
    }
    // The type and inline credentials have not been checked yet at this point; credentials from a
    // file have already passed the same test in ReadHeaderCredential.
    if (!FitsInHeader(type) || !FitsInHeader(credentials)) {
        LOG_ERROR(sLogger, ("authorization config error", "line break in type or credentials"));
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mAuthType = type;
    mCredentialsFile = credentialsFile;
    mRequestHeaders[kAuthorization] = type + " " + credentials;
    return true;
}

bool ScrapeConfig::InitParams(const Json::Value& params) {
    for (const std::string& name : params.getMemberNames()) {
        const Json::Value& values = params[name];
        // A parameter whose value is not a list, such as "a": "1", is skipped without failing the
        // job.
        if (!values.isArray()) {
            continue;
        }
        std::vector<std::string>& texts = mParams[name];
        for (const Json::Value& value : values) {
            // A nested array or object has no text to send.
            if (value.isArray() || value.isObject()) {
                LOG_ERROR(sLogger, ("params config error", name));
                return false;
            }
            // Numbers and booleans are sent as their text, such as 5 as "5" and true as "true". A
            // null becomes the empty text, so the query holds "name=".
            texts.push_back(value.isNull() ? std::string() : value.asString());
        }
    }
    return true;
}

// True only when the header really changed; false covers no authentication, a window not yet over,
// a failed read and unchanged credentials alike. After a failed read the old header stays in use.
// The lock is held while the files are read, so CopyRequestHeaders waits for a refresh under way.
bool ScrapeConfig::UpdateAuthorization() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mAuthType.empty()) {
        return false;
    }
    // The time is compared before subtracting, so the unsigned difference below cannot wrap. With
    // a last update at 1000 s, a call at 1299.999999999 s is still inside the window, and one at
    // 1300 s reads the files.
    const int64_t now = mClock();
    // A clock set back waits until it is past the stored time by the window again.
    if (now < mLastUpdateTime
        || static_cast<uint64_t>(now) - static_cast<uint64_t>(mLastUpdateTime) <= kRefreshWindowNs) {
        return false;
    }
    // Stored first, so that a failed read also waits for the next window.
    mLastUpdateTime = now;
    LOG_INFO(sLogger, (mJobName.c_str(), "starte update authorization"));

    std::string value;
    if (mAuthType != kBasicAuthType) {
        // Inline credentials have nothing to read again, so the header built by Init stays.
        if (mCredentialsFile.empty()) {
            return false;
        }
        std::string credentials;
        if (!ReadHeaderCredential(mCredentialsFile, credentials)) {
            LOG_ERROR(sLogger, ("authorization read file error", mCredentialsFile));
            return false;
        }
        value = mAuthType + " " + credentials;
    } else {
        // Basic credentials are renewed only when both parts come from files; inline parts are not
        // kept after Init, so the header could not be rebuilt from one file alone.
        if (mUsernameFile.empty() || mPasswordFile.empty()) {
            return false;
        }
        std::string username;
        std::string password;
        if (!ReadCredential(mUsernameFile, username)) {
            LOG_ERROR(sLogger, ("read username_file failed, username_file", mUsernameFile));
            return false;
        }
        if (!ReadCredential(mPasswordFile, password)) {
            LOG_ERROR(sLogger, ("read password_file failed, password_file", mPasswordFile));
            return false;
        }
        value = BasicAuthorization(username, password);
    }
    // The comparison is made on the finished header value, so a file rewritten with the same
    // credentials, or with just another line break at its end, does not count as a change.
    std::string& header = mRequestHeaders[kAuthorization];
    if (value.empty() || value == header) {
        return false;
    }
    header = std::move(value);
    LOG_INFO(sLogger, (mJobName.c_str(), "authorization updated"));
    return true;
}

int64_t ScrapeConfig::GetLastUpdateTime() const {
    // The time is written under this lock by UpdateAuthorization, possibly on another thread.
    std::lock_guard<std::mutex> lock(mMutex);
    return mLastUpdateTime;
}

// Replaces the caller's whole map, so headers of its own have to be added afterwards. The copy is
// not touched by later refreshes; a request built from it keeps the credentials of that moment.
void ScrapeConfig::CopyRequestHeaders(std::map<std::string, std::string>& headers) const {
    std::lock_guard<std::mutex> lock(mMutex);
    headers = mRequestHeaders;
}

} // namespace ferrow
