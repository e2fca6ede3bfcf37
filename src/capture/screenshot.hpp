// Pictures of the screen and of single windows (GDI), the descriptions of top-level windows,
// and PNG-in-Base64 encoding for model requests and the web interface. Every call is
// synchronous and keeps no state; each releases the GDI objects it made before it returns.
//
//   auto shot = capture::screenshot::capture_window_region(hwnd);
//   if (!shot) return err(shot.error());
//   auto base64 = capture::screenshot::encode_png_base64(shot->image);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/agent_error.hpp"
#include "platform/types.hpp"
#include "support/result.hpp"

namespace kelo::capture::screenshot {

// 8-bit RGBA, rows top to bottom, four bytes per pixel: red, green, blue, alpha.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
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

// The primary screen.
CaptureResult<RgbaImage> capture_screen();
// The window's client area as the window paints it.
CaptureResult<WindowCapture> capture_window(platform::Hwnd window);
// The part of the screen picture that the window's rectangle covers (frame included, and
// whatever lies in front of the window), clipped to the primary screen.
CaptureResult<WindowCapture> capture_window_region(platform::Hwnd window);
CaptureResult<WindowInfo> window_info(platform::Hwnd window);
// The visible, titled top-level windows whose client area is larger than 100 x 100, front to
// back.
CaptureResult<std::vector<WindowInfo>> list_windows();

// PNG (8-bit RGBA) in standard Base64 with padding.
support::Result<std::string, error::ImageError> encode_png_base64(const RgbaImage& image);
// The same, but an encoder failure gives the text of whatever was written (possibly empty).
std::string encode_png_base64_unchecked(const RgbaImage& image);

}  // namespace kelo::capture::screenshot
