#pragma once

// One command the guest sync device's model received, as tests record them.

#include <cstdint>
#include <ostream>

namespace nimbrel::testing {

struct SyncDeviceCommand {
    uint32_t code;
    uint64_t handle;
    uint32_t timeArg;
    uint64_t hostCmdHandle;
    bool operator==(const SyncDeviceCommand& o) const {
        return code == o.code && handle == o.handle && timeArg == o.timeArg &&
               hostCmdHandle == o.hostCmdHandle;
    }
};

inline std::ostream& operator<<(std::ostream& os, const SyncDeviceCommand& c) {
    return os << "{" << c.code << ", " << c.handle << ", " << c.timeArg << ", " << c.hostCmdHandle
              << "}";
}

}  // namespace nimbrel::testing
