// The connector's system-metadata request, shaped like a client generated from the
// connector's API description: it knows the statuses the description documents (200, 400, 401,
// 403, 404, 409, 500) and reports everything else as an undocumented reply. Its errors become
// KeloConnectError values through client::map_generated_error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "kelo_connect/error.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelo::kelo_connect {

// The connector's system metadata: one JSON object. Nothing in the program reads its keys.
using SystemMetadata = std::map<std::string, nlohmann::json>;

namespace generated {

struct Error {
    enum class Kind {
        InvalidRequest,          // refused by the client's own checks before sending
        Communication,           // not built, not sent, or no reply
        InvalidUpgrade,          // the connection could not be upgraded
        ResponseBody,            // a documented reply whose body could not be read
        ErrorResponse,           // a documented error status; its body is not read
        InvalidResponsePayload,  // a 200 whose body is not the expected JSON
        UnexpectedResponse,      // a status the description does not list
    };
    Kind kind;
    std::string text;          // the HTTP client's or the JSON reader's description
    std::uint16_t status = 0;  // of ErrorResponse and UnexpectedResponse
};

// GET {base}/api/v1/system/metadata with "Accept: application/json".
runtime::Task<support::Result<SystemMetadata, Error>> get_system_metadata(std::shared_ptr<http::Client> http,
                                                                          std::string base_url_text);

}  // namespace generated

namespace client {

// Network for what was not sent or read (with the HTTP client's text; "invalid upgrade" for a
// failed upgrade), Validation for a request refused before sending and for "invalid response:
// {}", Unauthorized and NotFound for documented 401 and 404, Server (status, "server error")
// for documented 5xx, Server (status, "request failed") for the other documented errors, and
// Server (status, "unexpected response") for an undocumented status.
KeloConnectError map_generated_error(const generated::Error& error);

}  // namespace client
}  // namespace kelo::kelo_connect
