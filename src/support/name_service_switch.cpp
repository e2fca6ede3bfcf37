/*
 * Works out which sources an nsswitch.conf names for a database and whether all of them can be
 * listed. sources_of reads the file and passes its text to sources_in, which moves a Cursor along
 * each line; read_sources and read_criteria advance that same cursor in turn. An unreadable
 * criterion travels back up as an empty optional and becomes EINVAL, while a missing file or line
 * gives the default source.
 */
#include "support/name_service_switch.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "support/own_file.hpp"

namespace kelo::support::name_service_switch {

namespace {

// The databases glibc 2.36 knows; a line of any other is not read.
constexpr std::array<std::string_view, 17> kKnownDatabases = {
    "aliases",  "ethers",        "group",     "group_compat", "gshadow",   "hosts",
    "initgroups", "netgroup",    "networks",  "passwd",       "passwd_compat", "protocols",
    "publickey", "rpc",          "services",  "shadow",       "shadow_compat",
};

constexpr std::string_view kDefaultSource = "files";

// isspace in the C locale.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Only `text` is folded to upper case, so `word` must already be in capitals. The folding covers
// ASCII letters alone and does not depend on the locale.
bool same_letters(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (c != word[i]) return false;
    }
    return true;
}

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool at_end() const { return pos_ >= text_.size(); }
    // sources_in cuts each line at its first NUL, so '\0' here can only mean the end, and
    // comparing it with an expected character simply fails.
    char peek() const { return at_end() ? '\0' : text_[pos_]; }
    // Does not check for the end; callers first make sure that a character is there.
    void skip() { ++pos_; }
    void skip_blanks() {
        while (!at_end() && blank(text_[pos_])) ++pos_;
    }
    // The characters up to the end or one that `stop` takes.
    template <typename Stop>
    std::string_view word(Stop stop) {
        const std::size_t start = pos_;
        while (!at_end() && !stop(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// One "[STATUS=action ...]" after its '['; false when glibc cannot read it.
bool read_criteria(Cursor& line) {
    const auto ends_a_word = [](char c) { return blank(c) || c == '=' || c == ']'; };
    line.skip_blanks();
    // At least one pair is required: "[]" yields an empty status and fails. A line that ends
    // before the ']' comes round again, finds an empty status and fails too, so the loop always
    // ends.
    do {
        if (line.peek() == '!') line.skip();
        const std::string_view status = line.word(ends_a_word);
        if (!same_letters(status, "SUCCESS") && !same_letters(status, "UNAVAIL") && !same_letters(status, "NOTFOUND") &&
            !same_letters(status, "TRYAGAIN")) {
            return false;
        }
        line.skip_blanks();
        if (line.peek() != '=') return false;
        line.skip();
        line.skip_blanks();
        const std::string_view action = line.word(ends_a_word);
        if (!same_letters(action, "RETURN") && !same_letters(action, "CONTINUE") && !same_letters(action, "MERGE")) {
            return false;
        }
        line.skip_blanks();
    } while (line.peek() != ']');
    line.skip();
    return true;
}

// The sources of one line's list; none when a criterion cannot be read.
std::optional<std::vector<std::string>> read_sources(Cursor& line) {
    std::vector<std::string> sources;
    for (;;) {
        line.skip_blanks();
        if (line.at_end()) return sources;
        // A name may touch its criteria: "files[NOTFOUND=return] ldap" gives "files" and "ldap".
        const std::string_view name = line.word([](char c) { return blank(c) || c == '['; });
        if (name.empty()) return sources;  // a '[' where a name should begin ends the list
        sources.emplace_back(name);
        line.skip_blanks();
        if (line.peek() == '[') {
            line.skip();
            if (!read_criteria(line)) return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::vector<std::string>> sources_in(std::string_view text, std::string_view database) {
    std::optional<std::vector<std::string>> found;
    std::size_t start = 0;
    // Only lines that end with a line break are read (glibc's getline loop stops at the end of
    // the file before it takes the last line).
    for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
        // The line break is kept because it counts as a blank: after the name in "passwd\n" the
        // cursor is not yet at the end, so the line is taken, with an empty list.
        std::string_view whole = text.substr(start, end + 1 - start);
        whole = whole.substr(0, whole.find('\0'));  // read as a C string
        Cursor line(whole);
        line.skip_blanks();
        const std::string_view name = line.word([](char c) { return blank(c) || c == ':'; });
        if (line.at_end() || name.empty()) continue;
        while (!line.at_end() && (blank(line.peek()) || line.peek() == ':')) line.skip();
        // Has to come before read_sources, so that a bad criterion after an unknown name cannot
        // fail the text.
        if (std::find(kKnownDatabases.begin(), kKnownDatabases.end(), name) == kKnownDatabases.end()) continue;
        // Read for each known database, not just the one asked for, since a bad criterion in any
        // of them fails the whole text.
        auto sources = read_sources(line);
        if (!sources) return std::nullopt;
        if (name == database) found = std::move(sources);
    }
    // Only a missing line gives the default; a line that names no sources leaves an empty list,
    // which is returned as it is.
    if (!found) return std::vector<std::string>{std::string(kDefaultSource)};
    return found;
}

Result<std::vector<std::string>, std::error_code> sources_of(std::string_view database, const std::filesystem::path& file) {
    auto text = read_own_file(file);
    if (!text) {
        // Only a missing file counts as unconfigured; other errors go back to the caller, who then
        // knows that the sources are unknown.
        if (text.error() == std::error_code(ENOENT, std::system_category())) {
            return std::vector<std::string>{std::string(kDefaultSource)};
        }
        return err(text.error());
    }
    auto sources = sources_in(*text, database);
    if (!sources) return err(std::error_code(EINVAL, std::system_category()));
    return std::move(*sources);
}

// Names are compared exactly, letter case included. An empty list gives true, as it holds no
// source that could hide entries.
bool every_source_lists_its_entries(const std::vector<std::string>& sources) {
    return std::all_of(sources.begin(), sources.end(), [](const std::string& source) {
        return std::find(std::begin(kListingSources), std::end(kListingSources), source) != std::end(kListingSources);
    });
}

}  // namespace kelo::support::name_service_switch
