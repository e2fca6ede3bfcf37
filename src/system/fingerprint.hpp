// The machine fingerprint: a stable identifier of this Windows installation, 64 lowercase hex
// characters that survive restarts and updates. It hashes the machine's MachineGuid with an
// install id of our own, kept in the data folder's "device_install_id" file and mirrored to
// HKCU\Software\Kelo\InstallId so that it survives the loss of the data folder. All registry
// access goes through the system's reg tool.
//
//   auto fingerprint = system::fingerprint::compute_machine_fingerprint(app.app_data_dir());
//   if (!fingerprint) return support::err(fingerprint.error());
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kelo::system::fingerprint {

inline constexpr std::string_view kInstallIdFileName = "device_install_id";

// The fingerprint, or the one error text the command replies with. The first fingerprint
// computed in the process is cached and returned from then on without reading anything;
// failures are not cached.
support::Result<std::string, std::string> compute_machine_fingerprint(const std::filesystem::path& data_dir);

// The install id mirrored in the registry, when it is there and is a UUID.
std::optional<std::string> read_registry_install_id();

// Writes the install id to the registry unless the mirror already holds exactly that text. A
// failure is reported on the standard error stream only.
void mirror_install_id(std::string_view install_id);

// The 128-bit XXH3 hash (seed 0, default secret) of the bytes as 32 lowercase hex digits, the
// high half first, padded with zeros.
std::string xxh3_128_hex(std::string_view bytes);

// The fingerprint of these two ingredients: the hash of "machine_guid|install_id" written
// twice in a row.
std::string fingerprint_of(std::string_view machine_guid, std::string_view install_id);

// Empties the process-wide cache, so that a test can start from a first call again.
void clear_cache_for_testing();

}  // namespace kelo::system::fingerprint
