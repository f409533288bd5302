/*
 * Checks how a host's identity is chosen, published to readers and kept in a file, and how the
 * identity document is fetched over HTTP. The first fixture points the path flags at a temporary
 * directory, and its cases build a fresh provider, let it take the flag, a metadata update or a
 * file, and look at the record it publishes. A published record does not change afterwards; an
 * update puts a new one in its place. Loading has to come before saving, since a provider that has
 * not loaded writes nothing. The second fixture aims the metadata endpoint at a loopback server
 * that plays the token step and then the document step.
 */
#include "common/host/HostIdentityProvider.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "app_config/AgentPaths.h"
#include "common/FerrowCommonFlags.h"
#include "test/support/LogCapture.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/ScopedEnv.h"
#include "test/support/TempDir.h"

namespace ferrow {

using test::LogCapture;
using test::ReadAll;
using test::TempDir;

// The flags and the path caches are shared by the whole process, so they are reset around each
// test; the directory and the providers belong to a single test.
class HostIdentityProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        FLAGS_agent_host_id = "";
        FLAGS_data_dir = mTmp.File("data");
        // Must follow the change of the data directory, or paths cached by an earlier test could
        // still be used.
        ResetAgentPathCachesForTest();
    }
    void TearDown() override {
        FLAGS_agent_host_id = "";
        ResetAgentPathCachesForTest();
    }

    // A provider of its own per case, reading the assistant's id from the temporary dir.
    struct Deleter {
        // The delete stands in a type nested in the fixture, so unique_ptr can own a provider
        // without std::default_delete needing access to the destructor.
        void operator()(HostIdentityProvider* p) const { delete p; }
    };
    using Ptr = std::unique_ptr<HostIdentityProvider, Deleter>;
    Ptr Make() {
        Ptr p(new HostIdentityProvider());
        // Set after construction and before any load, so the load looks in the temporary directory
        // and not at the machine's own file.
        p->mAssistMachineIdPath = mTmp.File("assist/machine-id");
        return p;
    }
    std::string IdentityFile() const { return mTmp.File("data/instance_identity"); }

    // An empty string leaves that field empty, which is how the tests build an incomplete record.
    static KoruMeta Meta(const char* instance, const char* owner, const char* region) {
        KoruMeta m;
        m.mInstanceID = instance;
        m.mOwnerAccountID = owner;
        m.mRegionID = region;
        return m;
    }

    TempDir mTmp;
};

TEST_F(HostIdentityProviderTest, ConstructionTakesTheCustomId) {
    // An empty flag still gives the type CUSTOM, with an empty host id. A flag of 200 characters
    // is cut to 127.
    struct Case {
        std::string flag;
        std::string hostId;
    } cases[] = {{"node-17", "node-17"}, {"", ""}, {std::string(200, 'h'), std::string(127, 'h')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flag);
        // The flag has to be set before Make, because the constructor is what reads it.
        FLAGS_agent_host_id = c.flag;
        auto p = Make();
        auto id = p->GetInstanceIdentity();
        EXPECT_TRUE(id->mInstanceID.empty());
        EXPECT_EQ(c.hostId, id->mHostID.ToString());
        EXPECT_EQ(CUSTOM, id->mHostIdType);
    }
}

TEST_F(HostIdentityProviderTest, KoruMetaUpdates) {
    FLAGS_agent_host_id = "node-17";
    auto p = Make();
    LogCapture logs;
    auto before = p->GetInstanceIdentity();

    // The region is empty, so the update is refused as a whole and not even a log line appears.
    EXPECT_FALSE(p->UpdateKoruMeta(Meta("i-1", "42", ""))); // incomplete
    EXPECT_TRUE(logs.Lines().empty());

    ASSERT_TRUE(p->UpdateKoruMeta(Meta("i-1", "42", "r-1")));
    auto now = p->GetInstanceIdentity();
    // The update publishes another record and does not edit the current one; the checks on the old
    // record below depend on that.
    EXPECT_NE(before, now);
    EXPECT_EQ("i-1", now->mInstanceID.ToString());
    EXPECT_EQ("r-1", now->mRegionID.ToString());
    // The instance id also becomes the host id and takes precedence over the custom id from the
    // flag.
    EXPECT_EQ("i-1", now->mHostID.ToString());
    EXPECT_EQ(KORU, now->mHostIdType);
    EXPECT_EQ("node-17", before->mHostID.ToString()); // a reader's record is left as it was
    EXPECT_TRUE(logs.Contains({"\tkoru mInstanceID changed, old mInstanceID:\tnew mInstanceID:i-1"})) << logs.All();
    EXPECT_TRUE(logs.Contains({"\tchange hostId, id from:node-17\tto:i-1\ttype from:CUSTOM\tto:KORU"})) << logs.All();

    // The new region is dropped together with the rest, because an update counts only when the
    // instance id differs.
    EXPECT_FALSE(p->UpdateKoruMeta(Meta("i-1", "42", "r-2"))); // same instance: nothing taken over
    EXPECT_EQ("r-1", p->GetInstanceIdentity()->mRegionID.ToString());

    ASSERT_TRUE(p->UpdateKoruMeta(Meta("i-2", "42", "r-1")));
    // However many updates follow, the records readers hold do not change.
    EXPECT_EQ("node-17", before->mHostID.ToString());
    EXPECT_EQ(CUSTOM, before->mHostIdType);
    EXPECT_EQ("i-1", now->mHostID.ToString());
    EXPECT_EQ("i-2", p->GetInstanceIdentity()->mHostID.ToString());
}

