#include "actions/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "i18n.hpp"
#include "output.hpp"
#include "safe_text.hpp"

namespace qz::setup {
namespace fs = std::filesystem;

namespace {

struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::string error_text(int err) { return std::strerror(err); }

// Writes `text` into the open file `fd` and leaves it readable by all
// (mode 0644 whatever the umask); closes it. The error is the system's text.
std::expected<void, std::string> write_and_close(FdGuard& file, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(file.fd, 0644);
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) return std::unexpected(error_text(errno));
  return {};
}

// Creates or truncates `path` (mode 0644) and writes `text`. The error names
// the failing stage.
enum class WriteStage { Open, Write };
std::expected<void, std::pair<WriteStage, std::string>> write_whole(const fs::path& path, const std::string& text) {
  FdGuard file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) return std::unexpected(std::pair{WriteStage::Open, error_text(errno)});
  if (auto written = write_and_close(file, text); !written)
    return std::unexpected(std::pair{WriteStage::Write, written.error()});
  return {};
}

// Creates `folder` and its missing parents, each with mode 0755 whatever the
// umask (PostgreSQL reads what is below them as its own user). The mode is
// set through a descriptor of the folder just made, so a link put in its
// place meanwhile is not followed.
std::error_code make_reachable_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path p = folder; !p.empty() && ::lstat(p.c_str(), &st) != 0 && errno == ENOENT; p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
    if (::mkdir(p->c_str(), 0755) != 0) return {errno, std::generic_category()};
    FdGuard made{::open(p->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (made.fd < 0 || ::fchmod(made.fd, 0755) != 0) return {errno, std::generic_category()};
  }
  return {};
}

CommandDone done_of(const CommandOutcome<std::string>& outcome) {
  if (outcome.failed()) return std::unexpected(outcome.error());
  return {};
}

CommandDone service_verb(const std::string& name, const std::string& verb, bool dry_run) {
  if (dry_run) {
    print_line(lookup_args("dry-run-service", {{"cmd", verb}, {"name", name}}));
    return {};
  }
  return systemctl(name, verb);
}

}  // namespace

std::string conf_include_text(const std::string& uuid) {
  return "\nmax_prepared_transactions = 100\nqz.node = '" + uuid + "'\n";
}

