/*
 * Picks out the events that the splitting processors can cut and reports the others, both to the
 * agent's log and as a pipeline alarm. An entry that fails a check is put into the output before
 * the report, so it stays in the group uncut.
 */
#include "plugin/processor/inner/LineSplitting.h"

#include "collection_pipeline/plugin/interface/Processor.h"
#include "logger/Logger.h"
#include "plugin/processor/ParseFailureReport.h"

namespace ferrow {

void ReportUnexpectedEvent(const CollectionPipelineContext& context,
                           const std::string& processor,
                           const std::string& error) {
    LOG_ERROR(context.GetLogger(),
              ("unexpected error", error)("processor", processor)("config", context.GetConfigName()));
    SendPipelineAlarm(context,
                      SPLIT_LOG_FAIL_ALARM,
                      "unexpected error: " + error + ".\tprocessor: " + processor
                          + "\tconfig: " + context.GetConfigName());
}

const LogEvent* TakeSplittableEvent(const Processor& processor,
                                    PipelineEventPtr& entry,
                                    const std::string& sourceKey,
                                    EventsContainer& out) {
    if (!processor.IsSupportedEvent(entry)) {
        out.push_back(std::move(entry));
        return nullptr;
    }
    const LogEvent& event = entry.Cast<LogEvent>();
    const char* error = nullptr;
    if (event.Size() != 1) {
        error = "log event fields cnt does not equal to 1";
    } else if (!event.HasContent(sourceKey)) {
        error = "log event does not have content key";
    } else {
        // The entry still owns this event, so the caller must keep the entry alive and
        // unmoved-from while it uses the pointer or views of the content.
        return &event;
    }
    out.push_back(std::move(entry));
    ReportUnexpectedEvent(processor.GetContext(), processor.Name(), error);
    return nullptr;
}

} // namespace ferrow
