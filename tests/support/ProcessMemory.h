#pragma once

// The process's memory figures from /proc, for tests that check that a hostile input costs no
// more memory than the bytes it holds.

#include <cstdint>
#include <fstream>
#include <string>

namespace nimbrel::testing {

// Peak virtual size of the process in bytes (0 when /proc is not there). Memory a load reserves
// and releases again still shows here.
inline uint64_t vmPeakBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmPeak:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

}  // namespace nimbrel::testing
