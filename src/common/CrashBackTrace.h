// Leaves a record of a crash: a SIGSEGV/SIGABRT handler writes the signal number, the
// addresses of the call stack and the lines of the module map that hold them to the
// back-trace file and ends the process with status 10; the next start reads the record
// back, with the procedure names looked up in the modules' symbol tables. The handler
// only makes async-signal-safe calls, so a crash inside the allocator is recorded too,
// and an alarm ends the process should it still get stuck. The agent's start-up passes
// GetCrashStackFilePath().
#pragma once

#include <string>

namespace ferrow {

// Keeps the previous crash record (read and removed first), opens `path` for the next
// one and installs the handler, on an alternate stack for the calling thread so that
// an overflow of that thread's stack is recorded too. Logs and installs nothing when
// the file cannot be opened.
void InitCrashBackTrace(const std::string& path);

// The previous crash record (at most 10240 bytes read), read and removed once; empty
// when there is none. Frames are given as "0x<address>: " followed by " (<name>+0x<offset>)"
// when the module that held them is still the same file, then the module map. After
// InitCrashBackTrace it is the record that call set aside.
std::string GetCrashBackTrace(const std::string& path);

// The signal handler; does not return.
void CrashBackTraceHandler(int signum);

} // namespace ferrow
