/*
 * Wraps dlopen, dlsym and dlclose around one owned handle, and on top of that resolves setns into
 * a process-wide function pointer. A load must succeed before symbols are looked up, and the
 * handle is closed by the next load or the destructor unless Release has given it away.
 */
#include "common/DynamicLibLoader.h"

#include <dlfcn.h>

#include "logger/Logger.h"

namespace ferrow {

SetnsFunc g_setns_func = nullptr;

namespace {
DynamicLibLoader* sGlibcLoader = nullptr;
} // namespace

DynamicLibLoader::~DynamicLibLoader() {
    CloseLib(mLibPtr);
}

bool DynamicLibLoader::LoadDynLib(const std::string& name,
                                  std::string& errorMsg,
                                  const std::string& dir,
                                  const std::string& suffix) {
    errorMsg.clear();
    // A second load must not leak the first library.
    CloseLib(mLibPtr);
    // On failure this stores null, so the destructor has nothing to close.
    mLibPtr = dlopen((dir + "lib" + name + ".so" + suffix).c_str(), RTLD_LAZY);
    if (mLibPtr != nullptr) {
        return true;
    }
    const char* err = dlerror();
    errorMsg = err == nullptr ? "" : err;
    return false;
}

void* DynamicLibLoader::LoadMethod(const std::string& name, std::string& errorMsg) {
    errorMsg.clear();
    // Drops any stale error text. A symbol may resolve to null, so only text that appears after
    // dlsym proves a failure.
    dlerror();
    void* addr = dlsym(mLibPtr, name.c_str());
    const char* err = dlerror();
    if (err != nullptr) {
        errorMsg = err;
    }
    return addr;
}

void* DynamicLibLoader::Release() {
    void* handle = mLibPtr;
    mLibPtr = nullptr;
    return handle;
}

void DynamicLibLoader::CloseLib(void* handle) {
    if (handle != nullptr) {
        dlclose(handle);
    }
}

std::string GetDlError() {
    const char* err = dlerror();
    return err == nullptr ? std::string() : std::string(err);
}

bool LoadGlibcSetns() {
    // The loader is set before the attempt, so after a failure later calls stop here and return
    // false without trying again.
    if (sGlibcLoader != nullptr) {
        return g_setns_func != nullptr;
    }
    LOG_INFO(sLogger, ("load glibc dynamic library", "begin"));
    sGlibcLoader = new DynamicLibLoader();
    std::string err;
    // Builds "libc.so.6"; with no slash in the name, the linker uses its own search path.
    if (!sGlibcLoader->LoadDynLib("c", err, "", ".6")) {
        LOG_ERROR(sLogger, ("load glibc dynamic library", "failed")("error", err));
        return false;
    }
    void* addr = sGlibcLoader->LoadMethod("setns", err);
    if (addr == nullptr) {
        LOG_ERROR(sLogger, ("load glibc method", "failed")("method", "setns")("error", err));
        return false;
    }
    g_setns_func = reinterpret_cast<SetnsFunc>(addr);
    LOG_INFO(sLogger, ("load glibc dynamic library", "success"));
    return true;
}

} // namespace ferrow
