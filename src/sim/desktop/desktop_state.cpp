/*
 * Keeps the simulated desktop's state consistent: work that falls due with time, the windows with
 * their stacking, ownership and foreground, and the geometry and hit testing that read them.
 * lock() is the way in: it takes the mutex and first settles due actions and launches, so its
 * caller sees the desktop as of now. The window functions take no lock of their own. The windows
 * map and the front-to-back list z must hold the same handles, because lookups made from z are
 * used without a null check.
 */
#include "sim/desktop/desktop_state.hpp"

#include <algorithm>
#include <utility>

#include "support/utf.hpp"

namespace kelo::sim::desktop::detail {

std::u16string to_units(std::string_view utf8) { return support::utf8_to_utf16(utf8); }
std::string to_utf8(std::u16string_view units) { return support::utf16_to_utf8(units); }

std::u16string lower_units(std::u16string_view units) {
    std::u16string out(units);
    for (char16_t& c : out) {
        // Capitals in ASCII and Latin-1 lie 0x20 below their small letters, so 0xC4 becomes 0xE4.
        // 0xD7 is the multiplication sign, not a letter. Units outside these ranges stay as they
        // are.
        if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) c = static_cast<char16_t>(c + 0x20);
    }
    return out;
}

std::u16string file_name_part(const std::u16string& path) {
    const auto slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

std::u16string fit_buffer(const std::u16string& text, std::size_t buffer_units) {
    // Without this, buffer_units - 1 would wrap round and the whole text would be returned.
    if (buffer_units == 0) return {};
    // One unit is left for the terminating NUL, as in the Windows calls: a buffer of 5 gets "Note"
    // from "Notepad".
    return text.substr(0, std::min(text.size(), buffer_units - 1));
}

State::State(Desktop::Options o)
    : options(std::move(o)),
      input_journal(options.journal_limit),
      wheel_journal(options.journal_limit),
      gdi_journal(options.journal_limit) {
    stock_bitmap = next_gdi++;
    GdiObject stock;
    stock.kind = GdiObject::Kind::stock_bitmap;
    stock.width = 1;
    stock.height = 1;
    stock.pixels = std::make_shared<std::vector<std::uint8_t>>(4, 0);
    gdi.emplace(stock_bitmap, std::move(stock));
    desktop_root = std::make_shared<Element>(this, kNoWindow, nullptr, u"pane", u"Desktop 1");
    // This root belongs to no window, so element_rect would answer an empty rectangle if none were
    // set here.
    desktop_root->rect_ = Rect{0, 0, options.screen_width, options.screen_height};
    seed_registry();
}

// The mutex is recursive because an action run while settling may use the desktop and lock again
// on the same thread. The lock lasts as long as the returned guard.
std::unique_lock<std::recursive_mutex> State::lock() {
    std::unique_lock guard(mutex);
    settle_launches_locked();
    return guard;
}

void State::settle_launches_locked() {
    settle_timed_locked();
    if (pending.empty()) return;
    const auto now = runtime::clock().now();
    // Launches open their windows in the order they fall due.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PendingLaunch& a, const PendingLaunch& b) { return a.due < b.due; });
    // After the sort the due launches form the front: with due times 1, 3 and 9 at time 5, the
    // count is 2.
    std::size_t due = 0;
    while (due < pending.size() && pending[due].due <= now) ++due;
    std::vector<PendingLaunch> opening(std::make_move_iterator(pending.begin()),
                                       std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(due)));
    // Due launches leave pending before any window is created, so none can be opened twice.
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(due));
    for (auto& launch : opening) {
        WindowSpec window_spec = launch.program.window;
        // The program's process id replaces the one in its window spec.
        window_spec.process_id = launch.program.process_id;
        create_window(std::move(window_spec));
    }
}

