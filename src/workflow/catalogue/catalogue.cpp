/*
 * Keeps the built-in list and, behind one mutex, an optional installed list that takes its place.
 * A lookup takes a shared snapshot of whichever applies and searches it without the lock, so
 * replacing the list does not disturb a search under way.
 */
#include "workflow/catalogue/catalogue.hpp"

#include <mutex>

#include "workflow/perio/definition.hpp"

namespace kelo::workflow::registry {
namespace {

// The built-in list as a shared snapshot; the static lives until the process ends.
const std::shared_ptr<const WorkflowList>& builtin_snapshot() {
    static const std::shared_ptr<const WorkflowList> list = std::make_shared<const WorkflowList>(system_workflows());
    return list;
}

struct Installed {
    std::mutex mutex;
    std::shared_ptr<const WorkflowList> list;  // null: the built-in list
};

Installed& installed() {
    static Installed state;
    return state;
}

}  // namespace

WorkflowList system_workflows() {
    WorkflowList list;
    list.push_back(perio::build_perio_charting_workflow());
    return list;
}

const WorkflowList& builtin_workflows() { return *builtin_snapshot(); }

std::shared_ptr<const WorkflowList> catalogue() {
    {
        Installed& state = installed();
        std::lock_guard lock(state.mutex);
        if (state.list) return state.list;
    }
    // Reached with the lock released, so the first build of the built-in list runs outside the
    // mutex.
    return builtin_snapshot();
}

std::optional<WorkflowDefinition> find_workflow(std::string_view id) {
    const auto list = catalogue();
    for (const WorkflowDefinition& definition : *list) {
        if (definition.id == id) return definition;
    }
    return std::nullopt;
}

ScopedCatalogue::ScopedCatalogue(WorkflowList workflows) {
    auto list = std::make_shared<const WorkflowList>(std::move(workflows));
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    // Null here means the built-in list was in effect. Nested instances must end in reverse order:
    // if A ends before the later B, B's end puts A's list back for good.
    previous_ = std::move(state.list);
    state.list = std::move(list);
}

ScopedCatalogue::~ScopedCatalogue() {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    state.list = std::move(previous_);
}

}  // namespace kelo::workflow::registry
