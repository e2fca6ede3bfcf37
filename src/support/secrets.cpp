#include "support/secrets.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "support/redact.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::support {

namespace {

// The proxy variables libcurl reads for http and https addresses (it never reads HTTP_PROXY,
// which a web server's CGI environment would let a client set).
constexpr std::array<const char*, 5> kProxyVariables = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                                        "ALL_PROXY"};

struct HeldSecrets {
    std::mutex mutex;
    std::deque<std::string> values;  // each distinct value once, of whatever kind
    std::unordered_set<std::string_view> known;  // the values, in place (a deque never moves them)
    std::list<std::vector<std::string>> while_held;  // one entry a live SecretHold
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

// Whether a value is long enough to be held: a shorter one, matched whole in any case wherever
// its letters stand, would take words out of every text.
bool worth_holding(std::string_view value) { return code_point_count(value) >= kMinSecretLength; }

}  // namespace

// Takes its values out of the held ones when the last handle goes.
class HeldWhile {
public:
    explicit HeldWhile(std::list<std::vector<std::string>>::iterator entry) : entry_(entry) {}
    ~HeldWhile() {
        HeldSecrets& secrets = held();
        std::lock_guard lock(secrets.mutex);
        secrets.while_held.erase(entry_);
    }
    HeldWhile(const HeldWhile&) = delete;
    HeldWhile& operator=(const HeldWhile&) = delete;

private:
    std::list<std::vector<std::string>>::iterator entry_;
};

void hold_secret(Secret, std::string_view value) {
    if (!worth_holding(value)) return;
    HeldSecrets& secrets = held();
    std::lock_guard lock(secrets.mutex);
    if (secrets.known.contains(value)) return;
    secrets.known.insert(secrets.values.emplace_back(value));
}

SecretHold hold_secrets_while(std::vector<std::string> values) {
    std::erase_if(values, [](const std::string& value) { return !worth_holding(value); });
    if (values.empty()) return nullptr;
    HeldSecrets& secrets = held();
    std::list<std::vector<std::string>>::iterator entry;
    {
        std::lock_guard lock(secrets.mutex);
        entry = secrets.while_held.insert(secrets.while_held.end(), std::move(values));
    }
    return std::make_shared<const HeldWhile>(entry);
}

std::vector<SecretText> proxy_credentials(std::string_view proxy_address) {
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
    // libcurl sends "Proxy-Authorization: Basic " and the Base64 of this, an empty password
    // included ("user:"): secret from the password on (from the ":" when there is none), the
    // user name no secret.
    const std::string decoded_user = percent_decoded(user);
    const std::string decoded_password = percent_decoded(password);
    std::vector<SecretText> forms = {{decoded_user + ":" + decoded_password, decoded_user.size() + (decoded_password.empty() ? 0 : 1)}};
    if (code_point_count(decoded_password) >= kMinSecretLength) {
        forms.push_back({std::string(password), 0});
        if (decoded_password != password) forms.push_back({decoded_password, 0});
    }
    return forms;
}

std::string without_secrets(std::string_view text) {
    std::vector<std::string> secrets;
    {
        HeldSecrets& held_now = held();
        std::lock_guard lock(held_now.mutex);
        secrets.assign(held_now.values.begin(), held_now.values.end());
        std::unordered_set<std::string_view> while_held;
        for (const auto& values : held_now.while_held) {
            for (const std::string& value : values) {
                if (!held_now.known.contains(value) && while_held.insert(value).second) secrets.push_back(value);
            }
        }
    }
    std::vector<SecretText> proxy;
    for (const char* variable : kProxyVariables) {
        const char* address = std::getenv(variable);
        if (address == nullptr) continue;
        for (SecretText& form : proxy_credentials(address)) {
            if (std::find(proxy.begin(), proxy.end(), form) == proxy.end()) proxy.push_back(std::move(form));
        }
    }
    return redact_secrets(text, secrets, proxy);
}

}  // namespace kelo::support
