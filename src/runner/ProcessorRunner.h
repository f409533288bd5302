// The processing threads' runner. What other components read of it: the number of the
// processing thread they run on, set by each processing thread when it starts.
#pragma once

#include <cstdint>
#include <limits>

namespace ferrow {

class ProcessorRunner {
public:
    // The number every thread holds until a processing thread sets its own; no
    // processing thread has it, so per-thread tables indexed by the number miss.
    static constexpr uint32_t kNoThreadNo = std::numeric_limits<uint32_t>::max();

    // 0 to the processing-thread count - 1 on a processing thread, kNoThreadNo elsewhere.
    static inline thread_local uint32_t sThreadNo = kNoThreadNo;
};

} // namespace ferrow
