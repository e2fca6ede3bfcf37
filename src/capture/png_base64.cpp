// PNG through libpng's simplified writer (which keeps its longjmp error handling to itself),
// then standard Base64 through OpenSSL.
#include <algorithm>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <png.h>

#include "capture/screenshot.hpp"

namespace kelo::capture::screenshot {

namespace {

struct Encoded {
    std::vector<std::uint8_t> bytes;  // what was written, possibly nothing
    std::string failure;              // the encoder's message; empty on success
};

Encoded encode_png(const RgbaImage& image) {
    Encoded out;
    if (image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
        out.failure = "image buffer smaller than its width and height";
        return out;
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    out.bytes.resize(size);
    if (png_image_write_to_memory(&png, out.bytes.data(), &size, 0, image.pixels.data(), 0, nullptr) == 0) {
        out.failure = png.message[0] != '\0' ? png.message : "PNG encoding failed";
        out.bytes.clear();
        png_image_free(&png);
        return out;
    }
    out.bytes.resize(size);
    png_image_free(&png);
    return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    // EVP_EncodeBlock counts in int: encode in slices whose size is a multiple of 3, so only the
    // last one carries padding.
    constexpr std::size_t kSlice = 3 * 1024 * 1024;
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::vector<unsigned char> block(kSlice / 3 * 4 + 1);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kSlice) {
        const std::size_t length = std::min(kSlice, bytes.size() - offset);
        const int written = EVP_EncodeBlock(block.data(), bytes.data() + offset, static_cast<int>(length));
        text.append(reinterpret_cast<const char*>(block.data()), static_cast<std::size_t>(written));
    }
    return text;
}

}  // namespace

support::Result<std::string, error::ImageError> encode_png_base64(const RgbaImage& image) {
    Encoded png = encode_png(image);
    if (!png.failure.empty()) return support::err(error::ImageError{std::move(png.failure)});
    return base64(png.bytes);
}

std::string encode_png_base64_unchecked(const RgbaImage& image) { return base64(encode_png(image).bytes); }

}  // namespace kelo::capture::screenshot
