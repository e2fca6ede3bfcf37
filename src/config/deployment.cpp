#include "config/deployment.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "support/json.hpp"
#include "support/json_value.hpp"
#include "support/own_file.hpp"

namespace kelo::config {
namespace {

constexpr std::string_view kTarget = "kelo_lib::config::deployment";
constexpr const char* kFileName = "kelo-deployment.json";

std::filesystem::path default_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kFileName;
    return exe.parent_path() / kFileName;
}

std::optional<std::string> text_member(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A relative file name in the settings is taken from the settings file's own folder, never from
// the folder the program happens to start in (which another user may share).
std::optional<std::string> beside(const std::filesystem::path& settings_file, std::optional<std::string> named) {
    if (!named || named->empty() || std::filesystem::path(*named).is_absolute()) return named;
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::absolute(settings_file, ec).parent_path();
    if (ec) folder = settings_file.parent_path();
    return (folder / *named).string();
}

struct Slot {
    std::once_flag once;
    std::mutex mutex;
    std::optional<DeploymentSettings> settings;
};

Slot& slot() {
    static Slot s;
    return s;
}

}  // namespace

DeploymentSettings read_deployment_settings(const std::filesystem::path& path, WhenMissing when_missing) {
    // The file names the services that receive the keys and the dictated text: only its user's
    // own (or root's) is taken.
    const auto read = support::read_own_file(path, support::kMaxOwnFileBytes, support::Writers::this_user);
    if (!read) {
        // Absent is the default; a folder, FIFO, device, huge or foreign file there is named, and
        // so is a missing one that was asked for.
        if (read.error() != std::errc::no_such_file_or_directory || when_missing == WhenMissing::warn) {
            log::warn(kTarget, "Ignoring deployment settings file {}: {}", path.string(), support::reason_with_mend(read.error(), path));
        }
        return {};
    }
    const std::string& text = *read;
    auto parsed = support::parse_json(text);
    if (!parsed) {
        // Whoever wrote the file is told where it goes wrong, in the strict reader's words.
        const auto strict = support::json_read::parse(text);
        const std::string reason = strict ? std::string("not a JSON object") : strict.error().text();
        log::warn(kTarget, "Ignoring deployment settings file {}: {}", path.string(), reason);
        return {};
    }
    const nlohmann::json& doc = *parsed;
    if (!doc.is_object()) {
        log::warn(kTarget, "Ignoring deployment settings file {}: not a JSON object", path.string());
        return {};
    }
    DeploymentSettings s;
    s.deepgram_api_key = text_member(doc, "deepgramApiKey");
    s.anthropic_api_key = text_member(doc, "anthropicApiKey");
    s.gemini_api_key = text_member(doc, "geminiApiKey");
    s.updater_endpoint = text_member(doc, "updaterEndpoint").value_or("");
    s.updater_public_key = text_member(doc, "updaterPublicKey").value_or("");
    if (auto host = text_member(doc, "deepgramListenHost")) s.deepgram_listen_host = std::move(*host);
    if (auto host = text_member(doc, "deepgramListenHostAu")) s.deepgram_listen_host_au = std::move(*host);
    if (auto host = text_member(doc, "deepgramListenHostEu")) s.deepgram_listen_host_eu = std::move(*host);
    s.deepgram_ca_file = beside(path, text_member(doc, "deepgramCaFile"));
    if (auto base = text_member(doc, "anthropicEndpoint")) s.anthropic_endpoint = std::move(*base);
    if (auto base = text_member(doc, "geminiEndpoint")) s.gemini_endpoint = std::move(*base);
    s.llm_ca_file = beside(path, text_member(doc, "llmCaFile"));
    return s;
}

DeploymentSettings read_deployment_settings_of_this_process() {
    // A path someone typed may be mistyped: without the warning the fallback keys, the service
    // hosts and the certificate files would be gone without a word.
    if (const char* p = std::getenv("KELO_DEPLOYMENT_FILE"); p != nullptr && *p != '\0')
        return read_deployment_settings(p, WhenMissing::warn);
    return read_deployment_settings(default_path());
}

const DeploymentSettings& deployment() {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    if (!s.settings) s.settings = read_deployment_settings_of_this_process();
    return *s.settings;
}

void set_deployment_for_testing(DeploymentSettings settings) {
    auto& s = slot();
    std::lock_guard lock(s.mutex);
    s.settings = std::move(settings);
}

}  // namespace kelo::config
