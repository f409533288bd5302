/*
 * Answers each question about the machine afresh from libc, an ioctl or /proc and keeps nothing
 * between calls. Failed system calls come back as empty text, 0, false or an empty set. The host
 * address is found by a chain: GetHostIp first tries GetHostIpByHostName, which screens the host
 * name, resolves it and prefers an answer that GetInterfaceIps also lists, then falls back to
 * asking the kernel about single interfaces through QueryInterfaceAddr.
 */
#include "common/MachineInfoUtil.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/FileSystemUtil.h"
#include "logger/Logger.h"

namespace ferrow {

namespace {

std::string Dotted(const in_addr& addr) {
    char buf[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &addr, buf, sizeof(buf)) == nullptr) {
        return std::string();
    }
    return buf;
}

// Position 0 is valid even in an empty string, so this does not throw; a text shorter than four
// characters just compares unequal.
bool StartsWith127(const std::string& ip) {
    return ip.compare(0, 4, "127.") == 0;
}

// Asks the kernel for the IPv4 address of one interface; false when it has none.
bool QueryInterfaceAddr(const std::string& intf, in_addr& out) {
    // The datagram socket is only a handle for the ioctl; nothing is sent through it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    std::string name = intf.empty() ? "eth0" : intf;
    // At most 15 characters, always terminated (the request was zeroed).
    memcpy(req.ifr_name, name.data(), std::min(name.size(), static_cast<size_t>(IFNAMSIZ - 1)));
    req.ifr_addr.sa_family = AF_INET;
    bool ok = ioctl(fd, SIOCGIFADDR, &req) == 0;
    // Closed before the outcome is looked at, so success and failure both release the descriptor.
    // `out` is written on success only.
    close(fd);
    if (ok) {
        out = reinterpret_cast<sockaddr_in*>(&req.ifr_addr)->sin_addr;
    }
    return ok;
}

} // namespace

std::string GetHostName() {
    // Zeroed, and one byte is held back from gethostname, so the text ends in a null byte even if
    // a long name gets cut.
    char buf[1024] = {0};
    if (gethostname(buf, sizeof(buf) - 1) != 0) {
        return std::string();
    }
    return buf;
}

std::string GetUsername() {
    struct passwd pwd;
    struct passwd* result = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pwd, buf.data(), buf.size(), &result) != 0 || result == nullptr) {
        return std::string();
    }
    // pw_name points into `buf`, so it has to be copied into the returned string before `buf` is
    // destroyed.
    return result->pw_name;
}

std::string GetOsDetail() {
    struct utsname u;
    if (uname(&u) != 0) {
        LOG_ERROR(sLogger, ("uname failed, errno", errno));
        return std::string();
    }
    return std::string(u.sysname) + "; " + u.release + "; " + u.version + "; " + u.machine;
}

// "5.10.0-136.x" gives 5, 10, 0 and 136, folded as 5, 5010, 5010000, 5010000136; "4.19" gives
// 4019. Results compare sensibly only between releases with the same count of numbers and with
// later parts below 1000. Text without digits gives 0.
int64_t ParseKernelVersion(const std::string& release) {
    std::vector<int64_t> numbers;
    for (size_t i = 0; i < release.size() && numbers.size() < 4;) {
        if (release[i] < '0' || release[i] > '9') {
            ++i;
            continue;
        }
        int64_t n = 0;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9') {
            // Further digits of an overlong number are skipped but still consumed, which keeps
            // this multiplication within 64 bits.
            if (n < INT64_MAX / 10) {
                n = n * 10 + (release[i] - '0');
            }
            ++i;
        }
        numbers.push_back(n);
    }
    if (numbers.empty()) {
        return 0;
    }
    int64_t v = numbers[0];
    for (size_t k = 1; k < numbers.size(); ++k) {
        v = v * 1000 + numbers[k];
    }
    return v;
}

bool GetKernelInfo(std::string& release, int64_t& version) {
    struct utsname u;
    if (uname(&u) != 0) {
        LOG_ERROR(sLogger, ("uname failed, errno", errno));
        return false;
    }
    release = u.release;
    version = ParseKernelVersion(release);
    return true;
}

bool IsValidHostname(const char* hostname) {
    if (hostname == nullptr || hostname[0] == '\0') {
        return false;
    }
    // Mirrors the classic inet_aton reading of up to four numbers joined by dots.
    const char* p = hostname;
    // Bits of the address still open. Each dotted part takes 8, so a last part may fill what
    // remains: in "1.2.3" the 3 is checked against 16 bits.
    int budget = 32;
    bool lastWasDot = false;
    for (int part = 0; part < 4; ++part) {
        char* end = nullptr;
        errno = 0;
        // Base 0 also takes hexadecimal with "0x" and octal with a leading 0, as the numeric
        // address forms do.
        unsigned long n = strtoul(p, &end, 0);
        if (end == p) {
            break; // not a number here
        }
        if (n == ULONG_MAX || (budget < 64 && n >= (1ul << budget))) {
            break;
        }
        p = end;
        lastWasDot = false;
        if (*p == '.' && n < 256) {
            ++p;
            lastWasDot = true;
            budget -= 8;
            if (budget <= 0 || *p == '\0') {
                break;
            }
            continue;
        }
        break;
    }
    // The text is an address only if it was used up and did not end in a dot. "10" is used up,
    // giving false; "web-1" stops at once and "10." ends in a dot, both giving true.
    return *p != '\0' || lastWasDot;
}

