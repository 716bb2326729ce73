// qz-repl-bench: what replication costs a writer, side by side in one run.
//
//   qz-repl-bench [--qzserv PATH] [--seconds N] [--clients 1,8]
//                 [--only plain,logical,qz,qz-mm,db-floor] [--no-fsync]
//                 [--leader-wait N]
//
// The workload is the same everywhere: each client connection runs
// transactions of one single-row INSERT into public.qz_bench, then COMMIT,
// back to back, with keys unique across the run. Three systems, each on its
// own throwaway PostgreSQL instances on this machine (one instance per node,
// reached over its Unix socket; the instances of one system are stopped and
// removed before the next one starts):
//
//   plain    one PostgreSQL instance, libpq, BEGIN / INSERT / COMMIT;
//   logical  three instances with PostgreSQL's own logical replication: a
//            publication on the first, a subscription on each other one, and
//            synchronous_commit = remote_apply with both subscriptions named
//            in synchronous_standby_names, so COMMIT returns once both
//            subscribers applied the row; the clients write on the first;
//   qz       three nodes of ours (tools/cluster_harness: an instance, its
//            configuration table and a qzserv per node); the clients write at
//            the first node through the extension stand-in (Standin::run:
//            the INSERT, its modify and complete calls to the local server,
//            then the local COMMIT by the server's answer);
//   qz-mm    the same three nodes (one cluster serves both rows), the same
//            number of clients spread over all three nodes, client i writing
//            at node i mod 3: every node takes writes at once, which is
//            what a multi-master cluster is for (logical replication has no
//            such row). A row counts as visible once every node shows it;
//   db-floor no server at all: three instances, and each client runs itself
//            the database statements that one change of ours needs, in the
//            order the servers run them (the client's own transaction at
//            the origin; at the party member the transaction with its
//            applied mark, the row, PREPARE TRANSACTION, later COMMIT
//            PREPARED; the origin's look at its client's transaction; the
//            local COMMIT; the apply with its mark at the third node, sent
//            without waiting, collected before the client's next apply).
//            No network hop, no log of ours, no thread of a server: what
//            any server that follows the protocol would still have to ask
//            of the databases. Its figures are a floor, not a system.
// After each run of qz and qz-mm the notes give each server's resident
// memory. With --restart, the third node's server is then restarted over
// the logs the runs wrote, and once it takes writes again the notes give
// its resident memory beside the two that ran throughout.
//
// Figures per system and client count, over `--seconds` after one second of
// warm-up that is not counted:
//   tx/s        transactions committed per second (those that began inside
//               the measured window);
//   latency     time of one transaction as its client sees it, from BEGIN
//               until COMMIT returned: p50, p95, p99;
//   visible     time from the return of a COMMIT until the row is seen on
//               every other node: an observer thread takes the next commit
//               after it is free and polls each other node for the row's key
//               (a query every 100 µs, at most 10 s); p50, p95. Plain
//               PostgreSQL has no other node.
// Each figure of logical and qz is also given as a ratio to plain and to
// logical (value divided by the other system's value: above 1 means more
// transactions per second or a longer time).
//
// Durability: by default every instance runs with fsync, synchronous_commit
// and full_page_writes on, and qzserv with fs_sync true. --no-fsync runs all
// three with the test harness's fast settings (fsync off, synchronous_commit
// off) and fs_sync false.
//
// Every wait is bounded: statements by statement_timeout (30 s), server
// calls by the stand-in's call timeout, set-up steps by explicit limits.
// Everything started is stopped and removed by the harnesses' destructors
// (and by their watchdogs when this program is killed).

#include <libpq-fe.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster_harness/cluster_harness.hpp"
#include "common/error.hpp"
#include "pg_harness/pg_harness.hpp"
#include "qz_standin/standin.hpp"

#ifndef QZSERV_BINARY
#define QZSERV_BINARY "qzserv"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using qz::fail;
using qz::Result;
using qz::testing::sql_literal;

constexpr auto kWarmUp = 1s;
constexpr auto kVisibleLimit = 10s;
constexpr auto kPollEvery = 100us;
constexpr auto kSetUpLimit = 60s;
constexpr int kStatementTimeoutMs = 30000;
constexpr int kMaxErrorsInARow = 50;

enum class System { plain, logical, logical_on, qz, qz_mm, db_floor };
constexpr std::array kSystems{System::plain,  System::logical, System::logical_on,
                              System::qz,     System::qz_mm,   System::db_floor};

const char* name_of(System s) {
  switch (s) {
    case System::plain: return "plain";
    case System::logical: return "logical";
    case System::logical_on: return "logical-on";
    case System::qz: return "qz";
    case System::qz_mm: return "qz-mm";
    case System::db_floor: return "db-floor";
  }
  return "?";
}

const char* title_of(System s) {
  switch (s) {
    case System::plain: return "(1) plain PostgreSQL, 1 node";
    case System::logical: return "(3) logical replication, remote_apply, 3 nodes";
    case System::logical_on:
      return "(3b) logical replication, remote_apply, subscribers with synchronous_commit = on";
    case System::qz: return "(2) qz, 3 nodes, through the stand-in";
    case System::qz_mm: return "(2b) qz, 3 nodes, clients spread over all three";
    case System::db_floor: return "(4) floor: the database statements of our change alone, no server";
  }
  return "?";
}

struct Options {
  std::string qzserv = QZSERV_BINARY;
  int seconds = 10;
  std::vector<int> clients{1, 8};
  std::set<System> only{kSystems.begin(), kSystems.end()};
  bool fsync = true;
  int leader_wait = 60;
  bool restart = false;  // after the qz runs, restart one server and give its memory
};

// ------------------------------------------------------------------ libpq

