// Exact's screen as the perio navigation sees it, and what it clicks next: one snapshot of Exact's
// window (and the title of its active popup) classified into a PerioNavState, and the fixed
// click plan for each state that may be moved on from.
//
//   const PerioNavState state = classify_state(tree.root, popup_title);
//   auto plan = plan_for_state(state);            // a plan index, or a sentence for the operator
//   for (const NavTarget& target : NAV_PLANS[*plan]) ...
//
// Pure functions of the snapshot: nothing here touches UI Automation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "uia/tree.hpp"

namespace kelo::workflow::perio_nav {

class PerioNavState {
public:
    enum class Kind : std::uint8_t {
        PatientFileNotOpen,  // none of the signs below
        OtherTab,            // a patient file is open, its perio page is not shown
        PerioTab,            // the perio page is shown
        DialogOpen,          // the "Add Perio Chart" dialog is open
        BlockedByPopup,      // another popup is in front; carries its title
    };

    static PerioNavState patient_file_not_open() { return PerioNavState(Kind::PatientFileNotOpen, {}); }
    static PerioNavState other_tab() { return PerioNavState(Kind::OtherTab, {}); }
    static PerioNavState perio_tab() { return PerioNavState(Kind::PerioTab, {}); }
    static PerioNavState dialog_open() { return PerioNavState(Kind::DialogOpen, {}); }
    static PerioNavState blocked_by_popup(std::string title) { return PerioNavState(Kind::BlockedByPopup, std::move(title)); }

    Kind kind() const { return kind_; }
    // The popup's title ("" for every other kind).
    const std::string& popup_title() const { return popup_title_; }

    // The form log lines show: the variant name, and for BlockedByPopup the title quoted and
    // escaped in parentheses: BlockedByPopup("Recall \"due\"").
    std::string debug_text() const;

    friend bool operator==(const PerioNavState&, const PerioNavState&) = default;

private:
    PerioNavState(Kind kind, std::string title) : kind_(kind), popup_title_(std::move(title)) {}

    Kind kind_;
    std::string popup_title_;
};

// One click of a plan: an element name and a localized control type.
struct NavTarget {
    std::string_view name;
    std::string_view control_type;
};

using NavPlan = std::span<const NavTarget>;

inline constexpr std::array<NavTarget, 1> kOpenPerioTabPlan = {{{"Perio", "tab item"}}};
inline constexpr std::array<NavTarget, 2> kOpenDialogPlan = {{
    {"Combined Upper/Lower tabs", "radio button"},
    {"Perio Chart.Add", "button"},
}};
inline constexpr std::array<NavTarget, 1> kShowCombinedViewPlan = {{{"Upper/Lower", "tab item"}}};

// Plan 0 in OtherTab, plan 1 in PerioTab, plan 2 in DialogOpen.
inline constexpr std::array<NavPlan, 3> NAV_PLANS = {NavPlan(kOpenPerioTabPlan), NavPlan(kOpenDialogPlan),
                                                     NavPlan(kShowCombinedViewPlan)};

inline constexpr std::string_view kDialogTitle = "Add Perio Chart";

// The operator's sentences.
inline constexpr std::string_view kOpenPatientFileMessage =
    "Please open a patient file first, then try perio charting again.";
inline constexpr std::string_view kCloseOpenDialogMessage = "Close the open dialog in EXACT, then try perio charting again.";
inline constexpr std::string_view kExactDidNotRespondMessage = "EXACT didn't respond. Try perio charting again.";
inline constexpr std::string_view kReopenDialogMessage =
    "Close the Add Perio Chart dialog, then try again. Kelo will open it in Combined Upper/Lower tabs.";
// The dialog found open still holds the rows an earlier run typed and did not save.
inline constexpr std::string_view kDialogHoldsValuesMessage =
    "The Add Perio Chart dialog in EXACT still holds values from an earlier run. Close it without saving, then try "
    "perio charting again.";
// At OK: the dialog went away after the rows were typed, before OK saved them.
inline constexpr std::string_view kDialogClosedBeforeSaveMessage =
    "EXACT's perio chart closed before it was saved. Nothing was saved; try perio charting again.";
// After OK: Exact neither closed the dialog nor showed a message.
inline constexpr std::string_view kSaveNotConfirmedMessage =
    "EXACT didn't close the Add Perio Chart dialog after OK, so the chart may not be saved. Check the dialog in EXACT.";
// After OK, with the title of the message Exact shows in front of the dialog ("" for none).
std::string save_failed_message(std::string_view popup_title);

// First match wins: a popup title decides alone (the dialog, else a blocking popup, an empty
// title included); without one, the window title, then the dialog element (window or dialog),
// the "Combined Upper/Lower tabs" radio button, the "Perio" tab item.
PerioNavState classify_state(const uia::tree::UiaNode& root, const std::optional<std::string>& popup_title);

// The plan index for OtherTab, PerioTab and DialogOpen; for the other states the sentence that
// tells the operator what to do ("Close \"Recall\" in EXACT, then try perio charting again.").
support::Result<std::size_t, std::string> plan_for_state(const PerioNavState& state);

// The selector search's first match for {name, control type} exists and its own name contains
// the given name (both lower-cased): an element whose name is only part of the given one does
// not count.
bool has_element(const uia::tree::UiaNode& root, std::string_view name, std::string_view control_type);

// The text names the "Add Perio Chart" dialog, in any case.
bool title_names_dialog(std::string_view text);

}  // namespace kelo::workflow::perio_nav
