// The security handler of one security plug-in type: each list of the driver's
// security events becomes one group of log events in the process queue of the pipeline
// holding the type. Runs on the driver's threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ebpf/driver/DriverInterface.h"
#include "ebpf/handler/AbstractHandler.h"

namespace ferrow::ebpf {

class SecurityHandler : public AbstractHandler {
public:
    // Unbound; takes the host's IP and name.
    SecurityHandler();

    // An empty list pushes nothing; events without tags give log events without contents.
    void Handle(std::vector<std::unique_ptr<holvet::AbstractSecurityEvent>>& events);

    const std::string& GetHostIp() const { return mHostIp; }
    const std::string& GetHostName() const { return mHostName; }

private:
    std::string mHostIp;
    std::string mHostName;
};

// Seconds and nanoseconds of a time in nanoseconds since the epoch, by floor division,
// so that the nanoseconds are in [0, 10^9) also before the epoch.
std::pair<int64_t, uint32_t> SplitNanoseconds(int64_t nanoseconds);

} // namespace ferrow::ebpf
