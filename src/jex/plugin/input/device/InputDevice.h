// "input_device": collects from one character device through the device input runner.
// Init registers the device (refused when another input has it enabled), Start enables
// it with the pipeline's process queue and starts the runner, Stop disables it.
#pragma once

#include <string>

#include "collection_pipeline/plugin/interface/Input.h"

namespace ferrow {

struct ParamTable;

class InputDevice : public Input {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    const std::string& Name() const override { return sName; }
    // "FilePaths": the device path as one string. A value of another type is reported
    // and fails; a missing one leaves the path empty, which the runner refuses.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    bool Start() override;
    bool Stop(bool isPipelineRemoving) override;
    bool SupportAck() const override { return true; }

    std::string mFilePath;
};

} // namespace ferrow
