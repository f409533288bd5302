// "flusher_blackhole": drops every group it is sent, yet pushes one empty item per
// group into its own sender queue, which the sending thread removes unsent. So a
// pipeline without a destination still feels its sender queue's back-pressure.
#pragma once

#include <string>

#include "collection_pipeline/plugin/interface/Flusher.h"

namespace ferrow {

struct ParamTable;

class FlusherBlackHole : public Flusher {
public:
    static const std::string sName;
    static const ParamTable sParams; // none: it reads no key

    const std::string& Name() const override { return sName; }
    // Creates the sender queue; the configuration is not read. Always true.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    // The push result of the group's empty item.
    bool Send(PipelineEventGroup&& group) override;
    bool Flush(size_t) override { return true; }
    bool FlushAll() override { return true; }
};

} // namespace ferrow
