// The configuration reference (docs/configuration.md): every key of a pipeline
// configuration and of each plug-in type the registry holds, with its type, default,
// whether it is required and its meaning, rendered from the key tables the agent checks
// configurations with, so that the document cannot drift from the code. Printed by
// `quenlo_config_reference`; a test compares the document with it.
#pragma once

#include <string>

namespace ferrow {

class PluginRegistry;

// The document as Markdown, for the plug-ins registered in `registry`.
std::string RenderConfigReference(const PluginRegistry& registry);

} // namespace ferrow
