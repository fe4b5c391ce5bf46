/*
 * Keeps the latest array bytes of each attribute location, at an address that stays put until an
 * upload outgrows the location's capacity.
 */
#include "stream-servers/gl/ClientArrayStore.h"

#include <cstring>

namespace nimbrel {

const void* ClientArrayStore::upload(uint32_t location, const void* data, size_t length) {
    if (location >= kLocations) return nullptr;
    std::vector<uint8_t>& buffer = mLocations[location];
    // resize keeps the storage whenever the capacity suffices.
    buffer.resize(length);
    // An empty upload may come with a null `data`, which memcpy must not be given.
    if (length) std::memcpy(buffer.data(), data, length);
    return buffer.data();
}

const std::vector<uint8_t>& ClientArrayStore::bytes(uint32_t location) const {
    static const std::vector<uint8_t> kNone;
    return location < kLocations ? mLocations[location] : kNone;
}

}  // namespace nimbrel
