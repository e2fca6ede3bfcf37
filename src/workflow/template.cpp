// Template rendering of a run's texts: "{{ name }}" placeholders filled from the run variables
// and the two built-in names.
//
// A replacement may hold placeholders of its own; they are expanded in turn, in place, so a
// value can build on other values. Two bounds end every rendering: a placeholder met inside the
// expansion of its own name (directly or through other variables) is written back as it
// stands instead of being expanded again, and the number of replacements and the bytes they
// add are capped; when a cap is reached, the rest of the text is left as it stands.
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "runtime/clock.hpp"
#include "support/text.hpp"
#include "workflow/context.hpp"

namespace kelo::workflow {
namespace {

constexpr std::string_view kLocalTime = "_local_time";
constexpr std::string_view kLocalDate = "_local_date";

constexpr std::size_t kMaxReplacements = 10'000;
constexpr std::size_t kMaxAddedBytes = 16 * 1024 * 1024;

// Placeholder names are trimmed of ASCII and Unicode white space alike.
std::string_view trim_name(std::string_view name) { return support::trim_unicode_whitespace(name); }

std::tm local_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(runtime::clock().system_now());
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// "03:07 PM (15:07)"
std::string local_time_text() {
    const std::tm t = local_now();
    const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    return fmt::format("{:02}:{:02} {} ({:02}:{:02})", hour12, t.tm_min, t.tm_hour < 12 ? "AM" : "PM", t.tm_hour,
                       t.tm_min);
}

// "2025-03-14"
std::string local_date_text() {
    const std::tm t = local_now();
    return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// A stretch of the text that came from expanding one variable, and where it now ends.
struct Expansion {
    std::string name;
    std::size_t end = 0;
};

}  // namespace

std::string WorkflowContext::render_template(std::string_view text) const {
    std::string out(text);
    std::vector<Expansion> open;  // nested: each lies inside the one before it
    std::size_t search = 0;
    std::size_t replacements = 0;
    std::size_t added = 0;

    // The placeholder [start, start + old_length) became `replacement`: stretches that held it
    // move with the text after it; one that ended inside it now ends with the replacement.
    const auto replace = [&](std::size_t start, std::size_t old_length, const std::string& replacement) {
        out.replace(start, old_length, replacement);
        for (Expansion& e : open) {
            if (e.end < start + old_length) e.end = start + replacement.size();
            else e.end = e.end - old_length + replacement.size();
        }
    };

    while (replacements < kMaxReplacements) {
        const std::size_t open_at = out.find("{{", search);
        if (open_at == std::string::npos) break;
        const std::size_t close_at = out.find("}}", open_at);
        if (close_at == std::string::npos) break;
        const std::size_t length = close_at + 2 - open_at;
        const std::string name(trim_name(std::string_view(out).substr(open_at + 2, close_at - open_at - 2)));

        while (!open.empty() && open.back().end <= open_at) open.pop_back();
        bool inside_itself = false;
        for (const Expansion& e : open) inside_itself = inside_itself || e.name == name;

        std::optional<std::string> value;
        bool built_in = true;
        if (name == kLocalTime) value = local_time_text();
        else if (name == kLocalDate) value = local_date_text();
        else {
            built_in = false;
            if (!inside_itself) value = get_string(name);
        }

        if (value && value->size() > length && added + (value->size() - length) > kMaxAddedBytes) break;
        if (value) {
            ++replacements;
            if (value->size() > length) added += value->size() - length;
            replace(open_at, length, *value);
            if (!built_in) open.push_back(Expansion{name, open_at + value->size()});
            // The search stays where the placeholder began: the replacement is read in turn.
            search = open_at;
        } else {
            const std::string kept = "{{" + name + "}}";
            replace(open_at, length, kept);
            search = open_at + kept.size();
        }
    }
    return out;
}

}  // namespace kelo::workflow
