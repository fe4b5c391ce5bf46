#pragma once

// The client vertex-array bytes of one emulated EGL context: the GLES decoders copy the array
// data a guest sends inline into it while the context is current, and hand GL a pointer into it,
// since GL reads a client array only at draw time. One growable buffer per attribute location.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel {

class ClientArrayStore {
public:
    static constexpr uint32_t kLocations = 16;

    // Replaces the bytes of `location` with `length` bytes from `data` and returns where they
    // now start (null for an empty array that never held bytes). The buffer only grows, so
    // uploads that fit its capacity keep that address. Null, and nothing stored, for a location
    // of kLocations or more.
    const void* upload(uint32_t location, const void* data, size_t length);

    // The bytes a location holds; empty for locations of kLocations or more.
    const std::vector<uint8_t>& bytes(uint32_t location) const;

private:
    std::array<std::vector<uint8_t>, kLocations> mLocations;
};

}  // namespace nimbrel
