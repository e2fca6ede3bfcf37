/*
 * Fetches the connector's metadata with one GET and sorts each outcome into a generated::Error
 * kind, which map_generated_error turns into the KeloConnectError the rest of the program handles.
 * A failed exchange is settled first, then a 200 by its body, then the other statuses by the
 * documented list. Errors decided by status carry the status and no text; the others carry a text
 * and status 0.
 */
#include "kelo_connect/generated.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "support/json_reader.hpp"
#include "support/json_syntax.hpp"

namespace kelo::kelo_connect {

namespace generated {

namespace {

// 200 is absent because it is handled before this list is searched. A status missing here, such as
// 502, ends as UnexpectedResponse.
constexpr std::array<std::uint16_t, 6> kDocumentedErrors = {400, 401, 403, 404, 409, 500};

}  // namespace

runtime::Task<support::Result<SystemMetadata, Error>> get_system_metadata(std::shared_ptr<http::Client> http,
                                                                          std::string base_url_text) {
    http::Request request;
    request.method = "GET";
    // The path brings its own leading slash, so the base is expected without a trailing one.
    request.url = base_url_text + "/api/v1/system/metadata";
    request.headers = {{"Accept", "application/json"}};
    auto reply = co_await http->send(std::move(request));
    if (!reply) co_return support::err(Error{Error::Kind::Communication, reply.error().message, 0});
    const std::uint16_t status = reply->status;
    if (status == 200) {
        // Built on the first 200 and shared by later calls.
        static const auto reader = support::json_read::map(support::json_read::any());
        const support::json_read::PeerJsonText body(reply->body);
        auto metadata = support::json_read::read_text(body.text(), reader);
        if (!metadata) co_return support::err(Error{Error::Kind::InvalidResponsePayload, metadata.error().text(), 0});
        co_return std::move(metadata).value();
    }
    if (std::find(kDocumentedErrors.begin(), kDocumentedErrors.end(), status) != kDocumentedErrors.end()) {
        co_return support::err(Error{Error::Kind::ErrorResponse, {}, status});
    }
    co_return support::err(Error{Error::Kind::UnexpectedResponse, {}, status});
}

}  // namespace generated

namespace client {

KeloConnectError map_generated_error(const generated::Error& error) {
    using Kind = generated::Error::Kind;
    switch (error.kind) {
        case Kind::InvalidRequest: return KeloConnectError::validation(error.text);
        case Kind::Communication:
        case Kind::ResponseBody: return KeloConnectError::network(error.text);
        case Kind::InvalidUpgrade: return KeloConnectError::network("invalid upgrade");
        case Kind::InvalidResponsePayload: return KeloConnectError::validation(fmt::format("invalid response: {}", error.text));
        // From get_system_metadata only the listed statuses arrive here: 401 and 404 get their own
        // errors, 500 becomes "server error", and 400, 403 and 409 fall through to "request
        // failed".
        case Kind::ErrorResponse:
            if (error.status == 401) return KeloConnectError::unauthorized();
            if (error.status == 404) return KeloConnectError::not_found();
            if (error.status >= 500 && error.status <= 599) return KeloConnectError::server(error.status, "server error");
            return KeloConnectError::server(error.status, "request failed");
        case Kind::UnexpectedResponse: return KeloConnectError::server(error.status, "unexpected response");
    }
    // Reached only by a kind outside the enumerators, since each case above returns.
    return KeloConnectError::network(error.text);
}

}  // namespace client
}  // namespace kelo::kelo_connect
