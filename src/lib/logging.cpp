#include "lib/logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "support/own_file.hpp"
#include "support/text.hpp"
#include "support/user_folders.hpp"
#include "support/utf.hpp"

namespace kelo::lib::logging {
namespace {

std::optional<std::string> text_variable(const EnvLookup& env, const std::string& name) {
    auto value = env(name);
    if (!value || !support::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<LevelFilter> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower == "trace") return LevelFilter::Trace;
    if (lower == "debug") return LevelFilter::Debug;
    if (lower == "info") return LevelFilter::Info;
    if (lower == "warn") return LevelFilter::Warn;
    if (lower == "error") return LevelFilter::Error;
    if (lower == "off") return LevelFilter::Off;
    return std::nullopt;
}

bool passes(log::Level level, LevelFilter filter) {
    return filter != LevelFilter::Off && static_cast<int>(level) >= static_cast<int>(filter);
}

std::string_view level_text(log::Level level) {
    switch (level) {
        case log::Level::Trace: return "TRACE";
        case log::Level::Debug: return "DEBUG";
        case log::Level::Info: return " INFO";
        case log::Level::Warn: return " WARN";
        case log::Level::Error: return "ERROR";
    }
    return "?????";
}

std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Trace: return "\x1b[35m";
        case log::Level::Debug: return "\x1b[34m";
        case log::Level::Info: return "\x1b[32m";
        case log::Level::Warn: return "\x1b[33m";
        case log::Level::Error: return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Appends the text so that it stays inside its entry: a line break goes on a continuation line,
// and what a terminal or a log viewer would act on rather than show (support::acts_on_display)
// is written as an escape ("\r", "\t", "\u{1b}", "\u{202e}", and "\x{ff}" for each byte of
// ill-formed UTF-8).
void append_line_safe(std::string& out, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7F) {
            out += text[pos++];
            continue;
        }
        const std::size_t start = pos;
        const char32_t cp = support::next_code_point(text, pos);
        const std::string_view sequence = text.substr(start, pos - start);
        if (cp == U'\n') {
            out += '\n';
            out += kContinuationMark;
        } else if (std::string escape = support::visible_escape(sequence, cp); !escape.empty()) {
            out += escape;
        } else {
            out += sequence;
        }
    }
}

// "message name=value name2=value2"
std::string body_of(const log::Event& event) {
    std::string body;
    body.reserve(event.message.size());
    append_line_safe(body, event.message);
    for (const log::Field& field : event.fields) {
        if (!body.empty()) body += ' ';
        append_line_safe(body, field.name);
        body += '=';
        append_line_safe(body, field.value);
    }
    return body;
}

std::string cannot_make_folder(const std::filesystem::path& folder, const std::error_code& error) {
    return fmt::format("cannot create log folder {}: {}", folder.string(), error.message());
}

