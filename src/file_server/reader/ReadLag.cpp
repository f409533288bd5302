/*
 * Debounces a lag condition with one timestamp, where 0 means unset.
 */
#include "file_server/reader/ReadLag.h"

namespace ferrow {

bool ReadLag::AlarmsAfter(int64_t now, int64_t behind, bool readSomething, int64_t alertThreshold, int64_t duration) {
    if (behind <= alertThreshold || !readSomething) {
        mSince = 0;
        return false;
    }
    if (mSince == 0) {
        mSince = now;
        return false;
    }
    // With duration 600, a lag first seen at 1000 alarms no earlier than 1600.
    if (now - mSince < duration) {
        return false;
    }
    mSince = now;
    return true;
}

} // namespace ferrow
