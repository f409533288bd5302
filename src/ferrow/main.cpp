#include <gflags/gflags.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "application/BuildInfo.h"
#include "ferrow/StartUp.h"

int main(int argc, char** argv) {
    gflags::SetUsageMessage("A resident log and metric collection agent.\nUsage: ./quenlo [OPTION]");
    gflags::SetVersionString(std::string(QUENLO_VERSION) + " " + QUENLO_EDITION);
    if (argc != 0) {
        // The flag library reorders the pointers; the strings stay where they are.
        const std::vector<char*> arguments(argv, argv + argc);
        gflags::ParseCommandLineFlags(&argc, &argv, true);
        ferrow::HideSecretArguments(arguments);
    }
    // Before any thread exists; the logger does not exist yet either, so nothing is said.
    if (!ferrow::SetAllocatorReleaseRate()) {
        std::exit(3);
    }
    ferrow::RunAgent();
    return 0;
}
