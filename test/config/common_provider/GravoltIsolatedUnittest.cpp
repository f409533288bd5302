// The version-1 provider over the names of an isolated network: verified TLS for an
// "https://" address, plain HTTP for the others.
#include <gtest/gtest.h>

#include "config/common_provider/Gravolt.h"
#include "test/config/common_provider/GravoltFixture.h"
#include "test/support/FakeConfigServer.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LogCapture.h"

namespace ferrow::test {

class GravoltIsolatedTest : public GravoltFixture {};

TEST_F(GravoltIsolatedTest, TlsWhenAsked) {
    // The second case's lambda captures this by reference, so it has to outlive the table.
    TestCertificateAuthority otherCa;
    struct Case {
        const char* what;
        std::function<std::optional<TlsFiles>()> tls;
        bool https;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"the right certificate", [] { return IsolatedNetworkCa().Issue("*.config.test"); }, true, true},
        {"a certificate of another CA", [&otherCa] { return otherCa.Issue("*.config.test"); }, true, false},
        {"a test-CA certificate for another name", [] { return IsolatedNetworkCa().Issue("other.test"); }, true, false},
        {"plain HTTP", [] { return std::nullopt; }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeConfigServerV1 server(c.tls());
        server.Assign("a", 1, "a: 1\n");
        ConfigureServers({server.Address(kConfigServerHostA, c.https)});
        Gravolt& provider = Start();
        LogCapture& log = mLog;
        // Cleared after Start, so the warning looked for below can only come from this case's
        // cycle.
        log.Clear();

        provider.GetConfigUpdate();
        EXPECT_EQ(c.stored, std::filesystem::exists(Yaml("a")));
        if (c.stored) {
            EXPECT_EQ("a: 1\n", ReadAll(Yaml("a")));
        } else {
            // Verification fails during the TLS handshake, before the heartbeat is sent, so the
            // server must have counted nothing.
            EXPECT_EQ(0U, server.RequestCount()) << "no request reaches an unverified server";
            EXPECT_TRUE(log.Contains({"warning", "SendHeartbeat:fail", "host:a.config.test"})) << log.All();
        }
        // Stops the provider before its server goes out of scope, and removes the directory so
        // that a file stored by one case cannot pass for the next one's.
        Reset();
    }
}

// Neither server has anything assigned, and a cycle without changes moves on to the next server.
// Three cycles therefore go to a, b and a again, which gives the counts 2 and 1.
TEST_F(GravoltIsolatedTest, TwoNamedServersTakeTurnsWithoutChanges) {
    FakeConfigServerV1 a;
    FakeConfigServerV1 b;
    ConfigureServers({a.Address(kConfigServerHostA), b.Address(kConfigServerHostB)});
    Gravolt& provider = Start();
    provider.GetConfigUpdate();
    provider.GetConfigUpdate();
    provider.GetConfigUpdate();
    EXPECT_EQ(2U, a.RequestCount());
    EXPECT_EQ(1U, b.RequestCount());
}

} // namespace ferrow::test
