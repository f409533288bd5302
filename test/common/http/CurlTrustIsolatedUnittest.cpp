// What a request trusts when it names a CA file: that file alone. libcurl may be built
// with a CA directory beside its bundle; a server whose CA is only in that directory
// must not pass. The directory is replaced for this process only, in the mount
// namespace the isolated tests run in.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/mount.h>

#include <cstdio>
#include <memory>
#include <string>

#include "common/http/Curl.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LoopbackHttpServer.h"
#include "test/support/TempDir.h"

namespace ferrow {

namespace {

// The name a CA directory lists the certificate of `pemFile` under ("<subject hash>.0").
std::string HashedName(const std::string& pemFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pemFile.c_str(), "r"), &std::fclose);
    if (!file) {
        return "";
    }
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) {
        return "";
    }
    char name[16];
    std::snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(cert.get()));
    return name;
}

} // namespace

TEST(CurlTrustTest, ANamedCaFileIsTheOnlyTrust) {
    if (!test::InIsolatedNetwork()) {
        GTEST_SKIP() << "needs the isolated network";
    }
    const char* caPath = curl_version_info(CURLVERSION_NOW)->capath;
    if (caPath == nullptr) {
        GTEST_SKIP() << "libcurl has no CA directory";
    }
    test::TestCertificateAuthority serverCa;
    test::TestCertificateAuthority stranger("quenlo stranger CA");
    test::LoopbackHttpServer server(serverCa.Issue("localhost"));
    test::TempDir dir;
    const std::string name = HashedName(serverCa.CaFile());
    ASSERT_FALSE(name.empty());
    dir.Write(name, test::ReadAll(serverCa.CaFile()));
    ASSERT_EQ(0, mount(dir.Path().c_str(), caPath, nullptr, MS_BIND, nullptr)) << caPath;

    struct Case {
        const char* name;
        const std::string* caFile;
        bool ok;
    };
    const Case cases[] = {
        {"the server's CA named", &serverCa.CaFile(), true},
        {"another CA named, the server's only in the CA directory", &stranger.CaFile(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurlTLS tls;
        tls.mCaFile = *c.caFile;
        auto request = std::make_unique<HttpRequest>("GET", true, "localhost", server.Port(), "/secure", "",
                                                     std::map<std::string, std::string>{}, "", 10, 1, false, tls);
        HttpResponse response;
        EXPECT_EQ(c.ok, SendHttpRequest(request, response)) << response.GetNetworkStatus().mErrMsg;
        if (!c.ok) {
            EXPECT_EQ(NetworkStatusKind::TlsCertificateError, response.GetNetworkStatus().mKind);
        }
    }
    umount2(caPath, MNT_DETACH);
}

} // namespace ferrow
