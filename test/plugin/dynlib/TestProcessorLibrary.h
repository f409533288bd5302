// Reaching the test processor libraries of "plugins" beside the test executable from a
// test: whether one is mapped now, and its probe while it is.
#pragma once

#include <dlfcn.h>

#include <string>

#include "common/FileSystemUtil.h"
#include "test/plugin/dynlib/TestProcessorProbe.h"

namespace ferrow::test {

inline std::string TestPluginDir() {
    return GetProcessExecutionDir() + "plugins/";
}

// Whether the library is mapped now; leaves its reference count as it was.
inline bool IsLibraryLoaded(const std::string& name) {
    void* handle = dlopen((TestPluginDir() + "lib" + name + ".so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

// The probe of a mapped library, valid while it stays mapped; null when it is not.
inline quenlo_test_probe_t* LibraryProbe(const std::string& name) {
    void* handle = dlopen((TestPluginDir() + "lib" + name + ".so").c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return nullptr;
    }
    auto probe = reinterpret_cast<quenlo_test_probe_fn>(dlsym(handle, "quenlo_test_probe"));
    dlclose(handle);
    return probe == nullptr ? nullptr : probe();
}

} // namespace ferrow::test