TextResult write_conf_include(const SetupConfig& config) {
  const std::string text = conf_include_text(config.uuid);
  if (config.dry_run) {
    print_line(lookup_args("dry-run-copy", {{"from", text}, {"to", config.conf_include.string()}}));
    return {};
  }
  auto refused = [&](const std::string& error) -> TextResult {
    return std::unexpected(lookup_args("err-file-write", {{"path", config.conf_include.string()}, {"error", error}}));
  };
  // conf.d belongs to PostgreSQL's account, which may have put anything
  // there: the folder is opened without following a link, and the file is
  // only ever created new, never opened through a name found there.
  const fs::path folder = config.conf_include.parent_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    const std::error_code created = make_reachable_folders(folder);
    if (config.verbose)
      print_line(lookup_args("action-created", {{"path", folder.string()}}) + " " + (created ? created.message() : ""));
  }
  FdGuard dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return refused(error_text(errno));
  FdGuard file{::openat(dir.fd, config.conf_include.filename().c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (file.fd < 0) return refused(error_text(errno));
  if (auto written = write_and_close(file, text); !written) return refused(written.error());
  return {};
}

void delete_file(const std::string& folder, const std::string& file_name) {
  const fs::path path = fs::path(folder) / file_name;
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  if (ec) return;
  if (fs::remove(path, ec) && !ec) {
    print_line(lookup_args("extension-deleted", {{"fileName", path.string()}}));
  } else {
    print_line(lookup_args("err-file-delete", {{"path", path.string()}, {"error", ec.message()}}));
  }
}

fs::path unit_path(const SetupConfig& config, const std::string& name) {
  return config.systemd_dir / (name + ".service");
}

std::string unit_text(const UnitSpec& unit) {
  return "[Unit]\n"
         " Description=QZServer\n"
         "\n"
         " [Service]\n"
         " Type=simple\n"
         " User=" + unit.user + "\n"
         " Group=" + unit.group + "\n"
         " ExecStart=" + systemd_escape(unit.start_command) + "\n"
         " WorkingDirectory=" + unit.working_dir + "\n"
         " KillMode=process\n"
         " StandardOutput=append:/var/log/vornal/" + unit.name + ".log\n"
         " StandardError=append:/var/log/vornal/" + unit.name + "_error.log\n"
         "\n"
         " [Install]\n"
         " WantedBy=multi-user.target";
}

TextResult write_systemd_unit(const UnitSpec& unit, const SetupConfig& config) {
  const fs::path path = unit_path(config, unit.name);
  const std::string text = unit_text(unit);
  if (config.dry_run) {
    print_line(lookup_args("dry-run-service", {{"cmd", path.string()}, {"name", text}}));
    return {};
  }
  if (config.verbose) print_line(lookup_args("verbose-service", {{"cmd", path.string()}, {"name", text}}));
  auto written = write_whole(path, text);
  if (!written) {
    if (written.error().first == WriteStage::Open)
      return std::unexpected(lookup_args("err-file-write", {{"error", written.error().second}, {"path", path.string()}}));
    return std::unexpected("File: " + path.string() + ", Error: " + written.error().second);
  }
  return {};
}

std::string unit_file_in_status(const std::string& status_text, const std::string& name) {
  const std::string needle = "/" + name + ".service";
  const auto at = status_text.find(needle);
  if (at == std::string::npos) return {};
  const auto first_slash = status_text.find('/');
  return status_text.substr(first_slash, at + needle.size() - first_slash);
}

std::expected<UnitStatus, CommandError> unit_status(const std::string& name) {
  auto answer = run_command("systemctl", {"status", name + ".service"}, std::nullopt);
  UnitStatus status;
  if (answer.has_value()) {
    status.known = status.active = true;
    status.unit_file = unit_file_in_status(answer.value(), name);
  } else if (answer.is_empty()) {
    status.known = status.active = status.empty_answer = true;
  } else if (const auto& e = answer.error(); e.kind == CommandError::Kind::Code && e.code == 3) {
    // systemd answers 3 for a unit that is known but not running.
    status.known = true;
    status.unit_file = unit_file_in_status(e.output, name);
  } else {
    return std::unexpected(e);
  }
  return status;
}

TextResult delete_service_unit(const std::string& name) {
  auto status = unit_status(name);
  if (!status) return std::unexpected(status.error().text_form());
  if (status->empty_answer) return std::unexpected(std::string("empty response"));
  if (status->unit_file.empty()) return std::unexpected(std::string("bad response"));
  std::error_code ec;
  (void)fs::symlink_status(status->unit_file, ec);
  if (ec) return {};
  if (!fs::remove(status->unit_file, ec) || ec)
    return std::unexpected(lookup_args("err-file-delete", {{"path", status->unit_file}, {"error", ec.message()}}));
  return {};
}

CommandDone link_binary(const std::string& target, const std::string& link, const SetupConfig& config) {
  if (config.dry_run) {
    print_line(lookup_args("dry-run-service", {{"cmd", "ln"}, {"name", target}}));
    return {};
  }
  return done_of(run_command("ln", {"-sf", target, link}, std::nullopt));
}

CommandDone systemctl(const std::string& name, const std::string& verb) {
  // Questions answer at once; anything else is a job systemctl waits for.
  const bool question = verb == "status" || verb == "is-enabled" || verb == "is-active";
  return done_of(
      run_command("systemctl", {verb, name + ".service"}, std::nullopt, question ? kCommandLimit : kServiceLimit));
}

CommandDone systemctl_daemon_reload() {
  return done_of(run_command("systemctl", {"daemon-reload"}, std::nullopt, kServiceLimit));
}

CommandDone enable_service(const std::string& name, bool dry_run) { return service_verb(name, "enable", dry_run); }
CommandDone start_service(const std::string& name, bool dry_run) { return service_verb(name, "start", dry_run); }
CommandDone restart_service(const std::string& name, bool dry_run) { return service_verb(name, "restart", dry_run); }

}  // namespace qz::setup
