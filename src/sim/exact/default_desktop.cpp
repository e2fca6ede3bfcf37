#include "sim/exact/default_desktop.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/api.hpp"
#include "platform/sim/scenario.hpp"
#include "sim/exact/main_window.hpp"
#include "support/json_reader.hpp"

namespace kelo::sim::exact {

namespace json_read = support::json_read;
using support::err;

namespace {

struct ExactDoc {
    std::optional<Patient> patient;
    std::optional<std::uint32_t> pid;
    std::optional<bool> process_readable;
    std::optional<bool> maximized;
};

struct ScenarioDoc {
    std::optional<ExactDoc> exact;
};

const json_read::Record<ScenarioDoc>& scenario_record() {
    static const auto record = [] {
        const auto patient = json_read::Record<Patient>("struct SimPatient")
                                 .required("surname", &Patient::surname)
                                 .required("given", &Patient::given)
                                 .required("date_of_birth", &Patient::date_of_birth)
                                 .object_only();
        const auto exact = json_read::Record<ExactDoc>("struct SimExact")
                               .optional("patient", &ExactDoc::patient, patient)
                               .optional("pid", &ExactDoc::pid)
                               .optional("process_readable", &ExactDoc::process_readable)
                               .optional("maximized", &ExactDoc::maximized)
                               .object_only();
        return json_read::Record<ScenarioDoc>("struct SimDesktop").optional("exact", &ScenarioDoc::exact, exact);
    }();
    return record;
}

}  // namespace

std::shared_ptr<platform::sim::Desktop> default_desktop() {
    auto desktop = platform::sim::Desktop::create();
    platform::sim::WindowSpec shell;
    shell.title = "Program Manager";
    shell.class_name = "Progman";
    shell.rect = platform::Rect{0, 0, 1920, 1080};
    shell.frame = platform::sim::Insets{0, 0, 0, 0};
    shell.activate = false;
    shell.fill = platform::sim::Rgb{0, 99, 177};
    shell.root_control_type = "pane";
    desktop->add_window(std::move(shell));
    open_main_window(*desktop);
    return desktop;
}

support::Result<std::shared_ptr<platform::sim::Desktop>, std::string> desktop_from_scenario(std::string_view text) {
    auto scenario = json_read::read_text(text, scenario_record());
    if (!scenario) return err(scenario.error().text());
    KELO_TRY(desktop, platform::sim::desktop_from_json(text));
    if (const auto& doc = scenario->exact) {
        Options options;
        options.patient = doc->patient;
        if (doc->pid) options.process_id = *doc->pid;
        options.process_readable = doc->process_readable.value_or(true);
        options.maximized = doc->maximized.value_or(true);
        open_main_window(*desktop, options);
    }
    return desktop;
}

support::Result<void, std::string> install_default_desktop() {
    const char* path = std::getenv(std::string(kScenarioVariable).c_str());
    if (!path || !*path) {
        platform::set_api(default_desktop());
        return {};
    }
    const auto fail = [&](const std::string& reason) {
        return err(std::string(kScenarioVariable) + ": " + path + ": " + reason);
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    auto desktop = desktop_from_scenario(text.str());
    if (!desktop) return fail(desktop.error());
    platform::set_api(std::move(desktop).value());
    return {};
}

}  // namespace kelo::sim::exact
