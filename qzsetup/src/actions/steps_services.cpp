// Steps 5 and 6 (services and their start) and remove_service (purge).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "actions/files.hpp"
#include "actions/steps.hpp"
#include "i18n.hpp"
#include "input.hpp"
#include "output.hpp"
#include "pg_config.hpp"
#include "safe_text.hpp"

namespace qz::setup {
namespace fs = std::filesystem;

namespace {

constexpr const char* kServer = "qzserver";
constexpr const char* kPooler = "poolvex";

// Wraps a raw error text in the general message; the overload below does the same for a
// CommandError by way of its text_form.
std::string unspecified(const std::string& error) { return lookup_args("err-unspecified", {{"error", error}}); }
std::string unspecified(const CommandError& e) { return unspecified(e.text_form()); }

// A program path as the first word of an ExecStart line.
std::string unit_word(const std::string& path) {
  // systemd splits a command line at blanks, so a path holding one is put in double quotes:
  // /opt/my app/qz becomes "/opt/my app/qz". A path without space or tab is returned unchanged.
  return path.find_first_of(" \t") == std::string::npos ? path : "\"" + path + "\"";
}

std::string server_program(const SetupConfig& config) { return (config.binary_dir / config.server_file).string(); }
std::string pooler_program(const SetupConfig& config) { return (config.binary_dir / config.pooler_file).string(); }

// The host part between "@" and "/" stays empty, and the socket folder is passed as the host
// parameter instead. It is percent-encoded so that characters with a meaning in a URL cannot end
// the parameter early.
std::string server_url(const SetupConfig& config) {
  return "postgresql://" + config.user + "@/" + config.dbname + "?host=" + percent_encode(config.socket_dir) +
         "&port=" + std::to_string(config.port);
}

std::string config_table(const SetupConfig& config) { return config.schema + "." + config.table; }

// The fallback to an empty string only keeps the function defined without a configuration file;
// ServicesAction::run calls it only when pgbouncer_ini is set.
std::string pooler_command(const SetupConfig& config) {
  return unit_word(pooler_program(config)) + " " + unit_word(config.pgbouncer_ini.value_or(""));
}

// Closes the descriptor on each return path of prepare_log_dir. A negative number, as left by a
// failed open, is skipped.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::string error_text(int err) { return std::strerror(err); }

// The working folder belongs to the service's account: the server runs in it.
// One that exists is left as it is.
int prepare_work_dir(const SetupConfig& config) {
  const fs::path& folder = config.work_dir;
  std::error_code ec;
  if (fs::exists(folder, ec)) return 0;
  print_line(lookup_args("action-dir-create", {{"path", folder.string()}}));
  // create_directory can return false without an error when the folder has appeared since the test
  // above, so ec may hold nothing to print and "exists" is shown instead.
  if (!fs::create_directory(folder, ec) || ec) {
    print_error_hint(unspecified(ec ? ec.message() : std::string("exists")),
                     lookup_args("err-folder-create", {{"path", folder.string()}}));
    return 10;
  }
  print_line(lookup_args("action-dir-perm", {{"path", folder.string()}}));
  // A chown that works prints nothing, which run_command hands back as Empty, so only failed() is
  // tested here.
  auto owned = run_command("chown", {config.user + ":postgres", folder.string()}, std::nullopt);
  if (owned.failed())
    fail(lookup_args("err-dir-perm", {{"path", folder.string()}, {"error", owned.error().debug_form()}}), 10);
  return 0;
}

// The names the units and the docker script append the services' output to.
constexpr const char* kLogNames[] = {"qzserver.log", "qzserver_error.log", "poolvex.log", "poolvex_error.log"};

// The log folder stays root's: systemd (StandardOutput=append:) and the
// docker script's shell open the logs in it as root, and the services only
// write through the descriptors they are handed. Were the folder the
// service account's, that account could put a link (or a second name of
// some file) where a log goes and have root append to any file. So a folder
// that an earlier set-up handed over is taken back, and a log name that is
// not a plain file with one name is removed before any service starts. A
// folder reached through a link is refused: its target's owner is unknown.
int prepare_log_dir(const SetupConfig& config) {
  const fs::path& folder = config.log_dir;
  struct stat st {};
  // Only a missing folder is created. With any other lstat error the code goes on to the open
  // below, which then fails and reports the cause.
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) {
    print_line(lookup_args("action-dir-create", {{"path", folder.string()}}));
    if (::mkdir(folder.c_str(), 0755) != 0) {
      // errno is saved at once, since looking up and printing messages may call functions that
      // overwrite it.
      const int err = errno;
      print_error_hint(unspecified(error_text(err)), lookup_args("err-folder-create", {{"path", folder.string()}}));
      return 10;
    }
  }
  // The checks and changes below go through this descriptor, not the path, so they all act on the
  // same folder even if the path is pointed elsewhere meanwhile. O_NOFOLLOW makes the open fail
  // when the last part of the path is a link.
  FdGuard dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0) {
    const int err = errno;
    print_error_hint(unspecified(error_text(err)), lookup_args("err-log-folder", {{"path", folder.string()}}));
    return 10;
  }
  // 022 covers the write bits of group and others. A folder with mode 0775 gives 020 and is set
  // back to 0755, while a root-owned 0755 gives 0 and is left as it is.
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    print_line(lookup_args("action-dir-perm", {{"path", folder.string()}}));
    if (::fchown(dir.fd, 0, 0) != 0 || ::fchmod(dir.fd, 0755) != 0) {
      const int err = errno;
      print_error(lookup_args("err-dir-perm", {{"path", folder.string()}, {"error", error_text(err)}}));
      return 10;
    }
  }
  for (const char* name : kLogNames) {
    struct stat entry {};
    // Looks at the entry itself without following a link, so a link under a log name is seen as a
    // link and removed, not judged by its target.
    if (::fstatat(dir.fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;  // not there yet
    // A folder by that name only makes the open fail.
    if (S_ISDIR(entry.st_mode) || (S_ISREG(entry.st_mode) && entry.st_nlink == 1)) continue;
    const std::string path = (folder / name).string();
    print_line(lookup_args("action-log-unlink", {{"path", path}}));
    // unlinkat takes away only this name: the target of a link, or a file's other names, stay in
    // place. A failure ends the step with 10, before a unit is written.
    if (::unlinkat(dir.fd, name, 0) != 0) {
      const int err = errno;
      print_error(lookup_args("err-file-delete", {{"path", path}, {"error", error_text(err)}}));
      return 10;
    }
  }
  return 0;
}

// Writes and enables one unit; false after a reported failure.
bool install_unit(const UnitSpec& unit, const SetupConfig& config, bool* enabled) {
  print_line(lookup_args("action-service-create", {{"service", unit.name}}));
  if (auto written = write_systemd_unit(unit, config); !written) {
    print_error_hint(unspecified(written.error()), lookup_args("err-service-create", {{"service", unit.name}}));
    return false;
  }
  print_line(lookup_args("action-service-enable", {{"service", unit.name}}));
  if (auto on = enable_service(unit.name, config.dry_run); !on) {
    print_error_hint(unspecified(on.error()), lookup_args("err-service-enable", {{"service", unit.name}}));
    return false;
  }
  if (enabled) *enabled = true;
  return true;
}

}  // namespace

