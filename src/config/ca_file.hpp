// The certificate files the deployment settings name for a service (`llmCaFile`,
// `deepgramCaFile`): trusted besides the system's store, so read only as the settings files are.
//
//   const config::CaFileTrust trust = config::read_ca_file("llmCaFile", deployment().llm_ca_file);
//   if (trust.pem) ... add the certificates ...
//   else if (!trust.ignored.empty()) ... say so in a TLS failure ...
//
// Each use reads the file again through support::read_own_file with Writers::this_user (opened
// without blocking, a regular file of at most support::kMaxCaFileBytes, its user's own or root's, written
// by no one else), so that a file swapped in while the program runs is checked as the first was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelo::config {

struct CaFileTrust {
    // The file's bytes (PEM certificates), when it was read.
    std::optional<std::string> pem;
    // When a file was named and not read, what a TLS failure adds: "the CA file /etc/kelo/ca.pem
    // (llmCaFile) was ignored: owned by another user".
    std::string ignored;
};

// Reads the file that the deployment key `key` names (none: nothing to trust). A file that is
// not read is trusted in no way and named in one warning, "Ignoring CA file … (key): " and why:
// the system's error, "not a regular file", "File too large", "owned by another user" or
// "writable by group or others (chmod go-w PATH)"; the warning comes again only once the file or
// the reason has changed.
CaFileTrust read_ca_file(std::string_view key, const std::optional<std::string>& path);

}  // namespace kelo::config
