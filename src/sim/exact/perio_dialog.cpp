// The simulated Exact's "Add Perio Chart" dialog: its tabs, the ten row panes laid out as
// Exact draws them, the keys they take, and OK and Cancel.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "sim/exact/app_impl.hpp"
#include "support/log.hpp"

namespace kelo::sim::exact {

using platform::Hwnd;
using platform::kNoWindow;
using platform::sim::ClickEvent;
using platform::sim::Element;
using platform::sim::KeyEvent;

namespace {

constexpr std::string_view kDialogTitle = "Add Perio Chart";
constexpr std::int32_t kDialogWidth = 1540;
constexpr std::int32_t kDialogHeight = 480;

// A measurement row has three cells per tooth, a mobility row one; both rows are as wide.
constexpr std::int32_t kSiteCellWidth = 15;
constexpr std::int32_t kToothCellWidth = 45;
constexpr std::int32_t kRowWidth = 16 * kToothCellWidth;
constexpr std::int32_t kRowHeight = 28;
constexpr std::int32_t kColumnWidth = kRowWidth + 24;

// Row tops within a jaw's group: the top side's pocket and recession rows, the drawing of the
// teeth between, the other side's recession and pocket rows, then mobility.
constexpr std::int32_t kTopPocketY = 12;
constexpr std::int32_t kTopRecessionY = 48;
constexpr std::int32_t kBottomRecessionY = 162;
constexpr std::int32_t kBottomPocketY = 198;
constexpr std::int32_t kMobilityY = 248;
constexpr std::int32_t kGroupHeight = kMobilityY + kRowHeight + 12;

std::string_view tab_name(DialogTab tab) {
    switch (tab) {
        case DialogTab::upper_lower:
            return "Upper/Lower";
        case DialogTab::upper:
            return "Upper";
        case DialogTab::lower:
            return "Lower";
        case DialogTab::notes:
            return "Notes";
    }
    return "Notes";
}

std::vector<DialogTab> tabs_of(ChartTabs setting) {
    if (setting == ChartTabs::combined) return {DialogTab::upper_lower, DialogTab::notes};
    return {DialogTab::upper, DialogTab::lower, DialogTab::notes};
}

// The tab a dialog of this setting shows for the tab asked for.
DialogTab fitting_tab(ChartTabs setting, DialogTab wanted) {
    const auto tabs = tabs_of(setting);
    return std::find(tabs.begin(), tabs.end(), wanted) != tabs.end() ? wanted : tabs.front();
}

bool shows_jaw(DialogTab tab, Jaw jaw) {
    return tab == DialogTab::upper_lower || (tab == DialogTab::upper && jaw == Jaw::upper) ||
           (tab == DialogTab::lower && jaw == Jaw::lower);
}

std::int32_t row_top(const PaneInfo& pane, Side top_side) {
    if (!pane.kind) return kMobilityY;
    const bool on_top = pane.side == top_side;
    if (*pane.kind == RowKind::pocket) return on_top ? kTopPocketY : kBottomPocketY;
    return on_top ? kTopRecessionY : kBottomRecessionY;
}

}  // namespace

void ExactApp::Impl::open_dialog_now() {
    auto d = desktop.lock();
    if (!d || dialog) return;
    const std::int32_t width = d->get_system_metrics(platform::SystemMetric::cx_screen);
    const std::int32_t height = d->get_system_metrics(platform::SystemMetric::cy_screen);
    platform::sim::WindowSpec spec;
    spec.title = std::string(kDialogTitle);
    spec.class_name = "TPerioChartDialog";
    spec.process_id = process_id;
    spec.owner = main;
    const std::int32_t left = std::max(0, (width - kDialogWidth) / 2);
    const std::int32_t top = std::max(0, (height - kDialogHeight) / 2);
    spec.rect = platform::Rect{left, top, left + kDialogWidth, top + kDialogHeight};
    spec.root_control_type = "dialog";
    spec.fill = platform::sim::Rgb{250, 250, 245};
    const Hwnd window = d->add_window(std::move(spec));
    const ClientArea area = client_area(*d, window);
    Element& root = d->root(window);

    DialogState state;
    state.window = window;
    state.root = &root;
    state.generation = next_dialog_generation++;
    for (const PaneInfo& pane : kPanes) {
        if (pane.kind) state.rows.emplace_back(pane.jaw, missing);
    }
    state.mobility.emplace_back(Jaw::upper, missing);
    state.mobility.emplace_back(Jaw::lower, missing);
    dialog = std::move(state);
    const std::uint64_t generation = dialog->generation;
    auto self = shared_from_this();

    // Tab items answer clicks only.
    Element& tabs = root.add("tab", "Chart views").set_rect(area.at(0, 0, area.width, 28));
    std::int32_t x = 4;
    for (DialogTab tab : tabs_of(chart_tabs)) {
        tabs.add("tab item", std::string(tab_name(tab)))
            .set_class_name("TTabItem")
            .set_rect(area.at(x, 2, 100, 24))
            .on_click([self, generation, tab](Element&, const ClickEvent&) {
                if (!self->dialog || self->dialog->generation != generation || self->popup != kNoWindow) return true;
                self->transition(Transition::dialog_tab, [self, generation, tab] {
                    if (self->dialog && self->dialog->generation == generation) self->show_dialog_tab(tab);
                });
                return true;
            });
        x += 104;
    }
    dialog->page = &root.add("pane").set_class_name("TPerioPage").set_rect(area.at(0, 30, area.width, area.height - 30 - 48));

    auto when_current = [self, generation](void (Impl::*act)()) {
        return [self, generation, act] {
            if (!self->dialog || self->dialog->generation != generation || self->popup != kNoWindow) return;
            ((*self).*act)();
        };
    };
    add_button(root, "OK", area.at(area.width - 200, area.height - 40, 88, 28), when_current(&Impl::save_dialog));
    add_button(root, "Cancel", area.at(area.width - 104, area.height - 40, 88, 28), when_current(&Impl::close_dialog_now));

    show_dialog_tab(fitting_tab(chart_tabs, opening_tab));
}

void ExactApp::Impl::show_dialog_tab(DialogTab tab) {
    auto d = desktop.lock();
    if (!d || !dialog) return;
    dialog->tab = tab;
    const std::uint64_t page_generation = ++dialog->page_generation;
    const std::uint64_t generation = dialog->generation;
    const ClientArea area = client_area(*d, dialog->window);
    Element& page = *dialog->page;
    clear_children(page);
    if (tab == DialogTab::notes) {
        page.add("edit", "Chart notes").set_editable(true).set_rect(area.at(12, 42, area.width - 24, 120));
        return;
    }

    auto self = shared_from_this();
    auto show_rows = [self, area, generation, page_generation, tab] {
        if (!self->dialog || self->dialog->generation != generation || self->dialog->page_generation != page_generation) {
            return;
        }
        Element& rows_page = *self->dialog->page;
        for (Jaw jaw : {Jaw::upper, Jaw::lower}) {
            if (!shows_jaw(tab, jaw)) continue;
            // The upper jaw's rows are drawn left of the lower jaw's.
            const std::int32_t column = 8 + (jaw == Jaw::upper ? 0 : kColumnWidth + 12);
            Element& group = rows_page.add("group", jaw == Jaw::upper ? "Maxilla" : "Mandible")
                                 .set_rect(area.at(column, 36, kColumnWidth, kGroupHeight));
            const Side top_side = jaw == Jaw::upper ? self->upper_top : self->lower_top;
            std::size_t row_index = 0;
            std::size_t mobility_index = 0;
            for (const PaneInfo& pane : kPanes) {
                const bool measurement = pane.kind.has_value();
                const std::size_t index = measurement ? row_index++ : mobility_index++;
                if (pane.jaw != jaw) continue;
                const platform::Rect rect = area.at(column + 12, 36 + row_top(pane, top_side), kRowWidth, kRowHeight);
                const std::int32_t cell_width = measurement ? kSiteCellWidth : kToothCellWidth;
                group.add("pane")
                    .set_automation_id(std::string(pane.automation_id))
                    .set_class_name("TPerioGrid")
                    .set_rect(rect)
                    .on_click([self, generation, measurement, index, rect, cell_width](Element&, const ClickEvent& click) {
                        if (!self->dialog || self->dialog->generation != generation || self->popup != kNoWindow) {
                            return true;
                        }
                        const auto cell = static_cast<std::size_t>(std::max(0, click.point.x - rect.left) / cell_width);
                        if (measurement) {
                            self->dialog->rows[index].click(cell);
                        } else {
                            self->dialog->mobility[index].click(cell);
                        }
                        self->dialog->last_click = click.time;
                        return true;
                    })
                    .on_key([self, generation, measurement, index](Element&, const KeyEvent& key) {
                        if (!self->dialog || self->dialog->generation != generation || !key.down) return true;
                        DialogState& state = *self->dialog;
                        ++state.keys;
                        const bool dropped = state.last_click && key.time < *state.last_click + self->ignore_keys_window;
                        if (auto row_key = row_key_of(key); row_key && !dropped) {
                            if (measurement) {
                                state.rows[index].key(*row_key);
                            } else {
                                state.mobility[index].key(*row_key);
                            }
                        }
                        if (self->close_after_keys && --*self->close_after_keys == 0) {
                            self->close_after_keys.reset();
                            self->close_dialog_now();
                        }
                        return true;
                    });
            }
        }
    };
    transition(Transition::rows, std::move(show_rows));
}

void ExactApp::Impl::close_dialog_now() {
    auto d = desktop.lock();
    if (!d || !dialog) return;
    const Hwnd window = dialog->window;
    dialog.reset();
    // Windows the dialog owns go with it.
    if (popup != kNoWindow && d->get_owner(popup) == window) popup = kNoWindow;
    d->destroy_window(window);
    d->activate(main);
}

PerioChart ExactApp::Impl::chart_of(const DialogState& state) const {
    PerioChart chart = empty_chart(patient);
    for (std::size_t i = 0; i < chart.rows.size(); ++i) chart.rows[i].teeth = state.rows[i].entered();
    chart.upper_mobility = state.mobility[0].entered();
    chart.lower_mobility = state.mobility[1].entered();
    return chart;
}

void ExactApp::Impl::save_dialog() {
    if (!dialog) return;
    PerioChart chart = chart_of(*dialog);
    std::size_t teeth = 0;
    for (const MeasurementRow& row : chart.rows) teeth += row.teeth.size();
    const std::size_t grades = chart.upper_mobility.size() + chart.lower_mobility.size();
    const std::string who =
        chart.patient ? chart.patient->surname + ", " + chart.patient->given + " (" + chart.patient->date_of_birth + ")"
                      : std::string("no patient");
    auto written = append_chart(chart_file, chart);
    {
        std::lock_guard lock(store->mutex);
        store->charts.push_back(std::move(chart));
    }
    if (written) {
        log::info(kLogTarget, "[EXACT] perio chart saved for {}: {} tooth entries, {} mobility grades, written to {}", who,
                  teeth, grades, chart_file.string());
    } else {
        log::warn(kLogTarget, "[EXACT] perio chart saved for {} but not written: {}", who, written.error());
    }
    close_dialog_now();
}

}  // namespace kelo::sim::exact