// One connection; commands fail with the server's message. Warnings the
// server sends (such as a cancelled wait for synchronous replication) make
// the command that drew them fail too: the commit was not what we measure.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> open(const std::string& conninfo) {
    std::unique_ptr<Conn> c(new Conn());
    c->conn_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(c->conn_) != CONNECTION_OK) return fail(trim(PQerrorMessage(c->conn_)));
    PQsetNoticeReceiver(c->conn_, &Conn::on_notice, c.get());
    return c;
  }
  ~Conn() { PQfinish(conn_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs `sql`; when `status` is given, the command tag must be that
  // (COMMIT answers ROLLBACK for a failed transaction).
  Result<void> command(const std::string& sql, const char* status = nullptr) {
    warning_.clear();
    PGresult* res = PQexec(conn_, sql.c_str());
    const auto st = PQresultStatus(res);
    std::string error;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      error = trim(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
    } else if (status && std::string(PQcmdStatus(res)) != status) {
      error = fmt::format("{} answered {}", sql, PQcmdStatus(res));
    } else if (!warning_.empty()) {
      error = warning_;
    }
    PQclear(res);
    if (!error.empty()) return fail(error);
    return {};
  }

  // Runs `sql` and answers the first value of its last result.
  Result<std::string> scalar(const std::string& sql) {
    PGresult* res = PQexec(conn_, sql.c_str());
    Result<std::string> out = fail(trim(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_)));
    if (PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0) out = std::string(PQgetvalue(res, 0, 0));
    else if (PQresultStatus(res) == PGRES_TUPLES_OK) out = fail(sql + " answered no row");
    PQclear(res);
    return out;
  }

  // Sends `sql` without waiting; take_sent collects its outcome.
  Result<void> send(const std::string& sql) {
    if (!PQsendQuery(conn_, sql.c_str())) return fail(trim(PQerrorMessage(conn_)));
    sent_ = true;
    return {};
  }
  Result<void> take_sent() {
    if (!sent_) return {};
    sent_ = false;
    std::string error;
    while (PGresult* res = PQgetResult(conn_)) {
      const auto st = PQresultStatus(res);
      if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && error.empty()) error = trim(PQresultErrorMessage(res));
      PQclear(res);
    }
    if (!error.empty()) return fail(error);
    return {};
  }

  // Asks whether the row with id `key` is in public.qz_bench; the answer
  // is taken by take_has_key, so several nodes can be asked at once.
  Result<void> send_has_key(std::int64_t key) {
    const std::string text = std::to_string(key);
    const char* values[] = {text.c_str()};
    if (!PQsendQueryParams(conn_, "select 1 from public.qz_bench where id = $1", 1, nullptr, values, nullptr,
                           nullptr, 0))
      return fail(trim(PQerrorMessage(conn_)));
    return {};
  }
  Result<bool> take_has_key() {
    std::optional<bool> found;
    std::string error;
    while (PGresult* res = PQgetResult(conn_)) {
      if (PQresultStatus(res) == PGRES_TUPLES_OK) {
        found = PQntuples(res) > 0;
      } else if (error.empty()) {
        error = trim(PQresultErrorMessage(res));
      }
      PQclear(res);
    }
    if (!error.empty()) return fail(error);
    if (!found) return fail(trim(PQerrorMessage(conn_)));
    return *found;
  }

  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  Conn() = default;
  static void on_notice(void* self, const PGresult* res) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && std::string(severity) == "WARNING") {
      static_cast<Conn*>(self)->warning_ = trim(PQresultErrorMessage(res));
    }
  }
  PGconn* conn_ = nullptr;
  std::string warning_;
  bool sent_ = false;
};

// A connection string that bounds every statement.
std::string bounded(const std::string& conninfo) {
  return fmt::format("{} options='-c statement_timeout={}'", conninfo, kStatementTimeoutMs);
}

const char* kTable = "create table public.qz_bench (id bigint primary key, client int not null, note text not null)";

std::string insert_sql(std::int64_t key, int client) {
  return fmt::format("insert into public.qz_bench (id, client, note) values ({}, {}, 'written by client {}')", key,
                     client, client);
}

// Server settings of every instance.
std::map<std::string, std::string> db_settings(const Options& o) {
  std::map<std::string, std::string> s{{"shared_buffers", "128MB"}, {"max_connections", "100"}};
  if (o.fsync) {
    s["fsync"] = "on";
    s["synchronous_commit"] = "on";
    s["full_page_writes"] = "on";
  }
  return s;
}

// Polls `sql` on `pg` until it answers `want`; bounded by `limit`.
Result<void> wait_for(const qz::testing::PgInstance& pg, const std::string& sql, const std::string& want,
                      std::chrono::milliseconds limit, const std::string& what) {
  const auto deadline = Clock::now() + limit;
  std::string seen;
  while (true) {
    auto v = pg.scalar(sql);
    seen = v ? *v : v.error().text;
    if (v && *v == want) return {};
    if (Clock::now() >= deadline)
      return fail(fmt::format("{} not within {} s (last answer: {})", what,
                              std::chrono::duration_cast<std::chrono::seconds>(limit).count(), seen));
    std::this_thread::sleep_for(100ms);
  }
}

// ------------------------------------------------------------------ /proc

// What the kernel counted for one process or a group of them: processor
// time in user and kernel mode, voluntary context switches (a thread
// giving up the processor to wait: the cost of each hand-over to a
// sleeping thread), resident memory.
struct ProcCounts {
  double user_s = 0, system_s = 0;
  std::uint64_t voluntary = 0;
  long rss_kib = 0;
  bool ok = false;  // every process of the group was readable
  ProcCounts& operator+=(const ProcCounts& o) {
    user_s += o.user_s;
    system_s += o.system_s;
    voluntary += o.voluntary;
    rss_kib += o.rss_kib;
    ok = ok && o.ok;
    return *this;
  }
};

// Fields of /proc/<pid>/stat after the command name (which may hold
// blanks); field 3 (the state) is index 0.
std::vector<std::string> stat_fields(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> out;
  auto close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::size_t from = close + 2;
  while (from < line.size()) {
    auto blank = line.find(' ', from);
    if (blank == std::string::npos) blank = line.size();
    out.push_back(line.substr(from, blank - from));
    from = blank + 1;
  }
  return out;
}

// A "Name: value" line of a status file as a number; 0 when absent.
std::uint64_t status_value(const std::filesystem::path& status, const std::string& name) {
  std::ifstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
  }
  return 0;
}

