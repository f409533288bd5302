// The eBPF inputs' options and the eBPF driver settings. The four eBPF inputs turn
// their "ProbeConfig" into an option record here, from their Init, and hand the record
// to the eBPF server when they start; the server loads the driver settings from the
// fifteen "ebpf_" flags once, in its Init. Problems are reported as configuration
// warnings and alarms of the calling pipeline; nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ebpf/driver/DriverInterface.h"
#include "ebpf/driver/SecurityOption.h"

namespace Json {
class Value;
}

namespace ferrow {

class CollectionPipelineContext;

namespace ebpf {

enum class SecurityProbeType : int32_t {
    PROCESS = 0,
    FILE = 1,
    NETWORK = 2,
};

// Kernel hook names per probe kind; every option carries the whole set of its kind.
extern const std::unordered_map<SecurityProbeType, std::unordered_set<std::string>> SecurityProbeCallNameTable;

// Fills `option` from config["ProbeConfig"]; `module` is the input's type name. False
// (reported as a parameter error, option untouched) only when "ProbeConfig" is missing
// or not an object; mistyped keys are reported and leave their field as it was.
bool InitObserverNetworkOption(const Json::Value& config,
                               holvet::ObserverNetworkOption& option,
                               const CollectionPipelineContext& context,
                               const std::string& module);

// The options of one security input.
class SecurityOptions {
public:
    // Appends one option: the call names of `kind` and, for the file and network kinds
    // with a "ProbeConfig" object, their filter (also when it stayed empty). Bad values
    // are reported and replaced by defaults. An unknown kind is reported and gets an
    // option with no call names and no filter. Always true.
    bool Init(SecurityProbeType kind,
              const Json::Value& config,
              const CollectionPipelineContext& context,
              const std::string& module);

    std::vector<SecurityOption> mOptionList;
    // The kind of the last Init; nothing reads it.
    SecurityProbeType mProbeType = SecurityProbeType::PROCESS;
};

// The driver settings, one field per "ebpf_" flag in the flags' order. The driver is
// not handed them.
struct eBPFDriverSettings {
    // Copies the flags' current values; later changes of a flag do not reach the record.
    void LoadFromFlags();

    int32_t mReceiveEventChanCap = 0;
    bool mAdminDebugMode = false;
    std::string mAdminLogLevel;
    bool mAdminPushAllSpan = false;
    int32_t mAggregationWindowSecond = 0;
    std::string mConverageStrategy;
    std::string mSampleStrategy;
    double mSampleRate = 0;
    int32_t mSocketSlowRequestThresholdMs = 0;
    int32_t mSocketMaxConnTrackers = 0;
    int32_t mSocketMaxBandWidthMbPerSec = 0;
    int32_t mSocketMaxRawRecordPerSec = 0;
    int32_t mProfileSampleRate = 0;
    int32_t mProfileUploadDuration = 0;
    bool mProcessEnableOomDetect = false;
};

} // namespace ebpf
} // namespace ferrow