// The URL stands in single quotes so that it stays one argument on the ExecStart line; the program
// path gets quotes only if it holds a blank.
std::string server_command(const SetupConfig& config) {
  return unit_word(server_program(config)) + " '" + server_url(config) + "' " + config_table(config);
}

// Builds the script as text only; run decides whether to write or just print it. The commands end
// in "&", so the script starts the server and goes on to the pooler without waiting.
std::string docker_script(const SetupConfig& config) {
  std::string script = "#!/bin/bash\nset -Eeu\n\n cd " + shell_quote(config.work_dir.string()) + "\n";
  // Each word is quoted here and the whole command once more for su -c. Two shells read it in
  // turn, the one running the script and the one su starts, and each takes off one layer.
  const std::string server = shell_quote(server_program(config)) + " " + shell_quote(server_url(config)) + " " +
                             shell_quote(config_table(config));
  // The redirection stands outside the quoted command, so it is done by the shell that runs the
  // script and not by the one started for config.user.
  script += "sudo su -c " + shell_quote(server) + " >> /var/log/vornal/qzserver.log " + shell_quote(config.user) + " &\n";
  if (config.pgbouncer_ini) {
    const std::string pooler = shell_quote(pooler_program(config)) + " " + shell_quote(*config.pgbouncer_ini);
    script += "sudo su -c " + shell_quote(pooler) + " " + shell_quote(config.user) + " 2> /var/log/vornal/poolvex.log &\n";
  }
  return script;
}

// ---- step 5 ----------------------------------------------------------------

void ServicesAction::check(const SetupConfig& config) {
  // systemd units and the pooler link need a full path that does not depend on the current folder,
  // so a relative binary_dir ends the program with 9 before anything is changed.
  if (!config.binary_dir.is_absolute()) {
    print_error_hint(unspecified(std::string()),
                     lookup_args("err-server-binary-absolute", {{"path", config.binary_dir.string()}}));
    exit_with(9);
  }
  // These answers are kept for run, which leaves a known unit alone unless force is set. The
  // message about an enabled service is only a notice; the check goes on after it.
  server_known = systemctl(kServer, "status").has_value();
  if (service_is_enabled(kServer) && !config.force) print_line(lookup_args("err-sysctl-force", {{"name", kServer}}));
  if (config.pgbouncer_ini) {
    pooler_known = systemctl(kPooler, "status").has_value();
    if (service_is_enabled(kPooler) && !config.force) print_line(lookup_args("err-sysctl-force", {{"name", kPooler}}));
  }
}

