// PNG through libpng's simplified writer (which keeps its longjmp error handling to itself),
// then standard Base64 through OpenSSL.
#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>
#include <png.h>

#include "capture/screenshot.hpp"

namespace kelo::capture::screenshot {

namespace {

struct Encoded {
    std::span<const std::uint8_t> bytes;  // what was written into the buffer, possibly nothing
    std::string failure;                  // the encoder's message; empty on success
};

Encoded encode_png(const RgbaImage& image, PngBuffer& buffer) {
    Encoded out;
    // Checked: the sides of a picture made by hand can be anything.
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t{image.width}, std::uint64_t{image.height}, &bytes) ||
        __builtin_mul_overflow(bytes, std::uint64_t{4}, &bytes) || image.pixels.size() < bytes) {
        out.failure = "image buffer smaller than its width and height";
        return out;
    }
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    // Speed over size: a full screen goes out with every agent step, and screens compress well
    // at any level.
    png.flags = PNG_IMAGE_FLAG_FAST;
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
    // The bound is larger than the picture itself; left uninitialised, only the pages the
    // encoder writes are ever touched.
    if (buffer.capacity < size) {
        buffer.bytes.reset(new std::uint8_t[size]);
        buffer.capacity = size;
    }
    if (png_image_write_to_memory(&png, buffer.bytes.get(), &size, 0, image.pixels.data(), 0, nullptr) == 0) {
        out.failure = png.message[0] != '\0' ? png.message : "PNG encoding failed";
        png_image_free(&png);
        return out;
    }
    out.bytes = std::span<const std::uint8_t>(buffer.bytes.get(), size);
    png_image_free(&png);
    return out;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    // EVP_EncodeBlock counts in int: encode in slices whose size is a multiple of 3, so only the
    // last one carries padding. Each slice is written straight into the text (plus the
    // terminator EVP_EncodeBlock adds, which the final resize drops).
    constexpr std::size_t kSlice = 3 * 1024 * 1024;
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kSlice) {
        const std::size_t length = std::min(kSlice, bytes.size() - offset);
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()) + written,
                                                            bytes.data() + offset, static_cast<int>(length)));
    }
    text.resize(written);
    return text;
}

}  // namespace

support::Result<std::string, error::ImageError> encode_png_base64(const RgbaImage& image, PngBuffer& buffer) {
    Encoded png = encode_png(image, buffer);
    if (!png.failure.empty()) return support::err(error::ImageError{std::move(png.failure)});
    return base64(png.bytes);
}

support::Result<std::string, error::ImageError> encode_png_base64(const RgbaImage& image) {
    PngBuffer buffer;
    return encode_png_base64(image, buffer);
}

std::string encode_png_base64_unchecked(const RgbaImage& image) {
    PngBuffer buffer;
    return base64(encode_png(image, buffer).bytes);
}

}  // namespace kelo::capture::screenshot
