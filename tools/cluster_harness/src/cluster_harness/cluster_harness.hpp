#pragma once
// Local clusters for tests, the demo and the benchmark: N nodes on loopback,
// each one throwaway PostgreSQL instance (pg_harness), its configuration
// table, its log folder and one qzserv process.
//
//   auto cluster = *LocalCluster::start({.nodes = 3, .qzserv = QZSERV_BINARY});
//   cluster->start_servers();
//   auto leader = cluster->wait_for_leader(std::chrono::seconds(30));
//   auto tx = cluster->standin(0).run({.statements = {"insert into t values (1)"}});
//   cluster->kill(1, SIGKILL); cluster->start_server(1);
//
// Each node's configuration table public.qz_config holds one module N row
// per node (its id and "127.0.0.1:<peer port>") and the module C rows of
// ClusterOptions::settings plus fs_dir. PostgreSQL carries qz.node and
// max_prepared_transactions. Node ids are "7c0de000-<tag>-4000-8000-
// 00000000000<i+1>", the tag one per cluster and process, so the short form
// in the logs ("7c..000001") is the same in every run.
//
// QZ_QZSERV_BINARY, when set, names the server binary in place of
// ClusterOptions::qzserv.
//
// Server processes: stdout and stderr go to <node root>/qzserv.log (appended
// across restarts). A server still running when the cluster is destroyed is
// killed; each is also started with the parent-death signal SIGKILL, so a
// test process that dies leaves no server behind (its PostgreSQL instances
// have pg_harness's own watchdog).
//
// Waits are bounded: every wait_* takes a limit and answers what it saw last
// when the limit passes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/error.hpp"
#include "pg_harness/pg_harness.hpp"
#include "qz_standin/standin.hpp"

namespace qz::testing {

// `s` as a single-quoted SQL string literal (quotes doubled).
std::string sql_literal(const std::string& s);

// One child process with its output in a file.
class ServerProcess {
 public:
  // Starts `binary` with `args`; output appended to `log_path`.
  static Result<std::unique_ptr<ServerProcess>> start(const std::string& binary,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& log_path);
  ~ServerProcess();  // SIGKILL and reap when still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once ended (128 + signal after a signal); nullopt while
  // running.
  std::optional<int> poll();
  // Sends `sig` (no effect once ended).
  void signal(int sig);
  // Waits up to `limit` for the end; the status, or nullopt when still running.
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct ClusterOptions {
  int nodes = 3;
  std::string qzserv;  // path of the qzserv binary
  // Module C rows of every node besides fs_dir (name -> value).
  std::map<std::string, std::string> settings{
      {"tcp_timeout_ms", "300"}, {"ping_tick_sleep_ms", "200"}, {"cold_start_sec", "2"},
      {"term_min_sec", "5"},     {"fs_sync", "false"},          {"log_level", "debug"}};
  // Extra server settings of every PostgreSQL instance.
  std::map<std::string, std::string> pg_settings{};
  // Upper bound of the configuration load of each server start.
  int start_up_sec = 20;
};

struct ClusterNode {
  std::string id;                        // the node id (qz.node)
  std::uint16_t peer_port = 0;           // port of the peer service
  PortReservation peer_port_held;        // keeps peer_port this node's for the cluster's life
  std::unique_ptr<PgInstance> pg;        // the node's database
  std::filesystem::path root;            // folder of the log files and the server log
  std::unique_ptr<ServerProcess> server;  // null while not started
  std::string url() const;               // postgresql:// URL of the superuser on "postgres"
  std::string socket_path() const;       // <socket dir>/.s.QZ.<pg port>
  std::filesystem::path log_path() const { return root / "qzserv.log"; }
  std::filesystem::path wal_dir() const { return root / "wal"; }
};

class LocalCluster {
 public:
  static Result<std::unique_ptr<LocalCluster>> start(ClusterOptions options);
  ~LocalCluster();

  int size() const { return static_cast<int>(nodes_.size()); }
  ClusterNode& node(int i) { return *nodes_.at(i); }

  // Runs `sql` on every node's database (schema set-up: tables exist on
  // every node before replication).
  Result<void> exec_all(const std::string& sql);

  // Starts the server of node i (again), or of every node.
  Result<void> start_server(int i);
  Result<void> start_servers();
  // Signals the server of node i; SIGKILL also reaps it.
  void kill(int i, int sig);
  // SIGTERM, then SIGKILL after `limit`. The exit status (nullopt: killed).
  std::optional<int> stop_server(int i, std::chrono::milliseconds limit = std::chrono::seconds(15));

  // The stand-in of node i (opened on first use; reopened after a server
  // restart on demand by reopen_standin).
  Result<standin::Standin*> standin(int i);
  void reopen_standin(int i) { standins_.erase(i); }

  // The "E" information rows of node i as a map, or the failure text.
  Result<std::map<std::string, std::string>> status(int i);

  struct LeaderView {
    int leader = -1;        // index of the node that every running node names
    std::uint64_t term = 0;
  };
  // Waits until every running server names the same leader for the same
  // term and that node reports itself as leader. Failure text: what each
  // node showed last.
  Result<LeaderView> wait_for_leader(std::chrono::milliseconds limit);

  // Waits until every node's database gives the same answer to `sql` (for
  // example "select count(*), md5(string_agg(t::text, ',' order by id)) from t").
  // Failure text: each node's last answer.
  Result<std::string> wait_for_same(const std::string& sql, std::chrono::milliseconds limit);

  // "" when no node has a prepared transaction left and no session of the
  // server is idle in a transaction; otherwise what was found.
  std::string leftovers();

  // The last `bytes` of node i's server log, for failure messages.
  std::string log_tail(int i, std::size_t bytes = 4000) const;

  // When QZ_FAULT_LOGS names a folder: copies every node's whole server log
  // there as <name>-node<i>.log (the folder made when missing). Tests call it
  // when they failed.
  void keep_logs(const std::string& name) const;

 private:
  LocalCluster() = default;
  ClusterOptions options_;
  std::vector<std::unique_ptr<ClusterNode>> nodes_;
  std::map<int, standin::Standin> standins_;
};

}  // namespace qz::testing