// One process, every thread of it: utime and stime of the process (the
// kernel sums its threads, the ended ones too), voluntary switches summed
// over its threads (the kernel counts them per thread). With
// `reaped_children`, the time of its ended and collected children is
// added (cutime, cstime).
ProcCounts proc_counts(pid_t pid, bool reaped_children = false) {
  ProcCounts c;
  const std::filesystem::path dir = fmt::format("/proc/{}", pid);
  const auto f = stat_fields(dir / "stat");
  if (f.size() < 22) return c;
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  c.user_s = std::stod(f[11]) / tick;
  c.system_s = std::stod(f[12]) / tick;
  if (reaped_children) {
    c.user_s += std::stod(f[13]) / tick;
    c.system_s += std::stod(f[14]) / tick;
  }
  c.rss_kib = static_cast<long>(status_value(dir / "status", "VmRSS"));
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(dir / "task", ec))
    c.voluntary += status_value(t.path() / "status", "voluntary_ctxt_switches");
  c.ok = !ec;
  return c;
}

// A PostgreSQL instance: its postmaster (with its collected children) and
// every live child (backends, writers, replication workers).
ProcCounts postgres_counts(pid_t postmaster) {
  ProcCounts c = proc_counts(postmaster, true);
  if (!c.ok) return c;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const auto f = stat_fields(e.path() / "stat");
    if (f.size() < 2 || f[1] != std::to_string(postmaster)) continue;
    auto child = proc_counts(static_cast<pid_t>(std::stol(name)));
    if (child.ok) c += child;  // a child that just ended is counted with its parent once collected
  }
  return c;
}