// One thread reads while another publishes alternating identities: every record a
// reader takes is whole (its host id is its own instance id) and stays so.
TEST_F(HostIdentityProviderTest, ReadersSeeWholeRecordsWhileUpdatesRun) {
    auto p = Make();
    // The ids differ in length and content, so a mixture of the two would equal neither.
    const std::string ids[] = {"i-short", "i-a-much-longer-instance-identifier"};
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto id = p->GetInstanceIdentity();
            std::string host = id->mHostID.ToString();
            std::string instance = id->mInstanceID.ToString();
            // An empty instance id is the state before the first update and is skipped. After that
            // the host id must equal the instance id and be one of the two published values.
            if (!instance.empty() && (host != instance || (host != ids[0] && host != ids[1]))) {
                torn.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < 20000; ++i) {
        // Alternating the ids makes each update differ from the one before. Repeating an id would
        // return false and end the test here.
        ASSERT_TRUE(p->UpdateKoruMeta(Meta(ids[i % 2].c_str(), "42", "r-1")));
    }
    // Has to come before the join, since the reader loops until it sees the flag.
    done.store(true);
    reader.join();
    EXPECT_EQ(0, torn.load());
}

TEST_F(HostIdentityProviderTest, RandomIdIsGeneratedSavedAndReused) {
    std::string randomId;
    {
        // The inner scope ends this provider's life before the second one starts, as a restart
        // would.
        auto p = Make();
        LogCapture logs;
        // The result tells whether the file supplied an identity. It is false here although the
        // call also generates the random id checked next.
        EXPECT_FALSE(p->LoadInstanceIdentityFromFile()); // no file
        auto id = p->GetInstanceIdentity();
        EXPECT_EQ(LOCAL, id->mHostIdType);
        randomId = id->mHostID.ToString();
        EXPECT_EQ(36u, randomId.size());
        EXPECT_TRUE(logs.Contains({"\tchange hostId, id from:\tto:" + randomId + "\ttype from:CUSTOM\tto:LOCAL"}));
        p->SaveInstanceIdentity();
        Json::Value saved;
        Json::Reader().parse(ReadAll(IdentityFile()), saved);
        // The single key names the kind of id, so no separate type is stored.
        EXPECT_EQ(std::vector<std::string>{"random-hostid"}, saved.getMemberNames());
        EXPECT_EQ(randomId, saved["random-hostid"].asString());
        // No temporary file may be left beside the identity file after a save.
        EXPECT_FALSE(std::filesystem::exists(IdentityFile() + ".tmp"));
    }
    // The next start reads the saved id back and does not write it again.
    std::string before = ReadAll(IdentityFile());
    // Moving the time back an hour makes a rewrite visible even where file times are coarse.
    std::filesystem::last_write_time(IdentityFile(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // Read back, not computed, because the file system may round the time it was given.
    auto mtime = std::filesystem::last_write_time(IdentityFile());
    auto p = Make();
    EXPECT_TRUE(p->LoadInstanceIdentityFromFile());
    EXPECT_EQ(randomId, p->GetInstanceIdentity()->mHostID.ToString());
    EXPECT_EQ(LOCAL, p->GetInstanceIdentity()->mHostIdType);
    // The id came from the file, so this save must leave both the time and the content alone.
    p->SaveInstanceIdentity();
    EXPECT_EQ(mtime, std::filesystem::last_write_time(IdentityFile()));
    EXPECT_EQ(before, ReadAll(IdentityFile()));
}

TEST_F(HostIdentityProviderTest, IdentityFileCases) {
    // A custom marker counts as a usable file, yet its value is ignored and the host id still
    // comes from the flag. The two failing contents also leave the flag's id in force. A null in
    // the last column means that no message is checked.
    struct Case {
        const char* name;
        std::string content;
        bool result;
        HostIdType type;
        const char* hostId;
        const char* logged;
    } cases[] = {
        {"koru identity", R"({"instance-id":"i-9","owner-account-id":"7","region-id":"r"})", true, KORU, "i-9", nullptr},
        {"custom marker", R"({"custom-hostid":"ignored"})", true, CUSTOM, "flag-id", nullptr},
        {"empty object", "{}", false, CUSTOM, "flag-id", "instanceIdentity is ready, but no koru meta"},
        {"not json", "{oops", false, CUSTOM, "flag-id", "\tparse instanceIdentity from file fail:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FLAGS_agent_host_id = "flag-id";
        mTmp.Write("data/instance_identity", c.content);
        auto p = Make();
        LogCapture logs;
        EXPECT_EQ(c.result, p->LoadInstanceIdentityFromFile());
        EXPECT_EQ(c.type, p->GetInstanceIdentity()->mHostIdType);
        EXPECT_EQ(c.hostId, p->GetInstanceIdentity()->mHostID.ToString());
        if (c.logged != nullptr) {
            EXPECT_TRUE(logs.Contains({c.logged, IdentityFile()})) << logs.All();
        }
    }
}

TEST_F(HostIdentityProviderTest, AssistantMachineIdIsPreferredOverTheFlag) {
    FLAGS_agent_host_id = "flag-id";
    mTmp.Write("assist/machine-id", "assist-123\n");
    auto p = Make();
    // False again, because there is no identity file, even though the load has picked up the
    // assistant's id.
    EXPECT_FALSE(p->LoadInstanceIdentityFromFile());
    EXPECT_EQ(KORU_ASSIST, p->GetInstanceIdentity()->mHostIdType);
    EXPECT_EQ("assist-123\n", p->GetInstanceIdentity()->mHostID.ToString()); // used unchanged
    p->SaveInstanceIdentity();
    Json::Value saved;
    Json::Reader().parse(ReadAll(IdentityFile()), saved);
    // This kind of id has a key of its own, and the line break survives the trip through JSON.
    EXPECT_EQ("assist-123\n", saved["koru-assist-machine-id"].asString());
}

TEST_F(HostIdentityProviderTest, SaveBeforeLoadWritesNothing) {
    auto p = Make();
    p->SaveInstanceIdentity();
    // Not even the data directory is created, so the save gives up before it touches the disk.
    EXPECT_FALSE(std::filesystem::exists(mTmp.File("data")));
}

TEST(KoruMetaTest, Parsing) {
    // Unknown members are accepted. A missing member, a number where text is expected, a root that
    // is not an object and text that is not JSON are each refused.
    struct Case {
        const char* name;
        const char* text;
        bool ok;
    } cases[] = {
        {"complete", R"({"instance-id":"i","owner-account-id":"o","region-id":"r","x":1})", true},
        {"missing owner", R"({"instance-id":"i","region-id":"r"})", false},
        {"non-string", R"({"instance-id":"i","owner-account-id":5,"region-id":"r"})", false},
        {"array", "[1]", false},
        {"garbage", "<html>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KoruMeta m;
        EXPECT_EQ(c.ok, ParseKoruMeta(c.text, m));
    }
}

} // namespace ferrow

namespace ferrow {

// The server is a member, so it already listens when SetUp reads its port, and each test starts
// with an empty reply queue.
class KoruMetaFetchTest : public ::testing::Test {
protected:
    void SetUp() override { FLAGS_instance_metadata_endpoint = "127.0.0.1:" + std::to_string(mServer.Port()); }
    void TearDown() override { FLAGS_instance_metadata_endpoint = "169.254.169.254"; }
    test::LoopbackHttpServer mServer;
};

TEST_F(KoruMetaFetchTest, TokenThenDocument) {
    // Replies are handed out in the order they were queued: the first answers the token request,
    // the second the document request.
    mServer.Enqueue(test::HttpReply(200, {}, "tok-123"));
    mServer.Enqueue(test::HttpReply(200, {}, R"({"instance-id":"i-7","owner-account-id":"o","region-id":"r","zone":"z"})"));
    KoruMeta meta;
    ASSERT_TRUE(FetchKoruMeta(meta));
    EXPECT_EQ("i-7", meta.mInstanceID.ToString());
    auto requests = mServer.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("PUT", requests[0].method);
    EXPECT_EQ("/latest/api/token", requests[0].target);
    EXPECT_EQ("3600", requests[0].Header("X-corvex-koru-metadata-token-ttl-seconds").value_or(""));
    EXPECT_EQ("GET", requests[1].method);
    EXPECT_EQ("/latest/dynamic/instance-identity/document", requests[1].target);
    // The token from the first reply must come back unchanged in this header.
    EXPECT_EQ("tok-123", requests[1].Header("X-corvex-koru-metadata-token").value_or(""));
}

// The token goes to the metadata address itself, never through a proxy that the
// environment names.
TEST_F(KoruMetaFetchTest, ProxyFromTheEnvironmentIsNotUsed) {
    test::LoopbackHttpServer proxy;
    proxy.SetDefaultReply(test::HttpReply(200, {}, "proxied"));
    std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    test::ScopedEnv env;
    // Both variables are set because libcurl looks at the scheme's own one and at the general one.
    // The exclusion lists are removed because an entry for the loopback address would bypass the
    // proxy and let the test pass for the wrong reason.
    env.Set("http_proxy", proxyUrl).Set("ALL_PROXY", proxyUrl).Unset("no_proxy").Unset("NO_PROXY");
    mServer.Enqueue(test::HttpReply(200, {}, "tok"));
    mServer.Enqueue(test::HttpReply(200, {}, R"({"instance-id":"i-7","owner-account-id":"o","region-id":"r"})"));
    KoruMeta meta;
    EXPECT_TRUE(FetchKoruMeta(meta));
    EXPECT_EQ(0u, proxy.RequestCount());
    // Shows that both requests really went out, so the zero above does not come from a fetch that
    // never started.
    EXPECT_EQ(2u, mServer.RequestCount());
}

TEST_F(KoruMetaFetchTest, IncompleteDocumentFails) {
    mServer.Enqueue(test::HttpReply(200, {}, "tok"));
    // Both HTTP steps succeed here; the failure comes from the missing owner in the document.
    mServer.Enqueue(test::HttpReply(200, {}, R"({"instance-id":"i-7","region-id":"r"})"));
    KoruMeta meta;
    EXPECT_FALSE(FetchKoruMeta(meta));
}

TEST_F(KoruMetaFetchTest, TokenTimeoutSendsNoDocumentRequest) {
    test::HttpReply slow(200, {}, "tok");
    // The delay has to stay longer than the time the client allows for the token request.
    slow.delay = std::chrono::milliseconds(3000);
    mServer.Enqueue(slow);
    LogCapture logs;
    KoruMeta meta;
    EXPECT_FALSE(FetchKoruMeta(meta));
    EXPECT_TRUE(logs.Contains({"\tfetch koru token fail:Timeout was reached"})) << logs.All();
    // Without a token the fetch ends, so the document is never asked for.
    EXPECT_EQ(1u, mServer.RequestCount());
}

TEST_F(KoruMetaFetchTest, UnsafeTokensAndRedirectsAreRefused) {
    // A token with a line break would add a header line to the next request, so the fetch stops
    // after one request, as it does for the oversized token. After the redirect a second request
    // is still made, but not to the redirect's target, and its "{}" answer is an incomplete
    // document.
    struct Case {
        const char* name;
        test::HttpReply tokenReply;
        size_t requests;
    } cases[] = {
        {"line break in token", test::HttpReply(200, {}, "tok\r\nX-Injected: 1"), 1},
        {"oversized token", test::HttpReply(200, {}, std::string(4096, 't')), 1},
        {"redirect is not followed", test::HttpReply(302, {{"Location", "/elsewhere"}}, ""), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server for each row starts the request count at zero.
        test::LoopbackHttpServer server;
        FLAGS_instance_metadata_endpoint = "127.0.0.1:" + std::to_string(server.Port());
        server.Enqueue(c.tokenReply);
        // Answers whatever follows the token reply, so an unexpected extra request is served and
        // counted.
        server.SetDefaultReply(test::HttpReply(200, {}, "{}"));
        KoruMeta meta;
        EXPECT_FALSE(FetchKoruMeta(meta));
        EXPECT_EQ(c.requests, server.RequestCount());
        for (const auto& r : server.Requests()) {
            EXPECT_NE("/elsewhere", r.target);
            EXPECT_FALSE(r.Header("X-Injected").has_value());
        }
    }
}

} // namespace ferrow
