/*
 * Copies pixels from a device context into an RGBA picture in memory: a blit into a bitmap, a
 * read-back of that bitmap as 32-bit rows, then a pass that reorders the channels. gdi_copy makes
 * the temporary GDI objects and has them released on every path, while copy_into does the copying
 * with objects its caller owns and can therefore refill a kept picture. Both rely on picture_bytes
 * having accepted the size, which keeps the later casts and the negated height in range.
 */
#include "capture/gdi_copy.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "platform/api.hpp"

namespace kelo::capture::detail {

using error::AgentError;
using screenshot::RgbaImage;
using support::err;

namespace {

constexpr std::uint8_t kOpaque = 255;

// What one copy holds, released in GDI's order whatever path the copy leaves by.
class CopyObjects {
public:
    // Takes over the source DC at once: it is released even if nothing else gets made.
    CopyObjects(platform::Hwnd window, platform::Hdc source) : window_(window), source_(source) {}
    // A copy would release the same handles a second time.
    CopyObjects(const CopyObjects&) = delete;
    CopyObjects& operator=(const CopyObjects&) = delete;
    ~CopyObjects() { release(); }

    platform::Hdc source() const { return source_; }
    // Filled in by gdi_copy as each object is made. Zero means not made yet, and release() skips
    // it, so a copy that fails halfway gives back just what it has.
    platform::Hdc memory = 0;
    platform::Hbitmap bitmap = 0;
    platform::Hgdiobj previous = 0;

    void release() {
        // gdi_copy calls this itself on success and the destructor calls it again, so the second
        // call must do nothing.
        if (released_) return;
        released_ = true;
        auto& gdi = platform::api();
        // The bitmap has to leave the DC first, since GDI does not delete a bitmap that is still
        // selected into one.
        if (previous != 0) gdi.select_object(memory, previous);
        if (bitmap != 0) gdi.delete_object(bitmap);
        if (memory != 0) gdi.delete_dc(memory);
        gdi.release_dc(window_, source_);
    }

private:
    platform::Hwnd window_;
    platform::Hdc source_;
    bool released_ = false;
};

}  // namespace

std::optional<std::size_t> picture_bytes(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) return std::nullopt;
    std::int64_t pixels = 0;
    std::int64_t bytes = 0;
    // The sides are 64-bit and can be anything positive, so both products are checked before the
    // result is compared with the limit.
    if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, std::int64_t{4}, &bytes)) {
        return std::nullopt;
    }
    // A 23170 x 23170 picture needs 2,147,395,600 bytes and passes; 23171 x 23171 needs
    // 2,147,580,964 and is refused. Passing also means that each side fits 32 bits.
    if (bytes > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(bytes);
}

support::Result<void, AgentError> copy_into(platform::Hdc memory, platform::Hbitmap bitmap, platform::Hdc source,
                                            std::int32_t width, std::int32_t height, RgbaImage& picture,
                                            const std::optional<CopiedBox>& box) {
    const auto checked = picture_bytes(width, height);
    if (!checked) return err(AgentError::screen_capture("Failed to create image buffer"));
    const std::size_t bytes = *checked;
    auto& gdi = platform::api();
    // A box can leave a margin: with from.x 0, to.x 30 and width 70 in a picture 100 wide, source
    // columns 0 to 69 land in columns 30 to 99 and the blit leaves the first 30 alone.
    const CopiedBox copied = box.value_or(CopiedBox{{}, {}, width, height});
    if (!gdi.bit_blt(memory, copied.to.x, copied.to.y, copied.width, copied.height, source, copied.from.x, copied.from.y,
                     platform::kSrcCopy)) {
        return err(AgentError::screen_capture("BitBlt failed"));
    }
    // A kept picture of the same size is written over in place; its old pixels do not matter.
    picture.pixels.resize(bytes);
    platform::BitmapInfoHeader header;
    header.width = width;
    header.height = -height;  // rows top-down
    header.planes = 1;
    header.bit_count = 32;
    header.compression = platform::kBiRgb;
    // Reads every row of the bitmap, not just the box, so the buffer is filled whatever the box
    // covered. Fewer rows than asked for counts as a failure.
    const std::int32_t lines = gdi.get_di_bits(memory, bitmap, 0, static_cast<std::uint32_t>(height),
                                               picture.pixels.data(), header, platform::kDibRgbColors);
    if (lines != height) return err(AgentError::screen_capture("GetDIBits failed"));

    // GDI delivers blue, green, red and an undefined fourth byte; the picture is opaque.
    auto& pixels = picture.pixels;
    // Bytes 10, 20, 30, 0 become 30, 20, 10, 255: the outer two colours trade places and green
    // stays.
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
        std::swap(pixels[i], pixels[i + 2]);
        pixels[i + 3] = kOpaque;
    }
    if (pixels.size() < bytes) return err(AgentError::screen_capture("Failed to create image buffer"));
    // The sides are set last, so after a failure a kept picture may have a resized or overwritten
    // buffer beside its old width and height.
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    return {};
}

screenshot::CaptureResult<RgbaImage> gdi_copy(platform::Hwnd source_window, platform::Hdc source, std::int32_t width,
                                              std::int32_t height, const std::optional<CopiedBox>& box) {
    auto& gdi = platform::api();
    // Stands before the first call that can fail, so that each early return below releases through
    // the destructor.
    CopyObjects objects(source_window, source);

    objects.memory = gdi.create_compatible_dc(source);
    if (objects.memory == 0) return err(AgentError::screen_capture("Failed to create compatible DC"));
    // Made from the source, not from the new memory DC: a fresh memory DC holds a 1 x 1 monochrome
    // bitmap, and one compatible with it would lose the colours.
    objects.bitmap = gdi.create_compatible_bitmap(source, width, height);
    if (objects.bitmap == 0) return err(AgentError::screen_capture("Failed to create bitmap"));
    objects.previous = gdi.select_object(objects.memory, objects.bitmap);
    // Without the bitmap selected the copy would land elsewhere and read back black.
    if (objects.previous == 0) return err(AgentError::screen_capture("BitBlt failed"));

    RgbaImage picture;
    KELO_TRY_VOID(copy_into(objects.memory, objects.bitmap, source, width, height, picture, box));
    objects.release();
    return picture;
}

}  // namespace kelo::capture::detail
