// Filling the framework's plug-in registry: the built-in plug-ins, whose classes sit
// above the framework that knows plug-ins only through their interfaces, and the
// processors of the libraries named in the agent configuration. The start-up calls
// LoadPlugins once, before any pipeline is built.
#pragma once

#include <memory>
#include <set>
#include <string>

namespace ferrow {

class DynamicLibLoader;
class PluginCreator;
class PluginRegistry;

// The built-in plug-ins, then the libraries of AppConfig::GetDynamicPlugins.
void LoadPlugins(PluginRegistry& registry);
void LoadStaticPlugins(PluginRegistry& registry);
// Each name's "lib" + name + ".so" in the "plugins" directory beside the executable,
// in set order; a name that fails is logged and skipped.
void LoadDynamicPlugins(PluginRegistry& registry, const std::set<std::string>& plugins);
// The creator of an opened library whose interface is usable (taking the library
// from `loader`), or null, logged, leaving the library with the loader.
std::unique_ptr<PluginCreator> LoadProcessorPlugin(DynamicLibLoader& loader, const std::string& pluginName);

} // namespace ferrow
