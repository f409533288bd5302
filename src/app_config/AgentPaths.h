// Every directory and file name the agent derives for itself. Two layouts: the
// compatibility layout (`ferrow_mode`: files beside the executable and in the system
// configuration directory) and the standard one (five base directories from flags).
// Cached functions keep their first non-empty value for the life of the process.
#pragma once

#include <string>

namespace ferrow {

// The exit status of an agent that cannot create one of its base directories
// (EX_CANTCREAT of <sysexits.h>).
inline constexpr int kAgentDirUnusableStatus = 73;

// Start-up step before the logger exists: reads FERROW_MODE and, in the standard
// layout, resolves the five base-directory flags to absolute paths and creates them.
// A directory that cannot be created is named on standard error, with why, and ends
// the process with kAgentDirUnusableStatus.
void CreateAgentDirs();

std::string GetAgentConfDir();
std::string GetAgentLogDir();
std::string GetAgentRunDir();
// Created (with its parents) on the first call; the outcome is logged.
std::string GetAgentDataDir();
std::string GetAgentThirdPartyDir();
std::string GetAgentSendBufferDir();
std::string GetAgentHistoryCheckpointDir();
std::string GetAgentGoLogConfDir();
std::string GetAgentPrometheusAuthorizationPath();
std::string GetAgentGoCheckpointDir();
std::string GetExactlyOnceCheckpointDir();

std::string GetAgentConfigFile();
std::string GetAgentAppInfoFile();
std::string GetAgentDockerPathConfig();
std::string GetCheckPointFilePath();
std::string GetAdhocCheckpointDirPath();
std::string GetCrashStackFilePath();
std::string GetLocalEventDataFilePath();
std::string GetInotifyWatcherDirsDumpFileName();

std::string GetAgentLoggerName();
std::string GetAgentLogName();
std::string GetPluginLogName();
std::string GetVersionTag();
std::string GetMonitorInfoFileName();
std::string GetSendBufferFileNamePrefix();
std::string GetContinuousPipelineConfigDir();
std::string GetGoPluginCheckpoint();

// Joins with one "/" unless the left side is empty or a side already has it.
std::string JoinPath(const std::string& left, const std::string& right);

// Makes sure the agent's working directory exists; in the compatibility layout a
// newly created directory receives `content` as the configuration file (mode 0600).
bool CreateDirAndCheckWritable(const std::string& content, std::string& errMsg, const std::string& dir);

// Forgets every cached path, so a test can switch layouts within one process.
void ResetAgentPathCachesForTest();

} // namespace ferrow
