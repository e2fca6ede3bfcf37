/*
 * Reads folder locations from the environment, passing each value through one filter that drops
 * empty ones, so the search falls through to the next candidate.
 */
#include "support/user_folders.hpp"

#include <cstdlib>
#include <utility>

namespace kelo::support {

std::optional<std::string> folder_variable(const char* name) {
    const char* value = std::getenv(name);
    // The null check must come first, since building a std::string from a null pointer is
    // undefined.
    return folder_variable(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

std::optional<std::string> folder_variable(std::optional<std::string> value) {
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::filesystem::path user_data_folder() {
    if (auto appdata = folder_variable("APPDATA")) return *appdata;
    if (auto xdg = folder_variable("XDG_DATA_HOME")) return *xdg;
    if (auto home = folder_variable("HOME")) return std::filesystem::path(*home) / ".local" / "share";
    return ".";
}

}  // namespace kelo::support
