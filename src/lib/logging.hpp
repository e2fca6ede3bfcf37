// The process-wide logger that start-up installs: one filter, two outputs with the same lines
// (standard output, coloured unless NO_COLOR is set to a non-empty text, and a daily log file
// "kelo.log.YYYY-MM-DD" named by the UTC date, never coloured).
//
//   auto folder = lib::logging::init();           // the log folder, or the reason it failed
//   if (!folder) fatal(folder.error());
//   lib::logging::log_banner(*folder);
//
// A line: "2026-01-31T08:15:02.123456Z  INFO kelo_lib: message name=value name2=value2".
// Lines are written by the thread that logs, under one lock, so they never interleave. Whatever
// a message holds, an entry is the only line that begins with its time: a line break inside the
// message is written as a line break and kContinuationMark, and every other control character
// (CR, tab, ESC, BEL, DEL, the C1 controls), every format character (U+200B, U+202E, U+FEFF, ...:
// what hides or reorders text), U+2028 and U+2029, as well as ill-formed UTF-8, is written as an
// escape ("\r", "\t", "\u{1b}", "\u{202e}", "\u{2028}", "\x{ff}"), on the console and in the
// file alike: the rule of support::acts_on_display, which the IPC host's client text follows too.
//
// A line the file cannot take (a full disk) is said on standard error, once, with its cause, and
// once more when lines are written again; a day's file or folder found gone is made again at the
// next line. A log folder that is a link, or lies past a link or another user's folder, is never
// written into (support::create_private_folders): the lines are lost, and that is said the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "support/result.hpp"
#include "support/time.hpp"

namespace kelo::lib::logging {

inline constexpr const char* kFilterVariable = "KELO_LOG";
inline constexpr std::string_view kDefaultFilter = "warn,kelo=info";
inline constexpr std::string_view kFilePrefix = "kelo.log";
// Begins each further line of a message that spans lines.
inline constexpr std::string_view kContinuationMark = "  | ";

// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> process_env(const std::string& name);

// The most detailed level that passes; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// A comma-separated list of directives, each a level ("debug") or target=level
// ("kelo_lib::workflow=trace"); levels are trace, debug, info, warn, error and off in any case.
// A target directive covers every target that begins with its text, the longest one winning;
// the bare level covers the rest. Unreadable directives are skipped.
//
// Without a bare level, targets that no directive covers are off — except when the text holds
// no readable directive at all (an empty text, say): then errors still pass, so a filter that
// went wrong never silences the program completely.
class Filter {
public:
    static Filter parse(std::string_view text);

    bool enabled(log::Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;
        LevelFilter level;
    };
    std::vector<Directive> by_target_;  // longest target first
    LevelFilter rest_ = LevelFilter::Off;
};

// Start-up settings read from the environment.
// APPDATA, else HOME + "/Library/Application Support", else "."; then "kelo/debug". A value
// that is not valid UTF-8 counts as unset.
std::filesystem::path log_folder(const EnvLookup& env = process_env);
// The whole text of KELO_LOG when it is set to valid UTF-8 (even when empty), else the default.
std::string filter_text(const EnvLookup& env = process_env);
// Colour stays on unless NO_COLOR is set to a non-empty text.
bool console_colour(const EnvLookup& env = process_env);

struct Options {
    std::filesystem::path folder;
    std::string filter{kDefaultFilter};
    bool colour = true;
    // Receives each console line; standard output when empty.
    std::function<void(std::string_view line)> console;
    // Wall time for the lines and the file's date; the runtime clock when empty.
    std::function<support::SystemTime()> now;
};

class StandardLogger : public log::Logger {
public:
    // Opens today's file (creating the folder is the caller's part); fails with the reason when
    // the file cannot be opened.
    static support::Result<std::shared_ptr<StandardLogger>, std::string> open(Options options);
    ~StandardLogger() override;

    bool enabled(log::Level level, std::string_view target) const override;
    void write(const log::Event& event) override;

    // The file that the last line went to.
    std::filesystem::path current_file() const;

private:
    struct Impl;
    explicit StandardLogger(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Start-up steps for logging: resolves and creates the log folder, reads the filter and NO_COLOR,
// opens the daily file and installs the logger. Returns the log folder, or why the log file could
// not be opened: the cause met first, so a folder that could not be made ("cannot create log
// folder …: Read-only file system") or may not be used ("cannot create log folder …: a folder on
// the way is a symbolic link") rather than the open that then found none or went through it.
support::Result<std::filesystem::path, std::string> init(const EnvLookup& env = process_env);

// The first lines after logging starts.
void log_banner(const std::filesystem::path& folder);

}  // namespace kelo::lib::logging
