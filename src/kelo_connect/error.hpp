// The error of every connector operation, with the display texts the web interface receives.
//
//   KeloConnectError::server(503, "")      displays "server error (503): "
//   KeloConnectError::validation("x")      displays "validation error: x"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kelo::kelo_connect {

class KeloConnectError {
public:
    // In this order; the order is part of the connector's contract.
    enum class Kind { Network, Unauthorized, NotFound, Server, Validation };

    static KeloConnectError network(std::string text);
    static KeloConnectError unauthorized();
    static KeloConnectError not_found();
    static KeloConnectError server(std::uint16_t status, std::string message);
    static KeloConnectError validation(std::string text);

    Kind kind() const { return kind_; }
    // The payload text: Network's and Validation's text, Server's message; empty otherwise. It
    // is cut to http::kMaxQuotedBodyBytes, since it may quote a reply body.
    const std::string& text() const { return text_; }
    // Server's HTTP status; 0 otherwise.
    std::uint16_t status() const { return status_; }

    // A Server error with a status from 500 to 599: the one outcome that is tried again.
    bool is_server_5xx() const;

    // The same error with `secret` taken out of its text in every form a peer may have written
    // it (escaped, percent-encoded, in another case, in Base64, split by a line break, or any
    // long enough piece of it: support::redact_secret), each replaced by "[redacted]". An empty
    // secret changes nothing.
    KeloConnectError without_secret(std::string_view secret) const;

    // "network error: {}", "unauthorized", "not found", "server error ({}): {}",
    // "validation error: {}".
    std::string display() const;

    friend bool operator==(const KeloConnectError&, const KeloConnectError&) = default;

private:
    KeloConnectError(Kind kind, std::uint16_t status, std::string text)
        : kind_(kind), status_(status), text_(std::move(text)) {}

    Kind kind_;
    std::uint16_t status_;
    std::string text_;
};

template <class T>
using ConnectResult = support::Result<T, KeloConnectError>;

}  // namespace kelo::kelo_connect
