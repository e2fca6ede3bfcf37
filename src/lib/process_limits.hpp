// What the process sets for itself at start, before any other thread exists: room for its
// clients' connections beside its own files, and an allocator that gives freed memory back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/result.hpp"

namespace kelo::lib::process_limits {

// Blocks of at least this size get pages of their own, returned to the system when freed (the
// IPC host's large reply and event lines, whose clients may drop them all at once).
inline constexpr std::size_t kMmapThresholdBytes = std::size_t{1} * 1024 * 1024;

struct OpenFileLimit {
    std::uint64_t before = 0;
    std::uint64_t now = 0;
};

// Raises the soft open-file limit to the hard one.
support::Result<OpenFileLimit, std::string> raise_open_file_limit();

// Fixes the allocator's mmap threshold at kMmapThresholdBytes (glibc would otherwise raise it
// after each large free, and keep what it freed).
void tune_allocator();

}  // namespace kelo::lib::process_limits
