// The simulated Exact's "Add Perio Chart" dialog: its tabs, the ten row panes laid out as
// Exact draws them, the keys they take, and OK and Cancel.
#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "sim/exact/app_impl.hpp"

namespace kelo::sim::exact {

using platform::Hwnd;
using platform::kNoWindow;
using sim::desktop::ClickEvent;
using sim::desktop::Element;
using sim::desktop::KeyEvent;

namespace {

// The dialog is centred from this size in open_dialog_now, but its content is placed from the
// client area instead, so the layout follows a later change of the window.
constexpr std::string_view kDialogTitle = "Add Perio Chart";
constexpr std::int32_t kDialogWidth = 1540;
constexpr std::int32_t kDialogHeight = 480;

// A measurement row has three cells per tooth, a mobility row one; both rows are as wide.
constexpr std::int32_t kSiteCellWidth = 15;
constexpr std::int32_t kToothCellWidth = 45;
// 16 * 45 = 720 pixels, which is also 48 site cells of 15, so a change to one cell width needs the
// other changed with it.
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
    // No enumerator gets here; the line gives a value outside the enum a defined result.
    return "Notes";
}

// The first entry is also the fallback of fitting_tab, so the list must not be empty and its front
// should show rows.
std::vector<DialogTab> tabs_of(ChartTabs setting) {
    if (setting == ChartTabs::combined) return {DialogTab::upper_lower, DialogTab::notes};
    return {DialogTab::upper, DialogTab::lower, DialogTab::notes};
}

// The tab a dialog of this setting shows for the tab asked for.
DialogTab fitting_tab(ChartTabs setting, DialogTab wanted) {
    // With the combined setting, a wish for the upper tab is not in the list and becomes
    // upper_lower; notes is in both lists and so is kept under either setting.
    const auto tabs = tabs_of(setting);
    return std::find(tabs.begin(), tabs.end(), wanted) != tabs.end() ? wanted : tabs.front();
}

bool shows_jaw(DialogTab tab, Jaw jaw) {
    return tab == DialogTab::upper_lower || (tab == DialogTab::upper && jaw == Jaw::upper) ||
           (tab == DialogTab::lower && jaw == Jaw::lower);
}

// The result counts from the group's top, so the caller adds the group's own offset. A pane
// without a kind is a mobility row. A pocket row of the jaw's top side gets 12 and one of the
// other side 198, which mirrors the rows around the drawing.
std::int32_t row_top(const PaneInfo& pane, Side top_side) {
    if (!pane.kind) return kMobilityY;
    const bool on_top = pane.side == top_side;
    if (*pane.kind == RowKind::pocket) return on_top ? kTopPocketY : kBottomPocketY;
    return on_top ? kTopRecessionY : kBottomRecessionY;
}

using AreaRect = std::function<platform::Rect(const ClientArea&)>;

// Gives the element its rectangle in the area and records how it follows the area later.
Element& place(std::vector<Placement>& placements, const ClientArea& area, Element& element, AreaRect rect) {
    element.set_rect(rect(area));
    // The list keeps a bare pointer to the element, so it has to be emptied whenever the element
    // is removed. The rectangle function is moved only after its first use above.
    placements.push_back(Placement{&element, std::move(rect)});
    return element;
}

}  // namespace

