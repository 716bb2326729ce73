#pragma once
// What the setup tool learns about the host before it changes anything:
// PostgreSQL's folders (pg_config output), socket folder and port (a
// postgresql.conf), the running server's version (psql), the C library
// version (ldd), whether the system is Debian-like (uname) and the state of
// systemd services (systemctl). Every outside program runs through
// run_command with its 10-second limit.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "actions/utils.hpp"

namespace qz::setup {

// pg_config's "KEY = value" lines as a map (a later key replaces an earlier
// one). The value starts two characters after the first "=" (pg_config puts a
// blank there) and is trimmed; a line without "=" is a key with an empty
// value; empty lines and lines that are not UTF-8 are skipped.
std::map<std::string, std::string> parse_pg_config(std::string_view output);

// What a postgresql.conf says about the socket folder and port.
struct PgConfFile {
  std::string socket_dir{};  // empty when the file has no such line
  std::uint16_t port = 0;    // 0 when the file has no usable port line
  friend bool operator==(const PgConfFile&, const PgConfFile&) = default;
};

// Reads `file` (the file itself when it ends with "postgresql.conf", else the
// folder holding it). No file given: nothing. A file that cannot be opened:
// "opening <path>: <reason>" on standard error (no line end), nothing.
std::optional<PgConfFile> read_postgresql_conf(const std::optional<std::string>& file);

// The value of a "name = value  # comment" line: the text between the first
// and second "=", trimmed, cut at "#", trimmed, one pair of enclosing single
// quotes removed. No "=": empty.
std::string conf_line_value(std::string_view line);

struct ServerVersion {
  std::string version;  // the version word, e.g. "15.4"
  std::uint16_t major = 0;
  friend bool operator==(const ServerVersion&, const ServerVersion&) = default;
};

// A message to end the tool with, and its exit status.
struct ToolExit {
  std::string message;
  int status = 0;
  friend bool operator==(const ToolExit&, const ToolExit&) = default;
};

// Oldest PostgreSQL major version the tool sets up. Newer ones are all
// accepted here; whether a node can use one is decided by the extension
// build found for it.
inline constexpr std::uint16_t kMinPostgresMajor = 10;

// Reads psql's answer to "show server_version;": the word before the first
// blank, its part before the first "." as the major number. Unreadable:
// "err-odd-postgresql-version", 22; below kMinPostgresMajor:
// "err-unsupported-postgresql-version", 22; Empty: "err-postgres-version-empty",
// 2; Failed: "err-db-conn-error" with the failure's debug form, 2.
std::expected<ServerVersion, ToolExit> read_server_version(const CommandOutcome<std::string>& answer);

// Asks the running server for its version through psql as `user_id`, in the
// database `dbname` (with the socket folder and port of `conf` when known);
// ends the tool through fail() when the answer is refused (see
// read_server_version).
ServerVersion server_version(const std::optional<PgConfFile>& conf, std::uint32_t user_id,
                             const std::string& dbname);

struct GlibcVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  friend bool operator==(const GlibcVersion&, const GlibcVersion&) = default;
};

// Reads `ldd --version`: the last word of the first line, split at ".".
// Failure: "err-ldd-version" with the answer ("EMPTY" for none, the failure's
// text form), or the number reader's reason alone.
std::expected<GlibcVersion, std::string> read_glibc_version(const CommandOutcome<std::string>& answer);

// Runs `ldd --version` and reads it; prints nothing.
std::expected<GlibcVersion, std::string> glibc_version();

// Runs `uname -a`: true when the answer mentions ubuntu or debian (any case).
// A failed run prints one "err-uname-cmd" line and gives false.
bool is_debian_like();

// `systemctl is-active|is-enabled <name>.service` answered "active" /
// "enabled". A failure gives false; only a failure with an exit status other
// than 1 and 3 prints one "err-sysctl-cmd" line.
bool service_is_active(const std::string& name);
bool service_is_enabled(const std::string& name);

}  // namespace qz::setup
