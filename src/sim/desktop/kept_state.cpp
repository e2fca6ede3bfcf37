// What the simulated desktop keeps across restarts, as Windows keeps it: the credentials of its
// Credential Manager and the registry values written with `reg add`, each in a state file of
// its own ("credentials.json", "registry.json") in a folder private to the user. The files
// stand in for the system's protected store; the folder's mode is their protection. Each is
// replaced whole (a temporary file renamed over it) after every change, and read at start: a
// missing file is an empty store, a broken or unreadable one too, with one log line.
#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "sim/desktop/desktop.hpp"
#include "sim/desktop/desktop_state.hpp"
#include "support/json.hpp"
#include "support/own_file.hpp"
#include "support/text.hpp"
#include "support/user_folders.hpp"

namespace kelo::sim::desktop {

using detail::lower_units;
using detail::to_units;
using detail::to_utf8;

namespace {

constexpr std::string_view kKeptStateLogTarget = "kelo_lib::sim::desktop";
constexpr std::string_view kCredentialsFile = "credentials.json";
constexpr std::string_view kRegistryFile = "registry.json";
// ERROR_WRITE_FAULT and ERROR_DISK_FULL: what a store that cannot write its file reports.
constexpr std::uint32_t kWriteFault = 29;
constexpr std::uint32_t kDiskFull = 112;

// As the registry's keys and values are looked up: upper-cased, ASCII letters only.
std::string registry_id(std::string_view text) {
    std::string id(text);
    for (char& c : id) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return id;
}

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> bytes_of(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = support::hex_digit_value(hex[i]);
        const int low = support::hex_digit_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return out;
}

// A credential of a logon session ends with it; the others outlive the process.
bool outlives_the_process(const Credential& c) { return c.persist != CredentialPersist::session; }

std::string credentials_text(const std::map<std::u16string, Credential>& credentials) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, c] : credentials) {
        if (!outlives_the_process(c)) continue;
        list.push_back({{"type", static_cast<std::uint32_t>(c.type)},
                        {"target_name", to_utf8(c.target_name)},
                        {"user_name", to_utf8(c.user_name)},
                        {"comment", to_utf8(c.comment)},
                        {"target_alias", to_utf8(c.target_alias)},
                        {"persist", static_cast<std::uint32_t>(c.persist)},
                        {"blob", hex_of(c.blob)}});
    }
    return support::dump_compact(nlohmann::json{{"credentials", std::move(list)}}) + "\n";
}

std::string registry_text(const std::map<std::string, detail::RegKey>& keys) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, key] : keys) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& [value_id, v] : key.values) {
            values.push_back({{"name", v.name}, {"type", v.type}, {"data", v.data}});
        }
        list.push_back({{"path", key.path}, {"values", std::move(values)}});
    }
    return support::dump_compact(nlohmann::json{{"keys", std::move(list)}}) + "\n";
}

