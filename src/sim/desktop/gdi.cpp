// The simulated GDI: device contexts and bitmaps as numbered objects, a framebuffer painted in
// z-order, and a journal of every call so tests can check what was made and released, in order.
#include <algorithm>
#include <array>
#include <climits>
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

Rect intersect(Rect a, Rect b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
    return r;
}

// What a source DC shows, taken under the desktop's lock and painted after it: the fills in
// paint order in the DC's own coordinates (for a window or the screen), or a memory DC's
// bitmap. A copy of a large picture so holds the lock only for this short list.
struct Scene {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<std::pair<Rect, Rgb>> fills;
    std::shared_ptr<const std::vector<std::uint8_t>> bitmap;
};

struct SceneBuilder {
    const detail::State& state;
    Scene scene;
    Point origin;             // where the DC's (0, 0) is on the screen
    std::vector<Rect> shown;  // what the DC shows of the screen: the window's area, or every monitor

    void fill(Rect r, Rgb c) {
        for (const Rect& part : shown) {
            const Rect on = intersect(r, part);
            if (on.width() <= 0 || on.height() <= 0) continue;
            scene.fills.emplace_back(
                Rect{on.left - origin.x, on.top - origin.y, on.right - origin.x, on.bottom - origin.y}, c);
        }
    }
    void elements(const Element& element, Rect clip) {
        if (!element.alive_ || element.offscreen_) return;
        if (element.fill_) fill(intersect(state.element_rect(element), clip), *element.fill_);
        for (std::size_t i = 0; i < element.child_count_locked(); ++i) elements(*element.child_locked(i), clip);
    }
    void window(const detail::Window& w, bool with_frame) {
        const Rect client = state.client_rect_on_screen(w);
        if (with_frame) fill(state.window_rect(w), w.frame_colour);
        fill(client, w.fill);
        elements(*w.root, client);
    }
};

std::optional<Scene> scene_of(const detail::State& state, const detail::GdiObject& dc) {
    const auto& o = state.options;
    switch (dc.kind) {
        case Kind::screen_dc: {
            // The screen DC speaks screen coordinates over every monitor. Where none is, it holds
            // what was drawn there last: the windows lying there, over `unshown`.
            // (Half the coordinate range each way, so that its width and height fit one.)
            constexpr Rect kEverywhere{INT32_MIN / 2, INT32_MIN / 2, INT32_MAX / 2, INT32_MAX / 2};
            SceneBuilder b{state, Scene{o.screen_width, o.screen_height, {}, {}}, Point{}, {kEverywhere}};
            b.fill(kEverywhere, o.unshown);
            for (const Rect& monitor : state.monitors()) b.fill(monitor, o.background);
            for (auto it = state.z.rbegin(); it != state.z.rend(); ++it) {
                const auto* w = state.find(*it);
                if (w->shown()) b.window(*w, true);
            }
            return std::move(b.scene);
        }
        case Kind::client_dc:
        case Kind::window_dc: {
            const auto* w = state.find(dc.window);
            if (!w) return std::nullopt;
            const bool whole = dc.kind == Kind::window_dc;
            const Rect area = whole ? state.window_rect(*w) : state.client_rect_on_screen(*w);
            SceneBuilder b{state, Scene{std::max(area.width(), 0), std::max(area.height(), 0), {}, {}},
                           Point{area.left, area.top}, {area}};
            b.window(*w, whole);
            return std::move(b.scene);
        }
        case Kind::memory_dc: {
            auto it = state.gdi.find(dc.selected);
            if (it == state.gdi.end()) return std::nullopt;
            return Scene{it->second.width, it->second.height, {}, it->second.pixels};
        }
        default:
            return std::nullopt;
    }
}

// The colour the scene shows at (x, y) of its own coordinates: the last fill holding it.
Rgb colour_at(const Scene& scene, std::int32_t x, std::int32_t y) {
    for (auto it = scene.fills.rbegin(); it != scene.fills.rend(); ++it) {
        if (it->first.contains(x, y)) return it->second;
    }
    return Rgb{};
}

// A bitmap being painted into: its pixels and size.
struct Target {
    std::vector<std::uint8_t>& pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;

    std::uint8_t* at(std::int32_t x, std::int32_t y) const {
        return &pixels[(static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 4];
    }
    // Fills `r` (already clipped to the bitmap) with B, G, R and a fourth byte of 0 (GDI leaves
    // it undefined): one row pixel by pixel, the others copied from it.
    void fill(Rect r, const std::array<std::uint8_t, 4>& bgrx) const {
        if (r.width() <= 0 || r.height() <= 0) return;
        std::uint8_t* first = at(r.left, r.top);
        for (std::int32_t x = 0; x < r.width(); ++x) std::memcpy(first + static_cast<std::size_t>(x) * 4, bgrx.data(), 4);
        const std::size_t row_bytes = static_cast<std::size_t>(r.width()) * 4;
        for (std::int32_t y = r.top + 1; y < r.bottom; ++y) std::memcpy(at(r.left, y), first, row_bytes);
    }
};

// BitBlt of the width x height area at (source_x, source_y) of the scene to (x, y) of the
// bitmap: what lies outside the scene comes out black, what lies outside the bitmap is dropped.
void paint(const Scene& scene, const Target& target, std::int32_t x, std::int32_t y, std::int32_t width,
           std::int32_t height, std::int32_t source_x, std::int32_t source_y) {
    const auto dx = static_cast<std::int64_t>(x) - source_x;
    const auto dy = static_cast<std::int64_t>(y) - source_y;
    const auto to_target = [&](Rect r) {  // a rectangle of the scene, where it lands, clipped
        const auto clamp = [](std::int64_t v) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
        };
        return intersect(Rect{clamp(r.left + dx), clamp(r.top + dy), clamp(r.right + dx), clamp(r.bottom + dy)},
                         Rect{0, 0, target.width, target.height});
    };
    const Rect window = intersect(Rect{x, y, static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{x} + width, INT32_MAX)),
                                       static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{y} + height, INT32_MAX))},
                                  Rect{0, 0, target.width, target.height});
    const auto within = [&](Rect r) { return intersect(r, window); };
    target.fill(window, {0, 0, 0, 0});
    const Rect surface = within(to_target(Rect{0, 0, scene.width, scene.height}));
    if (scene.bitmap) {
        const std::size_t row_bytes = static_cast<std::size_t>(surface.width()) * 4;
        for (std::int32_t row = surface.top; row < surface.bottom && row_bytes > 0; ++row) {
            const auto sy = static_cast<std::size_t>(row - dy);
            const auto sx = static_cast<std::size_t>(surface.left - dx);
            std::memcpy(target.at(surface.left, row),
                        &(*scene.bitmap)[(sy * static_cast<std::size_t>(scene.width) + sx) * 4], row_bytes);
        }
        return;
    }
    for (const auto& [rect, c] : scene.fills) target.fill(within(to_target(rect)), {c.b, c.g, c.r, 0});
}

}  // namespace

