// Faults under load: three qzserv processes, each with its own PostgreSQL
// instance, a steady write load from the stand-in at every node, and one
// fault injected while it runs. Every scenario ends with the same checks:
// every acknowledged transaction is on every node, no failed one on any,
// nothing prepared or left open, and every node takes a fresh write again.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <latch>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cluster_harness/cluster_harness.hpp"
#include "gen/messages.hpp"
#include "rpc/client.hpp"
#include "rpc/codec.hpp"

namespace qz::serv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LocalCluster;
using standin::TxReport;
using standin::TxRequest;

constexpr auto kLeaderWait = 40s;
constexpr auto kSameWait = 30s;
constexpr auto kCleanWait = 20s;
constexpr auto kServeWait = 30s;

// The whole content the load writes: its rows with their values, the
// counters, and the rows of the table without a primary key.
constexpr const char* kRows =
    "select (select count(*) || ' ' || coalesce(md5(string_agg(t::text, ',' order by id)), '-') from public.t)"
    " || ' ' || (select coalesce(string_agg(id || '=' || n, ',' order by id), '-') from public.c)"
    " || ' ' || (select count(*) || ' ' || coalesce(md5(string_agg(u::text, ',' order by k)), '-') from public.u)";
// Writers per node at most: each has its counter row in public.c, with the
// id writer_id() gives.
constexpr int kMaxWriters = 200;
constexpr int writer_id(int node, int writer) { return node * 1000 + writer; }

// ------------------------------------------------------------ the load

// What became of one transaction of the load.
enum class Fate {
  acked,    // committed at its node: must be everywhere
  failed,   // the cluster never agreed to commit it: must be nowhere
  unknown,  // the node's own commit failed after the cluster agreed, or the
            // answer to complete was lost: the nodes must agree either way
};

// What one transaction of the load did.
enum class Kind {
  insert,   // a new row of public.t, with the key `key`
  update,   // appended `mark` to the value of row `key` of public.t, written at another node
  counter,  // incremented the counter row `key` of public.c (read, modify, write)
  loose,    // a new row of public.u (no primary key), with k = `key`
};

struct TxOutcome {
  int node = 0;
  std::int64_t key = 0;
  Fate fate = Fate::failed;
  std::string why;
  Kind kind = Kind::insert;
  std::string mark;
};

// Whether a `complete` failed without an answer from the server: the
// connection broke (14) or the call outlived its time-out (1, 4). As with
// a lost answer to a plain COMMIT, the transaction may have committed.
bool outcome_lost(const std::string& why) {
  for (const char* lost : {"complete refused (14)", "complete refused (4)", "complete refused (1): Timeout expired"})
    if (why.rfind(lost, 0) == 0) return true;
  return false;
}

// A few client threads at each origin node, each with its own stand-in,
// running short transactions until stopped (or their count runs out):
// inserts with unique keys, updates of rows other nodes inserted, increments
// of the thread's own counter row, inserts into a table without a primary
// key. A thread whose node is down keeps trying to reconnect.
class Load {
 public:
  Load(LocalCluster& cluster, std::vector<int> origins, int threads_per_node = 2, int max_per_thread = 400)
      : cluster_(cluster),
        origins_(std::move(origins)),
        threads_per_node_(threads_per_node),
        max_per_thread_(max_per_thread) {}
  ~Load() { stop(); }

  // A refused transaction leaves its session as it is: the next one runs on
  // the same database connection and the same channel to the server. For a
  // load without faults, where a refusal says nothing of the connections:
  // two hundred writers each opening a new session after every refusal
  // make the database fork backends in waves, which is load of the test's
  // own making.
  void keep_sessions_after_refusals() { keep_sessions_ = true; }

