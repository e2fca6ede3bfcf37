// UTC wall-time texts in the forms the program writes.
//
//   log_timestamp(t)     "2026-01-31T08:15:02.123456Z"   (log lines: always six fractional digits)
//   record_timestamp(t)  "2026-01-31T08:15:02+00:00"     (records: 0, 3, 6 or 9 fractional digits,
//                        "2026-01-31T08:15:02.120+00:00"  the fewest that hold the nanoseconds)
//   utc_date(t)          "2026-01-31"                    (the log file's date)
//
// Times before 1970 count backwards correctly (the fraction is never negative).
#pragma once

#include <chrono>
#include <string>

namespace kelo::support {

using SystemTime = std::chrono::system_clock::time_point;

std::string log_timestamp(SystemTime t);
std::string record_timestamp(SystemTime t);
std::string utc_date(SystemTime t);

}  // namespace kelo::support
