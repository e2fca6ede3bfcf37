// How the connector's replies are read: the body as text, and a status other than 200 as a
// KeloConnectError by the rules of the operation that received it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelo_connect/error.hpp"

namespace kelo::kelo_connect::client {

// The body as UTF-8 text: a byte-order mark decides the encoding (and is removed), else the
// charset the Content-Type names, else UTF-8; undecodable bytes become U+FFFD.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

// The message of a refused request: the trimmed body; "Invalid request" when it is empty; the
// string a JSON string holds; an object's string "message", else its string "title"; else the
// trimmed body.
std::string error_message_from_body(std::string_view body);

// What a status other than 200 means for one operation. Every operation maps 401 and 404 the
// same way; 400 and 403 depend on the operation; everything else follows the server rule:
// Server with the status and the body, "request failed" for an empty body outside 500-599.
struct StatusRules {
    bool bad_request_is_validation = false;  // 400: Validation with error_message_from_body
    bool forbidden_is_write_refusal = false; // 403: Validation "PMS write operation is disabled or forbidden"
};

inline constexpr StatusRules kReadRules{};
inline constexpr StatusRules kAppointmentRules{true, false};
inline constexpr StatusRules kWriteRules{true, true};

KeloConnectError error_for_status(std::uint16_t status, const std::string& body, StatusRules rules);

}  // namespace kelo::kelo_connect::client