// The postmaster's process id, from the first line of postmaster.pid.
pid_t postmaster_of(const qz::testing::PgInstance& pg) {
  std::ifstream in(pg.data_dir() / "postmaster.pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// The processes of one system that a run measures.
struct Probe {
  std::vector<pid_t> servers;      // our servers, each on its own
  std::vector<pid_t> postmasters;  // the PostgreSQL instances, together
};

struct ProbeSample {
  std::vector<ProcCounts> servers;
  ProcCounts databases;
};

ProbeSample take_sample(const Probe& p) {
  ProbeSample s;
  for (pid_t pid : p.servers) s.servers.push_back(proc_counts(pid));
  s.databases.ok = true;
  for (pid_t pid : p.postmasters) s.databases += postgres_counts(pid);
  return s;
}

// ------------------------------------------------------------------ runs

// One transaction with the given key; fails with the reason it did not commit.
using TxFn = std::function<Result<void>(std::int64_t key)>;
// Builds the transaction function of client `i` (its own connection).
using ClientFactory = std::function<Result<TxFn>(int i)>;

std::atomic<std::int64_t> next_key{1};

struct RunResult {
  std::string failure;  // why there are no figures; empty when measured
  double seconds = 0;
  std::uint64_t committed = 0, errors = 0, not_visible = 0;
  std::string first_error;
  std::vector<double> latency_ms, visible_ms;
  bool observed = false;  // other nodes were polled
  std::string memory;     // the servers' resident memory after the run, when measured
  // /proc counts of the system's processes at the start and the end of
  // the measured window; empty when the system has no processes to probe.
  std::optional<ProbeSample> before, after;
};

// Hands the observer the next commit after it asked for one.
class CommitTap {
 public:
  void offer(std::int64_t key, Clock::time_point at) {
    if (!want_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (!want_.load(std::memory_order_relaxed)) return;
    want_.store(false, std::memory_order_relaxed);
    offered_ = {key, at};
    cv_.notify_one();
  }
  std::optional<std::pair<std::int64_t, Clock::time_point>> next(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    offered_.reset();
    want_.store(true, std::memory_order_release);
    cv_.wait_until(lock, until, [&] { return offered_.has_value(); });
    want_.store(false, std::memory_order_relaxed);
    return offered_;
  }

 private:
  std::atomic<bool> want_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::pair<std::int64_t, Clock::time_point>> offered_;
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

RunResult run_workload(int clients, const Options& o, const ClientFactory& make_client,
                       const std::vector<std::string>& other_nodes, const Probe& probe) {
  RunResult result;
  result.seconds = o.seconds;
  std::vector<TxFn> txs;
  for (int i = 0; i < clients; ++i) {
    auto tx = make_client(i);
    if (!tx) {
      result.failure = fmt::format("client {}: {}", i, tx.error().text);
      return result;
    }
    txs.push_back(std::move(*tx));
  }
  std::vector<std::unique_ptr<Conn>> observers;
  for (const auto& conninfo : other_nodes) {
    auto c = Conn::open(bounded(conninfo));
    if (!c) {
      result.failure = "observer: " + c.error().text;
      return result;
    }
    observers.push_back(std::move(*c));
  }
  result.observed = !observers.empty();

  const auto begin = Clock::now();
  const auto measure_from = begin + kWarmUp;
  const auto measure_until = measure_from + std::chrono::seconds(o.seconds);
  CommitTap tap;

  struct PerClient {
    std::vector<double> latency_ms;
    std::uint64_t errors = 0;
    std::string first_error;
  };
  std::vector<PerClient> per(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto& mine = per[i];
      int in_a_row = 0;
      while (Clock::now() < measure_until && in_a_row < kMaxErrorsInARow) {
        const auto key = next_key.fetch_add(1);
        const auto t0 = Clock::now();
        auto r = txs[i](key);
        const auto t1 = Clock::now();
        if (!r) {
          ++mine.errors;
          ++in_a_row;
          if (mine.first_error.empty()) mine.first_error = r.error().text;
          std::this_thread::sleep_for(10ms);
          continue;
        }
        in_a_row = 0;
        if (t0 < measure_from) continue;
        mine.latency_ms.push_back(ms_between(t0, t1));
        tap.offer(key, t1);
      }
    });
  }

  // The system's processes, counted where the measured window opens and
  // where it closes.
  std::thread prober;
  if (!probe.servers.empty() || !probe.postmasters.empty()) {
    prober = std::thread([&] {
      std::this_thread::sleep_until(measure_from);
      result.before = take_sample(probe);
      std::this_thread::sleep_until(measure_until);
      result.after = take_sample(probe);
    });
  }

  std::thread observer;
  if (!observers.empty()) {
    observer = std::thread([&] {
      while (Clock::now() < measure_until) {
        if (Clock::now() < measure_from) {
          std::this_thread::sleep_until(measure_from);
          continue;
        }
        auto commit = tap.next(measure_until);
        if (!commit) break;
        const auto [key, committed_at] = *commit;
        // Every node not yet showing the row is asked at once, so the
        // figure's floor is one query's round trip.
        std::vector<Conn*> waiting;
        for (auto& c : observers) waiting.push_back(c.get());
        bool everywhere = true;
        while (!waiting.empty()) {
          for (Conn* c : waiting) {
            if (auto sent = c->send_has_key(key); !sent) {
              if (result.first_error.empty()) result.first_error = "observer: " + sent.error().text;
              return;
            }
          }
          std::vector<Conn*> still;
          for (Conn* c : waiting) {
            auto found = c->take_has_key();
            if (!found) {
              if (result.first_error.empty()) result.first_error = "observer: " + found.error().text;
              return;
            }
            if (!*found) still.push_back(c);
          }
          waiting = std::move(still);
          if (waiting.empty()) break;
          if (Clock::now() - committed_at > kVisibleLimit) {
            everywhere = false;
            break;
          }
          std::this_thread::sleep_for(kPollEvery);
        }
        if (everywhere) {
          result.visible_ms.push_back(ms_between(committed_at, Clock::now()));
        } else {
          ++result.not_visible;
        }
      }
    });
  }

  for (auto& t : threads) t.join();
  if (observer.joinable()) observer.join();
  if (prober.joinable()) prober.join();
  for (auto& p : per) {
    result.committed += p.latency_ms.size();
    result.latency_ms.insert(result.latency_ms.end(), p.latency_ms.begin(), p.latency_ms.end());
    result.errors += p.errors;
    if (result.first_error.empty()) result.first_error = p.first_error;
  }
  if (result.committed == 0) {
    result.failure = "no transaction committed" + (result.first_error.empty() ? "" : ": " + result.first_error);
  }
  return result;
}

// The results of one system: per client count, or one failure for all.
using SystemResults = std::map<int, RunResult>;

SystemResults failed_all(const Options& o, const std::string& why) {
  SystemResults out;
  for (int n : o.clients) out[n].failure = why;
  return out;
}

void progress(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// `after_run`, when given, describes the state after each run (kept in
// RunResult::memory).
SystemResults run_clients(System s, const Options& o, const ClientFactory& make_client,
                          const std::vector<std::string>& other_nodes, const Probe& probe,
                          const std::function<std::string()>& after_run = {}) {
  SystemResults out;
  for (int n : o.clients) {
    progress(fmt::format("{}: {} client(s), {} s", name_of(s), n, o.seconds));
    out[n] = run_workload(n, o, make_client, other_nodes, probe);
    if (!out[n].failure.empty()) progress(fmt::format("{}: {}", name_of(s), out[n].failure));
    if (after_run) out[n].memory = after_run();
  }
  return out;
}

// A plain libpq client: BEGIN, INSERT, COMMIT.
ClientFactory plain_clients(std::string conninfo) {
  return [conninfo](int i) -> Result<TxFn> {
    auto opened = Conn::open(bounded(conninfo));
    if (!opened) return fail(opened.error().text);
    std::shared_ptr<Conn> c = std::move(*opened);
    return TxFn([c, i](std::int64_t key) -> Result<void> {
      if (auto r = c->command("begin"); !r) return r;
      if (auto r = c->command(insert_sql(key, i)); !r) {
        (void)c->command("rollback");
        return r;
      }
      return c->command("commit", "COMMIT");
    });
  };
}

SystemResults run_plain(const Options& o) {
  progress("plain: starting PostgreSQL");
  auto pg = qz::testing::PgInstance::start({.settings = db_settings(o)});
  if (!pg) return failed_all(o, "PostgreSQL: " + pg.error().text);
  if (auto r = (*pg)->exec(kTable); !r) return failed_all(o, "create table: " + r.error().text);
  return run_clients(System::plain, o, plain_clients((*pg)->conninfo()), {}, {.postmasters = {postmaster_of(**pg)}});
}

// With `subscribers_flush`, each subscription commits what it applies with
// synchronous_commit = on (a subscription's default is off: its commits are
// not flushed before the publisher hears they are applied).
SystemResults run_logical(const Options& o, bool subscribers_flush) {
  const System system = subscribers_flush ? System::logical_on : System::logical;
  progress(fmt::format("{}: starting three PostgreSQL instances", name_of(system)));
  const std::array<std::string, 2> subs{"qz_bench_sub1", "qz_bench_sub2"};
  auto settings = db_settings(o);
  settings["wal_level"] = "logical";
  auto publisher_settings = settings;
  publisher_settings["synchronous_standby_names"] = fmt::format("FIRST 2 ({}, {})", subs[0], subs[1]);
  publisher_settings["synchronous_commit"] = "remote_apply";
  std::vector<std::unique_ptr<qz::testing::PgInstance>> nodes;
  for (int i = 0; i < 3; ++i) {
    auto pg = qz::testing::PgInstance::start({.settings = i == 0 ? publisher_settings : settings});
    if (!pg) return failed_all(o, fmt::format("node {}: {}", i, pg.error().text));
    nodes.push_back(std::move(*pg));
  }
  auto& publisher = *nodes[0];
  // Until the subscribers are there a synchronous commit would wait for
  // them: the set-up on the publisher commits locally.
  if (auto r = publisher.exec(fmt::format("set synchronous_commit = local; {}; "
                                          "create publication qz_bench_pub for table public.qz_bench",
                                          kTable));
      !r)
    return failed_all(o, "publisher: " + r.error().text);
  for (int i = 1; i < 3; ++i) {
    auto& node = *nodes[i];
    if (auto r = node.exec(kTable); !r) return failed_all(o, fmt::format("node {}: {}", i, r.error().text));
    if (auto r = node.exec(fmt::format("create subscription {} connection {} publication qz_bench_pub "
                                       "with (connect = true, synchronous_commit = {})",
                                       subs[i - 1], sql_literal(publisher.conninfo()),
                                       subscribers_flush ? "on" : "off"));
        !r)
      return failed_all(o, fmt::format("node {}: create subscription: {}", i, r.error().text));
  }
  progress(fmt::format("{}: waiting for both subscriptions", name_of(system)));
  for (int i = 1; i < 3; ++i) {
    if (auto r = wait_for(*nodes[i], "select count(*) from pg_subscription_rel where srsubstate <> 'r'", "0",
                          kSetUpLimit, fmt::format("node {}: table synchronisation", i));
        !r)
      return failed_all(o, r.error().text);
  }
  if (auto r = wait_for(publisher,
                        fmt::format("select count(*) from pg_stat_replication where application_name in ({}, {}) "
                                    "and state = 'streaming' and sync_state = 'sync'",
                                    sql_literal(subs[0]), sql_literal(subs[1])),
                        "2", kSetUpLimit, "both subscriptions streaming as synchronous standbys");
      !r)
    return failed_all(o, r.error().text);
  std::vector<std::string> others{nodes[1]->conninfo(), nodes[2]->conninfo()};
  Probe probe;
  for (const auto& n : nodes) probe.postmasters.push_back(postmaster_of(*n));
  return run_clients(system, o, plain_clients(publisher.conninfo()), others, probe);
}

// The floor: node 0 is the origin, node 1 the party member, node 2 the
// third node, each client with its own connections (two at the origin: its
// own transaction, and the origin's look at it).
const char* kMarks = "create table public.qz_applied (term bigint not null, subterm bigint not null, "
                     "primary key (term, subterm))";

std::string mark_sql(std::int64_t key) {
  return fmt::format("insert into public.qz_applied (term, subterm) values (1, {}) on conflict do nothing", key);
}

ClientFactory floor_clients(std::array<std::string, 3> conninfo) {
  return [conninfo](int i) -> Result<TxFn> {
    std::array<std::shared_ptr<Conn>, 4> c;  // origin, origin's look, member, third
    const std::array<int, 4> node{0, 0, 1, 2};
    for (std::size_t k = 0; k < c.size(); ++k) {
      auto opened = Conn::open(bounded(conninfo[node[k]]));
      if (!opened) return fail(opened.error().text);
      c[k] = std::move(*opened);
    }
    return TxFn([c, i](std::int64_t key) -> Result<void> {
      auto& [origin, look, member, third] = c;
      const std::string gid = fmt::format("floor_{}", key);
      auto give_up = [&](Result<void> why) {
        (void)origin->command("rollback");
        (void)member->command("rollback");
        (void)member->command(fmt::format("rollback prepared '{}'", gid));
        return why;
      };
      // The client's own transaction: its first statement and the
      // transaction id the origin later asks about, then the row.
      auto xid = origin->scalar("begin isolation level read committed; select txid_current()");
      if (!xid) return give_up(fail(xid.error().text));
      if (auto r = origin->command(insert_sql(key, i)); !r) return give_up(r);
      // The member: its transaction opened with the applied mark, the row.
      if (auto r = member->command("begin; " + mark_sql(key)); !r) return give_up(r);
      if (auto r = member->command(insert_sql(key, i)); !r) return give_up(r);
      // The commit: PREPARE at the member, the origin's look at its
      // client's transaction, COMMIT PREPARED, the client's COMMIT.
      if (auto r = member->command(fmt::format("prepare transaction '{}'", gid)); !r) return give_up(r);
      auto status = look->scalar(fmt::format("select coalesce(txid_status({}), '-')", *xid));
      if (!status) return give_up(fail(status.error().text));
      if (auto r = member->command(fmt::format("commit prepared '{}'", gid)); !r) return give_up(r);
      if (auto r = origin->command("commit", "COMMIT"); !r) return r;
      // The apply at the third node, beside the client's next transaction.
      if (auto r = third->take_sent(); !r) return r;
      return third->send(fmt::format("begin; {}; {}; commit", mark_sql(key), insert_sql(key, i)));
    });
  };
}

SystemResults run_db_floor(const Options& o) {
  progress("db-floor: starting three PostgreSQL instances");
  auto settings = db_settings(o);
  settings["max_prepared_transactions"] = "100";
  std::vector<std::unique_ptr<qz::testing::PgInstance>> nodes;
  for (int i = 0; i < 3; ++i) {
    auto pg = qz::testing::PgInstance::start({.settings = settings});
    if (!pg) return failed_all(o, fmt::format("node {}: {}", i, pg.error().text));
    if (auto r = (*pg)->exec(std::string(kTable) + "; " + kMarks); !r)
      return failed_all(o, fmt::format("node {}: {}", i, r.error().text));
    nodes.push_back(std::move(*pg));
  }
  Probe probe;
  for (const auto& n : nodes) probe.postmasters.push_back(postmaster_of(*n));
  return run_clients(System::db_floor, o,
                     floor_clients({nodes[0]->conninfo(), nodes[1]->conninfo(), nodes[2]->conninfo()}),
                     {nodes[1]->conninfo(), nodes[2]->conninfo()}, probe);
}

// What a server log says last: its last "Error: " text, else its last
// "[error]" line, else its last line. Error texts go to stderr and log
// lines to stdout, so a log line may sit between "Error: " and its text.
std::string last_words(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < log.size()) {
    auto nl = log.find('\n', from);
    if (nl == std::string::npos) nl = log.size();
    lines.push_back(log.substr(from, nl - from));
    from = nl + 1;
  }
  auto is_log_line = [](const std::string& l) { return l.size() > 4 && l.starts_with("20") && l[4] == '-'; };
  for (std::size_t i = lines.size(); i-- > 0;) {
    auto at = lines[i].find("Error: ");
    if (at == std::string::npos) continue;
    std::string text = lines[i].substr(at + 7);
    if (!text.empty() && !is_log_line(text)) return "Error: " + text;
    for (std::size_t j = i + 1; j < lines.size(); ++j)
      if (!lines[j].empty() && !is_log_line(lines[j])) return "Error: " + lines[j];
  }
  std::string last, last_error;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    last = l;
    if (l.find("[error]") != std::string::npos) last_error = l;
  }
  return last_error.empty() ? last : last_error;
}

// The cluster's leader, waiting at most `limit`; gives up early once every
// server has ended, saying how each ended.
Result<qz::testing::LocalCluster::LeaderView> wait_for_leader(qz::testing::LocalCluster& c,
                                                              std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto leader = c.wait_for_leader(1s);
    if (leader) return leader;
    std::string ended;
    int running = 0;
    for (int i = 0; i < c.size(); ++i) {
      auto& server = c.node(i).server;
      if (server && !server->poll()) {
        ++running;
        continue;
      }
      ended += fmt::format("\n  node {}: server ended with status {}: {}", i, server ? *server->poll() : -1,
                           last_words(c.log_tail(i)));
    }
    if (running == 0) return fail("every server ended:" + ended);
    if (Clock::now() >= deadline) return fail(leader.error().text + ended);
  }
}

