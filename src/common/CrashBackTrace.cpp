#include "common/CrashBackTrace.h"

#define UNW_LOCAL_ONLY
#include <elf.h>
#include <fcntl.h>
#include <libunwind.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/Logger.h"

namespace ferrow {

namespace {

constexpr size_t kMaxRecordSize = 10240;
// Frames beyond these are left out: a stack overflow would otherwise fill the record
// with one function and take long to walk.
constexpr int kMaxFrames = 128;
// Seconds the handler may take before the alarm ends the process anyway (a lock held
// by the crashed code, such as the loader's, must not turn a crash into a hang).
constexpr unsigned kHandlerTimeoutSec = 3;
constexpr size_t kMinAltStackSize = 64 * 1024;
const char kModulesHeader[] = "modules:\n";

// Opened before any crash, so the handler only writes to a descriptor.
std::atomic<int> sFd{-1};
std::atomic<bool> sEntered{false};
std::mutex sPreviousMutex;
bool sPreviousTaken = false; // after Init, the record set aside is what GetCrashBackTrace returns
std::string sPrevious;

// ---- Signal context: only async-signal-safe calls, no allocation, static buffers ----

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

// Parses leading hex digits; `end` is left after them.
unsigned long ParseHex(const char* p, const char* limit, const char** end) {
    unsigned long v = 0;
    for (; p < limit; ++p) {
        char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) {
            break;
        }
        v = (v << 4) | static_cast<unsigned long>(d);
    }
    *end = p;
    return v;
}

// Writes the line of the module map when its range holds one of the frames.
void WriteMapLineIfUsed(int fd, const char* line, size_t len, const unw_word_t* ips, int count) {
    const char* limit = line + len;
    const char* p = nullptr;
    unsigned long start = ParseHex(line, limit, &p);
    if (p >= limit || *p != '-') {
        return;
    }
    unsigned long end = ParseHex(p + 1, limit, &p);
    for (int i = 0; i < count; ++i) {
        if (ips[i] >= start && ips[i] < end) {
            WriteRaw(fd, line, len);
            WriteRaw(fd, "\n", 1);
            return;
        }
    }
}

// The lines of /proc/self/maps that hold the frames, read with plain system calls.
void WriteUsedModules(int fd, const unw_word_t* ips, int count) {
    static char chunk[4096];
    static char line[1024];
    int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        return;
    }
    WriteStr(fd, kModulesHeader);
    size_t len = 0;
    bool overlong = false;
    while (true) {
        ssize_t n = read(maps, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = chunk[i];
            if (c != '\n') {
                if (len < sizeof(line)) {
                    line[len++] = c;
                } else {
                    overlong = true; // a path too long to keep: the line is left out
                }
                continue;
            }
            if (!overlong) {
                WriteMapLineIfUsed(fd, line, len, ips, count);
            }
            len = 0;
            overlong = false;
        }
    }
    close(maps);
}

void AlarmExit(int) {
    _exit(10);
}

// Ends the process after kHandlerTimeoutSec whatever the handler is waiting for.
void ArmTimeout() {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = AlarmExit;
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    alarm(kHandlerTimeoutSec);
}

void Handler(int signum, siginfo_t*, void*) {
    CrashBackTraceHandler(signum);
}

// The handler's own stack for the installing thread, so that an overflow of that
// thread's stack is recorded too. It lives until the process ends.
void InstallAltStack() {
    long configured = sysconf(_SC_SIGSTKSZ);
    size_t size = std::max(kMinAltStackSize, configured > 0 ? static_cast<size_t>(configured) * 4 : 0);
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        return;
    }
    stack_t ss;
    memset(&ss, 0, sizeof(ss));
    ss.ss_sp = mem;
    ss.ss_size = size;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(mem, size);
    }
}

// ---- Reading a record back: procedure names from the modules' symbol tables ----

struct ModuleLine {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    uint64_t devMajor = 0;
    uint64_t devMinor = 0;
    uint64_t inode = 0;
    std::string path;
};

// "start-end perms offset major:minor inode path"
bool ParseModuleLine(std::string_view line, ModuleLine& out) {
    std::string text(line);
    char perms[8] = {0};
    int pathPos = -1;
    unsigned long long start = 0, end = 0, offset = 0, major = 0, minor = 0, inode = 0;
    if (sscanf(text.c_str(), "%llx-%llx %7s %llx %llx:%llx %llu %n", &start, &end, perms, &offset, &major, &minor,
               &inode, &pathPos)
            < 7
        || pathPos < 0 || static_cast<size_t>(pathPos) >= text.size() || text[static_cast<size_t>(pathPos)] != '/') {
        return false;
    }
    out = ModuleLine{start, end, offset, major, minor, inode, text.substr(static_cast<size_t>(pathPos))};
    return true;
}

