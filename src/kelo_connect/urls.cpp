/*
 * Builds request addresses by editing a parsed URL and not by joining strings, so that the URL
 * code does the escaping. patient_url and appointment_url differ only in the collection name they
 * give record_url, and with_query adds the parameters to a finished address.
 */
#include "kelo_connect/urls.hpp"

#include <fmt/format.h>

#include "support/url.hpp"

namespace kelo::kelo_connect::client {

namespace {

ConnectResult<std::string> record_url(std::string_view base_url_text, std::string_view collection,
                                      std::string_view id, std::string_view suffix) {
    while (!base_url_text.empty() && base_url_text.back() == '/') base_url_text.remove_suffix(1);
    // Trailing slashes are gone by now, so the first segment pushed does not follow an empty one:
    // a base path "/x//" with the patient id "7" and no suffix gives "/x/api/v1/patients/7".
    auto base = support::url::parse(base_url_text);
    if (!base) {
        return support::err(KeloConnectError::validation(
            fmt::format("invalid Kelo Connect base URL: {}", support::url::describe(base.error()))));
    }
    // A URL such as "mailto:a" has no list of segments to push onto.
    if (base->has_opaque_path()) {
        return support::err(KeloConnectError::validation("cannot set path on Kelo Connect base URL"));
    }
    if (id == "." || id == "..") return support::err(KeloConnectError::validation("id must not be \".\" or \"..\""));
    for (const std::string_view segment : {std::string_view("api"), std::string_view("v1"), collection, id}) {
        base->push_path_segment(segment);
    }
    if (!suffix.empty()) base->push_path_segment(suffix);
    return base->href();
}

}  // namespace

ConnectResult<std::string> patient_url(std::string_view base_url_text, std::string_view patient_id,
                                       std::string_view suffix) {
    return record_url(base_url_text, "patients", patient_id, suffix);
}

ConnectResult<std::string> appointment_url(std::string_view base_url_text, std::string_view appointment_id,
                                           std::string_view suffix) {
    return record_url(base_url_text, "appointments", appointment_id, suffix);
}

std::optional<std::string> with_query(std::string_view url, const QueryPairs& pairs) {
    auto parsed = support::url::parse(url);
    if (!parsed) return std::nullopt;
    parsed->append_query_pairs(pairs);
    return parsed->href();
}

}  // namespace kelo::kelo_connect::client
