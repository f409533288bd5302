// A network of its own for a test process: a new network namespace holding only a
// loopback device, and a new mount namespace in which a hosts file maps the test's host
// names to 127.0.0.1 and the trust bundle libcurl reads holds the system's CAs plus
// the test CA. A test server can then listen on 127.0.0.1:443 for "proj.zaq.test" and
// the product reaches it over verified HTTPS, unchanged. Nothing outside the process
// (and the children it starts, which inherit both namespaces) sees any of it.
#pragma once

#include <string>
#include <vector>

namespace ferrow::test {

class TestCertificateAuthority;

struct IsolatedNetworkOptions {
    // Names the hosts file maps to 127.0.0.1, beside "localhost".
    std::vector<std::string> hosts;
    // PEM files of CA certificates appended to the system's trust bundle.
    std::vector<std::string> trustedCaFiles;
};

// Enters the namespaces; call it from the test executable's main before any thread
// starts. False with the reason in `whyNot` when the system refuses (no root, or an
// emulator or sandbox without namespaces); the process may then already be in a
// network namespace of its own without a usable loopback, so the caller runs none of
// the tests that need it.
bool EnterIsolatedNetwork(const IsolatedNetworkOptions& options, std::string& whyNot);

// The CA whose certificates the isolated tests' servers present; created on first use
// and trusted by the bundle of an executable that quenlo_isolated_test made.
TestCertificateAuthority& IsolatedNetworkCa();

// True once EnterIsolatedNetwork succeeded in this process.
bool InIsolatedNetwork();

} // namespace ferrow::test
