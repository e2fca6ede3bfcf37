// Pictures of the screen and of single windows (GDI), the descriptions of top-level windows,
// and PNG-in-Base64 encoding for model requests and the web interface. Every call is
// synchronous and keeps no state; each releases the GDI objects it made before it returns.
//
//   auto shot = capture::screenshot::capture_window_region(hwnd);
//   if (!shot) return err(shot.error());
//   auto base64 = capture::screenshot::encode_png_base64(shot->image);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/admission.hpp"
#include "error/agent_error.hpp"
#include "platform/types.hpp"
#include "support/result.hpp"

namespace kelo::capture::screenshot {

// 8-bit RGBA, rows top to bottom, four bytes per pixel: red, green, blue, alpha.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    // A captured picture's share of the capture memory bound, held as long as the picture (or
    // a copy of it) lives; none for a picture made otherwise.
    std::shared_ptr<MemoryShare> share;
};

// A client rectangle in client coordinates (x and y are 0).
struct WindowRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

struct WindowInfo {
    std::int64_t hwnd = 0;
    std::string title;       // at most 511 UTF-16 units read
    std::string class_name;  // at most 255 UTF-16 units read
    WindowRect rect;
    std::uint32_t process_id = 0;  // 0 when unknown

    nlohmann::ordered_json to_json() const;
};

struct WindowScreenshot {
    std::string base64;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string window_title;

    nlohmann::ordered_json to_json() const;
};

// A picture of (or over) a window, with the window's description.
struct WindowCapture {
    RgbaImage image;
    WindowInfo info;
};

template <class T>
using CaptureResult = support::Result<T, error::AgentError>;

// Every capture below waits for its turn at capture_gate() before it allocates, and fails with
// the gate's error when its picture could never fit the memory bound.

// The primary screen.
CaptureResult<RgbaImage> capture_screen();
// The window's client area at its full size as the monitors show it (whatever lies in front of
// it included), copied from the screen at its place (a mirrored window's too, whose client
// coordinates run from the right edge): every pixel that no monitor shows (off the screen's
// edges, between monitors) is black. A window no monitor shows any of fails with "Invalid
// window dimensions", as does one without a client area (a minimised one); one that is not
// visible fails with "Window is not visible" (the screen at its place shows what lies behind).
// Both are asked again once the copy is made, so a window hidden, closed or minimised while it
// was copied fails in the same way.
CaptureResult<WindowCapture> capture_window(platform::Hwnd window);
// What the monitors show of the window's rectangle (frame included, and whatever lies in front
// of the window), on whichever monitor it stands: the rectangle clipped to the smallest one
// around its parts on the monitors, copied from the screen at those coordinates. Where that
// holds a place no monitor shows (between monitors of other sizes), the picture is black there,
// whatever the screen's DC answers. A window no monitor shows any of fails with "Invalid window
// dimensions", as does a minimised one; one without a client area that is not minimised (rolled
// up to its caption) is copied like any other. One that is not visible fails with "Window is not
// visible"; both are asked again once the copy is made, as for capture_window.
CaptureResult<WindowCapture> capture_window_region(platform::Hwnd window);
CaptureResult<WindowInfo> window_info(platform::Hwnd window);
// The visible, titled top-level windows whose client area is larger than 100 x 100, front to
// back.
CaptureResult<std::vector<WindowInfo>> list_windows();

// Full-screen captures that keep their buffers from one call to the next: the memory DC and
// bitmap of the copy (while the screen keeps its size), the picture, and the PNG buffer of its
// encoding. A task run that captures the screen at every step so reuses its pictures instead
// of making fresh ones (and touching every page of them anew) each time. The kept GDI objects
// are released when the capturer goes, or after a failed capture. What it keeps holds its share
// of the capture memory bound between captures; each capture (and, for the PNG, its encoding)
// takes a turn at the gate. One call at a time.
//
//   capture::screenshot::ScreenCapturer capturer;           // for the whole run
//   auto png = capturer.capture_png_base64();               // at each step
class ScreenCapturer {
public:
    ScreenCapturer();
    ~ScreenCapturer();
    ScreenCapturer(const ScreenCapturer&) = delete;
    ScreenCapturer& operator=(const ScreenCapturer&) = delete;

    // The primary screen, as capture_screen() takes it; the picture stays valid until the next
    // call.
    CaptureResult<const RgbaImage*> capture();
    // The screen as PNG in Base64, as encode_png_base64(capture_screen()) gives it.
    CaptureResult<std::string> capture_png_base64();

private:
    CaptureResult<const RgbaImage*> capture(CaptureTurn& turn);
    struct Kept;
    std::unique_ptr<Kept> kept_;
};

// PNG (8-bit RGBA) in standard Base64 with padding.
support::Result<std::string, error::ImageError> encode_png_base64(const RgbaImage& image);
// The same, but an encoder failure gives the text of whatever was written (possibly empty).
std::string encode_png_base64_unchecked(const RgbaImage& image);

// The encoder's PNG buffer, kept between encodings (it is larger than the picture itself).
struct PngBuffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
};
// encode_png_base64 writing its PNG into `buffer`, which grows as a picture needs.
support::Result<std::string, error::ImageError> encode_png_base64(const RgbaImage& image, PngBuffer& buffer);

}  // namespace kelo::capture::screenshot
