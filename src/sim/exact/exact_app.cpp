// The simulated Exact's main window: the patient file with its tabs, the perio page, the
// unrelated popup, and the test switches that pace its steps.
#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <utility>

#include "sim/desktop/desktop_state.hpp"
#include "sim/exact/app_impl.hpp"

namespace kelo::sim::exact {

using platform::Hwnd;
using platform::kNoWindow;
using platform::PatternId;
using sim::desktop::ClickEvent;
using sim::desktop::Element;
using sim::desktop::PatternCall;

namespace {

// The order matters: a tab's index here is the value kept in patient_tab, and kPageTexts is
// indexed by it too. A tab added or moved here needs the same change there and perhaps in
// kPerioTab.
constexpr std::array<std::string_view, 6> kPatientTabs{"Details", "Medical", "Treatment", "Perio", "Notes", "Accounts"};
// Must stay the index of "Perio" in kPatientTabs, counted from 0. screen(), the page that is built
// and the starting tab all go by it.
constexpr std::size_t kPerioTab = 3;

constexpr std::string_view kCombinedRadio = "Combined Upper/Lower tabs";
constexpr std::string_view kSeparateRadio = "Separate Upper/Lower tabs";
constexpr std::string_view kAddButton = "Perio Chart.Add";

// What the other tabs show: one line each, enough to tell them apart.
constexpr std::array<std::string_view, 6> kPageTexts{"", "Medical history", "Treatment plan", "", "Clinical notes",
                                                     "Account balance"};

}  // namespace

// Works out the client area in screen coordinates. The client rectangle supplies the size alone;
// the position is the window's outer corner moved in by the default frame insets. With a window at
// left 100 and a left inset of 8, for instance, left would be 108.
ClientArea client_area(sim::desktop::Desktop& desktop, Hwnd window) {
    const auto frame = sim::desktop::Insets{};
    const auto rect = desktop.get_window_rect(window);
    const auto client = desktop.get_client_rect(window);
    // A window that cannot be measured gives an area of zeros rather than an error.
    if (!rect || !client) return {};
    return ClientArea{rect->left + frame.left, rect->top + frame.top, client->width(), client->height()};
}

// The action is copied into both handlers, so state that it must share between Invoke and a click
// has to sit behind a pointer, as the captured self does.
Element& add_button(Element& parent, std::string name, platform::Rect rect, std::function<void()> press) {
    return parent.add("button", std::move(name))
        .set_class_name("TButton")
        .set_rect(rect)
        .support(PatternId::invoke,
                 [press](Element&, const PatternCall&) {
                     press();
                     return sim::desktop::handled();
                 })
        .on_click([press](Element&, const ClickEvent&) {
            press();
            return true;
        });
}

void clear_children(Element& element) {
    while (element.child_count() > 0) element.child(element.child_count() - 1).remove();
}

// --- state and switches ---------------------------------------------------------------------------

std::unique_lock<std::recursive_mutex> ExactApp::Impl::lock() const {
    // Without a desktop the returned lock owns nothing, and callers go on with the state as it was
    // last left.
    auto d = desktop.lock();
    if (!d) return {};
    // Taking the desktop's lock lets the steps that are due happen first.
    auto guard = d->state().lock();
    // Reading calls are const but must not report a window that is gone, hence the cast. It comes
    // after the lock is taken, since it changes dialog and popup.
    const_cast<Impl*>(this)->forget_destroyed_windows();
    return guard;
}

// If a dead handle stayed here, modal_window_open() would go on answering true and the main window
// would ignore clicks for good. Dropping the dialog drops its rows and key count with it. The main
// window is not looked at here; follow_main_window checks that one.
void ExactApp::Impl::forget_destroyed_windows() {
    auto d = desktop.lock();
    if (!d) return;
    if (dialog && !d->is_window(dialog->window)) dialog.reset();
    if (popup != kNoWindow && !d->is_window(popup)) popup = kNoWindow;
}

// The order of the tests is the rule: no patient outranks everything, and an open dialog outranks
// the tab beneath it. A dialog over the Perio tab therefore gives Screen::dialog, not perio_page.
Screen ExactApp::Impl::screen() const {
    if (!patient) return Screen::no_patient;
    if (dialog) return Screen::dialog;
    return patient_tab == kPerioTab ? Screen::perio_page : Screen::other_tab;
}

// The switches are read when the step is asked for, not when it happens, so changing them later
// leaves a waiting step as it was. A popup tied to the step is used up here and appears once. It
// also appears when the step is suppressed, or when the effect finds itself stale and does
// nothing.
void ExactApp::Impl::transition(Transition step, std::function<void()> effect) {
    std::optional<std::string> popup_title;
    if (auto it = popup_on.find(step); it != popup_on.end()) {
        popup_title = std::move(it->second);
        popup_on.erase(it);
    }
    const bool happens = suppressed.count(step) == 0;
    auto run = [weak = weak_from_this(), popup_title, happens, effect = std::move(effect)] {
        auto self = weak.lock();
        if (!self) return;
        // The effect goes first so that a popup tied to opening the dialog finds the dialog open
        // and takes it as its owner.
        if (happens) effect();
        if (popup_title) self->raise_popup_now(*popup_title);
    };
    const auto delay = delays.count(step) ? delays.at(step) : runtime::Duration::zero();
    auto d = desktop.lock();
    // With no delay the effect has already run when this method returns, and may have rebuilt the
    // page that was clicked. The click handlers in the main window therefore do nothing after the
    // call but return.
    if (delay <= runtime::Duration::zero() || !d) {
        run();
        return;
    }
    d->after(delay, std::move(run));
}

// --- the main window ----------------------------------------------------------------------------

void ExactApp::Impl::build_main_window() {
    auto d = desktop.lock();
    if (!d || !main_root) return;
    d->set_title(main, main_window_title(patient));
    const ClientArea area = client_area(*d, main);
    // Elements carry screen coordinates, so they are right for this one area only. Keeping it lets
    // follow_main_window notice when they no longer fit.
    main_area = area;
    Element& root = *main_root;
    clear_children(root);
    // The handlers below own the Impl, so with a patient file open Exact keeps working after the
    // caller has let go of its ExactApp. The Impl holds the desktop weakly, which keeps this from
    // becoming a cycle.
    auto self = shared_from_this();

    Element& menu = root.add("menu bar", "Application").set_rect(area.at(0, 0, area.width, 20));
    std::int32_t x = 4;
    for (std::string_view item : {"File", "Patients", "Appointments", "Reports", "Help"}) {
        menu.add("menu item", std::string(item)).set_rect(area.at(x, 0, 96, 20));
        x += 100;
    }

    // Without a patient there are no tabs and no perio page, so the build ends here.
    if (!patient) {
        Element& page = root.add("pane").set_rect(area.at(0, 24, area.width, area.height - 24));
        page.add("text", "No patient file is open").set_rect(area.at(24, 48, 400, 20));
        return;
    }

    Element& tabs = root.add("tab", "Patient file").set_rect(area.at(0, 24, area.width, 28));
    // Tabs are 104 wide and start 110 apart: Details begins at 8 and Perio, index 3, at 8 + 330 =
    // 338, both relative to the client area.
    for (std::size_t i = 0; i < kPatientTabs.size(); ++i) {
        // Tab items answer clicks only: no pattern.
        tabs.add("tab item", std::string(kPatientTabs[i]))
            .set_class_name("TTabItem")
            .set_rect(area.at(8 + static_cast<std::int32_t>(i) * 110, 26, 104, 24))
            .on_click([self, i](Element&, const ClickEvent&) {
                // The click counts as handled but has no effect while a dialog or popup is in the
                // way.
                if (self->modal_window_open()) return true;
                const auto generation = self->file_generation;
                self->transition(Transition::patient_tab, [self, i, generation] {
                    // A delayed step may come due in a different situation. If the click saw
                    // generation 2 and another file has since raised it to 3, or a dialog has
                    // opened, the tab stays as it is. A popup raised meanwhile does not stop the
                    // change.
                    if (self->file_generation != generation || self->dialog) return;
                    self->select_patient_tab(i);
                });
                return true;
            });
    }

    Element& page = root.add("pane").set_class_name("TPatientPage").set_rect(area.at(0, 56, area.width, area.height - 56));
    if (patient_tab != kPerioTab) {
        if (patient_tab == 0) {
            page.add("text", "Surname: " + patient->surname).set_rect(area.at(24, 72, 400, 20));
            page.add("text", "Given name: " + patient->given).set_rect(area.at(24, 96, 400, 20));
            page.add("text", "Date of birth: " + patient->date_of_birth).set_rect(area.at(24, 120, 400, 20));
        } else {
            page.add("text", std::string(kPageTexts[patient_tab])).set_rect(area.at(24, 72, 400, 20));
        }
        return;
    }

    Element& layout = page.add("group", "Chart layout").set_rect(area.at(16, 68, 420, 84));
    const std::array<std::pair<std::string_view, ChartTabs>, 2> radios{{{kCombinedRadio, ChartTabs::combined},
                                                                         {kSeparateRadio, ChartTabs::separate}}};
    std::int32_t y = 92;
    for (const auto& [name, setting] : radios) {
        layout.add("radio button", std::string(name))
            .set_class_name("TRadioButton")
            .set_rect(area.at(28, y, 260, 20))
            .on_click([self, setting = setting](Element&, const ClickEvent&) {
                if (self->modal_window_open()) return true;
                // The setting is Exact's, not the patient's, and open_patient_file leaves it
                // alone, so a late step needs no generation check here.
                self->transition(Transition::chart_tabs, [self, setting] { self->chart_tabs = setting; });
                return true;
            });
        y += 26;
    }

    // The conditions are tested at the press and again when the step comes due. With a delay of
    // 800 ms, two quick presses both pass the first test; once the first has opened the dialog,
    // the second finds it there and does nothing.
    auto add_chart = [self] {
        if (self->modal_window_open() || self->screen() != Screen::perio_page) return;
        const auto generation = self->file_generation;
        self->transition(Transition::open_dialog, [self, generation] {
            if (self->file_generation != generation || self->modal_window_open()) return;
            self->open_dialog_now();
        });
    };
    add_button(page, std::string(kAddButton), area.at(16, 164, 140, 28), add_chart);
}

// Checks once and then books its own next check, so a single call keeps it going; a second call
// would start another chain beside it. The chain ends when the main window or the desktop is gone.
// The timer holds the Impl weakly, so waiting for the next check does not keep it alive.
void ExactApp::Impl::follow_main_window() {
    auto d = desktop.lock();
    if (!d || !d->is_window(main)) return;
    // A minimised window is left as it was laid out, and compared again once it is restored.
    if (!d->is_iconic(main) && client_area(*d, main) != main_area) build_main_window();
    d->after(kFollowInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->follow_main_window();
    });
}

