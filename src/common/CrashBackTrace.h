// Leaves a record of a crash: a SIGSEGV/SIGABRT handler writes the signal number and
// the call stack to the back-trace file and ends the process with status 10; the next
// start reads the record back. The agent's start-up passes GetCrashStackFilePath().
#pragma once

#include <string>

namespace ferrow {

// Keeps the previous crash record (read and removed first), opens `path` for the next
// one and installs the handler. Logs and installs nothing when the file cannot be opened.
void InitCrashBackTrace(const std::string& path);

// The previous crash record (at most 10240 bytes), read and removed once; empty when
// there is none. After InitCrashBackTrace it is the record that call set aside.
std::string GetCrashBackTrace(const std::string& path);

// The signal handler; does not return.
void CrashBackTraceHandler(int signum);

} // namespace ferrow