// Resident memory of a process in MiB, from /proc; nullopt when unreadable.
std::optional<long> rss_mib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return std::nullopt;
}

// Restarts the last node's server over the logs the runs wrote and, once it
// takes writes again, gives its resident memory beside the others'.
template <class TakesWrites>
std::string restart_memory(qz::testing::LocalCluster& c, TakesWrites& takes_writes, const Options& o) {
  const int last = c.size() - 1;
  auto rss_of = [&c](int i) {
    auto& server = c.node(i).server;
    return server && !server->poll() ? rss_mib(server->pid()) : std::nullopt;
  };
  auto mib = [](std::optional<long> v) { return v ? fmt::format("{} MiB", *v) : std::string("—"); };
  const auto before = rss_of(last);
  progress(fmt::format("qz: restarting the server of node {}", last));
  c.stop_server(last);
  c.reopen_standin(last);
  if (auto r = c.start_server(last); !r) return "restart: " + r.error().text;
  const auto started = Clock::now();
  if (auto r = wait_for_leader(c, std::chrono::seconds(o.leader_wait)); !r) return "restart: " + r.error().text;
  if (auto r = takes_writes(last); !r) return "restart: " + r.error().text;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::string others;
  for (int i = 0; i < last; ++i) others += (i ? ", " : "") + mib(rss_of(i));
  return fmt::format(
      "restart: node {}'s server, restarted over the runs' logs, takes writes after {:.1f} s with {} resident "
      "(it had {} before the restart; the servers that ran throughout: {})",
      last, seconds, mib(rss_of(last)), mib(before), others);
}

