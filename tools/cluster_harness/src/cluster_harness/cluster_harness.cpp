#include "cluster_harness/cluster_harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace qz::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An exit code is kept as it is and death by a signal becomes 128 plus its number, as shells
// report it: SIGKILL (9) gives 137. A status that is neither gives nullopt.
std::optional<int> decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

// The second group tells clusters apart: test processes run side by side,
// and a program that does not reserve its ports the harness's way can take a
// peer port before its node binds it (gRPC servers share a port with
// SO_REUSEPORT). With ids of its own a cluster refuses such a stranger
// instead of taking it for one of its nodes. The short form in the
// logs ("7c..000001") stays the same.
std::string cluster_tag() {
  // Atomic, so clusters started from several threads of one process draw different numbers. With
  // pid 1000 the first tag is 7918 (31000 in hex) and the next 7919; the mask keeps it to the four
  // digits the id's group has room for.
  static std::atomic<unsigned> clusters{0};
  return fmt::format("{:04x}", (static_cast<unsigned>(::getpid()) * 31u + clusters++) & 0xffffu);
}

std::string node_id(const std::string& tag, int i) { return fmt::format("7c0de000-{}-4000-8000-{:012x}", tag, i + 1); }

}  // namespace

// Doubles each quote, so it's becomes 'it''s'. Backslashes pass unchanged, which is correct as
// long as standard_conforming_strings is on.
std::string sql_literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// ------------------------------------------------------------ ServerProcess

Result<std::unique_ptr<ServerProcess>> ServerProcess::start(const std::string& binary,
                                                            const std::vector<std::string>& args,
                                                            const fs::path& log_path) {
  // O_APPEND lets a restarted node continue its earlier log. O_CLOEXEC keeps the descriptor out of
  // other programs; the dup2 copies on 1 and 2 do not carry the flag and survive the exec.
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return fail(fmt::format("open {}: {}", log_path.string(), std::strerror(errno)));
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // Built before the fork because the child may not allocate. The pointers refer into
  // argv_strings, which must not change from here on.
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    return fail(fmt::format("fork: {}", std::strerror(errno)));
  }
  // The death signal is tied to the thread that forked: a server started from a short-lived thread
  // is killed when that thread ends.
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, in which case no death signal would come.
    // The child then has a new parent, and the changed pid shows it.
    if (::getppid() != parent) ::_exit(127);
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  // A failed exec is not noticed here: start still succeeds, and the process is later seen to have
  // exited with 127.
  p->pid_ = pid;
  return p;
}