int ServicesAction::run(SetupConfig& config) {
  // Both helpers change the disk and have no dry-run mode of their own, so a dry run has to pass
  // them by. The log folder must be in order before a unit that writes to it can start.
  if (!config.dry_run) {
    if (const int status = prepare_work_dir(config); status != 0) return status;
    if (const int status = prepare_log_dir(config); status != 0) return status;
  }

  if (!server_known || config.force) {
    const UnitSpec unit{.name = kServer,
                        .start_command = server_command(config),
                        .working_dir = config.work_dir.string(),
                        .user = config.user,
                        .group = "postgres"};
    if (!install_unit(unit, config, &server_enabled)) return 10;
    // Only a unit that was there before counts as replaced. A known server with force set is
    // listed and later restarted; a new one is not listed and is simply started.
    if (server_known) config.units_replaced.push_back(kServer);
  }

  // The pooler's link is made whether or not pgbouncer_ini was given; only the unit below depends
  // on it.
  if (auto linked = link_binary(pooler_program(config), config.pooler_link.string(), config); !linked) {
    print_error_hint(unspecified(linked.error()), lookup_args("err-service-enable", {{"service", kPooler}}));
    return 10;
  }

  if (config.pgbouncer_ini && (!pooler_known || config.force)) {
    const UnitSpec unit{.name = kPooler,
                        .start_command = pooler_command(config),
                        .working_dir = config.work_dir.string(),
                        .user = config.user,
                        .group = "postgres"};
    // No flag is kept for the pooler: undo passes false to remove_service, which then asks
    // systemctl itself.
    if (!install_unit(unit, config, nullptr)) return 10;
    if (pooler_known) config.units_replaced.push_back(kPooler);
  }

  // systemd goes on with what it read of a unit until told to read again;
  // step 6 then restarts the services whose units were replaced.
  if (!config.units_replaced.empty() && !config.dry_run) {
    if (auto reloaded = systemctl_daemon_reload(); !reloaded) {
      print_error_hint(unspecified(reloaded.error()), lookup("err-daemon-reload"));
      return 10;
    }
  }

  if (config.docker_bootstrap) {
    const std::string& path = *config.docker_bootstrap;
    const std::string script = docker_script(config);
    if (config.verbose) print_line(lookup_args("writing-docker-bootstrap", {{"file", path}}));
    if (config.dry_run) {
      // In a dry run the whole script text is printed as the source of the copy, so the user can
      // read what would be written.
      print_line(lookup_args("dry-run-copy", {{"from", script}, {"to", path}}));
    } else if (auto written = write_root_script(path, script); !written) {
      print_error_hint(unspecified(written.error()), lookup_args("err-docker-bootstrap", {{"file", path}}));
      return 10;
    }
  }
  return 0;
}

bool ServicesAction::undo(SetupConfig& config, int) {
  std::error_code ec;
  if (fs::exists(config.work_dir, ec)) {
    print_line(lookup_args("undo-working-dir-delete", {{"path", config.work_dir.string()}}));
    // fs::remove deletes a folder only when it is empty. One that holds files stays, the error is
    // printed, and the services below are still removed.
    if (!fs::remove(config.work_dir, ec) || ec)
      print_error_hint(unspecified(ec.message()),
                       lookup_args("err-folder-delete", {{"path", config.work_dir.string()}}));
  }
  remove_service(server_enabled, kServer);
  server_enabled = false;
  remove_service(false, kPooler);
  return false;
}

// ---- step 6 ----------------------------------------------------------------