// Runs the qz rows that `o.only` asks for on one three-node cluster; what
// --restart measured goes to `notes`.
void run_qz(const Options& o, std::map<System, SystemResults>& all, std::vector<std::string>& notes) {
  const bool single = o.only.contains(System::qz), spread = o.only.contains(System::qz_mm);
  auto fail_rows = [&](const std::string& why) {
    if (single) all[System::qz] = failed_all(o, why);
    if (spread) all[System::qz_mm] = failed_all(o, why);
  };
  if (!std::filesystem::exists(o.qzserv)) return fail_rows("no qzserv at " + o.qzserv);
  progress("qz: starting three nodes");
  qz::testing::ClusterOptions co{.nodes = 3, .qzserv = o.qzserv};
  co.settings["log_level"] = "info";
  co.settings["fs_sync"] = o.fsync ? "true" : "false";
  co.pg_settings = db_settings(o);
  co.pg_settings["max_prepared_transactions"] = "64";
  auto cluster = qz::testing::LocalCluster::start(co);
  if (!cluster) return fail_rows(cluster.error().text);
  auto& c = **cluster;
  if (auto r = c.exec_all(kTable); !r) return fail_rows("create table: " + r.error().text);
  if (auto r = c.start_servers(); !r) return fail_rows(r.error().text);
  progress(fmt::format("qz: waiting for a leader (at most {} s)", o.leader_wait));
  auto leader = wait_for_leader(c, std::chrono::seconds(o.leader_wait));
  if (!leader) {
    for (int i = 0; i < c.size(); ++i) progress(fmt::format("--- node {} server log (tail)\n{}", i, c.log_tail(i, 2000)));
    return fail_rows(fmt::format("no leader within {} s: {}", o.leader_wait, leader.error().text));
  }
  progress(fmt::format("qz: node {} leads term {}", leader->leader, leader->term));
  // Every node watches the table. After the election the nodes rate their
  // peers for a few ping cycles and refuse writes meanwhile: wait until each
  // node takes a change (sent with a client rollback, so nothing stays).
  auto takes_writes = [&c](int i) -> Result<void> {
    auto watcher = c.standin(i);
    if (!watcher) return fail("stand-in: " + watcher.error().text);
    if (auto r = (*watcher)->watch("public.qz_bench"); !r) return fail("watch: " + r.error().text);
    progress(fmt::format("qz: waiting until node {} takes writes", i));
    for (const auto deadline = Clock::now() + kSetUpLimit;;) {
      auto r = (*watcher)->run({.statements = {insert_sql(-1, -1)}, .client_rollback = true});
      if (!r) return fail("stand-in: " + r.error().text);
      if (!r->reported.empty() && r->error.empty()) return {};
      if (Clock::now() >= deadline)
        return fail(fmt::format("node {} refuses writes for {} s: {}", i,
                                std::chrono::duration_cast<std::chrono::seconds>(kSetUpLimit).count(), r->error));
      std::this_thread::sleep_for(200ms);
    }
  };
  for (int i = 0; i < c.size(); ++i) {
    if (auto r = takes_writes(i); !r) return fail_rows(r.error().text);
  }
  // Client i writes at node `node_of(i)`.
  auto clients_at = [&c](std::function<int(int)> node_of) -> ClientFactory {
    std::vector<std::pair<std::string, std::string>> nodes;
    for (int n = 0; n < c.size(); ++n)
      nodes.emplace_back(bounded(c.node(n).pg->conninfo()), c.node(n).socket_path());
    return [nodes, node_of](int i) -> Result<TxFn> {
      const auto& [conninfo, socket] = nodes.at(node_of(i));
      auto opened = qz::standin::Standin::open({.conninfo = conninfo, .socket_path = socket,
                                                .call_timeout = std::chrono::seconds(20)});
      if (!opened) return fail("stand-in: " + opened.error().text);
      auto s = std::make_shared<qz::standin::Standin>(std::move(*opened));
      return TxFn([s, i](std::int64_t key) -> Result<void> {
        auto r = s->run({.statements = {insert_sql(key, i)}});
        if (!r) return fail(r.error().text);
        if (!r->committed) return fail(r->error.empty() ? "not committed" : r->error);
        return {};
      });
    };
  };
  auto memory = [&c]() {
    std::string out = "servers' resident memory";
    for (int i = 0; i < c.size(); ++i) {
      auto& server = c.node(i).server;
      auto mib = server && !server->poll() ? rss_mib(server->pid()) : std::nullopt;
      out += mib ? fmt::format(" {} MiB", *mib) : std::string(" —");
    }
    return out;
  };
  Probe probe;
  for (int i = 0; i < c.size(); ++i) {
    probe.servers.push_back(c.node(i).server->pid());
    probe.postmasters.push_back(postmaster_of(*c.node(i).pg));
  }
  if (single) {
    std::vector<std::string> others{c.node(1).pg->conninfo(), c.node(2).pg->conninfo()};
    all[System::qz] = run_clients(System::qz, o, clients_at([](int) { return 0; }), others, probe, memory);
  }
  if (spread) {
    const int nodes = c.size();
    std::vector<std::string> every;
    for (int n = 0; n < nodes; ++n) every.push_back(c.node(n).pg->conninfo());
    all[System::qz_mm] =
        run_clients(System::qz_mm, o, clients_at([nodes](int i) { return i % nodes; }), every, probe, memory);
  }
  if (o.restart) notes.push_back(restart_memory(c, takes_writes, o));
  for (int i = 0; i < c.size(); ++i) {
    if (auto& server = c.node(i).server; server && server->poll())
      progress(fmt::format("qz: the server of node {} ended with status {}", i, *server->poll()));
  }
}

