// The test's own hold on the scripted eBPF driver: opens the library by path, so that it
// stays loaded (and its call log readable) while the agent's manager loads and closes
// it, and hands out the driver's control.
#pragma once

#include <dlfcn.h>

#include <fstream>
#include <string>

#include "test/support/ebpf_driver/ScriptedDriverControl.h"

namespace ferrow::test {

// True when a line of /proc/self/maps mentions `text`: whether a library is mapped now.
inline bool MapsMention(const std::string& text) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class ScriptedDriver {
public:
    explicit ScriptedDriver(const std::string& path) {
        mHandle = dlopen(path.c_str(), RTLD_NOW);
        if (mHandle == nullptr) {
            const char* error = dlerror();
            mError = error == nullptr ? "" : error;
            return;
        }
        auto control = reinterpret_cast<ScriptedDriverControl* (*)()>(dlsym(mHandle, "quenlo_scripted_driver_control"));
        mControl = control == nullptr ? nullptr : control();
    }
    ~ScriptedDriver() {
        if (mHandle != nullptr) {
            dlclose(mHandle);
        }
    }
    ScriptedDriver(const ScriptedDriver&) = delete;
    ScriptedDriver& operator=(const ScriptedDriver&) = delete;

    // Null when the library or its control symbol could not be found (see Error()).
    ScriptedDriverControl* operator->() const { return mControl; }
    ScriptedDriverControl* Control() const { return mControl; }
    const std::string& Error() const { return mError; }
    // The address of one of the library's symbols, or null.
    void* Symbol(const char* name) const { return mHandle == nullptr ? nullptr : dlsym(mHandle, name); }

private:
    void* mHandle = nullptr;
    ScriptedDriverControl* mControl = nullptr;
    std::string mError;
};

} // namespace ferrow::test
