// Sets the process's local time zone (the TZ variable, e.g. "UTC0" or "CST-8") for the
// lifetime of the object and restores the previous one, so a test can run a table
// under several zones. Not for use while other threads read the local time.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace ferrow::test {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* previous = getenv("TZ")) {
            mPrevious = previous;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (mPrevious) {
            setenv("TZ", mPrevious->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> mPrevious;
};

// The zones the time tables run under, with their offsets east of UTC.
struct TestZone {
    const char* tz;
    int offsetSeconds;
};
inline constexpr TestZone kTestZones[] = {{"UTC0", 0}, {"CST-8", 8 * 3600}};

} // namespace ferrow::test
