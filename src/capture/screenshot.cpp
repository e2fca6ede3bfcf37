#include "capture/screenshot.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "capture/gdi_copy.hpp"
#include "capture/shown_part.hpp"
#include "platform/api.hpp"
#include "platform/error_text.hpp"
#include "support/utf.hpp"

namespace kelo::capture::screenshot {

using error::AgentError;
using platform::Hwnd;
using support::err;

namespace {

constexpr std::size_t kTitleUnits = 512;
constexpr std::size_t kClassNameUnits = 256;
// Windows this small are tool strips and hidden helpers, not windows an operator picks.
constexpr std::int32_t kMinimumListedExtent = 100;

AgentError picture_too_large() { return AgentError::screen_capture("Failed to create image buffer"); }
AgentError invalid_window_dimensions() { return AgentError::screen_capture("Invalid window dimensions"); }
// A hidden window (shown again later, or never) still has its rectangle, and the screen there
// shows whatever lies behind it: another program's window, perhaps another patient's record.
AgentError window_not_visible() { return AgentError::screen_capture("Window is not visible"); }

// A turn at the gate for a width x height picture that passed the size check.
CaptureResult<CaptureTurn> turn_for(std::int32_t width, std::int32_t height,
                                    std::shared_ptr<MemoryShare> held = nullptr) {
    return capture_gate().enter(detail::picture_bytes(width, height).value_or(0), std::move(held));
}

// The primary screen's DC and size, checked before any GDI call but GetDC.
struct ScreenSource {
    platform::Hdc dc = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct ScreenSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The primary screen's size, checked before any GDI call.
CaptureResult<ScreenSize> screen_size() {
    auto& os = platform::api();
    const std::int32_t width = os.get_system_metrics(platform::SystemMetric::cx_screen);
    const std::int32_t height = os.get_system_metrics(platform::SystemMetric::cy_screen);
    if (width <= 0 || height <= 0) return err(AgentError::screen_capture("Invalid screen dimensions"));
    if (!detail::picture_bytes(width, height)) return err(picture_too_large());
    return ScreenSize{width, height};
}

// GetDC of the whole screen: every monitor, in screen coordinates.
CaptureResult<platform::Hdc> screen_dc() {
    const platform::Hdc screen = platform::api().get_dc(platform::kNoWindow);
    if (screen == 0) return err(AgentError::screen_capture("Failed to get screen DC"));
    return screen;
}

CaptureResult<ScreenSource> open_screen(ScreenSize size) {
    KELO_TRY(screen, screen_dc());
    return ScreenSource{screen, size.width, size.height};
}

// The screen, in the turn taken for its size.
CaptureResult<RgbaImage> copy_screen(ScreenSize size, const CaptureTurn& turn) {
    KELO_TRY(screen, open_screen(size));
    KELO_TRY(image, detail::gdi_copy(platform::kNoWindow, screen.dc, screen.width, screen.height));
    image.share = turn.keep();
    return image;
}

// Asked again once a window's picture is made: a window hidden, minimised or closed while it was
// copied left its place to whatever lies behind it, so the picture may not be its own.
support::Result<void, AgentError> still_shown(Hwnd window) {
    auto& os = platform::api();
    if (!os.is_window_visible(window)) return err(window_not_visible());
    if (os.is_iconic(window)) return err(invalid_window_dimensions());
    return {};
}

// The screen point of the client area's top-left pixel, width x height its size. Both corners of
// the client rectangle are mapped, and the smaller x taken: in a mirrored window (right-to-left
// layout, as Hebrew and Arabic programs make theirs) client x runs from the right edge
// leftwards, so that (0, 0) maps to the client area's top-right corner. Mirroring is told by the
// far corner standing exactly the width to the left; a far corner whose sum wrapped at the 32-bit
// range (far off every monitor) is no mirroring.
CaptureResult<platform::Point> client_area_origin(Hwnd window, std::int32_t width, std::int32_t height) {
    auto& os = platform::api();
    const auto failed = [](const platform::Error& error) {
        return AgentError::screen_capture(fmt::format("ClientToScreen failed: {}", platform::error_text(error)));
    };
    auto first = os.client_to_screen(window, platform::Point{0, 0});
    if (!first) return err(failed(first.error()));
    auto last = os.client_to_screen(window, platform::Point{width, height});
    if (!last) return err(failed(last.error()));
    const bool mirrored = std::int64_t{first->x} - last->x == width;
    return platform::Point{mirrored ? last->x : first->x, first->y};
}

// What the monitors show of `area` of the screen, copied from the screen at its own coordinates:
// the picture of width x height pixels whose top-left pixel stands at `origin` (the box around
// the area's parts on the monitors when no picture is given), every pixel no monitor shows
// black, so that nothing but the area as the screens show it is in the picture (no other
// window's content, whatever the screen's DC answers between monitors). An area no monitor shows
// any of has no picture.
CaptureResult<RgbaImage> copy_shown(const platform::Rect& area, std::optional<platform::Point> origin = std::nullopt,
                                    std::int32_t width = 0, std::int32_t height = 0) {
    const auto monitors = platform::api().enum_display_monitors();
    if (monitors.empty()) return err(AgentError::screen_capture("Invalid screen dimensions"));
    const auto part = detail::shown_part(area, monitors);
    if (!part) return err(invalid_window_dimensions());
    if (!origin) {
        const std::int64_t wide = std::int64_t{part->right} - part->left;
        const std::int64_t high = std::int64_t{part->bottom} - part->top;
        if (!detail::picture_bytes(wide, high)) return err(picture_too_large());
        // Both sides passed the size check, so they fit the signed 32-bit range.
        width = static_cast<std::int32_t>(wide);
        height = static_cast<std::int32_t>(high);
        origin = platform::Point{part->left, part->top};
    }
    // The part lies inside the picture's area, so these fit the picture.
    const detail::CopiedBox box{{part->left, part->top},
                                {static_cast<std::int32_t>(std::int64_t{part->left} - origin->x),
                                 static_cast<std::int32_t>(std::int64_t{part->top} - origin->y)},
                                part->width(),
                                part->height()};
    KELO_TRY(turn, turn_for(width, height));
    KELO_TRY(screen, screen_dc());
    KELO_TRY(image, detail::gdi_copy(platform::kNoWindow, screen, width, height, box));
    detail::black_where_unshown(image.pixels.data(), width, height, *origin, monitors);
    image.share = turn.keep();
    return image;
}

}  // namespace

nlohmann::ordered_json WindowRect::to_json() const {
    nlohmann::ordered_json j;
    j["x"] = x;
    j["y"] = y;
    j["width"] = width;
    j["height"] = height;
    return j;
}

nlohmann::ordered_json WindowInfo::to_json() const {
    nlohmann::ordered_json j;
    j["hwnd"] = hwnd;
    j["title"] = title;
    j["class_name"] = class_name;
    j["rect"] = rect.to_json();
    j["process_id"] = process_id;
    return j;
}

nlohmann::ordered_json WindowScreenshot::to_json() const {
    nlohmann::ordered_json j;
    j["base64"] = base64;
    j["width"] = width;
    j["height"] = height;
    j["window_title"] = window_title;
    return j;
}

CaptureResult<RgbaImage> capture_screen() {
    KELO_TRY(size, screen_size());
    KELO_TRY(turn, turn_for(size.width, size.height));
    return copy_screen(size, turn);
}

// What a capturer keeps: the memory DC with its bitmap selected (for one screen size), the
// picture and the PNG buffer.
struct ScreenCapturer::Kept {
    platform::Hdc memory = 0;
    platform::Hbitmap bitmap = 0;
    platform::Hgdiobj previous = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    RgbaImage picture;
    PngBuffer png;
    std::shared_ptr<MemoryShare> share;  // of what is kept, for the last size captured

