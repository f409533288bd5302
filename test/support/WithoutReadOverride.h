// Runs a body as an agent that is not root would: on a thread of its own that lacks
// the capabilities with which root reads any file, so that a file of mode 000 (or of
// mode 0600 and another owner) cannot be opened there.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace ferrow::test {

// False when the capabilities could not be dropped; the body then does not run.
inline bool RunWithoutReadOverride(const std::function<void()>& body) {
    bool dropped = false;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (syscall(SYS_capget, &header, data) != 0) {
            return;
        }
        data[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
        dropped = syscall(SYS_capset, &header, data) == 0;
        if (dropped) {
            body();
        }
    }).join();
    return dropped;
}

} // namespace ferrow::test
