// ".env" loading: the input is the file, loaded from a private folder into a map.
//
// Properties: loading never crashes; every variable set has a valid name and is set once;
// a file with a NUL byte never loads to its end; the variables written back as double-quoted
// lines load again to the same variables.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "check.hpp"
#include "lib/dotenv.hpp"

namespace {

namespace dotenv = kelo::lib::dotenv;
using Variables = std::map<std::string, std::string>;

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// A private folder for the .env file of one input, removed afterwards (libFuzzer leaves with
// _Exit, so nothing may wait for the process's end). A memory file system, when there is
// one, runs the target many times faster than a disk.
class Folder {
public:
    Folder() {
        const char* tmp = std::getenv("TMPDIR");
        for (std::string parent : {std::string("/dev/shm"), std::string(tmp != nullptr ? tmp : ""), std::string("/tmp")}) {
            if (parent.empty()) continue;
            std::string pattern = parent + "/kelo-dotenv-fuzz-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) continue;
            path_ = pattern;
            return;
        }
        std::fprintf(stderr, "dotenv_fuzz: no folder for the .env file\n");
        std::abort();
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Loaded {
    bool whole = false;  // read to its end
    Variables variables;
};

Loaded load(const Folder& folder, std::string_view text) {
    {
        std::ofstream out(folder.path() / ".env", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    Loaded loaded;
    const dotenv::Environment env{
        [&loaded](const std::string& name) -> std::optional<std::string> {
            const auto it = loaded.variables.find(name);
            if (it == loaded.variables.end()) return std::nullopt;
            return it->second;
        },
        [&loaded](const std::string& name, const std::string& value) {
            KELO_FUZZ_CHECK(!loaded.variables.contains(name), "a variable is set once: " + name);
            loaded.variables.emplace(name, value);
        },
    };
    loaded.whole = dotenv::load(folder.path(), env).loaded.has_value();
    return loaded;
}

std::string double_quoted_lines(const Variables& variables) {
    std::string out;
    for (const auto& [name, value] : variables) {
        out += name + "=\"";
        for (char c : value) {
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                default: out += c; break;
            }
        }
        out += "\"\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = kelo::fuzz::as_text(data, size);
    const Folder folder;
    const Loaded loaded = load(folder, text);

    for (const auto& [name, value] : loaded.variables) {
        KELO_FUZZ_CHECK(!name.empty(), "a variable has a name");
        for (char c : name) KELO_FUZZ_CHECK(is_name_char(c), "a name holds only letters, digits, '_' and '.': " + name);
        KELO_FUZZ_CHECK(value.find('\0') == std::string::npos, "a value holds no NUL");
    }
    if (text.find('\0') != std::string_view::npos) KELO_FUZZ_CHECK(!loaded.whole, "a file with a NUL byte is malformed");

    const std::string written = double_quoted_lines(loaded.variables);
    const Loaded again = load(folder, written);
    KELO_FUZZ_CHECK(again.whole, "the variables written back load to the end:\n" + written);
    KELO_FUZZ_CHECK(again.variables == loaded.variables, "the variables written back load the same:\n" + written);
    return 0;
}
