// What the web interface and the command parser see of a workflow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "workflow/types.hpp"

namespace kelo::workflow {

struct WorkflowSummary {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> trigger_patterns;
    std::uint64_t step_count = 0;
    std::uint64_t variable_count = 0;
    std::uint32_t success_count = 0;
    std::uint32_t failure_count = 0;
    bool requires_note_template = false;

    static WorkflowSummary from_definition(const WorkflowDefinition& definition);

    // The nine keys in declared order and no others.
    nlohmann::ordered_json to_json() const;

    bool operator==(const WorkflowSummary&) const = default;
};

}  // namespace kelo::workflow
