// Which sources the C library asks for the account and group databases: /etc/nsswitch.conf read
// as glibc (2.36) reads it, so that the program knows whether a walk of a database lists every
// entry a look-up may find.
//
//   const auto sources = support::name_service_switch::sources_of("passwd");   // {"files", "systemd"}
//   if (sources && support::name_service_switch::every_source_lists_its_entries(*sources)) ...
//
// glibc's reading, line by line: blanks before the database's name are skipped; the name runs
// to a blank or ':' (so the ':' may be left out), and a line whose name is no database glibc
// knows is passed over unread, which makes a line that begins with '#' a comment. A '#' anywhere
// else is no comment: "passwd: files # ldap" names the sources "files", "#" and "ldap". The
// sources follow, each name running to a blank or '[', each optionally followed by
// "[STATUS=action ...]" (a '!' before a status, the statuses and actions in any letter case); a
// '[' where a source's name should begin ends the list. A criterion glibc cannot read, in the
// line of any database it knows, fails the whole file: glibc then answers no look-up at all. A
// later line of a database replaces an earlier one; there are no continuation lines; a last line
// without a line break is not read. A database without a line, or a file that does not exist,
// takes glibc's default, "files". The file is read each time it is asked about, as glibc reads
// it again when it has changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "support/result.hpp"

namespace kelo::support::name_service_switch {

inline constexpr const char* kConfigurationFile = "/etc/nsswitch.conf";

// The sources whose walk (setpwent, getpwent_r) lists every entry they know: the local files,
// the files with their "+"/"-" lines, systemd's user records and the extra users' files. A
// directory service (ldap, sss, winbind) answers look-ups but lists nothing while enumeration
// is off, its default.
inline constexpr std::string_view kListingSources[] = {"files", "compat", "systemd", "extrausers"};

// The sources glibc takes for `database` from the text of an nsswitch.conf, in order; none when
// the text fails as a whole (a criterion glibc cannot read).
std::optional<std::vector<std::string>> sources_in(std::string_view text, std::string_view database);

// The sources glibc takes for `database` from the file: glibc's default where the file does not
// exist; the error when it exists but cannot be read (a folder or anything but a regular file
// at its name, a file past kMaxOwnFileBytes included) or fails as a whole (EINVAL).
Result<std::vector<std::string>, std::error_code> sources_of(std::string_view database,
                                                           const std::filesystem::path& file = kConfigurationFile);

// Whether every one of the sources is one of kListingSources. A source of another name counts
// against, even one whose module is not installed: glibc passes over it, answering as if it
// failed, which a walk cannot tell from a source that lists nothing.
bool every_source_lists_its_entries(const std::vector<std::string>& sources);

}  // namespace kelo::support::name_service_switch
