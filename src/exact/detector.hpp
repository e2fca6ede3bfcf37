// Finding the running Exact on the desktop: by its executable's name first, by its window
// title second. The program never starts Exact; it only finds its main window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/types.hpp"

namespace kelo::exact::detector {

struct ExactWindow {
    std::int64_t hwnd = 0;
    std::string window_title;
    std::string process_name;  // the executable's file name; empty when it cannot be read

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const ExactWindow&, const ExactWindow&) = default;
};

// One visible, titled top-level window and the executable behind it.
struct Candidate {
    std::string title;
    platform::Hwnd hwnd = platform::kNoWindow;
    std::string process_name;
};

// The enumeration step: appends the window when it is visible and titled. Always asks the
// enumeration to go on.
bool collect_window(platform::Hwnd window, std::vector<Candidate>& candidates);

// The first candidate (front to back) whose executable name names Exact, else the first whose
// title does; nothing when Exact is not running. Never fails: enumeration and process errors
// only leave windows or names out.
std::optional<ExactWindow> find_exact_window();

}  // namespace kelo::exact::detector
