// The GDI copy that screen and window capture share. Internal to capture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "capture/screenshot.hpp"
#include "platform/gdi.hpp"

namespace kelo::capture::detail {

// The byte size of a width x height RGBA picture, when it fits the signed 32-bit range the
// capture works in; nothing for a larger area (or a size that is not positive). Checked: no
// product can overflow, whatever the sides.
std::optional<std::size_t> picture_bytes(std::int64_t width, std::int64_t height);

// What a copy fills of a width x height picture: `width` x `height` pixels from `from` of the
// source (in the source's coordinates: screen coordinates for the screen DC), at `to` of the
// picture. The rest of the picture holds whatever the new bitmap held.
struct CopiedBox {
    platform::Point from{};
    platform::Point to{};
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// Copies the box (the whole picture from the source's (0, 0) when none is given) from `source`
// into the width x height bitmap selected into `memory` and reads all of it back into `picture`
// (its buffer reused when it has the size), as RGBA. Releases nothing. The size must have passed
// picture_bytes.
support::Result<void, error::AgentError> copy_into(platform::Hdc memory, platform::Hbitmap bitmap, platform::Hdc source,
                                                   std::int32_t width, std::int32_t height, screenshot::RgbaImage& picture,
                                                   const std::optional<CopiedBox>& box = std::nullopt);

// Copies the box (as copy_into) from `source` (a DC obtained with GetDC for `source_window`,
// kNoWindow for the screen) into a width x height RGBA picture. Takes over the source DC: on
// every path, success or failure, what it made is released in this order: the previous object
// selected back, the bitmap deleted, the memory DC deleted, the source released. The size must
// have passed picture_bytes.
screenshot::CaptureResult<screenshot::RgbaImage> gdi_copy(platform::Hwnd source_window, platform::Hdc source,
                                                          std::int32_t width, std::int32_t height,
                                                          const std::optional<CopiedBox>& box = std::nullopt);

}  // namespace kelo::capture::detail
