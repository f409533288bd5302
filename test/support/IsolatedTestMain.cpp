// The main of a test executable made by quenlo_isolated_test: it enters an isolated
// network (IsolatedNetwork.h) before any test or thread runs, with the executable's
// host names and the isolated tests' CA. Where that is refused, every test of the
// executable is skipped and says why.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "test/support/IsolatedNetwork.h"
#include "test/support/LoopbackHttpServer.h"

#ifndef QUENLO_ISOLATED_HOSTS
#define QUENLO_ISOLATED_HOSTS ""
#endif

namespace {

// Skips every case before it runs. This version of the test library then counts the
// cases as passed, so the line that marks a skip for CTest is written here as well.
class SkipEverything : public ::testing::Environment {
public:
    explicit SkipEverything(std::string reason) : mReason(std::move(reason)) {}
    void SetUp() override {
        std::cout << "[  SKIPPED ] no isolated network: " << mReason << std::endl;
        GTEST_SKIP() << "no isolated network: " << mReason;
    }

private:
    std::string mReason;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests needs no network (CTest lists them before every run).
    if (!GTEST_FLAG_GET(list_tests)) {
        ferrow::test::IsolatedNetworkOptions options;
        std::istringstream hosts(QUENLO_ISOLATED_HOSTS);
        for (std::string host; std::getline(hosts, host, ',');) {
            if (!host.empty()) {
                options.hosts.push_back(host);
            }
        }
        options.trustedCaFiles.push_back(ferrow::test::IsolatedNetworkCa().CaFile());
        std::string whyNot;
        if (!ferrow::test::EnterIsolatedNetwork(options, whyNot)) {
            ::testing::AddGlobalTestEnvironment(new SkipEverything(whyNot));
        }
    }
    return RUN_ALL_TESTS();
}
