// Sets the process's umask for the lifetime of the object and restores the one before,
// so a test can create files as an agent started under another umask would.
#pragma once

#include <sys/stat.h>

namespace ferrow::test {

class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : mSaved(::umask(mask)) {}
    ~ScopedUmask() { ::umask(mSaved); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t mSaved;
};

} // namespace ferrow::test
