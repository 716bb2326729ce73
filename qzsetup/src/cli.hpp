#pragma once
// The setup tool's command line. parse_command_line reads the process's
// arguments and environment and gives `CliArgs`; `--help`, `--version` and
// usage errors end the process inside it:
//   --help     the help listing on standard output, status 0;
//   --version  "QZSetup 0.10.1179" on standard output, status 0;
//   a usage error (unknown option, missing value, a value given to a flag)
//              the parser's message and the usage text on standard error,
//              status 2.
// For a value option the command line wins over its environment variable
// (QZ_DATABASE_USER, QZ_DATABASE, QZ_NODE), which wins over the default.
//
// Before the arguments are read it runs `pg_config --pkglibdir`, then
// `pg_config --sharedir` (the purge default "<pkglibdir>:<sharedir>/extension",
// empty when either fails), then `uname -a` (the default systemd folder).

#include <optional>
#include <string>
#include <vector>

namespace qz::setup {

inline constexpr const char* kAppName = "QZSetup";
inline constexpr const char* kAppVersion = "0.10.1179";

struct CliArgs {
  std::string user = "postgres";
  std::string dbname = "postgres";
  std::optional<std::string> file{};
  std::string target{};
  std::string uuid{};
  std::string binary_dir = "/usr/local/bin/vornal";
  std::string extension_dir = "/usr/local/include/vornal";
  std::string systemd{};
  std::optional<std::string> pgbouncer{};
  // Present only when --purge was given: a value holding "/" as it is, any
  // other value replaced by the purge default.
  std::optional<std::string> purge{};
  // Present only when given with a value starting with "." or "/".
  std::optional<std::string> pg_config{};
  std::optional<std::string> docker_bootstrap{};
  bool verbose = false;
  bool dry_run = false;
  bool silent = false;
  bool failfast = false;
  bool force = false;
  bool safe = false;
  bool repair = false;
  // Test builds only (never read from the command line): the folder below
  // which the host folders without an option are taken (see actions/mod.hpp).
  std::optional<std::string> test_root{};
};

// A fresh random version-4 UUID: 36 lower-case hexadecimal characters with
// hyphens (8-4-4-4-12).
std::string random_uuid();

// `argv` holds the program name first.
CliArgs parse_command_line(const std::vector<std::string>& argv);

}  // namespace qz::setup