// The tab must be an index into kPatientTabs, and is set before the build because the build reads
// it.
void ExactApp::Impl::select_patient_tab(std::size_t tab) {
    patient_tab = tab;
    build_main_window();
}

// The popup goes before the dialog because the dialog may own it, and closing a popup activates
// its owner. The new generation makes tab changes and dialog openings still waiting for the old
// file do nothing. Repeated teeth collapse in the set: 18, 18, 28 becomes 18 and 28.
void ExactApp::Impl::open_patient_file(std::optional<Patient> next, std::vector<std::uint8_t> missing_teeth) {
    close_popup_now();
    close_dialog_now();
    patient = std::move(next);
    missing = std::set<std::uint8_t>(missing_teeth.begin(), missing_teeth.end());
    patient_tab = 0;
    ++file_generation;
    build_main_window();
}

// --- the unrelated popup --------------------------------------------------------------------------

void ExactApp::Impl::raise_popup_now(const std::string& title, const std::string& text) {
    auto d = desktop.lock();
    if (!d) return;
    // There is room for one popup handle, so an earlier popup is closed before its handle is
    // overwritten.
    close_popup_now();
    const Hwnd owner = dialog ? dialog->window : main;
    const std::int32_t width = d->get_system_metrics(platform::SystemMetric::cx_screen);
    const std::int32_t height = d->get_system_metrics(platform::SystemMetric::cy_screen);
    sim::desktop::WindowSpec window_spec;
    window_spec.title = title;
    window_spec.class_name = "TMessageForm";
    window_spec.process_id = process_id;
    window_spec.owner = owner;
    // Centres a window of 400 by 160: on a screen of 1920 by 1080 it runs from (760, 460) to
    // (1160, 620).
    window_spec.rect = platform::Rect{width / 2 - 200, height / 2 - 80, width / 2 + 200, height / 2 + 80};
    window_spec.root_control_type = "dialog";
    popup = d->add_window(std::move(window_spec));
    const ClientArea area = client_area(*d, popup);
    Element& root = d->root(popup);
    root.add("text", text).set_rect(area.at(16, 16, 360, 20));
    auto self = shared_from_this();
    // The button is measured from the lower right corner, leaving 16 to the right of it and 12
    // below.
    add_button(root, "Close", area.at(area.width - 104, area.height - 40, 88, 28), [self] { self->close_popup_now(); });
}