// Kills a server that still runs and reaps it, so that no zombie is left.
ServerProcess::~ServerProcess() {
  if (!poll()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// waitpid hands out a status once, and after that the pid may belong to another process. The
// cached status therefore ends all further use of pid_. -1 stands for a status decode_status
// cannot read.
std::optional<int> ServerProcess::poll() {
  if (status_) return status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = decode_status(status).value_or(-1);
  return status_;
}

void ServerProcess::signal(int sig) {
  if (!poll()) ::kill(pid_, sig);
}

// Returns nullopt if the process still runs at the limit. The last poll catches an exit during the
// final sleep.
std::optional<int> ServerProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!poll() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return poll();
}

// ------------------------------------------------------------ ClusterNode

std::string ClusterNode::url() const {
  // libpq takes a host that begins with a slash as a socket directory, so this connects over the
  // Unix socket.
  return "postgresql://postgres@/postgres?host=" + pg->socket_dir().string() + "&port=" + std::to_string(pg->port());
}

std::string ClusterNode::socket_path() const {
  return (pg->socket_dir() / (".s.QZ." + std::to_string(pg->port()))).string();
}

// ------------------------------------------------------------ LocalCluster

Result<std::unique_ptr<LocalCluster>> LocalCluster::start(ClusterOptions options) {
  std::unique_ptr<LocalCluster> c(new LocalCluster());
  c->options_ = std::move(options);
  // A copy of the test binaries run while the tree is rebuilt names a copy
  // of the server too.
  if (const char* server = std::getenv("QZ_QZSERV_BINARY"); server && *server) c->options_.qzserv = server;
  const std::string tag = cluster_tag();
  for (int i = 0; i < c->options_.nodes; ++i) {
    auto node = std::make_unique<ClusterNode>();
    node->id = node_id(tag, i);
    auto port = reserve_port();
    if (!port) return fail(port.error().text);
    node->peer_port = port->port();
    node->peer_port_held = std::move(*port);
    // The caller's pg_settings are applied after these two and win over them.
    PgOptions pg_options{.settings = {{"max_prepared_transactions", "20"}, {"qz.node", node->id}}};
    for (const auto& [k, v] : c->options_.pg_settings) pg_options.settings[k] = v;
    auto pg = PgInstance::start(pg_options);
    if (!pg) return fail(fmt::format("node {}: {}", i, pg.error().text));
    node->pg = std::move(*pg);
    node->root = node->pg->root_dir() / "qz";
    std::error_code ec;
    fs::create_directories(node->wal_dir(), ec);
    if (ec) return fail(fmt::format("node {}: create {}: {}", i, node->wal_dir().string(), ec.message()));
    c->nodes_.push_back(std::move(node));
  }
  // Every node knows every node; the settings rows are the same everywhere
  // but for the log folder.
  for (auto& node : c->nodes_) {
    std::string sql =
        "create table public.qz_config (id serial primary key, name varchar(80), "
        "module char not null default ' ', value varchar(250) not null);";
    for (const auto& peer : c->nodes_) {
      sql += fmt::format("insert into public.qz_config (name, module, value) values ({}, 'N', {});",
                         sql_literal(peer->id), sql_literal(fmt::format("127.0.0.1:{}", peer->peer_port)));
    }
    auto settings = c->options_.settings;
    // Set after copying the caller's settings, so an fs_dir given there is replaced by the node's
    // own folder.
    settings["fs_dir"] = node->wal_dir().string();
    for (const auto& [k, v] : settings) {
      sql += fmt::format("insert into public.qz_config (name, module, value) values ({}, 'C', {});", sql_literal(k),
                         sql_literal(v));
    }
    if (auto r = node->pg->exec(sql); !r) return fail("configuration table: " + r.error().text);
  }
  return c;
}

LocalCluster::~LocalCluster() {
  standins_.clear();
  for (auto& node : nodes_) node->server.reset();
}

Result<void> LocalCluster::exec_all(const std::string& sql) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (auto r = nodes_[i]->pg->exec(sql); !r) return fail(fmt::format("node {}: {}", i, r.error().text));
  }
  return {};
}

// Refuses a node whose server still runs; one that has exited is replaced. Success means launched,
// not ready to answer.
Result<void> LocalCluster::start_server(int i) {
  auto& node = *nodes_.at(i);
  if (node.server && !node.server->poll()) return fail(fmt::format("node {}: server already running", i));
  node.server.reset();
  standins_.erase(i);
  auto p = ServerProcess::start(options_.qzserv,
                                {node.url(), "public.qz_config", fmt::format("--start-up={}", options_.start_up_sec)},
                                node.log_path());
  if (!p) return fail(fmt::format("node {}: {}", i, p.error().text));
  node.server = std::move(*p);
  return {};
}

Result<void> LocalCluster::start_servers() {
  for (int i = 0; i < size(); ++i) {
    if (auto r = start_server(i); !r) return r;
  }
  return {};
}

void LocalCluster::kill(int i, int sig) {
  auto& node = *nodes_.at(i);
  if (!node.server) return;
  node.server->signal(sig);
  // Only SIGKILL is sure to end the process, so only then is the exit awaited. Other signals, such
  // as SIGSTOP, return at once.
  if (sig == SIGKILL) node.server->wait(10s);
  standins_.erase(i);
}

// Returns the exit status only if SIGTERM was enough within the limit. nullopt means there was no
// server or it had to be killed.
std::optional<int> LocalCluster::stop_server(int i, std::chrono::milliseconds limit) {
  auto& node = *nodes_.at(i);
  standins_.erase(i);
  if (!node.server) return std::nullopt;
  node.server->signal(SIGTERM);
  auto status = node.server->wait(limit);
  if (!status) {
    node.server->signal(SIGKILL);
    node.server->wait(10s);
  }
  return status;
}

// The pointer is into the cached entry and dangles once start_server, kill or stop_server erases
// it for this node.
Result<standin::Standin*> LocalCluster::standin(int i) {
  auto it = standins_.find(i);
  if (it == standins_.end()) {
    auto& node = *nodes_.at(i);
    auto s = standin::Standin::open({.conninfo = node.url(), .socket_path = node.socket_path(),
                                     .call_timeout = std::chrono::seconds(20)});
    if (!s) return fail(fmt::format("node {}: {}", i, s.error().text));
    it = standins_.emplace(i, std::move(*s)).first;
  }
  return &it->second;
}

