/*
 * Tests how a scrape job's JSON becomes settings and request headers, and how credentials from
 * files are refreshed later. A large table feeds each JSON text to Init, and for the job keys also
 * to InitBasic, then compares the return value, the exact error lines and the resulting fields.
 * The refresh tests run Init first, then change the credential files and call UpdateAuthorization
 * under a fake clock, reading the outcome through CopyRequestHeaders. The fixture's temporary
 * directory holds those files, and the JSON texts name it by a {dir} placeholder that is replaced
 * before parsing. The last test runs refreshes and header copies on several threads.
 */
#include "prometheus/schedulers/ScrapeConfig.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "logger/Logger.h"
#include "test/support/FakeClock.h"
#include "test/support/JsonText.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

using Headers = std::map<std::string, std::string>;
using LabelList = std::vector<std::pair<std::string, std::string>>;

// The media type sent for each protocol, without its weight, so that the rows can join them with
// the weights they expect.
constexpr char kProtoType[] = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
constexpr char kText004[] = "text/plain;version=0.0.4";
constexpr char kOpen001[] = "application/openmetrics-text;version=0.0.1";
constexpr char kOpen100[] = "application/openmetrics-text;version=1.0.0";
const std::string kDefaultAccept = std::string(kText004) + ";q=0.5," + kProtoType + ";q=0.4," + kOpen001 + ";q=0.3,"
    + kOpen100 + ";q=0.2,*/*;q=0.1";
// The tail of the unknown-protocol error. It opens with a tab because it follows the first key and
// value on the same log line. The names are in sorted order, not in the order of the default
// Accept.
constexpr char kSupported[] = "\tsupported:[OpenMetricsText0.0.1 OpenMetricsText1.0.0 PrometheusProto PrometheusText0.0.4]";

// Base64 of "alice:s3cret", of "u:p" and of "alice:rotated", computed apart from the
// code under test with python3 -c 'import base64; print(base64.b64encode(b"alice:s3cret"))'.
constexpr char kAliceBasic[] = "Basic YWxpY2U6czNjcmV0";
constexpr char kInlineBasic[] = "Basic dTpw";
constexpr char kRotatedBasic[] = "Basic YWxpY2U6cm90YXRlZA==";

// 2023-11-14 22:13:20 UTC in nanoseconds.
constexpr int64_t kStartNs = 1700000000LL * 1000000000LL;
constexpr int64_t kSecondNs = 1000000000LL;

// Builds an error line as LinesWithoutLocation returns it: the level, an empty second column where
// the source location stood, then the message.
std::string Error(const std::string& pairs) {
    return "error\t\t" + pairs;
}

// Copies the headers into an empty map, so what a test sees comes from the config alone. Where a
// header is absent, at() on the result throws, which fails the test.
Headers HeadersOf(const ScrapeConfig& config) {
    Headers headers;
    config.CopyRequestHeaders(headers);
    return headers;
}

// Replaces every "{dir}" of the text by the directory.
std::string WithDir(std::string text, const std::string& dir) {
    // The search goes on behind the inserted path, so a path that itself held {dir} could not be
    // replaced for ever. The 5 below is the length of {dir}.
    for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size())) {
        text.replace(at, 5, dir);
    }
    return text;
}

// Writes the credential files that the JSON texts point to. GoogleTest builds a new fixture for
// each test, so a file changed by one test is back in its first state for the next. The rows of
// one table share the directory, though, and see each other's changes.
class ScrapeConfigTest : public ::testing::Test {
protected:
    ScrapeConfigTest() {
        mDir.Write("user", "alice");
        mDir.Write("pass", "s3cret");
        // The final line break is dropped on reading, so this gives the credential tok. In the
        // next file the break has text behind it, and reading that one is refused.
        mDir.Write("token", "tok\n");
        mDir.Write("split", "tok\nX-Injected: 1\n");
        // With their CR LF and LF endings removed, these two must give the same header as user and
        // pass.
        mDir.Write("user-crlf", "alice\r\n");
        mDir.Write("pass-crlf", "s3cret\n");
    }

    test::TempDir mDir;
};

} // namespace

