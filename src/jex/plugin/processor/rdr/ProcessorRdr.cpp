/*
 * Turns crash reports found in event text into log events, each naming an archive of the crash
 * record's directory. Init admits one configuration at a time, checks its flusher and prepares the
 * archive area. Process then builds a new event list through ProcessEvent, one event per regex
 * match, and an event without a match adds nothing to it. For each match ZipRdrDir waits for the
 * record's head file, and AddDirToZip packs the directory. Init and the destructor share the
 * process-wide Guard under its mutex, while the processing methods do not touch it.
 */
#include "jex/plugin/processor/rdr/ProcessorRdr.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "app_config/AgentPaths.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FileSystemUtil.h"
#include "common/ParamExtractor.h"
#include "jex/JexAttachments.h"
#include "jex/JexConstants.h"
#include "jex/plugin/processor/ReplaceEvents.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"

namespace ferrow {

namespace {

using namespace std::chrono_literals;

// ProcessEvent reads the groups by number: 1 core, 2 reason, 3 sub-reason, 4 time, 6 reboot. With
// "reason [AP:OOM]" group 2 is "AP" and group 3 is "OOM". Adding a group shifts the numbers after
// it. Group 4 becomes a directory and file name; it accepts word characters around one dash, so it
// holds no slash or dot.
constexpr char kExceptionExpression[]
    = "system exception core \\[(\\w+)\\], reason \\[(\\w+)\\:(\\w+)\\], time \\[(\\w+-\\w+)\\]\\[(\\w+)\\], "
      "sysreboot \\[(\\w+)\\], bootup_keypoint \\[(\\d+)\\]";
constexpr char kFlusherType[] = "flusher_jex_http";
constexpr char kAreaName[] = "rdr/";
constexpr char kRdrArchiveDirPrefix[] = "rdr-";
constexpr char kHeadFile[] = "bbox_split_bin/BBOX_HEAD_INFO.txt";
// The number of looks for the head file, each failed one followed by a second's sleep.
constexpr int kHeadFileAttempts = 3;

// Which configuration may run the processor, and how many of its instances hold that
// right; the data directory's area is cleaned once per process.
struct Guard {
    // Guards the three fields below; Init and the destructor run for different instances.
    std::mutex mutex;
    // Has a meaning while holders is above 0.
    std::string config;
    size_t holders = 0;
    bool cleaned = false;
};

Guard& TheGuard() {
    static Guard sGuard;
    return sGuard;
}

// With the guard's mutex held: true, with the warning, when another configuration has it.
bool HeldByAnother(const Guard& guard, const std::string& configName) {
    // Instances of the same configuration may hold the right together, each adding to the count.
    if (guard.holders == 0 || guard.config == configName) {
        return false;
    }
    LOG_WARNING(sLogger, ("ProcessorRdr", "only run one")("config", configName)("running", guard.config));
    return true;
}

// The flusher type as text for the warning: a string as it is, null as empty, anything else as
// JSON on one line.
std::string TypeText(const Json::Value& type) {
    if (type.isString()) {
        return type.asString();
    }
    if (type.isNull()) {
        return std::string();
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, type);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    // Follows links, so a link to a directory counts as a directory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st {};
    // Does not follow links: a link whose target is gone still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

const std::string ProcessorRdr::sName = "processor_rdr";

ProcessorRdr::ProcessorRdr() = default;

ProcessorRdr::~ProcessorRdr() {
    // An instance whose Init failed was never counted, and lowering the count for it would take
    // the right from a running one.
    if (!mHoldsGuard) {
        return;
    }
    Guard& guard = TheGuard();
    std::lock_guard<std::mutex> lock(guard.mutex);
    // The last holder frees the right, and another configuration can then start.
    if (--guard.holders == 0) {
        guard.config.clear();
    }
}

std::string ProcessorRdr::AreaDir() {
    return JoinPath(GetAgentDataDir(), kAreaName);
}

void ProcessorRdr::ResetCleanUpForTest() {
    Guard& guard = TheGuard();
    std::lock_guard<std::mutex> lock(guard.mutex);
    guard.cleaned = false;
}

void ProcessorRdr::SetClock(WallClock clock, Sleeper sleeper) {
    mClock = OrSystemClock(std::move(clock));
    mSleeper = OrRealSleep(std::move(sleeper));
}

namespace {

constexpr ParamSpec kRdrKeys[] = {
    Required("RdrPath", ParamKind::kString, "directory holding one sub-directory per crash record"),
};

} // namespace

const ParamTable ProcessorRdr::sParams{kRdrKeys, {}};

bool ProcessorRdr::Init(const Json::Value& config) {
    const CollectionPipelineContext& context = GetContext();
    const std::string& configName = context.GetConfigName();
    Guard& guard = TheGuard();
    {
        // An early test, so that a refused configuration neither creates directories nor reads its
        // parameters. The lock is released before that work and the test is repeated after it.
        std::lock_guard<std::mutex> lock(guard.mutex);
        if (HeldByAnother(guard, configName)) {
            return false;
        }
    }

    Json::Value flushers;
    if (context.HasPipeline() && context.GetPipeline().GetConfig()) {
        const Json::Value& document = *context.GetPipeline().GetConfig();
        if (document.isObject() && document.isMember("flushers")) {
            flushers = document["flushers"];
        }
    }
    // Without a pipeline or a "flushers" member the value is still null, which is no array and is
    // refused here. An empty array passes, and the type test below refuses it.
    if (!flushers.isArray() || flushers.size() >= 2) {
        LOG_WARNING(sLogger, ("ProcessorRdr Only one flusher is allowed", flushers.size()));
        return false;
    }
    const Json::Value first = flushers.empty() ? Json::Value() : flushers[0];
    const Json::Value type = first.isObject() ? first["Type"] : Json::Value();
    if (!type.isString() || type.asString() != kFlusherType) {
        LOG_WARNING(sLogger, ("ProcessorRdr's flusher must be flusher_jex_http", TypeText(type)));
        return false;
    }

    // ProcessEvent takes a null pointer as the sign that Init did not get this far, and then makes
    // no events.
    mExceptionRegex = std::make_shared<const boost::regex>(kExceptionExpression);

    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "RdrPath", mRdrPath, errorMsg)) {
        return AbortOnParamError(context, sName, errorMsg);
    }