bool ReadAt(int fd, uint64_t offset, void* out, size_t size) {
    char* p = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The function symbols of one ELF file, for turning file offsets into names.
class ElfSymbols {
public:
    // False when the file is not the one the record saw, or not a readable ELF file.
    bool Load(const ModuleLine& module) {
        int fd = open(module.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        bool ok = LoadFrom(fd, module);
        close(fd);
        return ok;
    }

    // The procedure holding the file offset and the offset into it.
    bool Lookup(uint64_t fileOffset, std::string& name, uint64_t& into) const {
        uint64_t vaddr = 0;
        bool mapped = false;
        for (const auto& seg : mSegments) {
            if (fileOffset >= seg.offset && fileOffset < seg.offset + seg.size) {
                vaddr = fileOffset - seg.offset + seg.vaddr;
                mapped = true;
                break;
            }
        }
        if (!mapped || mSymbols.empty()) {
            return false;
        }
        auto it = std::upper_bound(mSymbols.begin(), mSymbols.end(), vaddr,
                                   [](uint64_t v, const Symbol& s) { return v < s.value; });
        if (it == mSymbols.begin()) {
            return false;
        }
        --it;
        if (it->size != 0 && vaddr >= it->value + it->size) {
            return false;
        }
        name.assign(mNames.data() + it->name);
        into = vaddr - it->value;
        return true;
    }

private:
    struct Segment {
        uint64_t offset;
        uint64_t vaddr;
        uint64_t size;
    };
    struct Symbol {
        uint64_t value;
        uint64_t size;
        size_t name;
    };
    static constexpr uint64_t kMaxTableSize = 256ull * 1024 * 1024;

    bool LoadFrom(int fd, const ModuleLine& module) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != module.inode
            || major(st.st_dev) != module.devMajor || minor(st.st_dev) != module.devMinor) {
            return false; // replaced since the crash, or not a file at all
        }
        const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
        Elf64_Ehdr eh;
        if (!ReadAt(fd, 0, &eh, sizeof(eh)) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0
            || eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr)
            || eh.e_shentsize != sizeof(Elf64_Shdr)) {
            return false;
        }
        std::vector<Elf64_Phdr> phdrs(eh.e_phnum);
        if (!Fits(eh.e_phoff, phdrs.size() * sizeof(Elf64_Phdr), fileSize)
            || !ReadAt(fd, eh.e_phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr))) {
            return false;
        }
        for (const auto& ph : phdrs) {
            if (ph.p_type == PT_LOAD) {
                mSegments.push_back(Segment{ph.p_offset, ph.p_vaddr, ph.p_filesz});
            }
        }
        std::vector<Elf64_Shdr> shdrs(eh.e_shnum);
        if (!Fits(eh.e_shoff, shdrs.size() * sizeof(Elf64_Shdr), fileSize)
            || !ReadAt(fd, eh.e_shoff, shdrs.data(), shdrs.size() * sizeof(Elf64_Shdr))) {
            return false;
        }
        // The full symbol table when the file keeps one, else the dynamic one.
        const Elf64_Shdr* table = nullptr;
        for (uint32_t type : {SHT_SYMTAB, SHT_DYNSYM}) {
            for (const auto& sh : shdrs) {
                if (sh.sh_type == type && sh.sh_link < shdrs.size()) {
                    table = &sh;
                    break;
                }
            }
            if (table != nullptr) {
                break;
            }
        }
        if (table == nullptr) {
            return false;
        }
        const Elf64_Shdr& strings = shdrs[table->sh_link];
        if (table->sh_size > kMaxTableSize || strings.sh_size > kMaxTableSize || strings.sh_size == 0
            || !Fits(table->sh_offset, table->sh_size, fileSize) || !Fits(strings.sh_offset, strings.sh_size, fileSize)) {
            return false;
        }
        std::vector<Elf64_Sym> syms(table->sh_size / sizeof(Elf64_Sym));
        mNames.resize(strings.sh_size);
        if (!ReadAt(fd, table->sh_offset, syms.data(), syms.size() * sizeof(Elf64_Sym))
            || !ReadAt(fd, strings.sh_offset, mNames.data(), mNames.size())) {
            return false;
        }
        mNames.back() = '\0'; // every name ends inside the table
        for (const auto& sym : syms) {
            unsigned type = ELF64_ST_TYPE(sym.st_info);
            if ((type == STT_FUNC || type == STT_GNU_IFUNC) && sym.st_shndx != SHN_UNDEF && sym.st_value != 0
                && sym.st_name < mNames.size()) {
                mSymbols.push_back(Symbol{sym.st_value, sym.st_size, sym.st_name});
            }
        }
        std::sort(mSymbols.begin(), mSymbols.end(), [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
        return true;
    }

    static bool Fits(uint64_t offset, uint64_t size, uint64_t fileSize) {
        return offset <= fileSize && size <= fileSize - offset;
    }

    std::vector<Segment> mSegments;
    std::vector<Symbol> mSymbols;
    std::vector<char> mNames;
};