// Two rules on credentials cut across the rows. basic_auth and authorization may not both be
// present, whatever they hold, so two strings or two empty objects fail like filled ones. And a
// value comes inline or from a file, not both, as with username and username_file or credentials
// and credentials_file.
TEST_F(ScrapeConfigTest, InitReadsEveryKeyWithItsErrors) {
    using Check = std::function<void(const ScrapeConfig&)>;
    struct Row {
        const char* name;
        const char* json;
        // The job keys alone: InitBasic and Init must agree on them.
        bool basic;
        bool ok;
        // The complete list in logging order. Empty means that no error line may appear, even when
        // ok is false, as with a job_name that is a number. Several rows expect two lines for one
        // mistake: first the detail, then the config block it belongs to.
        std::vector<std::string> errors;
        // Looks at the config that Init or InitBasic left behind. A nullptr here makes an empty
        // function, which the loop skips.
        Check check;
    };
    // A wrong JSON type is treated in two ways. Keys such as scrape_interval, honor_labels or
    // sample_limit are passed over and keep their defaults, and so are scrape_protocols and
    // tls_config when given as strings. In job_name, relabel_configs, metric_relabel_configs and
    // external_labels a wrong type makes the whole config fail.
    const Row rows[] = {
        {"empty object", R"({})", true, false, {}, nullptr},
        {"job_name a number", R"({"job_name": 1})", true, false, {}, nullptr},
        {"job_name empty", R"({"job_name": ""})", true, false, {Error("job name is empty:")}, nullptr},
        {"only job_name keeps every default",
         R"({"job_name": "j"})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) {
             EXPECT_EQ("j", c.mJobName);
             EXPECT_EQ(60, c.mScrapeIntervalSeconds);
             // The default time-out of 10 s fits the default interval of 60 s. With an interval of
             // 5 s and no time-out given, a later row expects the time-out to shrink to 5, whereas
             // an explicit 1m with that interval is an error.
             EXPECT_EQ(10, c.mScrapeTimeoutSeconds);
             EXPECT_EQ("/metrics", c.mMetricsPath);
             EXPECT_FALSE(c.mHonorLabels);
             EXPECT_TRUE(c.mHonorTimestamps);
             EXPECT_EQ("http", c.mScheme);
             // The byte count is 0 when the key is absent, so a later row checks an explicit "0"
             // by mScrapeSizeUnlimited instead.
             EXPECT_EQ(0, c.mMaxScrapeSizeBytes);
             EXPECT_EQ(0U, c.mSampleLimit);
             EXPECT_EQ(0U, c.mSeriesLimit);
             EXPECT_TRUE(c.mRelabelConfigs.Empty());
             EXPECT_TRUE(c.mMetricRelabelConfigs.Empty());
             EXPECT_TRUE(c.mExternalLabels.empty());
             EXPECT_TRUE(c.mFollowRedirects);
             EXPECT_FALSE(c.mEnableTLS);
             EXPECT_TRUE(c.mParams.empty());
             EXPECT_EQ("", c.mQueryString);
         }},
        {"interval 30s and timeout 5s",
         R"({"job_name": "j", "scrape_interval": "30s", "scrape_timeout": "5s"})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) {
             // Durations are text made of numbers with units, larger units first, and end up as
             // seconds: 1h30m gives 3600 + 1800 = 5400, while 30m1h, 0s and a bare 30 are refused.
             // Values beyond a day are refused too: 1441m is 86460 s against the 86400 s of a day.
             // 9223372036854775807s has the largest count an int64_t holds, which must end in the
             // same error and not in a wrapped number.
             EXPECT_EQ(30, c.mScrapeIntervalSeconds);
             EXPECT_EQ(5, c.mScrapeTimeoutSeconds);
         }},
        {"interval 2m",
         R"({"job_name": "j", "scrape_interval": "2m"})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(120, c.mScrapeIntervalSeconds); }},
        {"interval 0s",
         R"({"job_name": "j", "scrape_interval": "0s"})",
         true,
         false,
         {Error("scrape interval is invalid:0s")},
         nullptr},
        {"interval 30 without unit",
         R"({"job_name": "j", "scrape_interval": "30"})",
         true,
         false,
         {Error("scrape interval is invalid:30")},
         nullptr},
        {"interval 1h30m",
         R"({"job_name": "j", "scrape_interval": "1h30m"})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(5400, c.mScrapeIntervalSeconds); }},
        {"interval with its units out of order", R"({"job_name": "j", "scrape_interval": "30m1h"})", true, false,
         {Error("scrape interval is invalid:30m1h")}, nullptr},
        {"interval the number 30 is passed over",
         R"({"job_name": "j", "scrape_interval": 30})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(60, c.mScrapeIntervalSeconds); }},
        {"interval beyond a day",
         R"({"job_name": "j", "scrape_interval": "9223372036854775807s"})",
         true,
         false,
         {Error("scrape interval is invalid:9223372036854775807s")},
         nullptr},
        {"timeout x", R"({"job_name": "j", "scrape_timeout": "x"})", true, false, {Error("scrape timeout is invalid:x")}, nullptr},
        {"timeout beyond a day",
         R"({"job_name": "j", "scrape_timeout": "1441m"})",
         true,
         false,
         {Error("scrape timeout is invalid:1441m")},
         nullptr},
        {"timeout longer than the interval",
         R"({"job_name": "j", "scrape_interval": "5s", "scrape_timeout": "1m"})",
         true,
         false,
         {Error("scrape timeout is greater than scrape interval:1m\tscrape_interval:5")},
         nullptr},
        {"no timeout and an interval below the default time-out: the interval",
         R"({"job_name": "j", "scrape_interval": "5s"})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(5, c.mScrapeTimeoutSeconds); }},
        {"max_scrape_size 0: no limit",
         R"({"job_name": "j", "max_scrape_size": "0"})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_TRUE(c.mScrapeSizeUnlimited); }},
        {"the label and target limits",
         R"({"job_name": "j", "label_limit": 3, "label_name_length_limit": 4, "label_value_length_limit": 5,
             "target_limit": 6})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) {
             // Four different numbers, so that a limit stored in the wrong field shows.
             EXPECT_EQ(3U, c.mLabelLimit);
             EXPECT_EQ(4U, c.mLabelNameLengthLimit);
             EXPECT_EQ(5U, c.mLabelValueLengthLimit);
             EXPECT_EQ(6U, c.mTargetLimit);
         }},
        {"path, scheme and both honor switches",
         R"({"job_name": "j", "metrics_path": "/m", "scheme": "ftp", "honor_labels": true, "honor_timestamps": false})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) {
             // Path and scheme are kept as written; even ftp gets through without an error.
             EXPECT_EQ("/m", c.mMetricsPath);
             EXPECT_EQ("ftp", c.mScheme);
             EXPECT_TRUE(c.mHonorLabels);
             EXPECT_FALSE(c.mHonorTimestamps);
         }},
        {"honor_labels as a string is passed over",
         R"({"job_name": "j", "honor_labels": "true", "metrics_path": 3})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) {
             // Neither value has the type its key needs: "true" is a string and 3 is a number.
             // Both fields keep their defaults and the config is still accepted.
             EXPECT_FALSE(c.mHonorLabels);
             EXPECT_EQ("/metrics", c.mMetricsPath);
         }},
        {"max scrape size 10MiB",
         R"({"job_name": "j", "max_scrape_size": "10MiB"})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(10 * 1024 * 1024, c.mMaxScrapeSizeBytes); }},
        {"max scrape size without unit",
         R"({"job_name": "j", "max_scrape_size": "1024"})",
         true,
         false,
         {Error("max scrape size is invalid:1024")},
         nullptr},
        {"sample_limit 1000 and a whole-number series_limit",
         R"({"job_name": "j", "sample_limit": 1000, "series_limit": 7.0})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) {
             // A limit written as 7.0 counts as whole and is taken as 7. Negative limits fail with
             // an error, as the rows with -1 and -5 show, while the text "1000" is passed over.
             EXPECT_EQ(1000U, c.mSampleLimit);
             EXPECT_EQ(7U, c.mSeriesLimit);
         }},
        {"sample_limit as a string is passed over",
         R"({"job_name": "j", "sample_limit": "1000"})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(0U, c.mSampleLimit); }},
        {"sample_limit -1", R"({"job_name": "j", "sample_limit": -1})", true, false, {Error("sample limit is invalid:-1")}, nullptr},
        {"series_limit -5", R"({"job_name": "j", "series_limit": -5})", true, false, {Error("series_limit is invalid:-5")}, nullptr},
        {"external labels sorted by name",
         R"({"job_name": "j", "external_labels": {"zone": "b", "app": "a"}})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ((LabelList{{"app", "a"}, {"zone", "b"}}), c.mExternalLabels); }},
        {"external label with a number value",
         R"({"job_name": "j", "external_labels": {"app": 1}})",
         true,
         false,
         {Error("external_labels config error:"), Error("external labels config error:")},
         nullptr},
        {"external labels as an array",
         R"({"job_name": "j", "external_labels": ["app"]})",
         true,
         false,
         {Error("external_labels config error:"), Error("external labels config error:")},
         nullptr},
        {"external labels empty",
         R"({"job_name": "j", "external_labels": {}})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_TRUE(c.mExternalLabels.empty()); }},
        {"rejected relabel_configs stops before the later keys",
         R"({"job_name": "j", "relabel_configs": "x", "metric_relabel_configs": "y", "external_labels": 1})",
         true,
         false,
         {Error("relabel config error:")},
         nullptr},
        {"rejected metric_relabel_configs stops before external labels",
         R"({"job_name": "j", "relabel_configs": [], "metric_relabel_configs": {}, "external_labels": 1})",
         true,
         false,
         {Error("metric relabel config error:")},
         nullptr},
        {"relabel rules read",
         R"({"job_name": "j", "relabel_configs": [{"action": "keep", "source_labels": ["a"], "regex": "x"}],
             "metric_relabel_configs": [{"action": "drop", "source_labels": ["b"], "regex": "y"}]})",
         true,
         true,
         {},
         [](const ScrapeConfig& c) {
             // The keys are read in the order relabel_configs, metric_relabel_configs,
             // external_labels, and the first bad one ends the reading. That is why the two rows
             // above, which also give wrong values to later keys, expect a single error line.
             EXPECT_FALSE(c.mRelabelConfigs.Empty());
             EXPECT_FALSE(c.mMetricRelabelConfigs.Empty());
         }},

        // The request settings, read by Init only.
        {"no scrape_protocols: the default Accept",
         R"({"job_name": "j"})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ((Headers{{"Accept", kDefaultAccept}}), HeadersOf(c)); }},
        {"empty protocol list: the default Accept",
         R"({"job_name": "j", "scrape_protocols": []})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(kDefaultAccept, HeadersOf(c).at("Accept")); }},
        {"protocols given as a string are ignored",
         R"({"job_name": "j", "scrape_protocols": "PrometheusProto"})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(kDefaultAccept, HeadersOf(c).at("Accept")); }},
        {"only PrometheusProto",
         R"({"job_name": "j", "scrape_protocols": ["PrometheusProto"]})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) {
             EXPECT_EQ(std::string(kProtoType) + ";q=0.2,*/*;q=0.1", HeadersOf(c).at("Accept"));
         }},
        {"OpenMetricsText1.0.0 then PrometheusText0.0.4",
         R"({"job_name": "j", "scrape_protocols": ["OpenMetricsText1.0.0", "PrometheusText0.0.4"]})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) {
             // The order of the list decides the weights, so the protocol named first gets 0.3 and
             // the second 0.2.
             EXPECT_EQ(std::string(kOpen100) + ";q=0.3," + kText004 + ";q=0.2,*/*;q=0.1", HeadersOf(c).at("Accept"));
         }},
        {"a lower-case protocol name",
         R"({"job_name": "j", "scrape_protocols": ["prometheusproto"]})",
         false,
         false,
         {Error("unknown scrape protocol prometheusproto:prometheusproto") + kSupported,
          Error(R"(scrape protocol config error:["prometheusproto"])")},
         nullptr},
        {"a repeated protocol",
         R"({"job_name": "j", "scrape_protocols": ["PrometheusProto", "PrometheusProto"]})",
         false,
         false,
         {Error("duplicated protocol in scrape_protocols:PrometheusProto"),
          Error(R"(scrape protocol config error:["PrometheusProto","PrometheusProto"])")},
         nullptr},
        {"a number in the protocol list",
         R"({"job_name": "j", "scrape_protocols": ["PrometheusProto", 1]})",
         false,
         false,
         {Error("scrape_protocols config error:"), Error(R"(scrape protocol config error:["PrometheusProto",1])")},
         nullptr},
        {"enable_compression true adds no Accept-Encoding",
         R"({"job_name": "j", "enable_compression": true})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ((Headers{{"Accept", kDefaultAccept}}), HeadersOf(c)); }},
        {"enable_compression false adds no Accept-Encoding",
         R"({"job_name": "j", "enable_compression": false})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ((Headers{{"Accept", kDefaultAccept}}), HeadersOf(c)); }},
        {"follow_redirects false",
         R"({"job_name": "j", "follow_redirects": false})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_FALSE(c.mFollowRedirects); }},
        {"tls_config with only server_name",
         R"({"job_name": "j", "tls_config": {"server_name": "metrics.example"}})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) {
             // A tls_config object without any file is enough to turn TLS on. The server name goes
             // to two places, the TLS settings and the Host header, so a name with a line break in
             // it could add a header line of its own. The next row expects such a name to be
             // refused.
             EXPECT_TRUE(c.mEnableTLS);
             EXPECT_FALSE(c.mTLS.mInsecureSkipVerify);
             EXPECT_EQ("", c.mTLS.mCaFile);
             EXPECT_EQ("metrics.example", HeadersOf(c).at("Host"));
             EXPECT_EQ("metrics.example", c.mTLS.mServerName);
         }},
        {"tls_config with a server name that is no host name",
         R"({"job_name": "j", "tls_config": {"server_name": "a.example\r\nX-Injected: 1"}})",
         false,
         false,
         {Error("tls config error:"), Error("tls config error:")},
         nullptr},
        {"tls_config with files and verification off",
         R"({"job_name": "j", "tls_config": {"ca_file": "ca", "cert_file": "crt", "key_file": "key", "insecure_skip_verify": true}})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) {
             // The three file names are stored as given. The test creates no such files and Init
             // still has to succeed, so it must not depend on finding them.
             EXPECT_TRUE(c.mEnableTLS);
             EXPECT_TRUE(c.mTLS.mInsecureSkipVerify);
             EXPECT_EQ("ca", c.mTLS.mCaFile);
             EXPECT_EQ("crt", c.mTLS.mCertFile);
             EXPECT_EQ("key", c.mTLS.mKeyFile);
             // Without a server_name the config leaves the Host header out.
             EXPECT_EQ(0U, HeadersOf(c).count("Host"));
         }},
        {"tls_config with a number file",
         R"({"job_name": "j", "tls_config": {"ca_file": 1}})",
         false,
         false,
         {Error("tls config error:"), Error("tls config error:")},
         nullptr},
        {"tls_config with a string skip switch",
         R"({"job_name": "j", "tls_config": {"insecure_skip_verify": "yes"}})",
         false,
         false,
         {Error("tls config error:"), Error("tls config error:")},
         nullptr},
        {"tls_config as a string is ignored",
         R"({"job_name": "j", "tls_config": "on"})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_FALSE(c.mEnableTLS); }},
        {"basic_auth and authorization together",
         R"({"job_name": "j", "basic_auth": {"username": "u", "password": "p"}, "authorization": {"credentials": "c"}})",
         false,
         false,
         {Error("basic auth and authorization cannot be used at the same time:")},
         nullptr},
        {"basic_auth and authorization as strings",
         R"({"job_name": "j", "basic_auth": "x", "authorization": "y"})",
         false,
         false,
         {Error("basic auth and authorization cannot be used at the same time:")},
         nullptr},
        {"basic_auth and authorization as empty objects",
         R"({"job_name": "j", "basic_auth": {}, "authorization": {}})",
         false,
         false,
         {Error("basic auth and authorization cannot be used at the same time:")},
         nullptr},
        {"basic auth inline",
         R"({"job_name": "j", "basic_auth": {"username": "u", "password": "p"}})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(kInlineBasic, HeadersOf(c).at("Authorization")); }},
        {"basic auth from files",
         R"({"job_name": "j", "basic_auth": {"username_file": "{dir}/user", "password_file": "{dir}/pass"}})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(kAliceBasic, HeadersOf(c).at("Authorization")); }},
        {"basic auth with a value and a file for the username",
         R"({"job_name": "j", "basic_auth": {"username": "u", "username_file": "{dir}/user", "password": "p"}})",
         false,
         false,
         {Error("basic auth config error:"), Error("basic auth config error:")},
         nullptr},
        {"basic auth with neither password nor password file",
         R"({"job_name": "j", "basic_auth": {"username": "u", "password": ""}})",
         false,
         false,
         {Error("basic auth username or password is empty:"), Error("basic auth config error:")},
         nullptr},
        {"basic auth with a missing username file",
         R"({"job_name": "j", "basic_auth": {"username_file": "{dir}/none", "password": "p"}})",
         false,
         false,
         {Error("read username_file failed, username_file:{dir}/none"), Error("basic auth config error:")},
         nullptr},
        {"basic auth with a missing password file",
         R"({"job_name": "j", "basic_auth": {"username": "u", "password_file": "{dir}/none"}})",
         false,
         false,
         {Error("read password_file failed, password_file:{dir}/none"), Error("basic auth config error:")},
         nullptr},
        {"authorization as an empty object",
         R"({"job_name": "j", "authorization": {}})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ("Bearer ", HeadersOf(c).at("Authorization")); }},
        {"authorization with a type and credentials",
         R"({"job_name": "j", "authorization": {"type": "Token", "credentials": "abc"}})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ("Token abc", HeadersOf(c).at("Authorization")); }},
        {"credentials file ending in a line break: the break is no part of it",
         R"({"job_name": "j", "authorization": {"credentials_file": "{dir}/token"}})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ("Bearer tok", HeadersOf(c).at("Authorization")); }},
        {"a credentials file with a line break inside is refused",
         R"({"job_name": "j", "authorization": {"credentials_file": "{dir}/split"}})",
         false,
         false,
         {Error("authorization read file error:{dir}/split"), Error("authorization config error:")},
         nullptr},
        {"inline credentials with a line break are refused",
         R"({"job_name": "j", "authorization": {"credentials": "a\nX-Injected: 1"}})",
         false,
         false,
         {Error("authorization config error:line break in type or credentials"), Error("authorization config error:")},
         nullptr},
        {"basic auth files ending in CR LF",
         R"({"job_name": "j", "basic_auth": {"username_file": "{dir}/user-crlf", "password_file": "{dir}/pass-crlf"}})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ(kAliceBasic, HeadersOf(c).at("Authorization")); }},
        {"credentials and a credentials file",
         R"({"job_name": "j", "authorization": {"credentials": "abc", "credentials_file": "{dir}/token"}})",
         false,
         false,
         {Error("authorization config error:"), Error("authorization config error:")},
         nullptr},
        {"a missing credentials file",
         R"({"job_name": "j", "authorization": {"credentials_file": "{dir}/none"}})",
         false,
         false,
         {Error("authorization read file error:{dir}/none"), Error("authorization config error:")},
         nullptr},
        {"params in name order, a plain string member skipped",
         R"({"job_name": "j", "params": {"b": [2], "a": [1, "x"], "c": "skip"}})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) {
             // Members are written in name order, a before b, though the JSON has b first, and the
             // elements of an array keep their own order: 1, then x. Numbers turn into text. The
             // member c is a plain string, not an array, and is left out of both the query string
             // and the map. In the next row null gives an empty value, as in q=, and a space or &
             // stays as it is.
             EXPECT_EQ("a=1&a=x&b=2", c.mQueryString);
             EXPECT_EQ((std::map<std::string, std::vector<std::string>>{{"a", {"1", "x"}}, {"b", {"2"}}}), c.mParams);
         }},
        {"params values as text, nothing escaped",
         R"({"job_name": "j", "params": {"q": ["a b&c", true, null, 1.5]}})",
         false,
         true,
         {},
         [](const ScrapeConfig& c) { EXPECT_EQ("q=a b&c&q=true&q=&q=1.5", c.mQueryString); }},
        {"a params element that is an array",
         R"({"job_name": "j", "params": {"a": [[1]]}})",
         false,
         false,
         {Error("params config error:a")},
         nullptr},
        {"a params element that is an object",
         R"({"job_name": "j", "params": {"a": ["1", {}]}})",
         false,
         false,
         {Error("params config error:a")},
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The placeholder has to be replaced in the text before parsing, and in the expected
        // errors below as well, since some of them repeat the path of the file that could not be
        // read.
        const Json::Value json = test::ParseJsonText(WithDir(row.json, mDir.Path()));
        std::vector<std::string> errors;
        for (const std::string& error : row.errors) {
            errors.push_back(WithDir(error, mDir.Path()));
        }
        // A row on job keys gives {true, false}: InitBasic first, then Init on the same JSON. The
        // other rows give {false}, which is Init alone.
        const std::vector<bool> basicRuns = row.basic ? std::vector<bool>{true, false} : std::vector<bool>{false};
        for (bool basic : basicRuns) {
            SCOPED_TRACE(basic ? "InitBasic" : "Init");
            // Capture and config are new for each run; error lines or settings left from the
            // InitBasic run would otherwise mix into the Init run.
            test::LogCapture log(kLogError);
            ScrapeConfig config;
            EXPECT_EQ(row.ok, basic ? config.InitBasic(json) : config.Init(json));
            // Compares the whole list, so an extra, absent or reordered error line fails the row.
            EXPECT_EQ(errors, log.LinesWithoutLocation());
            if (row.check) {
                row.check(config);
            }
        }
    }
}

// The table above compares lines with their location removed, so the location column gets its own
// test here.
TEST_F(ScrapeConfigTest, ErrorsNameTheirSourceFile) {
    test::LogCapture log(kLogError);
    ScrapeConfig config;
    EXPECT_FALSE(config.InitBasic(test::ParseJsonText(R"({"job_name": ""})")));
    // An ASSERT, because the next line reads element 0, which does not exist if nothing was
    // logged.
    ASSERT_EQ(1U, log.Lines().size());
    // A find result of 0 means that the line starts with this text. What follows the colon is left
    // open, so moving code within the source file does not break the test.
    EXPECT_EQ(0U, log.Lines()[0].find("error\tprometheus/schedulers/ScrapeConfig.cpp:")) << log.All();
}

// Walks one config through a timeline. A new attempt is allowed 300 s after the one before,
// whether that one changed the header, found the same content or failed; until then the call
// returns false without trying the file. The result is true only when the header changed, and a
// failed read keeps the old header.
TEST_F(ScrapeConfigTest, UpdateAuthorizationRereadsTheCredentialFileOncePerWindow) {
    test::FakeClock clock(kStartNs);
    // The clock is declared first and so destroyed last, which keeps it alive as long as the
    // config takes its time from it.
    ScrapeConfig config(clock.AsFunction());
    // Init already reads the file and gives Bearer tok, yet the first step expects another read at
    // time 0: Init does not open a window.
    ASSERT_TRUE(config.Init(test::ParseJsonText(
        WithDir(R"({"job_name": "j", "authorization": {"credentials_file": "{dir}/token"}})", mDir.Path()))));
    const std::string token = mDir.File("token");

    // Steps depend on one another: the window and the header left by one are the starting point of
    // the next, so a step cannot be moved or taken out on its own.
    struct Step {
        const char* name;
        int64_t atNs; // since kStartNs
        const char* file; // written before the call; null removes the file
        bool updated;
        bool attempted; // "starte update authorization" logged
        // Null when the step must log no error at all; otherwise exactly one error line is
        // expected, with this text and the file's path.
        const char* error;
        const char* header;
    };
    // The read at 0 holds until 300 s, so one nanosecond less is too early and 300 s exactly is
    // enough. The failed read at 900 s holds back the call at 901 s, and 1200 s is free again.
    // Then the clock goes back to 0 while the stored time stays at 1200 s, so 1499 s is still
    // refused and 1500 s is accepted.
    const Step steps[] = {
        {"the first call reads the file", 0, "tok1", true, true, nullptr, "Bearer tok1"},
        {"within the window, file removed", 300 * kSecondNs - 1, nullptr, false, false, nullptr, "Bearer tok1"},
        {"window over, content unchanged", 300 * kSecondNs, "tok1", false, true, nullptr, "Bearer tok1"},
        {"next window, content changed", 600 * kSecondNs, "tok2", true, true, nullptr, "Bearer tok2"},
        {"a failed read", 900 * kSecondNs, nullptr, false, true, "authorization read file error", "Bearer tok2"},
        {"the failure started a window", 901 * kSecondNs, "tok3", false, false, nullptr, "Bearer tok2"},
        {"after the failure's window", 1200 * kSecondNs, "tok3", true, true, nullptr, "Bearer tok3"},
        {"clock set back", 0, "tok4", false, false, nullptr, "Bearer tok3"},
        {"set back, still within the stored window", 1499 * kSecondNs, "tok4", false, false, nullptr, "Bearer tok3"},
        {"300 s past the stored time again", 1500 * kSecondNs, "tok4", true, true, nullptr, "Bearer tok4"},
        {"the final line break is no part of it", 1800 * kSecondNs, "tok5\r\n", true, true, nullptr, "Bearer tok5"},
        {"a line break inside refuses the file", 2100 * kSecondNs, "tok6\nX-Injected: 1", false, true,
         "authorization read file error", "Bearer tok5"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // An absent file serves two ends: within a window it shows that no read is tried, since no
        // error may be logged, and outside a window it makes the read fail.
        if (step.file == nullptr) {
            std::remove(token.c_str());
        } else {
            mDir.Write("token", step.file);
        }
        // Set from the start time and not advanced, since one step goes backwards.
        clock.Set(kStartNs + step.atNs);
        // New for each step, so that the counts below cover a single call. No level is passed,
        // unlike in the tests above, because info lines matter here.
        test::LogCapture log;
        EXPECT_EQ(step.updated, config.UpdateAuthorization());
        // The attempt line shows whether the window let the call through. The return value alone
        // cannot, as it is false both for a call held back and for unchanged content.
        EXPECT_EQ(step.attempted, log.Contains({"info\t", "\tj:starte update authorization"})) << log.All();
        EXPECT_EQ(step.updated ? 1U : 0U, log.Count({"info\t", "\tj:authorization updated"})) << log.All();
        EXPECT_EQ(step.error != nullptr ? 1U : 0U, log.Count({"error\t"})) << log.All();
        if (step.error != nullptr) {
            EXPECT_TRUE(log.Contains({step.error, token})) << log.All();
        }
        // Checked on every step, so a call that was held back or failed must leave the last good
        // header in place.
        EXPECT_EQ(step.header, HeadersOf(config).at("Authorization"));
    }
}

// Shows which credentials can change after Init. Basic auth follows its files when both username
// and password come from them; with an inline username the rotated password is not picked up,
// although the attempt is logged. Without any credentials there is not even an attempt.
TEST_F(ScrapeConfigTest, UpdateAuthorizationForEachCredentialSource) {
    struct Row {
        const char* name;
        const char* json;
        bool attempted;
        const char* header; // after the files were rotated and the refresh ran
    };
    const Row rows[] = {
        {"basic auth from two files", R"({"basic_auth": {"username_file": "{dir}/user", "password_file": "{dir}/pass"}})", true, kRotatedBasic},
        {"basic auth with an inline username is never refreshed",
         R"({"basic_auth": {"username": "alice", "password_file": "{dir}/pass"}})",
         true,
         kAliceBasic},
        {"inline credentials are never refreshed", R"({"authorization": {"credentials": "abc"}})", true, "Bearer abc"},
        {"no credentials", R"({})", false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An earlier row has left the rotated password in the file, and Init must start from the
        // first one.
        mDir.Write("pass", "s3cret");
        Json::Value json = test::ParseJsonText(WithDir(row.json, mDir.Path()));
        // The rows name only the credentials, and Init fails without a job name.
        json["job_name"] = "j";
        test::FakeClock clock(kStartNs);
        ScrapeConfig config(clock.AsFunction());
        ASSERT_TRUE(config.Init(json));
        // Changed after Init and before the refresh, so a header with the new password can only
        // come from UpdateAuthorization. The clock needs no step, because the first refresh after
        // Init is not held back.
        mDir.Write("pass", "rotated");
        test::LogCapture log;
        // Compares addresses, not text: the row holds a pointer to the kRotatedBasic array itself,
        // so this is true for the first row alone.
        EXPECT_EQ(row.header == kRotatedBasic, config.UpdateAuthorization());
        EXPECT_EQ(row.attempted, log.Contains({"starte update authorization"})) << log.All();
        const Headers headers = HeadersOf(config);
        // A null header means that Authorization must be absent. It needs its own branch because a
        // null pointer cannot be compared with a string.
        if (row.header == nullptr) {
            EXPECT_EQ(0U, headers.count("Authorization"));
        } else {
            EXPECT_EQ(row.header, headers.at("Authorization"));
        }
    }
}

// Refreshes race with requests copying the headers; run under ThreadSanitizer.
TEST_F(ScrapeConfigTest, RefreshesAndHeaderCopiesRunTogether) {
    test::FakeClock clock(kStartNs);
    ScrapeConfig config(clock.AsFunction());
    ASSERT_TRUE(config.Init(test::ParseJsonText(
        WithDir(R"({"job_name": "j", "authorization": {"credentials_file": "{dir}/token"}})", mDir.Path()))));
    // Written before the threads start and left alone afterwards, so just one refresh can find new
    // content.
    mDir.Write("token", "fresh");
    constexpr int kRounds = 200;
    // Atomic because several threads write to them without a lock.
    std::atomic<int> updates{0};
    std::atomic<bool> badHeader{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Four threads with 200 steps of 1 s each move the clock by 800 s in all, more
                // than two windows of 300 s. The file is therefore read again after the first
                // update, while other threads are copying headers.
                clock.Advance(kSecondNs);
                updates += config.UpdateAuthorization() ? 1 : 0;
            }
        });
        threads.emplace_back([&] {
            // The map is reused, so each copy after the first meets the entries of the one before
            // it.
            Headers headers;
            for (int i = 0; i < kRounds; ++i) {
                config.CopyRequestHeaders(headers);
                const std::string& value = headers.at("Authorization");
                // These are the two whole values a reader may see, before and after the single
                // update. Any other text would mean a copy taken in the middle of a change.
                if (value != "Bearer tok" && value != "Bearer fresh") {
                    badHeader = true;
                }
            }
        });
    }
    // The threads use the locals by reference, so they all have to end before the totals are read
    // and the locals go away.
    for (std::thread& thread : threads) {
        thread.join();
    }
    // One in total, not one per window or per thread: once tok has become fresh, each later read
    // finds the same content and returns false.
    EXPECT_EQ(1, updates.load());
    EXPECT_FALSE(badHeader.load());
    EXPECT_EQ("Bearer fresh", HeadersOf(config).at("Authorization"));
}

} // namespace ferrow
