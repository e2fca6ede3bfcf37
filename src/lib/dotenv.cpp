/*
 * Finds the nearest ".env" file, parses it line by line and sets the variables that the
 * environment does not hold yet. load() drives the work: find_nearest() walks up the folders,
 * read_own_file() reads the file subject to who may write it, and apply_lines() hands each line to
 * a fresh LineParser. The environment is reached only through the two functions of Environment.
 * Lines take effect as they are read, so a later malformed line does not undo earlier ones.
 */
#include "lib/dotenv.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "support/own_file.hpp"

namespace kelo::lib::dotenv {
namespace {

constexpr std::string_view kFileName = ".env";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The result of one line. Nothing stands for a blank or comment line; key and value carry meaning
// only for Variable.
struct Line {
    enum class Kind { Nothing, Variable, Malformed } kind = Kind::Nothing;
    std::string key;
    std::string value;
};

Line malformed() { return Line{Line::Kind::Malformed, {}, {}}; }

// A one-pass parser for a single line without its line ending, with pos_ as the cursor. It keeps a
// view, so the text must outlive it. As it never sees the next line, a quoted value cannot span
// lines.
class LineParser {
public:
    explicit LineParser(std::string_view text) : text_(text) {}

    Line parse() {
        // Names and values go to setenv() as C strings, which would be cut short at a NUL
        // character.
        if (text_.find('\0') != std::string_view::npos) return malformed();
        skip_blanks();
        if (at_end() || peek() == '#') return Line{};
        skip_export_prefix();

        Line line{Line::Kind::Variable, {}, {}};
        while (!at_end() && is_key_char(peek())) line.key += take();
        if (line.key.empty()) return malformed();
        skip_blanks();
        if (at_end() || take() != '=') return malformed();
        // Remembered so that unquoted() learns whether blanks followed the '='. "A= #x" gives an
        // empty value, while "A=#x" gives "#x".
        const std::size_t before_blanks = pos_;
        skip_blanks();

        bool ok = true;
        if (!at_end() && peek() == '\'') {
            // After a closing quote only blanks and a comment may follow: 'a' #b is accepted, 'a'b
            // makes the line malformed.
            ok = single_quoted(line.value) && only_comment_left();
        } else if (!at_end() && peek() == '"') {
            ok = double_quoted(line.value) && only_comment_left();
        } else {
            line.value = unquoted(pos_ > before_blanks);
        }
        return ok ? line : malformed();
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    char take() { return text_[pos_++]; }
    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }

    // "export NAME=..." but not a variable that is itself called "export".
    void skip_export_prefix() {
        // The cursor moves only when "export" is followed by a blank and then a key character.
        // "export A=1" sets A, while "export=1" and "export = 1" set a variable named export.
        constexpr std::string_view kExport = "export";
        if (text_.substr(pos_, kExport.size()) != kExport) return;
        std::size_t p = pos_ + kExport.size();
        if (p >= text_.size() || !is_blank(text_[p])) return;
        while (p < text_.size() && is_blank(text_[p])) ++p;
        if (p < text_.size() && is_key_char(text_[p])) pos_ = p;
    }

    bool single_quoted(std::string& out) {
        ++pos_;
        const std::size_t close = text_.find('\'', pos_);
        // The first quote after the opening one ends the value; a backslash does not escape it.
        // Without a closing quote the line is malformed.
        if (close == std::string_view::npos) return false;
        out = std::string(text_.substr(pos_, close - pos_));
        pos_ = close + 1;
        return true;
    }

    bool double_quoted(std::string& out) {
        ++pos_;
        while (!at_end()) {
            const char c = take();
            if (c == '"') return true;
            // A backslash that ends the line has nothing to escape; it is added as it stands, and
            // the missing closing quote then fails the line.
            if (c != '\\' || at_end()) {
                out += c;
                continue;
            }
            const char escaped = take();
            switch (escaped) {
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case '\\': case '"': case '\'': case '$': out += escaped; break;
                // Anything else stays as written, so a Windows path in quotes survives.
                default: out += '\\'; out += escaped; break;
            }
        }
        return false;
    }

    bool only_comment_left() {
        skip_blanks();
        return at_end() || peek() == '#';
    }

    // Up to a '#' that follows a blank (or starts the value after blanks), trailing blanks cut.
    std::string unquoted(bool preceded_by_blank) {
        std::string out;
        // A '#' starts a comment only after a blank: "a#b" stays whole, "a #b" becomes "a". Quotes
        // and backslashes inside an unquoted value are ordinary characters.
        bool after_blank = preceded_by_blank;
        while (!at_end()) {
            const char c = take();
            if (c == '#' && after_blank) break;
            after_blank = is_blank(c);
            out += c;
        }
        while (!out.empty() && is_blank(out.back())) out.pop_back();
        return out;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<std::filesystem::path> find_nearest(const std::filesystem::path& start) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::absolute(start, ec);
    if (ec) return std::nullopt;
    dir = dir.lexically_normal();
    // A normalized path may keep its trailing slash, as in "/a/b/", whose parent is "/a/b".
    // Dropping it first avoids searching the same folder twice.
    if (dir.filename().empty() && dir != dir.root_path()) dir = dir.parent_path();
    while (true) {
        std::filesystem::path candidate = dir / kFileName;
        // A folder named ".env" does not count, and a failed query counts as not found, so the
        // search goes on upwards.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        // The root is its own parent, which ends the loop once the root has been searched.
        if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
        dir = dir.parent_path();
    }
}

// Applies every line up to the first malformed one; true when the whole text was applied.
bool apply_lines(std::string_view text, const Environment& env) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        // The last line may lack a newline; the whole rest is then consumed, so the loop ends.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);

        const Line line = LineParser(raw).parse();
        if (line.kind == Line::Kind::Malformed) return false;
        // The value is looked up just before it is set, so when a key appears twice the first line
        // wins, provided that set() is visible to get().
        if (line.kind == Line::Kind::Variable && !env.get(line.key)) env.set(line.key, line.value);
    }
    return true;
}

}  // namespace

Environment process_environment() {
    return Environment{
        [](const std::string& name) -> std::optional<std::string> {
            // A variable set to an empty text still counts as held, since only a null pointer
            // yields nothing; the file does not replace it.
            const char* value = std::getenv(name.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        [](const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); },
    };
}

Outcome load(const std::filesystem::path& start, const Environment& env) {
    const auto path = find_nearest(start);
    if (!path) return {};
    // Anyone may write a file into a folder above the start (a shared folder, /tmp): what another
    // user wrote never chooses the program's services, nor where its keys go.
    const auto text = support::read_own_file(*path, support::kMaxOwnFileBytes, support::Writers::this_user);
    if (!text) {
        // Only a refusal over the file's writers is reported to the caller; other read errors look
        // the same as finding no file.
        if (support::is_refused_for_its_writers(text.error())) return Outcome{{}, Outcome::Ignored{*path, text.error()}};
        return {};
    }
    if (!apply_lines(*text, env)) return {};
    return Outcome{path, {}};
}

Outcome load_from_current_folder(const Environment& env) {
    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) return {};
    return load(here, env);
}

}  // namespace kelo::lib::dotenv
