// The creators of the built-in plug-ins: a default-constructed T, registered under
// T::sName with the key table T::sParams, in a new instance of its category. One
// instantiation per built-in class.
#pragma once

#include <memory>

#include "collection_pipeline/plugin/creator/PluginCreator.h"
#include "collection_pipeline/plugin/instance/FlusherInstance.h"
#include "collection_pipeline/plugin/instance/InputInstance.h"
#include "collection_pipeline/plugin/instance/ProcessorInstance.h"

namespace ferrow {

template <typename Instance, typename T>
class StaticPluginCreator : public PluginCreator {
public:
    const char* Name() override { return T::sName.c_str(); }
    bool IsDynamic() override { return false; }
    // A class without a table (a test's stand-in) has no known keys.
    const ParamTable* Params() override {
        if constexpr (requires { T::sParams; }) {
            return &T::sParams;
        } else {
            return nullptr;
        }
    }
    std::unique_ptr<PluginInstance> Create(const PluginInstance::PluginMeta& meta) override {
        return std::make_unique<Instance>(std::make_unique<T>(), meta);
    }
};

template <typename T>
using StaticInputCreator = StaticPluginCreator<InputInstance, T>;
template <typename T>
using StaticProcessorCreator = StaticPluginCreator<ProcessorInstance, T>;
template <typename T>
using StaticFlusherCreator = StaticPluginCreator<FlusherInstance, T>;

} // namespace ferrow
