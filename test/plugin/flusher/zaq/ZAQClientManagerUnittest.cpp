/*
 * Checks two things: the singleton that supplies credentials, the user agent and the name of the
 * running environment, and the free functions that build signed POST requests for log stores,
 * metric stores and APM backends. The builder test fills path, query and headers from a table,
 * compares them piece by piece, then passes the result to a fake service that verifies the
 * signature and decodes the body. The environment tests steer detection through variables, the
 * container host path and the cloud identity. Agent configuration and identity live for the whole
 * process, so flags must be set before the configuration is first created, and two tests skip
 * themselves when that came too late.
 */
#include "plugin/flusher/zaq/ZAQClientManager.h"

#include <gflags/gflags.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <regex>
#include <set>
#include <string>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "common/FerrowCommonFlags.h"
#include "common/HashUtil.h"
#include "common/host/HostIdentityProvider.h"
#include "monitor/Monitor.h"
#include "test/plugin/flusher/zaq/ZaqBodies.h"
#include "test/support/FakeZaqService.h"
#include "test/support/FlagTable.h"
#include "test/support/LogCapture.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"

// Points container detection at a directory: an existing one leads to container mode in the tests
// below, an absent one to none.
DECLARE_string(default_container_host_path);

namespace ferrow {

namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::ZaqBody;
using test::ZaqRequestChecker;
using Header = std::map<std::string, std::string>;

// Anything other than this type makes the builder test expect x-log-mode and a raw size equal to
// the size of the body sent.
constexpr RawDataType kGroup = RawDataType::EVENT_GROUP;
constexpr RawDataType kList = RawDataType::EVENT_GROUP_LIST;

// Variables that can change the detected environment by their presence alone. One that detection
// reads but this list lacks would let the machine running the tests influence the result.
const char* const kEnvironmentVariables[] = {"CORVEX_LOG_STATIC_CONTAINER_INFO",
                                             "VADRO_NODE_LOCAL_DNS_ADMISSION_CONTROLLER_SERVICE_HOST",
                                             "KUBERNETES_SERVICE_HOST", "CORVEX_FERROW_CONFIG"};

// Works on the caller's ScopedEnv, so the clearing belongs to the test's scope and later Set calls
// go through the same object.
void UnsetEnvironment(ScopedEnv& env) {
    for (const char* name : kEnvironmentVariables) {
        env.Unset(name);
    }
}

// Reduces a header map to its names, so that one set comparison reports both missing and
// unexpected headers.
std::set<std::string> Names(const Header& header) {
    std::set<std::string> names;
    for (const auto& [name, value] : header) {
        names.insert(name);
    }
    return names;
}

} // namespace

// Each row pins a flag's name, type, default and help text, so rewording the help needs a change
// here too.
TEST(ZAQClientManagerTest, Flags) {
    test::ExpectFlags({
        {"custom_user_agent", "string", "", "custom user agent appended at the end of the exsiting ones"},
        {"default_access_key_id", "string", "", ""},
        {"default_access_key", "string", "", ""},
    });
}

// The account and region arguments have no influence on the expected results: the key pair comes
// from the two flags, and HTTPS is on even for an empty region.
TEST(ZAQClientManagerTest, AccessKeyHttpsAndStop) {
    // Restores every flag when the test ends, so the fake key pair does not reach later tests in
    // the same process.
    gflags::FlagSaver saver;
    FLAGS_default_access_key_id = "kid";
    FLAGS_default_access_key = "ksecret";
    ZAQClientManager* manager = ZAQClientManager::GetInstance();
    EXPECT_EQ(manager, ZAQClientManager::GetInstance());
    // Starts at a value the call must overwrite, so the later check for 1 cannot pass by accident.
    int32_t type = -1;
    std::string id, secret;
    EXPECT_TRUE(manager->GetAccessKey("any account", type, id, secret));
    EXPECT_EQ(1, type);
    EXPECT_EQ("kid", id);
    EXPECT_EQ("ksecret", secret);
    EXPECT_TRUE(manager->UsingHttps("cn-region"));
    EXPECT_TRUE(manager->UsingHttps(""));
    // Taken before Stop to show that stopping leaves the user agent readable and unchanged.
    const std::string before = manager->GetUserAgent();
    manager->Stop();
    EXPECT_EQ(before, manager->GetUserAgent());
}

