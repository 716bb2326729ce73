// Soak run: a local cluster under writers at every node for a given time,
// with faults, term changes and client rollbacks, then the checks of the
// fault tests on the whole content. Prints what it did and what it found;
// ends with status 0 only when every check held. Not a test: scripts/soak
// runs it, and docs/soak.md gives the method and the latest runs.
//
//   qz-soak [--qzserv PATH] [--minutes N] [--nodes 3|4] [--writers N]
//           [--fault-every S] [--max-file-size BYTES] [--cooldown S] [--seed N]
//           [--log-level LEVEL] [--keep DIR] [--accounts N] [--max-amount N]
//
// --accounts 3 --max-amount 1 makes the balances go back and forth by 1
// between three accounts, so the same values come again and again: a node
// must take each change of a row only once it holds the earlier ones.
//
// --keep DIR: when a check fails, each node's log folder, server log and
// database log, and a dump of every table, are copied to DIR/node<i> before
// the cluster is removed (--log-level debug makes the server logs useful).
//
// The load, per writer (a stand-in client at one node), one transaction at a
// time, about one in ten ended by the client with a rollback:
//   transfer   two updates moving an amount between two of the shared
//              accounts (rows every node writes): the total never changes;
//   counter    a read-modify-write increment of the writer's own counter row;
//   event      an insert into a table with a serial id (several statements
//              at times), an update of the newest event written at another
//              node, or a delete of one of the writer's own events;
//   note       an insert into a table without a primary key, or an update of
//              one of the writer's own rows there.
// Faults, one at a time and in turn on every node, every --fault-every
// seconds until the last minute: a pause past every time-out (SIGSTOP,
// SIGCONT), a kill of the server and a restart, a restart of the node's
// PostgreSQL, and a kill of the leader and its restart (a new election).
// A small largest log file (--max-file-size) makes terms change as the
// files fill.
//
// The checks at the end, once the load has stopped and the cluster has
// settled: every table the same on every node; nothing prepared or open; the
// accounts' total unchanged; each counter at least its acknowledged
// increments and at most those plus the ones whose outcome is unknown;
// every acknowledged event and note present (unless an acknowledged delete
// removed it) and none that failed or was rolled back. Each server's
// resident memory is sampled every minute; a server keeps its committed
// transactions in memory for --cooldown seconds (tx_data_cooldown_sec,
// here 60 by default so that a server outlives the window between faults),
// so its memory grows until the window is full. From then on it must stay
// flat: a process that, once settled, grows by more than 1 MiB a minute
// over five minutes or more fails the memory check.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cluster_harness/cluster_harness.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qz::standin::Standin;
using qz::standin::TxReport;
using qz::standin::TxRequest;
using qz::testing::LocalCluster;

// The shared accounts and the largest amount a transfer moves (--accounts,
// --max-amount): few accounts and amounts of 1 make balances return to
// earlier values all the time.
int kAccounts = 16;
int kMaxAmount = 50;
constexpr std::int64_t kStartBalance = 1000;

struct Options {
  std::string qzserv = QZSERV_BINARY;
  int minutes = 20;
  int nodes = 3;
  int writers = 2;  // per node
  int fault_every_sec = 45;
  std::uint64_t max_file_size = 1'000'000;
  int cooldown_sec = 60;  // tx_data_cooldown_sec of every server
  unsigned seed = 1;
  std::string log_level = "info";
  std::string keep;  // where to keep the nodes' files when a check fails
};

void progress(const std::string& line) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::gmtime(&now));
  std::printf("[%s] %s\n", stamp, line.c_str());
  std::fflush(stdout);
}

// ------------------------------------------------------------------ outcomes

enum class Fate { acked, failed, unknown, rolled_back };

// Whether `complete` failed without an answer (a broken connection, a call
// past its time-out): as with a lost answer to COMMIT, it may have committed.
bool outcome_lost(const std::string& why) {
  for (const char* lost : {"complete refused (14)", "complete refused (4)", "complete refused (1): Timeout expired"})
    if (why.rfind(lost, 0) == 0) return true;
  return false;
}

Fate fate_of(const qz::Result<TxReport>& r, bool client_rollback) {
  if (!r) return Fate::failed;
  if (client_rollback) return Fate::rolled_back;
  if (r->committed) return Fate::acked;
  if (r->complete_result || outcome_lost(r->error)) return Fate::unknown;
  return Fate::failed;
}

