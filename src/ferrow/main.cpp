#include <gflags/gflags.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "application/BuildInfo.h"
#include "ferrow/FlagHelp.h"
#include "ferrow/StartUp.h"

int main(int argc, char** argv) {
    gflags::SetUsageMessage("A resident log and metric collection agent.\nUsage: ./quenlo [OPTION]");
    gflags::SetVersionString(std::string(QUENLO_VERSION) + " " + QUENLO_EDITION);
    if (argc != 0) {
        // The flag library reorders the pointers; the strings stay where they are.
        const std::vector<char*> arguments(argv, argv + argc);
        gflags::ParseCommandLineNonHelpFlags(&argc, &argv, true);
        ferrow::HideSecretFlagValuesFromListings();
        // Help is an answer, not a failure: it ends the process with 0.
        switch (ferrow::RequestedHelp()) {
            case ferrow::HelpRequest::kAgent:
                std::cout << gflags::ProgramUsage() << "\n";
                ferrow::WriteAgentHelp(std::cout);
                std::exit(0);
            case ferrow::HelpRequest::kFull:
                gflags::ShowUsageWithFlags(argv[0]);
                std::exit(0);
            case ferrow::HelpRequest::kNone:
                break;
        }
        // The flag library's other answers (--version, --helpon, --helpxml...).
        gflags::HandleCommandLineHelpFlags();
        ferrow::HideSecretArguments(arguments);
    }
    // Before any thread exists; the logger does not exist yet either, so nothing is said.
    if (!ferrow::SetAllocatorReleaseRate()) {
        std::exit(3);
    }
    ferrow::RunAgent();
    return 0;
}
