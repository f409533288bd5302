// The start-up of the agent process: the steps that must hold before any worker
// thread exists (allocator release rate, directories, logger, signal disposition,
// forced settings, process limits), then Application's Init and Start. `main` runs
// them; tests run the steps one by one.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "ferrow/ResourceLimits.h"

namespace ferrow {

// Sets TCMALLOC_RELEASE_RATE to "10.0", replacing an inherited value, and applies the
// rate to the allocator already running. False when the environment refuses it.
bool SetAllocatorReleaseRate();

// One handler for SIGTERM and SIGINT that only raises Application's exit flag.
// Creates the Application first, so the handler never constructs it. False (logged)
// when a handler cannot be installed.
bool InstallSignalHandlers();

// Settings the agent always runs with, whatever the command line said; in the
// compatibility layout also the paths beside the executable. A flag whose owner is
// not linked into this executable is skipped.
void ApplyForcedFlags();

// The values ApplyForcedFlags sets: always, and in the compatibility layout.
struct ForcedFlag {
    const char* name;
    const char* value;
};
std::span<const ForcedFlag> AlwaysForcedFlags();
std::span<const ForcedFlag> CompatibilityLayoutFlags();

// The first lines on the console, once the configuration is loaded: the version, the
// log file, and where the agent reads its configuration and pipelines.
void AnnounceStart(std::ostream& out);

// Sets a flag through the registry; false when no flag of that name is registered or
// the value does not fit its type.
bool SetFlagIfRegistered(const char* name, const char* value);

// Core dumps off unless `quenlo_disable_core` is false (then 1 GiB).
void SetCoreDumpLimit(ResourceLimitAccess& limits);

// The open-file limit from `max_open_files_limit`; when the system refuses, that flag
// and `max_reader_open_files` follow the limit in force (SetOpenFileLimit).
void ApplyOpenFileLimit(ResourceLimitAccess& limits);

// Overwrites with '*', in the process's own argument strings, the values that the
// command line gave to secret flags (the log-service access key), so that other local
// users cannot read them in /proc/<pid>/cmdline; the flag library has its copy by then.
// `arguments` are the argument pointers as main received them, before the flag library
// reordered them; parsing stops at "--" as the flag library's does. Returns the names
// of the flags whose values were hidden, also kept for WarnAboutHiddenSecretArguments.
std::vector<std::string> HideSecretArguments(const std::vector<char*>& arguments);

// A WARNING per flag that HideSecretArguments hid (never the value): its value was
// visible to local users until then. Once the logger exists.
void WarnAboutHiddenSecretArguments();

// The whole sequence; ends only with the process. A logger that cannot be set up at
// all ends it with exit code 4, a signal handler that cannot be installed with 5.
[[noreturn]] void RunAgent();

} // namespace ferrow