void ExactApp::Impl::close_popup_now() {
    auto d = desktop.lock();
    if (!d || popup == kNoWindow) return;
    // The owner has to be asked for while the popup still exists; after destroy_window its handle
    // no longer names a window.
    const Hwnd owner = d->get_owner(popup);
    d->destroy_window(popup);
    popup = kNoWindow;
    // The owner is active again, and so its owners' last active popup.
    if (owner != kNoWindow) d->activate(owner);
}

// --- the public face ------------------------------------------------------------------------------

std::shared_ptr<ExactApp> ExactApp::open(const std::shared_ptr<sim::desktop::Desktop>& desktop, ExactOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->desktop = desktop;
    // Asking for the no_patient screen wins over a patient in the options. It is cleared before
    // the main window opens, so that the window and the Impl agree.
    if (options.start == Screen::no_patient) options.window.patient.reset();
    const MainWindow window = open_main_window(*desktop, options.window);
    auto guard = impl->lock();
    impl->main = window.window;
    impl->main_root = &desktop->root(window.window);
    impl->process_id = window.process_id;
    impl->patient = options.window.patient;
    impl->missing = std::set<std::uint8_t>(options.missing_teeth.begin(), options.missing_teeth.end());
    impl->chart_tabs = options.chart_tabs;
    impl->opening_tab = options.dialog_tab;
    impl->upper_top = options.upper_top;
    impl->lower_top = options.lower_top;
    impl->chart_file = options.chart_file.value_or(default_chart_file());
    // Set before the build, so that the perio page is there from the start. Without a patient the
    // tab has no visible effect, as screen() and the build both look at the patient first.
    if (options.start == Screen::perio_page || options.start == Screen::dialog) impl->patient_tab = kPerioTab;
    impl->build_main_window();
    // Comes after the build, which has recorded main_area; this first call then finds nothing
    // changed and just starts the regular checks.
    impl->follow_main_window();
    if (options.start == Screen::dialog && impl->patient) impl->open_dialog_now();
    // Raised last, so that it belongs to the dialog if one was opened just above, and to the main
    // window otherwise.
    if (options.popup) impl->raise_popup_now(*options.popup);
    return std::make_shared<ExactApp>(std::move(impl));
}

