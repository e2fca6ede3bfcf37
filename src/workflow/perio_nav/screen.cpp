/*
 * Decides from window titles and element names which state Exact is in, and from that state what
 * comes next. classify_state tries its signs in a fixed order, and plan_for_state turns the result
 * into an index into NAV_PLANS or a sentence for the operator. Names are compared in lower case
 * and by containment, so extra text around an expected name does no harm.
 */
#include "workflow/perio_nav/screen.hpp"

#include <fmt/format.h>

#include "support/text.hpp"
#include "uia/element_selector.hpp"

namespace kelo::workflow::perio_nav {
namespace {

std::string_view kind_name(PerioNavState::Kind kind) {
    switch (kind) {
        case PerioNavState::Kind::PatientFileNotOpen: return "PatientFileNotOpen";
        case PerioNavState::Kind::OtherTab: return "OtherTab";
        case PerioNavState::Kind::PerioTab: return "PerioTab";
        case PerioNavState::Kind::DialogOpen: return "DialogOpen";
        case PerioNavState::Kind::BlockedByPopup: return "BlockedByPopup";
    }
    return "Unknown";
}

}  // namespace

std::string PerioNavState::debug_text() const {
    if (kind_ == Kind::BlockedByPopup) return fmt::format("BlockedByPopup({})", support::debug_quote(popup_title_));
    return std::string(kind_name(kind_));
}

PerioNavState classify_state(const uia::tree::UiaNode& root, const std::optional<std::string>& popup_title) {
    // A popup outranks the tree: with "Recall" in front, the state is BlockedByPopup even if the
    // tree also contains the dialog.
    if (popup_title) {
        if (title_names_dialog(*popup_title)) return PerioNavState::dialog_open();
        return PerioNavState::blocked_by_popup(*popup_title);
    }
    if (title_names_dialog(root.name)) return PerioNavState::dialog_open();
    if (has_element(root, kDialogTitle, "window") || has_element(root, kDialogTitle, "dialog")) {
        return PerioNavState::dialog_open();
    }
    // Tested before the "Perio" tab item: if the tree holds both, answering OtherTab would click a
    // tab whose page is already showing.
    if (has_element(root, "Combined Upper/Lower tabs", "radio button")) return PerioNavState::perio_tab();
    if (has_element(root, "Perio", "tab item")) return PerioNavState::other_tab();
    return PerioNavState::patient_file_not_open();
}

support::Result<std::size_t, std::string> plan_for_state(const PerioNavState& state) {
    switch (state.kind()) {
        case PerioNavState::Kind::PatientFileNotOpen: return support::err(std::string(kOpenPatientFileMessage));
        // These numbers are positions in NAV_PLANS, so the array and this switch have to change
        // together.
        case PerioNavState::Kind::OtherTab: return std::size_t{0};
        case PerioNavState::Kind::PerioTab: return std::size_t{1};
        case PerioNavState::Kind::DialogOpen: return std::size_t{2};
        case PerioNavState::Kind::BlockedByPopup: break;
    }
    const std::string_view title = support::trim_unicode_whitespace(state.popup_title());
    // A title of nothing but spaces is empty after trimming and gets the sentence without a name,
    // rather than one asking to close "".
    if (title.empty()) return support::err(std::string(kCloseOpenDialogMessage));
    return support::err(fmt::format("Close \"{}\" in EXACT, then try perio charting again.", title));
}

std::string save_failed_message(std::string_view popup_title) {
    const std::string_view title = support::trim_unicode_whitespace(popup_title);
    // The leading space belongs to the optional part: "Recall" gives "perio chart (it shows
    // "Recall").", and a blank title gives "perio chart." with no stray space.
    const std::string shows = title.empty() ? std::string() : fmt::format(" (it shows \"{}\")", title);
    return fmt::format("EXACT didn't save the perio chart{}. The chart is still in the Add Perio Chart dialog: close "
                       "EXACT's message, then save it there.",
                       shows);
}

bool has_element(const uia::tree::UiaNode& root, std::string_view name, std::string_view control_type) {
    const uia::ElementSelector selector{.name = std::string(name), .control_type = std::string(control_type)};
    // Only this first match is judged. For "Combined Upper/Lower tabs", a match named just
    // "Upper/Lower" is turned down and the search does not go on.
    const auto* found = root.find_by_selector(selector);
    // The selector search also accepts an element whose name is only a part of the given one
    // ("Perio" for "Perio Chart"); that element is not the one asked for.
    return found != nullptr &&
           support::to_lower_full(found->name).find(support::to_lower_full(name)) != std::string::npos;
}

// Containment accepts longer titles, so "ADD PERIO CHART - 2" counts as the dialog too.
bool title_names_dialog(std::string_view text) {
    return support::to_lower_full(text).find(support::to_lower_full(kDialogTitle)) != std::string::npos;
}

}  // namespace kelo::workflow::perio_nav
