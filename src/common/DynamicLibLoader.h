// Owns one library opened with the run-time linker and resolves its symbols. Used by
// the plug-in host glue, the dynamic processor registry and the eBPF source manager.
// Failures come back as text; nothing is logged here.
#pragma once

#include <string>

namespace ferrow {

class DynamicLibLoader {
public:
    DynamicLibLoader() = default;
    ~DynamicLibLoader();
    DynamicLibLoader(const DynamicLibLoader&) = delete;
    DynamicLibLoader& operator=(const DynamicLibLoader&) = delete;

    // Opens dir + "lib" + name + ".so" + suffix (dir ends with "/" or is empty). A library
    // held from an earlier load is closed first. On failure `errorMsg` holds the linker's text.
    bool LoadDynLib(const std::string& name, std::string& errorMsg, const std::string& dir = "",
                    const std::string& suffix = "");
    // A non-empty `errorMsg` means the symbol is missing, whatever the address.
    void* LoadMethod(const std::string& name, std::string& errorMsg);
    // Hands the handle to the caller, who closes it with CloseLib.
    void* Release();
    static void CloseLib(void* handle);

private:
    void* mLibPtr = nullptr;
};

// The pending dlerror text, or empty.
std::string GetDlError();

// Resolves setns from libc.so.6 once; the result of the first attempt is kept.
bool LoadGlibcSetns();
using SetnsFunc = int (*)(int, int);
extern SetnsFunc g_setns_func;

} // namespace ferrow
