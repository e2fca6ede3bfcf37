// Request addresses of the connector: {base}/api/v1/patients/{id}/{suffix} and
// {base}/api/v1/appointments/{id}/{suffix}, the id always one path segment ("/" inside it is
// sent as "%2F"), and query strings written as form pairs in the order given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelo_connect/error.hpp"

namespace kelo::kelo_connect::client {

// Validation errors: "invalid Kelo Connect base URL: {}", "cannot set path on Kelo Connect base
// URL", and "id must not be \".\" or \"..\"" (such an id would name no segment, and the request
// would go to another endpoint).
ConnectResult<std::string> patient_url(std::string_view base_url_text, std::string_view patient_id,
                                       std::string_view suffix);
ConnectResult<std::string> appointment_url(std::string_view base_url_text, std::string_view appointment_id,
                                           std::string_view suffix);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The address with the pairs appended to its query (application/x-www-form-urlencoded);
// nothing when the address does not parse.
std::optional<std::string> with_query(std::string_view url, const QueryPairs& pairs);

}  // namespace kelo::kelo_connect::client
