#include "config/ca_file.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "support/own_file.hpp"

namespace kelo::config {
namespace {

// The deployment settings name the file, so their target says what is wrong with it.
constexpr std::string_view kCaFileLogTarget = "kelo_lib::config::deployment";

// What was last said about each key's file, so that a refusal is logged once and not at every
// call that reads the file again.
struct Warned {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> last;
};

Warned& warned() {
    static auto* slot = new Warned;
    return *slot;
}

// True when `said` is new for the key; an empty one (the file was read) forgets what was said.
bool first_time(std::string_view key, std::string said) {
    Warned& w = warned();
    std::lock_guard lock(w.mutex);
    auto it = w.last.find(key);
    if (it == w.last.end()) it = w.last.emplace(std::string(key), std::string()).first;
    if (it->second == said) return false;
    it->second = std::move(said);
    return !it->second.empty();
}

}  // namespace

CaFileTrust read_ca_file(std::string_view key, const std::optional<std::string>& path) {
    CaFileTrust trust;
    if (!path) return trust;
    auto read = support::read_own_file(*path, support::kMaxCaFileBytes, support::Writers::this_user);
    if (read) {
        (void)first_time(key, {});
        trust.pem = std::move(read).value();
        return trust;
    }
    const std::string reason = support::reason_with_mend(read.error(), *path);
    if (first_time(key, *path + '\n' + reason)) log::warn(kCaFileLogTarget, "Ignoring CA file {} ({}): {}", *path, key, reason);
    trust.ignored = fmt::format("the CA file {} ({}) was ignored: {}", *path, key, reason);
    return trust;
}

}  // namespace kelo::config