// ------------------------------------------------------------------ report

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size()) + 0.999999);
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

struct Figures {
  std::optional<double> tps, p50, p95, p99, vis50, vis95;
};

Figures figures_of(const RunResult& r) {
  Figures f;
  if (!r.failure.empty()) return f;
  f.tps = static_cast<double>(r.committed) / r.seconds;
  f.p50 = percentile(r.latency_ms, 50);
  f.p95 = percentile(r.latency_ms, 95);
  f.p99 = percentile(r.latency_ms, 99);
  if (r.observed && !r.visible_ms.empty()) {
    f.vis50 = percentile(r.visible_ms, 50);
    f.vis95 = percentile(r.visible_ms, 95);
  }
  return f;
}

std::string cell(std::optional<double> v, const char* unit, int decimals) {
  if (!v) return "—";
  return fmt::format("{:.{}f}{}", *v, decimals, unit);
}

std::string ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return "—";
  const double r = *a / *b;
  // Two significant digits below 0.1, so that a small ratio is not shown as 0.
  return r >= 0.1 ? fmt::format("{:.2f}", r) : fmt::format("{:.2g}", r);
}

// "a (b / c / d)": the sum, then each part; one decimal below 100.
std::string sum_and_parts(const std::vector<double>& parts, const char* unit) {
  auto one = [](double v) { return v < 100 ? fmt::format("{:.1f}", v) : fmt::format("{:.0f}", v); };
  double sum = 0;
  for (double v : parts) sum += v;
  std::string out = one(sum) + unit;
  if (parts.size() > 1) {
    out += " (";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " / " : "") + one(parts[i]);
    out += ")";
  }
  return out;
}

// The processes' cost per committed change over the measured window, from
// the /proc counts at its two ends: our servers' processor time (each
// server in brackets, the first node first), the kernel's share of it,
// their voluntary switches, each server's resident memory growth per
// change (every change of the window is still held: the origin keeps a
// committed change for tx_data_cooldown_sec), and the PostgreSQL
// instances' processor time and voluntary switches.
void print_costs(const std::map<System, SystemResults>& all, int n) {
  bool any = false;
  for (const auto& [s, results] : all) {
    const RunResult& r = results.at(n);
    if (!r.failure.empty() || !r.before || !r.after || r.committed == 0) continue;
    if (!any) {
      std::printf("\n| system, per change | servers' processor time | in the kernel | servers' voluntary switches "
                  "| servers' resident memory growth | PostgreSQL's processor time | PostgreSQL's voluntary switches |\n");
      std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
      any = true;
    }
    const double per = static_cast<double>(r.committed);
    std::vector<double> cpu_ms, switches, growth_kib;
    double kernel = 0, total = 0;
    bool ok = r.before->databases.ok && r.after->databases.ok;
    for (std::size_t i = 0; i < r.before->servers.size() && i < r.after->servers.size(); ++i) {
      const auto &a = r.before->servers[i], &b = r.after->servers[i];
      ok = ok && a.ok && b.ok;
      const double user = b.user_s - a.user_s, sys = b.system_s - a.system_s;
      cpu_ms.push_back((user + sys) * 1000 / per);
      kernel += sys;
      total += user + sys;
      switches.push_back(static_cast<double>(b.voluntary - a.voluntary) / per);
      growth_kib.push_back(static_cast<double>(b.rss_kib - a.rss_kib) / per);
    }
    const auto &da = r.before->databases, &db = r.after->databases;
    const double db_ms = ((db.user_s + db.system_s) - (da.user_s + da.system_s)) * 1000 / per;
    const double db_switches = (static_cast<double>(db.voluntary) - static_cast<double>(da.voluntary)) / per;
    const bool servers = !cpu_ms.empty();
    std::printf("| %s%s | %s | %s | %s | %s | %.2f ms | %.1f |\n", title_of(s), ok ? "" : " (a process was unreadable)",
                servers ? sum_and_parts(cpu_ms, " ms").c_str() : "—",
                servers && total > 0 ? fmt::format("{:.0f} %", 100 * kernel / total).c_str() : "—",
                servers ? sum_and_parts(switches, "").c_str() : "—",
                servers ? sum_and_parts(growth_kib, " KiB").c_str() : "—", db_ms, db_switches);
  }
}

