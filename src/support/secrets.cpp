#include "support/secrets.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#include "support/redact.hpp"
#include "support/text.hpp"

namespace kelo::support {

namespace {

constexpr std::size_t kSecretKinds = static_cast<std::size_t>(Secret::RefreshToken) + 1;

// The proxy variables libcurl reads for http and https addresses (it never reads HTTP_PROXY,
// which a web server's CGI environment would let a client set).
constexpr std::array<const char*, 5> kProxyVariables = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                                        "ALL_PROXY"};

struct HeldSecrets {
    std::mutex mutex;
    std::array<std::string, kSecretKinds> values;
};

// Never destroyed: errors may still be worded while the process exits.
HeldSecrets& held() {
    static auto* secrets = new HeldSecrets;
    return *secrets;
}

// %XX decoded where XX are two hex digits; anything else kept as written, as libcurl does.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void add_once(std::vector<std::string>& out, std::string value) {
    if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
}

}  // namespace

void hold_secret(Secret kind, std::string_view value) {
    if (value.empty()) return;
    HeldSecrets& secrets = held();
    std::lock_guard lock(secrets.mutex);
    secrets.values[static_cast<std::size_t>(kind)] = std::string(value);
}

std::vector<std::string> proxy_credentials(std::string_view proxy_address) {
    std::string_view rest = proxy_address;
    if (const std::size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) rest.remove_prefix(scheme_end + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Up to the last "@": an address whose password holds a raw "@" names no host libcurl
    // reaches, and taking the longer user part keeps that password whole.
    const std::size_t at = rest.rfind('@');
    if (at == std::string_view::npos) return {};
    const std::string_view userinfo = rest.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    const std::string_view user = userinfo.substr(0, colon);
    const std::string_view password = colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
    std::vector<std::string> forms;
    add_once(forms, std::string(user));
    add_once(forms, std::string(password));
    add_once(forms, percent_decoded(user));
    add_once(forms, percent_decoded(password));
    // libcurl sends "Proxy-Authorization: Basic " and the Base64 of this, an empty password
    // included ("user:").
    if (!forms.empty()) add_once(forms, percent_decoded(user) + ":" + percent_decoded(password));
    return forms;
}

std::string without_secrets(std::string_view text) {
    std::vector<std::string> secrets;
    {
        HeldSecrets& held_now = held();
        std::lock_guard lock(held_now.mutex);
        for (const std::string& value : held_now.values) add_once(secrets, value);
    }
    for (const char* variable : kProxyVariables) {
        const char* address = std::getenv(variable);
        if (address == nullptr) continue;
        for (std::string& form : proxy_credentials(address)) add_once(secrets, std::move(form));
    }
    return redact_secrets(text, secrets);
}

}  // namespace kelo::support