    const std::string area = AreaDir();
    if ((!PathExists(area) && !Mkdirs(area)) || !JexAttachments::GetInstance()->RegisterArea(area)) {
        LOG_WARNING(sLogger, ("create dir fail", area));
        return false;
    }

    std::lock_guard<std::mutex> lock(guard.mutex);
    // Another configuration may have taken the right while the lock was released.
    if (HeldByAnother(guard, configName)) {
        return false;
    }
    guard.config = configName;
    // Counted after the last step that can fail, so that the count matches the destructor's
    // decrement.
    ++guard.holders;
    mHoldsGuard = true;
    // Later instances leave the area alone: what is there may still be queued.
    if (!guard.cleaned) {
        // The mutex is held during the removal as well: a second instance cannot finish its Init,
        // and so cannot write archives, while old ones are being deleted.
        guard.cleaned = true;
        JexArchive::RemoveStale(area, kRdrArchiveDirPrefix, [](const std::string& file) {
            LOG_WARNING(sLogger, ("Remove old rdr file", file));
        });
    }
    return true;
}

bool ProcessorRdr::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<LogEvent>() || event.Is<RawEvent>();
}

void ProcessorRdr::Process(PipelineEventGroup& group) {
    // The callback puts new events into the list and does not pass on the old ones.
    ReplaceEvents(group, [&](const PipelineEventPtr& event, EventsContainer& newEvents) {
        ProcessEvent(event, newEvents, group);
    });
}

