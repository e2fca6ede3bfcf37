#include "kelo_connect/error.hpp"

#include <fmt/format.h>

namespace kelo::kelo_connect {

KeloConnectError KeloConnectError::network(std::string text) { return {Kind::Network, 0, std::move(text)}; }

KeloConnectError KeloConnectError::unauthorized() { return {Kind::Unauthorized, 0, {}}; }

KeloConnectError KeloConnectError::not_found() { return {Kind::NotFound, 0, {}}; }

KeloConnectError KeloConnectError::server(std::uint16_t status, std::string message) {
    return {Kind::Server, status, std::move(message)};
}

KeloConnectError KeloConnectError::validation(std::string text) { return {Kind::Validation, 0, std::move(text)}; }

bool KeloConnectError::is_server_5xx() const { return kind_ == Kind::Server && status_ >= 500 && status_ <= 599; }

std::string KeloConnectError::display() const {
    switch (kind_) {
        case Kind::Network: return fmt::format("network error: {}", text_);
        case Kind::Unauthorized: return "unauthorized";
        case Kind::NotFound: return "not found";
        case Kind::Server: return fmt::format("server error ({}): {}", status_, text_);
        case Kind::Validation: return fmt::format("validation error: {}", text_);
    }
    return {};
}

}  // namespace kelo::kelo_connect