ExactApp::ExactApp(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Needs no lock: open() fills in the handle and the process id before an ExactApp exists to ask
// for them.
Hwnd ExactApp::main_window() const { return impl_->main; }
std::uint32_t ExactApp::process_id() const { return impl_->process_id; }

// Taking the lock first runs the steps that are due and forgets a destroyed dialog, so the answer
// reflects both.
Hwnd ExactApp::dialog() const {
    auto guard = impl_->lock();
    return impl_->dialog ? impl_->dialog->window : kNoWindow;
}

Hwnd ExactApp::popup() const {
    auto guard = impl_->lock();
    return impl_->popup;
}

Screen ExactApp::screen() const {
    auto guard = impl_->lock();
    return impl_->screen();
}

std::optional<DialogTab> ExactApp::dialog_tab() const {
    auto guard = impl_->lock();
    if (!impl_->dialog) return std::nullopt;
    return impl_->dialog->tab;
}

ChartTabs ExactApp::chart_tabs() const {
    auto guard = impl_->lock();
    return impl_->chart_tabs;
}

void ExactApp::show_patient(std::optional<Patient> patient, std::vector<std::uint8_t> missing_teeth) {
    auto guard = impl_->lock();
    impl_->open_patient_file(std::move(patient), std::move(missing_teeth));
}

// Replaces the whole set, and rebuilds nothing itself.
void ExactApp::set_missing_teeth(std::vector<std::uint8_t> missing_teeth) {
    auto guard = impl_->lock();
    impl_->missing = std::set<std::uint8_t>(missing_teeth.begin(), missing_teeth.end());
}

void ExactApp::set_jaw_tops(Side upper_top, Side lower_top) {
    auto guard = impl_->lock();
    impl_->upper_top = upper_top;
    impl_->lower_top = lower_top;
}

// Takes the store's lock and not the desktop's, so asking for the charts does not set off steps
// that are due. The caller gets a copy, which later saves do not change.
std::vector<PerioChart> ExactApp::saved_charts() const {
    std::lock_guard lock(impl_->store->mutex);
    return impl_->store->charts;
}

std::optional<PerioChart> ExactApp::last_saved_chart() const {
    std::lock_guard lock(impl_->store->mutex);
    if (impl_->store->charts.empty()) return std::nullopt;
    return impl_->store->charts.back();
}

// Reads the chart from the rows of the open dialog as they stand, whether or not it has been
// saved.
std::optional<PerioChart> ExactApp::dialog_chart() const {
    auto guard = impl_->lock();
    if (!impl_->dialog) return std::nullopt;
    return impl_->chart_of(*impl_->dialog);
}

// Holds for steps asked for from now on; one already waiting keeps its old time. A delay of zero
// makes the step immediate again.
void ExactApp::delay(Transition transition, runtime::Duration delay) {
    auto guard = impl_->lock();
    impl_->delays[transition] = delay;
}

void ExactApp::suppress(Transition transition, bool suppressed) {
    auto guard = impl_->lock();
    if (suppressed) {
        impl_->suppressed.insert(transition);
    } else {
        impl_->suppressed.erase(transition);
    }
}

void ExactApp::ignore_keys_after_click(runtime::Duration window) {
    auto guard = impl_->lock();
    impl_->ignore_keys_window = window;
}

void ExactApp::raise_popup(std::string title) {
    auto guard = impl_->lock();
    impl_->raise_popup_now(title);
}

// Kept until the step is next asked for. A second call for the same step replaces the title, so at
// most one popup waits per step.
void ExactApp::raise_popup_on(Transition transition, std::string title) {
    auto guard = impl_->lock();
    impl_->popup_on[transition] = std::move(title);
}

void ExactApp::close_popup() {
    auto guard = impl_->lock();
    impl_->close_popup_now();
}

void ExactApp::close_dialog_after_keys(std::size_t keys) {
    auto guard = impl_->lock();
    impl_->close_after_keys = keys;
    // No key press is left to wait for, so an open dialog closes at once. The count is cleared
    // first, so that it does not carry over to the next dialog.
    if (keys == 0 && impl_->dialog) {
        impl_->close_after_keys.reset();
        impl_->close_dialog_now();
    }
}

// The count lives in the dialog's state, so closing the dialog takes the answer back to 0.
std::size_t ExactApp::keys_received() const {
    auto guard = impl_->lock();
    return impl_->dialog ? impl_->dialog->keys : 0;
}

}  // namespace kelo::sim::exact
