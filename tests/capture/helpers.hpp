// Reading capture results back: Base64 and PNG decoding for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <png.h>

#include "capture/screenshot.hpp"

namespace kelo::capture::testing {

inline std::vector<std::uint8_t> from_base64(const std::string& text) {
    // Every four characters yield three bytes, so 8 characters get 9 bytes of room for the 6
    // written.
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    bytes.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock counts the padding in its length.
    if (text.size() >= 1 && text.back() == '=') bytes.pop_back();
    // "QQ==" decodes with n = 3, and the two pops leave the single byte 'A'.
    if (text.size() >= 2 && text[text.size() - 2] == '=') bytes.pop_back();
    return bytes;
}

inline std::optional<screenshot::RgbaImage> decode_png(const std::vector<std::uint8_t>& bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
    // Set only after the header is read, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it: 3 x 2 pixels need 24 bytes.
    png.format = PNG_FORMAT_RGBA;
    screenshot::RgbaImage image;
    image.width = png.width;
    image.height = png.height;
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    // Stride 0 packs the rows without gaps, as pixel() expects. libpng frees its state on success
    // and failure alike.
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) return std::nullopt;
    return image;
}

// The pixel at (x, y) as {r, g, b, a}.
inline std::vector<std::uint8_t> pixel(const screenshot::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    // Unchecked: x and y must lie inside the image. At width 3, (1, 1) starts at byte 16.
    const auto* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

}  // namespace kelo::capture::testing