// What one writer did, as far as the checks need it.
struct WriterBook {
  int id = 0;  // also its counter row
  int node = 0;
  std::map<Fate, int> fates;
  int increments_acked = 0, increments_unknown = 0;
  std::set<std::int64_t> events_acked, events_gone, events_unsure;  // by k
  std::set<std::int64_t> notes_acked, notes_gone, notes_unsure;
  std::vector<std::string> first_errors;
};

// ------------------------------------------------------------------ the load

class Writer {
 public:
  Writer(LocalCluster& cluster, int node, int id, unsigned seed, const std::atomic<bool>& stop)
      : cluster_(cluster), stop_(stop), rng_(seed) {
    book_.id = id;
    book_.node = node;
  }

  void run() {
    const std::string url = cluster_.node(book_.node).url();
    const std::string socket = cluster_.node(book_.node).socket_path();
    std::optional<Standin> s;
    while (!stop_) {
      if (!s) {
        auto opened = Standin::open({.conninfo = url, .socket_path = socket, .call_timeout = 5s});
        if (!opened) {
          std::this_thread::sleep_for(200ms);
          continue;
        }
        s.emplace(std::move(*opened));
      }
      if (!one(*s)) {
        s.reset();
        std::this_thread::sleep_for(50ms);
      }
    }
  }

  const WriterBook& book() const { return book_; }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // One transaction; false when the connection should be opened anew.
  bool one(Standin& s) {
    const bool rollback = pick(10) == 0;
    const int w = book_.id;
    std::vector<std::string> sql;
    enum { transfer, counter, ev_insert, ev_update, ev_delete, note_insert, note_update } kind;
    const int roll = pick(100);
    std::int64_t k = 0;
    if (roll < 30) {
      kind = transfer;
      const int a = pick(kAccounts) + 1;
      const int b = (a + pick(kAccounts - 1)) % kAccounts + 1;
      const int x = pick(kMaxAmount) + 1;
      sql = {fmt::format("update public.acc set bal = bal - {} where id = {}", x, a),
             fmt::format("update public.acc set bal = bal + {} where id = {}", x, b)};
    } else if (roll < 50) {
      kind = counter;
      sql = {fmt::format("update public.ctr set n = n + 1 where id = {}", w)};
    } else if (roll < 70) {
      kind = ev_insert;
      k = ++next_k_;
      sql = {fmt::format("insert into public.ev (w, k, note) values ({}, {}, 'new')", w, k)};
      if (pick(3) == 0) sql.push_back(fmt::format("update public.ev set note = 'twice' where w = {} and k = {}", w, k));
    } else if (roll < 80) {
      kind = ev_update;
      sql = {fmt::format(
          "update public.ev set note = 'by {}' where id = (select max(id) from public.ev where w <> {})", w, w)};
    } else if (roll < 85 && !book_.events_acked.empty()) {
      kind = ev_delete;
      auto it = book_.events_acked.begin();
      std::advance(it, pick(static_cast<int>(book_.events_acked.size())));
      k = *it;
      sql = {fmt::format("delete from public.ev where w = {} and k = {}", w, k)};
    } else if (roll < 93 || book_.notes_acked.empty()) {
      kind = note_insert;
      k = ++next_k_;
      sql = {fmt::format("insert into public.note values ({}, {}, 'a')", w, k)};
    } else {
      kind = note_update;
      auto it = book_.notes_acked.begin();
      std::advance(it, pick(static_cast<int>(book_.notes_acked.size())));
      k = *it;
      sql = {fmt::format("update public.note set v = v || '+' where w = {} and k = {}", w, k)};
    }

    auto r = s.run(TxRequest{.statements = sql, .client_rollback = rollback});
    const Fate fate = fate_of(r, rollback);
    ++book_.fates[fate];
    if (fate == Fate::failed && book_.first_errors.size() < 5)
      book_.first_errors.push_back(r ? r->error : r.error().text);

    switch (kind) {
      case counter:
        if (fate == Fate::acked) ++book_.increments_acked;
        if (fate == Fate::unknown) ++book_.increments_unknown;
        break;
      case ev_insert:
        if (fate == Fate::acked) book_.events_acked.insert(k);
        if (fate == Fate::unknown) book_.events_unsure.insert(k);
        break;
      case ev_delete:
        if (fate == Fate::acked) {
          book_.events_acked.erase(k);
          book_.events_gone.insert(k);
        } else if (fate == Fate::unknown) {
          book_.events_acked.erase(k);
          book_.events_unsure.insert(k);
        }
        break;
      case note_insert:
        if (fate == Fate::acked) book_.notes_acked.insert(k);
        if (fate == Fate::unknown) book_.notes_unsure.insert(k);
        break;
      default: break;
    }
    // After a failure start afresh: the server or the database may be gone.
    return fate != Fate::failed && fate != Fate::unknown;
  }

