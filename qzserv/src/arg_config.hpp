#pragma once
// The server's start-up arguments: where the node's database is, which table
// holds the configuration rows, and how long the configuration load may retry.
//
// Accepted command lines (each with `--start-up=<seconds>` anywhere):
//   qzserv
//   qzserv <db_url> [<table>]
//   qzserv <config file or directory> [<table>]
//   qzserv <table>
// A configuration file holds `key: value` or `key = value` lines; keys `db_url`
// (stored as "db") and `config`. Lines whose first special character is one of
// "#", "/", ";" or "[" are skipped. The configuration table must be a plain
// <schema>.<table> name: it is put into SQL text.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace qz::serv {

inline constexpr const char* kDefaultSchema = "public";
inline constexpr const char* kDefaultTable = "qz_config";
inline constexpr const char* kUrlTemplate = "postgresql://$USER@postgres?host=/var/run/postgresql";
inline constexpr const char* kConfigFileName = "qz.cfg";

struct ArgConfig {
  std::string db_url;
  std::string database = "postgres";
  std::string config_table = "public.qz_config";
  std::string table_name = "qz_config";  // parse_args sets it to config_table
  std::string id_column = "id";
  std::string name_column = "name";
  std::string value_column = "value";
  std::string module_column = "module";
  std::map<std::string, std::string> file_entries;
  std::chrono::seconds start_up{20};  // at most what milliseconds hold (about 9.2e15 s)
};

// Defaults; db_url names $USER (or "postgres" when USER is unset or not UTF-8).
ArgConfig default_args();

// `args` is the whole argument list, program name first. The error is the
// finished message to print before the usage text (exit status 22).
// A malformed --start-up option is reported on standard error and ignored.
Result<ArgConfig> parse_args(const std::vector<std::string>& args);

// Adds the file's entries to cfg.file_entries; returns the number of lines
// taken. A directory stands for <dir>/qz.cfg; a missing path or a path that is
// not a regular file gives 0. Fails only when a regular file cannot be opened.
Result<std::uint16_t> read_config_file(ArgConfig& cfg, const std::string& path);

// The schema-qualified table name that `arg` stands for; `current` when empty.
std::string parse_table_arg(const std::string& current, const std::string& arg);

// True for "<schema>.<table>" where both are plain SQL identifiers (ASCII
// letters, digits, "_" and "$", not starting with a digit, at most 63 bytes).
bool is_plain_table_name(std::string_view qualified);

// "Usage: ..." followed by the default parameters.
std::string usage_text();

}  // namespace qz::serv