int StartServicesAction::run(SetupConfig& config) {
  // PostgreSQL first: the server reads qz.node and needs the extension.
  if (config.restart_needed && (config.silent || ask_yes_no(std::nullopt, lookup("q-postgres-restart")))) {
    print_line(lookup("action-restarting-postgres"));
    if (auto restarted = restart_service("postgresql", config.dry_run); restarted) {
      postgres_restarted_here = config.postgres_restarted = true;
    } else {
      print_error_hint(unspecified(restarted.error()), lookup("err-restarting-postgres"));
      postgres_restarted_here = false;
      // Without failfast a failed restart is only reported, and the services below are still
      // tried.
      if (config.failfast) return 10;
    }
  }

  // A service whose unit step 5 replaced runs with its old unit: restart it.
  auto replaced = [&](const std::string& name) {
    return std::find(config.units_replaced.begin(), config.units_replaced.end(), name) != config.units_replaced.end();
  };
  // A start does nothing for a service that is already running, so a replaced unit would not take
  // effect without a restart.
  auto bring_up = [&](const std::string& name) {
    return replaced(name) ? restart_service(name, config.dry_run) : start_service(name, config.dry_run);
  };

  print_line(lookup_args(replaced(kServer) ? "action-restarting-service" : "action-starting-service",
                         {{"service", kServer}}));
  if (auto started = bring_up(kServer); started) {
    server_started = true;
  } else {
    print_error_hint(unspecified(started.error()), lookup_args("err-starting-service", {{"service", kServer}}));
    server_started = false;
    // The name is noted in config so that a failed start is not lost when run goes on and returns
    // 0.
    config.not_started.push_back(kServer);
    if (config.failfast) return 10;
  }

  // The pooler has a unit only when its configuration was given.
  if (config.pgbouncer_ini) {
    if (auto started = bring_up(kPooler); !started) {
      print_error_hint(unspecified(started.error()), lookup_args("err-starting-service", {{"service", kPooler}}));
      config.not_started.push_back(kPooler);
      if (config.failfast) return 10;
    }
  }
  return 0;
}

// Stops the server only if this step started it. The pooler is not handled here; remove_service,
// called from ServicesAction::undo, stops it when it is active.
bool StartServicesAction::undo(SetupConfig& config, int code) {
  bool result = true;
  if (server_started) {
    if (systemctl(kServer, "status")) {
      print_line(lookup_args("undo-stopping-service", {{"service", kServer}}));
      if (auto stopped = systemctl(kServer, "stop"); !stopped) {
        print_error_hint(unspecified(stopped.error()), lookup_args("err-stopping-service", {{"service", kServer}}));
        result = false;
      }
      // Cleared even when the stop failed, so a repeated undo does not try again. If the status
      // query itself fails, the flag stays set.
      server_started = false;
    }
  }
  // PostgreSQL is restarted again only for code 2, and only if this step restarted it before and
  // config still asks for it. A user who declines leaves the flag set and gets the result so far.
  if (postgres_restarted_here && code == 2 && config.restart_needed) {
    if (!config.silent && !ask_yes_no(std::nullopt, lookup("q-postgres-restart"))) return result;
    print_line(lookup("action-restarting-postgres"));
    if (auto restarted = restart_service("postgresql", config.dry_run); !restarted) {
      print_error_hint(unspecified(restarted.error()), lookup("err-restarting-postgres"));
      result = false;
    }
    postgres_restarted_here = false;
  }
  return result;
}

// ---- removal ---------------------------------------------------------------

void remove_service(bool known_enabled, const std::string& name) {
  const auto status = unit_status(name);
  const bool has_file = status && !status->unit_file.empty();
  bool enabled = known_enabled;
  // systemctl is asked only when the caller does not already know the service to be enabled, and
  // the second query runs only if the first gives no value.
  if (!enabled) enabled = systemctl(name, "is-enabled").has_value() || service_is_enabled(name);
  // A unit file alone is reason enough to go on, so a service that was written but never enabled
  // is removed too. With neither, the function returns without printing.
  if (!enabled && !has_file) return;

  if (status && status->active) {
    print_line(lookup_args("undo-stopping-service", {{"service", name}}));
    if (auto stopped = systemctl(name, "stop"); !stopped)
      print_error_hint(unspecified(stopped.error()), lookup_args("err-stopping-service", {{"service", name}}));
  }
  if (enabled) {
    print_line(lookup_args("undo-service-disable", {{"service", name}}));
    if (auto off = systemctl(name, "disable"); !off) {
      const auto& e = off.error();
      // Exit codes 1, 3 and 5 of disable are passed over in silence; other codes, and errors that
      // are not exit codes, are printed.
      const bool quiet = e.kind == CommandError::Kind::Code && (e.code == 1 || e.code == 3 || e.code == 5);
      if (!quiet)
        print_error_hint(unspecified(e), lookup_args("err-service-disable", {{"service", name}}));
    }
  }
  print_line(lookup_args("undo-service-delete", {{"service", name}}));
  if (auto deleted = delete_service_unit(name); !deleted)
    print_error_hint(unspecified(deleted.error()), lookup_args("err-service-delete", {{"service", name}}));
  if (auto reloaded = systemctl_daemon_reload(); !reloaded)
    print_error_hint(unspecified(reloaded.error()), lookup("err-daemon-reload"));
}

}  // namespace qz::setup
