#include "workflow/perio/actions.hpp"

#include "workflow/perio/entry.hpp"
#include "workflow/perio/format.hpp"
#include "workflow/perio_nav/navigation.hpp"

namespace kelo::workflow::perio {

// The two actions that drive Exact look at the run's cancelled flag first themselves.
void register_perio_actions(engine::CustomActionTable& table) {
    table.add("prepare_perio_screen", &perio_nav::prepare_perio_screen);
    table.add("format_perio_data", &format_perio_data);
    table.add("enter_perio_data", &enter_perio_data);
}

}  // namespace kelo::workflow::perio
