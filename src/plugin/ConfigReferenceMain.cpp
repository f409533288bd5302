// quenlo_config_reference: prints docs/configuration.md, the reference of every key of
// a pipeline configuration, from the built-in plug-ins' key tables.
#include <iostream>

#include "collection_pipeline/plugin/PluginRegistry.h"
#include "plugin/ConfigReference.h"
#include "plugin/PluginRegistryLoader.h"

int main() {
    ferrow::PluginRegistry* registry = ferrow::PluginRegistry::GetInstance();
    LoadStaticPlugins(*registry);
    std::cout << ferrow::RenderConfigReference(*registry);
    return std::cout.good() ? 0 : 1;
}
