#include "kelo_connect/error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelo::kelo_connect {

KeloConnectError KeloConnectError::network(std::string text) { return {Kind::Network, 0, std::move(text)}; }

KeloConnectError KeloConnectError::unauthorized() { return {Kind::Unauthorized, 0, {}}; }

KeloConnectError KeloConnectError::not_found() { return {Kind::NotFound, 0, {}}; }

KeloConnectError KeloConnectError::server(std::uint16_t status, std::string message) {
    return {Kind::Server, status, std::move(message)};
}

KeloConnectError KeloConnectError::validation(std::string text) { return {Kind::Validation, 0, std::move(text)}; }

bool KeloConnectError::is_server_5xx() const { return kind_ == Kind::Server && status_ >= 500 && status_ <= 599; }

namespace {

void replace_all(std::string& text, std::string_view part, std::string_view with) {
    if (part.empty()) return;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + with.size())) {
        text.replace(at, part.size(), with);
    }
}

}  // namespace

KeloConnectError KeloConnectError::without_secret(std::string_view secret) const {
    KeloConnectError out = *this;
    if (secret.empty()) return out;
    constexpr std::string_view kRedacted = "[redacted]";
    replace_all(out.text_, secret, kRedacted);
    // A peer that echoes the request inside a JSON body writes the key as a JSON string.
    const std::string quoted =
        nlohmann::json(std::string(secret)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    replace_all(out.text_, std::string_view(quoted).substr(1, quoted.size() - 2), kRedacted);
    return out;
}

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
