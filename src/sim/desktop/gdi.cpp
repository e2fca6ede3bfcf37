// The simulated GDI: device contexts and bitmaps as numbered objects, a framebuffer painted in
// z-order, and a journal of every call so tests can check what was made and released, in order.
#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "sim/desktop/desktop.hpp"
#include "sim/desktop/desktop_state.hpp"

namespace kelo::sim::desktop {

using Kind = detail::GdiObject::Kind;

namespace {

// A bitmap larger than this is refused, as a real one would be for lack of memory.
constexpr std::uint64_t kMaxBitmapBytes = 512ull * 1024 * 1024;

// A B, G, R, X buffer covering `area` of the screen.
struct Canvas {
    Rect area;
    std::vector<std::uint8_t> pixels;

    // Drawn in `storage` (whatever it held is overwritten), so a kept buffer can be reused.
    explicit Canvas(Rect a, std::vector<std::uint8_t> storage = {}) : area(a), pixels(std::move(storage)) {
        pixels.assign(static_cast<std::size_t>(std::max(a.width(), 0)) * static_cast<std::size_t>(std::max(a.height(), 0)) * 4, 0);
    }

    void fill(Rect r, Rgb c) {
        const std::int32_t left = std::max(r.left, area.left), right = std::min(r.right, area.right);
        const std::int32_t top = std::max(r.top, area.top), bottom = std::min(r.bottom, area.bottom);
        for (std::int32_t y = top; y < bottom; ++y) {
            for (std::int32_t x = left; x < right; ++x) {
                auto* p = &pixels[(static_cast<std::size_t>(y - area.top) * static_cast<std::size_t>(area.width()) +
                                   static_cast<std::size_t>(x - area.left)) * 4];
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
                p[3] = 0;  // GDI leaves the fourth byte undefined; here it is 0
            }
        }
    }
};

Rect intersect(Rect a, Rect b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

void paint_elements(const detail::State& state, const Element& element, Rect clip, Canvas& canvas) {
    if (!element.alive_ || element.offscreen_) return;
    if (element.fill_) canvas.fill(intersect(state.element_rect(element), clip), *element.fill_);
    for (std::size_t i = 0; i < element.child_count_locked(); ++i) {
        paint_elements(state, *element.child_locked(i), clip, canvas);
    }
}

void paint_window(const detail::State& state, const detail::Window& w, bool with_frame, Canvas& canvas) {
    const Rect client = state.client_rect_on_screen(w);
    if (with_frame) canvas.fill(state.window_rect(w), w.frame_colour);
    canvas.fill(client, w.fill);
    paint_elements(state, *w.root, client, canvas);
}

// What a source DC shows, as a canvas in the DC's own coordinates, drawn in `storage`.
std::optional<Canvas> surface_of(const detail::State& state, const detail::GdiObject& dc,
                                 std::vector<std::uint8_t> storage = {}) {
    const auto& o = state.options;
    switch (dc.kind) {
        case Kind::screen_dc: {
            Canvas c(Rect{0, 0, o.screen_width, o.screen_height}, std::move(storage));
            c.fill(c.area, o.background);
            for (auto it = state.z.rbegin(); it != state.z.rend(); ++it) {
                const auto* w = state.find(*it);
                if (w->shown()) paint_window(state, *w, true, c);
            }
            return c;
        }
        case Kind::client_dc:
        case Kind::window_dc: {
            const auto* w = state.find(dc.window);
            if (!w) return std::nullopt;
            const bool whole = dc.kind == Kind::window_dc;
            Canvas c(whole ? state.window_rect(*w) : state.client_rect_on_screen(*w), std::move(storage));
            paint_window(state, *w, whole, c);
            c.area = Rect{0, 0, c.area.width(), c.area.height()};
            return c;
        }
        case Kind::memory_dc: {
            auto it = state.gdi.find(dc.selected);
            if (it == state.gdi.end()) return std::nullopt;
            Canvas c(Rect{0, 0, it->second.width, it->second.height});
            c.pixels = it->second.pixels;
            return c;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

std::vector<std::uint8_t> detail::State::paint_screen() const {
    GdiObject screen;
    screen.kind = Kind::screen_dc;
    return surface_of(*this, screen)->pixels;
}

namespace {

struct Call {
    detail::State& state;
    GdiCall call;
    bool failing() const { return state.gdi_failures.count(call) != 0; }
    template <class T>
    T record(T result, std::uint64_t handle, std::uint64_t other = 0) {
        state.gdi_journal.push_back(GdiEntry{call, handle, other, result != T{}});
        return result;
    }
};

detail::GdiObject object_of(Kind kind, Hwnd window = kNoWindow) {
    detail::GdiObject o;
    o.kind = kind;
    o.window = window;
    return o;
}

bool is_dc(const detail::GdiObject& o) {
    return o.kind == Kind::screen_dc || o.kind == Kind::client_dc || o.kind == Kind::window_dc || o.kind == Kind::memory_dc;
}

}  // namespace

Hdc Desktop::get_dc(Hwnd window) {
    auto lock = state_->lock();
    Call c{*state_, GdiCall::get_dc};
    if (c.failing() || (window != kNoWindow && !state_->find(window))) return c.record<Hdc>(0, 0);
    const Hdc dc = state_->next_gdi++;
    state_->gdi[dc] = object_of(window == kNoWindow ? Kind::screen_dc : Kind::client_dc, window);
    return c.record(dc, dc);
}

Hdc Desktop::get_window_dc(Hwnd window) {
    auto lock = state_->lock();
    Call c{*state_, GdiCall::get_window_dc};
    if (c.failing() || (window != kNoWindow && !state_->find(window))) return c.record<Hdc>(0, 0);
    const Hdc dc = state_->next_gdi++;
    state_->gdi[dc] = object_of(window == kNoWindow ? Kind::screen_dc : Kind::window_dc, window);
    return c.record(dc, dc);
}

std::int32_t Desktop::release_dc(Hwnd window, Hdc dc) {
    auto lock = state_->lock();
    Call c{*state_, GdiCall::release_dc};
    auto it = state_->gdi.find(dc);
    const bool fits = it != state_->gdi.end() && it->second.kind != Kind::memory_dc && is_dc(it->second) &&
                      it->second.window == window;
    if (c.failing() || !fits) return c.record<std::int32_t>(0, dc);
    state_->gdi.erase(it);
    return c.record<std::int32_t>(1, dc);
}

Hdc Desktop::create_compatible_dc(Hdc dc) {
    auto lock = state_->lock();
    Call c{*state_, GdiCall::create_compatible_dc};
    auto it = state_->gdi.find(dc);
    if (c.failing() || (dc != 0 && (it == state_->gdi.end() || !is_dc(it->second)))) return c.record<Hdc>(0, 0, dc);
    const Hdc memory = state_->next_gdi++;
    auto object = object_of(Kind::memory_dc);
    object.selected = state_->stock_bitmap;
    state_->gdi[memory] = std::move(object);
    return c.record(memory, memory, dc);
}

Hbitmap Desktop::create_compatible_bitmap(Hdc dc, std::int32_t width, std::int32_t height) {
    auto lock = state_->lock();
    Call c{*state_, GdiCall::create_compatible_bitmap};
    auto it = state_->gdi.find(dc);
    const bool sized = width > 0 && height > 0 &&
                       static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 <= kMaxBitmapBytes;
    if (c.failing() || it == state_->gdi.end() || !is_dc(it->second) || !sized) return c.record<Hbitmap>(0, 0, dc);
    const Hbitmap bitmap = state_->next_gdi++;
    auto object = object_of(Kind::bitmap);
    object.width = width;
    object.height = height;
    object.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    state_->gdi[bitmap] = std::move(object);
    return c.record(bitmap, bitmap, dc);
}

Hgdiobj Desktop::select_object(Hdc dc, Hgdiobj object) {
    auto lock = state_->lock();
    Call c{*state_, GdiCall::select_object};
    auto d = state_->gdi.find(dc);
    auto o = state_->gdi.find(object);
    if (c.failing() || d == state_->gdi.end() || d->second.kind != Kind::memory_dc || o == state_->gdi.end()) {
        return c.record<Hgdiobj>(0, dc, object);
    }
    auto& bitmap = o->second;
    if (bitmap.kind != Kind::bitmap && bitmap.kind != Kind::stock_bitmap) return c.record<Hgdiobj>(0, dc, object);
    // A bitmap is selected into one DC at a time.
    if (bitmap.kind == Kind::bitmap && !bitmap.selected_into.empty() && !bitmap.selected_into.count(dc)) {
        return c.record<Hgdiobj>(0, dc, object);
    }
    const Hgdiobj previous = d->second.selected;
    if (auto p = state_->gdi.find(previous); p != state_->gdi.end()) p->second.selected_into.erase(dc);
    d->second.selected = object;
    bitmap.selected_into.insert(dc);
    return c.record(previous, dc, object);
}

bool Desktop::bit_blt(Hdc destination, std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height,
                      Hdc source, std::int32_t source_x, std::int32_t source_y, std::uint32_t rop) {
    auto lock = state_->lock();
    Call c{*state_, GdiCall::bit_blt};
    auto d = state_->gdi.find(destination);
    auto s = state_->gdi.find(source);
    if (c.failing() || rop != kSrcCopy || d == state_->gdi.end() || d->second.kind != Kind::memory_dc ||
        s == state_->gdi.end() || !is_dc(s->second)) {
        return c.record(false, destination, source);
    }
    auto surface = surface_of(*state_, s->second, std::move(state_->composed));
    auto target = state_->gdi.find(d->second.selected);
    if (!surface || target == state_->gdi.end()) return c.record(false, destination, source);
    auto& bitmap = target->second;
    for (std::int32_t row = 0; row < height; ++row) {
        const std::int32_t ty = y + row, sy = source_y + row;
        if (ty < 0 || ty >= bitmap.height) continue;
        for (std::int32_t col = 0; col < width; ++col) {
            const std::int32_t tx = x + col, sx = source_x + col;
            if (tx < 0 || tx >= bitmap.width) continue;
            auto* out = &bitmap.pixels[(static_cast<std::size_t>(ty) * static_cast<std::size_t>(bitmap.width) +
                                        static_cast<std::size_t>(tx)) * 4];
            if (sx < 0 || sy < 0 || sx >= surface->area.width() || sy >= surface->area.height()) {
                std::memset(out, 0, 4);
                continue;
            }
            std::memcpy(out, &surface->pixels[(static_cast<std::size_t>(sy) * static_cast<std::size_t>(surface->area.width()) +
                                               static_cast<std::size_t>(sx)) * 4], 4);
        }
    }
    state_->composed = std::move(surface->pixels);
    return c.record(true, destination, source);
}

std::int32_t Desktop::get_di_bits(Hdc dc, Hbitmap bitmap, std::uint32_t start_line, std::uint32_t lines, void* bits,
                                  BitmapInfoHeader& info, std::uint32_t usage) {
    auto lock = state_->lock();
    Call c{*state_, GdiCall::get_di_bits};
    auto d = state_->gdi.find(dc);
    auto b = state_->gdi.find(bitmap);
    if (c.failing() || d == state_->gdi.end() || !is_dc(d->second) || b == state_->gdi.end() ||
        b->second.kind == Kind::memory_dc || usage != kDibRgbColors || info.size != 40) {
        return c.record<std::int32_t>(0, bitmap, dc);
    }
    const auto& source = b->second;
    if (!bits) {
        info.width = source.width;
        info.height = source.height;
        info.planes = 1;
        info.bit_count = 32;
        return c.record<std::int32_t>(source.height, bitmap, dc);
    }
    if (info.bit_count != 32 || info.compression != kBiRgb || info.planes != 1 || info.width <= 0) {
        return c.record<std::int32_t>(0, bitmap, dc);
    }
    const bool top_down = info.height < 0;
    const auto out_rows = static_cast<std::uint32_t>(top_down ? -static_cast<std::int64_t>(info.height) : info.height);
    const std::size_t row_bytes = static_cast<std::size_t>(info.width) * 4;
    const std::size_t copy_bytes = static_cast<std::size_t>(std::min(info.width, source.width)) * 4;
    auto* out = static_cast<std::uint8_t*>(bits);
    std::int32_t copied = 0;
    for (std::uint32_t i = 0; i < lines; ++i) {
        const std::uint32_t scan = start_line + i;
        if (scan >= static_cast<std::uint32_t>(source.height) || scan >= out_rows) break;
        // Scan line 0 is the top in a top-down request and the bottom otherwise.
        const std::uint32_t source_row = top_down ? scan : static_cast<std::uint32_t>(source.height) - 1 - scan;
        std::memcpy(out + static_cast<std::size_t>(i) * row_bytes,
                    &source.pixels[static_cast<std::size_t>(source_row) * static_cast<std::size_t>(source.width) * 4],
                    copy_bytes);
        ++copied;
    }
    return c.record(copied, bitmap, dc);
}

bool Desktop::delete_object(Hgdiobj object) {
    auto lock = state_->lock();
    Call c{*state_, GdiCall::delete_object};
    auto it = state_->gdi.find(object);
    if (c.failing() || it == state_->gdi.end() || is_dc(it->second)) return c.record(false, object);
    if (it->second.kind == Kind::stock_bitmap) return c.record(true, object);
    // A bitmap still selected into a DC cannot be deleted.
    if (!it->second.selected_into.empty()) return c.record(false, object);
    state_->gdi.erase(it);
    return c.record(true, object);
}

bool Desktop::delete_dc(Hdc dc) {
    auto lock = state_->lock();
    Call c{*state_, GdiCall::delete_dc};
    auto it = state_->gdi.find(dc);
    if (c.failing() || it == state_->gdi.end() || it->second.kind != Kind::memory_dc) return c.record(false, dc);
    // The selected bitmap survives its DC (and is then free to be deleted).
    if (auto b = state_->gdi.find(it->second.selected); b != state_->gdi.end()) b->second.selected_into.erase(dc);
    state_->gdi.erase(it);
    return c.record(true, dc);
}

void Desktop::fail_gdi(GdiCall call, bool fail) {
    std::lock_guard lock(state_->mutex);
    if (fail) {
        state_->gdi_failures.insert(call);
    } else {
        state_->gdi_failures.erase(call);
    }
}

std::vector<GdiEntry> Desktop::gdi_journal() const {
    std::lock_guard lock(state_->mutex);
    return state_->gdi_journal.entries();
}

std::size_t Desktop::live_gdi_objects() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->gdi.begin(), state_->gdi.end(), [](const auto& entry) {
        return entry.second.kind != Kind::stock_bitmap;
    }));
}

Rgb Desktop::pixel(std::int32_t x, std::int32_t y) const {
    auto lock = state_->lock();
    const auto& o = state_->options;
    if (x < 0 || y < 0 || x >= o.screen_width || y >= o.screen_height) return Rgb{};
    const auto pixels = state_->paint_screen();
    const auto* p = &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(o.screen_width) + static_cast<std::size_t>(x)) * 4];
    return Rgb{p[2], p[1], p[0]};
}

}  // namespace kelo::sim::desktop