// Says a problem of the log file itself where the log cannot: on standard error.
void say_on_stderr(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// Appends lines to "<prefix>.<UTC date>" in one folder, moving to a new file at the first line
// of a new UTC day. Old files stay where they are.
//
// A line that cannot be written (a full disk, an I/O error) is said on standard error with its
// cause, once, and once more when lines are written again. A day's file found gone (removed, or
// its folder with it) is made again, folder and all, at the next line. Whether it is gone is asked
// of the open file before every line: its link count is 0 once no folder names it. That look
// (one fstat, no I/O) costs less than the write each line makes anyway, and asked less often it
// would let the lines in between go into a file that no one can read any more.
class DailyFile {
public:
    DailyFile(std::filesystem::path folder, std::string prefix) : folder_(std::move(folder)), prefix_(std::move(prefix)) {}
    DailyFile(const DailyFile&) = delete;
    DailyFile& operator=(const DailyFile&) = delete;
    ~DailyFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    support::Result<void, std::string> open_for(support::SystemTime now) {
        const std::string date = support::utc_date(now);
        const std::filesystem::path path = folder_ / (prefix_ + "." + date);
        // Private to the user, never through a link at the day's name, and only a regular file:
        // a FIFO there would hold up start-up.
        auto fd = support::open_own_file_for_append(path, support::Links::refuse);
        if (!fd) return support::err(fmt::format("cannot open log file {}: {}", path.string(), fd.error().message()));
        if (fd_ >= 0) ::close(fd_);
        fd_ = *fd;
        date_ = date;
        path_ = path;
        cut_ = false;
        return {};
    }

    void write(std::string_view line, support::SystemTime now) {
        const bool new_day = support::utc_date(now) != date_;
        if (new_day || gone()) {
            auto opened = make_again(now);
            if (!opened) {
                say(opened.error());
                // The new day's file cannot be opened: keep writing to the old one rather than
                // losing lines, and try again with the next line.
                if (!new_day || gone()) return lost();
            }
        }
        // A line cut short by a full disk is ended, so that the next one begins a line of its own.
        std::string mended;
        if (cut_) mended = "\n" + std::string(line);
        const std::string_view text = cut_ ? std::string_view(mended) : line;
        std::size_t written = 0;
        if (const std::error_code failed = support::write_all(fd_, text, &written)) {
            if (written > 0) cut_ = text[written - 1] != '\n';
            say(fmt::format("cannot write to log file {}: {}", path_.string(), failed.message()));
            return lost();
        }
        cut_ = false;
        if (lost_lines_ > 0) {
            say_on_stderr(fmt::format("writing to log file {} again; {} {} lost", path_.string(), lost_lines_,
                                      lost_lines_ == 1 ? "line was" : "lines were"));
            lost_lines_ = 0;
            last_said_.clear();
        }
    }

    const std::filesystem::path& path() const { return path_; }

private:
    bool gone() const {
        struct ::stat status {};
        return ::fstat(fd_, &status) == 0 && status.st_nlink == 0;
    }

    // The folder, if it has gone too, and the day's file. A folder that cannot be made, or may not
    // be used (a link or another user's folder on the way), is the cause named: the file is not
    // opened through it (and on a read-only disk the open would only find no folder).
    support::Result<void, std::string> make_again(support::SystemTime now) {
        const auto made = support::create_private_folders(folder_);
        if (!made) return support::err(cannot_make_folder(folder_, made.error()));
        return open_for(now);
    }

    // Each problem once, until lines are written again.
    void say(const std::string& problem) {
        if (problem == last_said_) return;
        last_said_ = problem;
        say_on_stderr(problem);
    }

    void lost() { ++lost_lines_; }

    std::filesystem::path folder_;
    std::string prefix_;
    int fd_ = -1;
    std::string date_;
    std::filesystem::path path_;
    bool cut_ = false;  // the file ends inside a line that could not be written whole
    std::size_t lost_lines_ = 0;  // since the last line that was written
    std::string last_said_;
};

void write_to_stdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

Filter Filter::parse(std::string_view text) {
    Filter filter;
    bool any_readable = false;
    while (true) {
        const std::size_t comma = text.find(',');
        const std::string_view directive = trim_blanks(text.substr(0, comma));
        const std::size_t equals = directive.find('=');
        if (equals == std::string_view::npos) {
            if (auto level = parse_level(directive)) {
                filter.rest_ = *level;
                any_readable = true;
            }
        } else {
            const std::string_view target = trim_blanks(directive.substr(0, equals));
            const auto level = parse_level(trim_blanks(directive.substr(equals + 1)));
            if (!target.empty() && level) {
                auto same = std::find_if(filter.by_target_.begin(), filter.by_target_.end(),
                                         [&](const Directive& d) { return d.target == target; });
                if (same != filter.by_target_.end()) {
                    same->level = *level;
                } else {
                    filter.by_target_.push_back(Directive{std::string(target), *level});
                }
                any_readable = true;
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (!any_readable) filter.rest_ = LevelFilter::Error;
    std::stable_sort(filter.by_target_.begin(), filter.by_target_.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return filter;
}

bool Filter::enabled(log::Level level, std::string_view target) const {
    for (const Directive& d : by_target_) {
        if (target.substr(0, d.target.size()) == d.target) return passes(level, d.level);
    }
    return passes(level, rest_);
}

std::filesystem::path log_folder(const EnvLookup& env) {
    std::filesystem::path base;
    if (auto appdata = support::folder_variable(text_variable(env, "APPDATA"))) {
        base = *appdata;
    } else if (auto home = support::folder_variable(text_variable(env, "HOME"))) {
        base = std::filesystem::path(*home + "/Library/Application Support");
    } else {
        base = ".";
    }
    return base / "kelo" / "debug";
}

std::string filter_text(const EnvLookup& env) {
    if (auto text = text_variable(env, kFilterVariable)) return *text;
    return std::string(kDefaultFilter);
}

bool console_colour(const EnvLookup& env) {
    const auto no_color = env("NO_COLOR");
    return !no_color || no_color->empty();
}

struct StandardLogger::Impl {
    Filter filter;
    bool colour;
    std::function<void(std::string_view)> console;
    std::function<support::SystemTime()> now;
    mutable std::mutex mutex;  // one line at a time, on both outputs
    DailyFile file;

    Impl(Options& o)
        : filter(Filter::parse(o.filter)),
          colour(o.colour),
          console(o.console ? std::move(o.console) : write_to_stdout),
          now(o.now ? std::move(o.now) : [] { return runtime::clock().system_now(); }),
          file(o.folder, std::string(kFilePrefix)) {}
};

support::Result<std::shared_ptr<StandardLogger>, std::string> StandardLogger::open(Options options) {
    auto impl = std::make_unique<Impl>(options);
    auto opened = impl->file.open_for(impl->now());
    if (!opened) return support::err(std::move(opened).error());
    return std::shared_ptr<StandardLogger>(new StandardLogger(std::move(impl)));
}

StandardLogger::StandardLogger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StandardLogger::~StandardLogger() = default;

bool StandardLogger::enabled(log::Level level, std::string_view target) const {
    return impl_->filter.enabled(level, target);
}

void StandardLogger::write(const log::Event& event) {
    const std::string body = body_of(event);
    std::lock_guard lock(impl_->mutex);
    // The time is taken under the lock so that lines, and the file's day, follow in order.
    const support::SystemTime now = impl_->now();
    const std::string time = support::log_timestamp(now);
    const std::string_view level = level_text(event.level);

    const std::string plain = fmt::format("{} {} {}: {}\n", time, level, event.target, body);
    if (impl_->colour) {
        impl_->console(fmt::format("{}{}{} {}{}{} {}: {}\n", kDim, time, kReset, level_colour(event.level), level,
                                   kReset, event.target, body));
    } else {
        impl_->console(plain);
    }
    impl_->file.write(plain, now);
}

std::filesystem::path StandardLogger::current_file() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->file.path();
}

support::Result<std::filesystem::path, std::string> init(const EnvLookup& env) {
    const std::filesystem::path folder = log_folder(env);
    // A folder that cannot be made, or leads through a link or another user's folder, is never
    // opened: the day's file would go wherever the link points.
    const auto made = support::create_private_folders(folder);
    if (!made) return support::err(cannot_make_folder(folder, made.error()));

    Options options;
    options.folder = folder;
    options.filter = filter_text(env);
    options.colour = console_colour(env);
    auto logger = StandardLogger::open(std::move(options));
    if (!logger) return support::err(std::move(logger).error());
    log::set_logger(std::move(logger).value());
    return folder;
}

void log_banner(const std::filesystem::path& folder) {
    log::info("kelo_lib", "Logging to console and file: {}", folder.string());
    log::info("kelo_lib", "Starting KELO - Exact PMS Automation Agent");
}

}  // namespace kelo::lib::logging