    // The GDI objects in GDI's order: the previous object selected back, the bitmap deleted,
    // the memory DC deleted.
    void release_objects() {
        auto& gdi = platform::api();
        if (previous != 0) gdi.select_object(memory, previous);
        if (bitmap != 0) gdi.delete_object(bitmap);
        if (memory != 0) gdi.delete_dc(memory);
        memory = 0;
        bitmap = 0;
        previous = 0;
        width = 0;
        height = 0;
    }

    // Objects for a width x height copy from `screen`, made anew when the size changed.
    support::Result<void, AgentError> objects_for(platform::Hdc screen, std::int32_t w, std::int32_t h) {
        if (memory != 0 && width == w && height == h) return {};
        release_objects();
        auto& gdi = platform::api();
        memory = gdi.create_compatible_dc(screen);
        if (memory == 0) return err(AgentError::screen_capture("Failed to create compatible DC"));
        bitmap = gdi.create_compatible_bitmap(screen, w, h);
        if (bitmap == 0) return err(AgentError::screen_capture("Failed to create bitmap"));
        previous = gdi.select_object(memory, bitmap);
        if (previous == 0) return err(AgentError::screen_capture("BitBlt failed"));
        width = w;
        height = h;
        return {};
    }
};

ScreenCapturer::ScreenCapturer() : kept_(std::make_unique<Kept>()) {}

ScreenCapturer::~ScreenCapturer() { kept_->release_objects(); }

CaptureResult<const RgbaImage*> ScreenCapturer::capture() {
    CaptureTurn turn;
    return capture(turn);
}

CaptureResult<const RgbaImage*> ScreenCapturer::capture(CaptureTurn& turn) {
    KELO_TRY(size, screen_size());
    KELO_TRY(entered, turn_for(size.width, size.height, kept_->share));
    turn = std::move(entered);
    kept_->share = turn.keep();
    kept_->picture.share = kept_->share;
    KELO_TRY(screen, open_screen(size));
    auto copied = kept_->objects_for(screen.dc, screen.width, screen.height);
    if (copied) {
        copied = detail::copy_into(kept_->memory, kept_->bitmap, screen.dc, screen.width, screen.height, kept_->picture);
    }
    // After a failure nothing is kept that might be in a bad state.
    if (!copied) kept_->release_objects();
    platform::api().release_dc(platform::kNoWindow, screen.dc);
    if (!copied) return err(std::move(copied).error());
    return &kept_->picture;
}

CaptureResult<std::string> ScreenCapturer::capture_png_base64() {
    CaptureTurn turn;  // for the copy and the encoding
    KELO_TRY(picture, capture(turn));
    auto png = encode_png_base64(*picture, kept_->png);
    if (!png) return err(AgentError(std::move(png).error()));
    return std::move(*png);
}

CaptureResult<WindowInfo> window_info(Hwnd window) {
    auto& os = platform::api();
    WindowInfo info;
    info.hwnd = window;
    info.title = support::utf16_to_utf8(os.get_window_text(window, kTitleUnits));
    info.class_name = support::utf16_to_utf8(os.get_class_name(window, kClassNameUnits));
    auto client = os.get_client_rect(window);
    if (!client) return err(AgentError::screen_capture(platform::error_text(client.error())));
    info.rect = WindowRect{client->left, client->top, client->width(), client->height()};
    info.process_id = os.get_window_process_id(window);
    return info;
}

CaptureResult<WindowCapture> capture_window(Hwnd window) {
    KELO_TRY(info, window_info(window));
    const std::int32_t width = info.rect.width;
    const std::int32_t height = info.rect.height;
    if (width <= 0 || height <= 0) return err(invalid_window_dimensions());
    if (!detail::picture_bytes(width, height)) return err(picture_too_large());
    if (!platform::api().is_window_visible(window)) return err(window_not_visible());
    // The client area as the monitors show it, copied from the screen at its own coordinates
    // (as the region is) rather than through the window's DC, which Wine clips wrongly for a
    // window across the top or left edge of every monitor (a band of black where the window is
    // seen).
    KELO_TRY(origin, client_area_origin(window, width, height));
    // Held to the 32-bit range: a client area reaching past it lies on no monitor there.
    const auto edge = [](std::int32_t from, std::int32_t extent) {
        constexpr std::int64_t kFarthest = std::numeric_limits<std::int32_t>::max();
        return static_cast<std::int32_t>(std::min(std::int64_t{from} + extent, kFarthest));
    };
    const platform::Rect area{origin.x, origin.y, edge(origin.x, width), edge(origin.y, height)};
    KELO_TRY(image, copy_shown(area, origin, width, height));
    KELO_TRY_VOID(still_shown(window));
    return WindowCapture{std::move(image), std::move(info)};
}

CaptureResult<WindowCapture> capture_window_region(Hwnd window) {
    KELO_TRY(info, window_info(window));
    // A minimised window fails as capture_window does (its rectangle is parked far off the
    // screen, at -32000, -32000). It is told by IsIconic, not by its empty client area: a window
    // rolled up to its caption has none either, yet is on the screen.
    if (platform::api().is_iconic(window)) return err(invalid_window_dimensions());
    if (!platform::api().is_window_visible(window)) return err(window_not_visible());
    auto rect = platform::api().get_window_rect(window);
    if (!rect) {
        return err(AgentError::screen_capture(fmt::format("GetWindowRect failed: {}", platform::error_text(rect.error()))));
    }
    // Compared, not subtracted: a rectangle set anywhere cannot overflow the test.
    if (rect->right <= rect->left || rect->bottom <= rect->top) return err(invalid_window_dimensions());
    // The window may stand on any monitor, across two or partly off them all. The picture is what
    // the monitors show of its rectangle, cut to the smallest box around its parts on them.
    KELO_TRY(image, copy_shown(*rect));
    KELO_TRY_VOID(still_shown(window));
    return WindowCapture{std::move(image), std::move(info)};
}

CaptureResult<std::vector<WindowInfo>> list_windows() {
    auto& os = platform::api();
    auto windows = os.enum_windows();
    if (!windows) return err(AgentError::screen_capture(platform::error_text(windows.error())));
    std::vector<WindowInfo> listed;
    for (const Hwnd window : *windows) {
        if (!os.is_window_visible(window)) continue;
        auto info = window_info(window);
        if (!info) continue;
        if (info->title.empty() || info->rect.width <= kMinimumListedExtent || info->rect.height <= kMinimumListedExtent) {
            continue;
        }
        listed.push_back(std::move(info).value());
    }
    return listed;
}

}  // namespace kelo::capture::screenshot
