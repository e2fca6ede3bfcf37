// Starting programs on Windows (ShellExecuteW, CreateProcessW), the system's message table
// (FormatMessageW) and the reg tool as a child process with its output captured.
#include <mutex>
#include <thread>
#include <utility>

#include "platform/win32/backend.hpp"
#include "platform/win32/convert.hpp"
#include "support/utf.hpp"

namespace kelo::platform::win32 {

using detail::from_handle;
using detail::last_error;
using detail::to_hwnd;
using detail::wide;
using support::err;

namespace {

// Handles made inheritable for one child are inherited by every process created while they
// are open: process creation with inherited handles takes this lock, so that no child gets
// another one's pipe ends.
std::mutex& inheritance_lock() {
    static std::mutex lock;
    return lock;
}

// An owned kernel handle.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { reset(); }

    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    HANDLE* out() {
        reset();
        return &handle_;
    }
    void reset() {
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

bool needs_quotes(std::u16string_view argument) {
    return argument.empty() || argument.find_first_of(u" \t\n\v\"") != std::u16string_view::npos;
}

// One argument as the C runtime's parser reads it back: inside quotes, backslashes count only
// before a quote (2n backslashes and a quote are n backslashes and the end of the quoted run;
// 2n+1 and a quote are n backslashes and a quote character).
void append_argument(std::u16string& line, std::u16string_view argument) {
    if (!needs_quotes(argument)) {
        line += argument;
        return;
    }
    line += u'"';
    std::size_t backslashes = 0;
    for (char16_t c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            line.append(backslashes * 2 + 1, u'\\');
        } else {
            line.append(backslashes, u'\\');
        }
        backslashes = 0;
        line += c;
    }
    // The closing quote must not be escaped by trailing backslashes.
    line.append(backslashes * 2, u'\\');
    line += u'"';
}

// The child's copy of one of our standard handles; the original when it cannot be copied.
OwnedHandle inheritable_copy(HANDLE handle) {
    OwnedHandle copy;
    if (handle && handle != INVALID_HANDLE_VALUE) {
        DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy.out(), 0, TRUE, DUPLICATE_SAME_ACCESS);
    }
    return copy;
}

struct Started {
    OwnedHandle process;
    OwnedHandle thread;
    DWORD process_id = 0;
};

// CreateProcessW of a command line with these standard handles, inherited. Call under
// inheritance_lock().
support::Result<Started, Error> start(std::u16string command, HANDLE input, HANDLE output, HANDLE error_output) {
    std::wstring mutable_line = wide(command);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error_output;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
        return err(last_error());
    }
    Started started;
    started.process = OwnedHandle(info.hProcess);
    started.thread = OwnedHandle(info.hThread);
    started.process_id = info.dwProcessId;
    return started;
}

// A pipe whose `child_end` (0 read, 1 write) is inheritable and whose other end is not.
bool make_pipe(OwnedHandle& read_end, OwnedHandle& write_end, int child_end) {
    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) return false;
    HANDLE ours = child_end == 0 ? write_end.get() : read_end.get();
    return SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0) != FALSE;
}

std::string read_all(HANDLE pipe) {
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof(buffer), &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

}  // namespace

std::u16string command_line(std::u16string_view program, const std::vector<std::u16string>& arguments) {
    std::u16string line;
    // The program name ends at the next blank or, quoted, at the next quote; a path cannot hold
    // a quote, so it is only quoted, never escaped.
    if (program.empty() || program.find_first_of(u" \t") != std::u16string_view::npos) {
        line += u'"';
        line += program;
        line += u'"';
    } else {
        line += program;
    }
    for (const auto& argument : arguments) {
        line += u' ';
        append_argument(line, argument);
    }
    return line;
}

std::intptr_t Backend::shell_execute(Hwnd owner, std::u16string_view verb, std::u16string_view file,
                                     std::u16string_view parameters, std::optional<std::u16string> directory,
                                     ShowCommand show) {
    const std::wstring verb_text = wide(verb);
    const std::wstring file_text = wide(file);
    const std::wstring parameter_text = wide(parameters);
    const std::wstring directory_text = directory ? wide(*directory) : std::wstring();
    HINSTANCE result = ShellExecuteW(to_hwnd(owner), verb.empty() ? nullptr : verb_text.c_str(), file_text.c_str(),
                                     parameter_text.c_str(), directory ? directory_text.c_str() : nullptr,
                                     static_cast<int>(show));
    return reinterpret_cast<std::intptr_t>(result);
}

support::Result<SpawnedProcess, Error> Backend::create_process(std::u16string_view program,
                                                                const std::vector<std::u16string>& arguments) {
    std::lock_guard lock(inheritance_lock());
    OwnedHandle input = inheritable_copy(GetStdHandle(STD_INPUT_HANDLE));
    OwnedHandle output = inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE));
    OwnedHandle error_output = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
    auto started = start(command_line(program, arguments), input.get(), output.get(), error_output.get());
    if (!started) return err(started.error());
    SpawnedProcess spawned;
    spawned.process_id = started->process_id;
    spawned.process = from_handle(started->process.release());
    spawned.thread = from_handle(started->thread.release());
    return spawned;
}

std::optional<std::u16string> Backend::format_message(HResult code) {
    auto lookup = [](DWORD id) -> std::optional<std::u16string> {
        wchar_t* text = nullptr;
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, id, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (length == 0 || !text) return std::nullopt;
        std::u16string message = detail::units(text, length);
        LocalFree(text);
        while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r')) message.pop_back();
        return message;
    };
    if (auto message = lookup(static_cast<DWORD>(code))) return message;
    // A system that keeps the message of a Win32 error under its own code only.
    if (const auto win32 = Error{code}.win32_code(); win32 != 0) return lookup(win32);
    return std::nullopt;
}

support::Result<ToolOutput, Error> Backend::run_reg(const std::vector<std::string>& arguments) {
    std::vector<std::u16string> wide_arguments;
    wide_arguments.reserve(arguments.size());
    for (const auto& argument : arguments) wide_arguments.push_back(support::utf8_to_utf16(argument));

    OwnedHandle input_read, input_write, output_read, output_write, error_read, error_write;
    Started started;
    {
        std::lock_guard lock(inheritance_lock());
        if (!make_pipe(input_read, input_write, 0) || !make_pipe(output_read, output_write, 1) ||
            !make_pipe(error_read, error_write, 1)) {
            return err(last_error());
        }
        auto child = start(command_line(u"reg", wide_arguments), input_read.get(), output_write.get(), error_write.get());
        if (!child) return err(child.error());
        started = std::move(*child);
        // Only the child holds these now: its exit ends our reads, and its input is empty.
        input_read.reset();
        input_write.reset();
        output_write.reset();
        error_write.reset();
    }

    ToolOutput result;
    std::thread error_reader([&] { result.standard_error = read_all(error_read.get()); });
    result.standard_output = read_all(output_read.get());
    error_reader.join();
    WaitForSingleObject(started.process.get(), INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(started.process.get(), &exit_code)) return err(last_error());
    result.exit_code = static_cast<std::int32_t>(exit_code);
    return result;
}

}  // namespace kelo::platform::win32
