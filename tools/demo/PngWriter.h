#pragma once

// A minimal PNG encoder: 8-bit RGBA, no filtering, the image data in stored (uncompressed)
// deflate blocks.

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::demo {

uint32_t adler32(const uint8_t* data, size_t size);

// `rgba` holds width x height pixels, top row first. Returns an empty vector when the sizes do
// not match or the image is too large for this encoder (more than 256 MiB of pixels).
std::vector<uint8_t> encodePng(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);

// Encodes and writes the image to `path`; false (with errno set by the file calls) on failure.
bool writePng(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t width,
              uint32_t height);

}  // namespace nimbrel::demo
