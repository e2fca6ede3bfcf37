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
// loading (variables set before it stay set); a file that cannot be read is ignored. So is one
// that someone other than the user running the program (or root) could have written: another
// user's, or one its group or others may write; it ends the search too, and the caller warns.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace kelo::lib::dotenv {

// Where variables are read and written; tests pass a map, the program the process environment.
struct Environment {
    std::function<std::optional<std::string>(const std::string& name)> get;
    std::function<void(const std::string& name, const std::string& value)> set;
};

Environment process_environment();

struct Outcome {
    // The file, when one was found and read to its end; nothing when none was found, it could
    // not be read, or a malformed line stopped the loading.
    std::optional<std::filesystem::path> loaded;
    // The file that was found and not read for who could have written it, and why
    // (support::owned_by_another_user(), support::writable_by_others()).
    struct Ignored {
        std::filesystem::path file;
        std::error_code reason;
    };
    std::optional<Ignored> ignored;
};

// Loads the nearest ".env" at or above `start` (made absolute first).
Outcome load(const std::filesystem::path& start, const Environment& env = process_environment());

// The same from the current working folder.
Outcome load_from_current_folder(const Environment& env = process_environment());

}  // namespace kelo::lib::dotenv