  LocalCluster& cluster_;
  const std::atomic<bool>& stop_;
  std::mt19937 rng_;
  std::int64_t next_k_ = 0;
  WriterBook book_;
};

// ------------------------------------------------------------------ checks

std::optional<std::int64_t> rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

std::set<std::int64_t> keys_of(LocalCluster& c, int node, const std::string& table, int w) {
  std::set<std::int64_t> out;
  auto rows = c.node(node).pg->query(fmt::format("select k from public.{} where w = {}", table, w));
  if (rows) {
    for (const auto& row : *rows) {
      if (!row.empty() && row[0]) out.insert(std::stoll(*row[0]));
    }
  }
  return out;
}

int check(LocalCluster& c, const std::vector<const WriterBook*>& books) {
  int failures = 0;
  auto fail = [&](const std::string& what) {
    ++failures;
    progress("FAIL " + what);
  };

  for (const char* table : {"acc", "ctr", "ev", "note"}) {
    const std::string sql = fmt::format(
        "select count(*) || ' ' || coalesce(md5(string_agg(t::text, ',' order by t::text)), '-') from public.{} t",
        table);
    auto same = c.wait_for_same(sql, 60s);
    if (!same) {
      fail(fmt::format("{} differs between nodes: {}", table, same.error().text));
    } else {
      progress(fmt::format("{}: the same on every node ({})", table, *same));
    }
  }
  if (std::string left = c.leftovers(); !left.empty()) fail("left prepared or open: " + left);

  for (int n = 0; n < c.size(); ++n) {
    auto total = c.node(n).pg->scalar("select sum(bal) from public.acc");
    if (!total || std::stoll(*total) != kAccounts * kStartBalance)
      fail(fmt::format("node {}: accounts total {} instead of {}", n, total ? *total : total.error().text,
                       kAccounts * kStartBalance));
  }

  for (const WriterBook* b : books) {
    for (int n = 0; n < c.size(); ++n) {
      auto v = c.node(n).pg->scalar(fmt::format("select n from public.ctr where id = {}", b->id));
      const std::int64_t got = v ? std::stoll(*v) : -1;
      if (got < b->increments_acked || got > b->increments_acked + b->increments_unknown)
        fail(fmt::format("node {}: counter of writer {} is {}, acknowledged {} (+{} unknown)", n, b->id, got,
                         b->increments_acked, b->increments_unknown));
      for (const auto& [table, acked, gone, unsure] :
           {std::tuple{"ev", &b->events_acked, &b->events_gone, &b->events_unsure},
            std::tuple{"note", &b->notes_acked, &b->notes_gone, &b->notes_unsure}}) {
        const auto have = keys_of(c, n, table, b->id);
        int missing = 0, extra = 0;
        for (auto k : *acked) missing += have.count(k) ? 0 : 1;
        for (auto k : have) extra += (acked->count(k) || unsure->count(k)) ? 0 : 1;
        (void)gone;
        if (missing || extra)
          fail(fmt::format("node {}: writer {} {}: {} acknowledged rows missing, {} rows that must not be there", n,
                           b->id, table, missing, extra));
      }
    }
  }
  return failures;
}