  // Every thread opens its session, runs its first transaction and waits;
  // go() lets all of them write on at once. The load is then the writers',
  // and the database's start of a backend for each of them (the fork, the
  // first use of the tables and the capture trigger) is over before it
  // (wait_until_open).
  void open_sessions_first() { open_first_ = true; }
  // The time limit of each call to the node's server (3 s unless set).
  void call_timeout(std::chrono::milliseconds limit) { call_timeout_ = limit; }
  // Whether every thread's session opened and wrote within `limit`.
  bool wait_until_open(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (opened_ && !opened_->try_wait()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void go() {
    if (go_ && !went_.exchange(true)) go_->count_down();
  }

  void start() {
    assert(threads_per_node_ <= kMaxWriters);
    if (open_first_) {
      opened_ = std::make_unique<std::latch>(std::ssize(origins_) * threads_per_node_);
      go_ = std::make_unique<std::latch>(1);
    }
    for (int n : origins_) {
      for (int j = 0; j < threads_per_node_; ++j) {
        const int writer = writer_id(n, j);
        const std::int64_t base = (writer + 1) * 1'000'000LL;
        threads_.emplace_back([this, n, writer, base] { run(n, writer, base); });
      }
    }
  }

  void stop() {
    stopping_ = true;
    go();
    finish();
  }

  // Waits until every thread has run its transactions.
  void finish() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<TxOutcome> outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
  }
  int count(Fate fate, int node = -1) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(outcomes_.begin(), outcomes_.end(), [&](const TxOutcome& o) {
      return o.fate == fate && (node < 0 || o.node == node);
    }));
  }
  // The first failure texts seen at `node` (for the record).
  // The reasons of the node's failed transactions, the most frequent first,
  // each with its count.
  std::string failures(int node, int most = 5) const {
    std::lock_guard lock(mu_);
    std::map<std::string, int> counts;
    for (const auto& o : outcomes_) {
      if (o.node == node && o.fate != Fate::acked) ++counts[o.why];
    }
    std::vector<std::pair<int, std::string>> ranked;
    for (auto& [why, n] : counts) ranked.emplace_back(n, why);
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string out;
    for (std::size_t i = 0; i < ranked.size() && i < static_cast<std::size_t>(most); ++i)
      out += fmt::format("\n    {} x {}", ranked[i].first, ranked[i].second);
    return out;
  }
  std::string summary() const {
    std::lock_guard lock(mu_);
    int acked = 0, failed = 0, unknown = 0, updates = 0, counters = 0;
    for (const auto& o : outcomes_) {
      acked += o.fate == Fate::acked;
      failed += o.fate == Fate::failed;
      unknown += o.fate == Fate::unknown;
      updates += o.kind == Kind::update && o.fate == Fate::acked;
      counters += o.kind == Kind::counter && o.fate == Fate::acked;
    }
    return fmt::format("{} acknowledged ({} updates, {} increments), {} failed, {} unknown", acked, updates,
                       counters, failed, unknown);
  }

 private:
  void record(TxOutcome o) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(o));
  }

  // A row of public.t that another node inserted and that was
  // acknowledged, picked at random; 0 when there is none yet.
  std::int64_t row_from_elsewhere(int node, std::mt19937_64& rng) const {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> rows;
    for (const auto& o : outcomes_)
      if (o.kind == Kind::insert && o.fate == Fate::acked && o.node != node) rows.push_back(o.key);
    if (rows.empty()) return 0;
    return rows[rng() % rows.size()];
  }

  // The transaction of step i: mostly inserts, then an update of a row
  // written elsewhere, a counter increment, and an insert into the table
  // without a primary key, in turn.
  TxOutcome next_tx(int node, int writer, std::int64_t base, int i, std::mt19937_64& rng,
                    std::vector<std::string>& sql) const {
    TxOutcome o{.node = node, .key = base + i};
    switch (i % 5) {
      case 1:
        if (const std::int64_t row = row_from_elsewhere(node, rng); row != 0) {
          o.kind = Kind::update;
          o.key = row;
          o.mark = fmt::format("+{}", base + i);
          sql = {fmt::format("update public.t set v = v || '{}' where id = {}", o.mark, row)};
          return o;
        }
        break;
      case 2:
        o.kind = Kind::counter;
        o.key = writer;
        sql = {fmt::format("update public.c set n = n + 1 where id = {}", writer)};
        return o;
      case 4:
        o.kind = Kind::loose;
        sql = {fmt::format("insert into public.u values ({}, 'n{}')", o.key, node)};
        return o;
      default:
        break;
    }
    sql = {fmt::format("insert into public.t values ({}, 'n{}')", o.key, node)};
    return o;
  }

  void run(int node, int writer, std::int64_t base) {
    const std::string url = cluster_.node(node).url();
    const std::string socket = cluster_.node(node).socket_path();
    std::optional<standin::Standin> s;
    std::mt19937_64 rng(static_cast<std::uint64_t>(base));
    bool wrote = false;  // with open_sessions_first: counted down once
    for (int i = 0; i < max_per_thread_ && !stopping_; ++i) {
      if (!s) {
        auto opened = standin::Standin::open({.conninfo = url, .socket_path = socket, .call_timeout = call_timeout_});
        if (!opened) {
          std::this_thread::sleep_for(100ms);
          continue;
        }
        s.emplace(std::move(*opened));
      }
      std::vector<std::string> sql;
      TxOutcome o = next_tx(node, writer, base, i, rng, sql);
      auto r = s->run(TxRequest{.statements = sql});
      if (opened_ && !wrote) {
        // The session has written once: the backend's first use is over.
        wrote = true;
        opened_->count_down();
        go_->wait();
      }
      // An update whose row has not reached this node yet changes nothing.
      if (r && r->committed && r->reported.empty() && o.kind == Kind::update) continue;
      if (!r) {
        // The database connection broke before the cluster was asked to
        // commit: the transaction must not survive anywhere.
        o.why = r.error().text;
      } else if (r->committed) {
        o.fate = Fate::acked;
      } else {
        o.why = r->error;
        if (r->complete_result || outcome_lost(r->error)) o.fate = Fate::unknown;
      }
      const bool ok = o.fate == Fate::acked;
      record(std::move(o));
      if (!ok) {
        // Start afresh: the server or the database may have gone away.
        if (!r || !keep_sessions_) s.reset();
        std::this_thread::sleep_for(50ms);
      }
    }
  }

  LocalCluster& cluster_;
  const std::vector<int> origins_;
  const int threads_per_node_;
  const int max_per_thread_;
  bool keep_sessions_ = false;
  std::chrono::milliseconds call_timeout_ = 3s;
  bool open_first_ = false;
  std::unique_ptr<std::latch> opened_;  // every thread's session is open
  std::unique_ptr<std::latch> go_;      // the writers may start
  std::atomic<bool> went_{false};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::vector<TxOutcome> outcomes_;
};

// ------------------------------------------------------------ raw clients

