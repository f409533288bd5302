#include "plugin/processor/inner/LineSplitting.h"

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

const char* CheckSplittableEvent(const LogEvent& event, StringView sourceKey) {
    if (event.Size() != 1) {
        return "log event fields cnt does not equal to 1";
    }
    if (!event.HasContent(sourceKey)) {
        return "log event does not have content key";
    }
    return nullptr;
}

} // namespace ferrow
