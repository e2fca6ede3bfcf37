// The simulated registry and its command-line tool: `reg query` and `reg add` answer in the
// tool's own output format (CR LF line ends, four-blank separators).
#include <algorithm>
#include <cctype>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "sim/desktop/desktop.hpp"
#include "sim/desktop/desktop_state.hpp"

namespace kelo::sim::desktop {

using support::err;

namespace {

constexpr std::string_view kCryptographyKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography";
constexpr std::string_view kFixedMachineGuid = "7d3c2b1a-5e4f-4a6b-9c8d-0e1f2a3b4c5d";
constexpr std::string_view kNotFound = "ERROR: The system was unable to find the specified registry key or value.\r\n";

// Registry and value ids, flags, operations and hive names pass through this before they are
// compared, which makes lookups case-insensitive. The cast to unsigned char is needed because
// toupper is undefined for negative values, which a plain char can hold for bytes above 127.
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The key with its hive in the long form the tool prints; nothing for an unknown hive.
std::optional<std::string> long_key(std::string_view key) {
    static const std::pair<std::string_view, std::string_view> kHives[] = {
        {"HKLM", "HKEY_LOCAL_MACHINE"}, {"HKCU", "HKEY_CURRENT_USER"}, {"HKCR", "HKEY_CLASSES_ROOT"},
        {"HKU", "HKEY_USERS"},          {"HKCC", "HKEY_CURRENT_CONFIG"},
    };
    // With no backslash, slash is npos, so substr takes the whole key as the hive and rest stays
    // empty. Otherwise rest keeps its leading backslash: "hkcu\Software\Kelo" splits into "HKCU"
    // and "\Software\Kelo" and comes back as "HKEY_CURRENT_USER\Software\Kelo". Only the hive's
    // case is normalized.
    const auto slash = key.find('\\');
    const std::string hive = upper(std::string(key.substr(0, slash)));
    const std::string rest = slash == std::string_view::npos ? std::string() : std::string(key.substr(slash));
    for (const auto& [abbreviation, name] : kHives) {
        if (hive == abbreviation || hive == name) return std::string(name) + rest;
    }
    return std::nullopt;
}

// The machine's own id, as a GUID in its registry form.
std::string machine_guid_from_machine_id() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    // A missing file, a length other than 32 or a character that is not a hex digit leads to the
    // fixed id, so the caller always gets a well-formed GUID.
    if (!(in >> id) || id.size() != 32 ||
        !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::string(kFixedMachineGuid);
    }
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The 32 digits are cut 8-4-4-4-12: "0123456789abcdef0123456789abcdef" becomes
    // "01234567-89ab-cdef-0123-456789abcdef".
    return fmt::format("{}-{}-{}-{}-{}", id.substr(0, 8), id.substr(8, 4), id.substr(12, 4), id.substr(16, 4),
                       id.substr(20));
}

// A refusal by the tool is still a successful Result: exit code 1, nothing on standard output, the
// message on standard error.
ToolOutput failure(std::string standard_error) { return ToolOutput{1, {}, std::move(standard_error)}; }

ToolOutput invalid_syntax(std::string_view operation) {
    return failure(fmt::format("ERROR: Invalid syntax.\r\nType \"REG {} /?\" for usage.\r\n", operation));
}

std::string value_line(const detail::RegValue& v) {
    std::string data = v.data;
    if (upper(v.type) == "REG_DWORD") {
        try {
            // Base 0 lets the prefix choose the base, so data "16" and "0x10" both print as 0x10.
            // stoul throws on text without a leading number and on overflow; both print as 0x0
            // instead of ending the query.
            data = fmt::format("0x{:x}", std::stoul(v.data, nullptr, 0));
        } catch (...) {
            data = "0x0";
        }
    }
    return fmt::format("    {}    {}    {}\r\n", v.name.empty() ? "(Default)" : v.name, v.type, data);
}

}  // namespace

// A machine_guid given in the options wins over the machine's own id. The map key is the
// upper-case path, as in the other registry functions here, while path keeps the spelling that a
// query prints.
void detail::State::seed_registry() {
    const std::string guid = options.machine_guid ? *options.machine_guid : machine_guid_from_machine_id();
    auto& key = registry[upper(std::string(kCryptographyKey))];
    key.path = std::string(kCryptographyKey);
    key.values["MACHINEGUID"] = RegValue{"MachineGuid", "REG_SZ", guid};
}

