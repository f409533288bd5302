// isolated_run: runs a command inside an isolated network (IsolatedNetwork.h), for the
// scripts that run the agent and the fakes as programs of their own.
//
//   isolated_run [--host NAME]... -- COMMAND [ARG]...
//
// The hosts resolve to 127.0.0.1 and the isolated tests' CA is trusted. The command
// finds the CA in QUENLO_TEST_CA_FILE and a certificate it issued for "*.zaq.test" in
// QUENLO_TEST_CERT_FILE and QUENLO_TEST_KEY_FILE (for fake_zaq_service --cert/--key).
// The exit status is the command's; the files are removed after it ends.
#include <errno.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "test/support/FakeZaqService.h"
#include "test/support/IsolatedNetwork.h"
#include "test/support/LoopbackHttpServer.h"

int main(int argc, char** argv) {
    ferrow::test::IsolatedNetworkOptions options;
    int i = 1;
    for (; i < argc && std::string(argv[i]) != "--"; ++i) {
        if (std::string(argv[i]) == "--host" && i + 1 < argc) {
            options.hosts.emplace_back(argv[++i]);
        } else {
            std::cerr << "usage: isolated_run [--host NAME]... -- COMMAND [ARG]...\n";
            return 2;
        }
    }
    if (i + 1 >= argc) {
        std::cerr << "usage: isolated_run [--host NAME]... -- COMMAND [ARG]...\n";
        return 2;
    }
    ferrow::test::TestCertificateAuthority& ca = ferrow::test::IsolatedNetworkCa();
    const ferrow::test::TlsFiles server = ca.Issue(std::string("*.") + ferrow::test::kFakeZaqEndpoint);
    options.trustedCaFiles.push_back(ca.CaFile());
    std::string whyNot;
    if (!ferrow::test::EnterIsolatedNetwork(options, whyNot)) {
        std::cerr << "isolated_run: " << whyNot << std::endl;
        return 1;
    }
    setenv("QUENLO_TEST_CA_FILE", ca.CaFile().c_str(), 1);
    setenv("QUENLO_TEST_CERT_FILE", server.certFile.c_str(), 1);
    setenv("QUENLO_TEST_KEY_FILE", server.keyFile.c_str(), 1);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("isolated_run: fork");
        return 1;
    }
    if (child == 0) {
        execvp(argv[i + 1], argv + i + 1);
        std::perror("isolated_run: exec");
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("isolated_run: wait");
            return 1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
