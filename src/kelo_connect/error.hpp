// The error of every connector operation, with the display texts the web interface receives.
//
//   KeloConnectError::server(503, "")      displays "server error (503): "
//   KeloConnectError::validation("x")      displays "validation error: x"
#pragma once

#include <cstdint>
#include <string>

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
    // may quote a reply body, so it is made as http::quoted_body makes one: without any secret
    // the program holds (the connector key, the proxy credentials, ...), the characters that act
    // on display escaped, cut to http::kMaxQuotedBodyBytes.
    const std::string& text() const { return text_; }
    // Server's HTTP status; 0 otherwise.
    std::uint16_t status() const { return status_; }

    // A Server error with a status from 500 to 599: the one outcome that is tried again.
    bool is_server_5xx() const;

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