// Copies what a failed run leaves to look into: per node the log folder,
// the server log, the database log and every table as text.
void keep_files(LocalCluster& c, const std::string& dir) {
  namespace fs = std::filesystem;
  for (int n = 0; n < c.size(); ++n) (void)c.stop_server(n);
  for (int n = 0; n < c.size(); ++n) {
    const fs::path to = fs::path(dir) / fmt::format("node{}", n);
    std::error_code ec;
    fs::create_directories(to, ec);
    fs::copy(c.node(n).root, to / "qz", fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) progress(fmt::format("keep node {}: {}", n, ec.message()));
    fs::copy_file(c.node(n).pg->root_dir() / "server.log", to / "pg.log", fs::copy_options::overwrite_existing, ec);
    for (const char* table : {"acc", "ctr", "ev", "note"}) {
      std::ofstream out(to / fmt::format("{}.txt", table));
      auto rows = c.node(n).pg->query(fmt::format("select t::text from public.{} t order by 1", table));
      if (!rows) continue;
      for (const auto& row : *rows) out << (row.empty() || !row[0] ? "" : *row[0]) << '\n';
    }
  }
  progress("kept the nodes' files in " + dir);
}

// ------------------------------------------------------------------ faults

class Faults {
 public:
  Faults(LocalCluster& c, unsigned seed) : c_(c), rng_(seed) {}

  // One fault on the next node in turn; a line of what happened.
  std::string inject() {
    const int kind = round_ % 4;
    const int victim = (round_ / 4 + round_) % c_.size();
    ++round_;
    switch (kind) {
      case 0: {
        c_.kill(victim, SIGSTOP);
        std::this_thread::sleep_for(3s);
        c_.kill(victim, SIGCONT);
        return fmt::format("paused node {} for 3 s", victim);
      }
      case 1: return restart_server(victim, "killed and restarted the server of node");
      case 2: {
        auto r = c_.node(victim).pg->restart();
        return fmt::format("restarted the database of node {}{}", victim, r ? "" : ": " + r.error().text);
      }
      default: {
        auto leader = c_.wait_for_leader(10s);
        if (!leader) return "no leader to kill: " + leader.error().text;
        return restart_server(leader->leader, "killed and restarted the leader, node");
      }
    }
  }

  int count() const { return round_; }

 private:
  std::string restart_server(int i, const char* what) {
    c_.kill(i, SIGKILL);
    std::this_thread::sleep_for(500ms);
    auto r = c_.start_server(i);
    return fmt::format("{} {}{}", what, i, r ? "" : ": " + r.error().text);
  }

  LocalCluster& c_;
  std::mt19937 rng_;
  int round_ = 0;
};

// ------------------------------------------------------------------ main

