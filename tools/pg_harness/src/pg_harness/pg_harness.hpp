#pragma once
// Throwaway PostgreSQL instances for tests.
//
// PgInstance::start() creates a fresh cluster in a new folder below /tmp
// (initdb as the operating-system user "postgres" when the test runs as root,
// as the test's own user otherwise), gives it a free TCP port on 127.0.0.1
// and a Unix socket in that same short folder, and starts it with
// `pg_ctl -w` under a bounded wait. The destructor stops the server
// (immediate mode; SIGKILL to the postmaster if pg_ctl cannot) and removes the
// folder, so an instance held by a test fixture or a local variable is gone
// also when an assertion fails. When the test process dies without running
// destructors (a crash, a kill on time-out), a small watchdog process started
// with each instance notices the end of its pipe, stops the server and removes
// the folder.
//
// Ports: each instance holds a port reservation (reserve_port() below) for
// its life, so parallel test processes never pick the same port; if the
// server still fails to start (another program took the port) start()
// retries with a new port, at most three times. Several instances in one
// process are fine.
//
// Layouts:
//  - plain: configuration files in the data folder (`data_dir()`);
//  - Debian-like (`debian_layout`): `postgresql.conf`, `pg_hba.conf` and
//    `pg_ident.conf` live in `<root>/etc/postgresql/15/main/` with
//    `data_directory` pointing at the data folder and `include_dir = 'conf.d'`,
//    so files dropped into `conf_d_dir()` take effect on the next restart.
//
// SQL helpers connect through libpq over the socket as the superuser
// "postgres" (trust authentication), one connection per call. They are safe
// to call from several threads at once; start/restart/the destructor are not
// (one owner drives the lifecycle).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace qz::testing {

struct PgOptions {
  // Server settings written at the end of postgresql.conf as `name = 'value'`
  // (quotes are added; single quotes in the value are doubled). Examples:
  // {"max_prepared_transactions", "10"}, {"qz.node", "<uuid>"}.
  std::map<std::string, std::string> settings{};
  // Lines appended verbatim after the settings.
  std::vector<std::string> extra_conf_lines{};
  // Configuration in <root>/etc/postgresql/15/main with a conf.d include dir.
  bool debian_layout = false;
  // The apply role (common/apply_role.hpp) made at the first start, as the
  // setup tool makes it on a node; off for tests of the setup tool itself.
  bool apply_role = true;
  // Upper bound for initdb, for pg_ctl start/stop, each.
  std::chrono::seconds timeout{60};
  // Folder with initdb, pg_ctl and postgres.
  std::filesystem::path bin_dir = "/usr/lib/postgresql/15/bin";
};

// A loopback TCP port held for a test's server until the reservation is
// dropped. It is picked below the kernel's range for the local ports of
// outgoing connections (a port taken as free from that range can be taken
// by a client's connection before its server binds it), checked free by a
// bind, and locked by the file /tmp/qzpg-port-<port>.lock against the other
// test processes, which pick their ports the same way.
class PortReservation {
 public:
  PortReservation() = default;
  PortReservation(std::uint16_t port, int lock_fd) : port_(port), lock_fd_(lock_fd) {}
  PortReservation(PortReservation&& other) noexcept;
  PortReservation& operator=(PortReservation&& other) noexcept;
  ~PortReservation();

  std::uint16_t port() const { return port_; }

 private:
  void release() noexcept;
  std::uint16_t port_ = 0;
  int lock_fd_ = -1;
};

Result<PortReservation> reserve_port();

// One result row: a value per column, nullopt for SQL NULL.
using PgRow = std::vector<std::optional<std::string>>;

class PgInstance {
 public:
  // Creates and starts an instance. The error text names the failing step
  // and carries the tool's output (initdb, pg_ctl and the server log).
  static Result<std::unique_ptr<PgInstance>> start(PgOptions options = {});

  ~PgInstance();
  PgInstance(const PgInstance&) = delete;
  PgInstance& operator=(const PgInstance&) = delete;

  std::uint16_t port() const { return port_.port(); }
  // Folder of the Unix socket `.s.PGSQL.<port>` (shorter than 100 chars).
  const std::filesystem::path& socket_dir() const { return socket_dir_; }
  // Root of everything the instance owns; removed by the destructor.
  const std::filesystem::path& root_dir() const { return root_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The postgresql.conf in use (data folder or Debian-like etc folder).
  const std::filesystem::path& config_file() const { return config_file_; }
  // The include folder; empty unless `debian_layout`.
  const std::filesystem::path& conf_d_dir() const { return conf_d_; }
  // Operating-system user id that owns and runs the server.
  std::uint32_t os_uid() const { return os_uid_; }

  // libpq connection string for the superuser on `dbname`.
  std::string conninfo(std::string_view dbname = "postgres") const;

  // Runs `sql` (one or more statements, simple protocol) and returns the rows
  // of the last statement (empty for commands). Failure: the server's
  // message, or the connection error.
  Result<std::vector<PgRow>> query(std::string_view sql, std::string_view dbname = "postgres") const;
  // The first column of the first row; failure when there is no row or the
  // value is NULL.
  Result<std::string> scalar(std::string_view sql, std::string_view dbname = "postgres") const;
  // Runs `sql` and drops any rows.
  Result<void> exec(std::string_view sql, std::string_view dbname = "postgres") const;

  // Restarts the server (pg_ctl restart -w), e.g. after writing conf.d files.
  Result<void> restart();
  // Asks the server to re-read its configuration (pg_ctl reload).
  Result<void> reload();
  // Stops the server (fast mode) and keeps everything else, port included,
  // so that start_again() brings the same instance back.
  Result<void> stop();
  Result<void> start_again();

 private:
  PgInstance() = default;
  Result<void> run_pg_ctl(const std::vector<std::string>& args) const;
  void stop_and_remove() noexcept;

  PgOptions options_;
  std::filesystem::path root_, data_dir_, socket_dir_, config_file_, config_dir_, conf_d_;
  PortReservation port_;
  int watchdog_fd_ = -1;  // write end of the watchdog's pipe
  std::uint32_t os_uid_ = 0, os_gid_ = 0;
  bool started_ = false;
};

}  // namespace qz::testing
