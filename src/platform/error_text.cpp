/*
 * Joins the installed backend's message, converted from UTF-16 to UTF-8, with the code.
 */
#include "platform/error_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "platform/api.hpp"
#include "support/utf.hpp"

namespace kelo::platform {

std::string error_text(HResult code) {
    // Unsigned, so that hr::fail, a negative HResult, prints as 80004005 without a sign.
    const auto hex = static_cast<std::uint32_t>(code);
    auto message = api().format_message(code);
    if (!message || message->empty()) return fmt::format("(0x{:08X})", hex);
    return fmt::format("{} (0x{:08X})", support::utf16_to_utf8(*message), hex);
}

}  // namespace kelo::platform
