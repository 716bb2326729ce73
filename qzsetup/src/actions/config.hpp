#pragma once
// SetupConfig: the facts about this host and the choices of the command line
// that every setup step and outside-command operation reads. It is filled
// once, before any step runs; afterwards only the restart flags,
// `units_replaced` and `not_started` change.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qz::setup {

struct SetupConfig {
  std::string user{};    // operating-system account whose id psql runs under
  std::string dbname = "postgres";  // the database psql and the server connect to
  std::string schema = "public";
  std::string table = "qz_config";
  std::string uuid{};  // the node id
  std::uint32_t uid = 0;  // numeric id of `user`
  std::filesystem::path binary_dir{};
  std::filesystem::path extension_dir{};
  std::filesystem::path systemd_dir{};
  std::optional<std::string> pgbouncer_ini{};
  std::optional<std::string> docker_bootstrap{};
  std::filesystem::path work_dir = "/var/vornal";
  std::filesystem::path log_dir = "/var/log/vornal";
  std::filesystem::path pooler_link = "/usr/local/bin/poolvex";
  std::string pkglibdir{};
  std::filesystem::path pg_extension_dir{};
  std::filesystem::path so_target{};
  std::filesystem::path control_target{};
  std::filesystem::path sql_target{};
  std::uint16_t glibc_major = 0;
  std::uint16_t glibc_minor = 0;
  std::string server_file{};     // chosen server build, in binary_dir
  std::string pooler_file{};     // chosen pooler build, in binary_dir
  std::string extension_file{};  // chosen extension build, in extension_dir
  std::string pg_version{};
  std::uint16_t pg_major = 0;
  std::string config_file{};
  std::filesystem::path conf_include{};
  std::string socket_dir{};  // PostgreSQL's socket folder; empty while unknown
  std::uint16_t port = 0;    // PostgreSQL's port; 0 while unknown
  bool silent = false;
  bool dry_run = false;
  bool force = false;
  bool verbose = false;
  bool failfast = false;
  bool restart_needed = false;
  bool postgres_restarted = false;
  std::vector<std::string> units_replaced{};  // running services whose unit step 5 wrote again
  std::vector<std::string> not_started{};  // services step 6 failed to start, in its order
};

}  // namespace qz::setup
