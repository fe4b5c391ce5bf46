/*
 * Encodes RGBA pixels as a PNG without compressing them, and writes the result to a file. The
 * pixels become filtered scanlines, then a zlib stream of stored blocks, then chunks. An empty
 * vector is the encoder's only failure signal, and writePng() turns it into false before touching
 * the file.
 */
#include "tools/demo/PngWriter.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "base/Crc32.h"

namespace nimbrel::demo {
namespace {

// Inclusive limit: 8192 x 8192 pixels come to exactly this many bytes.
constexpr uint64_t kMaxPixelBytes = 256ull << 20;
// The block length field of a stored block has 16 bits.
constexpr size_t kMaxStoredBlock = 65535;

void putBe32(std::vector<uint8_t>* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// Appends length, type, data and the CRC over type and data.
void putChunk(std::vector<uint8_t>* out, const char type[4], const std::vector<uint8_t>& data) {
    putBe32(out, static_cast<uint32_t>(data.size()));
    const size_t typeAt = out->size();
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data.begin(), data.end());
    // The CRC starts at the type, so the length field is left out of it.
    putBe32(out, tavoro::base::crc32(out->data() + typeAt, out->size() - typeAt));
}

}  // namespace

// Reducing at every byte keeps both sums below 65521, so each fits its 16-bit half. The bytes "ab"
// give a = 196 and b = 294, hence 0x012600C4; empty input gives 1.
uint32_t adler32(const uint8_t* data, size_t size) {
    constexpr uint32_t kMod = 65521;
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < size; ++i) {
        a = (a + data[i]) % kMod;
        b = (b + a) % kMod;
    }
    return (b << 16) | a;
}

std::vector<uint8_t> encodePng(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
    const uint64_t rowBytes = uint64_t{width} * 4;
    const uint64_t pixelBytes = rowBytes * height;
    if (width == 0 || height == 0 || pixelBytes > kMaxPixelBytes || rgba.size() != pixelBytes) {
        return {};
    }

    // Scanlines, each behind filter type 0.
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(pixelBytes + height));
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto row = rgba.begin() + static_cast<std::ptrdiff_t>(y * rowBytes);
        raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(rowBytes));
    }

    // zlib stream: header (deflate, 32 KiB window, no dictionary), stored blocks, Adler-32.
    std::vector<uint8_t> zlib = {0x78, 0x01};
    size_t at = 0;
    // Each block has a 5-byte header: the final flag, then the length and its complement, low byte
    // first. A 2 x 2 image has 18 raw bytes, giving 01 12 00 ED FF; 200 x 100 has 80100, split
    // into 65535 and 14565.
    do {
        const size_t n = std::min(kMaxStoredBlock, raw.size() - at);
        const bool last = at + n == raw.size();
        zlib.push_back(last ? 1 : 0);
        zlib.push_back(static_cast<uint8_t>(n));
        zlib.push_back(static_cast<uint8_t>(n >> 8));
        zlib.push_back(static_cast<uint8_t>(~n));
        zlib.push_back(static_cast<uint8_t>(~n >> 8));
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                    raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    // Taken over the scanlines with their filter bytes, not over the block headers, and stored
    // high byte first.
    putBe32(&zlib, adler32(raw.data(), raw.size()));

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    putBe32(&header, width);
    putBe32(&header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, filter 0, no interlace
    putChunk(&png, "IHDR", header);
    putChunk(&png, "IDAT", zlib);
    putChunk(&png, "IEND", {});
    return png;
}

bool writePng(const std::string& path, const std::vector<uint8_t>& rgba, uint32_t width,
              uint32_t height) {
    const std::vector<uint8_t> png = encodePng(rgba, width, height);
    if (png.empty()) return false;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    // fclose() comes first in the condition so that the file is closed even after a short write;
    // it also reports buffered data that could not be flushed. A failure can leave a partial file
    // behind.
    return std::fclose(f) == 0 && written;
}

}  // namespace nimbrel::demo
