// Makes plug-ins of one type, each wrapped in a new instance of the creator's category.
// The registry owns every creator and registers it under Name().
#pragma once

#include <memory>

#include "collection_pipeline/plugin/instance/PluginInstance.h"

namespace ferrow {

struct ParamTable;

class PluginCreator {
public:
    virtual ~PluginCreator() = default;
    // The type name, NUL-terminated; a creator that reports none is refused.
    virtual const char* Name() = 0;
    // False for the built-in plug-ins, true for processors loaded from a library.
    virtual bool IsDynamic() = 0;
    // The keys the type reads from its configuration; null when they cannot be known
    // (a library's processor), so that no key of it is called unknown.
    virtual const ParamTable* Params() { return nullptr; }
    // A fresh plug-in, owned by the returned instance, which holds `meta`.
    virtual std::unique_ptr<PluginInstance> Create(const PluginInstance::PluginMeta& meta) = 0;
};

} // namespace ferrow