Result<std::map<std::string, std::string>> LocalCluster::status(int i) {
  auto client = standin::LocalClient::connect(nodes_.at(i)->socket_path(), std::chrono::seconds(5));
  if (!client) return fail(client.error().text);
  auto reply = client->info("E");
  if (!reply) return fail(reply.error().text);
  std::map<std::string, std::string> rows;
  for (const auto& row : reply->rows) rows[row.name] = row.value;
  return rows;
}

Result<LocalCluster::LeaderView> LocalCluster::wait_for_leader(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string seen;
  while (true) {
    // Cleared each round, so a timeout reports only the last views.
    seen.clear();
    std::optional<std::string> leader_id;
    std::optional<std::string> term;
    bool agreed = true;
    int running = 0;
    for (int i = 0; i < size(); ++i) {
      auto& node = *nodes_[i];
      // Stopped nodes have no say: with one of three down, the other two can agree.
      if (!node.server || node.server->poll()) continue;
      ++running;
      auto rows = status(i);
      if (!rows) {
        seen += fmt::format("\n  node {}: {}", i, rows.error().text);
        agreed = false;
        continue;
      }
      std::string leader = (*rows)["leader"];
      // A leader calls itself "self"; its id makes the answers comparable.
      if (leader == "self") leader = node.id;
      // The node's own row: its state, its load state and its pings.
      seen += fmt::format("\n  node {}: term {} leader {} ({})", i, (*rows)["term"], leader, (*rows)[(*rows)["self"]]);
      if (leader.empty() || leader == "None") agreed = false;
      if (leader_id && *leader_id != leader) agreed = false;
      if (term && *term != (*rows)["term"]) agreed = false;
      leader_id = leader;
      term = (*rows)["term"];
    }
    // Agreement is not enough: after a leader is killed, the survivors may still name it. The
    // leader must be a running node too, or polling goes on.
    if (agreed && running > 0 && leader_id) {
      for (int i = 0; i < size(); ++i) {
        if (nodes_[i]->id == *leader_id && nodes_[i]->server && !nodes_[i]->server->poll()) {
          return LeaderView{.leader = i, .term = std::stoull(*term)};
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("no agreed leader:" + seen);
    std::this_thread::sleep_for(100ms);
  }
}

// Asks the databases directly, so nodes with a stopped server count too. Values are compared as
// text.
Result<std::string> LocalCluster::wait_for_same(const std::string& sql, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    std::optional<std::string> first;
    bool same = true;
    std::string seen;
    for (int i = 0; i < size(); ++i) {
      auto v = nodes_[i]->pg->scalar(sql);
      std::string text = v ? *v : "error: " + v.error().text;
      seen += fmt::format("\n  node {}: {}", i, text);
      // An error on any node means not the same, even if all nodes fail with equal text.
      if (!v || (first && *first != text)) same = false;
      if (!first) first = text;
    }
    if (same && first) return *first;
    if (std::chrono::steady_clock::now() >= deadline) return fail("nodes differ:" + seen);
    std::this_thread::sleep_for(100ms);
  }
}

// Returns an empty string when nothing is found. The pattern also matches "idle in transaction
// (aborted)", and the query leaves out its own session.
std::string LocalCluster::leftovers() {
  std::string found;
  for (int i = 0; i < size(); ++i) {
    auto& pg = *nodes_[i]->pg;
    if (auto rows = pg.query("select gid from pg_prepared_xacts order by gid"); rows && !rows->empty()) {
      for (const auto& r : *rows) found += fmt::format("node {}: prepared {}\n", i, r[0].value_or(""));
    }
    if (auto rows = pg.query("select pid, state, coalesce(query, '') from pg_stat_activity "
                             "where state like 'idle in transaction%' and pid <> pg_backend_pid()");
        rows && !rows->empty()) {
      for (const auto& r : *rows) found += fmt::format("node {}: open transaction: {}\n", i, r[2].value_or(""));
    }
  }
  return found;
}

std::string LocalCluster::log_tail(int i, std::size_t bytes) const {
  std::ifstream in(nodes_.at(i)->log_path(), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string all = s.str();
  return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

// Does nothing unless the variable is set. Copy errors are ignored, so they cannot fail a test; a
// repeated name overwrites the earlier logs.
void LocalCluster::keep_logs(const std::string& name) const {
  const char* keep = std::getenv("QZ_FAULT_LOGS");
  if (!keep) return;
  std::error_code ec;
  std::filesystem::create_directories(keep, ec);
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    std::filesystem::copy_file(nodes_[i]->log_path(), std::filesystem::path(keep) / fmt::format("{}-node{}.log", name, i),
                               std::filesystem::copy_options::overwrite_existing, ec);
}

}  // namespace qz::testing
