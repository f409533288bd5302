// Identifiers for instances, hosts and configurations.
#pragma once

#include <string>

namespace ferrow {

// A time-based (version 1) UUID: 36 upper-case hexadecimal characters with four dashes.
std::string CalculateRandomUUID();

} // namespace ferrow
