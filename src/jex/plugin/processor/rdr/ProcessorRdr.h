// "processor_rdr": finds crash-record summaries ("system exception core [...], reason
// [...:...], time [...][...], sysreboot [...], bootup_keypoint [...]") in log and raw
// events and replaces the group's events by one log event per record with its fields,
// "__type__" "rdr" and, under "filepath_postfile", the zip archive of the record's
// directory below "RdrPath" ("None" when there is none), which the pipeline's only
// flusher, "flusher_jex_http", uploads and then deletes. Archives go into directories
// of their own in the agent data directory's "rdr/" area.
#pragma once

#include <boost/regex_fwd.hpp>

#include <memory>
#include <string>

#include "collection_pipeline/plugin/interface/Processor.h"
#include "common/WallClock.h"
#include "jex/plugin/processor/JexArchive.h"
#include "models/PipelineEventGroup.h"

namespace ferrow {

struct ParamTable;

// One configuration per process may run it: the first to initialise holds the guard,
// and instances of the same configuration (its replacements) share it until the last
// of them goes. Read-only after Init, so processing threads share it; archiving runs
// on the processing thread, including a wait of up to three seconds for a record's
// head file.
class ProcessorRdr : public Processor {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    ProcessorRdr();
    // Leaves the guard when this is the last instance holding it.
    ~ProcessorRdr() override;

    const std::string& Name() const override { return sName; }
    // False, with the reason logged, for a second configuration, a pipeline whose
    // flushers are not exactly one "flusher_jex_http", or a missing or empty
    // "RdrPath" (also alarmed). The first success of the process removes the archives
    // an earlier run left in the area.
    bool Init(const Json::Value& config) override;
    using Processor::Process;
    void Process(PipelineEventGroup& group) override;
    bool IsSupportedEvent(const PipelineEventPtr& event) const override;

    // Seams, set before Init: the time stamped on the events and the head-file wait's
    // sleep (empty: the system clock, a real sleep), and the archive's writes.
    void SetClock(WallClock clock, Sleeper sleeper);
    void SetWriteFunction(JexArchive::WriteFunction write) { mWrite = std::move(write); }

    // The archive area: the agent data directory's "rdr/".
    static std::string AreaDir();
    // Lets the next Init clean the area again, as the first of a process does.
    static void ResetCleanUpForTest();

private:
    void ProcessEvent(const PipelineEventPtr& event, EventsContainer& newEvents, PipelineEventGroup& group) const;
    // The archive of the record directory named `timeText`, or "None".
    std::string ZipRdrDir(const std::string& timeText) const;
    // Adds every regular file below `dir`; false when an entry could not be written.
    bool AddDirToZip(JexArchive& archive, const std::string& dir) const;

    std::shared_ptr<const boost::regex> mExceptionRegex;
    std::string mRdrPath;
    WallClock mClock = &SystemClockNow;
    Sleeper mSleeper = &RealSleep;
    JexArchive::WriteFunction mWrite;
    bool mHoldsGuard = false;
};

} // namespace ferrow