// Does nothing while a dialog is already open. The state is stored in the member before any
// element is placed, because the placements, handlers and the first tab all work on that stored
// state.
void ExactApp::Impl::open_dialog_now() {
    auto d = desktop.lock();
    if (!d || dialog) return;
    const std::int32_t width = d->get_system_metrics(platform::SystemMetric::cx_screen);
    const std::int32_t height = d->get_system_metrics(platform::SystemMetric::cy_screen);
    sim::desktop::WindowSpec window_spec;
    window_spec.title = std::string(kDialogTitle);
    window_spec.class_name = "TPerioChartDialog";
    window_spec.process_id = process_id;
    window_spec.owner = main;
    // On a screen 1920 wide the left edge is (1920 - 1540) / 2 = 190; on one 1280 wide the sum is
    // -130, and the limit of 0 keeps the title and left edge visible.
    const std::int32_t left = std::max(0, (width - kDialogWidth) / 2);
    const std::int32_t top = std::max(0, (height - kDialogHeight) / 2);
    window_spec.rect = platform::Rect{left, top, left + kDialogWidth, top + kDialogHeight};
    window_spec.root_control_type = "dialog";
    window_spec.fill = sim::desktop::Rgb{250, 250, 245};
    const Hwnd window = d->add_window(std::move(window_spec));
    const ClientArea area = client_area(*d, window);
    Element& root = d->root(window);

    DialogState state;
    state.window = window;
    state.root = &root;
    // Handlers and timers remember this number and compare it later, so one left over from a
    // closed dialog does not act on the next one.
    state.generation = next_dialog_generation++;
    state.area = area;
    for (const PaneInfo& pane : kPanes) {
        // Rows are appended in the order of kPanes with the mobility panes left out.
        // show_dialog_tab counts its row index the same way, and chart_of reads them by the same
        // position.
        if (pane.kind) state.rows.emplace_back(pane.jaw, missing);
    }
    // Upper is index 0 and lower index 1; chart_of relies on this, and kPanes must list the
    // mobility panes in that order too.
    state.mobility.emplace_back(Jaw::upper, missing);
    state.mobility.emplace_back(Jaw::lower, missing);
    dialog = std::move(state);
    const std::uint64_t generation = dialog->generation;
    auto self = shared_from_this();

    // Taken from the stored dialog, after the move above; a reference into the local state would
    // not be the list that place_dialog_content walks.
    std::vector<Placement>& frame = dialog->frame;

    // Tab items answer clicks only.
    Element& tabs = place(frame, area, root.add("tab", "Chart views"),
                          [](const ClientArea& a) { return a.at(0, 0, a.width, 28); });
    std::int32_t x = 4;
    for (DialogTab tab : tabs_of(chart_tabs)) {
        Element& item = tabs.add("tab item", std::string(tab_name(tab)))
                            .set_class_name("TTabItem")
                            .on_click([self, generation, tab](Element&, const ClickEvent&) {
                                if (!self->dialog || self->dialog->generation != generation || self->popup != kNoWindow) {
                                    return true;
                                }
                                // The generation is tested again inside the step, since the dialog
                                // that was clicked may be gone by the time the transition runs it.
                                self->transition(Transition::dialog_tab, [self, generation, tab] {
                                    if (self->dialog && self->dialog->generation == generation) self->show_dialog_tab(tab);
                                });
                                return true;
                            });
        // x is captured by value, so each item keeps its own offset (4, 108, 212) when the
        // rectangle is worked out again after a resize.
        place(frame, area, item, [x](const ClientArea& a) { return a.at(x, 2, 100, 24); });
        x += 104;
    }
    // The page leaves 30 pixels above for the tabs and 48 below for the buttons, whose top edge is
    // 40 above the bottom.
    dialog->page = &place(frame, area, root.add("pane").set_class_name("TPerioPage"),
                          [](const ClientArea& a) { return a.at(0, 30, a.width, a.height - 30 - 48); });

    // Wraps a member function so that a button acts only on the dialog it was made for, and not
    // while a popup is showing.
    auto when_current = [self, generation](void (Impl::*act)()) {
        return [self, generation, act] {
            if (!self->dialog || self->dialog->generation != generation || self->popup != kNoWindow) return;
            ((*self).*act)();
        };
    };
    place(frame, area, add_button(root, "OK", {}, when_current(&Impl::save_dialog)),
          [](const ClientArea& a) { return a.at(a.width - 200, a.height - 40, 88, 28); });
    place(frame, area, add_button(root, "Cancel", {}, when_current(&Impl::close_dialog_now)),
          [](const ClientArea& a) { return a.at(a.width - 104, a.height - 40, 88, 28); });

    // The wanted tab may not exist under the current setting, hence the fitting. This must come
    // after dialog->page is set, because the tab is built inside that page.
    show_dialog_tab(fitting_tab(chart_tabs, opening_tab));
    follow_dialog(generation);
}