std::unordered_set<std::string> GetInterfaceIps() {
    std::unordered_set<std::string> ips;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return ips;
    }
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so that test must come
        // before the family is read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        if (it->ifa_name != nullptr && strcmp(it->ifa_name, "lo") == 0) {
            continue;
        }
        std::string ip = Dotted(reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr);
        if (ip.empty() || StartsWith127(ip)) {
            continue;
        }
        ips.insert(ip);
    }
    freeifaddrs(list);
    return ips;
}

std::string GetHostIpByHostName() {
    std::string hostname = GetHostName();
    if (!IsValidHostname(hostname.c_str())) {
        LOG_INFO(sLogger, ("invalid hostname", "will use other methods to obtain ip")("hostname", hostname));
        return std::string();
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    struct addrinfo* answers = nullptr;
    int rc = getaddrinfo(hostname.c_str(), nullptr, &hints, &answers);
    if (rc != 0 || answers == nullptr) {
        LOG_WARNING(sLogger,
                    ("failed get address info", "will use other methods to obtain ip")("errMsg", gai_strerror(rc)));
        if (answers != nullptr) {
            freeaddrinfo(answers);
        }
        return std::string();
    }
    // The name may resolve to addresses this machine does not hold, so the answers are matched
    // against its own interfaces.
    std::unordered_set<std::string> local = GetInterfaceIps();
    std::string first;
    std::string result;
    for (struct addrinfo* it = answers; it != nullptr; it = it->ai_next) {
        if (it->ai_family != AF_INET) {
            continue;
        }
        std::string ip = Dotted(reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr);
        if (first.empty()) {
            first = ip;
            // Without interface addresses there is nothing to match, so the first answer is taken
            // at once.
            if (local.empty()) {
                LOG_INFO(sLogger, ("no entry from getifaddrs", "use first entry from getaddrinfo"));
                result = first;
                break;
            }
        }
        if (local.count(ip) != 0) {
            result = ip;
            break;
        }
    }
    freeaddrinfo(answers);
    // With answers A and B and only B on an interface, B has won above; with neither, A is used. A
    // loopback answer can get through here, since GetInterfaceIps leaves those out, which is why
    // GetHostIp tests for it again.
    if (result.empty()) {
        LOG_INFO(sLogger, ("no entry from getaddrinfo matches entry from getifaddrs", "use first entry from getaddrinfo"));
        result = first;
    }
    return result;
}

std::string GetHostIpByInterface(const std::string& intf) {
    in_addr addr;
    return QueryInterfaceAddr(intf, addr) ? Dotted(addr) : std::string();
}

// The value stays in network byte order; 0 means that no address was found.
uint32_t GetHostIpValueByInterface(const std::string& intf) {
    in_addr addr;
    return QueryInterfaceAddr(intf, addr) ? addr.s_addr : 0;
}

std::string GetHostIp(const std::string& intf) {
    std::string ip = GetHostIpByHostName();
    if (!ip.empty() && !StartsWith127(ip)) {
        return ip;
    }
    // A named interface is final: its result is returned even when empty, and eth0 and bond0 are
    // not tried.
    if (!intf.empty()) {
        return GetHostIpByInterface(intf);
    }
    ip = GetHostIpByInterface("eth0");
    if (!ip.empty() && !StartsWith127(ip)) {
        return ip;
    }
    return GetHostIpByInterface("bond0");
}

std::string GetAnyAvailableIP() {
    // The set has no fixed order, so on a machine with several addresses the choice is arbitrary.
    for (const std::string& ip : GetInterfaceIps()) {
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof(sa));
        sa.sin_family = AF_INET;
        if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
            continue;
        }
        char host[NI_MAXHOST];
        // NI_NUMERICHOST asks for the address in digits, without a name lookup.
        if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), host, sizeof(host), nullptr, 0, NI_NUMERICHOST)
            == 0) {
            return host;
        }
    }
    return std::string();
}

void GetAllPids(std::unordered_set<int32_t>& pids) {
    // Cleared before the directory is opened, so a failure leaves an empty set and no ids from an
    // earlier call.
    pids.clear();
    DirReader dir("/proc/");
    if (!dir.Open()) {
        return;
    }
    while (true) {
        DirReaderEntry entry = dir.ReadNext(true);
        if (entry.name.empty()) {
            break;
        }
        if (entry.type != DirEntryType::Dir) {
            continue;
        }
        // Names that do not start with a number, such as "sys", convert to 0 and are dropped by
        // the test below.
        long pid = strtol(entry.name.c_str(), nullptr, 10);
        if (pid > 0) {
            pids.insert(static_cast<int32_t>(pid));
        }
    }
}

std::string GetTestCaseId() {
    const char* id = getenv("TEST_CASE_ID");
    return id == nullptr ? std::string("unknown") : std::string(id);
}

} // namespace ferrow