void ProcessorRdr::ProcessEvent(const PipelineEventPtr& event,
                                EventsContainer& newEvents,
                                PipelineEventGroup& group) const {
    if (!IsSupportedEvent(event) || !mExceptionRegex) {
        return;
    }
    // This is a view of the event's own text, and the matches below point into it, so the event
    // has to stay unchanged until the loop ends.
    const StringView text = event.Is<LogEvent>() ? event.Cast<LogEvent>().GetContent(JEX_CONTENT_KEY)
                                                 : event.Cast<RawEvent>().GetContent();
    if (text.empty()) {
        return;
    }
    int64_t now = 0;
    bool first = true;
    // A text with two crash reports gives two events. The iterator continues behind each match.
    for (boost::cregex_iterator it(text.data(), text.data() + text.size(), *mExceptionRegex), end; it != end; ++it) {
        const boost::cmatch& match = *it;
        // The clock is read at the first match: all events of one text carry the same time, and a
        // text without a match does not read it.
        if (first) {
            now = std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
            first = false;
        }
        // A copy, because the paths built in ZipRdrDir need a string.
        const std::string timeText = match[4].str();
        std::unique_ptr<LogEvent> log = group.CreateLogEvent(true);
        log->SetTimestamp(now);
        log->SetContent(StringView("exception_core"), StringView(match[1].first, match[1].length()));
        log->SetContent(StringView("exception_reason"), StringView(match[2].first, match[2].length()));
        log->SetContent(StringView("sub_reason"), StringView(match[3].first, match[3].length()));
        log->SetContent(StringView("exception_time"), StringView(timeText));
        log->SetContent(StringView("is_reboot"), StringView(match[6].first, match[6].length()));
        log->SetContent(StringView(JEX_TYPE_KEY), StringView("rdr"));
        // The event is sent even when no archive could be made, with the "no file" text as its
        // path. This call may sleep, so it can hold up the processing thread for some seconds.
        log->SetContent(StringView(JEX_FILE_PATH_KEY), StringView(ZipRdrDir(timeText)));
        newEvents.emplace_back(std::move(log), true, nullptr);
    }
}

std::string ProcessorRdr::ZipRdrDir(const std::string& timeText) const {
    const std::string recordDir = JoinPath(mRdrPath, timeText);
    // Tested before the wait: a record without a directory costs no sleep.
    if (!IsDirectory(recordDir)) {
        return JEX_NO_FILE;
    }
    const std::string head = JoinPath(recordDir, kHeadFile);
    int attempt = 0;
    // The counter equals the seconds slept: 0 when the file is there at the first look, 2 when it
    // is there at the third, and 3 when all looks failed.
    for (; attempt < kHeadFileAttempts && !Exists(head); ++attempt) {
        mSleeper(1s);
    }
    if (attempt == kHeadFileAttempts) {
        LOG_INFO(sLogger, (head.c_str(), "not found"));
        return JEX_NO_FILE;
    }
    LOG_INFO(sLogger, (head.c_str(), "found")("elapsedTime second", attempt));

    const std::string area = AreaDir();
    JexArchive archive(mWrite);
    if (!archive.Create(area, kRdrArchiveDirPrefix, timeText + ".zip")) {
        LOG_WARNING(sLogger, ("create zip fail", JoinPath(area, timeText + ".zip")));
        return JEX_NO_FILE;
    }
    std::string path;
    // Commit runs only after the whole directory was added, so an incomplete archive is not
    // published.
    if (!AddDirToZip(archive, recordDir) || !archive.Commit(path)) {
        LOG_WARNING(sLogger, ("Zip files fail, will remove", archive.FinalPath()));
        archive.Discard();
        return JEX_NO_FILE;
    }
    LOG_INFO(sLogger, ("Zip files success", path));
    return path;
}

bool ProcessorRdr::AddDirToZip(JexArchive& archive, const std::string& dir) const {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Linked directories are neither entered nor added; unreadable ones are skipped.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // A directory that cannot be opened adds nothing but is no failure here; what becomes of the
    // archive is left to Commit.
    if (ec) {
        return true;
    }
    const fs::path base(dir);
    // The form of increment with an error code reports a failure in ec and does not throw.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return false;
        }
        // Separate from ec, so that one entry whose type cannot be read is not mistaken for a
        // failed walk. Such an entry goes on to OpenRegularFile, which decides.
        std::error_code typeError;
        if (it->is_directory(typeError)) {
            continue;
        }
        uint64_t size = 0;
        const int fd = JexArchive::OpenRegularFile(it->path().string(), size);
        // Entries that do not open as regular files are left out, and the walk goes on.
        if (fd < 0) {
            continue;
        }
        // Names are relative to the record: for the directory "/r/a-b" the file "/r/a-b/c/d.txt"
        // becomes "c/d.txt". The result is kept until the descriptor is closed, so a failure does
        // not leave it open.
        const bool added = archive.AddFile(it->path().lexically_relative(base).generic_string(), fd, size);
        ::close(fd);
        if (!added) {
            return false;
        }
    }
    // A failed increment may leave the iterator at its end, which stops the loop before the test
    // inside it; the error is caught here.
    return !ec;
}

} // namespace ferrow
