// Whether a user other than the agent's own (or root) may change a file or directory
// that decides what the agent does with its rights: its configuration, its pipelines,
// its buffer. Such a path is refused, not read.
#pragma once

#include <sys/stat.h>

#include <string>

namespace ferrow {

// True when `st` is owned by a user other than the effective one and root, or may be
// written by its group or by others; `why` then says so with the mode and the owner
// ("mode 0777, owner nobody (uid 65534): writable by others").
bool IsForeignWritable(const struct stat& st, std::string& why);

// The same for `path` (links followed), unless it is on a read-only mount, which no one
// may write whatever the modes say. False, with `why` empty, when it cannot be looked at.
bool IsForeignWritablePath(const std::string& path, std::string& why);

} // namespace ferrow
