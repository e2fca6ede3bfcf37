/*
 * Puts a process and its one main window on a simulated desktop and keeps the window's title in
 * step with the open patient. Opening and later patient changes both build the title through
 * main_window_title, so the two paths can't drift apart. No state is kept here: the returned
 * handle is what later calls need to reach the window.
 */
#include "sim/exact/main_window.hpp"

#include <fmt/format.h>

namespace kelo::sim::exact {

std::string main_window_title(const std::optional<Patient>& patient) {
    if (!patient) return std::string(kApplicationTitle);
    return fmt::format("{} - [{}, {} - DOB {}]", kApplicationTitle, patient->surname, patient->given,
                       patient->date_of_birth);
}

MainWindow open_main_window(sim::desktop::Desktop& desktop, const Options& options) {
    desktop.add_process(options.process_id, std::string(kExecutablePath));
    if (!options.process_readable) desktop.refuse_process_query(options.process_id);
    sim::desktop::WindowSpec window_spec;
    window_spec.title = main_window_title(options.patient);
    window_spec.class_name = std::string(kMainWindowClass);
    window_spec.process_id = options.process_id;
    window_spec.rect = options.rect;
    window_spec.maximized = options.maximized;
    window_spec.fill = sim::desktop::Rgb{236, 233, 216};
    const platform::Hwnd window = desktop.add_window(std::move(window_spec));
    return MainWindow{window, options.process_id};
}

void show_patient(sim::desktop::Desktop& desktop, const MainWindow& exact, const std::optional<Patient>& patient) {
    // Only the title changes; the window keeps the placement it was opened with.
    desktop.set_title(exact.window, main_window_title(patient));
}

}  // namespace kelo::sim::exact
