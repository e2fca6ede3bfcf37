/*
 * Builds connector errors through one maker for each kind, so that a status is stored only with a
 * server error and payload text passes through http::quoted_body once, on the way in. The retry
 * test and the display text then work from the stored fields and quote nothing again.
 */
#include "kelo_connect/error.hpp"

#include <fmt/format.h>

#include "http/client.hpp"

namespace kelo::kelo_connect {

// Every payload text may quote a reply body: it is quoted as one.
KeloConnectError KeloConnectError::network(std::string text) { return {Kind::Network, 0, http::quoted_body(text)}; }

KeloConnectError KeloConnectError::unauthorized() { return {Kind::Unauthorized, 0, {}}; }

KeloConnectError KeloConnectError::not_found() { return {Kind::NotFound, 0, {}}; }

KeloConnectError KeloConnectError::server(std::uint16_t status, std::string message) {
    return {Kind::Server, status, http::quoted_body(message)};
}

KeloConnectError KeloConnectError::validation(std::string text) { return {Kind::Validation, 0, http::quoted_body(text)}; }

bool KeloConnectError::is_server_5xx() const { return kind_ == Kind::Server && status_ >= 500 && status_ <= 599; }

std::string KeloConnectError::display() const {
    switch (kind_) {
        case Kind::Network: return fmt::format("network error: {}", text_);
        case Kind::Unauthorized: return "unauthorized";
        case Kind::NotFound: return "not found";
        case Kind::Server: return fmt::format("server error ({}): {}", status_, text_);
        case Kind::Validation: return fmt::format("validation error: {}", text_);
    }
    // Reached only with a value outside the enumeration; with no default case, compilers can warn
    // about a new kind.
    return {};
}

}  // namespace kelo::kelo_connect
