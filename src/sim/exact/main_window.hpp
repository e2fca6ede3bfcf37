// The simulated Exact application: its process and main window on the simulated desktop. The
// window's title names the open patient the way Exact does: "[Surname, Given - DOB date]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.hpp"
#include "sim/desktop/desktop.hpp"

namespace kelo::sim::exact {

inline constexpr std::string_view kExecutablePath = "C:\\Program Files (x86)\\Exact\\EXACT.EXE";
inline constexpr std::string_view kMainWindowClass = "TExactMainForm";
inline constexpr std::string_view kApplicationTitle = "EXACT";

struct Patient {
    std::string surname;
    std::string given;
    std::string date_of_birth;  // as Exact shows it, e.g. "14/03/1975"
};

struct Options {
    std::optional<Patient> patient = Patient{"Smith", "Jane", "14/03/1975"};
    std::uint32_t process_id = 4120;
    bool process_readable = true;  // false: opening the process is refused
    bool maximized = true;
    platform::Rect rect{40, 30, 1640, 1030};
};

struct MainWindow {
    platform::Hwnd window = platform::kNoWindow;
    std::uint32_t process_id = 0;
};

// "EXACT - [Smith, Jane - DOB 14/03/1975]", or "EXACT" when no patient file is open.
std::string main_window_title(const std::optional<Patient>& patient);

// Starts Exact's process and opens its main window, in front and in the foreground.
MainWindow open_main_window(sim::desktop::Desktop& desktop, const Options& options = {});

// Opens another patient's file (or closes it): the title follows.
void show_patient(sim::desktop::Desktop& desktop, const MainWindow& exact, const std::optional<Patient>& patient);

}  // namespace kelo::sim::exact
