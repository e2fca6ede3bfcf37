// How the LlmCall case reads a model's reply into a run variable.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "workflow/types.hpp"

namespace kelo::workflow::engine {

// The value a reply stands for: for Json the trimmed reply when it is one JSON value, else its
// JSON block (or the whole reply) parsed, else the trimmed reply text; for PlainText and
// Markdown the trimmed reply text. Never fails.
nlohmann::json parse_llm_json_reply(std::string_view text, LlmOutputFormat output_format);

}  // namespace kelo::workflow::engine
