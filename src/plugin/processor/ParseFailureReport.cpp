/*
 * Turns one group's count of abandoned regex matches into a single report, however large the
 * count.
 */
#include "plugin/processor/ParseFailureReport.h"

#include "common/RegexUtil.h"
#include "logger/Logger.h"

namespace ferrow {

void ReportRegexGiveUps(const CollectionPipelineContext& context,
                        const std::string& plugin,
                        const CounterPtr& counter,
                        uint64_t count,
                        const char* outcome) {
    if (count == 0) {
        return;
    }
    AddCounter(counter, count);
    const std::string text = RegexGiveUpText(count, outcome);
    // The budget limits only the log line; the counter above and the alarm below go ahead whenever
    // count is not zero.
    if (context.GetAlarm().IsLowLevelAlarmValid()) {
        LOG_WARNING(context.GetLogger(),
                    ("regex match gave up", count)("action", outcome)("module", plugin)(
                        "config", context.GetConfigName()));
    }
    SendPipelineAlarm(context, REGEX_MATCH_ALARM, text + ", module: " + plugin + ", config: " + context.GetConfigName());
}

} // namespace ferrow
