// The warning a list reader writes when a 200 reply is not JSON. Only the body's length is
// logged, never the body; no file is written, the label only names the reply.
#pragma once

#include <string_view>

namespace kelo::kelo_connect::debug_log {

inline constexpr std::string_view kTarget = "kelo_lib::kelo_connect::debug_log";

// WARN "kelo-connect parse failure (body omitted)" with the fields file, parse_error, body_len.
void log_parse_failure(std::string_view file, std::string_view body, std::string_view parse_error);

}  // namespace kelo::kelo_connect::debug_log
