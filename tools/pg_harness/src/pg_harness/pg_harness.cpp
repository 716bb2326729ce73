#include "pg_harness/pg_harness.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>

#include "common/apply_role.hpp"

namespace qz::testing {
namespace fs = std::filesystem;
namespace {

struct Identity {
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// The account that owns the cluster: "postgres" when we are root (PostgreSQL
// refuses to run as root), ourselves otherwise.
Result<Identity> server_identity() {
  Identity id;
  if (geteuid() != 0) {
    id.uid = geteuid();
    id.gid = getegid();
    return id;
  }
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r("postgres", &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return fail("pg_harness: no operating-system user \"postgres\"");
  id.switch_user = true;
  id.uid = pw.pw_uid;
  id.gid = pw.pw_gid;
  int n = 32;
  id.groups.resize(n);
  while (getgrouplist(pw.pw_name, pw.pw_gid, id.groups.data(), &n) < 0) id.groups.resize(n);
  id.groups.resize(n);
  return id;
}

struct RunResult {
  int status = -1;  // exit status, or -1 after a signal or time-out
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv (absolute program path) as `who` with a bounded wait; the child is
// killed when the wait runs out. Standard input is /dev/null.
Result<RunResult> run(const std::vector<std::string>& argv, const Identity& who, const fs::path& cwd,
                      std::chrono::seconds limit) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pg_harness: pipe: ") + std::strerror(errno));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string dir = cwd.string();
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return fail(std::string("pg_harness: fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) _exit(126);
    if (who.switch_user) {
      if (setgroups(who.groups.size(), who.groups.data()) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)
        _exit(126);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open_pipe = true, exited = false, timed_out = false;
  int wstatus = 0;
  while (!exited) {
    if (open_pipe) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char chunk[4096];
        ssize_t got = read(fds[0], chunk, sizeof chunk);
        if (got > 0) result.output.append(chunk, got);
        else if (got == 0 || (errno != EINTR && errno != EAGAIN)) open_pipe = false;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waitpid(pid, &wstatus, WNOHANG) == pid) exited = true;
    if (!exited && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      exited = true;
      timed_out = true;
    }
  }
  // Whatever the child wrote before it ended (a grandchild may keep the pipe).
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  for (char chunk[4096];;) {
    ssize_t got = read(fds[0], chunk, sizeof chunk);
    if (got <= 0) break;
    result.output.append(chunk, got);
  }
  close(fds[0]);
  if (timed_out) return fail("pg_harness: " + argv[0] + " did not finish in time; output:\n" + result.output);
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  return result;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quote_setting(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Starts a watchdog in its own session that cleans up after a test process
// that died without running destructors (a crash, or a kill by the test
// driver): it waits on a pipe; end of file without "done" makes it stop the
// postmaster (SIGQUIT, immediate shutdown) and remove the folder. Returns the
// pipe's write end, or -1 when no watchdog could be started.
int start_watchdog(const fs::path& root, const fs::path& data_dir) {
  const std::string script =
      "read -r word; [ \"$word\" = done ] && exit 0; sleep 1; "
      "pid=$(head -n1 \"$1/postmaster.pid\" 2>/dev/null); "
      "[ -n \"$pid\" ] && kill -QUIT \"$pid\"; sleep 2; "
      "[ -n \"$pid\" ] && kill -KILL \"$pid\" 2>/dev/null; "
      "rm -rf \"$2\"";
  std::vector<std::string> argv{"/bin/sh", "-c", script, "qzpg-watchdog", data_dir.string(), root.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull < 0 || dup2(fds[0], 0) < 0 || dup2(devnull, 1) < 0 || dup2(devnull, 2) < 0) _exit(1);
    setsid();
    // Detach from us: the grandchild is the watchdog, reparented to init.
    if (fork() != 0) _exit(0);
    execv(args[0], args.data());
    _exit(1);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return fds[1];
}

}  // namespace

Result<std::unique_ptr<PgInstance>> PgInstance::start(PgOptions options) {
  auto who = server_identity();
  if (!who) return std::unexpected(who.error());
  std::unique_ptr<PgInstance> pg(new PgInstance());
  pg->options_ = std::move(options);
  pg->os_uid_ = who->uid;
  pg->os_gid_ = who->gid;

  char tmpl[] = "/tmp/qzpg-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return fail(std::string("pg_harness: mkdtemp: ") + std::strerror(errno));
  pg->root_ = tmpl;
  pg->socket_dir_ = pg->root_;
  pg->data_dir_ = pg->root_ / "data";
  if (chown(tmpl, who->uid, who->gid) != 0)
    return fail(std::string("pg_harness: chown: ") + std::strerror(errno));
  pg->watchdog_fd_ = start_watchdog(pg->root_, pg->data_dir_);

  const fs::path bin = pg->options_.bin_dir;
  auto init = run({(bin / "initdb").string(), "-D", pg->data_dir_.string(), "-U", "postgres", "-A", "trust",
                   "-E", "UTF8", "--locale=C", "--no-sync"},
                  *who, pg->root_, pg->options_.timeout);
  if (!init) return std::unexpected(init.error());
  if (init->status != 0) return fail("pg_harness: initdb failed:\n" + init->output);

  pg->config_dir_ = pg->data_dir_;
  if (pg->options_.debian_layout) {
    pg->config_dir_ = pg->root_ / "etc" / "postgresql" / "15" / "main";
    pg->conf_d_ = pg->config_dir_ / "conf.d";
    std::error_code ec;
    fs::create_directories(pg->conf_d_, ec);
    for (const char* f : {"postgresql.conf", "pg_hba.conf", "pg_ident.conf"})
      if (!ec) fs::rename(pg->data_dir_ / f, pg->config_dir_ / f, ec);
    if (ec) return fail("pg_harness: preparing the Debian-like layout: " + ec.message());
    for (fs::path p = pg->conf_d_; p != pg->root_; p = p.parent_path())
      if (chown(p.c_str(), who->uid, who->gid) != 0)
        return fail(std::string("pg_harness: chown: ") + std::strerror(errno));
    for (const char* f : {"postgresql.conf", "pg_hba.conf", "pg_ident.conf"})
      if (chown((pg->config_dir_ / f).c_str(), who->uid, who->gid) != 0)
        return fail(std::string("pg_harness: chown: ") + std::strerror(errno));
  }
  pg->config_file_ = pg->config_dir_ / "postgresql.conf";

  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto reserved = reserve_port();
    if (!reserved) return std::unexpected(reserved.error());
    pg->port_ = std::move(*reserved);

    // Rewrite our block of settings at the end of the initdb file.
    std::string conf = read_text(pg->config_file_);
    const std::string marker = "\n# --- pg_harness ---\n";
    if (auto at = conf.find(marker); at != std::string::npos) conf.resize(at);
    conf += marker;
    if (pg->options_.debian_layout) {
      conf += "data_directory = " + quote_setting(pg->data_dir_.string()) + "\n";
      conf += "hba_file = " + quote_setting((pg->config_dir_ / "pg_hba.conf").string()) + "\n";
      conf += "ident_file = " + quote_setting((pg->config_dir_ / "pg_ident.conf").string()) + "\n";
    }
    conf += "listen_addresses = '127.0.0.1'\n";
    conf += "port = " + std::to_string(pg->port()) + "\n";
    conf += "unix_socket_directories = " + quote_setting(pg->socket_dir_.string()) + "\n";
    conf += "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\nshared_buffers = 16MB\n";
    for (const auto& [name, value] : pg->options_.settings) conf += name + " = " + quote_setting(value) + "\n";
    for (const auto& line : pg->options_.extra_conf_lines) conf += line + "\n";
    if (pg->options_.debian_layout) conf += "include_dir = 'conf.d'\n";
    {
      std::ofstream out(pg->config_file_, std::ios::trunc);
      out << conf;
      if (!out) return fail("pg_harness: cannot write " + pg->config_file_.string());
    }

    auto started = pg->run_pg_ctl({"start", "-l", (pg->root_ / "server.log").string()});
    if (started) {
      pg->started_ = true;
      if (pg->options_.apply_role) {
        if (auto made = pg->exec(apply_role_setup_sql()); !made)
          return fail("pg_harness: creating the apply role: " + made.error().text);
      }
      return pg;
    }
    last_error = started.error().text + "\nserver log:\n" + read_text(pg->root_ / "server.log");
    // A port taken by another program shows as a bind failure: try another.
    if (last_error.find("could not bind") == std::string::npos &&
        last_error.find("could not create any TCP/IP sockets") == std::string::npos)
      break;
  }
  return fail("pg_harness: server did not start: " + last_error);
}

Result<void> PgInstance::run_pg_ctl(const std::vector<std::string>& args) const {
  auto who = server_identity();
  if (!who) return std::unexpected(who.error());
  std::vector<std::string> argv{(options_.bin_dir / "pg_ctl").string(), "-D", config_dir_.string(), "-w", "-t",
                                std::to_string(options_.timeout.count())};
  argv.insert(argv.end(), args.begin(), args.end());
  if (args.front() == "restart") argv.insert(argv.end(), {"-l", (root_ / "server.log").string()});
  auto r = run(argv, *who, root_, options_.timeout + std::chrono::seconds(10));
  if (!r) return std::unexpected(r.error());
  if (r->status != 0) return fail("pg_harness: pg_ctl " + args.front() + " failed:\n" + r->output);
  return {};
}

Result<void> PgInstance::restart() { return run_pg_ctl({"restart", "-m", "fast"}); }

Result<void> PgInstance::reload() { return run_pg_ctl({"reload"}); }

Result<void> PgInstance::stop() {
  auto stopped = run_pg_ctl({"stop", "-m", "fast"});
  if (stopped) started_ = false;
  return stopped;
}

Result<void> PgInstance::start_again() {
  auto started = run_pg_ctl({"start", "-l", (root_ / "server.log").string()});
  if (started) started_ = true;
  return started;
}

void PgInstance::stop_and_remove() noexcept {
  try {
    if (started_) {
      auto stopped = run_pg_ctl({"stop", "-m", "immediate"});
      if (!stopped) {
        // Last resort: the postmaster's pid is the first line of postmaster.pid.
        std::ifstream pidf(data_dir_ / "postmaster.pid");
        long pid = 0;
        if (pidf >> pid && pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
      }
      started_ = false;
    }
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
    if (watchdog_fd_ >= 0) {
      ssize_t ignored = write(watchdog_fd_, "done\n", 5);
      (void)ignored;
      close(watchdog_fd_);
      watchdog_fd_ = -1;
    }
    port_ = PortReservation{};
  } catch (...) {
  }
}

// ------------------------------------------------------------ ports

namespace {

std::string port_lock_path(std::uint16_t port) { return "/tmp/qzpg-port-" + std::to_string(port) + ".lock"; }

// The ports to pick from: [first, last]. Below the range the kernel gives
// outgoing connections their local ports from, when there is room; the
// whole unprivileged range above it otherwise.
std::pair<std::uint16_t, std::uint16_t> candidate_ports() {
  constexpr unsigned kLowest = 10000;
  unsigned low = 32768, high = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  range >> low >> high;
  if (low >= kLowest + 1000) return {kLowest, static_cast<std::uint16_t>(low - 1)};
  return {static_cast<std::uint16_t>(std::min(high + 1, 65000u)), 65535};
}

bool bindable(std::uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The lock of `port`, or -1 when another process holds it. The file is
// removed when a reservation ends: a lock taken on a file that was removed
// meanwhile is no lock, so the file must still be the one at the path.
int lock_port(std::uint16_t port) {
  const std::string path = port_lock_path(port);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  struct stat held{}, named{};
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 &&
      held.st_ino == named.st_ino && held.st_dev == named.st_dev)
    return fd;
  close(fd);
  return -1;
}

}  // namespace

PortReservation::PortReservation(PortReservation&& other) noexcept
    : port_(std::exchange(other.port_, 0)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

PortReservation& PortReservation::operator=(PortReservation&& other) noexcept {
  if (this != &other) {
    release();
    port_ = std::exchange(other.port_, 0);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

PortReservation::~PortReservation() { release(); }

void PortReservation::release() noexcept {
  if (lock_fd_ < 0) return;
  unlink(port_lock_path(port_).c_str());
  close(lock_fd_);
  lock_fd_ = -1;
  port_ = 0;
}

Result<PortReservation> reserve_port() {
  const auto [first, last] = candidate_ports();
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<unsigned> any(first, last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(any(pick));
    const int fd = lock_port(port);
    if (fd < 0) continue;
    // Checked after taking the lock: no other test process binds it now.
    // A port in use is let go with its lock file.
    PortReservation held(port, fd);
    if (bindable(port)) return held;
  }
  return fail("pg_harness: no free port found in " + std::to_string(first) + "-" + std::to_string(last));
}

PgInstance::~PgInstance() { stop_and_remove(); }

std::string PgInstance::conninfo(std::string_view dbname) const {
  return "host=" + socket_dir_.string() + " port=" + std::to_string(port()) + " user=postgres dbname=" +
         std::string(dbname) + " connect_timeout=10";
}

Result<std::vector<PgRow>> PgInstance::query(std::string_view sql, std::string_view dbname) const {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo(dbname).c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return fail(PQerrorMessage(conn.get()));
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), std::string(sql).c_str()), &PQclear);
  const auto st = PQresultStatus(res.get());
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return fail(PQresultErrorMessage(res.get()));
  std::vector<PgRow> rows;
  for (int r = 0; r < PQntuples(res.get()); ++r) {
    PgRow row;
    for (int c = 0; c < PQnfields(res.get()); ++c)
      row.push_back(PQgetisnull(res.get(), r, c) ? std::nullopt
                                                 : std::optional<std::string>(PQgetvalue(res.get(), r, c)));
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::string> PgInstance::scalar(std::string_view sql, std::string_view dbname) const {
  auto rows = query(sql, dbname);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().empty() || !rows->front().front())
    return fail("pg_harness: no value from: " + std::string(sql));
  return *rows->front().front();
}

Result<void> PgInstance::exec(std::string_view sql, std::string_view dbname) const {
  auto rows = query(sql, dbname);
  if (!rows) return std::unexpected(rows.error());
  return {};
}

}  // namespace qz::testing
