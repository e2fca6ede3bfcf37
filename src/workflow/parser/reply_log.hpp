// How log lines show text that came out of a model reply. Replies carry clinical content (the
// dictation in an intent reply) and the daily log files are kept, so such text is written at
// info level and above only while KELO_DEBUG_LLM is on; otherwise only its length in bytes is.
// A model's whole reply stays out of debug lines too unless KELO_DEBUG_LLM is on.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "llm/provider.hpp"

namespace kelo::workflow::parser {

// The text itself, or "<N bytes>".
inline std::string reply_text_for_log(std::string_view text) {
    if (llm::llm_debug_enabled()) return std::string(text);
    return fmt::format("<{} bytes>", text.size());
}

// The text in double quotes, or "<N bytes>".
inline std::string quoted_reply_text_for_log(std::string_view text) {
    if (llm::llm_debug_enabled()) return fmt::format("\"{}\"", text);
    return fmt::format("<{} bytes>", text.size());
}

}  // namespace kelo::workflow::parser
