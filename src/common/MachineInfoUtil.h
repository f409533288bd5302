// Facts about the machine the agent runs on: host name, user, operating system and
// kernel, IPv4 addresses of the host and its interfaces, process ids. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

namespace ferrow {

std::string GetHostName();
std::string GetUsername();
// sysname; release; version; machine — empty when uname fails.
std::string GetOsDetail();
// The release text and its first four numbers folded as a*10^9 + b*10^6 + c*10^3 + d
// (fewer numbers give a smaller scale).
bool GetKernelInfo(std::string& release, int64_t& version);

// The resolved host-name address unless empty or loopback; else the named interface,
// or eth0 and then bond0 when no name is given.
std::string GetHostIp(const std::string& intf = "");
std::string GetHostIpByHostName();
std::string GetHostIpByInterface(const std::string& intf);
uint32_t GetHostIpValueByInterface(const std::string& intf);
// Dotted IPv4 addresses of the local interfaces, loopback excluded.
std::unordered_set<std::string> GetInterfaceIps();
std::string GetAnyAvailableIP();

// False for an empty text and for anything the classic numbers-and-dots parser takes
// as an IPv4 address ("10", "1.2.3", "0x7f.1").
bool IsValidHostname(const char* hostname);

// Process ids found as directories under /proc.
void GetAllPids(std::unordered_set<int32_t>& pids);
std::string GetTestCaseId();

// Pure parts of the above, exposed for their callers and tests.
int64_t ParseKernelVersion(const std::string& release);

} // namespace ferrow
