#pragma once
// A throwaway "host" for running the qzsetup binary as a child process.
//
// FakeHost: everything below one temporary folder. Stand-ins first on the
// child's PATH: pg_config (reports <root>/pg/lib and <root>/pg/share), psql
// (answers each statement from a table the test may change), systemctl (the
// stand-in of tools/systemctl-standin, its state in <root>/systemctl). The
// server and pooler builds are small scripts in <root>/bin; the extension's
// files are copies of the stand-in extension in <root>/ext. QZSETUP_TEST_ROOT
// points the tool's fixed folders (/var/vornal, /var/log/vornal,
// /usr/local/bin/poolvex) below <root>/host.
//
// RealPgHost: the same with a real PostgreSQL instance (Debian layout, so
// conf.d is included) run from a relocated copy of the installation whose
// library and share folders live below the temporary folder; pg_config is
// that copy's own, psql the real client, and the systemctl stand-in restarts
// the instance for "restart postgresql.service".

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pg_harness/pg_harness.hpp"
#include "support/temp_dir.hpp"

namespace qz::setup::testing_support {

struct RunResult {
  int status = -1;  // exit status; 128 + signal after a signal
  std::string out, err;
};

struct RunOptions {
  std::string stdin_text{};
  std::map<std::string, std::string> env{};  // added to (or replacing in) the child's environment
  std::optional<uid_t> as_uid{};             // switch user before exec (needs root)
  std::optional<std::filesystem::path> cwd{};
  std::optional<mode_t> umask{};
  std::optional<std::string> binary{};       // another program than the test build of qzsetup
};

// Runs the test build of qzsetup (or `options.binary`) with `args`; waits at
// most 180 seconds (then kills it and fails the run with status -1).
RunResult run_qzsetup(const std::vector<std::string>& args, const RunOptions& options = {});

// The node id the hosts pass with --uuid.
inline constexpr const char* kNodeId = "5b0a8f0e-3c1d-4e2f-9a7b-1c2d3e4f5a6b";

class FakeHost {
 public:
  FakeHost();
  virtual ~FakeHost() = default;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path bin_dir() const { return root() / "bin"; }
  std::filesystem::path ext_dir() const { return root() / "ext"; }
  std::filesystem::path unit_dir() const { return root() / "units"; }
  std::filesystem::path standins() const { return root() / "standins"; }
  std::filesystem::path host_root() const { return root() / "host"; }
  std::filesystem::path work_dir() const { return host_root() / "var/vornal"; }
  std::filesystem::path log_dir() const { return host_root() / "var/log/vornal"; }
  std::filesystem::path pooler_link() const { return host_root() / "usr/local/bin/poolvex"; }
  virtual std::filesystem::path pg_lib_dir() const { return root() / "pg/lib"; }
  virtual std::filesystem::path pg_extension_dir() const { return root() / "pg/share/extension"; }
  virtual std::filesystem::path conf_d_dir() const { return root() / "etc/conf.d"; }

  // Answers of the psql stand-in: bash `case` patterns over the statement,
  // each with its standard output and exit status (failures write to
  // standard error). Unmatched statements fail with status 3.
  struct Answer {
    std::string out;
    int status = 0;
  };
  std::map<std::string, Answer> psql_answers;
  void write_psql();  // after changing psql_answers

  // Lines "<verb> <unit>" the systemctl stand-in received, in order.
  std::vector<std::string> systemctl_calls() const;
  // Statements the psql stand-in received, in order.
  std::vector<std::string> psql_calls() const;

  // Environment for the child: PATH, systemctl stand-in, test root.
  virtual std::map<std::string, std::string> env() const;
  // -U postgres --uuid <kNodeId> -b -e --systemd, and --silent.
  virtual std::vector<std::string> base_args() const;

  RunResult run(std::vector<std::string> extra, RunOptions options = {}) const;

 protected:
  TempDir root_;
};

class RealPgHost : public FakeHost {
 public:
  // Starts the instance; check `pg()` for null (error in `start_error()`).
  RealPgHost();
  ~RealPgHost() override;

  qz::testing::PgInstance* pg() const { return pg_.get(); }
  const std::string& start_error() const { return start_error_; }
  std::filesystem::path pg_lib_dir() const override { return pg_root() / "lib/postgresql/15/lib"; }
  std::filesystem::path pg_extension_dir() const override { return pg_root() / "share/postgresql/15/extension"; }
  std::filesystem::path conf_d_dir() const override;
  std::map<std::string, std::string> env() const override;
  // The fake host's arguments and -f with the instance's postgresql.conf.
  std::vector<std::string> base_args() const override;
  std::filesystem::path pg_root() const { return root() / "pgroot"; }

 private:
  std::unique_ptr<qz::testing::PgInstance> pg_;
  std::string start_error_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace qz::setup::testing_support
