// The user's folders the program keeps its files in, as the environment names them. A variable
// set to nothing counts as unset (`APPDATA= kelo` clears it for one run): an empty value never
// stands for the working folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kelo::support {

// The variable's value, when it is set and not empty.
std::optional<std::string> folder_variable(const char* name);
// The same rule for a value looked up elsewhere (a test's environment).
std::optional<std::string> folder_variable(std::optional<std::string> value);

// The user's data folder: $APPDATA, else $XDG_DATA_HOME, else $HOME/.local/share, else the
// working folder.
std::filesystem::path user_data_folder();

}  // namespace kelo::support
