// Starting programs (ShellExecuteW, process creation), the system's message text for an
// HRESULT, and the system's command-line registry tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.hpp"
#include "platform/windows.hpp"
#include "support/result.hpp"

namespace kelo::platform {

// A started process; the caller closes both handles with close_handle.
struct SpawnedProcess {
    std::uint32_t process_id = 0;
    Handle process = 0;
    Handle thread = 0;
};

// What a finished child process left behind.
struct ToolOutput {
    std::int32_t exit_code = 0;
    std::string standard_output{};  // the raw bytes
    std::string standard_error{};
};

class ShellApi {
public:
    virtual ~ShellApi() = default;

    // ShellExecuteW: a value above 32 on success, else the error code (32 or less).
    virtual std::intptr_t shell_execute(Hwnd owner, std::u16string_view verb, std::u16string_view file,
                                        std::u16string_view parameters, std::optional<std::u16string> directory,
                                        ShowCommand show) = 0;
    // Starts `program` with the given arguments (each passed as one argument), standard
    // streams inherited, not waited for.
    virtual support::Result<SpawnedProcess, Error> create_process(std::u16string_view program,
                                                                   const std::vector<std::u16string>& arguments) = 0;

    // FormatMessageW (FROM_SYSTEM, IGNORE_INSERTS) with the trailing line break removed;
    // nothing when the system has no message for the code.
    virtual std::optional<std::u16string> format_message(HResult code) = 0;

    // Runs the reg tool with these arguments (after the program name), standard input empty,
    // both output streams captured, and waits for it. Fails only when it cannot be started.
    virtual support::Result<ToolOutput, Error> run_reg(const std::vector<std::string>& arguments) = 0;
};

}  // namespace kelo::platform
