/*
 * Builds the desktop on which the simulated Exact runs, either a fixed one or one described by a
 * scenario's JSON text. A scenario's text is read twice: scenario_record() picks out the "exact"
 * member, while sim::desktop::desktop_from_json builds the desktop from the same text. open_exact
 * then turns that member into ExactOptions, opens Exact and sets its test switches.
 * install_default_desktop chooses between the two by the environment variable and calls
 * platform::set_api last, so an error returns before the platform backend is replaced.
 */
#include "sim/exact/default_desktop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "platform/api.hpp"
#include "sim/desktop/scenario.hpp"
#include "sim/exact/main_window.hpp"
#include "sim/exact/perio.hpp"
#include "support/json_reader.hpp"
#include "support/numeric.hpp"

namespace kelo::sim::exact {

namespace json_read = support::json_read;
using support::err;

namespace {

// The fields are optional so that open_exact can tell a member that was left out from one that was
// given. For most of them an absent value leaves the default of ExactOptions in place.
struct ExactDoc {
    std::optional<Patient> patient;
    std::optional<std::uint32_t> pid;
    std::optional<bool> process_readable;
    std::optional<bool> maximized;
    std::optional<Screen> screen;
    std::optional<ChartTabs> chart_tabs;
    std::optional<DialogTab> dialog_tab;
    std::optional<Side> upper_top;
    std::optional<Side> lower_top;
    std::optional<std::vector<std::uint8_t>> missing_teeth;
    std::optional<std::string> popup;
    std::optional<std::string> chart_file;
    // Keyed by plain text, unlike suppress: the reader takes any step name here, and open_exact
    // looks it up and reports an unknown one.
    std::optional<std::map<std::string, std::uint64_t>> delay_ms;
    std::optional<std::vector<Transition>> suppress;
    std::optional<std::uint64_t> ignore_keys_after_click_ms;
    std::optional<std::uint64_t> close_dialog_after_keys;
};

// Holds just what this code reads of a scenario; the rest of the text is the business of
// desktop_from_json.
struct ScenarioDoc {
    std::optional<ExactDoc> exact;
};

// Both ways of naming a step go through this table, the word list for "suppress" and the lookup
// for "delay_ms", so a step added here is accepted by both.
const std::vector<std::pair<std::string, Transition>>& transition_words() {
    static const std::vector<std::pair<std::string, Transition>> words{{"patient_tab", Transition::patient_tab},
                                                                        {"chart_tabs", Transition::chart_tabs},
                                                                        {"open_dialog", Transition::open_dialog},
                                                                        {"dialog_tab", Transition::dialog_tab},
                                                                        {"rows", Transition::rows}};
    return words;
}

// The record is put together on the first call and kept for later ones. The inner readers are
// built first because the record for "exact" takes them as arguments, and the outermost record
// takes that one in turn.
const json_read::Record<ScenarioDoc>& scenario_record() {
    static const auto record = [] {
        const auto patient = json_read::Record<Patient>("struct SimPatient")
                                 .required("surname", &Patient::surname)
                                 .required("given", &Patient::given)
                                 .required("date_of_birth", &Patient::date_of_birth)
                                 .object_only();
        const auto screen = json_read::words<Screen>({{"no_patient", Screen::no_patient},
                                                      {"other_tab", Screen::other_tab},
                                                      {"perio_page", Screen::perio_page},
                                                      {"dialog", Screen::dialog}});
        const auto chart_tabs =
            json_read::words<ChartTabs>({{"combined", ChartTabs::combined}, {"separate", ChartTabs::separate}});
        const auto dialog_tab = json_read::words<DialogTab>({{"upper_lower", DialogTab::upper_lower},
                                                             {"upper", DialogTab::upper},
                                                             {"lower", DialogTab::lower},
                                                             {"notes", DialogTab::notes}});
        // Each jaw has its own word list: "palatal" belongs to the upper jaw and "lingual" to the
        // lower, and neither list holds the other's word.
        const auto upper_top = json_read::words<Side>({{"buccal", Side::buccal}, {"palatal", Side::palatal}});
        const auto lower_top = json_read::words<Side>({{"buccal", Side::buccal}, {"lingual", Side::lingual}});
        const auto transition = json_read::words<Transition>(transition_words());
        const auto exact = json_read::Record<ExactDoc>("struct SimExact")
                               .optional("patient", &ExactDoc::patient, patient)
                               .optional("pid", &ExactDoc::pid)
                               .optional("process_readable", &ExactDoc::process_readable)
                               .optional("maximized", &ExactDoc::maximized)
                               .optional("screen", &ExactDoc::screen, screen)
                               .optional("chart_tabs", &ExactDoc::chart_tabs, chart_tabs)
                               .optional("dialog_tab", &ExactDoc::dialog_tab, dialog_tab)
                               .optional("upper_top", &ExactDoc::upper_top, upper_top)
                               .optional("lower_top", &ExactDoc::lower_top, lower_top)
                               .optional("missing_teeth", &ExactDoc::missing_teeth)
                               .optional("popup", &ExactDoc::popup)
                               .optional("chart_file", &ExactDoc::chart_file)
                               .optional("delay_ms", &ExactDoc::delay_ms)
                               .optional("suppress", &ExactDoc::suppress, json_read::list(transition))
                               .optional("ignore_keys_after_click_ms", &ExactDoc::ignore_keys_after_click_ms)
                               .optional("close_dialog_after_keys", &ExactDoc::close_dialog_after_keys)
                               .object_only();
        return json_read::Record<ScenarioDoc>("struct SimDesktop").optional("exact", &ScenarioDoc::exact, exact);
    }();
    return record;
}

runtime::Duration milliseconds(std::uint64_t ms) {
    return std::chrono::milliseconds(support::saturating_cast<std::int64_t>(ms));
}

// Step names are checked before ExactApp::open is called, so a bad name fails without any Exact
// window having been added. The switches come after it, because they are set on the opened app;
// steps taken while opening therefore run without them.
support::Result<void, std::string> open_exact(const std::shared_ptr<sim::desktop::Desktop>& desktop, const ExactDoc& doc) {
    ExactOptions options;
    options.window.patient = doc.patient;
    if (doc.pid) options.window.process_id = *doc.pid;
    options.window.process_readable = doc.process_readable.value_or(true);
    options.window.maximized = doc.maximized.value_or(true);
    // A scenario without a patient opens Exact with no patient file.
    options.start = doc.patient ? doc.screen.value_or(Screen::other_tab) : Screen::no_patient;
    if (doc.chart_tabs) options.chart_tabs = *doc.chart_tabs;
    if (doc.dialog_tab) options.dialog_tab = *doc.dialog_tab;
    if (doc.upper_top) options.upper_top = *doc.upper_top;
    if (doc.lower_top) options.lower_top = *doc.lower_top;
    if (doc.missing_teeth) options.missing_teeth = *doc.missing_teeth;
    options.popup = doc.popup;
    if (doc.chart_file) options.chart_file = std::filesystem::path(*doc.chart_file);
    std::vector<std::pair<Transition, runtime::Duration>> delays;
    // An entry such as {"open_dialog": 800} becomes the pair of Transition::open_dialog and 800
    // ms. The pairs wait in a list, as there is no app to give them to yet.
    for (const auto& [name, ms] : doc.delay_ms.value_or(std::map<std::string, std::uint64_t>{})) {
        const auto& words = transition_words();
        auto it = std::find_if(words.begin(), words.end(), [&](const auto& w) { return w.first == name; });
        if (it == words.end()) return err("exact.delay_ms: unknown step `" + name + "`");
        delays.emplace_back(it->second, milliseconds(ms));
    }
    auto exact = ExactApp::open(desktop, std::move(options));
    for (const auto& [step, delay] : delays) exact->delay(step, delay);
    for (Transition step : doc.suppress.value_or(std::vector<Transition>{})) exact->suppress(step);
    if (doc.ignore_keys_after_click_ms) exact->ignore_keys_after_click(milliseconds(*doc.ignore_keys_after_click_ms));
    // A count of 0 is passed on as well, and closes a dialog that the scenario has just opened.
    if (doc.close_dialog_after_keys) {
        exact->close_dialog_after_keys(support::saturating_cast<std::size_t>(*doc.close_dialog_after_keys));
    }
    return {};
}

}  // namespace

// The shell window is added first and without being activated, so that Exact, opened after it,
// lies in front. Its frame has no insets, and it covers the 1920 by 1080 area from the top left
// corner.
std::shared_ptr<sim::desktop::Desktop> default_desktop() {
    auto desktop = sim::desktop::Desktop::create(sim::desktop::Desktop::Options{.journal_limit = kJournalLimit});
    sim::desktop::WindowSpec shell;
    shell.title = "Program Manager";
    shell.class_name = "Progman";
    shell.rect = platform::Rect{0, 0, 1920, 1080};
    shell.frame = sim::desktop::Insets{0, 0, 0, 0};
    shell.activate = false;
    shell.fill = sim::desktop::Rgb{0, 99, 177};
    shell.root_control_type = "pane";
    desktop->add_window(std::move(shell));
    // The patient file open on another tab than Perio.
    ExactApp::open(desktop);
    return desktop;
}

// The "exact" member is read before the desktop is built, so a mistake in it is reported first. A
// text without that member gives the desktop alone. If open_exact fails, its error is returned in
// place of the desktop.
support::Result<std::shared_ptr<sim::desktop::Desktop>, std::string> desktop_from_scenario(std::string_view text) {
    auto scenario = json_read::read_text(text, scenario_record());
    if (!scenario) return err(scenario.error().text());
    KELO_TRY(desktop, sim::desktop::desktop_from_json(text));
    if (const auto& doc = scenario->exact) KELO_TRY_VOID(open_exact(desktop, *doc));
    return desktop;
}

support::Result<void, std::string> install_default_desktop() {
    const char* path = std::getenv(std::string(kScenarioVariable).c_str());
    // A variable that is set but empty counts as not set.
    if (!path || !*path) {
        auto desktop = default_desktop();
        // The state folder is given before set_api takes the pointer over, so the desktop has it
        // by the time the platform calls reach it.
        desktop->keep_state_in(sim::desktop::default_state_folder());
        platform::set_api(std::move(desktop));
        return {};
    }
    auto text = sim::desktop::read_scenario_file(path);
    if (!text) return err(std::string(kScenarioVariable) + ": " + text.error());
    auto desktop = desktop_from_scenario(*text);
    // The path is put into the message here, because desktop_from_scenario sees only the text and
    // cannot say which file it came from.
    if (!desktop) return err(std::string(kScenarioVariable) + ": " + path + ": " + desktop.error());
    (*desktop)->keep_state_in(sim::desktop::default_state_folder());
    platform::set_api(std::move(desktop).value());
    return {};
}

}  // namespace kelo::sim::exact