// Each row goes through one builder and is judged twice: by direct comparison of path, query and
// headers, and by the fake service, which has to accept the signature and recover the original log
// group.
TEST(ZAQClientManagerTest, BuildersAddressHeadAndSignEveryKindOfWrite) {
    enum class Api { Logstore, Metricstore, Apm };
    // The rows refer to these bodies instead of copying them, so they have to be declared before
    // the table and outlive it.
    const ZaqBody lz4 = test::LogGroupBody("lz4");
    const ZaqBody zstd = test::LogGroupBody("zstd");
    const ZaqBody plain = test::LogGroupBody("");
    const ZaqBody list = test::PackageListBody();
    struct Case {
        const char* name;
        Api api;
        const ZaqBody& body;
        std::string compress;
        RawDataType dataType;
        std::string host;
        // With the prefix on, the project is put in front of the host: project "p" and host
        // "zaq.test" give "p.zaq.test". With it off, the host is used as given.
        bool prefix;
        // An empty key selects the path ending in lb with no query; a non-empty one selects route
        // and is carried URL-encoded, so "a b" becomes key=a+b.
        std::string shardKey;
        // Reaches the query only together with a shard key: 7 with key "ab" gives key=ab&seqid=7,
        // while 7 without a key is dropped.
        std::optional<uint64_t> seqId;
        int32_t authType;
        std::string keyId;
        // Read only by the APM builder, which takes its path from here; the other rows leave it
        // empty.
        std::string subpath;
        // Expected:
        std::string path;
        std::string query;
        std::string hostHeader;
    } cases[] = {
        {"lb without a key", Api::Logstore, lz4, "lz4", kGroup, "p.zaq.test", false, "", std::nullopt, 1, "id", "",
         "/logstores/app/shards/lb", "", "p.zaq.test"},
        {"route with a key", Api::Logstore, lz4, "lz4", kGroup, "p.zaq.test", false, "ab", std::nullopt, 1, "id", "",
         "/logstores/app/shards/route", "key=ab", "p.zaq.test"},
        {"route with key and seqid", Api::Logstore, lz4, "lz4", kGroup, "p.zaq.test", false, "ab", 7, 1, "id", "",
         "/logstores/app/shards/route", "key=ab&seqid=7", "p.zaq.test"},
        {"seqid dropped without a key", Api::Logstore, lz4, "lz4", kGroup, "p.zaq.test", false, "", 7, 1, "id", "",
         "/logstores/app/shards/lb", "", "p.zaq.test"},
        {"key URL-encoded in the query", Api::Logstore, lz4, "lz4", kGroup, "p.zaq.test", false, "a b", std::nullopt, 1,
         "id", "", "/logstores/app/shards/route", "key=a+b", "p.zaq.test"},
        {"host prefix on", Api::Logstore, lz4, "lz4", kGroup, "zaq.test", true, "", std::nullopt, 1, "id", "",
         "/logstores/app/shards/lb", "", "p.zaq.test"},
        {"a package list", Api::Logstore, list, "lz4", kList, "p.zaq.test", false, "", std::nullopt, 1, "id",
         "", "/logstores/app/shards/lb", "", "p.zaq.test"},
        {"zstd body", Api::Logstore, zstd, "zstd", kGroup, "p.zaq.test", false, "", std::nullopt, 1, "id", "",
         "/logstores/app/shards/lb", "", "p.zaq.test"},
        {"empty compression type", Api::Logstore, plain, "", kGroup, "p.zaq.test", false, "", std::nullopt, 1, "id", "",
         "/logstores/app/shards/lb", "", "p.zaq.test"},
        {"authorisation type 0", Api::Logstore, lz4, "lz4", kGroup, "p.zaq.test", false, "", std::nullopt, 0, "id", "",
         "/logstores/app/shards/lb", "", "p.zaq.test"},
        {"empty key id", Api::Logstore, lz4, "lz4", kGroup, "p.zaq.test", false, "", std::nullopt, 1, "", "",
         "/logstores/app/shards/lb", "", "p.zaq.test"},
        {"metricstore", Api::Metricstore, lz4, "lz4", kGroup, "zaq.test", true, "", std::nullopt, 1, "id", "",
         "/prometheus/p/app/api/v1/write", "", "p.zaq.test"},
        {"APM traces", Api::Apm, lz4, "lz4", kGroup, "p.zaq.test", false, "", std::nullopt, 1, "id", APM_TRACES_PATH,
         "/apm/trace/torvin/v1/trace_log", "", "p.zaq.test"},
        {"APM package list", Api::Apm, list, "lz4", kList, "zaq.test", true, "", std::nullopt, 1, "id",
         APM_AGENTINFOS_PATH, "/apm/meta/torvin/v1/meta_log/AgentInfo", "", "p.zaq.test"},
    };
    // The empty key id is registered with the same secret so that the row with an empty id can
    // still pass signature verification.
    const ZaqRequestChecker checker("zaq.test", {{"id", "secret"}, {"", "secret"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled beforehand to prove that the log store builder overwrites both strings, including
        // setting the query to empty when there is no shard key.
        std::string path = "stale";
        std::string query = "stale";
        Header header;
        switch (c.api) {
            case Api::Logstore:
                PreparePostLogStoreLogsRequest(c.keyId, "secret", c.authType, c.host, c.prefix, "p", "app", c.compress,
                                               c.dataType, c.body.body, c.body.rawSize, c.shardKey, c.seqId, path,
                                               query, header);
                break;
            case Api::Metricstore:
                PreparePostMetricStoreLogsRequest(c.keyId, "secret", c.authType, c.host, c.prefix, "p", "app",
                                                  c.compress, c.body.body, c.body.rawSize, path, header);
                // This builder has no query output, so the old text must be removed before the
                // query is compared and sent to the checker.
                query.clear();
                break;
            case Api::Apm:
                PreparePostAPMBackendLogsRequest(c.keyId, "secret", c.authType, c.host, c.prefix, "p", "app",
                                                 c.compress, c.dataType, c.body.body, c.body.rawSize, c.subpath,
                                                 header);
                // The APM builder returns no path; the request goes to the subpath itself.
                // Comparing it with the row's literal pins the text of the path constants.
                path = c.subpath;
                query.clear();
                break;
        }
        EXPECT_EQ(c.path, path);
        EXPECT_EQ(c.query, query);

        const bool packageList = c.dataType != RawDataType::EVENT_GROUP;
        // These ten names are expected for each row; compression, package lists and authorisation
        // type 0 add one name each.
        std::set<std::string> names = {"Host", "User-Agent", "Date", "Content-Type", "Content-Length", "Content-MD5",
                                       "x-log-apiversion", "x-log-signaturemethod", "x-log-bodyrawsize",
                                       "Authorization"};
        if (!c.compress.empty()) {
            names.insert("x-log-compresstype");
        }
        if (packageList) {
            names.insert("x-log-mode");
        }
        if (c.authType == 0) {
            names.insert("x-log-keyprovider");
        }
        // Must stay ahead of the lookups below: operator[] inserts an empty entry for an absent
        // name, which would make a missing header look present in the set.
        EXPECT_EQ(names, Names(header));
        EXPECT_EQ(c.hostHeader, header["Host"]);
        EXPECT_EQ(ZAQClientManager::GetInstance()->GetUserAgent(), header["User-Agent"]);
        EXPECT_EQ("application/x-protobuf", header["Content-Type"]);
        // Length and digest cover the bytes actually sent, after compression, not the raw size.
        EXPECT_EQ(std::to_string(c.body.body.size()), header["Content-Length"]);
        EXPECT_EQ(CalculateMD5(c.body.body), header["Content-MD5"]);
        EXPECT_EQ("0.6.0", header["x-log-apiversion"]);
        EXPECT_EQ("hmac-sha1", header["x-log-signaturemethod"]);
        // For a package list the builder reports the size of the body itself and ignores the
        // rawSize argument; for a single group it reports rawSize.
        EXPECT_EQ(std::to_string(packageList ? c.body.body.size() : c.body.rawSize), header["x-log-bodyrawsize"]);
        if (packageList) {
            EXPECT_EQ("batch_group", header["x-log-mode"]);
        }
        if (!c.compress.empty()) {
            EXPECT_EQ(c.compress, header["x-log-compresstype"]);
        }
        if (c.authType == 0) {
            EXPECT_EQ("md5-sha1-salt", header["x-log-keyprovider"]);
        }
        // An HMAC-SHA1 digest has 20 bytes, which Base64 turns into 27 characters and one "=". The
        // key id enters the pattern unescaped, so ids in the table must not contain regex
        // metacharacters.
        EXPECT_TRUE(std::regex_match(header["Authorization"], std::regex("LOG " + c.keyId + ":[A-Za-z0-9+/]{27}=")))
            << header["Authorization"];

        // Verifies the request from the receiving side, where a signature over a different path,
        // query or header set would not match.
        const test::ZaqVerdict verdict
            = checker.Check(ZaqRequestChecker::AsArrived("POST", path, query, header, c.body.body));
        // Stops here on a rejected request, because the checks that follow read the decoded
        // contents.
        ASSERT_TRUE(verdict.Ok()) << verdict.errorCode << ": " << verdict.errorMessage;
        EXPECT_EQ("p", verdict.request.project);
        EXPECT_EQ(c.shardKey, verdict.request.shardKey);
        EXPECT_EQ(c.shardKey.empty() ? std::nullopt : c.seqId, verdict.request.seqId);
        // Guards the access to element 0 on the next line.
        ASSERT_EQ(1u, verdict.request.groups.size());
        EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(c.body.group, verdict.request.groups[0]));

        // Any change after signing is caught by the service.
        Header tampered = header;
        // Works on a copy and appends a digit, turning for example 120 into 1200. The header is
        // part of what was signed, so the old signature no longer fits.
        tampered["x-log-bodyrawsize"] += "0";
        EXPECT_EQ("SignatureNotMatch",
                  checker.Check(ZaqRequestChecker::AsArrived("POST", path, query, tampered, c.body.body)).errorCode);
    }
}

// Empty arguments still yield a complete, signed request; rejecting bad values is left to the
// callers or the service.
TEST(ZAQClientManagerTest, BuildersNeitherFailNorValidate) {
    std::string path, query;
    Header header;
    // An empty project, store and key pair leave gaps in the output rather than errors, hence the
    // double slash in the path.
    PreparePostLogStoreLogsRequest(
        "", "", 1, "", false, "", "", "", kGroup, "", 0, "", std::nullopt, path, query, header);
    EXPECT_EQ("/logstores//shards/lb", path);
    EXPECT_EQ("", header["Host"]);
    EXPECT_EQ("0", header["Content-Length"]);
    EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", header["Content-MD5"]) << "the digest of no bytes";
    EXPECT_TRUE(std::regex_match(header["Authorization"], std::regex("LOG :[A-Za-z0-9+/]{27}=")));
    Header metric;
    PreparePostMetricStoreLogsRequest("", "", 1, "h", true, "", "", "", "", 0, path, metric);
    EXPECT_EQ("/prometheus///api/v1/write", path);
    // The prefix adds its dot even when the project is empty.
    EXPECT_EQ(".h", metric["Host"]);
}

// Rebuilds the expected string from the same system facts the manager uses, so the test holds on
// any host.
TEST(ZAQClientManagerTest, UserAgentFormat) {
    gflags::FlagSaver saver;
    ScopedEnv env;
    UnsetEnvironment(env);
    // With the variables cleared and no container path, cloud identity alone decides the name,
    // which is why the last check accepts two values.
    FLAGS_default_container_host_path = "/nonexistent/quenlo-container-host";
    // Has to precede Init, whose result must already contain this address.
    HarvaneMonitor::SetIpAddr("10.0.0.5");
    struct utsname names {};
    ASSERT_EQ(0, uname(&names));
    const std::string os = UserAgentOsPart(names.sysname, names.release, names.machine);
    ZAQClientManager* manager = ZAQClientManager::GetInstance();
    const std::string environment = manager->GetRunningEnvironment();
    const std::string base = std::string("quenlo/") + QUENLO_VERSION + " (" + os + ") ip/10.0.0.5 env/" + environment;
    struct Case {
        const char* custom;
        // An empty custom text adds nothing, not even a trailing space; otherwise one space
        // separates it from the base.
        std::string want;
    } cases[] = {{"", base}, {"extra", base + " extra"}, {"two words", base + " two words"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.custom);
        FLAGS_custom_user_agent = c.custom;
        LogCapture log;
        // Each Init must build the string afresh: if it appended instead, the third row would
        // still contain "extra" from the second.
        manager->Init();
        EXPECT_EQ(c.want, manager->GetUserAgent());
        EXPECT_TRUE(log.Contains({"user agent:" + c.want})) << log.All();
    }
    EXPECT_TRUE(environment == "Others" || environment == "KORU") << environment;
}

// The row with two dashes tells the first dash from the last, and the empty release shows that the
// separators remain with nothing between them.
TEST(ZAQClientManagerTest, OsPartCutsTheReleaseAtItsFirstDash) {
    struct Case {
        const char* release;
        const char* want;
    } cases[] = {
        {"5.10.0-136.el8.aarch64", "Linux; 5.10.0; aarch64"},
        {"6.1.0", "Linux; 6.1.0; aarch64"},
        {"6.1.0-rc1-arm64", "Linux; 6.1.0; aarch64"},
        {"", "Linux; ; aarch64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(c.want, UserAgentOsPart("Linux", c.release, "aarch64"));
    }
}

// The rows run in order of precedence, and the upper ones also set conditions of lower ones to
// show which wins. Under Kubernetes, container mode beats a cloud identity, and the agent
// configuration variable no longer matters; outside it, that variable beats the identity.
TEST(ZAQClientManagerTest, DeploymentEnvironmentRows) {
    struct Case {
        const char* name;
        std::vector<const char*> set; // variables set, to the empty value
        bool containerMode;
        bool cloudIdentity;
        const char* want;
    } cases[] = {
        {"static container info", {"CORVEX_LOG_STATIC_CONTAINER_INFO", "KUBERNETES_SERVICE_HOST"}, true, true, "PEXIL"},
        {"local DNS admission controller",
         {"VADRO_NODE_LOCAL_DNS_ADMISSION_CONTROLLER_SERVICE_HOST", "KUBERNETES_SERVICE_HOST"}, true, true,
         "VADRO-Daemonset"},
        {"Kubernetes in container mode", {"KUBERNETES_SERVICE_HOST"}, true, true, "K8S-Daemonset"},
        {"Kubernetes with a cloud identity", {"KUBERNETES_SERVICE_HOST"}, false, true, "VADRO-Sidecar"},
        {"Kubernetes alone", {"KUBERNETES_SERVICE_HOST", "CORVEX_FERROW_CONFIG"}, false, false, "K8S-Sidecar"},
        {"container mode", {}, true, true, "Docker"},
        {"agent configuration variable", {"CORVEX_FERROW_CONFIG"}, false, true, "Docker"},
        {"cloud identity", {}, false, true, "KORU"},
        {"nothing", {}, false, false, "Others"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env;
        UnsetEnvironment(env);
        for (const char* name : c.set) {
            // An empty value is enough, because detection asks whether the variable exists and not
            // what it holds.
            env.Set(name, "");
        }
        EXPECT_EQ(c.want, DeploymentEnvironment(c.containerMode, c.cloudIdentity));
    }
}

// The manager asks the agent configuration and the host identity provider; both are
// process-wide, so this relies on a process of its own (as every case has under CTest).
TEST(ZAQClientManagerTest, RunningEnvironmentReadsContainerModeAndHostIdentity) {
    gflags::FlagSaver saver;
    test::TempDir tmp;
    // Flags and path caches must be prepared before the first AppConfig::GetInstance call below,
    // since the configuration settles container mode when it is created.
    FLAGS_default_container_host_path = tmp.Path();
    FLAGS_data_dir = tmp.File("data");
    ResetAgentPathCachesForTest();
    ScopedEnv env;
    UnsetEnvironment(env);
    if (!AppConfig::GetInstance()->GetPurageContainerMode()) {
        GTEST_SKIP() << "the agent configuration was created before this test set the container host path";
    }
    ZAQClientManager* manager = ZAQClientManager::GetInstance();
    EXPECT_EQ("Docker", manager->GetRunningEnvironment());
    // Read again on each call: the name changes without another Init, whereas the user agent is
    // rebuilt by Init further down.
    env.Set("KUBERNETES_SERVICE_HOST", "10.96.0.1");
    EXPECT_EQ("K8S-Daemonset", manager->GetRunningEnvironment());

    KoruMeta meta;
    meta.mInstanceID = "i-1";
    meta.mOwnerAccountID = "owner";
    meta.mRegionID = "region-1";
    // From here the identity is present as well. Without container mode the same inputs would give
    // VADRO-Sidecar, so the unchanged answer proves the precedence.
    ASSERT_TRUE(HostIdentityProvider::GetInstance()->UpdateKoruMeta(meta));
    EXPECT_EQ("K8S-Daemonset", manager->GetRunningEnvironment()) << "container mode comes first";
    HarvaneMonitor::SetIpAddr("10.0.0.5");
    manager->Init();
    EXPECT_NE(std::string::npos, manager->GetUserAgent().find(" env/K8S-Daemonset")) << manager->GetUserAgent();
}

TEST(ZAQClientManagerTest, CloudIdentityWithoutContainerMode) {
    gflags::FlagSaver saver;
    test::TempDir tmp;
    // A path that does not exist inside the fresh directory keeps container mode off.
    FLAGS_default_container_host_path = tmp.File("absent");
    FLAGS_data_dir = tmp.File("data");
    ResetAgentPathCachesForTest();
    ScopedEnv env;
    UnsetEnvironment(env);
    if (AppConfig::GetInstance()->GetPurageContainerMode()) {
        GTEST_SKIP() << "the agent configuration was created in container mode before this test";
    }
    ZAQClientManager* manager = ZAQClientManager::GetInstance();
    // Holds only while the process-wide provider has no identity yet, so it must come before the
    // update below.
    EXPECT_EQ("Others", manager->GetRunningEnvironment());
    KoruMeta meta;
    meta.mInstanceID = "i-2";
    meta.mOwnerAccountID = "owner";
    meta.mRegionID = "region-1";
    ASSERT_TRUE(HostIdentityProvider::GetInstance()->UpdateKoruMeta(meta));
    EXPECT_EQ("KORU", manager->GetRunningEnvironment());
    // Adding Kubernetes to an existing identity moves the result from KORU to VADRO-Sidecar.
    env.Set("KUBERNETES_SERVICE_HOST", "");
    EXPECT_EQ("VADRO-Sidecar", manager->GetRunningEnvironment());
}

} // namespace ferrow