template <class T>
T block_on(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

// One gRPC call with raw request bytes; the status code (0 on success).
int raw_call(const std::string& address, const std::string& path, const std::string& body) {
  return block_on([](std::string address, std::string path, std::string body) -> boost::asio::awaitable<int> {
    // Named first: a braced temporary in a statement with co_await is
    // destroyed twice by g++ 12.
    types::rpc::ChannelOptions options{.address = address};
    auto channel = co_await types::rpc::GenericChannel::connect(options);
    if (!channel) co_return -1;
    types::rpc::CallOptions call_options{3000ms};
    auto r = co_await (*channel)->call(path, body, call_options);
    co_return r ? 0 : static_cast<int>(r.error().code);
  }(address, path, body));
}

// Opens a stream socket to a TCP port on loopback or a Unix socket.
int open_socket(const std::string& where) {
  if (where.rfind("unix:", 0) == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, where.c_str() + 5, sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(where)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes`, reads whatever comes back for a moment, closes.
void send_raw(const std::string& where, const std::string& bytes) {
  int fd = open_socket(where);
  ASSERT_GE(fd, 0) << "cannot connect to " << where;
  timeval tv{.tv_sec = 0, .tv_usec = 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[4096];
  for (int i = 0; i < 4 && ::recv(fd, buf, sizeof buf, 0) > 0; ++i) {
  }
  ::close(fd);
}

// HTTP/2 pieces for hand-made requests.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload,
                  std::uint32_t declared = UINT32_MAX) {
  const std::uint32_t len = declared == UINT32_MAX ? payload.size() : declared;
  std::string f;
  f += static_cast<char>((len >> 16) & 0xff);
  f += static_cast<char>((len >> 8) & 0xff);
  f += static_cast<char>(len & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);
  for (int shift : {16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}
constexpr const char* kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A header block of literal fields (never indexed, no Huffman coding).
std::string headers_block(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  auto put = [&](const std::string& s) {
    // Lengths here stay below 127.
    out += static_cast<char>(s.size());
    out += s;
  };
  for (const auto& [name, value] : fields) {
    out += '\x10';
    put(name);
    put(value);
  }
  return out;
}

// A gRPC request whose message prefix declares `declared` bytes but carries
// `body`.
std::string grpc_request(const std::string& path, const std::string& body, std::uint32_t declared) {
  std::string hs = headers_block({{":method", "POST"},
                                  {":scheme", "http"},
                                  {":path", path},
                                  {":authority", "localhost"},
                                  {"content-type", "application/grpc"},
                                  {"te", "trailers"}});
  std::string msg(1, '\0');
  for (int shift : {24, 16, 8, 0}) msg += static_cast<char>((declared >> shift) & 0xff);
  msg += body;
  return std::string(kPreface) + frame(0x4, 0, 0, "") + frame(0x1, 0x4, 1, hs) + frame(0x0, 0x1, 1, msg);
}

// Resident bytes of process `pid` (0 when it is gone).
long long resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Runs the hostile caller (rpc_h2_flood.py) with `args` while sampling the
// resident size of `pid` every 10 ms; its output lines and the peak growth.
struct Flood {
  std::vector<std::string> lines;
  long long growth = 0;
};
Flood flood_while_sampling(pid_t pid, const std::string& args) {
  Flood out;
  const long long base = resident_bytes(pid);
  std::atomic<long long> peak{base};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_bytes(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const std::string cmd = std::string("timeout 300 /usr/bin/python3 ") + QZ_H2_FLOOD_SCRIPT + " " + args + " 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.lines.push_back(line);
    }
    ::pclose(p);
  }
  done = true;
  sampler.join();
  out.growth = peak - base;
  return out;
}

// ------------------------------------------------------------ the fixture

std::vector<int> all_nodes() { return {0, 1, 2}; }
std::vector<int> all_but(int node) {
  std::vector<int> out;
  for (int n : all_nodes()) {
    if (n != node) out.push_back(n);
  }
  return out;
}

class FaultTest : public ::testing::Test {
 protected:
  // The number of nodes of the cluster each test starts.
  virtual int node_count() const { return 3; }

  void SetUp() override { start_cluster({.nodes = node_count(), .qzserv = QZSERV_BINARY}); }

  // Starts the cluster and makes the tables the load writes at every node,
  // with a counter row for every writer the load may run.
  void start_cluster(const testing::ClusterOptions& options) {
    auto c = LocalCluster::start(options);
    ASSERT_TRUE(c) << c.error().text;
    cluster = std::move(*c);
    auto made = cluster->exec_all(fmt::format(
        "create table public.t (id bigint primary key, v text);"
        "create table public.c (id int primary key, n bigint not null);"
        "insert into public.c select n * {} + j, 0 from generate_series(0, {}) n, generate_series(0, {}) j;"
        "create table public.u (k bigint, v text)",
        writer_id(1, 0), options.nodes - 1, kMaxWriters - 1));
    ASSERT_TRUE(made) << made.error().text;
  }

  void TearDown() override {
    // QZ_FAULT_LOGS=<folder> keeps every node's whole server log of a
    // failed test there.
    if (const char* keep = std::getenv("QZ_FAULT_LOGS"); keep && HasFailure() && cluster) {
      std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::replace(name.begin(), name.end(), '/', '_');
      std::error_code made;
      std::filesystem::create_directories(keep, made);
      for (int i = 0; i < cluster->size(); ++i) {
        std::error_code ec;
        std::filesystem::copy_file(cluster->node(i).log_path(),
                                   std::filesystem::path(keep) / fmt::format("{}-node{}.log", name, i),
                                   std::filesystem::copy_options::overwrite_existing, ec);
        // And its database's own log.
        std::filesystem::copy_file(cluster->node(i).pg->root_dir() / "server.log",
                                   std::filesystem::path(keep) / fmt::format("{}-node{}-pg.log", name, i),
                                   std::filesystem::copy_options::overwrite_existing, ec);
      }
    }
    if (!mounted.empty()) {
      if (cluster) {
        for (int i = 0; i < cluster->size(); ++i) cluster->stop_server(i, 5s);
      }
      for (const auto& m : mounted) ::umount2(m.c_str(), MNT_DETACH);
    }
  }

  // Starts the servers, waits for a leader and watches the table everywhere.
  void start() {
    ASSERT_TRUE(cluster->start_servers());
    leader = wait_leader();
    ASSERT_GE(leader, 0);
    for (int i = 0; i < cluster->size(); ++i) {
      auto s = cluster->standin(i);
      ASSERT_TRUE(s) << s.error().text;
      for (const char* table : {"public.t", "public.c", "public.u"}) {
        auto w = (*s)->watch(table);
        ASSERT_TRUE(w) << w.error().text;
      }
    }
  }

  int wait_leader(std::chrono::milliseconds limit = kLeaderWait) {
    auto view = cluster->wait_for_leader(limit);
    EXPECT_TRUE(view) << (view ? "" : view.error().text) << logs();
    return view ? view->leader : -1;
  }

  std::string logs() {
    std::string out;
    for (int i = 0; i < cluster->size(); ++i) out += fmt::format("\n---- node {} log:\n{}", i, cluster->log_tail(i));
    return out;
  }

  // Runs the load for `before`, calls `fault`, runs it `after` more.
  void under_load(Load& load, std::chrono::milliseconds before, const std::function<void()>& fault,
                  std::chrono::milliseconds after) {
    load.start();
    std::this_thread::sleep_for(before);
    fault();
    std::this_thread::sleep_for(after);
    load.stop();
  }

  std::set<std::int64_t> keys_at(int node) {
    std::set<std::int64_t> keys;
    for (const auto& [key, value] : values_at(node, "select id, v from public.t")) keys.insert(key);
    return keys;
  }

  // The rows `sql` gives at `node` as key -> text (two columns).
  std::map<std::int64_t, std::string> values_at(int node, const std::string& sql) {
    std::map<std::int64_t, std::string> out;
    auto rows = cluster->node(node).pg->query(sql);
    EXPECT_TRUE(rows) << rows.error().text;
    if (rows) {
      for (const auto& r : *rows) out[std::stoll(*r[0])] = r[1] ? *r[1] : "";
    }
    return out;
  }

  // Every acknowledged transaction of the load at `node` with its final
  // values, and none that failed: inserts present, each update's mark in
  // its row, each counter between its acknowledged increments and those
  // plus the ones whose outcome is unknown.
  void expect_load_at(int node, const std::vector<TxOutcome>& outcomes) {
    SCOPED_TRACE(fmt::format("node {}", node));
    const auto rows = values_at(node, "select id, v from public.t");
    const auto counters = values_at(node, "select id, n::text from public.c");
    const auto loose = values_at(node, "select k, v from public.u");
    std::string missing, present;
    std::map<std::int64_t, std::pair<int, int>> increments;  // counter -> (acknowledged, unknown)
    for (const auto& o : outcomes) {
      bool here = false;
      switch (o.kind) {
        case Kind::insert:
          here = rows.contains(o.key);
          break;
        case Kind::loose:
          here = loose.contains(o.key);
          break;
        case Kind::update: {
          auto it = rows.find(o.key);
          here = it != rows.end() && it->second.find(o.mark + "+") != std::string::npos;
          here = here || (it != rows.end() && it->second.ends_with(o.mark));
          break;
        }
        case Kind::counter:
          if (o.fate == Fate::acked) ++increments[o.key].first;
          if (o.fate == Fate::unknown) ++increments[o.key].second;
          continue;
      }
      if (o.fate == Fate::acked && !here) missing += fmt::format(" {}{}@{}", o.key, o.mark, o.node);
      if (o.fate == Fate::failed && here) present += fmt::format(" {}{}@{} ({})", o.key, o.mark, o.node, o.why);
    }
    EXPECT_EQ(missing, "") << "acknowledged but missing";
    EXPECT_EQ(present, "") << "failed but present";
    for (const auto& [id, counts] : increments) {
      auto it = counters.find(id);
      const std::int64_t n = it == counters.end() ? -1 : std::stoll(it->second);
      EXPECT_GE(n, counts.first) << "counter " << id << " lost acknowledged increments";
      EXPECT_LE(n, counts.first + counts.second) << "counter " << id << " holds failed increments";
    }
  }

  // No prepared transaction and no open transaction on any node.
  void expect_clean() {
    auto deadline = Clock::now() + kCleanWait;
    std::string left = cluster->leftovers();
    while (!left.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      left = cluster->leftovers();
    }
    EXPECT_EQ(left, "") << logs();
  }

  // A fresh write at `node` commits, within a bounded number of tries.
  void expect_serves(int node, std::int64_t key) {
    auto deadline = Clock::now() + kServeWait;
    std::string last;
    while (Clock::now() < deadline) {
      cluster->reopen_standin(node);
      auto s = cluster->standin(node);
      if (s) {
        auto r = (*s)->run(TxRequest{.statements = {fmt::format("insert into public.t values ({}, 'fresh')", key)}});
        if (r && r->committed) return;
        last = r ? r->error : r.error().text;
      } else {
        last = s.error().text;
      }
      std::this_thread::sleep_for(300ms);
    }
    ADD_FAILURE() << "node " << node << " takes no write: " << last << logs();
  }

  // The end state of every scenario, once every server runs again.
  void expect_settled(const Load& load) {
    EXPECT_GE(wait_leader(), 0);
    auto same = cluster->wait_for_same(kRows, kSameWait);
    EXPECT_TRUE(same) << (same ? "" : same.error().text) << "\nload: " << load.summary() << logs();

    const auto outcomes = load.outcomes();
    for (int n = 0; n < cluster->size(); ++n) expect_load_at(n, outcomes);
    expect_clean();

    for (int n = 0; n < cluster->size(); ++n) expect_serves(n, 900'000'000 + n);
    auto after = cluster->wait_for_same(kRows, kSameWait);
    EXPECT_TRUE(after) << (after ? "" : after.error().text) << logs();
    expect_clean();
  }

  std::unique_ptr<LocalCluster> cluster;
  int leader = -1;
  std::vector<std::string> mounted;  // folders with a mount of the test's own
};

// ------------------------------------------------------------ server processes

struct ProcessFault {
  const char* name;
  bool at_leader;  // the leader, else a member
  int signal;      // SIGKILL (then a restart) or SIGSTOP (then SIGCONT)
  std::chrono::milliseconds down;
  bool victim_originates;  // the victim's own clients write too
};

class ProcessFaultTest : public FaultTest, public ::testing::WithParamInterface<ProcessFault> {};

TEST_P(ProcessFaultTest, AcknowledgedWritesSurvive) {
  const auto& fault = GetParam();
  start();
  ASSERT_GE(leader, 0);
  const int victim = fault.at_leader ? leader : (leader + 1) % 3;

  Load load(*cluster, fault.victim_originates ? all_nodes() : all_but(victim));
  under_load(
      load, 1500ms,
      [&] {
        cluster->kill(victim, fault.signal);
        std::this_thread::sleep_for(fault.down);
        if (fault.signal == SIGKILL) {
          ASSERT_TRUE(cluster->start_server(victim));
        } else {
          cluster->kill(victim, SIGCONT);
        }
      },
      3000ms);
  RecordProperty("load", load.summary());
  std::cout << "[ load     ] " << fault.name << ": " << load.summary() << "\n";
  EXPECT_GT(load.count(Fate::acked), 0) << logs();
  expect_settled(load);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProcessFaultTest,
    ::testing::Values(
        // A party member killed while transactions are between their
        // steps (PREPARE sent, COMMIT PREPARED not yet).
        ProcessFault{"KillMember", false, SIGKILL, 1000ms, false},
        // The leader killed while check-ins arrive from the other nodes.
        ProcessFault{"KillLeader", true, SIGKILL, 1000ms, false},
        // Paused well past the peer time-outs, then resumed.
        ProcessFault{"PauseMember", false, SIGSTOP, 2500ms, false},
        ProcessFault{"PauseLeader", true, SIGSTOP, 2500ms, false},
        // The same with the victim's own clients writing: a transaction
        // whose origin dies (or stalls past its client's time-out) after
        // the party's COMMIT PREPARED and before its answer.
        ProcessFault{"KillOrigin", false, SIGKILL, 1000ms, true},
        ProcessFault{"PauseOrigin", false, SIGSTOP, 2500ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The origin's server dies after the check-in and the first change, before
// the client asks to commit: the party's open transactions must go.
TEST_F(FaultTest, OriginKilledAfterCheckin) {
  start();
  ASSERT_GE(leader, 0);
  const int origin = (leader + 1) % 3;

  Load load(*cluster, all_but(origin));
  std::optional<Result<TxReport>> probe;
  std::thread prober;
  // The origin dies while the probe sleeps, after its insert was checked
  // in: the kill waits for the server's answer, however slow the machine.
  std::promise<void> checked_in;
  std::once_flag once;
  auto go_on = [&] { std::call_once(once, [&] { checked_in.set_value(); }); };
  auto at_sleep = checked_in.get_future();
  under_load(
      load, 1500ms,
      [&] {
        prober = std::thread([&] {
          auto s = standin::Standin::open({.conninfo = cluster->node(origin).url(),
                                           .socket_path = cluster->node(origin).socket_path(),
                                           .call_timeout = 3s});
          if (!s) {
            probe = std::unexpected(s.error());
          } else {
            probe = s->run(TxRequest{
                .statements = {"insert into public.t values (777, 'probe')", "select pg_sleep(2)"},
                .after_statement = [&](std::size_t i) {
                  if (i == 0) go_on();
                }});
          }
          go_on();  // failed before its insert was answered
        });
        at_sleep.wait_for(30s);
        std::this_thread::sleep_for(200ms);  // into the sleep
        cluster->kill(origin, SIGKILL);
        prober.join();
        ASSERT_TRUE(cluster->start_server(origin));
      },
      3000ms);
  std::cout << "[ load     ] " << load.summary() << "\n";
  ASSERT_TRUE(probe.has_value());
  if (*probe) {
    EXPECT_FALSE((*probe)->committed);
    EXPECT_FALSE((*probe)->reported.empty()) << "the probe's change never reached the server: " << (*probe)->error;
  }
  expect_settled(load);
  for (int n = 0; n < 3; ++n) EXPECT_EQ(keys_at(n).count(777), 0u) << "node " << n;
}

// ------------------------------------------------------------ a random run

// What the servers' logs say each node took: the terms it led and the keys
// it handed out at check-in.
struct Taken {
  std::map<std::uint64_t, std::set<int>> leaders;  // term -> nodes that led it
  // (term, sub-term) -> the transactions ("<origin> tx <id>") it went to
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::set<std::string>> keys;
  std::map<std::uint64_t, std::set<int>> givers;  // term -> nodes that handed out its keys
};

// Reads node `node`'s whole server log (every start of it) into `taken`.
void read_taken(const std::filesystem::path& log, int node, Taken& taken) {
  static const std::regex won(R"(Cluster has elected a new Leader for term (\d+))");
  static const std::regex alone(R"(Cluster got a self leader on term (\d+))");
  static const std::regex adopted(R"(node set ON after restart/refresh, AS leader: \S+ on term (\d+))");
  static const std::regex given(R"(Given (\d+)\.(\d+)\.\d+ to (\S+) tx (\d+) )");
  std::ifstream in(log);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find(" leader") != std::string::npos || line.find(" Leader ") != std::string::npos) {
      if (std::regex_search(line, m, won) || std::regex_search(line, m, alone) || std::regex_search(line, m, adopted))
        taken.leaders[std::stoull(m[1])].insert(node);
    }
    if (line.find("Given ") != std::string::npos && std::regex_search(line, m, given)) {
      const std::uint64_t term = std::stoull(m[1]);
      taken.keys[{term, std::stoull(m[2])}].insert(fmt::format("{} tx {}", m[3].str(), m[4].str()));
      taken.givers[term].insert(node);
    }
  }
}

std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::stoull(v) : otherwise;
}

class ScenarioTest : public FaultTest {
 protected:
  int node_count() const override { return 4; }

  // Until node i's server answers on its local socket, at most kStartWait.
  void wait_started(int i) {
    const auto deadline = Clock::now() + kStartWait;
    while (!cluster->status(i) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  }
  static constexpr auto kStartWait = std::chrono::seconds(20);

  // The node that calls itself leader (one of them at random when several
  // do), or -1; nodes in `skip` are not asked (a paused one never answers).
  int find_leader(const std::set<int>& skip, std::mt19937_64& rng) {
    std::vector<int> found;
    for (int i = 0; i < cluster->size(); ++i) {
      if (skip.count(i)) continue;
      auto rows = cluster->status(i);
      if (rows && (*rows)["leader"] == "self") found.push_back(i);
    }
    if (found.empty()) return -1;
    return found[std::uniform_int_distribution<std::size_t>(0, found.size() - 1)(rng)];
  }
};

// Four nodes under writes at every node, with random pauses past the
// time-outs and kills with restarts, of leaders and followers, one or two at
// a time. At the end no term had two leaders, no (term, sub-term) went to
// two transactions, every key came from its term's leader, and the nodes
// hold the same rows (every acknowledged one, no failed one).
//   QZ_SCENARIO_SEED=<n>  repeats a run (the seed is printed)
//   QZ_SCENARIO_SEC=<s>   seconds of faults (default 45)
TEST_F(ScenarioTest, RandomPausesAndKillsKeepOneLeaderPerTermAndOneTransactionPerKey) {
  const std::uint64_t seed = env_number("QZ_SCENARIO_SEED", std::random_device{}());
  const auto faults_for = std::chrono::seconds(env_number("QZ_SCENARIO_SEC", 45));
  std::cout << "[ scenario ] QZ_SCENARIO_SEED=" << seed << " QZ_SCENARIO_SEC=" << faults_for.count() << "\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto between = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  start();
  ASSERT_GE(leader, 0);
  const std::vector<int> everyone{0, 1, 2, 3};
  Load load(*cluster, everyone, 2, 1'000'000);
  load.start();

  std::vector<std::string> done;  // what was done and when (seconds into the load), for the record
  const auto began = Clock::now();
  const auto end = began + faults_for;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(between(300, 2000)));
    // The first victim is the leader half of the time; a second one, now
    // and then, goes down in the same window.
    std::set<int> victims;
    const int lead = between(0, 1) == 0 ? find_leader({}, rng) : -1;
    victims.insert(lead >= 0 ? lead : between(0, 3));
    if (between(0, 4) == 0) victims.insert(between(0, 3));
    std::set<int> paused, killed;
    for (int v : victims) {
      const bool pause = between(0, 1) == 0;
      cluster->kill(v, pause ? SIGSTOP : SIGKILL);
      (pause ? paused : killed).insert(v);
      done.push_back(fmt::format("{} {}{} @{:.1f}s", pause ? "pause" : "kill", v, v == lead ? " (leader)" : "",
                                 std::chrono::duration<double>(Clock::now() - began).count()));
    }
    // Past the peer time-outs (300 ms) and the ping rounds, often past an
    // election.
    std::this_thread::sleep_for(std::chrono::milliseconds(between(800, 4000)));
    for (int v : paused) cluster->kill(v, SIGCONT);
    for (int v : killed) ASSERT_TRUE(cluster->start_server(v)) << "node " << v;
    // A server is killed again only once it has started: on a loaded
    // machine a start takes seconds, and kills that keep a node from ever
    // finishing its start would leave no cluster to test.
    for (int v : killed) wait_started(v);
  }
  std::this_thread::sleep_for(2s);
  load.stop();
  std::cout << "[ scenario ] " << done.size() << " faults: " << fmt::format("{}", fmt::join(done, ", ")) << "\n";
  std::cout << "[ load     ] " << load.summary() << "\n";
  EXPECT_GT(load.count(Fate::acked), 0) << logs();
  expect_settled(load);

  Taken taken;
  for (int n = 0; n < cluster->size(); ++n) read_taken(cluster->node(n).log_path(), n, taken);
  for (const auto& [term, nodes] : taken.leaders) {
    EXPECT_EQ(nodes.size(), 1u) << "term " << term << " led by nodes " << fmt::format("{}", fmt::join(nodes, ", "))
                                << " (seed " << seed << ")";
  }
  for (const auto& [key, txs] : taken.keys) {
    EXPECT_EQ(txs.size(), 1u) << "key " << key.first << "." << key.second << " went to "
                              << fmt::format("{}", fmt::join(txs, "; ")) << " (seed " << seed << ")";
  }
  for (const auto& [term, nodes] : taken.givers) {
    const auto led = taken.leaders.find(term);
    for (int n : nodes) {
      EXPECT_TRUE(led != taken.leaders.end() && led->second.count(n))
          << "node " << n << " handed out keys of term " << term << ", which it did not lead (seed " << seed << ")";
    }
  }
  std::cout << "[ scenario ] " << taken.leaders.size() << " terms led, " << taken.keys.size() << " keys handed out\n";
  EXPECT_FALSE(taken.keys.empty()) << "no key found in the logs";
}

// Four nodes; the leader and one other node are killed at once, and the
// two left are no majority. The killed ones come back while a third is
// paused past their warm-up, so they never see the whole cluster answer
// (no cold start) and, having joined no term since their start, ask for
// no election of their own. Once the paused node is back, the two that
// followed the old leader must try again: the restarted ones vote.
TEST_F(ScenarioTest, ANewLeaderOnceTwoOfFourNodesKilledAtOnceAreBack) {
  start();
  ASSERT_GE(leader, 0);
  const int other = (leader + 1) % 4;
  const int paused = (leader + 2) % 4;
  cluster->kill(leader, SIGKILL);
  cluster->kill(other, SIGKILL);
  // Past the peer time-outs and the elections that fail without a majority.
  std::this_thread::sleep_for(3s);
  cluster->kill(paused, SIGSTOP);
  ASSERT_TRUE(cluster->start_server(leader));
  ASSERT_TRUE(cluster->start_server(other));
  // Past the restarted nodes' warm-up (cold_start_sec, 2 s here).
  std::this_thread::sleep_for(5s);
  cluster->kill(paused, SIGCONT);
  const int next = wait_leader();
  ASSERT_GE(next, 0);
  expect_serves(next, 910'000'000);
}

// Four nodes, one of them stopped for good; then the leader is killed and
// restarted, at once and after the others have stood for a term and failed
// (two votes of four). The three left are a majority, so each time they
// must settle on a leader again without the stopped node.
TEST_F(ScenarioTest, ANewLeaderAfterTheLeaderRestartsWithOneOfFourStopped) {
  start();
  ASSERT_GE(leader, 0);
  const int stopped = (leader + 1) % 4;
  cluster->kill(stopped, SIGKILL);
  std::this_thread::sleep_for(1s);
  std::int64_t key = 920'000'000;
  for (const auto down : {1s, 5s}) {
    SCOPED_TRACE(fmt::format("the leader down for {} s", down.count()));
    cluster->kill(leader, SIGKILL);
    std::this_thread::sleep_for(down);
    ASSERT_TRUE(cluster->start_server(leader));
    leader = wait_leader();
    ASSERT_GE(leader, 0);
    ASSERT_NE(leader, stopped);
    expect_serves(leader, ++key);
  }
}

// ------------------------------------------------------------ the database

TEST_F(FaultTest, DatabaseRestartedUnderLoad) {
  start();
  ASSERT_GE(leader, 0);
  const int victim = (leader + 1) % 3;

  Load load(*cluster, all_nodes());
  under_load(
      load, 1500ms,
      [&] {
        auto r = cluster->node(victim).pg->restart();
        ASSERT_TRUE(r) << r.error().text;
      },
      3000ms);
  std::cout << "[ load     ] " << load.summary() << "\n";
  EXPECT_GT(load.count(Fate::acked), 0) << logs();
  expect_settled(load);
}

// ------------------------------------------------------------ the log folder

// The log folder of one node is a small file system of its own, filled up
// under load: that node refuses its work with a reason, the others go on.
// Once space is back, the node serves again, without a restart.
TEST_F(FaultTest, LogFolderFull) {
  // Every node's log folder on a small file system of its own, so that the
  // member to fill is chosen once the leader is known.
  for (int n = 0; n < 3; ++n) {
    const auto dir = cluster->node(n).wal_dir();
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    mounted.push_back(dir.string());
  }
  start();
  ASSERT_GE(leader, 0);
  const int victim = (leader + 1) % 3;
  const auto dir = cluster->node(victim).wal_dir();

  Load load(*cluster, all_nodes());
  int acked_before = 0;
  std::vector<int> others_before(3);
  std::size_t mark = 0;
  const auto filler = dir / "filler";
  load.start();
  std::this_thread::sleep_for(1500ms);
  {
    std::ofstream out(filler, std::ios::binary);
    std::string block(64 * 1024, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  acked_before = load.count(Fate::acked, victim);
  for (int n = 0; n < 3; ++n) others_before[n] = load.count(Fate::acked, n);
  mark = load.outcomes().size();
  // At least 3 s of load after the fill, and until the full node has
  // refused a transaction and each other node has taken more than five (a
  // machine busy with other work ran 25 transactions in all in 4.5 s);
  // bounded.
  const auto seen_enough = [&] {
    const auto outcomes = load.outcomes();
    bool refused = false;
    for (std::size_t i = mark; i < outcomes.size(); ++i)
      refused = refused || (outcomes[i].node == victim && outcomes[i].fate != Fate::acked);
    for (int n = 0; n < 3; ++n)
      if (n != victim && load.count(Fate::acked, n) <= others_before[n] + 5) return false;
    return refused;
  };
  const auto fill_end = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - fill_end < 3000ms ||
         (!seen_enough() && std::chrono::steady_clock::now() - fill_end < 30s)) {
    std::this_thread::sleep_for(100ms);
  }
  load.stop();
  std::cout << "[ load     ] " << load.summary() << "\n";

  // The full node took next to nothing after the fill (a node takes about
  // a hundred in that time): what was under way may still have finished,
  // and a few records still fit into the last pages the log file holds.
  EXPECT_LE(load.count(Fate::acked, victim) - acked_before, 20) << logs();
  std::set<std::string> refusals;
  const auto outcomes = load.outcomes();
  for (std::size_t i = mark; i < outcomes.size(); ++i) {
    if (outcomes[i].node == victim && outcomes[i].fate != Fate::acked) refusals.insert(outcomes[i].why);
  }
  EXPECT_FALSE(refusals.empty()) << logs();
  for (const auto& why : refusals) std::cout << "[ refusal  ] node " << victim << ": " << why << "\n";
  // The other two go on: the full node answers Spare and leaves their
  // parties (the leader fills a place itself where no other peer can).
  for (int n = 0; n < 3; ++n) {
    if (n != victim) {
      EXPECT_GT(load.count(Fate::acked, n), others_before[n] + 5) << "node " << n << logs();
    }
  }

  // Space back: the node takes part again by itself, without a restart
  // (its own writes go through at once, the leader picks it again once it
  // answers Good).
  std::filesystem::remove(filler);
  expect_settled(load);
}

// ------------------------------------------------------------ hostile input

TEST_F(FaultTest, HostileInputIsRefusedAndServingGoesOn) {
  start();
  ASSERT_GE(leader, 0);
  const int target = (leader + 1) % 3;
  auto& node = cluster->node(target);
  const std::string peer_port = std::to_string(node.peer_port);
  const std::string local = "unix:" + node.socket_path();
  const std::string peer_addr = "127.0.0.1:" + peer_port;

  Load load(*cluster, all_nodes(), 1);
  load.start();

  // ---- Step: bytes that are no HTTP/2 at all, broken frames, huge lengths.
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (auto& c : noise) c = static_cast<char>(rng());
  const std::string truncated = std::string(kPreface) + frame(0x4, 0, 0, "\0\x03", 6);
  const std::string huge_frame = std::string(kPreface) + frame(0x0, 0, 1, "abcd", 0xffffff);
  const std::string huge_message = grpc_request("/rg.Grpc/ping", "abc", 0xffffffffu);
  const std::string huge_local = grpc_request("/db.LocalGrpc/modify", "abc", 0x7fffffffu);
  for (const std::string& where : {peer_port, local}) {
    for (const auto& [what, bytes] : std::vector<std::pair<const char*, std::string>>{
             {"noise", noise},
             {"an HTTP/1 request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
             {"a truncated frame", truncated},
             {"a frame of 16 MiB declared", huge_frame},
             {"a message of 4 GiB declared", huge_message},
             {"a local message of 2 GiB declared", huge_local}}) {
      SCOPED_TRACE(fmt::format("{} at {}", what, where));
      send_raw(where, bytes);
    }
  }

  // ---- Step: real large bodies. Eight connections each send a body of
  // 1 GiB to the peer port, then one call sends 100000 later messages: the
  // server answers each with an error (or resets the stream) without taking
  // the bodies in, and its memory stays within its quota and 512 MiB. (The
  // quota is gRPC's signal to stop reading, not a hard limit: buffers
  // already read and not yet given back count too, and how many depends on
  // how soon gRPC's reclaimer gets a processor. The peak was 360 to 410
  // MiB on an idle machine, up to 482 MiB with the other cluster tests
  // beside it and 524 and 527 MiB with four copies of them side by side;
  // without the quota it was 7.4 GiB.)
  {
    const pid_t pid = node.server->pid();
    const auto big = flood_while_sampling(pid, "big " + peer_addr + " /rg.Grpc/apply 8 1073741824");
    std::cout << "[ memory   ] 8 bodies of 1 GiB at node " << target << ": peak growth " << big.growth / (1 << 20)
              << " MiB\n";
    ASSERT_EQ(big.lines.size(), 8u);
    for (const auto& line : big.lines) {
      EXPECT_FALSE(line.starts_with("status=0 ")) << line;
      EXPECT_EQ(line.find("sent=1073741829 "), std::string::npos) << "the whole body was taken in: " << line;
    }
    const auto many = flood_while_sampling(pid, "many " + peer_addr + " /rg.Grpc/ping 100000 2048");
    std::cout << "[ memory   ] 100000 later messages at node " << target << ": peak growth "
              << many.growth / (1 << 20) << " MiB\n";
    ASSERT_EQ(many.lines.size(), 1u);
    EXPECT_TRUE(many.lines[0].starts_with("status=3 ") || many.lines[0].starts_with("status=13 ")) << many.lines[0];
    const long long bound = static_cast<long long>(types::rpc::kServerMemoryQuota) + (512LL << 20);
    EXPECT_LT(big.growth, bound);
    EXPECT_LT(many.growth, bound);
  }

  // ---- Step: well-framed calls whose messages do not decode or are of
  // another method.
  types::DbInputEntity entity{.tx = 5,
                              .table = types::TableRef{.oid = 1, .db = "postgres", .schema = "public", .table = "t"},
                              .action = 1};
  const std::string other_kind = types::rpc::encode_bytes(entity);
  struct Body {
    const char* what;
    std::string bytes;
  };
  const std::vector<Body> bodies{
      {"garbage", std::string("\xff\xfe\xfd\xfc\xfb\xfa\x00\x01", 8)},
      {"a truncated varint", "\x08\xff"},
      {"a field longer than the message", std::string("\x0a\xff\xff\xff\xff\x0f", 6) + "ab"},
      {"deep nesting", std::string(2000, '\x0a') + std::string(2000, '\x00')},
  };
  const char* peer_paths[] = {"/rg.Grpc/ping",    "/rg.Grpc/election", "/rg.Grpc/confirm", "/rg.Grpc/history",
                              "/rg.Grpc/checkin", "/rg.Grpc/modify",   "/rg.Grpc/complete", "/rg.Grpc/apply",
                              "/rg.Grpc/checkout", "/rg.Grpc/data",    "/rg.Grpc/db"};
  const char* local_paths[] = {"/db.LocalGrpc/modify", "/db.LocalGrpc/complete", "/db.LocalGrpc/info",
                               "/db.LocalGrpc/merge"};
  auto hit = [&](const std::string& address, const char* path) {
    for (const auto& b : bodies) {
      EXPECT_NE(raw_call(address, path, b.bytes), 0) << b.what << " at " << path;
    }
    // Another method's message: refused or answered, never the end.
    (void)raw_call(address, path, other_kind);
  };
  for (const char* p : peer_paths) hit(peer_addr, p);
  for (const char* p : local_paths) hit(local, p);
  EXPECT_EQ(raw_call(peer_addr, "/rg.Grpc/nothing", ""), 12);

  // ---- Step: names that try to break out of their quoting.
  auto client = standin::LocalClient::connect(node.socket_path(), 5s);
  ASSERT_TRUE(client) << client.error().text;
  const std::string evil = "t\"; drop table public.t; --";
  const std::vector<types::DbInputEntity> injections{
      {.tx = 4242001,
       .table = types::TableRef{.oid = 999001,
                                .db = "postgres",
                                .schema = "public",
                                .table = evil,
                                .columns = {{.attnum = 1, .oid = 20, .name = "id", .pk = true}}},
       .new_data = {{1, types::VarType::make_int(1)}},
       .action = 1,
       .user_role = "postgres"},
      {.tx = 4242002,
       .table = types::TableRef{.oid = 999002,
                                .db = "postgres",
                                .schema = "public\"; drop table public.t; --",
                                .table = "t",
                                .columns = {{.attnum = 1, .oid = 20, .name = "id\") values (1); drop table public.t; --",
                                             .pk = true}}},
       .new_data = {{1, types::VarType::make_int(2)}},
       .action = 1,
       .user_role = "postgres"},
      {.tx = 4242003,
       .table = types::TableRef{.oid = 999003,
                                .db = "postgres",
                                .schema = "public",
                                .table = "t",
                                .columns = {{.attnum = 1, .oid = 20, .name = "id", .pk = true},
                                            {.attnum = 2, .oid = 25, .name = "v", .pk = false}}},
       .new_data = {{1, types::VarType::make_int(3)}, {2, types::VarType::make_text("x'); drop table public.t; --")}},
       .action = 1,
       .user_role = "postgres; drop table public.t; --"},
      {.tx = 4242004,
       .table = types::TableRef{.oid = 999004,
                                .db = "postgres'; drop table public.t; --",
                                .schema = "public",
                                .table = "t",
                                .columns = {{.attnum = 1, .oid = 20, .name = "id", .pk = true}}},
       .old_data = {{1, types::VarType::make_text("1 or 1=1")}},
       .action = 2,
       .user_role = "postgres"},
  };
  for (const auto& e : injections) {
    auto m = client->modify(e);
    auto c = client->complete(types::ClusterComplete{.txid = e.tx, .commit = 1});
    (void)m;
    (void)c;
  }
  load.stop();
  std::cout << "[ load     ] " << load.summary() << "\n";

  for (int n = 0; n < 3; ++n) {
    auto tables = cluster->node(n).pg->scalar(
        "select string_agg(relname, ',' order by relname) from pg_class c join pg_namespace s "
        "on s.oid = c.relnamespace where s.nspname = 'public' and relkind = 'r'");
    EXPECT_TRUE(tables && *tables == "c,qz_applied,qz_config,t,u") << "node " << n << ": " << (tables ? *tables : tables.error().text);
  }
  // Every server process is still the one that was started.
  for (int n = 0; n < 3; ++n) EXPECT_FALSE(cluster->node(n).server->poll()) << "node " << n << logs();
  expect_settled(load);
}

// ------------------------------------------------------------ overload

// Two hundred writers through one node at once: the calls of their
// transactions wait for room (the dispatcher's bound, the pool's channels)
// instead of failing, pings go on over their own channels, and no peer is
// declared lost, so the leader and the term stay as they were.
// Room for 200 sessions and their transactions at every database.
class OverloadTest : public FaultTest {
 protected:
  void SetUp() override {
    if (std::getenv("QZ_RUN_ALONE") == nullptr) GTEST_SKIP() << "runs alone, as the entry OverloadTest.Alone";
    testing::ClusterOptions options{.nodes = 3, .qzserv = QZSERV_BINARY};
    // The load itself (200 clients, their 200 database sessions and the
    // servers, on a machine of a few processors) makes every process wait
    // for a processor: a process beside it that sleeps 1 ms at a time woke
    // up to 290 ms late on eight processors, and a ping of 300 ms missed
    // its deadline then in one run of seven. A peer time-out of a second
    // leaves that to the machine and keeps the test on what the servers
    // do: pings answered apart from the transactions' work.
    options.settings["tcp_timeout_ms"] = "1000";
    options.pg_settings = {{"max_connections", "500"}, {"max_prepared_transactions", "400"}};
    start_cluster(options);
  }
};

// The node's answers to pings never wait for its transactions' work: not
// for the runtime's threads, nor for a record's lock that a task of the
// busy runtime was handed (PingHandlerTest.AnswersWhileARecordIsHeldByA
// TaskThatCannotRun). The calls that end transactions pass new ones at the
// node's dispatcher (ProcessCallTest.CallsThatFinishOpenTransactionsPass
// NewOnesAtTheBound): before that, a third of the transactions failed here
// on the party member's time-out. It measures one node's load, so it runs
// alone: beside three more copies of the cluster tests (load average 20 to
// 30 on eight processors) pings passed their 300 ms for want of a
// processor. The entry OverloadTest.Alone (qzserv/CMakeLists.txt) runs it
// with nothing beside it; elsewhere it is skipped.
TEST_F(OverloadTest, TwoHundredWritersThroughOneNodeStartNoElection) {
  start();
  ASSERT_GE(leader, 0);
  auto before = cluster->wait_for_leader(kLeaderWait);
  ASSERT_TRUE(before) << before.error().text;
  const int target = (leader + 1) % 3;
  // A node refuses writes from its start until it holds what its peers
  // committed (after the election, a few ping cycles), and so does a party
  // member the changes it is asked to run (the member is dropped, and the
  // commit fails for want of members): refusals of that window are the
  // start's, not the load's. The load starts once the node commits a
  // change; its party is the node that is neither the target nor the
  // leader, as for the load's.
  {
    auto probe = cluster->standin(target);
    ASSERT_TRUE(probe) << probe.error().text;
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto r = (*probe)->run({.statements = {"insert into public.u (k, v) values (-1, 'probe')"}});
      ASSERT_TRUE(r) << r.error().text;
      if (r->committed) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "node " << target << " refused writes for 30 s: " << r->error << logs();
      std::this_thread::sleep_for(100ms);
    }
  }
  // Two hundred sessions open at the node's database and write once first:
  // the start of two hundred backends at the same instant is the
  // database's load, not the writers' (on a machine that runs the whole
  // cluster it has delayed pings past their 300 ms, before the first call
  // reached a server). Ping failures are counted from when all of them
  // write on.
  Load load(*cluster, {target}, 200, 15);
  load.keep_sessions_after_refusals();
  // Each writer waits for its answer before its next change, so a call's
  // time is about 200 divided by the node's rate: the 3 s of the fault
  // cases would ask 67 transactions a second of whatever machine runs this
  // (two processors manage about that), a speed figure, not what this test
  // checks. Calls whose writer gave up are not even started
  // (ProcessCallTest.ASaveWhoseRequesterGaveUpIsNotStarted), but a writer
  // that gives up still wastes what was done for it.
  load.call_timeout(10s);
  load.open_sessions_first();
  load.start();
  ASSERT_TRUE(load.wait_until_open(60s)) << "the writers' sessions did not open and write" << logs();
  std::vector<std::size_t> lines_before(3, 0);
  auto log_lines = [&](int n) {
    std::vector<std::string> out;
    std::ifstream in(cluster->node(n).log_path());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  for (int n = 0; n < 3; ++n) lines_before[n] = log_lines(n).size();
  load.go();
  load.finish();  // each thread ends after its 15 transactions
  std::cout << "[ load     ] " << load.summary() << "\n";
  // Refusals are not losses, but under this load they are a collapse: with
  // the calls that end transactions queued behind new ones, a third failed.
  EXPECT_GE(load.count(Fate::acked, target), 200 * 15 * 95 / 100) << load.failures(target) << logs();
  std::set<std::string> refusals;
  for (const auto& o : load.outcomes()) {
    if (o.fate != Fate::acked) refusals.insert(o.why);
  }
  for (const auto& why : refusals) {
    EXPECT_EQ(why.find("too much connections"), std::string::npos) << why;
  }

  auto after = cluster->wait_for_leader(kLeaderWait);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->leader, before->leader) << logs();
  EXPECT_EQ(after->term, before->term) << logs();
  for (int n = 0; n < 3; ++n) {
    const auto lines = log_lines(n);
    std::vector<std::string> failed_pings;
    for (std::size_t i = lines_before[n]; i < lines.size(); ++i) {
      if (lines[i].find("doing ping to") != std::string::npos ||
          lines[i].find("getting client to ping") != std::string::npos)
        failed_pings.push_back(lines[i]);
    }
    EXPECT_TRUE(failed_pings.empty()) << "node " << n << ":\n" << fmt::format("{}", fmt::join(failed_pings, "\n"));
  }
  expect_settled(load);
}

}  // namespace
}  // namespace qz::serv
