#include "system/fingerprint.hpp"

#include <iostream>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "error/agent_error.hpp"
#include "platform/api.hpp"
#include "platform/error_text.hpp"
#include "support/own_file.hpp"
#include "support/text.hpp"
#include "support/utf.hpp"
#include "support/uuid.hpp"

namespace kelo::system::fingerprint {

using support::err;

namespace {

constexpr std::string_view kMirrorKey = "HKCU\\Software\\Kelo";
constexpr std::string_view kMirrorValue = "InstallId";
constexpr std::string_view kCryptographyKey = "HKLM\\SOFTWARE\\Microsoft\\Cryptography";
constexpr std::string_view kMachineGuidValue = "MachineGuid";
constexpr std::string_view kMachineGuidMissing = "MachineGuid not found in registry";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// --- the cache ------------------------------------------------------------------------------

std::mutex cache_mutex;
std::optional<std::string> cache;

std::optional<std::string> cached() {
    std::lock_guard lock(cache_mutex);
    return cache;
}

// Keeps the first value put in; a later one (from a racing first call) is dropped.
void remember(const std::string& fingerprint) {
    std::lock_guard lock(cache_mutex);
    if (!cache) cache = fingerprint;
}

// --- error texts ----------------------------------------------------------------------------

std::string io_text(std::error_code code) { return error::IoError{code}.text(); }

// A failed system call as the system words it: its message and "(os error N)" for a Win32
// error, the platform error text for any other code.
std::string os_error_text(platform::Error error) {
    const auto code = error.win32_code();
    if (code == 0) return platform::error_text(error);
    const auto message = platform::api().format_message(error.hresult);
    if (!message || message->empty()) return platform::error_text(error);
    return fmt::format("{} (os error {})", support::utf16_to_utf8(*message), code);
}

// --- the install-id file --------------------------------------------------------------------

// The system's wording for a system error; a refusal of a file that is not a regular file in
// its own words.
std::string file_error_text(std::error_code code) {
    return code.category() == std::system_category() ? io_text(code) : code.message();
}

support::Result<std::string, std::string> read_text_file(const std::filesystem::path& path) {
    auto content = support::read_own_file(path);
    if (!content) return err(file_error_text(content.error()));
    if (!support::is_valid_utf8(*content)) return err(std::string(kNotUtf8));
    return std::move(content).value();
}

// A link at the file's name is replaced, never written through.
support::Result<void, std::string> write_install_id(const std::filesystem::path& path, std::string_view install_id) {
    auto written = support::replace_own_file(path, std::string(install_id) + "\n");
    if (!written) return err(file_error_text(written.error()));
    return {};
}

// --- the reg tool's output ------------------------------------------------------------------

// The last run of non-blank characters of the line.
std::string_view last_word(std::string_view line) {
    std::string_view word;
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t at = pos;
        if (support::is_unicode_whitespace(support::next_code_point(line, pos))) {
            if (start != std::string_view::npos) word = line.substr(start, at - start);
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) word = line.substr(start);
    return word;
}

// The value the tool printed: the last word of the first output line naming `value_name`.
std::optional<std::string> printed_value(const std::string& standard_output, std::string_view value_name) {
    const std::string text = support::utf8_lossy(standard_output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find(value_name) != std::string_view::npos) return std::string(last_word(line));
    }
    return std::nullopt;
}

void report_mirror_failure(const std::string& error) {
    std::cerr << fmt::format("[kelo] could not mirror install id outside app data: {}\n", error);
}

// The install id: the file's when it holds a UUID, else the mirror's (written to the file),
// else a new one (written to the file and mirrored).
support::Result<std::string, std::string> settle_install_id(const std::filesystem::path& data_dir) {
    const auto file = data_dir / kInstallIdFileName;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
        KELO_TRY(content, read_text_file(file));
        const std::string_view trimmed = support::trim_unicode_whitespace(content);
        if (support::parse_uuid(trimmed)) {
            std::string install_id(trimmed);
            mirror_install_id(install_id);
            return install_id;
        }
    }
    if (auto mirrored = read_registry_install_id()) {
        KELO_TRY_VOID(write_install_id(file, *mirrored));
        return std::move(*mirrored);
    }
    std::string fresh = support::uuid_v4();
    KELO_TRY_VOID(write_install_id(file, fresh));
    mirror_install_id(fresh);
    return fresh;
}

support::Result<std::string, std::string> read_machine_guid() {
    const std::vector<std::string> query = {"query", std::string(kCryptographyKey), "/v", std::string(kMachineGuidValue)};
    auto output = platform::api().run_reg(query);
    if (!output) return err(os_error_text(output.error()));
    auto guid = printed_value(output->standard_output, kMachineGuidValue);
    if (!guid) return err(std::string(kMachineGuidMissing));
    return std::move(*guid);
}

}  // namespace

std::optional<std::string> read_registry_install_id() {
    const std::vector<std::string> query = {"query", std::string(kMirrorKey), "/v", std::string(kMirrorValue)};
    auto output = platform::api().run_reg(query);
    if (!output || output->exit_code != 0) return std::nullopt;
    auto value = printed_value(output->standard_output, kMirrorValue);
    if (!value || !support::parse_uuid(*value)) return std::nullopt;
    return value;
}

void mirror_install_id(std::string_view install_id) {
    if (read_registry_install_id() == install_id) return;
    const std::vector<std::string> add = {"add", std::string(kMirrorKey), "/v",           std::string(kMirrorValue),
                                          "/t",  "REG_SZ",                "/d",           std::string(install_id),
                                          "/f"};
    auto output = platform::api().run_reg(add);
    if (!output) {
        report_mirror_failure(os_error_text(output.error()));
    } else if (output->exit_code != 0) {
        const std::string standard_error = support::utf8_lossy(output->standard_error);
        report_mirror_failure(fmt::format("reg add failed: {}", support::trim_unicode_whitespace(standard_error)));
    }
}

std::string xxh3_128_hex(std::string_view bytes) {
    const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
    return fmt::format("{:016x}{:016x}", hash.high64, hash.low64);
}

std::string fingerprint_of(std::string_view machine_guid, std::string_view install_id) {
    const std::string digits = xxh3_128_hex(fmt::format("{}|{}", machine_guid, install_id));
    return digits + digits;
}

support::Result<std::string, std::string> compute_machine_fingerprint(const std::filesystem::path& data_dir) {
    if (auto fingerprint = cached()) return std::move(*fingerprint);

    if (auto created = support::create_private_folders(data_dir); !created) return err(io_text(created.error()));

    KELO_TRY(install_id, settle_install_id(data_dir));
    KELO_TRY(machine_guid, read_machine_guid());

    std::string fingerprint = fingerprint_of(machine_guid, install_id);
    remember(fingerprint);
    return fingerprint;
}

void clear_cache_for_testing() {
    std::lock_guard lock(cache_mutex);
    cache.reset();
}

}  // namespace kelo::system::fingerprint
