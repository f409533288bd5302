/*
 * Formats a time-based UUID from libuuid as upper-case text.
 */
#include "common/UUIDUtil.h"

#include <uuid/uuid.h>

#include <cstdio>

namespace ferrow {

std::string CalculateRandomUUID() {
    uuid_t id;
    uuid_generate_time(id);
    // 32 digits and 4 dashes, plus the terminator that snprintf writes and the returned string
    // leaves out.
    char buf[37];
    snprintf(buf,
             sizeof(buf),
             "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
             id[0], id[1], id[2], id[3], id[4], id[5], id[6], id[7], id[8], id[9], id[10], id[11], id[12], id[13],
             id[14], id[15]);
    return std::string(buf, 36);
}

} // namespace ferrow
