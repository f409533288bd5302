// The caller's file and line, for log lines a helper writes on its caller's behalf.
// std::source_location where the standard library has it; with a library that lacks
// it for the compiler in use (libstdc++ under clang before 15, as in the fuzzing
// build) the compiler's builtins give the same two answers.
#pragma once

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#else
#include <cstdint>
#endif

namespace ferrow {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
public:
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE()) noexcept {
        SourceLocation location;
        location.mFile = file;
        location.mLine = line;
        return location;
    }

    constexpr const char* file_name() const noexcept { return mFile; }
    constexpr std::uint_least32_t line() const noexcept { return mLine; }

private:
    const char* mFile = "";
    std::uint_least32_t mLine = 0;
};
#endif

} // namespace ferrow
