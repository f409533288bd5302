/*
 * Builds the text of a hosts file and an extended CA bundle, moves the process into new network
 * and mount namespaces, brings up loopback there, and bind-mounts the two texts over the system's
 * files. Both texts are complete before the namespaces change, so an unreadable CA file is refused
 * while the process is still where it began. Each failing step puts its reason in `whyNot` and
 * ends the sequence; a flag set after the last step records success.
 */
#include "test/support/IsolatedNetwork.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "test/support/LoopbackHttpServer.h"
#include "test/support/TempDir.h"

namespace ferrow::test {

namespace {

// A plain bool without locking: it relies on being set before other threads start.
bool sInIsolatedNetwork = false;

std::string SystemError(const std::string& what) {
    // Reads errno, so call it right after the failing call, before any cleanup can overwrite it.
    return what + ": " + strerror(errno);
}

// The CA bundle libcurl verifies servers with when a request names none.
std::string DefaultCaBundle() {
    std::string path;
    curl_global_init(CURL_GLOBAL_ALL);
    if (CURL* curl = curl_easy_init()) {
        char* info = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &info) == CURLE_OK && info != nullptr) {
            // The string belongs to the curl handle, so it is copied before the cleanup frees it.
            path = info;
        }
        curl_easy_cleanup(curl);
    }
    return path;
}

bool BringUpLoopback(std::string& whyNot) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        whyNot = SystemError("socket");
        return false;
    }
    ifreq request{};
    // The zeroed request and the limit of IFNAMSIZ - 1 keep the name null-terminated.
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        // Adds to the flags just read, so those already set on the device stay set.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) {
        // Taken before close, which could change errno.
        whyNot = SystemError("bringing up the loopback device");
    }
    close(fd);
    return ok;
}

bool BindOver(const std::string& source, const std::string& target, std::string& whyNot) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        whyNot = SystemError("bind-mounting over " + target);
        return false;
    }
    return true;
}

bool WriteFile(const std::string& path, const std::string& content, std::string& whyNot) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write that fails only then still shows in the check below.
    out.close();
    if (!out) {
        whyNot = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace

bool EnterIsolatedNetwork(const IsolatedNetworkOptions& options, std::string& whyNot) {
    const std::string bundle = DefaultCaBundle();
    if (bundle.empty()) {
        whyNot = "libcurl names no default CA bundle to extend";
        return false;
    }
    std::string bundleText = ReadAll(bundle);
    for (const std::string& ca : options.trustedCaFiles) {
        const std::string pem = ReadAll(ca);
        if (pem.empty()) {
            whyNot = "cannot read the CA file " + ca;
            return false;
        }
        // Without this newline, a bundle lacking a final one would run its last END line into the
        // next BEGIN line.
        if (!bundleText.empty() && bundleText.back() != '\n') {
            bundleText += '\n';
        }
        bundleText += pem;
    }
    std::string hostsText = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
    for (const std::string& host : options.hosts) {
        hostsText += "127.0.0.1\t" + host + "\n";
    }

    // unshare moves only the calling thread; threads already running would keep the old network.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        whyNot = SystemError("unshare of the network and mount namespaces (needs root)");
        return false;
    }
    // Nothing mounted from here on may reach the namespace the process came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        whyNot = SystemError("making the mounts private");
        return false;
    }
    if (!BringUpLoopback(whyNot)) {
        return false;
    }

    // The files are bound in place and then unlinked: the mounts keep them alive for as
    // long as the namespace lives, and nothing is left behind afterwards.
    char dirTemplate[] = "/tmp/quenlo-isolated-XXXXXX";
    if (mkdtemp(dirTemplate) == nullptr) {
        whyNot = SystemError("mkdtemp");
        return false;
    }
    const std::string dir = dirTemplate;
    const std::string hostsFile = dir + "/hosts";
    const std::string bundleFile = dir + "/ca-bundle.crt";
    // Stops at the first failure, so nothing is mounted unless both files were written, and
    // `whyNot` keeps that step's reason.
    const bool ok = WriteFile(hostsFile, hostsText, whyNot) && WriteFile(bundleFile, bundleText, whyNot)
        && BindOver(hostsFile, "/etc/hosts", whyNot) && BindOver(bundleFile, bundle, whyNot);
    std::error_code ignored;
    // Runs after a failure too; its own error does not change the result.
    std::filesystem::remove_all(dir, ignored);
    if (!ok) {
        return false;
    }
    sInIsolatedNetwork = true;
    return true;
}

TestCertificateAuthority& IsolatedNetworkCa() {
    static TestCertificateAuthority sCa;
    return sCa;
}

bool InIsolatedNetwork() {
    return sInIsolatedNetwork;
}

} // namespace ferrow::test
