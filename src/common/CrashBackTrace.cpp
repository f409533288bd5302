#include "common/CrashBackTrace.h"

#define UNW_LOCAL_ONLY
#include <fcntl.h>
#include <libunwind.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include "logger/Logger.h"

namespace ferrow {

namespace {

constexpr size_t kMaxRecordSize = 10240;

// Opened before any crash, so the handler only writes to a descriptor.
std::atomic<int> sFd{-1};
std::atomic<bool> sEntered{false};
std::mutex sPreviousMutex;
bool sPreviousTaken = false; // after Init, the record set aside is what GetCrashBackTrace returns
std::string sPrevious;

std::string ReadAndRemove(const std::string& path) {
    FILE* fp = fopen(path.c_str(), "rbe");
    if (fp == nullptr) {
        return std::string();
    }
    std::string content(kMaxRecordSize, '\0');
    size_t n = fread(content.data(), 1, kMaxRecordSize, fp);
    content.resize(n);
    fclose(fp);
    remove(path.c_str());
    return content;
}

// Async-signal-safe formatting: no stdio, no allocation.
void WriteRaw(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void WriteStr(int fd, const char* s) {
    WriteRaw(fd, s, strlen(s));
}

void WriteHex(int fd, unsigned long v) {
    char buf[2 + 16];
    char* p = buf + sizeof(buf);
    do {
        *--p = "0123456789abcdef"[v & 0xf];
        v >>= 4;
    } while (v != 0);
    *--p = 'x';
    *--p = '0';
    WriteRaw(fd, p, static_cast<size_t>(buf + sizeof(buf) - p));
}

void WriteDec(int fd, int v) {
    char buf[16];
    char* p = buf + sizeof(buf);
    bool neg = v < 0;
    unsigned int u = neg ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (neg) {
        *--p = '-';
    }
    WriteRaw(fd, p, static_cast<size_t>(buf + sizeof(buf) - p));
}

void Handler(int signum, siginfo_t*, void*) {
    CrashBackTraceHandler(signum);
}

} // namespace

void InitCrashBackTrace(const std::string& path) {
    if (sFd.load() >= 0) {
        return;
    }
    {
        // Opening truncates the file: take the previous crash record out first.
        std::lock_guard<std::mutex> lock(sPreviousMutex);
        sPrevious = ReadAndRemove(path);
        sPreviousTaken = true;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_ERROR(sLogger, ("unable to open stack back trace file", strerror(errno)));
        return;
    }
    sFd.store(fd);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, nullptr);
    sigaction(SIGABRT, &sa, nullptr);
}

std::string GetCrashBackTrace(const std::string& path) {
    std::lock_guard<std::mutex> lock(sPreviousMutex);
    if (sPreviousTaken) {
        return std::exchange(sPrevious, std::string());
    }
    return ReadAndRemove(path);
}

void CrashBackTraceHandler(int signum) {
    int fd = sFd.load();
    if (sEntered.exchange(true) || fd < 0) {
        _exit(10);
    }
    WriteStr(fd, "signal : ");
    WriteDec(fd, signum);
    WriteStr(fd, " \n");

    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) == 0 && unw_init_local(&cursor, &context) == 0) {
        while (unw_step(&cursor) > 0) {
            unw_word_t ip = 0;
            unw_get_reg(&cursor, UNW_REG_IP, &ip);
            if (ip == 0) {
                break;
            }
            WriteHex(fd, ip);
            WriteStr(fd, ": ");
            char name[256];
            unw_word_t offset = 0;
            if (unw_get_proc_name(&cursor, name, sizeof(name), &offset) == 0) {
                WriteStr(fd, " (");
                WriteStr(fd, name);
                WriteStr(fd, "+");
                WriteHex(fd, offset);
                WriteStr(fd, ")\n");
            }
        }
    }
    fsync(fd);
    close(fd);
    _exit(10);
}

} // namespace ferrow
