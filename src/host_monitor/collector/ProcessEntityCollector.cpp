/*
 * Turns a walk over the process directory into log events for the busiest processes. Collect calls
 * GetSortedProcess, which walks the numeric entries, takes a reading of each through
 * GetProcessStat and keeps the highest CPU ratios in a bounded heap. A ratio needs two readings,
 * so the map of previous readings carries over from one collection to the next, and the first
 * collection reports no process. The maps, the heap and the text buffers are members used without
 * a lock, so calls on one collector must not overlap.
 */
#include "host_monitor/collector/ProcessEntityCollector.h"

#include <dirent.h>
#include <gflags/gflags.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <ctime>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/FileSystemUtil.h"
#include "common/HashUtil.h"
#include "common/StringTools.h"
#include "common/host/HostIdentityProvider.h"
#include "host_monitor/collector/HostSystemStat.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"

DEFINE_int32(process_collect_silent_count, 1000, "number of process scanned between a sleep");

namespace ferrow {

const std::string ProcessEntityCollector::sName = "process_entity";

namespace {

constexpr StringView kEntityType = "__entity_type__";
constexpr StringView kEntityId = "__entity_id__";
constexpr StringView kDomain = "__domain__";
constexpr StringView kFirstObservedTime = "__first_observed_time__";
constexpr StringView kLastObservedTime = "__last_observed_time__";
constexpr StringView kKeepAliveSeconds = "__keep_alive_seconds__";
constexpr StringView kDomainVunt = "vunt";
constexpr StringView kDomainInfra = "infra";
constexpr StringView kHostTypeKoru = "vunt.koru.instance";
constexpr StringView kHostTypeHost = "vunt.host.instance";
constexpr StringView kProcessType = "vunt.koru.process";
constexpr StringView kPid = "pid";
constexpr StringView kPpid = "ppid";
constexpr StringView kComm = "comm";
constexpr StringView kKtime = "ktime";
constexpr StringView kSrcDomain = "__src_domain__";
constexpr StringView kSrcEntityType = "__src_entity_type__";
constexpr StringView kSrcEntityId = "__src_entity_id__";
constexpr StringView kDestDomain = "__dest_domain__";
constexpr StringView kDestEntityType = "__dest_entity_type__";
constexpr StringView kDestEntityId = "__dest_entity_id__";
constexpr StringView kRelationType = "__relation_type__";
constexpr StringView kRelationUpdate = "update";

constexpr size_t kTopProcessCount = 20;
constexpr uint32_t kStatReadLimit = 8192;
constexpr int64_t kReuseNanos = 1000000000;
constexpr auto kPacingSleep = std::chrono::milliseconds(100);
// The stat pieces after the command name that a reading needs: piece 36 is the last.
constexpr size_t kNeededPieces = 37;

// The first `pieces.size()` pieces of `line` split at every space, empty pieces
// included; returns how many there were (at most the array's size).
template <size_t N>
size_t SplitPieces(std::string_view line, std::array<std::string_view, N>& pieces) {
    // Two spaces in a row give an empty piece between them: "a  b" splits into "a", "" and "b",
    // which moves every later piece up by one. An empty line gives one empty piece, not none.
    size_t count = 0;
    size_t start = 0;
    while (count < N) {
        const size_t space = line.find(' ', start);
        if (space == std::string_view::npos) {
            pieces[count++] = line.substr(start);
            break;
        }
        pieces[count++] = line.substr(start, space - start);
        start = space + 1;
    }
    return count;
}

// The path in double quotes, '"' and '\' escaped, as the log messages show it.
std::string Quoted(std::string_view path) {
    std::string quoted;
    quoted.reserve(path.size() + 2);
    quoted.push_back('"');
    for (const char c : path) {
        if (c == '"' || c == '\\') {
            quoted.push_back('\\');
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
}

// Writes into the caller's buffer and returns a view of it without a terminating zero, so the
// buffer must outlive the view and serve one value at a time. 24 characters hold any 64-bit
// integer: the longest, -9223372036854775808, takes 20.
template <typename T>
StringView Decimal(T value, char (&buffer)[24]) {
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return StringView(buffer, static_cast<size_t>(end - buffer));
}

int64_t SteadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t CalendarNow() {
    return static_cast<int64_t>(time(nullptr));
}

} // namespace

ProcessEntityCollector::ProcessEntityCollector(SteadyClock steadyClock, CalendarClock calendarClock, Sleeper sleeper)
    : mSteadyClock(steadyClock ? std::move(steadyClock) : SteadyClock(&SteadyNow)),
      mCalendarClock(calendarClock ? std::move(calendarClock) : CalendarClock(&CalendarNow)),
      mSleeper(sleeper ? std::move(sleeper) : Sleeper(&RealSleep)),
      mSilentCount(FLAGS_process_collect_silent_count) {
    // One slot more than the limit, because GetSortedProcess pushes a reading before it drops the
    // lowest.
    mHeap.reserve(kTopProcessCount + 1);
}

ProcessEntityCollector::~ProcessEntityCollector() = default;

int64_t ProcessEntityCollector::GetSystemBootSeconds() {
    // Zero stands for "not read yet". Once another value is stored, later calls touch neither the
    // clock nor the file, which matters because every parsed process asks for it.
    if (mBootSeconds != 0) {
        return mBootSeconds;
    }
    const int64_t now = mCalendarClock();
    std::string errorMessage;
    if (!GetHostSystemStat(mStatLines, errorMessage)) {
        LOG_WARNING(sLogger, ("failed to get system boot time", "use current time instead")("error msg", errorMessage));
        return now;
    }
    for (const std::string& line : mStatLines) {
        const std::string_view text(line);
        const size_t space = text.find(' ');
        if (space == std::string_view::npos || text.substr(0, space) != "btime") {
            continue;
        }
        // The value ends at the next space or, when find returns npos, at the end of the line:
        // "btime 5000" gives 5000.
        const std::string_view rest = text.substr(space + 1);
        int64_t boot = 0;
        // A value that does not parse counts as no "btime" at all.
        if (ParseDecimal(rest.substr(0, rest.find(' ')), boot)) {
            mBootSeconds = boot;
            return boot;
        }
        break;
    }
    LOG_WARNING(sLogger,
                ("failed to get system boot time", "use current time instead")("error msg", "btime not found in stat"));
    return now;
}

std::shared_ptr<ProcessStat> ProcessEntityCollector::ParseProcessStat(int32_t pid, std::string& line) {
    // A line as the file ends it: the newline belongs to no field.
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    // A process name may itself hold spaces and parentheses, so it runs from the first "(" to the
    // last ")". For "7 (a) b) S 1" the name is "a) b" and the text left for splitting is "S 1".
    const size_t l = line.find('(');
    const size_t r = line.rfind(')');
    if (l == std::string::npos || r == std::string::npos || r < l) {
        LOG_ERROR(sLogger, ("can't find process name", pid)("stat", line));
        return nullptr;
    }
    auto stat = std::make_shared<ProcessStat>();
    stat->pid = pid;
    stat->name.assign(line, l + 1, r - l - 1);
    // The fields start two characters after ")"; a line that ends sooner has none.
    line.erase(0, std::min(line.size(), r + 2));

    // The pieces are views into `line`, so the text must not change from here on. The boot time
    // lookup further down reads into mStatLines, which leaves the viewed text alone.
    std::array<std::string_view, kNeededPieces> pieces;
    if (SplitPieces(line, pieces) < kNeededPieces) {
        LOG_ERROR(sLogger, ("unexpected item count", pid)("stat", line));
        return nullptr;
    }
    uint64_t startTicks = 0;
    stat->state = pieces[0].empty() ? '\0' : pieces[0][0];
    // One bad field fails the whole reading, and the partly filled record is dropped with the null
    // result. Each field is parsed as its own type, so 2147483648 fails for a 32-bit field such as
    // the priority, and a minus sign fails for an unsigned one such as rss.
    const bool parsed = ParseDecimal(pieces[1], stat->parentPid) && ParseDecimal(pieces[4], stat->tty)
        && ParseDecimal(pieces[7], stat->minFlt) && ParseDecimal(pieces[9], stat->majFlt)
        && ParseDecimal(pieces[11], stat->utime) && ParseDecimal(pieces[12], stat->stime)
        && ParseDecimal(pieces[13], stat->cutime) && ParseDecimal(pieces[14], stat->cstime)
        && ParseDecimal(pieces[15], stat->priority) && ParseDecimal(pieces[16], stat->nice)
        && ParseDecimal(pieces[17], stat->numThreads) && ParseDecimal(pieces[19], startTicks)
        && ParseDecimal(pieces[20], stat->vSize) && ParseDecimal(pieces[21], stat->rss)
        && ParseDecimal(pieces[36], stat->processor);
    // Start in milliseconds, then nanoseconds; a value past the range fails the reading
    // rather than wrapping.
    const int64_t ticksPerSecond = GetHostSystemSettings().clockTicksPerSecond;
    // Multiplying by 1000 before dividing by the tick rate keeps the fraction of a second. At 100
    // ticks per second, 12345 start ticks are 123450 ms after boot; with a boot time of 1000 s the
    // process started at 1123450 ms.
    uint64_t startTicksMs = 0;
    int64_t bootMs = 0;
    int64_t startMs = 0;
    // The order matters: `parsed` comes first, so a broken line causes no boot time lookup, and
    // each later step uses the result of an earlier one. The builtins test whether the exact
    // result fits the target, so the signed boot time and the unsigned ticks can be added without
    // a cast.
    if (!parsed || __builtin_mul_overflow(startTicks, uint64_t{1000}, &startTicksMs)
        || __builtin_mul_overflow(GetSystemBootSeconds(), int64_t{1000}, &bootMs)
        || __builtin_add_overflow(bootMs, startTicksMs / static_cast<uint64_t>(ticksPerSecond), &startMs)
        || __builtin_mul_overflow(startMs, int64_t{1000000}, &stat->startTime)) {
        LOG_ERROR(sLogger, ("failed to parse process stat", pid)("stat", line));
        return nullptr;
    }
    return stat;
}

bool ProcessEntityCollector::ReadStatFile(int32_t pid) {
    const HostSystemSettings& settings = GetHostSystemSettings();
    char pidText[24];
    // With the default settings and pid 42 this builds "/proc/42/stat". A directory that already
    // ends in "/" gets no second one.
    mPath.assign(settings.processDir.native());
    if (mPath.empty() || mPath.back() != '/') {
        mPath.push_back('/');
    }
    mPath.append(Decimal(pid, pidText));
    mPath.push_back('/');
    mPath.append(settings.statFileName.native());
    if (!ReadFileContent(mPath, mContent, kStatReadLimit)) {
        // A process that ended between the listing and this read is no fault.
        if (errno == ENOENT || errno == ESRCH) {
            LOG_DEBUG(sLogger, ("read process stat", "process ended")("file", Quoted(mPath)));
        } else {
            LOG_ERROR(sLogger, ("read process stat", "fail")("file", Quoted(mPath)));
        }
        return false;
    }
    return true;
}

std::shared_ptr<ProcessStat> ProcessEntityCollector::ReadProcessStat(int32_t pid) {
    LOG_DEBUG(sLogger, ("read process stat", pid));
    if (!ReadStatFile(pid)) {
        return nullptr;
    }
    return ParseProcessStat(pid, mContent);
}

std::shared_ptr<ProcessStat> ProcessEntityCollector::GetProcessStat(int32_t pid, bool& isFirstCollect) {
    const int64_t now = mSteadyClock();
    std::shared_ptr<ProcessStat> prev;
    auto found = mPrevProcessStat.find(pid);
    // GetSortedProcess stores a null entry for a process whose reading failed. It counts as never
    // seen, so the next good reading starts a new comparison.
    if (found == mPrevProcessStat.end() || found->second == nullptr) {
        isFirstCollect = true;
    } else {
        prev = found->second;
        isFirstCollect = prev->lastTime == 0;
        // The young reading is handed back with its old time and ratio, so its age keeps counting
        // from when it was taken. A reading from 5.0 s is reused at 5.6 s; at 6.2 s a new one is
        // made and compared over 1.2 s.
        if (now < prev->lastTime + kReuseNanos) {
            return prev;
        }
    }
    std::shared_ptr<ProcessStat> cur = ReadProcessStat(pid);
    if (cur == nullptr) {
        return nullptr;
    }
    const uint64_t ticksPerSecond = static_cast<uint64_t>(GetHostSystemSettings().clockTicksPerSecond);
    cur->lastTime = now;
    // The time of children that the process has waited for counts as its own. At 100 ticks per
    // second, 250 own ticks and 50 of its children make 3000 ms.
    cur->cpuUser = (cur->utime + cur->cutime) * 1000 / ticksPerSecond;
    cur->cpuSys = (cur->stime + cur->cstime) * 1000 / ticksPerSecond;
    cur->cpuTotal = cur->cpuUser + cur->cpuSys;
    cur->cpuRatio = 0;
    // isFirstCollect is tested first because `prev` may be null when it is set. The comparison of
    // the totals keeps the unsigned subtraction from wrapping, as when the pid has passed to a
    // newer process with less CPU time; the ratio is then 0.
    if (!isFirstCollect && cur->cpuTotal > prev->cpuTotal) {
        // At least 1000 here, since younger readings were returned above, so the division never
        // meets a zero. 1500 ms of CPU over 1000 ms gives 1.5: a process with several threads can
        // pass 1.
        const int64_t elapsedMs = (now - prev->lastTime) / 1000000;
        cur->cpuRatio = static_cast<double>(cur->cpuTotal - prev->cpuTotal) / static_cast<double>(elapsedMs);
    }
    return cur;
}

bool ProcessEntityCollector::WalkAllProcess(const std::filesystem::path& root,
                                            const std::function<void(const std::string&)>& callback) {
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        if (mRootValid) {
            LOG_ERROR(sLogger,
                      ("root path is not a directory or not exist", "invalid ProcessEntity collector")(
                          "root", Quoted(root.native())));
            mRootValid = false;
        }
        return false;
    }
    mRootValid = true;
    // The listing reports failures as results, never as exceptions, and costs no
    // allocation per entry.
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) {
        // A directory that may not be listed for lack of permission yields nothing.
        if (errno != EACCES) {
            LOG_ERROR(sLogger, ("failed to walk process directory", "stop walking")("root", Quoted(root.native()))(
                                   "error", strerror(errno)));
        }
        // A listing that cannot be opened still counts as a walk, only one without names; false is
        // kept for a root that fails the directory test above.
        return true;
    }
    std::string name;
    for (;;) {
        // Set before every step: the callback's own file reads leave errno behind.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                LOG_ERROR(sLogger, ("failed to walk process directory", "stop walking")(
                                       "root", Quoted(root.native()))("error", strerror(errno)));
            }
            break;
        }
        if (IsNumericString(entry->d_name)) {
            // The entry belongs to the directory stream and may be overwritten by the next
            // readdir, so the callback gets a copy, held in one string that is reused for all
            // names.
            name.assign(entry->d_name);
            callback(name);
        }
    }
    closedir(dir);
    return true;
}

