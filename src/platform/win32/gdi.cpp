// The GDI calls of screen and window capture on Windows.
#include "platform/win32/backend.hpp"
#include "platform/win32/convert.hpp"

namespace kelo::platform::win32 {

using detail::from_handle;
using detail::to_handle;
using detail::to_hwnd;

namespace {

HDC to_hdc(Hdc dc) { return to_handle<HDC>(dc); }
HGDIOBJ to_object(Hgdiobj object) { return to_handle<HGDIOBJ>(object); }

}  // namespace

// A window of 0 becomes a null HWND, for which GetDC gives the DC of the whole screen. A failed
// call gives a null DC, which comes back as 0.
Hdc Backend::get_dc(Hwnd window) { return from_handle(GetDC(to_hwnd(window))); }
// Unlike get_dc, this covers the whole window, with its title bar and borders. Both kinds go back
// through release_dc, not delete_dc.
Hdc Backend::get_window_dc(Hwnd window) { return from_handle(GetWindowDC(to_hwnd(window))); }
// Takes the same window the DC was obtained for. The result is 1 when the DC was released and 0
// when it was not.
std::int32_t Backend::release_dc(Hwnd window, Hdc dc) { return ReleaseDC(to_hwnd(window), to_hdc(dc)); }
// The new memory DC belongs to the caller and ends with delete_dc. It starts with a monochrome
// bitmap of one pixel, so a real bitmap must be selected before drawing.
Hdc Backend::create_compatible_dc(Hdc dc) { return from_handle(CreateCompatibleDC(to_hdc(dc))); }

// The bitmap takes the colour format of this DC, so pass the screen's or window's DC: a fresh
// memory DC would give a monochrome bitmap.
Hbitmap Backend::create_compatible_bitmap(Hdc dc, std::int32_t width, std::int32_t height) {
    return from_handle(CreateCompatibleBitmap(to_hdc(dc), width, height));
}

Hgdiobj Backend::select_object(Hdc dc, Hgdiobj object) {
    // The previous object is returned so that the caller can select it back before deleting the
    // bitmap or the DC.
    HGDIOBJ previous = SelectObject(to_hdc(dc), to_object(object));
    // HGDI_ERROR is a failure too.
    if (previous == HGDI_ERROR) return 0;
    // HGDI_ERROR is not null, so without the check above it would reach the caller as a nonzero
    // handle.
    return from_handle(previous);
}

bool Backend::bit_blt(Hdc destination, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                      Hdc source, std::int32_t source_x, std::int32_t source_y, std::uint32_t rop) {
    return BitBlt(to_hdc(destination), x, y, width, height, to_hdc(source), source_x, source_y, rop) != FALSE;
}

std::int32_t Backend::get_di_bits(Hdc dc, Hbitmap bitmap, std::uint32_t start_line, std::uint32_t lines, void* bits,
                                  BitmapInfoHeader& info, std::uint32_t usage) {
    // BITMAPINFO with room for the colour table of the formats that have one.
    struct {
        BITMAPINFOHEADER header;
        // For formats of 8 bits or fewer GetDIBits writes colours behind the header, up to 256
        // entries of 4 bytes, 1024 bytes in all. They are not handed back to the caller.
        RGBQUAD colours[256];
    } bitmap_info{};
    auto& h = bitmap_info.header;
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = info.width;
    h.biHeight = info.height;
    h.biPlanes = info.planes;
    h.biBitCount = info.bit_count;
    h.biCompression = info.compression;
    h.biSizeImage = info.size_image;
    h.biXPelsPerMeter = info.x_pels_per_meter;
    h.biYPelsPerMeter = info.y_pels_per_meter;
    h.biClrUsed = info.clr_used;
    h.biClrImportant = info.clr_important;
    // The result is the number of lines copied, and 0 means failure, in which case info keeps the
    // caller's values. With null bits the call only fills in the header.
    const int copied = GetDIBits(to_hdc(dc), to_handle<HBITMAP>(bitmap), start_line, lines, bits,
                                 reinterpret_cast<BITMAPINFO*>(&bitmap_info), usage);
    if (copied != 0) {
        // GetDIBits completes the header it was given.
        info.width = h.biWidth;
        info.height = h.biHeight;
        info.planes = h.biPlanes;
        info.bit_count = h.biBitCount;
        info.compression = h.biCompression;
        info.size_image = h.biSizeImage;
        info.x_pels_per_meter = h.biXPelsPerMeter;
        info.y_pels_per_meter = h.biYPelsPerMeter;
        info.clr_used = h.biClrUsed;
        info.clr_important = h.biClrImportant;
    }
    return copied;
}

bool Backend::delete_object(Hgdiobj object) { return DeleteObject(to_object(object)) != FALSE; }
bool Backend::delete_dc(Hdc dc) { return DeleteDC(to_hdc(dc)) != FALSE; }

}  // namespace kelo::platform::win32
