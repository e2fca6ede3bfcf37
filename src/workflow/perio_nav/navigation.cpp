/*
 * Moves Exact step by step to its perio chart dialog and, after OK, watches for that dialog to
 * close. Each round of open_perio_chart reads the popup title and element tree afresh, lets
 * classify_state and plan_for_state choose a plan, clicks it, then waits for the screen that plan
 * leads to. The loop succeeds only through the third plan, once the dialog's rows have passed
 * their check. The two coroutines just hand a job to run_blocking_job; the polling and sleeping
 * happen in the plain functions, which look at the cancel flag on each pass.
 */
#include "workflow/perio_nav/navigation.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "runtime/clock.hpp"
#include "system/window.hpp"
#include "uia/element_selector.hpp"
#include "uia/patterns.hpp"
#include "workflow/executor/executor.hpp"
#include "workflow/perio/blocking.hpp"
#include "workflow/perio/covered.hpp"
#include "workflow/perio/route.hpp"
#include "workflow/perio_nav/log_target.hpp"

namespace kelo::workflow::perio_nav {
namespace {

constexpr std::string_view kChartSavedResult = "Perio chart saved successfully.";

// Exactly enough for the longest route: plan 0 has one click, plan 1 two and plan 2 one, so 1 + 2
// + 1 = 4. A target added to any of these plans needs a higher budget.
constexpr std::uint8_t kClickBudget = 4;
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// A wait gives up once more than this many whole seconds have passed.
constexpr std::int64_t kWaitLimitSeconds = 4;

// These index NAV_PLANS and must agree with what plan_for_state returns for OtherTab and PerioTab,
// since they decide which screen is waited for after the clicks.
constexpr std::size_t kOpenPerioTabPlanIndex = 0;
constexpr std::size_t kOpenDialogPlanIndex = 1;

NavOutcome fail(std::string_view text) { return support::err(std::string(text)); }

class WaitClock {
public:
    WaitClock() : start_(runtime::clock().now()) {}
    bool expired() const {
        // The cast drops the fraction: 4.9 s counts as 4, which is not more than the limit, so a
        // wait expires at 5 s.
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(runtime::clock().now() - start_);
        return elapsed.count() > kWaitLimitSeconds;
    }

private:
    runtime::SteadyTime start_;
};

// After plan 0 an open dialog counts as well, so the wait does not hang on a perio page that has
// already been passed; the next round then goes straight to plan 2.
bool reached(const PerioNavState& state, std::size_t plan_index) {
    const auto kind = state.kind();
    if (plan_index == kOpenPerioTabPlanIndex) {
        return kind == PerioNavState::Kind::PerioTab || kind == PerioNavState::Kind::DialogOpen;
    }
    return kind == PerioNavState::Kind::DialogOpen;
}

// After plan 0: until the perio page (or the dialog) shows; after plan 1: until the dialog does.
NavOutcome wait_for_state_after(std::size_t plan_index, platform::Hwnd window, uia::tree::UiaTreeReader& reader,
                                const std::atomic<bool>& cancelled) {
    const WaitClock wait;
    while (true) {
        if (is_cancelled(cancelled)) return support::err(Cancelled{});
        KELO_TRY(state, observe_state(window, reader));
        // plan_for_state has no plan for these two kinds, so its result holds an error and error()
        // may be called on it. They end the wait early because further polling would only delay
        // the operator's message.
        if (state.kind() == PerioNavState::Kind::PatientFileNotOpen ||
            state.kind() == PerioNavState::Kind::BlockedByPopup) {
            return support::err(plan_for_state(state).error());
        }
        // The clock is checked after the observation, so a screen that arrives during a slow last
        // read still counts. A state from before the click, such as OtherTab after plan 0, just
        // means another poll.
        if (reached(state, plan_index)) return {};
        if (wait.expired()) {
            log::info(kTarget, "[PERIO_NAV] timed out waiting, last state={}", state.debug_text());
            return fail(kExactDidNotRespondMessage);
        }
        runtime::clock().sleep_blocking(kPollInterval);
    }
}

// Clicks every target of the plan, counting each click made.
NavOutcome click_plan(NavPlan plan, const PerioNavState& state, platform::Hwnd window, uia::tree::UiaTreeReader& reader,
                      const uia::patterns::UiaPatterns& patterns, std::uint8_t& clicks) {
    // The screen is not classified again between two targets of one plan; the state is passed in
    // only for the log line. The first failing click ends the plan, and the clicks before it stay
    // counted in the caller's total.
    for (const NavTarget& target : plan) {
        log::info(kTarget, "[PERIO_NAV] state={} click {} \"{}\"", state.debug_text(), target.control_type, target.name);
        const uia::ElementSelector selector{.name = std::string(target.name),
                                            .control_type = std::string(target.control_type)};
        std::optional<system::window::CoveringWindow> covered;
        auto clicked = executor::click_element(selector, window, reader, patterns, &covered);
        if (!clicked) {
            log::info(kTarget, "[PERIO_NAV] click \"{}\" failed: {}", target.name, clicked.error().display());
            // When click_element reports a covering window, the operator is told its title instead
            // of the general "didn't respond" sentence.
            if (covered) return fail(perio::covered_exact_message(covered->title));
            return fail(kExactDidNotRespondMessage);
        }
        ++clicks;
    }
    return {};
}

// The dialog of a run whose window shows it: the window's popup, or the window itself when the
// dialog was Exact's front window as the run started.
platform::Hwnd dialog_of(platform::Hwnd window) { return system::window::active_popup(window).value_or(window); }

NavOutcome stop_after(std::uint8_t clicks) {
    log::info(kTarget, "[PERIO_NAV] stopped after {} steps", clicks);
    return fail(kExactDidNotRespondMessage);
}

}  // namespace

runtime::Task<support::Result<void, WorkflowError>> prepare_perio_screen(
    WorkflowContext& ctx, std::shared_ptr<const perio::UnsavedDialogs> unsaved) {
    if (is_cancelled(ctx.cancelled)) co_return support::err(WorkflowError::cancelled());
    // The job captures copies, so nothing it does on the blocking thread reaches back into ctx.
    auto job = [cancelled = ctx.cancelled, window = ctx.target_hwnd, layout = ctx.perio_layout, unsaved] {
        return open_perio_chart_blocking(window, layout, cancelled, unsaved);
    };
    co_return co_await perio::run_blocking_job(std::move(job));
}

// Takes the shared pointer by value, which keeps the record alive for as long as open_perio_chart
// uses the raw pointer.
NavOutcome open_perio_chart_blocking(platform::Hwnd window, workflow::PerioJawLayout layout, CancelFlag cancelled,
                                     std::shared_ptr<const perio::UnsavedDialogs> unsaved) {
    return open_perio_chart(window, layout, *cancelled, unsaved.get());
}

NavOutcome open_perio_chart(platform::Hwnd window, const workflow::PerioJawLayout& layout,
                            const std::atomic<bool>& cancelled, const perio::UnsavedDialogs* unsaved) {
    auto reader = uia::tree::UiaTreeReader::create();
    if (!reader) return support::err("UIA init failed: " + reader.error().display());
    auto patterns = uia::patterns::UiaPatterns::create();
    if (!patterns) return support::err("UIA patterns init failed: " + patterns.error().display());

    std::uint8_t clicks = 0;
    while (true) {
        if (is_cancelled(cancelled)) return support::err(Cancelled{});
        if (clicks >= kClickBudget) return stop_after(clicks);
        KELO_TRY(state, observe_state(window, *reader));
        auto plan_index = plan_for_state(state);
        // Replacing the plan with an error lets this refusal share the log line and return of the
        // other stops below. The check runs before the clicks of each round, and a null record
        // turns it off.
        if (plan_index && state.kind() == PerioNavState::Kind::DialogOpen && unsaved != nullptr &&
            unsaved->holds(dialog_of(window))) {
            plan_index = support::err(std::string(kDialogHoldsValuesMessage));
        }
        if (!plan_index) {
            log::info(kTarget, "[PERIO_NAV] stop state={}: {}", state.debug_text(), plan_index.error());
            return support::err(std::move(plan_index).error());
        }
        const NavPlan plan = NAV_PLANS[*plan_index];
        // The whole plan must fit, so none is left half clicked. If the dialog closes again after
        // three clicks, plan 1 would make 3 + 2 = 5, and the loop stops without starting it.
        if (clicks + plan.size() > kClickBudget) return stop_after(clicks);
        KELO_TRY_VOID(click_plan(plan, state, window, *reader, *patterns, clicks));

        // Plans 0 and 1 lead to another state, so the next round classifies anew. Plan 2 stays in
        // DialogOpen; going round after it would only click the same tab until the budget ran out.
        if (*plan_index == kOpenPerioTabPlanIndex || *plan_index == kOpenDialogPlanIndex) {
            KELO_TRY_VOID(wait_for_state_after(*plan_index, window, *reader, cancelled));
            continue;
        }
        KELO_TRY_VOID(wait_for_perio_rows(window, layout, *reader, cancelled));
        log::info(kTarget, "[PERIO_NAV] dialog ready");
        return {};
    }
}

// A failed tree read is not retried: the callers pass the error on, so a single failure ends the
// navigation.
support::Result<PerioNavState, std::string> observe_state(platform::Hwnd window, uia::tree::UiaTreeReader& reader) {
    const auto popup_title = active_popup_title(window);
    auto tree = uia::tree::read_tree(reader, window);
    if (!tree) {
        log::info(kTarget, "[PERIO_NAV] tree read failed: {}", tree.error().display());
        return support::err(std::string(kExactDidNotRespondMessage));
    }
    return classify_state(tree->root, popup_title);
}

NavOutcome wait_for_perio_rows(platform::Hwnd window, const workflow::PerioJawLayout& layout,
                               uia::tree::UiaTreeReader& reader, const std::atomic<bool>& cancelled) {
    const WaitClock wait;
    while (true) {
        if (is_cancelled(cancelled)) return support::err(Cancelled{});
        const auto popup_title = active_popup_title(window);
        // The tree is read here rather than through observe_state, because the row check below
        // needs the tree itself and not just the state.
        auto tree = uia::tree::read_tree(reader, window);
        if (!tree) {
            log::info(kTarget, "[PERIO_NAV] tree read failed: {}", tree.error().display());
            return fail(kExactDidNotRespondMessage);
        }
        const PerioNavState state = classify_state(tree->root, popup_title);
        switch (state.kind()) {
            case PerioNavState::Kind::BlockedByPopup: return support::err(plan_for_state(state).error());
            case PerioNavState::Kind::PatientFileNotOpen:
            case PerioNavState::Kind::OtherTab:
            case PerioNavState::Kind::PerioTab:
                log::info(kTarget, "[PERIO_NAV] dialog closed while waiting for rows, state={}", state.debug_text());
                return fail(kExactDidNotRespondMessage);
            case PerioNavState::Kind::DialogOpen: break;
        }
        auto checked = perio::check_perio_rows(tree->root, layout);
        if (checked) return {};
        // Only the rows-missing error is taken as "still loading" and polled again; any other
        // rejection ends the wait at once. The errors are told apart by their text, so
        // check_perio_rows has to return exactly this constant.
        if (checked.error() != perio::kPerioRowsMissingMessage) {
            log::info(kTarget, "[PERIO_NAV] dialog rows rejected");
            return fail(kReopenDialogMessage);
        }
        if (wait.expired()) {
            log::info(kTarget, "[PERIO_NAV] dialog rows not ready");
            return fail(kReopenDialogMessage);
        }
        runtime::clock().sleep_blocking(kPollInterval);
    }
}

runtime::Task<support::Result<void, WorkflowError>> confirm_perio_saved(WorkflowContext& ctx) {
    auto job = [cancelled = ctx.cancelled, window = ctx.target_hwnd] { return wait_for_chart_saved(window, *cancelled); };
    // A failed or cancelled wait returns here, so the success text below is set only once the
    // dialog is seen to be gone.
    KELO_CO_TRY_VOID(co_await perio::run_blocking_job(std::move(job)));
    ctx.set_variable("_result", nlohmann::json(std::string(kChartSavedResult)));
    co_return support::Result<void, WorkflowError>{};
}

NavOutcome wait_for_chart_saved(platform::Hwnd window, const std::atomic<bool>& cancelled) {
    auto reader = uia::tree::UiaTreeReader::create();
    if (!reader) return support::err("UIA init failed: " + reader.error().display());
    const WaitClock wait;
    while (true) {
        if (is_cancelled(cancelled)) return support::err(Cancelled{});
        // A run whose window was the dialog itself sees it go.
        if (!system::window::is_visible(window)) return {};
        const auto popup_title = active_popup_title(window);
        auto tree = uia::tree::read_tree(*reader, window);
        if (!tree) {
            // The window can close between the visibility check above and the tree read. The read
            // then fails because the dialog went, which is the success being waited for.
            if (!system::window::is_visible(window)) return {};
            log::info(kTarget, "[PERIO_NAV] tree read failed: {}", tree.error().display());
            return fail(kSaveNotConfirmedMessage);
        }
        const PerioNavState state = classify_state(tree->root, popup_title);
        // This test has to come before the next one: BlockedByPopup is also "not DialogOpen" and
        // would otherwise be reported as a saved chart.
        if (state.kind() == PerioNavState::Kind::BlockedByPopup) {
            log::info(kTarget, "[PERIO_NAV] chart not saved, state={}", state.debug_text());
            return support::err(save_failed_message(state.popup_title()));
        }
        // Any remaining state means the dialog has gone, whichever page Exact shows behind it.
        if (state.kind() != PerioNavState::Kind::DialogOpen) return {};
        if (wait.expired()) {
            log::info(kTarget, "[PERIO_NAV] dialog still open after OK");
            return fail(kSaveNotConfirmedMessage);
        }
        runtime::clock().sleep_blocking(kPollInterval);
    }
}

std::optional<std::string> active_popup_title(platform::Hwnd window) {
    // An unreadable title reads as empty: still a popup, just one without a name to show.
    if (const auto popup = system::window::active_popup(window)) return system::window::window_title(*popup);
    // The run's window is a popup itself when one stood in front of Exact as the run started
    // (a "Medical Alert" over the patient file): it blocks Exact as any popup in front does.
    if (system::window::owner(window)) return system::window::window_title(window);
    // Nothing is not the same as an empty title: without a value classify_state goes on to inspect
    // the tree, while "" makes it report a blocking popup.
    return std::nullopt;
}

}  // namespace kelo::workflow::perio_nav