void print_report(const Options& o, const std::map<System, SystemResults>& all) {
  for (int n : o.clients) {
    std::printf("\n### %d client%s, %d s per run\n\n", n, n == 1 ? "" : "s", o.seconds);
    std::printf("| system | tx/s | latency p50 | p95 | p99 | visible everywhere p50 | p95 |\n");
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    std::map<System, Figures> figs;
    for (System s : kSystems) {
      auto it = all.find(s);
      if (it == all.end()) continue;
      const RunResult& r = it->second.at(n);
      Figures f = figures_of(r);
      figs[s] = f;
      if (!r.failure.empty()) {
        std::printf("| %s | not measured (see below) | | | | | |\n", title_of(s));
        continue;
      }
      std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", title_of(s), cell(f.tps, "", 0).c_str(),
                  cell(f.p50, " ms", 2).c_str(), cell(f.p95, " ms", 2).c_str(), cell(f.p99, " ms", 2).c_str(),
                  cell(f.vis50, " ms", 2).c_str(), cell(f.vis95, " ms", 2).c_str());
    }
    auto ratio_row = [&](System a, System b) {
      if (!figs.contains(a) || !figs.contains(b)) return;
      const Figures &x = figs[a], &y = figs[b];
      std::printf("| %s ÷ %s | %s | %s | %s | %s | %s | %s |\n", name_of(a), name_of(b), ratio(x.tps, y.tps).c_str(),
                  ratio(x.p50, y.p50).c_str(), ratio(x.p95, y.p95).c_str(), ratio(x.p99, y.p99).c_str(),
                  ratio(x.vis50, y.vis50).c_str(), ratio(x.vis95, y.vis95).c_str());
    };
    ratio_row(System::logical, System::plain);
    ratio_row(System::qz, System::plain);
    ratio_row(System::qz, System::logical);
    ratio_row(System::qz_mm, System::logical);
    ratio_row(System::qz, System::logical_on);
    ratio_row(System::db_floor, System::logical);
    ratio_row(System::db_floor, System::logical_on);
    ratio_row(System::qz, System::db_floor);
    ratio_row(System::qz_mm, System::db_floor);
    print_costs(all, n);
  }
  std::printf("\nNotes:\n");
  for (System s : kSystems) {
    auto it = all.find(s);
    if (it == all.end()) continue;
    for (const auto& [n, r] : it->second) {
      if (!r.failure.empty()) {
        std::printf("- %s, %d client(s): not measured: %s\n", name_of(s), n, r.failure.c_str());
        continue;
      }
      std::printf("- %s, %d client(s): %llu committed", name_of(s), n,
                  static_cast<unsigned long long>(r.committed));
      if (r.observed)
        std::printf(", %zu commits observed on the other nodes, %llu not seen everywhere within %lld s",
                    r.visible_ms.size() + r.not_visible, static_cast<unsigned long long>(r.not_visible),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kVisibleLimit).count()));
      if (r.errors) std::printf(", %llu failed (first: %s)", static_cast<unsigned long long>(r.errors),
                                r.first_error.c_str());
      else if (!r.first_error.empty()) std::printf(" (%s)", r.first_error.c_str());
      if (!r.memory.empty()) std::printf("; %s", r.memory.c_str());
      std::printf("\n");
    }
  }
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

void print_machine(const Options& o, const std::string& load_at_start) {
  struct sysinfo si{};
  ::sysinfo(&si);
  std::printf("Machine: %ld CPUs, %.1f GiB memory; load average %s at the start, %s at the end.\n",
              ::sysconf(_SC_NPROCESSORS_ONLN),
              static_cast<double>(si.totalram) * si.mem_unit / (1024.0 * 1024 * 1024), load_at_start.c_str(),
              load_average().c_str());
  std::printf("Settings: %s; %d s per run after %lld s of warm-up.\n",
              o.fsync ? "fsync, synchronous_commit and full_page_writes on, qzserv fs_sync true"
                      : "fsync and synchronous_commit off, qzserv fs_sync false",
              o.seconds, static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kWarmUp).count()));
}

// ------------------------------------------------------------------ command line

[[noreturn]] void usage(const std::string& error) {
  if (!error.empty()) std::fprintf(stderr, "qz-repl-bench: %s\n", error.c_str());
  std::fprintf(stderr,
               "usage: qz-repl-bench [--qzserv PATH] [--seconds N] [--clients 1,8] "
               "[--only plain,logical,logical-on,qz,qz-mm,db-floor] [--no-fsync] [--leader-wait N] [--restart]\n");
  std::exit(2);
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= s.size()) {
    auto comma = s.find(',', from);
    if (comma == std::string::npos) comma = s.size();
    if (comma > from) out.push_back(s.substr(from, comma - from));
    from = comma + 1;
  }
  return out;
}

int positive(const std::string& flag, const std::string& text, int max) {
  try {
    std::size_t used = 0;
    int v = std::stoi(text, &used);
    if (used == text.size() && v >= 1 && v <= max) return v;
  } catch (const std::exception&) {
  }
  usage(fmt::format("{} wants a whole number from 1 to {}, not \"{}\"", flag, max, text));
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " wants a value");
      return argv[++i];
    };
    if (a == "--qzserv") {
      o.qzserv = value();
    } else if (a == "--seconds") {
      o.seconds = positive(a, value(), 3600);
    } else if (a == "--clients") {
      o.clients.clear();
      for (const auto& n : split(value())) o.clients.push_back(positive(a, n, 64));
      if (o.clients.empty()) usage("--clients wants at least one number");
      std::sort(o.clients.begin(), o.clients.end());
      o.clients.erase(std::unique(o.clients.begin(), o.clients.end()), o.clients.end());
    } else if (a == "--only") {
      o.only.clear();
      for (const auto& name : split(value())) {
        auto it = std::find_if(kSystems.begin(), kSystems.end(), [&](System s) { return name == name_of(s); });
        if (it == kSystems.end())
          usage("--only knows plain, logical, logical-on, qz, qz-mm and db-floor, not \"" + name + "\"");
        o.only.insert(*it);
      }
      if (o.only.empty()) usage("--only wants at least one system");
    } else if (a == "--no-fsync") {
      o.fsync = false;
    } else if (a == "--leader-wait") {
      o.leader_wait = positive(a, value(), 600);
    } else if (a == "--restart") {
      o.restart = true;
    } else if (a == "-h" || a == "--help") {
      usage("");
    } else {
      usage("unknown argument \"" + a + "\"");
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const std::string load_at_start = load_average();
  std::map<System, SystemResults> all;
  std::vector<std::string> notes;
  // Plain first, then logical, then ours, then the floor: each system's
  // instances are gone before the next one starts.
  if (o.only.contains(System::plain)) all[System::plain] = run_plain(o);
  if (o.only.contains(System::logical)) all[System::logical] = run_logical(o, false);
  if (o.only.contains(System::logical_on)) all[System::logical_on] = run_logical(o, true);
  if (o.only.contains(System::qz) || o.only.contains(System::qz_mm)) run_qz(o, all, notes);
  if (o.only.contains(System::db_floor)) all[System::db_floor] = run_db_floor(o);
  print_machine(o, load_at_start);
  print_report(o, all);
  for (const auto& note : notes) std::printf("- %s\n", note.c_str());
  for (const auto& [s, results] : all)
    for (const auto& [n, r] : results)
      if (!r.failure.empty()) return 1;
  return 0;
}