// Polls the client area and schedules itself again after each look. The chain ends once the dialog
// is closed or replaced or its window is gone. The timer holds a weak pointer, so the polling does
// not keep the application alive.
void ExactApp::Impl::follow_dialog(std::uint64_t generation) {
    auto d = desktop.lock();
    if (!d || !dialog || dialog->generation != generation || !d->is_window(dialog->window)) return;
    // A minimised window keeps its last layout, but the polling goes on, so the content is brought
    // up to date after it is restored.
    if (!d->is_iconic(dialog->window) && client_area(*d, dialog->window) != dialog->area) place_dialog_content();
    d->after(kFollowInterval, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->follow_dialog(generation);
    });
}

// Only the geometry changes: the elements, and so the focus and every row's entries, stay.
void ExactApp::Impl::place_dialog_content() {
    auto d = desktop.lock();
    if (!d || !dialog) return;
    dialog->area = client_area(*d, dialog->window);
    for (const std::vector<Placement>* placements : {&dialog->frame, &dialog->page_items}) {
        for (const Placement& placement : *placements) placement.element->set_rect(placement.rect(dialog->area));
    }
}

// Rebuilds the page for the tab. The entries live in the dialog's cursors and not in the elements,
// so measurements survive a change of tab. The notes field appears at once, whereas the rows come
// through a transition.
void ExactApp::Impl::show_dialog_tab(DialogTab tab) {
    auto d = desktop.lock();
    if (!d || !dialog) return;
    dialog->tab = tab;
    // A rows step still waiting from an earlier tab holds the old number and gives up, so it
    // cannot add its rows to the page of the newer tab.
    const std::uint64_t page_generation = ++dialog->page_generation;
    const std::uint64_t generation = dialog->generation;
    Element& page = *dialog->page;
    // Elements and placements go together: a placement left behind would point to a removed
    // element at the next resize.
    clear_children(page);
    dialog->page_items.clear();
    if (tab == DialogTab::notes) {
        place(dialog->page_items, dialog->area, page.add("edit", "Chart notes").set_editable(true),
              [](const ClientArea& a) { return a.at(12, 42, a.width - 24, 120); });
        return;
    }

    auto self = shared_from_this();
    auto show_rows = [self, generation, page_generation, tab] {
        if (!self->dialog || self->dialog->generation != generation || self->dialog->page_generation != page_generation) {
            return;
        }
        // Laid out where the dialog stands when the rows appear.
        const ClientArea area = self->dialog->area;
        std::vector<Placement>& placements = self->dialog->page_items;
        Element& rows_page = *self->dialog->page;
        for (Jaw jaw : {Jaw::upper, Jaw::lower}) {
            if (!shows_jaw(tab, jaw)) continue;
            // The upper jaw's rows are drawn left of the lower jaw's.
            const std::int32_t column = 8 + (jaw == Jaw::upper ? 0 : kColumnWidth + 12);
            Element& group = place(placements, area, rows_page.add("group", jaw == Jaw::upper ? "Maxilla" : "Mandible"),
                                   [column](const ClientArea& a) { return a.at(column, 36, kColumnWidth, kGroupHeight); });
            const Side top_side = jaw == Jaw::upper ? self->upper_top : self->lower_top;
            std::size_t row_index = 0;
            std::size_t mobility_index = 0;
            for (const PaneInfo& pane : kPanes) {
                const bool measurement = pane.kind.has_value();
                // The index counts the panes of both jaws, which is why it advances before the jaw
                // filter below. Filtering first would make the lower jaw's panes write into the
                // upper jaw's cursors.
                const std::size_t index = measurement ? row_index++ : mobility_index++;
                if (pane.jaw != jaw) continue;
                // Placements are relative to the client area and not to the group, so the group's
                // offset of 36 is added here.
                const std::int32_t top = 36 + row_top(pane, top_side);
                const std::int32_t cell_width = measurement ? kSiteCellWidth : kToothCellWidth;
                Element& row_pane = group.add("pane").set_automation_id(std::string(pane.automation_id)).set_class_name("TPerioGrid");
                place(placements, area, row_pane,
                      [column, top](const ClientArea& a) { return a.at(column + 12, top, kRowWidth, kRowHeight); });
                row_pane
                    .on_click([self, generation, measurement, index, cell_width](Element& element, const ClickEvent& click) {
                        if (!self->dialog || self->dialog->generation != generation || self->popup != kNoWindow) {
                            return true;
                        }
                        const std::int32_t left = element.rect().left;
                        // The edge is read at click time, so it is right after a resize too. A
                        // click 50 pixels in gives 50 / 15 = 3 in a measurement row, the first
                        // site of the second tooth, and 50 / 45 = 1 in a mobility row, the same
                        // tooth. The last pixel, 719, gives 47 or 15.
                        const auto cell = static_cast<std::size_t>(std::max(0, click.point.x - left) / cell_width);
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
                        // Counts key-downs, including those that are dropped below or that no row
                        // understands.
                        ++state.keys;
                        // Keys that come too soon after a click are lost, whichever row was
                        // clicked. The comparison is strict, so a key exactly at the end of the
                        // window is taken; before the first click nothing is dropped.
                        const bool dropped = state.last_click && key.time < *state.last_click + self->ignore_keys_window;
                        if (auto row_key = row_key_of(key); row_key && !dropped) {
                            if (measurement) {
                                state.rows[index].key(*row_key);
                            } else {
                                state.mobility[index].key(*row_key);
                            }
                        }
                        // Counts down on dropped keys as well. With 3 set, the third key is still
                        // stored and then the dialog closes without saving. The counter is cleared
                        // first, so it does not run on into a later dialog. The state reference
                        // above is dead after the close and must not be used past it.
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

// Discards whatever was entered; save_dialog calls it only after the chart has been stored.
void ExactApp::Impl::close_dialog_now() {
    auto d = desktop.lock();
    if (!d || !dialog) return;
    // The handle is copied because the reset destroys the state holding it. The popup's owner has
    // to be asked for before the window is destroyed.
    const Hwnd window = dialog->window;
    dialog.reset();
    // Windows the dialog owns go with it.
    if (popup != kNoWindow && d->get_owner(popup) == window) popup = kNoWindow;
    d->destroy_window(window);
    d->activate(main);
}

PerioChart ExactApp::Impl::chart_of(const DialogState& state) const {
    PerioChart chart = empty_chart(patient);
    // Matches by position alone: the rows of empty_chart must stand in the order of the
    // measurement panes in kPanes, and there must be no more of them than cursors.
    for (std::size_t i = 0; i < chart.rows.size(); ++i) chart.rows[i].teeth = state.rows[i].entered();
    chart.upper_mobility = state.mobility[0].entered();
    chart.lower_mobility = state.mobility[1].entered();
    return chart;
}

// Writes the file first and adds the chart to the store only if that worked, so a failed save
// leaves the store unchanged and the user can press OK again.
void ExactApp::Impl::save_dialog() {
    if (!dialog) return;
    PerioChart chart = chart_of(*dialog);
    // Both totals are taken before the chart is moved into the store. A tooth entered in two rows
    // counts twice.
    std::size_t teeth = 0;
    for (const MeasurementRow& row : chart.rows) teeth += row.teeth.size();
    const std::size_t grades = chart.upper_mobility.size() + chart.lower_mobility.size();
    const std::string who =
        chart.patient ? chart.patient->surname + ", " + chart.patient->given + " (" + chart.patient->date_of_birth + ")"
                      : std::string("no patient");
    auto written = append_chart(chart_file, chart);
    if (!written) {
        // As a program would: its message in front of the dialog, which stays open with the
        // chart in it; nothing is saved.
        log::warn(kLogTarget, "[EXACT] perio chart for {} not saved: {}", who, written.error());
        raise_popup_now(std::string(kSaveFailedTitle), "The perio chart could not be saved: " + written.error());
        return;
    }
    {
        // The lock covers only the push and is released before logging and closing the dialog.
        std::lock_guard lock(store->mutex);
        store->charts.push_back(std::move(chart));
    }
    log::info(kLogTarget, "[EXACT] perio chart saved for {}: {} tooth entries, {} mobility grades, written to {}", who,
              teeth, grades, chart_file.string());
    close_dialog_now();
}

}  // namespace kelo::sim::exact
