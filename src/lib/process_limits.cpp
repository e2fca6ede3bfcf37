/*
 * Two independent process-wide adjustments made through the C library: one reports the open-file
 * limit before and after or the system's error text, the other returns nothing.
 */
#include "lib/process_limits.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace kelo::lib::process_limits {

support::Result<OpenFileLimit, std::string> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return support::err(std::string(std::strerror(errno)));
    OpenFileLimit result{static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_cur)};
    if (limit.rlim_cur == limit.rlim_max) return result;
    // Only the soft value changes, and an unprivileged process may raise that up to the hard one:
    // 1024 under a hard 4096 gives before 1024, now 4096.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return support::err(std::string(std::strerror(errno)));
    result.now = static_cast<std::uint64_t>(limit.rlim_cur);
    return result;
}

// mallopt takes an int, which the threshold of 1048576 fits; its result is not passed on.
void tune_allocator() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThresholdBytes)); }

}  // namespace kelo::lib::process_limits
