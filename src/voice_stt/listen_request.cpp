#include "voice_stt/listen_request.hpp"

#include <algorithm>

namespace kelo::voice_stt {
namespace {

std::string endpoint_url(std::string_view host) {
    std::string url = "wss://";
    url += host;
    url += "/v1/listen";
    return url;
}

bool is_header_value_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte != 127);
}

}  // namespace

ListenEndpoints listen_endpoints(const config::DeploymentSettings& settings) {
    return ListenEndpoints{endpoint_url(settings.deepgram_listen_host), endpoint_url(settings.deepgram_listen_host_au),
                           endpoint_url(settings.deepgram_listen_host_eu)};
}

support::Result<std::string, std::string> select_listen_url(const std::optional<std::string>& listen_url,
                                                            const ListenEndpoints& endpoints) {
    if (!listen_url) return endpoints.default_url;
    if (*listen_url == endpoints.default_url || *listen_url == endpoints.australian_url ||
        *listen_url == endpoints.european_url) {
        return *listen_url;
    }
    return support::err(std::string("Unsupported Deepgram listen URL"));
}

support::Result<std::string, std::string> authorization_value(std::string_view key) {
    std::string value = "Token ";
    value += key;
    if (!std::all_of(value.begin(), value.end(), is_header_value_byte)) {
        return support::err(std::string("failed to parse header value"));
    }
    return value;
}

}  // namespace kelo::voice_stt
