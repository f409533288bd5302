// Warnings about what the agent refused of a target's scrapes: a scrape over a limit,
// lines that are no sound exposition. At most one line a minute for each target and
// cause, counting what was refused since the line before, so that thousands of targets
// failing every scrape cost a few lines, not one a scrape. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace ferrow::prom {

// `key` names the cause and leads the line with `value`; `count` (scrapes or lines, as
// `countName` says) adds to the total of the next line for this target and cause.
void ReportScrapeRefusal(const std::string& target,
                         const char* key,
                         const std::string& value,
                         uint64_t count,
                         const char* countName);

} // namespace ferrow::prom