void State::settle_timed_locked() {
    // An action that locks the desktop arrives here again; the flag turns that nested call away,
    // so the outer loop alone runs actions and keeps their order.
    if (timed.empty() || running_timed) return;
    running_timed = true;
    // Read once per pass: an action added with no delay can still run in this pass, but if an
    // action moves the clock on, what falls due later waits for the next lock.
    const auto now = runtime::clock().now();
    for (;;) {
        auto next = std::min_element(timed.begin(), timed.end(), [](const TimedAction& a, const TimedAction& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next == timed.end() || next->due > now) break;
        // Taken out and erased before it runs, since the action may add to timed and invalidate
        // the iterator.
        auto action = std::move(next->action);
        timed.erase(next);
        action();  // may ask for further actions
    }
    running_timed = false;
}

Window* State::find(Hwnd window) {
    auto it = windows.find(window);
    return it == windows.end() ? nullptr : &it->second;
}

const Window* State::find(Hwnd window) const {
    auto it = windows.find(window);
    return it == windows.end() ? nullptr : &it->second;
}

Rect State::window_rect(const Window& w) const {
    if (w.minimized) return kMinimizedRect;
    // The overhang at the top uses the left inset, so the caption stays on screen. With the
    // default frame and a 1920 by 1080 screen this gives -8, -8, 1928, 1088, and the client area
    // starts at y = 23.
    if (w.maximized) {
        // A maximised window's frame hangs over the screen's edges.
        return Rect{-w.frame.left, -w.frame.left, options.screen_width + w.frame.right,
                    options.screen_height + w.frame.bottom};
    }
    return w.normal_rect;
}

std::vector<Rect> State::monitors() const {
    std::vector<Rect> all{Rect{0, 0, options.screen_width, options.screen_height}};
    all.insert(all.end(), options.other_monitors.begin(), options.other_monitors.end());
    // The primary monitor is dropped too if its size is not positive, so the list can be empty.
    std::erase_if(all, [](const Rect& r) { return r.width() <= 0 || r.height() <= 0; });
    return all;
}

Rect State::client_rect_on_screen(const Window& w) const {
    if (w.minimized) return Rect{};
    const Rect r = window_rect(w);
    Rect client{r.left + w.frame.left, r.top + w.frame.top, r.right - w.frame.right, r.bottom - w.frame.bottom};
    // A window narrower than its frame would come out inverted: 10 wide with insets of 8 and 8
    // gives left 8 and right 2, clamped to a width of zero.
    client.right = std::max(client.right, client.left);
    client.bottom = std::max(client.bottom, client.top);
    return client;
}

Hwnd State::create_window(WindowSpec window_spec) {
    const Hwnd handle = next_handle;
    next_handle += 0x1A;
    Window w;
    w.handle = handle;
    w.title = to_units(window_spec.title);
    w.class_name = to_units(window_spec.class_name);
    w.process_id = window_spec.process_id;
    w.normal_rect = window_spec.rect;
    w.frame = window_spec.frame;
    w.visible = window_spec.visible;
    w.minimized = window_spec.minimized;
    w.maximized = window_spec.maximized;
    // Minimized and maximized exclude each other from here on; a window asked to be both starts
    // minimized, and this flag remembers the other.
    w.maximized_before_minimize = window_spec.minimized && window_spec.maximized;
    if (w.minimized) w.maximized = false;
    w.topmost = window_spec.topmost;
    w.layout_rtl = window_spec.layout_rtl;
    w.owner = find(window_spec.owner) ? window_spec.owner : kNoWindow;
    w.fill = window_spec.fill;
    w.frame_colour = window_spec.frame_colour;
    w.root = std::make_shared<Element>(this, handle, nullptr, to_units(window_spec.root_control_type), u"");
    w.root->name_from_title_ = true;
    w.root->class_name_ = w.class_name;
    // The map entry must exist before the handle enters z, since raise looks up what z lists.
    windows.emplace(handle, std::move(w));
    z.insert(z.begin(), handle);
    // Moves an ordinary window from the very front to just behind the always-on-top ones.
    raise(handle);
    if (window_spec.activate && window_spec.visible && !window_spec.minimized) make_foreground(handle);
    return handle;
}

void State::destroy(Hwnd handle) {
    Window* w = find(handle);
    if (!w) return;
    const Hwnd owner = w->owner;
    // Owned windows go with their owner.
    std::vector<Hwnd> owned;
    // Collected first, because each destroy erases from the map this loop walks.
    for (const auto& [h, other] : windows) {
        if (other.owner == handle) owned.push_back(h);
    }
    for (Hwnd h : owned) destroy(h);
    w = find(handle);
    w->root->kill_locked();
    windows.erase(handle);
    z.erase(std::remove(z.begin(), z.end(), handle), z.end());
    // The foreground goes to a shown owner, else to the frontmost shown window, else to none. When
    // a dialog goes down with its owner, the owner receives it first and passes it on when erased
    // in turn.
    if (foreground == handle) {
        foreground = kNoWindow;
        if (find(owner) && find(owner)->shown()) {
            foreground = owner;
        } else {
            for (Hwnd h : z) {
                if (find(h)->shown()) {
                    foreground = h;
                    break;
                }
            }
        }
    }
}

void State::raise(Hwnd handle) {
    Window* w = find(handle);
    if (!w) return;
    z.erase(std::remove(z.begin(), z.end(), handle), z.end());
    // Always-on-top windows form a block at the front. With T1 T2 A B, raising B gives T1 T2 B A
    // and raising T2 gives T2 T1 A B.
    auto first_normal = std::find_if(z.begin(), z.end(), [this](Hwnd h) { return !find(h)->topmost; });
    z.insert(w->topmost ? z.begin() : first_normal, handle);
    // Owned windows stay in front of their owner.
    std::vector<Hwnd> owned;
    for (Hwnd h : z) {
        if (h != handle && find(h)->owner == handle) owned.push_back(h);
    }
    // Raised from the rearmost forward, so windows of one band keep their relative order: for D1
    // D2, D2 goes up first and D1 lands in front of it.
    for (auto it = owned.rbegin(); it != owned.rend(); ++it) raise(*it);
}

void State::make_foreground(Hwnd handle) {
    if (!find(handle)) return;
    foreground = handle;
    raise(handle);
    // The whole owner chain is marked: activating a message box owned by a dialog records it on
    // the dialog and on the dialog's own owner.
    for (Hwnd owner = find(handle)->owner; owner != kNoWindow && find(owner); owner = find(owner)->owner) {
        find(owner)->last_active_popup = handle;
    }
}

Hwnd State::window_at(Point point) const {
    for (Hwnd h : z) {
        const Window* w = find(h);
        if (w->shown() && window_rect(*w).contains(point.x, point.y)) return h;
    }
    return kNoWindow;
}

namespace {

std::shared_ptr<Element> deepest_at(const State& state, const std::shared_ptr<Element>& element, Point point) {
    // Later siblings are painted over earlier ones, so they are tried first.
    for (std::size_t i = element->child_count_locked(); i-- > 0;) {
        const auto& child = element->child_locked(i);
        if (!child->alive_ || child->offscreen_) continue;
        // A child that misses the point hides its whole subtree from the search, even descendants
        // that reach outside it.
        if (!state.element_rect(*child).contains(point.x, point.y)) continue;
        return deepest_at(state, child, point);
    }
    return element;
}

}  // namespace

std::shared_ptr<Element> State::element_at(const Window& window, Point point) const {
    return deepest_at(*this, window.root, point);
}

Rect State::element_rect(const Element& element) const {
    if (element.rect_) return *element.rect_;
    // Only a window's root falls back to the window rectangle, and so follows moves and state
    // changes.
    if (const Window* w = find(element.window_); w && !element.parent_) return window_rect(*w);
    return Rect{};
}

std::u16string State::element_name(const Element& element) const {
    // Read from the window each time, so a changed title shows at once; if the window is gone, the
    // element's own name answers.
    if (element.name_from_title_) {
        if (const Window* w = find(element.window_)) return w->title;
    }
    return element.name_;
}

}  // namespace kelo::sim::desktop::detail
