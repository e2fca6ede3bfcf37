// The GDI calls of screen and window capture. Like GDI, each call signals failure by a zero
// handle or false; handles are integers so tests can follow their creation and release.
#pragma once

#include <cstdint>

#include "platform/types.hpp"

namespace kelo::platform {

using Hdc = std::uint64_t;      // HDC
using Hgdiobj = std::uint64_t;  // HGDIOBJ
using Hbitmap = Hgdiobj;        // HBITMAP

inline constexpr std::uint32_t kSrcCopy = 0x00CC0020;   // SRCCOPY
inline constexpr std::uint32_t kBiRgb = 0;              // BI_RGB
inline constexpr std::uint32_t kDibRgbColors = 0;       // DIB_RGB_COLORS

// BITMAPINFOHEADER (biSize is 40). A negative height asks for rows top-down.
struct BitmapInfoHeader {
    std::uint32_t size = 40;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint16_t planes = 0;
    std::uint16_t bit_count = 0;
    std::uint32_t compression = 0;
    std::uint32_t size_image = 0;
    std::int32_t x_pels_per_meter = 0;
    std::int32_t y_pels_per_meter = 0;
    std::uint32_t clr_used = 0;
    std::uint32_t clr_important = 0;
};

class GdiApi {
public:
    virtual ~GdiApi() = default;

    // GetDC: kNoWindow for the whole screen, else the window's client area.
    virtual Hdc get_dc(Hwnd window) = 0;
    // GetWindowDC: the whole window, frame included.
    virtual Hdc get_window_dc(Hwnd window) = 0;
    // ReleaseDC: 1 when released, 0 otherwise.
    virtual std::int32_t release_dc(Hwnd window, Hdc dc) = 0;
    virtual Hdc create_compatible_dc(Hdc dc) = 0;
    virtual Hbitmap create_compatible_bitmap(Hdc dc, std::int32_t width, std::int32_t height) = 0;
    // SelectObject: the previously selected object, 0 on failure.
    virtual Hgdiobj select_object(Hdc dc, Hgdiobj object) = 0;
    virtual bool bit_blt(Hdc destination, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                         Hdc source, std::int32_t source_x, std::int32_t source_y, std::uint32_t rop) = 0;
    // GetDIBits: copies `lines` scan lines from `start_line` into `bits` (32 bpp: B, G, R, X
    // per pixel) and returns the number of lines copied, 0 on failure (leaving `bits` as it was).
    virtual std::int32_t get_di_bits(Hdc dc, Hbitmap bitmap, std::uint32_t start_line, std::uint32_t lines,
                                     void* bits, BitmapInfoHeader& info, std::uint32_t usage) = 0;
    virtual bool delete_object(Hgdiobj object) = 0;
    virtual bool delete_dc(Hdc dc) = 0;
};

}  // namespace kelo::platform
