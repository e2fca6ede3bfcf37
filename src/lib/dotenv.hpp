// Loading of a ".env" file into the environment before anything else starts.
//
// The nearest ".env" (the start folder, then each parent) is read as KEY=VALUE lines:
//
//   # comment                  blank lines and comments are skipped
//   export NAME=value          "export " is optional
//   NAME = value # note        spaces around '=' and a comment after a blank are dropped
//   NAME='literal \n'          single quotes keep every character
//   NAME="a\tb \"c\""          double quotes understand \n \r \t \\ \" \' \$
//
// A variable that the environment already holds keeps its value. A malformed line ends the
// loading (variables set before it stay set); a file that cannot be read is ignored.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kelo::lib::dotenv {

// Where variables are read and written; tests pass a map, the program the process environment.
struct Environment {
    std::function<std::optional<std::string>(const std::string& name)> get;
    std::function<void(const std::string& name, const std::string& value)> set;
};

Environment process_environment();

// Loads the nearest ".env" at or above `start` (made absolute first). Returns the file's path
// when a file was found and read to its end; nothing when none was found, it could not be
// read, or a malformed line stopped the loading.
std::optional<std::filesystem::path> load(const std::filesystem::path& start,
                                          const Environment& env = process_environment());

// The same from the current working folder.
std::optional<std::filesystem::path> load_from_current_folder(const Environment& env = process_environment());

}  // namespace kelo::lib::dotenv
