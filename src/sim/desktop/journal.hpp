// What the simulated desktop records for tests to read back: input, GDI objects, launches.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/gdi.hpp"
#include "platform/input.hpp"
#include "platform/types.hpp"
#include "runtime/clock.hpp"

namespace kelo::sim::desktop {

// The simulated desktop is the seam's backend and speaks the seam's types (Hwnd, Rect, HResult)
// unqualified.
using namespace kelo::platform;

// Every entry recorded, or with a limit only the last `limit` of them: then the storage never
// grows past the limit, however long the desktop runs.
template <class T>
class Journal {
public:
    explicit Journal(std::optional<std::size_t> limit = std::nullopt) : limit_(limit) {}

    void push_back(T entry) {
        if (!limit_) {
            entries_.push_back(std::move(entry));
            return;
        }
        if (*limit_ == 0) return;
        if (entries_.size() < *limit_) {
            // Grown by hand: the vector's own doubling would overshoot the limit.
            if (entries_.size() == entries_.capacity()) {
                entries_.reserve(std::min(*limit_, std::max<std::size_t>(16, entries_.size() * 2)));
            }
            entries_.push_back(std::move(entry));
            return;
        }
        entries_[oldest_] = std::move(entry);
        oldest_ = (oldest_ + 1) % *limit_;
    }

    // Oldest first.
    std::vector<T> entries() const {
        std::vector<T> out;
        out.reserve(entries_.size());
        const auto start = entries_.begin() + static_cast<std::ptrdiff_t>(oldest_);
        out.insert(out.end(), start, entries_.end());
        out.insert(out.end(), entries_.begin(), start);
        return out;
    }

    std::size_t size() const { return entries_.size(); }
    // How many entries the storage holds room for.
    std::size_t capacity() const { return entries_.capacity(); }

private:
    std::optional<std::size_t> limit_;
    std::vector<T> entries_;
    std::size_t oldest_ = 0;  // where the ring starts once it is full
};

// One record given to SendInput.
struct InputEntry {
    runtime::SteadyTime time{};
    std::size_t call = 0;     // which SendInput call (counting from 0)
    InputRecord record{};
    bool inserted = false;    // false for the records a refused or partial insert dropped
};

// A wheel turn that reached the desktop.
struct WheelEntry {
    runtime::SteadyTime time{};
    Point point{};
    std::int32_t delta = 0;
    Hwnd window = kNoWindow;  // the window under the pointer
};

enum class GdiCall {
    get_dc,
    get_window_dc,
    release_dc,
    create_compatible_dc,
    create_compatible_bitmap,
    select_object,
    bit_blt,
    get_di_bits,
    delete_object,
    delete_dc,
};

// One GDI call: which object it made or released and whether it succeeded.
struct GdiEntry {
    GdiCall call;
    std::uint64_t handle = 0;  // the object made, released, or acted on
    std::uint64_t other = 0;   // select_object: the object selected in; bit_blt: the source DC
    bool ok = false;
};

enum class LaunchVia { shell_execute, create_process };

struct LaunchEntry {
    runtime::SteadyTime time{};
    LaunchVia via = LaunchVia::shell_execute;
    std::u16string verb{};                   // shell_execute only
    std::u16string file{};
    std::u16string parameters{};             // shell_execute only
    std::vector<std::u16string> arguments{}; // create_process only
    bool started = false;
};

}  // namespace kelo::sim::desktop