[[noreturn]] void usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "qz-soak: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: qz-soak [--qzserv PATH] [--minutes N] [--nodes 3|4] [--writers N] [--fault-every S] "
               "[--max-file-size BYTES] [--cooldown S] [--seed N] [--log-level LEVEL] [--keep DIR] [--accounts N] "
               "[--max-amount N]\n");
  std::exit(why.empty() ? 0 : 2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " wants a value");
      return argv[++i];
    };
    auto number = [&]() -> long long {
      const std::string v = value();
      try {
        std::size_t used = 0;
        const long long n = std::stoll(v, &used);
        if (used != v.size() || n < 0) throw std::invalid_argument(v);
        return n;
      } catch (const std::exception&) {
        usage(a + " wants a whole number, not \"" + v + "\"");
      }
    };
    if (a == "--qzserv") o.qzserv = value();
    else if (a == "--minutes") o.minutes = static_cast<int>(number());
    else if (a == "--nodes") o.nodes = static_cast<int>(number());
    else if (a == "--writers") o.writers = static_cast<int>(number());
    else if (a == "--fault-every") o.fault_every_sec = static_cast<int>(number());
    else if (a == "--max-file-size") o.max_file_size = static_cast<std::uint64_t>(number());
    else if (a == "--cooldown") o.cooldown_sec = static_cast<int>(number());
    else if (a == "--seed") o.seed = static_cast<unsigned>(number());
    else if (a == "--log-level") o.log_level = value();
    else if (a == "--keep") o.keep = value();
    else if (a == "--accounts") kAccounts = static_cast<int>(number());
    else if (a == "--max-amount") kMaxAmount = static_cast<int>(number());
    else if (a == "-h" || a == "--help") usage("");
    else usage("unknown argument " + a);
  }
  if (o.nodes < 3 || o.nodes > 4) usage("--nodes is 3 or 4");
  if (kAccounts < 2 || kMaxAmount < 1) usage("--accounts >= 2, --max-amount >= 1");
  if (o.minutes < 1 || o.writers < 1 || o.fault_every_sec < 5) usage("--minutes, --writers >= 1, --fault-every >= 5");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  progress(fmt::format("soak: {} nodes, {} writers per node, {} min, a fault every {} s, log files of at most {} bytes, "
                       "committed transactions kept in memory {} s, {} accounts, amounts of 1 to {}",
                       o.nodes, o.writers, o.minutes, o.fault_every_sec, o.max_file_size, o.cooldown_sec, kAccounts,
                       kMaxAmount));

  qz::testing::ClusterOptions co{.nodes = o.nodes, .qzserv = o.qzserv};
  co.settings["fs_max_file_size"] = std::to_string(o.max_file_size);
  co.settings["log_level"] = o.log_level;
  co.settings["tx_data_cooldown_sec"] = std::to_string(o.cooldown_sec);
  auto started = LocalCluster::start(co);
  if (!started) {
    progress("cannot start the cluster: " + started.error().text);
    return 1;
  }
  LocalCluster& c = **started;
  const int writers = o.nodes * o.writers;
  std::string schema =
      "create table public.acc (id int primary key, bal bigint not null);"
      "create table public.ctr (id int primary key, n bigint not null);"
      "create table public.ev (id bigserial primary key, w int not null, k bigint not null, note text);"
      "create table public.note (w int not null, k bigint not null, v text);";
  schema += fmt::format("insert into public.acc select g, {} from generate_series(1, {}) g;", kStartBalance, kAccounts);
  schema += fmt::format("insert into public.ctr select g, 0 from generate_series(1, {}) g;", writers);
  if (auto r = c.exec_all(schema); !r) {
    progress("schema: " + r.error().text);
    return 1;
  }
  if (auto r = c.start_servers(); !r) {
    progress("servers: " + r.error().text);
    return 1;
  }
  auto leader = c.wait_for_leader(60s);
  if (!leader) {
    progress("no leader: " + leader.error().text);
    return 1;
  }
  const std::uint64_t first_term = leader->term;
  for (int n = 0; n < c.size(); ++n) {
    auto s = c.standin(n);
    if (!s) {
      progress("stand-in: " + s.error().text);
      return 1;
    }
    for (const char* t : {"public.acc", "public.ctr", "public.ev", "public.note"}) {
      if (auto w = (*s)->watch(t); !w) {
        progress(fmt::format("watch {}: {}", t, w.error().text));
        return 1;
      }
    }
  }
  progress(fmt::format("cluster up: node {} leads term {}", leader->leader, leader->term));

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Writer>> ws;
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    ws.push_back(std::make_unique<Writer>(c, i % o.nodes, i + 1, o.seed * 1000 + i, stop));
  }
  for (auto& w : ws) threads.emplace_back([&w] { w->run(); });

  Faults faults(c, o.seed);
  const auto begin = Clock::now();
  const auto end = begin + std::chrono::minutes(o.minutes);
  const auto faults_end = end - 60s;
  auto next_fault = begin + std::chrono::seconds(o.fault_every_sec);
  auto next_sample = begin;
  // Per node, one sample a minute: the server's pid and resident KiB (-1
  // while it is not running).
  std::map<int, std::vector<std::pair<pid_t, std::int64_t>>> rss;
  std::uint64_t last_term = first_term;
  std::set<std::uint64_t> terms_seen{first_term};
  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= next_sample) {
      std::string line = fmt::format("minute {}: rss", rss.empty() ? 0 : rss.begin()->second.size());
      for (int n = 0; n < c.size(); ++n) {
        auto* server = c.node(n).server.get();
        const std::int64_t kib = server && !server->poll() ? rss_kib(server->pid()).value_or(-1) : -1;
        rss[n].emplace_back(server ? server->pid() : -1, kib);
        line += kib < 0 ? std::string(" -") : fmt::format(" {} MiB", kib / 1024);
      }
      for (int n = 0; n < c.size(); ++n) {
        if (auto st = c.status(n); st && st->count("term")) {
          last_term = std::max<std::uint64_t>(last_term, std::stoull(st->at("term")));
          terms_seen.insert(std::stoull(st->at("term")));
        }
      }
      progress(fmt::format("{}, term {}", line, last_term));
      next_sample += 60s;
    }
    if (now >= next_fault && now < faults_end) {
      progress(faults.inject());
      next_fault += std::chrono::seconds(o.fault_every_sec);
      continue;
    }
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  progress("load stopped");

  // Every server runs at the end: a restart that failed above is retried.
  for (int n = 0; n < c.size(); ++n) {
    auto* server = c.node(n).server.get();
    if (!server || server->poll()) {
      progress(fmt::format("node {} was not running at the end: started again", n));
      (void)c.start_server(n);
    }
  }
  if (auto l = c.wait_for_leader(60s); l) last_term = std::max(last_term, l->term);

  std::vector<const WriterBook*> books;
  std::map<Fate, int> fates;
  for (auto& w : ws) {
    books.push_back(&w->book());
    for (auto [f, n] : w->book().fates) fates[f] += n;
  }
  const int failures = check(c, books);
  if (failures != 0 && !o.keep.empty()) keep_files(c, o.keep);

  std::printf("\n## Soak run\n\n");
  std::printf("- nodes %d, writers %d, %d minutes, faults injected %d, terms %llu to %llu\n", o.nodes, writers,
              o.minutes, faults.count(), static_cast<unsigned long long>(first_term),
              static_cast<unsigned long long>(last_term));
  std::printf("- transactions: %d acknowledged, %d failed, %d unknown outcome, %d rolled back by the client\n",
              fates[Fate::acked], fates[Fate::failed], fates[Fate::unknown], fates[Fate::rolled_back]);
  for (const auto& w : ws) {
    for (const auto& e : w->book().first_errors) {
      std::printf("  - writer %d at node %d failed: %s\n", w->book().id, w->book().node, e.c_str());
      break;
    }
  }
  std::printf("- resident memory per node, MiB, one sample a minute (| marks a new server process):\n");
  // A process has settled once its committed-data window is full, a minute
  // after it began: from that sample on its memory must stay flat.
  const std::size_t settled_from = static_cast<std::size_t>((o.cooldown_sec + 59) / 60 + 2);
  constexpr std::size_t kLeastSettled = 6;  // samples: five minutes
  int memory_failures = 0;
  for (const auto& [n, samples] : rss) {
    std::string line;
    std::map<pid_t, std::vector<std::int64_t>> by_pid;
    pid_t last_pid = 0;
    for (auto [pid, kib] : samples) {
      if (pid != last_pid && !line.empty()) line += " |";
      last_pid = pid;
      line += kib < 0 ? " -" : fmt::format(" {}", kib / 1024);
      if (kib >= 0) by_pid[pid].push_back(kib);
    }
    // The growth of the longest-lived process once settled: the lowest of
    // its last three samples against the highest of the first three settled
    // ones (a burst of catch-up in between is no growth), allowed 1 MiB a
    // minute between the two.
    std::string growth;
    const std::vector<std::int64_t>* longest = nullptr;
    for (const auto& [pid, v] : by_pid)
      if (!longest || v.size() > longest->size()) longest = &v;
    if (longest && longest->size() >= settled_from + kLeastSettled) {
      const std::vector<std::int64_t> settled(longest->begin() + static_cast<std::ptrdiff_t>(settled_from),
                                              longest->end());
      const std::int64_t first = std::max({settled[0], settled[1], settled[2]});
      const std::size_t k = settled.size();
      const std::int64_t last = std::min({settled[k - 3], settled[k - 2], settled[k - 1]});
      const std::int64_t allowed = static_cast<std::int64_t>(k - 3) * 1024;
      const bool flat = last - first <= allowed;
      memory_failures += flat ? 0 : 1;
      growth = fmt::format(" (longest-lived process, settled from its minute {}, over {} min: {:+} MiB, {})",
                           settled_from, k - 1, (last - first) / 1024, flat ? "flat" : "GROWING");
    } else {
      growth = fmt::format(" (no process lived {} minutes: memory not judged)", settled_from + kLeastSettled);
    }
    std::printf("  - node %d:%s%s\n", n, line.c_str(), growth.c_str());
  }
  const int all_failures = failures + memory_failures;
  std::printf("- outcome: %s\n",
              all_failures == 0 ? "every check held" : fmt::format("{} checks failed", all_failures).c_str());
  return all_failures == 0 ? 0 : 1;
}
