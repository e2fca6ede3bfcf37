// Types the dictated chart into Exact's open "Add Perio Chart" dialog: locates the row panes,
// enters the upper jaw's sections, then the lower jaw's, then the mobility rows, one blocking
// row at a time, and reports its progress as thinking messages.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"
#include "workflow/context.hpp"
#include "workflow/error.hpp"
#include "workflow/perio/chart.hpp"
#include "workflow/perio/keys.hpp"
#include "workflow/perio/route.hpp"
#include "workflow/perio/unsaved_dialogs.hpp"

namespace kelo::workflow::perio {

// The custom action "enter_perio_data", run by the engine with the run's context. Once the rows
// are located, the dialog is marked in `unsaved` (when given) before anything is typed into it.
runtime::Task<support::Result<void, WorkflowError>> enter_perio_data(WorkflowContext& ctx,
                                                                     std::shared_ptr<UnsavedDialogs> unsaved = nullptr);

// One section into the first row of `rows` with its jaw, its type as kind and its normalised
// location (all exact); a section without such a row is skipped with a thinking message.
// `section` is an element of `all`, which decides who types the markers (markers.hpp). `row_order`
// says whether rows were typed before it (keys.hpp).
runtime::Task<support::Result<void, WorkflowError>> enter_section(const WorkflowContext& ctx,
                                                                  const std::vector<PerioRowTarget>& rows,
                                                                  const std::vector<PerioSectionData>& all,
                                                                  const PerioSectionData& section,
                                                                  const std::vector<std::uint8_t>& missing,
                                                                  platform::Hwnd window,
                                                                  RowOrder row_order = RowOrder::First);

}  // namespace kelo::workflow::perio
