#include "support/setup_host.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qz::setup::testing_support {
namespace fs = std::filesystem;

// A file that is missing or can't be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

void write_text(const fs::path& path, const std::string& text, fs::perms mode) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  // Removing first means that an existing symbolic link is replaced, not written through to its
  // target; a missing file is no error here.
  fs::remove(path, ec);
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mode is set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// A missing log gives an empty list, so a program that was never called reads as no calls.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Text for inside bash double quotes.
std::string dq(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A prefix such as "do $qz$" becomes "do \$qz\$", which bash reads back as the original text
    // instead of expanding a variable.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

RunResult run_qzsetup(const std::vector<std::string>& args, const RunOptions& options) {
  // A map keeps one entry for each name, so an override replaces the inherited value instead of
  // adding a second one.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Only the first equals sign splits: "A=b=c" gives the name A and the value "b=c".
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer into env_strings, which must not change until execve; the same holds for
  // argv and argv_strings.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = options.binary.value_or(QZSETUP_BINARY);
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec drops the original pipe ends in the child while the dup2 copies stay open.
  // Otherwise the child would hold the write end of its own input and never see its end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The codes 125, 126 and 127 report a child that failed before the program started; they reach
    // the test as the run's status.
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    if (options.umask) ::umask(*options.umask);
    if (options.as_uid) {
      const passwd* pw = getpwuid(*options.as_uid);
      const gid_t gid = pw ? pw->pw_gid : *options.as_uid;
      // Groups go first, because after setuid the process no longer has the right to change them.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*options.as_uid) != 0) _exit(125);
    }
    execve(binary.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and buffered output that the child copied from the test
    // process.
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or the output pipes would stay open after
  // the child exits and the read loop would not see their end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child that exits without reading its input now makes write fail instead of ending the test
  // process with a signal.
  signal(SIGPIPE, SIG_IGN);
  const std::string& input = options.stdin_text;
  for (std::size_t done = 0; done < input.size();) {
    ssize_t n = write(in[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(in[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool timed_out = false;
  while (open_count > 0) {
    // Recomputed on each pass, so a child that keeps writing can't extend the time limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, including a hang-up: read then returns the remaining data, or 0 at the
      // end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[8192];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The time-out is tested first, since the kill would otherwise show as 128 + 9 = 137 instead of
  // -1.
  if (timed_out) result.status = -1;
  else if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

// ---- FakeHost ----------------------------------------------------------------

FakeHost::FakeHost() {
  // mkdtemp creates the folder for its owner only; other users, such as the database user, must be
  // able to enter it.
  fs::permissions(root(), fs::perms(0755));
  for (const fs::path& dir : {bin_dir(), ext_dir(), unit_dir(), standins(), host_root() / "var/log",
                              host_root() / "usr/local/bin", root() / "pg/lib", root() / "pg/share/extension",
                              root() / "etc"})
    fs::create_directories(dir);
  // Server and pooler builds: plain names, not ELF files, so chosen at once.
  write_text(bin_dir() / "qzserv", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  write_text(bin_dir() / "poolvex", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  for (const auto& entry : fs::directory_iterator(QZPGXT_DIR))
    fs::copy_file(entry.path(), ext_dir() / entry.path().filename(), fs::copy_options::overwrite_existing);
  fs::create_symlink(fs::path(QZ_SOURCE_DIR) / "tools/systemctl-standin/systemctl", standins() / "systemctl");
  write_text(standins() / "pg_config",
             "#!/bin/sh\n"
             "case \"$1\" in\n"
             "  --pkglibdir) echo '" + (root() / "pg/lib").string() + "' ;;\n"
             "  --sharedir) echo '" + (root() / "pg/share").string() + "' ;;\n"
             "  *) echo 'BINDIR = /usr/bin'; echo 'PKGLIBDIR = " + (root() / "pg/lib").string() +
                 "'; echo 'SHAREDIR = " + (root() / "pg/share").string() + "' ;;\n"
             "esac\n",
             fs::perms(0755));
  psql_answers = {
      {"show server_version;", {"15.4 (Debian 15.4-1)"}},
      {"show config_file;", {(root() / "etc/postgresql.conf").string()}},
      {"show unix_socket_directories", {"/run/qz-fake-socket"}},
      {"show port;", {"5499"}},
      {"SELECT schema_name FROM information_schema.schemata", {"public"}},
      {"select o.object || ", {""}},  // no schema or table of an untrusted owner
      {"CREATE SCHEMA", {"CREATE SCHEMA"}},
      {"CREATE EXTENSION", {"CREATE EXTENSION"}},
      {"select to_regclass(", {""}},
      {"create table if not exists", {"CREATE TABLE"}},
      {"do $qz$", {"ALTER ROLE"}},
      {"select * from ", {" node | " + std::string(kNodeId) + " | o"}},
  };
  write_psql();
  // psql runs as the database user: let it log its statements.
  write_text(root() / "psql.calls", "", fs::perms(0666));
}

void FakeHost::write_psql() {
  // The statement is taken from the seventh argument, so the caller's psql options must keep their
  // number. One with line breaks fills several entries of psql_calls.
  std::string script = "#!/bin/bash\nsql=\"$7\"\nprintf '%s\\n' \"$sql\" >> \"" + dq((root() / "psql.calls").string()) +
                       "\"\n";
  // Prefixes are tested in the map's sorted order and the first match exits, so a prefix that
  // begins another one wins over it.
  for (const auto& [prefix, answer] : psql_answers) {
    // The quoted prefix matches literally; only the star after it is a pattern.
    script += "if [[ $sql == \"" + dq(prefix) + "\"* ]]; then printf '%s\\n' \"" + dq(answer.out) + "\"" +
              (answer.status != 0 ? " >&2" : "") + "; exit " + std::to_string(answer.status) + "; fi\n";
  }
  script += "echo \"psql stand-in: no answer for: $sql\" >&2\nexit 3\n";
  write_text(standins() / "psql", script, fs::perms(0755));
}

std::vector<std::string> FakeHost::systemctl_calls() const { return lines_of(root() / "systemctl/calls"); }
std::vector<std::string> FakeHost::psql_calls() const { return lines_of(root() / "psql.calls"); }

std::map<std::string, std::string> FakeHost::env() const {
  const char* path = std::getenv("PATH");
  return {{"PATH", standins().string() + ":" + (path ? path : "/usr/bin:/bin")},
          {"QZ_SYSTEMCTL_STATE", (root() / "systemctl").string()},
          {"QZ_SYSTEMCTL_UNIT_DIR", unit_dir().string()},
          {"QZSETUP_TEST_ROOT", host_root().string()},
          {"QZ_SYSTEMCTL_PG_RESTART", "true"}};
}

std::vector<std::string> FakeHost::base_args() const {
  return {"-U", "postgres", "--uuid", kNodeId, "-b", bin_dir().string(), "-e", ext_dir().string(),
          "--systemd", unit_dir().string(), "--silent"};
}

RunResult FakeHost::run(std::vector<std::string> extra, RunOptions options) const {
  std::vector<std::string> args = base_args();
  args.insert(args.end(), extra.begin(), extra.end());
  auto env_all = env();
  // The test's values win over the host's, and run_qzsetup lets both win over the inherited
  // environment.
  for (const auto& [k, v] : options.env) env_all[k] = v;
  options.env = std::move(env_all);
  if (!options.cwd) options.cwd = root();
  return run_qzsetup(args, options);
}

// ---- RealPgHost --------------------------------------------------------------

namespace {

// A copy of the PostgreSQL installation that finds its library and share
// folders relative to its own programs: the programs are copied, everything
// else is linked, and the extension folder is a real folder of links, so the
// setup tool can install files there without touching the machine's own.
void relocate_postgres(const fs::path& to) {
  const fs::path bin = to / "lib/postgresql/15/bin", lib = to / "lib/postgresql/15/lib",
                 share = to / "share/postgresql/15";
  fs::create_directories(bin);
  fs::create_directories(lib);
  fs::create_directories(share / "extension");
  for (const char* program : {"postgres", "initdb", "pg_ctl", "pg_config"})
    fs::copy_file(fs::path("/usr/lib/postgresql/15/bin") / program, bin / program);
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql/15/lib"))
    fs::create_symlink(e.path(), lib / e.path().filename());
  // The extension folder is left out because it already exists as a real folder, and a link of
  // that name could not be created.
  for (const auto& e : fs::directory_iterator("/usr/share/postgresql/15"))
    if (e.path().filename() != "extension") fs::create_symlink(e.path(), share / e.path().filename());
  for (const auto& e : fs::directory_iterator("/usr/share/postgresql/15/extension"))
    fs::create_symlink(e.path(), share / "extension" / e.path().filename());
}

}  // namespace

RealPgHost::RealPgHost() {
  relocate_postgres(pg_root());
  const fs::path bin = pg_root() / "lib/postgresql/15/bin";
  fs::remove(standins() / "pg_config");
  // No replacement for psql is linked, so the search goes on along PATH to the real client.
  fs::remove(standins() / "psql");
  fs::create_symlink(bin / "pg_config", standins() / "pg_config");
  auto pg = qz::testing::PgInstance::start({.debian_layout = true, .apply_role = false, .bin_dir = bin});
  // A failed start doesn't throw: pg_ stays null, base_args leaves out -f and conf_d_dir returns
  // an empty path.
  if (!pg) {
    start_error_ = pg.error().text;
    return;
  }
  pg_ = std::move(*pg);
  // With -w the command returns once the server is up again, or fails after 60 seconds; fast mode
  // doesn't wait for open sessions to end.
  std::string restart = "'" + (bin / "pg_ctl").string() + "' -D '" + pg_->data_dir().string() + "' -w -t 60 -l '" +
                        (pg_->root_dir() / "server.log").string() + "' restart -m fast";
  // PostgreSQL refuses to run as root, so the restart switches to the instance's own user.
  if (geteuid() == 0) {
    const passwd* pw = getpwuid(pg_->os_uid());
    restart = "runuser -u " + std::string(pw ? pw->pw_name : "postgres") + " -- " + restart;
  }
  write_text(root() / "pg_restart.sh", "#!/bin/sh\nexec " + restart + "\n", fs::perms(0755));
}

// The instance is released here, before the base class removes the folder that holds its programs.
RealPgHost::~RealPgHost() { pg_.reset(); }

std::map<std::string, std::string> RealPgHost::env() const {
  auto env = FakeHost::env();
  env["QZ_SYSTEMCTL_PG_RESTART"] = (root() / "pg_restart.sh").string();
  return env;
}

std::vector<std::string> RealPgHost::base_args() const {
  auto args = FakeHost::base_args();
  if (pg_) args.insert(args.end(), {"-f", pg_->config_file().string()});
  return args;
}

fs::path RealPgHost::conf_d_dir() const { return pg_ ? pg_->conf_d_dir() : fs::path(); }

}  // namespace qz::setup::testing_support
