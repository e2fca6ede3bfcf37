/*
 * Picks the Exact window out of the desktop's top-level windows. find_exact_window passes each
 * enumerated window to collect_window, which keeps the visible, titled ones together with their
 * executable's name, then searches that list by name and after that by title. All system access
 * goes through platform::api(), and what cannot be read becomes an empty name or a skipped window.
 */
#include "exact/detector.hpp"

#include <array>
#include <string_view>

#include "log/log.hpp"
#include "platform/api.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::exact::detector {

using platform::Hwnd;

namespace {

constexpr std::string_view kTarget = "kelo_lib::exact::detector";
constexpr std::size_t kTitleUnits = 512;
constexpr std::size_t kModuleNameUnits = 256;

// Compared, in this order, with the lower-cased executable name and window title.
constexpr std::array<std::string_view, 5> kExecutableWords = {"exact", "exactpms", "exact.exe", "exactpms.exe",
                                                              "exact dental"};
// These must stay in lower case, because the text they are compared with has been lower-cased.
constexpr std::array<std::string_view, 4> kTitleWords = {"exact", "exact dental", "exact pms", "henry schein one"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    // A word counts anywhere in the text, so "exactpms.exe" already matches through "exact".
    for (std::string_view word : words) {
        if (text.find(word) != std::string_view::npos) return true;
    }
    return false;
}

std::string executable_name(std::uint32_t process_id) {
    // An empty name keeps the window as a candidate, which can then still be found by its title.
    if (process_id == 0) return {};
    auto& os = platform::api();
    auto process = os.open_process(process_id, platform::process_access::query_information |
                                                   platform::process_access::vm_read);
    if (!process) return {};
    std::string name = support::utf16_to_utf8(os.get_module_base_name(*process, kModuleNameUnits));
    // Only a successful open reaches this point, so there is a handle to give back.
    os.close_handle(*process);
    return name;
}

ExactWindow to_exact_window(const Candidate& candidate) {
    return ExactWindow{candidate.hwnd, candidate.title, candidate.process_name};
}

}  // namespace

nlohmann::ordered_json ExactWindow::to_json() const {
    nlohmann::ordered_json j;
    j["hwnd"] = hwnd;
    j["window_title"] = window_title;
    j["process_name"] = process_name;
    return j;
}

bool collect_window(Hwnd window, std::vector<Candidate>& candidates) {
    auto& os = platform::api();
    if (!os.is_window_visible(window)) return true;
    const std::u16string title = os.get_window_text(window, kTitleUnits);
    // Tested before the process lookup, so no process is opened for an untitled window.
    if (title.empty()) return true;
    candidates.push_back(Candidate{support::utf16_to_utf8(title), window,
                                   executable_name(os.get_window_process_id(window))});
    return true;
}

std::optional<ExactWindow> find_exact_window() {
    std::vector<Candidate> candidates;
    // A failed enumeration leaves nothing to look at; it is not an error of its own.
    for (const Hwnd window : platform::api().enum_windows().value_or(std::vector<Hwnd>{})) {
        if (!collect_window(window, candidates)) break;
    }
    // All names are tried before any title: a browser in front showing a page titled "Exact
    // Dental" does not win over exact.exe behind it.
    for (const Candidate& c : candidates) {
        if (contains_any(support::to_lower_full(c.process_name), kExecutableWords)) {
            log::info(kTarget, "Found Exact by process name: {} (title: {})", c.process_name, c.title);
            return to_exact_window(c);
        }
    }
    for (const Candidate& c : candidates) {
        if (contains_any(support::to_lower_full(c.title), kTitleWords)) {
            log::info(kTarget, "Found Exact by window title: {} (process: {})", c.title, c.process_name);
            return to_exact_window(c);
        }
    }
    return std::nullopt;
}

}  // namespace kelo::exact::detector
