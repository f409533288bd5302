// The version-2 provider against the local config server, reached by name over the
// agent's own HTTP client in an isolated network: the heartbeat, the statuses, the
// fetch modes, the stored files, the failures and the start.
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "common/ForeignWritable.h"
#include "common/http/Curl.h"
#include "config/watcher/InstanceConfigWatcher.h"
#include "config/watcher/PipelineConfigWatcher.h"
#include "logger/RepeatedWarnings.h"
#include "test/config/common_provider/OstrelFixture.h"
#include "test/support/AlarmCapture.h"
#include "test/support/FakeClock.h"
#include "test/support/FlagTable.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/ScopedUmask.h"

namespace ferrow::test {

namespace v2 = configserver::proto::v2;
using Fault = ConfigServerFault::Kind;

namespace {

// A JSON object without a "version" member, so a test can tell the version the provider adds when
// it stores the text from anything the server sent.
const std::string kAppDetail = R"({"inputs": [{"Type": "input_file"}], "enable": true})";

Json::Value ParseJson(const std::string& text) {
    // The result of the parse is ignored. Text that does not parse therefore shows up only in the
    // caller's comparison, not as a failure here.
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

// Every file under `root` with its content: what "nothing written or deleted" compares.
std::map<std::string, std::string> Tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    // The error code keeps the walk from throwing. A root that does not exist gives an empty map,
    // so two snapshots of a missing directory compare equal, and an error on the way ends the walk
    // with what was read so far.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Directories get an entry too, so a snapshot also changes when an empty directory appears
        // or vanishes.
        tree[it->path().string()] = it->is_regular_file() ? ReadAll(it->path().string()) : "<dir>";
    }
    return tree;
}

// The top-level field numbers of a serialized message, as on the wire.
std::vector<int> WireFields(const std::string& body) {
    // An unknown field set keeps what was in the bytes. A parsed HeartbeatRequest could not serve
    // here, because it reads 0 both for a field that was left out and for one that was sent as 0.
    // A repeated field gives its number once per element.
    google::protobuf::UnknownFieldSet fields;
    EXPECT_TRUE(fields.ParseFromString(body));
    std::vector<int> numbers;
    for (int i = 0; i < fields.field_count(); ++i) {
        numbers.push_back(fields.field(i).number());
    }
    return numbers;
}

} // namespace

// Runs the fixture only where the isolated network exists. A skip in SetUp leaves the test body
// out but still runs TearDown, which copes with that because it looks whether there is a provider
// before it stops one.
class OstrelTest : public OstrelFixture {
protected:
    void SetUp() override {
        if (!InIsolatedNetwork()) {
            GTEST_SKIP() << "needs the isolated network";
        }
        OstrelFixture::SetUp();
    }
    // Addresses the server by host name rather than by IP, so requests go through name resolution,
    // and the failure warnings can be checked for "host:a.config.test".
    std::string Endpoint(const FakeConfigServerBase& server, bool https = false) const {
        return server.Address(kConfigServerHostA, https);
    }
};

// Three heartbeats are sent: one by Init inside Start and one by each GetConfigUpdate. The first
// goes out before any answer has come, so it reports no records; its answer hands out "p" and "i",
// which the second and third heartbeats then report.
TEST_F(OstrelTest, HeartbeatFieldByField) {
    FakeConfigServerV2 server;
    Json::Value tags;
    // The tags are put in as b, a and expected as a, b, because a Json::Value object keeps its
    // members sorted by key. The numbers must arrive as the texts "2" and "1".
    tags["b"] = 2;
    tags["a"] = 1;
    Json::Value members;
    members["quenlo_tags"] = tags;
    ConfigureServers({Endpoint(server)}, members);
    server.Assign(OstrelKind::kPipeline, "p", 1, "{}");
    server.Assign(OstrelKind::kInstance, "i", 1, "{}");
    Ostrel& provider = Start();
    provider.GetConfigUpdate();
    provider.GetConfigUpdate();

    const auto wire = server.Requests();
    ASSERT_EQ(3U, wire.size());
    for (const auto& request : wire) {
        EXPECT_EQ("POST", request.method);
        EXPECT_EQ("/Agent/Heartbeat", request.path);
        // Header names are compared without regard to case, and the header is counted as well as
        // checked. A second Content-Type, such as a default added by the HTTP client beside the
        // provider's own, would fail the count even if one of the two were right.
        size_t contentTypes = 0;
        for (const auto& [name, value] : request.headers) {
            if (strcasecmp(name.c_str(), "Content-Type") == 0) {
                ++contentTypes;
                EXPECT_EQ("application/x-protobuf", value);
            }
        }
        EXPECT_EQ(1U, contentTypes);
    }
    const std::vector<int> first = WireFields(wire[0].body);
    // Reads the raw bytes because the parsed heartbeat below gives sequence 0 whether or not field
    // 2 was sent.
    EXPECT_EQ(first.end(), std::find(first.begin(), first.end(), 2)) << "sequence 0 is not on the wire";

    const auto heartbeats = server.Heartbeats();
    std::set<std::string> ids;
    for (size_t n = 0; n < heartbeats.size(); ++n) {
        SCOPED_TRACE(n);
        const v2::HeartbeatRequest& heartbeat = heartbeats[n];
        EXPECT_EQ(36U, heartbeat.request_id().size());
        ids.insert(heartbeat.request_id());
        EXPECT_EQ(n, heartbeat.sequence_num());
        EXPECT_EQ(3U, heartbeat.capabilities());
        EXPECT_EQ(kOstrelInstanceId, heartbeat.instance_id());
        EXPECT_EQ("Harvane", heartbeat.agent_type());
        const v2::AgentAttributes& attributes = heartbeat.attributes();
        EXPECT_EQ(QUENLO_VERSION, attributes.version());
        EXPECT_EQ(kOstrelHostIp, attributes.ip());
        EXPECT_EQ(kOstrelHostname, attributes.hostname());
        EXPECT_EQ("", attributes.hostid());
        ASSERT_EQ(1U, attributes.extras().size());
        EXPECT_EQ(kOstrelOsDetail, attributes.extras().at("osDetail"));
        ASSERT_EQ(2, heartbeat.tags_size());
        EXPECT_EQ("a", heartbeat.tags(0).name());
        EXPECT_EQ("1", heartbeat.tags(0).value());
        EXPECT_EQ("b", heartbeat.tags(1).name());
        EXPECT_EQ("2", heartbeat.tags(1).value());
        EXPECT_EQ("running", heartbeat.running_status());
        EXPECT_EQ(kOstrelStartTime, heartbeat.startup_time());
        EXPECT_EQ(0U, heartbeat.flags());
        EXPECT_EQ("", heartbeat.opaque());
        EXPECT_EQ(0, heartbeat.onetime_pipeline_configs_size());
        const int expected = n == 0 ? 0 : 1; // one entry per record
        EXPECT_EQ(expected, heartbeat.continuous_pipeline_configs_size());
        EXPECT_EQ(expected, heartbeat.instance_configs_size());
    }
    EXPECT_EQ(3U, ids.size()) << "a fresh request id each time";
}