const std::string* text_member(const nlohmann::json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint32_t> number_member(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The list under `name` of the file's object, or why there is none.
support::Result<nlohmann::json, std::string> list_of(const std::filesystem::path& file, const char* name) {
    // The credentials hold the refresh token: a file someone else could have written is no
    // store of this user's.
    auto text = support::read_own_file(file, support::kMaxOwnFileBytes, support::Writers::this_user);
    if (!text) return support::err(support::reason_with_mend(text.error(), file));
    const nlohmann::json doc = support::parse_or_discarded(*text);
    if (!doc.is_object() || !doc.contains(name) || !doc[name].is_array()) {
        return support::err(std::string("not a state file of the simulated desktop"));
    }
    return doc[name];
}

support::Result<std::map<std::u16string, Credential>, std::string> read_credentials(const std::filesystem::path& file) {
    KELO_TRY(list, list_of(file, "credentials"));
    std::map<std::u16string, Credential> credentials;
    for (const auto& entry : list) {
        const std::string* target = text_member(entry, "target_name");
        const std::string* user = text_member(entry, "user_name");
        const std::string* comment = text_member(entry, "comment");
        const std::string* alias = text_member(entry, "target_alias");
        const std::string* blob_hex = text_member(entry, "blob");
        const std::uint32_t type = entry.is_object() ? number_member(entry, "type").value_or(0) : 0;
        const std::uint32_t persist = entry.is_object() ? number_member(entry, "persist").value_or(0) : 0;
        auto blob = blob_hex ? bytes_of(*blob_hex) : std::nullopt;
        if (!target || target->empty() || !user || !comment || !alias || !blob ||
            type != static_cast<std::uint32_t>(CredentialType::generic) || persist < 1 || persist > 3) {
            return support::err(std::string("a credential is not readable"));
        }
        Credential c;
        c.type = CredentialType::generic;
        c.target_name = to_units(*target);
        c.user_name = to_units(*user);
        c.comment = to_units(*comment);
        c.target_alias = to_units(*alias);
        c.persist = static_cast<CredentialPersist>(persist);
        c.blob = std::move(*blob);
        credentials[lower_units(c.target_name)] = std::move(c);
    }
    return credentials;
}

support::Result<std::map<std::string, detail::RegKey>, std::string> read_registry(const std::filesystem::path& file) {
    KELO_TRY(list, list_of(file, "keys"));
    std::map<std::string, detail::RegKey> keys;
    for (const auto& entry : list) {
        const std::string* path = text_member(entry, "path");
        if (!path || path->empty() || !entry.contains("values") || !entry["values"].is_array()) {
            return support::err(std::string("a registry key is not readable"));
        }
        detail::RegKey key;
        key.path = *path;
        for (const auto& value : entry["values"]) {
            const std::string* name = text_member(value, "name");
            const std::string* type = text_member(value, "type");
            const std::string* data = text_member(value, "data");
            if (!name || !type || !data) return support::err(std::string("a registry value is not readable"));
            key.values[registry_id(*name)] = detail::RegValue{*name, *type, *data};
        }
        keys[registry_id(*path)] = std::move(key);
    }
    return keys;
}

// What a store whose file could not be written answers.
Error write_failure(std::error_code code) {
    return Error::from_win32(code == std::errc::no_space_on_device ? kDiskFull : kWriteFault);
}

}  // namespace

std::filesystem::path default_state_folder() {
    // The user's data folder, found as the framework finds the program's.
    return support::user_data_folder() / "kelo" / "sim-desktop";
}

void remove_state_leftovers(const std::filesystem::path& folder) {
    support::remove_leftover_temporaries(folder / kCredentialsFile);
    support::remove_leftover_temporaries(folder / kRegistryFile);
}

void Desktop::keep_state_in(std::filesystem::path folder) {
    auto lock = state_->lock();
    auto& s = *state_;
    // A missing file is the first start: nothing kept yet.
    const auto missing = [](const std::filesystem::path& file) {
        std::error_code ec;
        return !std::filesystem::exists(std::filesystem::symlink_status(file, ec));
    };
    const auto credentials_file = folder / kCredentialsFile;
    if (auto read = read_credentials(credentials_file)) {
        for (auto& [id, c] : *read) s.credentials[id] = std::move(c);
    } else if (!missing(credentials_file)) {
        log::warn(kKeptStateLogTarget, "The simulated credential store {} is not readable ({}); it starts empty",
                  credentials_file.string(), read.error());
    }
    const auto registry_file = folder / kRegistryFile;
    if (auto read = read_registry(registry_file)) {
        for (const auto& [id, key] : *read) {
            auto& live = s.registry[id];
            if (live.path.empty()) live.path = key.path;
            for (const auto& [value_id, value] : key.values) live.values[value_id] = value;
        }
        s.kept_registry = std::move(*read);
    } else if (!missing(registry_file)) {
        log::warn(kKeptStateLogTarget, "The simulated registry {} is not readable ({}); it starts empty",
                  registry_file.string(), read.error());
    }
    s.state_folder = std::move(folder);
}

namespace {

support::Result<void, Error> keep_file(const std::filesystem::path& folder, std::string_view name, const std::string& text) {
    if (auto made = support::create_private_folders(folder); !made) return support::err(write_failure(made.error()));
    if (auto written = support::replace_own_file(folder / name, text); !written) {
        return support::err(write_failure(written.error()));
    }
    return {};
}

}  // namespace

namespace detail {

support::Result<void, Error> State::keep_credentials(const std::map<std::u16string, Credential>& next) {
    if (!state_folder) return {};
    return keep_file(*state_folder, kCredentialsFile, credentials_text(next));
}

support::Result<void, Error> State::keep_registry(const std::map<std::string, RegKey>& next) {
    if (!state_folder) return {};
    return keep_file(*state_folder, kRegistryFile, registry_text(next));
}

}  // namespace detail

}  // namespace kelo::sim::desktop