// Turns a record as the handler wrote it (frame addresses, then the module map) into
// frame lines with procedure names. A record of another shape is returned unchanged.
std::string Symbolize(const std::string& record) {
    size_t modulesAt = record.find(std::string("\n") + kModulesHeader);
    if (modulesAt == std::string::npos) {
        return record;
    }
    std::string_view head(record.data(), modulesAt + 1);
    std::string_view modulesText(record.data() + modulesAt + 1 + strlen(kModulesHeader),
                                 record.size() - modulesAt - 1 - strlen(kModulesHeader));
    std::vector<ModuleLine> modules;
    size_t pos = 0;
    while (pos < modulesText.size()) {
        size_t nl = modulesText.find('\n', pos);
        if (nl == std::string_view::npos) {
            break; // a line cut by the size limit
        }
        ModuleLine m;
        if (ParseModuleLine(modulesText.substr(pos, nl - pos), m)) {
            modules.push_back(std::move(m));
        }
        pos = nl + 1;
    }
    std::map<std::string, std::unique_ptr<ElfSymbols>> loaded;
    std::string out;
    pos = 0;
    while (pos < head.size()) {
        size_t nl = head.find('\n', pos);
        std::string_view line = head.substr(pos, nl - pos);
        pos = nl + 1;
        unsigned long long ip = 0;
        int used = 0;
        std::string lineText(line);
        if (sscanf(lineText.c_str(), "0x%llx: %n", &ip, &used) < 1 || used == 0) {
            out.append(line).append("\n");
            continue;
        }
        out.append(line);
        for (const auto& m : modules) {
            if (ip < m.start || ip >= m.end) {
                continue;
            }
            auto& symbols = loaded[m.path];
            if (!symbols) {
                symbols = std::make_unique<ElfSymbols>();
                if (!symbols->Load(m)) {
                    symbols = std::make_unique<ElfSymbols>(); // nothing to find in it
                }
            }
            // A return address points after its call; the call itself names the caller.
            uint64_t fileOffset = ip - m.start + m.offset;
            std::string name;
            uint64_t into = 0;
            if (symbols->Lookup(fileOffset > 0 ? fileOffset - 1 : 0, name, into)) {
                char offset[32];
                snprintf(offset, sizeof(offset), "+0x%" PRIx64 ")", into + (fileOffset > 0 ? 1 : 0));
                out.append(" (").append(name).append(offset);
            }
            break;
        }
        out.append("\n");
    }
    out.append(kModulesHeader).append(modulesText);
    return out;
}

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
    return Symbolize(content);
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
    InstallAltStack();
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_sigaction = Handler;
    // Threads without an alternate stack run the handler on their own stack.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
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
    ArmTimeout();
    WriteStr(fd, "signal : ");
    WriteDec(fd, signum);
    WriteStr(fd, " \n");

    // Only the addresses are taken here: naming them needs the symbol tables, which
    // cannot be read without allocating. The module map lets the reader name them.
    unw_word_t ips[kMaxFrames];
    int count = 0;
    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) == 0 && unw_init_local(&cursor, &context) == 0) {
        while (count < kMaxFrames && unw_step(&cursor) > 0) {
            unw_word_t ip = 0;
            unw_get_reg(&cursor, UNW_REG_IP, &ip);
            if (ip == 0) {
                break;
            }
            ips[count++] = ip;
            WriteHex(fd, ip);
            WriteStr(fd, ": \n");
        }
    }
    WriteUsedModules(fd, ips, count);
    fsync(fd);
    close(fd);
    _exit(10);
}

} // namespace ferrow