// Follows a status from the receiver to the wire. Feedback changes the provider's record, and the
// server sees it in the heartbeat of the next update, so each group of Feedback calls is followed
// by GetConfigUpdate before Records is read.
TEST_F(OstrelTest, StatusesReachTheNextHeartbeats) {
    FakeConfigServerV2 server;
    ConfigureServers({Endpoint(server)});
    server.Assign(OstrelKind::kPipeline, "app", 1, kAppDetail);
    server.Assign(OstrelKind::kPipeline, "b", 1, "{}");
    server.Assign(OstrelKind::kInstance, "inst", 5, "{}");
    Ostrel& provider = Start();
    provider.GetConfigUpdate();
    using R = std::map<std::string, Reported>;
    EXPECT_EQ((R{{"app", {1, v2::APPLYING}}, {"b", {1, v2::APPLYING}}}), Records(server, OstrelKind::kPipeline));

    Feedback(OstrelKind::kPipeline, "app", ConfigFeedbackStatus::APPLIED);
    Feedback(OstrelKind::kPipeline, "b", ConfigFeedbackStatus::DELETED);
    Feedback(OstrelKind::kPipeline, "ghost", ConfigFeedbackStatus::APPLIED); // no record
    Feedback(OstrelKind::kInstance, "app", ConfigFeedbackStatus::FAILED); // not an instance record
    Feedback(OstrelKind::kInstance, "inst", ConfigFeedbackStatus::APPLIED);
    provider.GetConfigUpdate();
    // The maps are compared whole, which also shows that the feedback for "ghost" made no record.
    // DELETED turns the record of "b" into version -1 with status UNSET instead of dropping it,
    // and that -1 is what makes the server offer it again.
    EXPECT_EQ((R{{"app", {1, v2::APPLIED}}, {"b", {-1, v2::UNSET}}}), Records(server, OstrelKind::kPipeline));
    EXPECT_EQ((R{{"inst", {5, v2::APPLIED}}}), Records(server, OstrelKind::kInstance));

    // The server hands "b" out again on its -1; "app" stays APPLIED until it changes.
    provider.GetConfigUpdate();
    EXPECT_EQ((R{{"app", {1, v2::APPLIED}}, {"b", {1, v2::APPLYING}}}), Records(server, OstrelKind::kPipeline));
    // A heartbeat leaves before its answer is handled, so a new version takes two updates to show.
    // The first still reports version 1 as APPLIED and receives version 2; the second reports
    // version 2 as APPLYING.
    server.Assign(OstrelKind::kPipeline, "app", 2, kAppDetail);
    provider.GetConfigUpdate();
    EXPECT_EQ((Reported{1, v2::APPLIED}), Records(server, OstrelKind::kPipeline).at("app"));
    provider.GetConfigUpdate();
    EXPECT_EQ((Reported{2, v2::APPLYING}), Records(server, OstrelKind::kPipeline).at("app"));
    EXPECT_EQ((R{{"inst", {5, v2::APPLIED}}}), Records(server, OstrelKind::kInstance));
}

