/*
 * Turns the command line, pg_config's output and PostgreSQL's own answers into one SetupConfig,
 * then queues the steps that act on it. build_actions is the way in: it captures pg_config's text
 * through a child process and hands the parsed map to make_setup_config. Order matters there,
 * because values are checked before they reach a command, and later psql queries use the user id,
 * socket folder and port found earlier. What cannot be settled ends the process, so a caller gets
 * no half-filled configuration.
 */
#include "actions/mod.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "actions/file_choice.hpp"
#include "actions/psql.hpp"
#include "i18n.hpp"
#include "output.hpp"
#include "pg_config.hpp"
#include "safe_text.hpp"
#include "common/text.hpp"

extern char** environ;

namespace qz::setup {
namespace fs = std::filesystem;

// relative_path() drops the leading slash before the join, because appending an absolute path with
// / would throw the test root away. With the root "/tmp/t", "/var/vornal" becomes
// "/tmp/t/var/vornal".
fs::path host_path(const CliArgs& cli, std::string_view path) {
  if (!cli.test_root || cli.test_root->empty()) return fs::path(path);
  return fs::path(*cli.test_root) / fs::path(path).relative_path();
}

namespace {

// Runs pg_config without arguments directly (no time limit), keeping its
// standard output; the error is errno of a failed start.
std::expected<std::string, int> pg_config_output() {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
  // This second pipe tells a failed start from a program that ran. O_CLOEXEC closes its write end
  // when execvp succeeds, so the parent reads end of file; when execvp fails, the child sends
  // errno through it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    // The copies dup2 makes do not inherit O_CLOEXEC, so the program keeps descriptors 0 to 2
    // while the pipe ends themselves close on exec.
    dup2(null, 0);
    dup2(null, 2);
    dup2(out[1], 1);
    char name[] = "pg_config";
    char* argv[] = {name, nullptr};
    execvp(name, argv);
    const int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    // _exit skips the exit handlers and output buffers copied from the parent; flushing those here
    // could print pending text twice.
    _exit(127);
  }
  // The parent must give up its write ends: while it held them, the reads below would never see
  // end of file.
  close(out[1]);
  close(report[1]);
  int child_error = 0;
  ssize_t got;
  // Waits only until the program has started or failed to, so reading this before the output
  // cannot deadlock on a full output pipe. got is 0 after a successful start.
  do got = read(report[0], &child_error, sizeof child_error);
  while (got < 0 && errno == EINTR);
  close(report[0]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status;
  // Reaps the child so that no zombie stays behind. Its exit status decides nothing here; only the
  // report pipe tells failure from success.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_error)) return std::unexpected(child_error);
  return text;
}

std::string probe_pg_config() {
  auto output = pg_config_output();
  if (!output) {
    // execvp gives ENOENT when no folder on PATH holds the program, which leads to the
    // installation hint and status 3. Other start errors, such as EACCES, end with 7.
    if (output.error() == ENOENT) {
      print_error_hint(lookup_args("err-component-not-found", {{"component", "pg_config"}}),
                       lookup("err-install-required") + "\n\t" + lookup("err-libpq-dev") + "\n\t" +
                           lookup("err-libpq-devel"));
      exit_with(3);
    }
    print_error(lookup_args("err-pg-config", {{"error", std::string(std::strerror(output.error()))}}));
    exit_with(7);
  }
  return *output;
}

bool ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

[[noreturn]] void refuse(const char* key, const std::string& name, const std::string& value) {
  fail(lookup_args(key, {{"name", name}, {"value", value}}), 23);
}

// Everything that reaches SQL, a configuration file, a unit file, a URL or a
// shell script is checked here, before any step runs.
void check_input(const SetupConfig& config, const CliArgs& cli) {
  if (!is_uuid(config.uuid)) refuse("err-invalid-uuid", "uuid", config.uuid);
  if (!is_plain_identifier(config.schema)) refuse("err-invalid-name", "schema", config.schema);
  if (!is_plain_identifier(config.table)) refuse("err-invalid-name", "table", config.table);
  if (!is_plain_user_name(config.user)) refuse("err-invalid-name", "user", config.user);
  if (!is_plain_database_name(config.dbname)) refuse("err-invalid-dbname", "db", config.dbname);
  const std::pair<const char*, std::optional<std::string>> paths[] = {
      {"binary_dir", cli.binary_dir},   {"extension_dir", cli.extension_dir}, {"systemd", cli.systemd},
      {"pgbouncer", cli.pgbouncer},     {"docker_bootstrap", cli.docker_bootstrap},
      {"file", cli.file},               {"pg_config", cli.pg_config}, {"QZSETUP_TEST_ROOT", cli.test_root}};
  for (const auto& [name, value] : paths)
    if (value && (!is_safe_path(*value) || !is_valid_utf8(*value)))
      refuse("err-invalid-path", name, decode_utf8_lossy(*value));
}

// A name for a message: control characters (a file name may hold any) as
// \xNN, so none of them reaches the terminal.
std::string visible(const std::string& name) {
  std::string out;
  // Invalid UTF-8 is replaced first. Bytes from 0x80 up then pass unchanged, which keeps
  // multi-byte characters whole, while a newline becomes the four characters \x0a.
  for (unsigned char c : decode_utf8_lossy(name)) {
    if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The build a search chose, which must have a plain name: the folder's
// listing is not checked input, and the name reaches units, the docker
// script and copies. Ends the tool with 4 like a search that found nothing.
std::string chosen_build(const std::expected<std::string, std::string>& found, const std::string& folder) {
  if (!found) fail(found.error(), 4);
  if (!is_plain_file_name(*found))
    fail(lookup_args("err-unsafe-file-name", {{"name", visible(*found)}, {"dir", folder}}), 4);
  return *found;
}

// The caller's status tells which variable was absent: 4 for PKGLIBDIR, 5 for SHAREDIR.
std::string required(const std::map<std::string, std::string>& map, const char* key, int status) {
  auto it = map.find(key);
  if (it == map.end()) fail(lookup_args("err-variable-not-set", {{"name", key}}), status);
  return it->second;
}

}  // namespace

std::pair<std::string, std::string> split_target(const std::string& target) {
  std::string schema = "public", table = "qz_config";
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Pieces between dots are kept even when empty: "app." gives "app" and "", and the empty half
  // leaves its default standing. "a.b.c" gives three pieces, which match neither branch below.
  while (true) {
    auto dot = target.find('.', start);
    parts.push_back(target.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  auto trimmed = [](const std::string& s) { return std::string(trim(decode_utf8_lossy(s))); };
  if (parts.size() == 1) {
    if (!trimmed(parts[0]).empty()) table = parts[0];
  } else if (parts.size() == 2) {
    if (!trimmed(parts[0]).empty()) schema = trimmed(parts[0]);
    if (!trimmed(parts[1]).empty()) table = trimmed(parts[1]);
  }
  return {schema, table};
}

SetupConfig make_setup_config(const std::map<std::string, std::string>& map, const CliArgs& cli) {
  SetupConfig config;
  config.user = cli.user;
  config.dbname = cli.dbname;
  std::tie(config.schema, config.table) = split_target(cli.target);
  config.uuid = cli.uuid;
  if (!ascii(config.dbname)) fail(lookup_args("err-wrong-param", {{"name", "db"}, {"value", config.dbname}}), 23);
  if (!ascii(cli.target)) fail(lookup_args("err-wrong-param", {{"name", "target"}, {"value", cli.target}}), 23);
  // Must come before the first command below, which already receives the user name as an argument.
  check_input(config, cli);

  auto uid = run_command_number("id", {"-u", config.user}, std::nullopt);
  if (uid.is_empty()) fail(lookup_args("err-user-not-found", {{"name", config.user}}), 6);
  if (uid.failed())
    fail(lookup_args("err-user-uid", {{"name", config.user}, {"error", uid.error().debug_form()}}), 6);
  config.uid = uid.value();

  config.pkglibdir = required(map, "PKGLIBDIR", 4);
  auto glibc = glibc_version();
  if (!glibc) fail(glibc.error(), 4);
  config.glibc_major = glibc->major;
  config.glibc_minor = glibc->minor;

  config.binary_dir = cli.binary_dir;
  config.extension_dir = cli.extension_dir;
  config.server_file =
      chosen_build(find_component_file(cli.binary_dir, "qzserv", glibc->major, glibc->minor), cli.binary_dir);
  config.pooler_file =
      chosen_build(find_component_file(cli.binary_dir, "poolvex", glibc->major, glibc->minor), cli.binary_dir);

  const auto conf = read_postgresql_conf(cli.file);
  // An empty socket_dir and port 0 stand for "not known": run_psql leaves out -h or -p for them,
  // and the blocks further down then ask PostgreSQL.
  if (conf) {
    config.socket_dir = conf->socket_dir;
    config.port = conf->port;
  }
  const auto version = server_version(conf, config.uid, config.dbname);
  config.pg_version = version.version;
  config.pg_major = version.major;

  // The extension build depends on PostgreSQL's major version as well as the C library, so this
  // search has to wait for server_version, unlike the two above.
  config.extension_file = chosen_build(
      find_extension_file(cli.extension_dir, "qzpgxt", version.major, glibc->major, glibc->minor), cli.extension_dir);
  config.so_target = fs::path(config.pkglibdir) / "qzpgxt.so";
  config.pg_extension_dir = fs::path(required(map, "SHAREDIR", 5)) / "extension";
  config.control_target = config.pg_extension_dir / "qzpgxt.control";
  config.sql_target = config.pg_extension_dir / "qzpgxt--1.1.sql";

  config.systemd_dir = cli.systemd;
  config.pgbouncer_ini = cli.pgbouncer;
  config.docker_bootstrap = cli.docker_bootstrap;
  config.work_dir = host_path(cli, "/var/vornal");
  config.log_dir = host_path(cli, "/var/log/vornal");
  config.pooler_link = host_path(cli, "/usr/local/bin/poolvex");
  config.silent = cli.silent;
  config.dry_run = cli.dry_run;
  config.force = cli.force;
  config.verbose = cli.verbose;
  config.failfast = cli.failfast;

  // Despite its name, this option holds the path of PostgreSQL's configuration file, not of the
  // pg_config program; giving it saves the query.
  if (cli.pg_config) {
    config.config_file = *cli.pg_config;
  } else {
    auto answer = run_psql(config, "show config_file;", config.uid);
    if (answer.is_empty()) fail(lookup("err-postgres-cfg-empty-path"), 2);
    if (answer.failed()) fail(lookup_args("err-postgres-cfg-error", {{"error", answer.error().text_form()}}), 2);
    config.config_file = answer.value();
  }
  // The include folder sits beside the configuration file, which needs a
  // folder and a file name of its own.
  const fs::path folder = fs::path(config.config_file).parent_path();
  // A bare "postgresql.conf" has no folder and "/etc/pg/" has no file name, so both are refused.
  // "/etc/pg/postgresql.conf" leads to "/etc/pg/conf.d/qz.conf".
  if (folder.empty() || fs::path(config.config_file).filename().empty())
    fail(lookup_args("err-postgres-cfg-no-folder", {{"path", config.config_file}}), 2);
  config.conf_include = folder / "conf.d" / "qz.conf";
  if (config.verbose) print_line(lookup_args("pg-config-d-file", {{"path", config.conf_include.string()}}));

  if (config.socket_dir.empty()) {
    // Without a socket folder neither psql nor the server's connection text
    // could reach the database: stop here rather than write a unit that fails.
    auto answer = run_psql(config, "show unix_socket_directories", config.uid);
    if (answer.failed()) fail(lookup_args("err-postgres-socket", {{"error", answer.error().text_form()}}), 2);
    if (answer.is_empty()) fail(lookup("err-postgres-socket-empty"), 2);
    config.socket_dir = answer.value();
  }
  if (config.port == 0) {
    auto answer = run_psql(config, "show port;", config.uid);
    if (answer.is_empty()) fail(lookup("err-postgres-port-empty"), 2);
    if (answer.failed()) fail(lookup_args("err-postgres-port", {{"error", answer.error().text_form()}}), 2);
    auto port = parse_integer<std::uint16_t>(answer.value());
    if (!port) fail(lookup_args("err-postgres-port-invalid", {{"string", answer.value()}}), 100);
    config.port = *port;
  }
  // Assigned only after conf_include is derived, so the include file stays beside the file found
  // above even when cli.file lies in another folder.
  if (cli.file) config.config_file = *cli.file;
  return config;
}

std::pair<SetupConfig, StepList> build_actions(const CliArgs& cli) {
  (void)probe_pg_config();
  const std::string output = probe_pg_config();
  SetupConfig config = make_setup_config(parse_pg_config(output), cli);
  StepList steps;
  // The steps run in this order: extension files are in place before CREATE EXTENSION reads them,
  // and services start after the database objects exist. With repair the file steps drop out, so
  // the extension files must already be installed.
  steps.push_back(std::make_unique<SchemaAction>());
  if (!cli.repair) steps.push_back(std::make_unique<ExtensionFilesAction>());
  steps.push_back(std::make_unique<CreateExtensionAction>());
  steps.push_back(std::make_unique<ConfigTableAction>());
  if (!cli.repair) steps.push_back(std::make_unique<ServicesAction>());
  if (!cli.repair) steps.push_back(std::make_unique<StartServicesAction>());
  steps.push_back(std::make_unique<TestAction>());
  return {std::move(config), std::move(steps)};
}

}  // namespace qz::setup
