/*
 * Runs log events past the configured file groups and packs what the groups collect into one
 * archive per event. Init must succeed first: it prepares the output directory and builds the
 * groups. Process then calls ZipFiles for each log event, which asks the groups in turn, opens the
 * archive at the first one with data and commits it at the end. The resulting path goes back to
 * Process, which stores it in the same event.
 */
#include "jex/plugin/processor/exdata/ProcessorParserExdata.h"

#include <json/json.h>

#include <optional>

#include "app_config/AgentPaths.h"
#include "common/FileSystemUtil.h"
#include "common/ParamTable.h"
#include "jex/JexAttachments.h"
#include "jex/JexConstants.h"
#include "logger/Logger.h"
#include "models/LogEvent.h"

namespace ferrow {

namespace {

constexpr char kArchiveDirPrefix[] = "exdata-";

} // namespace

const std::string ProcessorExdata::sName = "processor_exdata";

namespace {

// Describes the keys that ExdataFiles::Init reads. The texts "128" and 10240 repeat its constants
// kDefaultSizeKb and kMaxSizeKb and have to change with them.
constexpr ParamSpec kExdataGroupKeys[] = {
    Required("name", ParamKind::kString, "name of the group and of its archive entry"),
    Required("filelist", ParamKind::kStringList, "files whose tails are collected"),
    Required("key", ParamKind::kStringList, "trigger keys; \"*\" matches every event"),
    Optional("size", ParamKind::kUInt, "128", "KiB collected at most, up to 10240"),
};
// Stands before kExdataKeys because the "Files" entry there takes its address.
constexpr ParamTable kExdataGroupTable{kExdataGroupKeys, {}};

constexpr ParamSpec kExdataKeys[] = {
    Required("ExDir", ParamKind::kString, "directory that receives the archives"),
    Optional("Files", ParamKind::kObjectList, "", "groups of files whose tails are collected", &kExdataGroupTable),
};

} // namespace

const ParamTable ProcessorExdata::sParams{kExdataKeys, {}};

bool ProcessorExdata::Init(const Json::Value& config) {
    if (!config.isObject() || !config.isMember("ExDir")) {
        LOG_WARNING(sLogger, ("config error", "ExDir not found"));
        return false;
    }
    const Json::Value& exDir = config["ExDir"];
    if (!exDir.isConvertibleTo(Json::stringValue)) {
        LOG_WARNING(sLogger, ("config error", "ExDir is not a string"));
        return false;
    }
    mExDir = exDir.asString();
    // The flusher attaches and deletes only files inside a registered area.
    if ((!PathExists(mExDir) && !Mkdirs(mExDir)) || !JexAttachments::GetInstance()->RegisterArea(mExDir)) {
        LOG_WARNING(sLogger, ("create dir fail", mExDir));
        return false;
    }
    // "Files" is optional: when it is absent or no array, Init succeeds with no groups, and
    // ZipFiles then makes no archive.
    if (config.isMember("Files") && config["Files"].isArray()) {
        for (const Json::Value& element : config["Files"]) {
            ExdataFiles group;
            if (!group.Init(element)) {
                // One bad group refuses the whole configuration, and the groups after it are not
                // read.
                LOG_WARNING(sLogger, ("config error", "Files"));
                return false;
            }
            mFileGroups.push_back(std::move(group));
        }
    }
    return true;
}

bool ProcessorExdata::IsSupportedEvent(const PipelineEventPtr& event) const {
    return event.Is<LogEvent>();
}

void ProcessorExdata::Process(PipelineEventGroup& group) {
    for (PipelineEventPtr& event : group.MutableEvents()) {
        if (!IsSupportedEvent(event)) {
            continue;
        }
        LogEvent& log = event.Cast<LogEvent>();
        const std::string path = ZipFiles(log);
        // An event without an archive gets no path field at all, not a field with the "no file"
        // text.
        if (path != JEX_NO_FILE) {
            log.SetContent(StringView(JEX_FILE_PATH_KEY), StringView(path));
        }
    }
}

std::string ProcessorExdata::ZipFiles(const LogEvent& event) const {
    const StringView content = event.GetContent(StringView(JEX_CONTENT_KEY));
    // A timestamp of 1700000000 gives "1700000000.zip". Events of the same second share this name,
    // so it does not identify an archive by itself; the path from Commit does.
    const std::string fileName = std::to_string(event.GetTimestamp()) + ".zip";
    // The archive is made when the first group contributes: one holding no entry is
    // never written.
    std::optional<JexArchive> archive;
    std::string data;
    for (const ExdataFiles& files : mFileGroups) {
        // Collect appends to the text and reports success when it is not empty, so the previous
        // group's bytes would count as this group's.
        data.clear();
        if (!files.Collect(content, data)) {
            continue;
        }
        if (!archive) {
            archive.emplace(mWrite);
            // If the archive cannot be created, the remaining groups are not tried.
            if (!archive->Create(mExDir, kArchiveDirPrefix, fileName)) {
                LOG_WARNING(sLogger, ("create zip fail", JoinPath(mExDir, fileName)));
                return JEX_NO_FILE;
            }
        }
        if (!archive->AddEntry(files.GetName(), data.data(), data.size())) {
            // Two outcomes are told apart: an archive that has failed ends the event's work, while
            // a refused entry costs just that group and the loop goes on.
            if (archive->Failed()) {
                LOG_WARNING(sLogger, ("zip file fail", files.GetName())("action", "remove archive"));
                return JEX_NO_FILE;
            }
            LOG_WARNING(sLogger, ("zip file fail", files.GetName()));
        }
    }
    // The archive can exist without entries when every group that had data was refused.
    if (!archive || archive->Entries() == 0) {
        return JEX_NO_FILE;
    }
    std::string path;
    if (!archive->Commit(path)) {
        LOG_WARNING(sLogger, ("zip file fail", archive->FinalPath())("action", "remove archive"));
        return JEX_NO_FILE;
    }
    return path;
}

} // namespace ferrow
