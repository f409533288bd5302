// Long cases: labelled "long" by quenlo_test(... LONG <filter>) and run once in CI,
// in the plain build of the long run (QUENLO_CI_LONG=1). Elsewhere they skip with the
// reason: under a sanitizer or the emulator they would outlast any time-out.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "test/support/Emulation.h"

namespace ferrow::test {

inline bool LongRun() {
    const char* value = std::getenv("QUENLO_CI_LONG");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

inline constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

} // namespace ferrow::test

// GTEST_SKIP unless this is the plain, native build's long run.
#define QUENLO_LONG_CASE() \
    if (::ferrow::test::LongRun() && !::ferrow::test::kSanitizedBuild && !::ferrow::test::UnderEmulation()) { \
    } else \
        GTEST_SKIP() << "a long case: runs in a plain native build with QUENLO_CI_LONG=1"
