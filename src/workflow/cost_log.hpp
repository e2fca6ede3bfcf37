// The ledger of finished runs: one information line in the log and one JSON line appended to
// "cost.jsonl" in the program's data folder (APPDATA, else the current folder, then "kelo").
// Nothing in the program reads the file back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "workflow/usage.hpp"

namespace kelo::workflow::context {

// APPDATA (or "." when it is unset or not valid text) / "kelo" / "cost.jsonl".
std::filesystem::path cost_log_path();

// The record of one run, keys in their fixed order; `timestamp` as written into it.
nlohmann::ordered_json cost_record(std::string_view timestamp, std::string_view execution_id,
                                   std::string_view workflow_name, bool success, const WorkflowUsage& usage,
                                   std::uint64_t elapsed_ms);

// The "[CostLog] ..." line the run task logs just before the record is appended.
std::string cost_log_line(std::string_view workflow_name, std::string_view execution_id, bool success,
                          const WorkflowUsage& usage, std::uint64_t elapsed_ms);

// Appends the run's record as one line, with one write on a handle opened for appending, so
// runs that end together never interleave their lines. Failures are logged as warnings and
// swallowed.
void append_cost_log(std::string_view execution_id, std::string_view workflow_name, bool success,
                     const WorkflowUsage& usage, std::uint64_t elapsed_ms);

}  // namespace kelo::workflow::context