void ProcessEntityCollector::GetSortedProcess(std::vector<std::shared_ptr<ProcessStat>>& result, size_t limit) {
    int32_t counter = 0;
    mNewProcessStat.clear();
    mNewProcessStat.reserve(mPrevProcessStat.size());
    mHeap.clear();
    // The lowest ratio on top, so the top is the one to drop beyond the limit.
    const auto greater = [](const Ranked& a, const Ranked& b) { return a.second > b.second; };
    // The result is not needed. Without a root the callback never runs, the new map stays empty
    // and replaces the previous one, so the next good walk ranks nothing and starts the comparison
    // afresh.
    WalkAllProcess(GetHostSystemSettings().processDir, [&](const std::string& name) {
        // The entry that exceeds the count triggers the pause and is then handled itself. With a
        // count of 3, the pauses come before the 4th, 8th and 12th entry. Each walk starts
        // counting at 0.
        if (++counter > mSilentCount) {
            counter = 0;
            mSleeper(kPacingSleep);
        }
        int32_t pid = 0;
        // An all-digit name still fails when it is above 2147483647; that entry is skipped and the
        // walk goes on.
        if (!ParseDecimal(std::string_view(name), pid)) {
            LOG_ERROR(sLogger, ("failed to parse process pid", name));
            return;
        }
        if (pid == 0) {
            return;
        }
        bool first = false;
        std::shared_ptr<ProcessStat> reading = GetProcessStat(pid, first);
        if (reading != nullptr && !first) {
            // Push first, then drop the lowest: with a limit of 2 and the ratios 0.5, 0.2 and 0.9,
            // the third push makes three entries and the pop removes 0.2. The heap thus never
            // holds more than limit + 1 entries, however many processes run, and a limit of 0
            // leaves it empty.
            mHeap.emplace_back(reading, reading->cpuRatio);
            std::push_heap(mHeap.begin(), mHeap.end(), greater);
            if (mHeap.size() > limit) {
                std::pop_heap(mHeap.begin(), mHeap.end(), greater);
                mHeap.pop_back();
            }
        }
        // Moved only now, because the heap above takes its own copy of the pointer. First readings
        // are stored as well; without them no process would ever have a previous reading to be
        // ranked by.
        mNewProcessStat[pid] = std::move(reading);
    });
    result.clear();
    result.reserve(mHeap.size());
    // Each pop yields the lowest ratio left, so the list fills in ascending order and the reverse
    // below puts the busiest first.
    while (!mHeap.empty()) {
        std::pop_heap(mHeap.begin(), mHeap.end(), greater);
        result.push_back(std::move(mHeap.back().first));
        mHeap.pop_back();
    }
    std::reverse(result.begin(), result.end());
    if (result.empty()) {
        LOG_INFO(sLogger, ("first collect Process Cpu info", "empty"));
    }
    LOG_DEBUG(sLogger, ("collect Process Cpu info, top", result.size()));
    // The map swapped in holds only the processes met in this walk, so ended ones are forgotten
    // instead of piling up. Readings that `result` also holds survive the clearing through their
    // shared pointers.
    mPrevProcessStat.swap(mNewProcessStat);
    mNewProcessStat.clear();
}