// The lock is held until return, so looking up a value, keeping it and writing it form one step
// for other callers that take the same lock.
support::Result<ToolOutput, Error> Desktop::run_reg(const std::vector<std::string>& arguments) {
    auto lock = state_->lock();
    auto& s = *state_;
    // Recorded before the checks, so reg_calls also shows calls that failed to start or had bad
    // syntax.
    s.reg_calls.push_back(arguments);
    // This is the one path that returns an Error: the tool did not start at all. Later failures
    // are ToolOutput with exit code 1.
    if (s.reg_start_failure) return err(Error::from_win32(win32_error::file_not_found));
    if (arguments.empty()) return invalid_syntax("");
    const std::string operation = upper(arguments[0]);
    if (operation != "QUERY" && operation != "ADD") return failure("ERROR: Invalid syntax.\r\nType \"REG /?\" for usage.\r\n");
    if (arguments.size() < 2) return invalid_syntax(operation);
    const auto key_path = long_key(arguments[1]);
    if (!key_path) return failure("ERROR: Invalid key name.\r\nType \"REG " + operation + " /?\" for usage.\r\n");

    std::optional<std::string> name, type, data;
    bool force = false;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string flag = upper(arguments[i]);
        // Fails when the flag is the last argument or was given before. Advancing i consumes the
        // value, so the loop never treats it as a flag: in "/v /d" the name is "/d".
        auto take = [&](std::optional<std::string>& into) {
            if (i + 1 >= arguments.size() || into) return false;
            into = arguments[++i];
            return true;
        };
        if (flag == "/V") {
            if (!take(name)) return invalid_syntax(operation);
        } else if (flag == "/T" && operation == "ADD") {
            if (!take(type)) return invalid_syntax(operation);
        } else if (flag == "/D" && operation == "ADD") {
            if (!take(data)) return invalid_syntax(operation);
        } else if (flag == "/F" && operation == "ADD") {
            force = true;
        } else {
            return invalid_syntax(operation);
        }
    }

    const std::string key_id = upper(*key_path);
    if (operation == "QUERY") {
        auto key = s.registry.find(key_id);
        if (key == s.registry.end()) return failure(std::string(kNotFound));
        // Prints the stored path, so the answer shows the spelling used when the key was first
        // made, not the one typed in the query.
        std::string out = "\r\n" + key->second.path + "\r\n";
        if (name) {
            auto value = key->second.values.find(upper(*name));
            if (value == key->second.values.end()) return failure(std::string(kNotFound));
            out += value_line(value->second);
        } else {
            for (const auto& [id, value] : key->second.values) out += value_line(value);
        }
        out += "\r\n";
        return ToolOutput{0, std::move(out), {}};
    }

    if (s.reg_add_failure) return failure("ERROR: Access is denied.\r\n");
    auto& key = s.registry[key_id];
    // An empty path marks an entry that operator[] has just created; an existing key keeps its
    // spelling.
    if (key.path.empty()) key.path = *key_path;
    // Without /v the name is empty, which addresses the key's default value, shown as "(Default)".
    const std::string value_name = name.value_or("");
    const std::string value_id = upper(value_name);
    if (key.values.count(value_id) && !force) {
        // Without /f the tool asks; with its input empty, the answer is no.
        return ToolOutput{1, fmt::format("Value {} exists, overwrite(Yes/No)? ", value_name.empty() ? "(Default)" : value_name), {}};
    }
    // The type is stored in upper case but the data as typed; value_line converts a REG_DWORD only
    // when it is printed.
    const detail::RegValue value{value_name, upper(type.value_or("REG_SZ")), data.value_or("")};
    // What reg add writes outlives the process: kept first, so a value that cannot be kept is
    // not written either.
    auto kept = s.kept_registry;
    // This works on a copy, so a failed keep_registry leaves s.kept_registry as it was. The path
    // is filled in here too, because the kept map has its own entries.
    auto& kept_key = kept[key_id];
    if (kept_key.path.empty()) kept_key.path = key.path;
    kept_key.values[value_id] = value;
    if (!s.keep_registry(kept)) return failure("ERROR: The system cannot write to the specified device.\r\n");
    if (s.state_folder) s.kept_registry = std::move(kept);
    key.values[value_id] = value;
    return ToolOutput{0, "The operation completed successfully.\r\n\r\n", {}};
}

// Overwrites without asking, and ignores a key whose hive is unknown. Unlike reg add, it touches
// only the live registry, not the kept one, and stores the type as given.
void Desktop::set_registry_value(std::string key, std::string name, std::string type, std::string data) {
    auto lock = state_->lock();
    const auto path = long_key(key);
    if (!path) return;
    auto& k = state_->registry[upper(*path)];
    if (k.path.empty()) k.path = *path;
    // Computed before name is moved into the value below.
    const std::string id = upper(name);
    k.values[id] = detail::RegValue{std::move(name), std::move(type), std::move(data)};
}

void Desktop::remove_registry_value(std::string key, std::string name) {
    auto lock = state_->lock();
    const auto path = long_key(key);
    if (!path) return;
    auto k = state_->registry.find(upper(*path));
    // The key itself stays even when its last value goes, so a query for the key still succeeds
    // and lists no values.
    if (k != state_->registry.end()) k->second.values.erase(upper(name));
}

// Gives the data as stored, not as the tool prints it: a REG_DWORD set as "16" comes back as "16",
// while a query shows 0x10. An unknown hive, key or name gives nothing.
std::optional<std::string> Desktop::registry_value(std::string key, std::string name) const {
    auto lock = state_->lock();
    const auto path = long_key(key);
    if (!path) return std::nullopt;
    auto k = state_->registry.find(upper(*path));
    if (k == state_->registry.end()) return std::nullopt;
    auto v = k->second.values.find(upper(name));
    if (v == k->second.values.end()) return std::nullopt;
    return v->second.data;
}

// Takes no lock of its own; remove_registry_value does that.
void Desktop::remove_machine_guid() { remove_registry_value(std::string(kCryptographyKey), "MachineGuid"); }

void Desktop::fail_reg_start(bool fail) {
    auto lock = state_->lock();
    state_->reg_start_failure = fail;
}

// Checked only after the arguments have parsed and only for ADD, so syntax errors are still
// reported as such and queries keep working.
void Desktop::fail_reg_add(bool fail) {
    auto lock = state_->lock();
    state_->reg_add_failure = fail;
}

std::vector<std::vector<std::string>> Desktop::reg_calls() const {
    auto lock = state_->lock();
    return state_->reg_calls;
}

}  // namespace kelo::sim::desktop