namespace {

// One GDI call: runs what a test asked to happen as the call is made, tells whether the call is
// to fail, and journals its answer.
struct Call {
    Call(detail::State& calling, GdiCall made) : state(calling), call(made) {
        auto hook = state.gdi_hooks.find(call);
        if (hook == state.gdi_hooks.end()) return;
        auto action = std::move(hook->second);
        state.gdi_hooks.erase(hook);
        action();
    }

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
    {
        auto lock = state_->lock();
        Call c{*state_, GdiCall::create_compatible_bitmap};
        auto it = state_->gdi.find(dc);
        const bool sized = width > 0 && height > 0 &&
                           static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4 <= kMaxBitmapBytes;
        if (c.failing() || it == state_->gdi.end() || !is_dc(it->second) || !sized) return c.record<Hbitmap>(0, 0, dc);
    }
    // The memory is taken without the lock: other threads go on using the desktop meanwhile.
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    auto lock = state_->lock();
    Call c{*state_, GdiCall::create_compatible_bitmap};
    const Hbitmap bitmap = state_->next_gdi++;
    auto object = object_of(Kind::bitmap);
    object.width = width;
    object.height = height;
    object.pixels = std::move(pixels);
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
    std::optional<Scene> scene;
    std::shared_ptr<std::vector<std::uint8_t>> pixels;
    std::int32_t target_width = 0;
    std::int32_t target_height = 0;
    {
        auto lock = state_->lock();
        Call c{*state_, GdiCall::bit_blt};
        auto d = state_->gdi.find(destination);
        auto s = state_->gdi.find(source);
        if (c.failing() || rop != kSrcCopy || d == state_->gdi.end() || d->second.kind != Kind::memory_dc ||
            s == state_->gdi.end() || !is_dc(s->second)) {
            return c.record(false, destination, source);
        }
        scene = scene_of(*state_, s->second);
        auto target = state_->gdi.find(d->second.selected);
        if (!scene || target == state_->gdi.end()) return c.record(false, destination, source);
        pixels = target->second.pixels;
        target_width = target->second.width;
        target_height = target->second.height;
    }
    // Painted without the lock: a large picture takes long, and the desktop's other users
    // (input, element trees) must not wait for it.
    paint(*scene, Target{*pixels, target_width, target_height}, x, y, width, height, source_x, source_y);
    auto lock = state_->lock();
    return Call{*state_, GdiCall::bit_blt}.record(true, destination, source);
}

std::int32_t Desktop::get_di_bits(Hdc dc, Hbitmap bitmap, std::uint32_t start_line, std::uint32_t lines, void* bits,
                                  BitmapInfoHeader& info, std::uint32_t usage) {
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;
    std::int32_t source_width = 0;
    std::int32_t source_height = 0;
    {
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
        pixels = source.pixels;
        source_width = source.width;
        source_height = source.height;
    }
    // Copied without the lock, as the painting is.
    const bool top_down = info.height < 0;
    const auto out_rows = static_cast<std::uint32_t>(top_down ? -static_cast<std::int64_t>(info.height) : info.height);
    const std::size_t row_bytes = static_cast<std::size_t>(info.width) * 4;
    const std::size_t copy_bytes = static_cast<std::size_t>(std::min(info.width, source_width)) * 4;
    auto* out = static_cast<std::uint8_t*>(bits);
    std::int32_t copied = 0;
    for (std::uint32_t i = 0; i < lines; ++i) {
        const std::uint32_t scan = start_line + i;
        if (scan >= static_cast<std::uint32_t>(source_height) || scan >= out_rows) break;
        // Scan line 0 is the top in a top-down request and the bottom otherwise.
        const std::uint32_t source_row = top_down ? scan : static_cast<std::uint32_t>(source_height) - 1 - scan;
        std::memcpy(out + static_cast<std::size_t>(i) * row_bytes,
                    &(*pixels)[static_cast<std::size_t>(source_row) * static_cast<std::size_t>(source_width) * 4],
                    copy_bytes);
        ++copied;
    }
    auto lock = state_->lock();
    return Call{*state_, GdiCall::get_di_bits}.record(copied, bitmap, dc);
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

void Desktop::before_gdi(GdiCall call, std::function<void()> action) {
    std::lock_guard lock(state_->mutex);
    state_->gdi_hooks[call] = std::move(action);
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
    detail::GdiObject screen;
    screen.kind = Kind::screen_dc;
    return colour_at(*scene_of(*state_, screen), x, y);
}

}  // namespace kelo::sim::desktop