void ProcessEntityCollector::FetchDomainInfo(std::string& domain,
                                             std::string& entityType,
                                             std::string& hostEntityType,
                                             StringView& hostEntityID) {
    // Held until the next call, so that the view of the host id stays valid.
    mIdentity = HostIdentityProvider::GetInstance()->GetInstanceIdentity();
    if (!mIdentity->mInstanceID.empty()) {
        domain.assign(kDomainVunt);
        hostEntityType.assign(kHostTypeKoru);
    } else {
        domain.assign(kDomainInfra);
        hostEntityType.assign(kHostTypeHost);
    }
    entityType.assign(kProcessType);
    hostEntityID = mIdentity->mHostID.View();
}

std::string ProcessEntityCollector::GetProcessEntityID(StringView pid, StringView startTime, StringView hostEntityID) {
    std::string text;
    text.reserve(hostEntityID.size() + pid.size() + startTime.size());
    // The start time tells apart processes that had the same pid one after the other. The parts
    // are joined without a separator, so host "h1", pid "42" and start "1000" are hashed as
    // "h1421000"; another order or number format would change every id.
    text.append(hostEntityID).append(pid).append(startTime);
    std::string digest = CalculateMD5(text);
    // Only A to Z are changed, by plain range tests, so the id depends neither on the locale nor
    // on the letter case that the hash function returns.
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return digest;
}

