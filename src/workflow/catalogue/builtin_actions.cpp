#include "workflow/catalogue/builtin_actions.hpp"

#include <memory>

#include "workflow/perio/definition.hpp"
#include "workflow/perio/entry.hpp"
#include "workflow/perio/format.hpp"
#include "workflow/perio/unsaved_dialogs.hpp"
#include "workflow/perio_nav/navigation.hpp"
#include "workflow/perio_nav/save.hpp"

namespace kelo::workflow::registry {

// The two actions that drive Exact look at the run's cancelled flag first themselves. The
// actions of one table share one record of the dialogs their runs left unsaved.
void register_builtin_actions(engine::CustomActionTable& table) {
    auto unsaved = std::make_shared<perio::UnsavedDialogs>();
    table.add("prepare_perio_screen",
              [unsaved](WorkflowContext& ctx) { return perio_nav::prepare_perio_screen(ctx, unsaved); });
    table.add("format_perio_data", &perio::format_perio_data);
    table.add("enter_perio_data", [unsaved](WorkflowContext& ctx) { return perio::enter_perio_data(ctx, unsaved); });
    table.add(std::string(perio::kSaveChartAction), &perio_nav::save_perio_chart);
    table.add("confirm_perio_saved", &perio_nav::confirm_perio_saved);
}

}  // namespace kelo::workflow::registry
