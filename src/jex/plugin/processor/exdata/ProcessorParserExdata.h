// "processor_exdata": attaches extra data to log events. For each log event, every
// file group ("Files") whose trigger keys match the event's "content" contributes the
// tails of its files as one entry of a zip archive, which is written into a
// directory of its own inside "ExDir" as "<event timestamp>.zip" and named under
// "filepath_postfile" for the HTTP flusher, which sends and then deletes it. Events
// no group contributes to pass unchanged, and no file is made for them. Read-only
// after Init, so processing threads share it.
#pragma once

#include <string>
#include <vector>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "jex/plugin/processor/JexArchive.h"
#include "jex/plugin/processor/exdata/ExdataFiles.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {

struct ParamTable;

class LogEvent;

class ProcessorExdata : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    const std::string& Name() const override { return sName; }
    // False, with a warning, when "ExDir" is missing, of the wrong type or cannot be
    // made (with missing parents), or a "Files" group is incomplete or mistyped.
    bool Init(const Json::Value& config) override;
    using Processor::Process;
    void Process(PipelineEventGroup& group) override;
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;

    // The archive's path, or "None" when no group contributed or the archive failed.
    std::string ZipFiles(const LogEvent& event) const;

    // The archives' writes, for tests; set before Init.
    void SetWriteFunction(JexArchive::WriteFunction write) { mWrite = std::move(write); }

    const std::string& GetExDir() const { return mExDir; }
    const std::vector<ExdataFiles>& GetFileGroups() const { return mFileGroups; }

private:
    std::string mExDir;
    std::vector<ExdataFiles> mFileGroups;
    JexArchive::WriteFunction mWrite;
};

} // namespace ferrow
