// The audit record of the connector's data commands: one INFO event per call that passed its
// argument checks, written before the first request, with the fields op (the operation's name)
// and params (the checked arguments in debug notation), and no message. Note texts, request
// bodies and replies never go into it.
//
//   audit::record("getAppointmentTreatmentNotes",
//                 audit::group({audit::text(id), audit::number(limit)}));   // ("A7", 50)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::kelo_connect::audit {

inline constexpr std::string_view kTarget = "audit.kelo_connect";

void record(std::string_view op, std::string params);

// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string text(std::string_view value);
// Some("…") or None.
std::string optional_text(const std::optional<std::string>& value);
std::string number(std::int64_t value);
// Some(true) / Some(5) or None.
std::string optional_bool(const std::optional<bool>& value);
std::string optional_number(const std::optional<std::int64_t>& value);
// "(a, b, c)".
std::string group(const std::vector<std::string>& values);

}  // namespace kelo::kelo_connect::audit
