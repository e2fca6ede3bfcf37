// UUIDs: random version 4 ids, and parsing of the usual written forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::support {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Lower-case hyphenated, 36 characters: "67e55044-10b1-426f-9247-bb680e5fe0c8".
    std::string to_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
};

// A new random (version 4) UUID in its 36-character lower-case hyphenated form.
std::string uuid_v4();

// Accepts, with hex digits in either case: hyphenated (36 characters), simple (32 hex digits),
// braced "{hyphenated}" and "urn:uuid:hyphenated". Anything else gives nothing.
std::optional<Uuid> parse_uuid(std::string_view text) noexcept;

}  // namespace kelo::support