bool ProcessEntityCollector::Collect(const HostMonitorTimerEvent::CollectConfig& collectConfig,
                                     PipelineEventGroup* group) {
    if (group == nullptr) {
        return false;
    }
    GetSortedProcess(mSorted, kTopProcessCount);
    std::string domain;
    std::string entityType;
    std::string hostEntityType;
    StringView hostEntityID;
    char keepAliveText[24];
    // Twice the count of the interval, so 15 gives "30". The buffer stands outside the loop
    // because all the records share this text.
    const StringView keepAlive = Decimal(2 * static_cast<int64_t>(collectConfig.mInterval.count()), keepAliveText);
    for (const std::shared_ptr<ProcessStat>& stat : mSorted) {
        LogEvent* entity = group->AddLogEvent();
        const int64_t now = mCalendarClock();
        entity->SetTimestamp(now);
        // Asked anew for each process, so both of its events carry the identity current at that
        // moment. The call also renews hostEntityID, whose old target it may release.
        FetchDomainInfo(domain, entityType, hostEntityType, hostEntityID);
        // One buffer per number, because the views of all four are in use together while the
        // events are filled.
        char startText[24];
        char nowText[24];
        char pidText[24];
        char ppidText[24];
        // Cut to whole seconds: 1123450000000 ns gives "1123". The same text goes into the id and
        // the time fields.
        const StringView start = Decimal(stat->startTime / 1000000000, startText);
        const StringView nowValue = Decimal(now, nowText);
        const StringView pid = Decimal(stat->pid, pidText);
        const std::string id = GetProcessEntityID(pid, start, hostEntityID);

        entity->SetContent(kDomain, domain);
        entity->SetContent(kEntityType, entityType);
        entity->SetContent(kEntityId, id);
        entity->SetContent(kFirstObservedTime, start);
        entity->SetContent(kLastObservedTime, nowValue);
        entity->SetContent(kKeepAliveSeconds, keepAlive);
        entity->SetContent(kPid, pid);
        entity->SetContent(kPpid, Decimal(stat->parentPid, ppidText));
        entity->SetContent(kComm, stat->name);
        entity->SetContent(kKtime, start);

        // The source fields repeat the domain, type and id of the entity just written, which is
        // what ties the relation to it. The host at the other end is placed in the same domain.
        LogEvent* relation = group->AddLogEvent();
        relation->SetTimestamp(now);
        relation->SetContent(kSrcDomain, domain);
        relation->SetContent(kSrcEntityType, entityType);
        relation->SetContent(kSrcEntityId, id);
        relation->SetContent(kDestDomain, domain);
        relation->SetContent(kDestEntityType, hostEntityType);
        relation->SetContent(kDestEntityId, hostEntityID);
        relation->SetContent(kRelationType, kRelationUpdate);
        relation->SetContent(kFirstObservedTime, start);
        relation->SetContent(kLastObservedTime, nowValue);
        relation->SetContent(kKeepAliveSeconds, keepAlive);
    }
    // Also true when no process was ranked, as on the first collection; the group then simply
    // gains no events.
    return true;
}

} // namespace ferrow
