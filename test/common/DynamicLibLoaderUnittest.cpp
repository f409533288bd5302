/*
 * Exercises loading a shared library by its short name, resolving functions in it and passing on
 * ownership of its handle. A loader closes what it holds when it is destroyed or loads again,
 * unless Release() has handed the handle to the caller, who then closes it with CloseLib(). The
 * tests use a small library built under the binary directory.
 */
#include "common/DynamicLibLoader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace ferrow {

namespace {
std::string TestLibDir() {
    return std::string(QUENLO_BINARY_DIR) + "/test/common/dynlib/";
}
} // namespace

TEST(DynamicLibLoaderTest, LoadResolveAndRelease) {
    DynamicLibLoader loader;
    std::string err;
    ASSERT_FALSE(loader.LoadDynLib("quenlo_no_such_lib", err, TestLibDir()));
    EXPECT_NE(std::string::npos, err.find("libquenlo_no_such_lib.so")) << err;

    ASSERT_TRUE(loader.LoadDynLib("quenlo_testlib", err, TestLibDir())) << err;
    // The failed load above left text in err, so a successful load has to clear it.
    EXPECT_TRUE(err.empty());

    // An error left pending from an earlier call does not leak into a later success.
    dlsym(RTLD_DEFAULT, "quenlo_definitely_missing_symbol");
    void* fn = loader.LoadMethod("quenlo_test_answer", err);
    ASSERT_NE(nullptr, fn);
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(42, reinterpret_cast<int (*)()>(fn)());

    EXPECT_EQ(nullptr, loader.LoadMethod("quenlo_missing", err));
    EXPECT_FALSE(err.empty());

    void* handle = loader.Release();
    ASSERT_NE(nullptr, handle);
    // The first Release() emptied the loader, so nothing is left to hand out or to close twice.
    EXPECT_EQ(nullptr, loader.Release());
    DynamicLibLoader::CloseLib(handle);
    DynamicLibLoader::CloseLib(nullptr);
}

TEST(DynamicLibLoaderTest, ReleasedLibraryOutlivesTheLoader) {
    void* handle = nullptr;
    {
        DynamicLibLoader loader;
        std::string err;
        ASSERT_TRUE(loader.LoadDynLib("quenlo_testlib", err, TestLibDir())) << err;
        handle = loader.Release();
    }
    void* fn = dlsym(handle, "quenlo_test_answer");
    ASSERT_NE(nullptr, fn);
    EXPECT_EQ(42, reinterpret_cast<int (*)()>(fn)());
    DynamicLibLoader::CloseLib(handle);
}

TEST(DynamicLibLoaderTest, SecondLoadReleasesTheFirst) {
    std::string err;
    DynamicLibLoader loader;
    ASSERT_TRUE(loader.LoadDynLib("quenlo_testlib", err, TestLibDir())) << err;
    ASSERT_TRUE(loader.LoadDynLib("quenlo_testlib", err, TestLibDir())) << err;
    // The destructor is run by hand so its effect can be checked here. The placement new then
    // gives the automatic destructor at the end of the scope a live object.
    loader.~DynamicLibLoader();
    new (&loader) DynamicLibLoader();
    // Both references are gone: the library is no longer mapped.
    std::string path = TestLibDir() + "libquenlo_testlib.so";
    // RTLD_NOLOAD returns a handle only if the library is already mapped, so one reference left
    // open would show here.
    EXPECT_EQ(nullptr, dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD));
}

TEST(DynamicLibLoaderTest, GlibcSetnsResolvedOnce) {
    EXPECT_TRUE(LoadGlibcSetns());
    EXPECT_NE(nullptr, g_setns_func);
    EXPECT_TRUE(LoadGlibcSetns());
}

} // namespace ferrow
