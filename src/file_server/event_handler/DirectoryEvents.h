// What the directory handlers share about the paths their events name.
#pragma once

#include <sys/stat.h>

#include <string>

namespace ferrow {

// Logs and raises UNEXPECTED_FILE_TYPE_MODE_ALARM for a created or moved-in path that
// is neither a regular file nor a directory (a FIFO, a socket, a device).
void ReportUnexpectedFileType(const std::string& path, mode_t mode);

} // namespace ferrow