// The flags in the server's answer decide whether the details come inline or through a separate
// request for each kind. The stored files must come out the same in each mode; what differs is the
// list of request paths and their order.
TEST_F(OstrelTest, FetchModes) {
    struct Case {
        const char* what;
        // A bit set: 2 sends the client to fetch pipelines, 4 to fetch instances, and 6 asks for
        // both.
        uint64_t flags;
        std::vector<std::string> paths;
    };
    const std::vector<Case> cases = {
        {"both inline", 0, {"/Agent/Heartbeat"}},
        {"pipelines fetched", 2, {"/Agent/Heartbeat", "/Agent/FetchPipelineConfig"}},
        {"instances fetched", 4, {"/Agent/Heartbeat", "/Agent/FetchInstanceConfig"}},
        {"both fetched, pipelines first", 6,
         {"/Agent/Heartbeat", "/Agent/FetchPipelineConfig", "/Agent/FetchInstanceConfig"}},
        {"full-state flag alone asks for nothing", 1, {"/Agent/Heartbeat"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConfigServerV2 server;
        ConfigureServers({Endpoint(server)});
        server.SetFetchFlags(c.flags);
        server.Assign(OstrelKind::kPipeline, "p1", 3, R"({"n": "p1"})");
        server.Assign(OstrelKind::kPipeline, "p2", 4, R"({"n": "p2"})");
        server.Assign(OstrelKind::kInstance, "i1", 5, R"({"n": "i1"})");
        // One update is enough here, because Init runs the heartbeat and the fetches it leads to
        // before Start returns.
        Start();

        // Init has returned: the heartbeat was answered and the files are in place.
        std::vector<std::string> paths;
        for (const auto& request : server.Requests()) {
            paths.push_back(request.path);
        }
        EXPECT_EQ(c.paths, paths);
        EXPECT_EQ("p1", ParseJson(ReadAll(JsonFile(OstrelKind::kPipeline, "p1")))["n"].asString());
        EXPECT_EQ("p2", ParseJson(ReadAll(JsonFile(OstrelKind::kPipeline, "p2")))["n"].asString());
        EXPECT_EQ("i1", ParseJson(ReadAll(JsonFile(OstrelKind::kInstance, "i1")))["n"].asString());
        for (OstrelKind kind : {OstrelKind::kPipeline, OstrelKind::kInstance}) {
            const auto fetches = server.Fetches(kind);
            // With flags 6 both masks match and each kind has one fetch. With flags 1 neither
            // matches, so both kinds must have none.
            const bool fetched = (c.flags & (kind == OstrelKind::kPipeline ? 2 : 4)) != 0;
            ASSERT_EQ(fetched ? 1U : 0U, fetches.size());
            if (!fetched) {
                continue;
            }
            const v2::FetchConfigRequest& fetch = fetches[0];
            EXPECT_EQ(36U, fetch.request_id().size());
            EXPECT_EQ(kOstrelInstanceId, fetch.instance_id());
            EXPECT_EQ(0, fetch.onetime_pipeline_configs_size());
            const auto& wanted = kind == OstrelKind::kPipeline ? fetch.continuous_pipeline_configs()
                                                               : fetch.instance_configs();
            // A fetch may list names of its own kind only. The list for the other kind is checked
            // to be empty, so a request mixing the two would fail.
            const auto& other = kind == OstrelKind::kPipeline ? fetch.instance_configs()
                                                              : fetch.continuous_pipeline_configs();
            EXPECT_EQ(0, other.size());
            std::map<std::string, int64_t> listed;
            for (const auto& info : wanted) {
                listed[info.name()] = info.version();
                // A fetch names what is wanted by name and version. Status, message and extra
                // belong to the heartbeat and stay at their defaults here.
                EXPECT_EQ(v2::UNSET, info.status());
                EXPECT_EQ("", info.message());
                EXPECT_EQ(0U, info.extra().size());
            }
            const std::map<std::string, int64_t> expected = kind == OstrelKind::kPipeline
                ? std::map<std::string, int64_t>{{"p1", 3}, {"p2", 4}}
                : std::map<std::string, int64_t>{{"i1", 5}};
            EXPECT_EQ(expected, listed);
        }
        // The stored files have to go before the next case. Left in place, they would satisfy its
        // file checks even if its own fetch had stored nothing.
        Reset();
    }
}

// A stored configuration that a local one of the same name keeps from being loaded is
// reported FAILED, saying so, and the local one's statuses are not taken for it; once
// the local file goes, the stored one's own statuses count again.
TEST_F(OstrelTest, AConfigShadowedByALocalOneIsReportedFailed) {
    const std::filesystem::path conf = mConf.Path();
    const std::filesystem::path localPipelines = conf / "continuous_pipeline_config" / "local";
    const std::filesystem::path localInstances = conf / "instance_config" / "local";
    std::filesystem::create_directories(localPipelines);
    std::filesystem::create_directories(localInstances);
    // Both watchers must know the local directories before scan runs, as a same-named file there
    // is found by comparing the watched sources.
    PipelineConfigWatcher::GetInstance()->AddSource(localPipelines.string());
    InstanceConfigWatcher::GetInstance()->AddSource(localInstances.string());
    FakeConfigServerV2 server;
    ConfigureServers({Endpoint(server)});
    server.Assign(OstrelKind::kPipeline, "app", 3, kAppDetail);
    server.Assign(OstrelKind::kInstance, "app", 5, "{}");
    Ostrel& provider = Start();
    // The local files are written after Start, so the provider has already stored its own "app" of
    // each kind and each scan meets two files of the same name.
    const std::string pipelineFile = mConf.Write("continuous_pipeline_config/local/app.json", kAppDetail);
    const std::string instanceFile = mConf.Write("instance_config/local/app.json", "{}");
    auto scan = [] {
        PipelineConfigWatcher::GetInstance()->CheckConfigDiff();
        InstanceConfigWatcher::GetInstance()->CheckConfigDiff();
    };
    // Feedback carries a kind and a name but not the file it is about. An APPLIED for the local
    // "app" therefore looks just like one for the stored "app", and the provider has to tell them
    // apart by what the scan found.
    auto applied = [] {
        // What the managers report for the configurations in effect.
        Feedback(OstrelKind::kPipeline, "app", ConfigFeedbackStatus::APPLIED);
        Feedback(OstrelKind::kInstance, "app", ConfigFeedbackStatus::APPLIED);
    };
    // The scan comes before the feedback, so the shadowing is known when APPLIED arrives. In the
    // other order the status could be taken for the stored configuration.
    scan();
    applied();
    provider.GetConfigUpdate();
    EXPECT_EQ((Reported{3, v2::FAILED, "shadowed by a local config of the same name in " + localPipelines.string()}),
              Records(server, OstrelKind::kPipeline).at("app"));
    EXPECT_EQ((Reported{5, v2::FAILED, "shadowed by a local config of the same name in " + localInstances.string()}),
              Records(server, OstrelKind::kInstance).at("app"));

    std::filesystem::remove(pipelineFile);
    std::filesystem::remove(instanceFile);
    // With the local files gone this scan ends the shadowing. The same feedback as before now
    // counts: the versions 3 and 5 are unchanged, the status becomes APPLIED and the message is
    // cleared.
    scan();
    applied();
    provider.GetConfigUpdate();
    EXPECT_EQ((Reported{3, v2::APPLIED, ""}), Records(server, OstrelKind::kPipeline).at("app"));
    EXPECT_EQ((Reported{5, v2::APPLIED, ""}), Records(server, OstrelKind::kInstance).at("app"));
}

// Takes one configuration through its life for each kind in turn: stored, reported, replaced by
// text that cannot be used, then withdrawn. The directory of the other kind is compared along the
// way, so a file put under the wrong kind is noticed.
TEST_F(OstrelTest, StoredFilesOfBothKinds) {
    for (OstrelKind kind : {OstrelKind::kPipeline, OstrelKind::kInstance}) {
        SCOPED_TRACE(kind == OstrelKind::kPipeline ? "pipelines" : "instances");
        const OstrelKind other = kind == OstrelKind::kPipeline ? OstrelKind::kInstance : OstrelKind::kPipeline;
        FakeConfigServerV2 server;
        ConfigureServers({Endpoint(server)});
        server.Assign(kind, "app", 3, kAppDetail);
        // This text brings a version of its own. The server's 3 must replace the 7 in the file,
        // because the version is read back from the file after a restart.
        server.Assign(kind, "seven", 3, R"({"version": 7, "a": 1})");
        Ostrel& provider = Start();
        using R = std::map<std::string, Reported>;

        Json::Value expected = ParseJson(kAppDetail);
        // The stored file is the server's text with the version added. Both sides are compared as
        // parsed JSON, so layout and member order do not matter.
        expected["version"] = 3;
        const std::string app = ReadAll(JsonFile(kind, "app"));
        EXPECT_EQ(expected, ParseJson(app));
        EXPECT_EQ(3, ParseJson(ReadAll(JsonFile(kind, "seven")))["version"].asInt64());
        struct stat st {};
        ASSERT_EQ(0, stat(JsonFile(kind, "app").c_str(), &st));
        // Only the owner may read or write the file, since a configuration can hold credentials.
        // The mask leaves out the file type bits.
        EXPECT_EQ(0600U, st.st_mode & 0777);
        EXPECT_EQ((std::vector<std::string>{}), FilesIn(Dir(other)));
        provider.GetConfigUpdate();
        EXPECT_EQ((R{{"app", {3, v2::APPLYING}}, {"seven", {3, v2::APPLYING}}}), Records(server, kind));
        Feedback(kind, "app", ConfigFeedbackStatus::APPLIED); // registered
        provider.GetConfigUpdate();
        EXPECT_EQ((Reported{3, v2::APPLIED}), Records(server, kind).at("app"));

        // Text that is not a JSON object: the earlier file and its registration stay. The
        // text is told by size, digest and where it failed, never quoted: it may hold
        // credentials. Digests computed apart with python3's hashlib.md5.
        struct Unparsable {
            std::string detail;
            const char* md5;
            int64_t errorOffset;
        };
        // The offsets tell three failures apart. The YAML text fails at its first character, so 0.
        // "[1, 2]" is valid JSON but not an object, so there is no failing position and -1 is
        // logged. In the third text a comma is missing after "s3cret", and the parser stops at
        // offset 35, the opening quote of "x".
        const Unparsable unparsable[] = {
            {"inputs:\n  - Type: input_file\n", "B35C50349D3387697753FDD0409E96EF", 0},
            {"[1, 2]", "04CD0E0151F352E7FD414D694A604136", -1},
            {R"({"basic_auth":{"password":"s3cret" "x":1}})", "4E49D516AD420327ED71749CAAF1F905", 35},
        };
        for (const Unparsable& u : unparsable) {
            const std::string& detail = u.detail;
            SCOPED_TRACE(detail);
            // Cleared in each round so that the checks for text that must not appear look at this
            // round's log alone.
            mLog.Clear();
            server.Assign(kind, "app", 4, detail);
            provider.GetConfigUpdate();
            EXPECT_TRUE(mLog.Contains({"warning", "failed to parse config detail:",
                                       "\tsize:" + std::to_string(detail.size()) + "\tmd5:" + u.md5
                                           + "\terror offset:" + std::to_string(u.errorOffset)}))
                << mLog.All();
            EXPECT_FALSE(mLog.Contains({detail})) << mLog.All();
            EXPECT_FALSE(mLog.Contains({"s3cret"})) << mLog.All();
            // Compared byte for byte with the file read after the start: a refused version 4 must
            // not touch the stored version 3.
            EXPECT_EQ(app, ReadAll(JsonFile(kind, "app")));
            provider.GetConfigUpdate();
            // The record moves on to version 4 although the file stays at 3, so the server learns
            // which version failed.
            EXPECT_EQ((Reported{4, v2::FAILED}), Records(server, kind).at("app"));
            // The name is still registered after the failed version, so later feedback is taken
            // and replaces FAILED in the record.
            Feedback(kind, "app", ConfigFeedbackStatus::APPLIED);
            provider.GetConfigUpdate();
            EXPECT_EQ((Reported{4, v2::APPLIED}), Records(server, kind).at("app"));
            // Goes back to version 3 with a usable text, so that the next round again starts from
            // a good state and moves from 3 to 4.
            server.Assign(kind, "app", 3, kAppDetail);
            provider.GetConfigUpdate();
        }

        // Withdrawn: the file goes, the record goes, statuses for it are not taken.
        server.Unassign(kind, "app");
        // A withdrawal, version -1, for a name the provider has never held. It must pass without
        // leaving a record behind.
        server.Assign(kind, "never", -1, "");
        const auto otherTree = Tree(Dir(other));
        provider.GetConfigUpdate();
        EXPECT_FALSE(std::filesystem::exists(JsonFile(kind, "app")));
        EXPECT_EQ((std::vector<std::string>{"seven.json"}), FilesIn(Dir(kind)));
        EXPECT_EQ(otherTree, Tree(Dir(other)));
        // Feedback that arrives after the withdrawal must not bring the record back; the next
        // heartbeat lists "seven" alone.
        Feedback(kind, "app", ConfigFeedbackStatus::APPLIED);
        provider.GetConfigUpdate();
        EXPECT_EQ((R{{"seven", {3, v2::APPLYING}}}), Records(server, kind)) << "no record for app or never";
        Reset();
    }
}

TEST_F(OstrelTest, EmptyListsCreateNothingAndTheSequenceGoesOn) {
    FakeConfigServerV2 server;
    ConfigureServers({Endpoint(server)});
    Ostrel& provider = Start();
    // Whatever the start made is removed first, so a directory found at the end can only come from
    // the two updates with empty lists.
    std::filesystem::remove_all(Dir(OstrelKind::kPipeline));
    std::filesystem::remove_all(Dir(OstrelKind::kInstance));
    provider.GetConfigUpdate();
    provider.GetConfigUpdate();
    EXPECT_FALSE(std::filesystem::exists(Dir(OstrelKind::kPipeline)));
    EXPECT_FALSE(std::filesystem::exists(Dir(OstrelKind::kInstance)));
    // The sequence starts at 0 with Init's heartbeat, so the third one carries 2. An answer that
    // assigns nothing still counts as an answer.
    EXPECT_EQ(2U, server.Heartbeats().back().sequence_num());
}

// The first provider leaves "app" and "inst" on disk. More files are then laid beside them, and a
// second provider has to rebuild its records from the directories alone before it sends its first
// heartbeat.
TEST_F(OstrelTest, RestartReadsTheStoredFilesBack) {
    FakeConfigServerV2 server;
    ConfigureServers({Endpoint(server)});
    server.Assign(OstrelKind::kPipeline, "app", 3, kAppDetail);
    server.Assign(OstrelKind::kInstance, "inst", 2, "{}");
    Start();
    Restart();

    const std::string pipelines = "continuous_pipeline_config/common_v2/";
    // Two half-written temporaries, one for each kind and each with a different naming pattern.
    // The next start must remove both and make no record from them.
    const std::string leftover = mConf.Write(pipelines + "app.json.new", "{\"half");
    const std::string dead = mConf.Write("instance_config/common_v2/inst.json.tmp.999999999.0", "{\"half");
    // What counts as a version: an integer is taken, as the 4 in the YAML file; the text "5", the
    // real number 2.5 and a missing member all read as 0. The file that does not parse gets no
    // record, which the whole-map comparison below confirms.
    mConf.Write(pipelines + "text.json", R"({"version": "5"})");
    mConf.Write(pipelines + "real.json", R"({"version": 2.5})");
    mConf.Write(pipelines + "none.json", R"({"a": 1})");
    mConf.Write(pipelines + "yaml.yaml", "version: 4\n");
    mConf.Write(pipelines + "broken.json", "{");
    server.Unassign(OstrelKind::kPipeline, "app"); // the first heartbeat must report it all the same
    server.Assign(OstrelKind::kPipeline, "none", 0, R"({"a": 1})"); // kept, as reported
    Ostrel& again = Start();

    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_FALSE(std::filesystem::exists(dead));
    // One heartbeat from each provider. The sequence belongs to the running provider and is not
    // stored, so the second one begins at 0 again.
    const auto heartbeats = server.Heartbeats();
    ASSERT_EQ(2U, heartbeats.size());
    EXPECT_EQ(0U, heartbeats[1].sequence_num());
    using R = std::map<std::string, Reported>;
    // Records shows what was sent, and that was before the answer was handled. So "app" is listed
    // here although its file is already gone by now. The status is APPLYING throughout, as no
    // manager has reported on these files yet.
    EXPECT_EQ((R{{"app", {3, v2::APPLYING}},
                 {"text", {0, v2::APPLYING}},
                 {"real", {0, v2::APPLYING}},
                 {"none", {0, v2::APPLYING}},
                 {"yaml", {4, v2::APPLYING}}}),
              Records(server, OstrelKind::kPipeline));
    EXPECT_EQ((R{{"inst", {2, v2::APPLYING}}}), Records(server, OstrelKind::kInstance));
    EXPECT_FALSE(std::filesystem::exists(JsonFile(OstrelKind::kPipeline, "app"))) << "withdrawn by the first answer";

    // "inst" and "none" are the two the server still assigns, at the versions reported, so their
    // records outlive the first answer. That their feedback is taken shows that files read back
    // are registered like newly stored ones.
    Feedback(OstrelKind::kInstance, "inst", ConfigFeedbackStatus::APPLIED);
    Feedback(OstrelKind::kPipeline, "none", ConfigFeedbackStatus::FAILED);
    again.GetConfigUpdate();
    EXPECT_EQ((Reported{2, v2::APPLIED}), Records(server, OstrelKind::kInstance).at("inst"));
    EXPECT_EQ((Reported{0, v2::FAILED}), Records(server, OstrelKind::kPipeline).at("none"));
}

// The start runs without a fault and uses up sequence 0, so the faulty exchange belongs to
// sequence 1. Pipelines are to be fetched while instances come inline, which lets a case separate
// a failed heartbeat from a failed fetch.
TEST_F(OstrelTest, FailedExchangesApplyNothing) {
    struct Case {
        const char* what;
        std::string path;
        ConfigServerFault fault;
        // The pieces one single warning has to contain. Empty means that no warning at all may be
        // logged.
        std::vector<std::string> warning;
        bool pipelinesStored;
        bool instancesStored;
        // True when the heartbeat itself was answered, whatever became of the fetch after it.
        bool sequenceAdvances;
    };
    const std::string heartbeat = FakeConfigServerV2::kHeartbeatPath;
    const std::string pipelines = FakeConfigServerV2::kFetchPipelinePath;
    // A failed heartbeat stores neither kind and keeps the sequence. An empty 200 body is a valid
    // protobuf message with all fields at their defaults, so it counts as an answer that assigns
    // nothing. A failed pipeline fetch costs the pipelines only: the instances were in the answer
    // already.
    const std::vector<Case> cases = {
        {"500 with an empty body", heartbeat, {Fault::kStatusEmptyBody, 500},
         {"warning", "SendHeartbeat:fail", "reason:error status", "statusCode:500", "host:a.config.test", "port:"},
         false, false, false},
        {"500 with an answer", heartbeat, {Fault::kStatus, 500}, {"warning", "SendHeartbeat:fail", "statusCode:500"},
         false, false, false},
        {"a garbage body", heartbeat, {Fault::kGarbageBody},
         {"warning", "SendHeartbeat:fail", "reason:answer does not parse", "host:a.config.test"}, false, false, false},
        {"a truncated body", heartbeat, {Fault::kTruncatedBody},
         {"warning", "SendHeartbeat:fail", "reason:answer does not parse"}, false, false, false},
        {"an empty 200 answer is an answer", heartbeat, {Fault::kEmptyBody}, {}, false, false, true},
        {"a failed pipeline fetch", pipelines, {Fault::kStatus, 503},
         {"warning", "FetchPipelineConfig:fail", "statusCode:503"}, false, true, true},
        {"a truncated pipeline fetch", pipelines, {Fault::kTruncatedBody},
         {"warning", "FetchPipelineConfig:fail", "reason:answer does not parse"}, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConfigServerV2 server;
        ConfigureServers({Endpoint(server)});
        Ostrel& provider = Start();
        server.SetFetchFlags(2);
        server.Assign(OstrelKind::kPipeline, "p", 1, "{}");
        server.Assign(OstrelKind::kInstance, "i", 1, "{}");
        // A fault is used up by one request, so the second update below meets a healthy server.
        server.AddFault(c.path, c.fault);
        mLog.Clear();

        provider.GetConfigUpdate();
        if (c.warning.empty()) {
            EXPECT_FALSE(mLog.Contains({"warning"})) << mLog.All();
        } else {
            EXPECT_EQ(1U, mLog.Count(c.warning)) << mLog.All();
        }
        EXPECT_FALSE(mLog.Contains({"reqBody"})) << "the request's bytes stay out of the warning\n" << mLog.All();
        EXPECT_EQ(c.pipelinesStored, std::filesystem::exists(JsonFile(OstrelKind::kPipeline, "p")));
        EXPECT_EQ(c.instancesStored, std::filesystem::exists(JsonFile(OstrelKind::kInstance, "i")));
        // The second update gets its details inline, so the recovery does not depend on the fetch
        // path.
        server.SetFetchFlags(0);
        provider.GetConfigUpdate();
        // A heartbeat that failed with sequence 1 is followed by another 1. One that was answered
        // is followed by 2, even if its fetch failed.
        EXPECT_EQ(c.sequenceAdvances ? 2U : 1U, server.Heartbeats().back().sequence_num());
        EXPECT_TRUE(std::filesystem::exists(JsonFile(OstrelKind::kPipeline, "p"))) << "the next answer applies";
        Reset();
    }
}

// A config server that keeps failing: the warning is the same at every heartbeat, so the
// log's repeat limiter writes it once and then counts it.
TEST_F(OstrelTest, AHeartbeatFailingAgainAndAgainIsWarnedOnce) {
    FakeConfigServerV2 server;
    ConfigureServers({Endpoint(server)});
    Ostrel& provider = Start();
    for (int i = 0; i < 4; ++i) {
        server.AddFault(FakeConfigServerV2::kHeartbeatPath, {Fault::kStatusEmptyBody, 500});
    }
    // The clock counts milliseconds. The four failures fall at 1000, 13000, 25000 and 37000, a
    // span of 36 seconds, so they all lie within the 60-second window.
    test::FakeClock clock(1000);
    LimitRepeatedWarnings(std::chrono::seconds(60), clock.AsFunction());
    mLog.Clear();
    for (int i = 0; i < 4; ++i) {
        provider.GetConfigUpdate();
        clock.Advance(12000);
    }
    // The limiter is shared by the whole process, so it is set back here, with a zero window and
    // without the test's clock, before that clock goes out of scope.
    LimitRepeatedWarnings(std::chrono::milliseconds(0));
    EXPECT_EQ(1U, mLog.Count({"warning", "SendHeartbeat:fail", "statusCode:500"})) << mLog.All();
}

TEST_F(OstrelTest, NamesThatCannotBeFiles) {
    // Each name would lead somewhere else if joined to the directory: "../x" one level up, "/x" to
    // the root because an absolute path replaces what it is appended to, and "sub/x" into a
    // subdirectory. The third holds a NUL, which needs the explicit length 3; used as a C string
    // it would end after "a" and hit the file of the good configuration.
    const std::vector<std::string> names = {"../x", "/x", std::string("a\0b", 3), "sub/x"};
    for (OstrelKind kind : {OstrelKind::kPipeline, OstrelKind::kInstance}) {
        for (const std::string& name : names) {
            SCOPED_TRACE(PrintableConfigName(name));
            FakeConfigServerV2 server;
            ConfigureServers({Endpoint(server)});
            server.Assign(kind, "a", 1, R"({"a": 1})");
            Ostrel& provider = Start();
            // The subdirectory exists so that a write to "sub/x" could succeed if it were tried.
            // Without it a missing directory would hide a missing check of the name.
            std::filesystem::create_directories(Dir(kind) / "sub");
            mConf.Write("x.json", "outside");
            // Taken over the whole of mConf rather than Dir(kind), because "../x" points outside
            // Dir(kind). It comes after the setup files, so any later difference is the provider's
            // doing.
            const auto before = Tree(mConf.Path());
            ASSERT_TRUE(std::filesystem::exists(JsonFile(kind, "a")));
            mLog.Clear();

            server.Assign(kind, name, 2, R"({"b": 2})");
            provider.GetConfigUpdate();
            EXPECT_TRUE(mLog.Contains({"warning", "config name cannot be a file name", PrintableConfigName(name)}))
                << mLog.All();
            provider.GetConfigUpdate();
            EXPECT_EQ((Reported{2, v2::FAILED}), Records(server, kind).at(name));
            // Withdrawing the bad name must drop its record without deleting any file. The first
            // update handles the -1, and the second sends the heartbeat that shows the record
            // gone.
            server.Assign(kind, name, -1, "");
            provider.GetConfigUpdate();
            provider.GetConfigUpdate();
            EXPECT_EQ((std::map<std::string, Reported>{{"a", {1, v2::APPLYING}}}), Records(server, kind));
            EXPECT_EQ(before, Tree(mConf.Path())) << "nothing written or deleted anywhere";
            // "/x" would land outside mConf, where the tree comparison cannot see it.
            EXPECT_FALSE(std::filesystem::exists("/x.json"));
            Reset();
        }
    }
}

// The second version cannot be stored, and the directory must then look exactly as it did before.
// The failure is arranged after Start, so version 1 was stored normally and the provider already
// has a record for "app".
TEST_F(OstrelTest, StoresThatFailKeepTheOldFile) {
    struct Case {
        const char* what;
        std::function<bool(const std::filesystem::path& dir)> prepare; // false: cannot run here
        std::string detail;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"a directory squatting the file",
         [](const std::filesystem::path& dir) {
             // The stored file has to go first, as a directory cannot be made where a file stands.
             // The entry inside keeps the directory from being empty, so it cannot be replaced or
             // removed in one step.
             std::filesystem::remove(dir / "app.json");
             std::filesystem::create_directories(dir / "app.json" / "inside");
             return true;
         },
         R"({"b": 2})", "failed to dump config file:"},
        {"no space left",
         [](const std::filesystem::path& dir) {
             // The mount hides the file that Start stored, so a fresh one is written into the
             // tmpfs as the old version to protect. The new text of 256 KiB cannot fit into its 64
             // KiB.
             return mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0
                 && std::filesystem::exists(dir) && std::ofstream(dir / "app.json") << R"({"a": 1})";
         },
         "{\"big\": \"" + std::string(256 * 1024, 'x') + "\"}", "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConfigServerV2 server;
        ConfigureServers({Endpoint(server)});
        server.Assign(OstrelKind::kPipeline, "app", 1, R"({"a": 1})");
        Ostrel& provider = Start();
        const std::filesystem::path dir = Dir(OstrelKind::kPipeline);
        if (!c.prepare(dir)) {
            ADD_FAILURE() << "cannot set the case up: " << strerror(errno);
            Reset();
            continue;
        }
        // Taken after prepare, so it records the arranged state, including the squatting directory
        // or the file on the tmpfs.
        const auto before = Tree(dir);
        mLog.Clear();

        server.Assign(OstrelKind::kPipeline, "app", 2, c.detail);
        provider.GetConfigUpdate();
        EXPECT_TRUE(mLog.Contains({"warning", c.warning})) << mLog.All();
        EXPECT_EQ(before, Tree(dir)) << "the old file intact, no temporary left";
        provider.GetConfigUpdate();
        EXPECT_EQ((Reported{2, v2::FAILED}), Records(server, OstrelKind::kPipeline).at("app"));
        // Reset is not used here because the unmount has to come between stopping the provider and
        // removing the directories: a directory with a mount on it cannot be removed. Where
        // nothing was mounted, umount2 fails and its result is ignored.
        Restart();
        umount2(dir.c_str(), MNT_DETACH); // the tmpfs, where there is one
        std::filesystem::remove_all(std::filesystem::path(mConf.Path()) / "continuous_pipeline_config");
        std::filesystem::remove_all(std::filesystem::path(mConf.Path()) / "instance_config");
    }
}

// The watcher refuses what its group may write: what the provider stores, and the
// directories it makes for it, must not be so under the umask an agent may run with.
TEST_F(OstrelTest, WhatItStoresIsNotRefusedUnderAGroupWritableUmask) {
    FakeConfigServerV2 server;
    ConfigureServers({Endpoint(server)});
    // Under umask 002 a file created with mode 0666 becomes 0664 and a directory with 0777 becomes
    // 0775, both writable by the group. It is in force before Start so that it applies to the
    // directories made there.
    test::ScopedUmask umask(002);
    for (OstrelKind kind : {OstrelKind::kPipeline, OstrelKind::kInstance}) {
        server.Assign(kind, "app", 1, kAppDetail);
    }
    Ostrel& provider = Start(); // makes the directories and stores the first versions
    const auto expectOwn = [&](const char* when) {
        for (OstrelKind kind : {OstrelKind::kPipeline, OstrelKind::kInstance}) {
            for (const std::string& path : {Dir(kind).string(), JsonFile(kind, "app")}) {
                SCOPED_TRACE(std::string(when) + ": " + path);
                std::string why;
                // Existence is checked on its own, so that a path that was never made cannot pass
                // merely because nobody else may write to it.
                EXPECT_TRUE(std::filesystem::exists(path));
                EXPECT_FALSE(IsForeignWritablePath(path, why)) << why;
            }
        }
    };
    expectOwn("at the start");
    // Made again at the next update when an operator removed them.
    std::filesystem::remove_all(Dir(OstrelKind::kPipeline).parent_path());
    // The parents go as well, so the update has to make two levels of directories again and not
    // just "common_v2".
    std::filesystem::remove_all(Dir(OstrelKind::kInstance).parent_path());
    for (OstrelKind kind : {OstrelKind::kPipeline, OstrelKind::kInstance}) {
        // A new version gives the update something to store; empty lists would leave the
        // directories unmade.
        server.Assign(kind, "app", 2, kAppDetail);
    }
    provider.GetConfigUpdate();
    expectOwn("made again");
}

// Init's heartbeat is answered, but the directory for the pipelines cannot be made. The provider
// then gives up altogether: it does not store the instances either, although their directory is
// not blocked, and the two later updates send nothing.
TEST_F(OstrelTest, BlockedPipelineDirectoryEndsTheTalking) {
    FakeConfigServerV2 server;
    ConfigureServers({Endpoint(server)});
    std::filesystem::create_directories(Dir(OstrelKind::kPipeline).parent_path());
    // A regular file at the directory's path makes its creation fail whatever rights the test runs
    // with. The parent directory has to exist before this file can be written.
    std::ofstream(Dir(OstrelKind::kPipeline)) << "a file where the directory belongs";
    server.Assign(OstrelKind::kPipeline, "p", 1, "{}");
    server.Assign(OstrelKind::kInstance, "i", 1, "{}");
    Ostrel& provider = Start();
    provider.GetConfigUpdate();
    provider.GetConfigUpdate();

    EXPECT_EQ(1U, mLog.Count({"error",
                              "failed to create dir for common configs:stop receiving config from common config server",
                              "dir:" + Dir(OstrelKind::kPipeline).string(), "error code:", "error msg:"}))
        << mLog.All();
    EXPECT_EQ(1U, server.RequestCount()) << "no request after the first answer";
    EXPECT_FALSE(std::filesystem::exists(JsonFile(OstrelKind::kInstance, "i")));
}

TEST_F(OstrelTest, WhichAgentConfigurationsReachAServer) {
    FakeConfigServerV2 plain;
    FakeConfigServerV2 tls(IsolatedNetworkCa().Issue("*.config.test"));
    const std::string server = Endpoint(plain);
    struct Case {
        const char* what;
        std::string json; // the agent configuration's "config_server_list"; empty: none
        // Whether the provider considers itself to have a server, and so sends heartbeats at all.
        // That is not the same as reaching one: an empty endpoint list in element 0 still counts
        // as available.
        bool available;
        size_t plainRequests;
        size_t tlsRequests = 0;
        // The keys named as of the wrong type, with the kind found, in order.
        std::vector<std::string> wrongKeys = {};
    };
    // In the case with the number and the object, elements 0 and 1 of the endpoint list are each
    // named as wrong and passed over, and element 2 is used for all three heartbeats. The last
    // case shows that endpoints of a second element are not a fallback.
    const std::vector<Case> cases = {
        {"no list", "", false, 0},
        {"an object", R"({"endpoint_list": [")" + server + R"("]})", false, 0, 0,
         {"config_server_list\texpected:list of objects\tfound:object"}},
        {"an empty list", "[]", false, 0},
        {"element 0 a string", R"([")" + server + R"("])", false, 0, 0,
         {"config_server_list[0]\texpected:object\tfound:string"}},
        {"element 0 without endpoints", R"([{"endpoints": [")" + server + R"("]}])", false, 0},
        {"endpoints not a list", R"([{"endpoint_list": ")" + server + R"("}])", false, 0, 0,
         {"config_server_list[0].endpoint_list\texpected:list of strings\tfound:string"}},
        {"a number and an object skipped", R"([{"endpoint_list": [8899, {"a": 1}, ")" + server + R"("]}])", true, 3, 0,
         {"config_server_list[0].endpoint_list[0]\texpected:string\tfound:integer",
          "config_server_list[0].endpoint_list[1]\texpected:string\tfound:object"}},
        {"over verified TLS", R"([{"endpoint_list": [")" + Endpoint(tls, true) + R"("]}])", true, 0, 3},
        {"only element 0", R"([{"endpoint_list": []}, {"endpoint_list": [")" + server + R"("]}])", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value members(Json::objectValue);
        if (!c.json.empty()) {
            members["config_server_list"] = ParseJson(c.json);
        }
        Configure(members);
        // Counts the attempts in the transport, before the network. This separates a provider that
        // sends nothing from one whose requests reach no server.
        std::atomic<int> sent{0};
        // Both servers live through all the cases, so the checks compare differences and not
        // totals.
        const size_t plainBefore = plain.RequestCount();
        const size_t tlsBefore = tls.RequestCount();
        mLog.Clear();
        Ostrel& provider = Start([&sent](std::unique_ptr<HttpRequest>& request, HttpResponse& response) {
            ++sent;
            return SendHttpRequest(request, response);
        });
        provider.GetConfigUpdate();
        provider.GetConfigUpdate();
        // Init and the two calls make three updates with one heartbeat each.
        EXPECT_EQ(c.available ? 3 : 0, sent.load());
        EXPECT_EQ(c.plainRequests, plain.RequestCount() - plainBefore);
        EXPECT_EQ(c.tlsRequests, tls.RequestCount() - tlsBefore);
        // No format warning; a server over plain HTTP is one of its own.
        EXPECT_EQ(mLog.Count({"warning", "config server reached over plain HTTP"}),
                  mLog.Count({"warning", "configserver_address"}))
            << mLog.All();
        // Available without a usable endpoint: each of the three heartbeats is attempted and
        // fails, with an empty host and port -1 in the warning.
        if (c.available && c.plainRequests + c.tlsRequests == 0) {
            EXPECT_EQ(3U, mLog.Count({"warning", "SendHeartbeat:fail", "host:\tport:-1"})) << mLog.All();
        }
        // A list or object of the wrong kind is named, not passed over without a word.
        EXPECT_EQ(c.wrongKeys.size(), mLog.Count({"error", "agent config key has the wrong type:"})) << mLog.All();
        for (const std::string& key : c.wrongKeys) {
            EXPECT_TRUE(mLog.Contains({"error", "agent config key has the wrong type:" + key})) << mLog.All();
        }
        // Adds up the counts carried by the alarms, since one entry may stand for several raises.
        // There must be one for each wrongly typed key, matching the error lines.
        size_t configAlarms = 0;
        for (const test::RaisedAlarm& alarm : test::TakeAlarms()) {
            configAlarms += alarm.type == "FERROW_CONFIG_ALARM" ? alarm.count : 0;
        }
        EXPECT_EQ(c.wrongKeys.size(), configAlarms);
        Reset();
    }
}

// The first update runs on the agent's start-up path: each request is tried once and
// ends within the update's deadline, so a server that does not answer holds the start
// back by that at most. The updates of the thread keep the flags' time-out and tries.
TEST_F(OstrelTest, TheFirstUpdateTriesOnceWithinItsDeadline) {
    // Values that differ from those expected of the first update, 1 second and one try, so the two
    // cases cannot be confused. The fixture's flag saver restores them.
    FLAGS_default_http_request_timeout_sec = 15;
    FLAGS_default_http_request_max_try_cnt = 2;
    FakeConfigServerV2 server;
    server.AddFault(FakeConfigServerV2::kHeartbeatPath, {Fault::kHang});
    ConfigureServers({Endpoint(server)});
    struct Sent {
        uint32_t timeout;
        uint32_t tries;
        bool ok;
    };
    std::vector<Sent> sent;
    // Guards `sent`, as the transport may run on the provider's own thread as well as on the one
    // that calls GetConfigUpdate.
    std::mutex sentMutex;
    Ostrel::Seams seams;
    seams.timing.steadyNow = [this] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mSteady.Now()));
    };
    seams.timing.sleep = mSleeper.AsFunction();
    seams.firstUpdateDeadline = std::chrono::seconds(1);
    seams.transport = [&](std::unique_ptr<HttpRequest>& request, HttpResponse& response) {
        // Recorded after the send returns, so an entry means that the request has ended, and its
        // result is stored with the limits it ran under.
        const bool ok = SendHttpRequest(request, response);
        std::lock_guard<std::mutex> lock(sentMutex);
        sent.push_back({request->mTimeout, request->mMaxTryCnt, ok});
        return ok;
    };
    Ostrel& provider = StartWith(std::move(seams));
    // Init has returned although the server never answered.
    {
        std::lock_guard<std::mutex> lock(sentMutex);
        ASSERT_EQ(1U, sent.size());
        EXPECT_EQ(1U, sent[0].timeout);
        EXPECT_EQ(1U, sent[0].tries);
        EXPECT_FALSE(sent[0].ok);
    }
    EXPECT_EQ(0U, mLog.Count({"failed to send http request:retry immediately"})) << mLog.All();
    EXPECT_EQ(1U, mLog.Count({"warning", "SendHeartbeat:fail"})) << mLog.All();

    // Lets the held request go before the next update, which is expected to succeed under the
    // ordinary limits.
    server.ReleaseHangs();
    provider.GetConfigUpdate();
    // Taken only after GetConfigUpdate has returned. The transport locks the same mutex, so
    // holding it during the call would block for ever.
    std::lock_guard<std::mutex> lock(sentMutex);
    // At least two rather than exactly two: the check rests on the second entry, and further
    // requests do no harm.
    ASSERT_LE(2U, sent.size());
    EXPECT_EQ(15U, sent[1].timeout);
    EXPECT_EQ(2U, sent[1].tries);
    EXPECT_TRUE(sent[1].ok);
}

TEST_F(OstrelTest, TagsThatAreNoText) {
    FakeConfigServerV2 server;
    // A list and an object have no text form and are skipped with a warning. A boolean becomes
    // "true", and a null is still sent, as a tag with an empty value.
    Json::Value members = ParseJson(R"({"quenlo_tags": {"list": [1], "object": {"a": 1}, "flag": true, "n": null}})");
    ConfigureServers({Endpoint(server)}, members);
    Start();
    EXPECT_TRUE(mLog.Contains({"warning", "tag value is not a text, skip it", "tag:list"})) << mLog.All();
    EXPECT_TRUE(mLog.Contains({"warning", "tag value is not a text, skip it", "tag:object"})) << mLog.All();
    std::map<std::string, std::string> tags;
    const auto heartbeats = server.Heartbeats();
    for (const auto& tag : heartbeats.back().tags()) {
        tags[tag.name()] = tag.value();
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"flag", "true"}, {"n", ""}}), tags);
}

TEST_F(OstrelTest, IntervalFlag) {
    ExpectFlags({{"heartbeat_interval", "int32", "10", "second"}});
}

} // namespace ferrow::test
