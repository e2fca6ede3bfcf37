#include "system/process.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/api.hpp"
#include "platform/error_text.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"

namespace kelo::system::process {

using error::AgentError;
using support::err;

namespace {

constexpr std::string_view kTarget = "kelo_lib::system::process";

// Matched against the application name, the executable's file name, and anywhere inside the
// executable text: a refusal cannot be bypassed by the allow-list.
constexpr std::array<std::string_view, 19> kRefused = {
    "cmd",     "cmd.exe",     "powershell", "powershell.exe", "pwsh",           "pwsh.exe", "wt",
    "wt.exe",  "windows terminal", "command prompt", "bash",   "bash.exe",       "sh",       "wscript",
    "wscript.exe", "cscript", "cscript.exe", "mshta",         "mshta.exe",
};

constexpr std::array<std::string_view, 21> kAllowed = {
    "chrome", "firefox", "msedge",  "brave",   "notepad",      "notepad++", "code",
    "subl",   "winword", "excel",   "powerpnt", "outlook",     "explorer",  "calc",
    "mspaint", "snippingtool", "spotify", "discord", "slack",  "ms-teams",  "zoom",
};

constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"chrome", "chrome"},
    {"google chrome", "chrome"},
    {"firefox", "firefox"},
    {"mozilla firefox", "firefox"},
    {"edge", "msedge"},
    {"microsoft edge", "msedge"},
    {"brave", "brave"},
    {"notepad", "notepad"},
    {"notepad++", "notepad++"},
    {"vscode", "code"},
    {"vs code", "code"},
    {"visual studio code", "code"},
    {"sublime", "subl"},
    {"sublime text", "subl"},
    {"word", "winword"},
    {"microsoft word", "winword"},
    {"excel", "excel"},
    {"microsoft excel", "excel"},
    {"powerpoint", "powerpnt"},
    {"microsoft powerpoint", "powerpnt"},
    {"outlook", "outlook"},
    {"microsoft outlook", "outlook"},
    {"explorer", "explorer"},
    {"file explorer", "explorer"},
    {"windows explorer", "explorer"},
    {"calc", "calc"},
    {"calculator", "calc"},
    {"paint", "mspaint"},
    {"snipping tool", "snippingtool"},
    {"spotify", "spotify"},
    {"discord", "discord"},
    {"slack", "slack"},
    {"teams", "ms-teams"},
    {"microsoft teams", "ms-teams"},
    {"zoom", "zoom"},
};
static_assert(std::size(kAliases) == 35);

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Only A to Z become a to z. Fuller case mappings turn other letters into ASCII ones (the
// Kelvin sign into "k"), so that a name spelt with them would match an entry and then start a
// program of that other spelling.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The last component of a Windows path (trailing separators ignored); the whole text when
// there is none, as for a bare drive ("c:") or a ".." at the end.
std::string_view file_name_part(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
    const auto cut = rest.find_last_of("\\/");
    std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
    // A drive prefix is no part of the name: "c:notepad.exe" names notepad.exe on drive c.
    if (cut == std::string_view::npos && last.size() >= 2 && last[1] == ':') last.remove_prefix(2);
    if (last.empty() || last == "." || last == "..") return path;
    return last;
}

bool refused(std::string_view app, std::string_view executable, std::string_view file_name) {
    for (std::string_view entry : kRefused) {
        if (app == entry || file_name == entry || executable.find(entry) != std::string_view::npos) return true;
    }
    return false;
}

// The allow-list entry a lower-cased file name is ("notepad" or "notepad.exe" for "notepad").
std::optional<std::string_view> allowed_entry(std::string_view file_name) {
    if (support::code_point_count(file_name) <= 3) return std::nullopt;
    for (std::string_view entry : kAllowed) {
        if (file_name == entry) return entry;
        if (file_name.size() == entry.size() + 4 && file_name.starts_with(entry) && file_name.ends_with(".exe")) {
            return entry;
        }
    }
    return std::nullopt;
}

bool allowed(std::string_view file_name) { return allowed_entry(file_name).has_value(); }

// Separate arguments at runs of Unicode white space; no quoting rules.
std::vector<std::u16string> split_arguments(std::string_view text) {
    std::vector<std::u16string> arguments;
    std::string current;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t begin = pos;
        const char32_t cp = support::next_code_point(text, pos);
        if (support::is_unicode_whitespace(cp)) {
            if (!current.empty()) arguments.push_back(support::utf8_to_utf16(current));
            current.clear();
        } else {
            current.append(text.substr(begin, pos - begin));
        }
    }
    if (!current.empty()) arguments.push_back(support::utf8_to_utf16(current));
    return arguments;
}

}  // namespace

std::optional<std::string> resolve_app_alias(std::string_view name) {
    const std::string lowered = lower_ascii(name);
    for (const auto& [friendly, executable] : kAliases) {
        if (friendly == lowered) return std::string(executable);
    }
    return std::nullopt;
}

std::optional<std::string> launch_allow_list_entry(std::string_view executable) {
    // Refusals match any spelling the full mapping finds; the entry only an ASCII one.
    const std::string fully_lowered = support::to_lower_full(executable);
    if (refused(fully_lowered, fully_lowered, file_name_part(fully_lowered))) return std::nullopt;
    const std::string lowered = lower_ascii(executable);
    const auto entry = allowed_entry(file_name_part(lowered));
    if (!entry) return std::nullopt;
    return std::string(*entry);
}

bool on_launch_allow_list(std::string_view executable) { return launch_allow_list_entry(executable).has_value(); }

LaunchResult launch_application(std::string_view app_name, std::optional<std::string> executable,
                                std::optional<std::string> arguments) {
    const std::string exe = executable ? std::move(*executable) : std::string(app_name);
    const std::string app_lower = support::to_lower_full(app_name);
    const std::string exe_lower = support::to_lower_full(exe);
    const std::string_view file_name = file_name_part(exe_lower);

    if (refused(app_lower, exe_lower, file_name)) {
        return err(AgentError::system("Launching shells / script hosts is not allowed"));
    }
    const std::string exe_ascii_lower = lower_ascii(exe);
    if (!allowed(file_name_part(exe_ascii_lower)) && exe.find_first_of("\\/:") != std::string::npos) {
        return err(AgentError::system(fmt::format("Executable path not on allowlist: {}", exe)));
    }

    log::info(kTarget, "Launching application: {} (exe: {})", app_name, exe);
    const std::optional<std::string_view> parameters =
        arguments ? std::optional<std::string_view>(*arguments) : std::nullopt;
    if (shell_execute_open(exe, parameters)) {
        log::info(kTarget, "Launched {} via ShellExecute", app_name);
        return {};
    }

    auto& os = platform::api();
    auto spawned = os.create_process(support::utf8_to_utf16(exe), split_arguments(arguments.value_or(std::string())));
    if (!spawned) {
        return err(AgentError::system(
            fmt::format("Failed to launch {}: {}", app_name, platform::error_text(spawned.error()))));
    }
    os.close_handle(spawned->process);
    os.close_handle(spawned->thread);
    log::info(kTarget, "Launched {} via Command", app_name);
    return {};
}

LaunchResult shell_execute_open(std::string_view file, std::optional<std::string_view> parameters) {
    const std::intptr_t code =
        platform::api().shell_execute(platform::kNoWindow, u"open", support::utf8_to_utf16(file),
                                      support::utf8_to_utf16(parameters.value_or(std::string_view())), std::nullopt,
                                      platform::ShowCommand::show_normal);
    if (code <= 32) return err(AgentError::system(fmt::format("ShellExecute failed with code: {}", code)));
    return {};
}

}  // namespace kelo::system::process
