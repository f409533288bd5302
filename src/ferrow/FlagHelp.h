// The agent's answer to --help: its own flags, not the flag library's, grouped by the
// part of the agent that defines them, each with a one-line description and the value
// it has at start-up when the command line does not set it. main asks it after parsing
// the command line, before anything else runs.
#pragma once

#include <iosfwd>
#include <string>

namespace ferrow {

enum class HelpRequest {
    kNone,
    kAgent, // --help or --helpshort: the agent's flags
    kFull, // --helpfull: the flag library's listing of every flag, its own included
};

// What the parsed command line asks for.
HelpRequest RequestedHelp();

// When the command line asks for a listing of flags (ours or the flag library's), puts
// "<redacted>" in place of every secret flag's value first, so that no listing prints
// one; true then. Only before a listing that ends the process.
bool HideSecretFlagValuesFromListings();

// The listing of --help, after the usage text.
void WriteAgentHelp(std::ostream& out);

// The title of the part of the agent that a flag belongs to, from the file that defines
// it (its source path as the flag library records it); empty for the flag library's
// own flags and any file outside the agent's sources.
std::string FlagGroupOf(const std::string& name, const std::string& file);

} // namespace ferrow
