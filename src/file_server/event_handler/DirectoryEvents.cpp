/*
 * Reports a path of an unsupported file type twice, as a log line and as an alarm whose text gives
 * the mode in decimal: a FIFO with permissions 0644 shows as 4516.
 */
#include "file_server/event_handler/DirectoryEvents.h"

#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

void ReportUnexpectedFileType(const std::string& path, mode_t mode) {
    LOG_INFO(sLogger, ("path is not file or directory, ignore it", path)("stat mode", static_cast<int64_t>(mode)));
    AlarmManager::GetInstance()->SendAlarm(UNEXPECTED_FILE_TYPE_MODE_ALARM,
                                           "found unexpected type mode: " + std::to_string(mode)
                                               + ", file path: " + path);
}

} // namespace ferrow
