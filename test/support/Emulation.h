// Whether the tests run under the user-mode emulator of a cross build (the arm64 build
// on an x86_64 machine), and the emulator's command. The emulator forwards most system
// calls to the host's kernel, not all: a test that needs one it does not forward skips
// that part with QUENLO_SKIP_UNDER_EMULATION, on an emulated run only.
#pragma once

#include <vector>

namespace ferrow::test {

// The emulator and its arguments, to be followed by the program; empty on a native build.
const std::vector<const char*>& EmulatorCommand();

inline bool UnderEmulation() {
    return !EmulatorCommand().empty();
}

} // namespace ferrow::test

// GTEST_SKIP with the reason, on an emulated run only.
#define QUENLO_SKIP_UNDER_EMULATION(reason) \
    if (!::ferrow::test::UnderEmulation()) { \
    } else \
        GTEST_SKIP() << "not under user-mode emulation: " << (reason)
