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

// Creates or truncates `path` (mode 0644, kept readable by all whatever the
// umask) and writes `text`. The error names the failing stage.
enum class WriteStage { Open, Write };
std::expected<void, std::pair<WriteStage, std::string>> write_whole(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::pair{WriteStage::Open, std::string(std::strerror(errno))});
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::pair{WriteStage::Write, std::string(std::strerror(err))});
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, 0644);
  if (::close(fd) != 0) return std::unexpected(std::pair{WriteStage::Write, std::string(std::strerror(errno))});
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
  const fs::path folder = config.conf_include.parent_path();
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec) {
    // PostgreSQL reads the file as its own user: the folders made here must
    // let everyone in, whatever the umask.
    std::vector<fs::path> missing;
    std::error_code probe;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, probe); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    std::error_code created;
    fs::create_directories(folder, created);
    constexpr auto reachable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    if (!created)
      for (const auto& p : missing) fs::permissions(p, reachable, fs::perm_options::add, probe);
    if (config.verbose)
      print_line(lookup_args("action-created", {{"path", folder.string()}}) + " " + (created ? created.message() : ""));
  }
  auto written = write_whole(config.conf_include, text);
  if (!written)
    return std::unexpected(
        lookup_args("err-file-write", {{"path", config.conf_include.string()}, {"error", written.error().second}}));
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
  return done_of(run_command("systemctl", {verb, name + ".service"}, std::nullopt));
}

CommandDone systemctl_daemon_reload() { return done_of(run_command("systemctl", {"daemon-reload"}, std::nullopt)); }

CommandDone enable_service(const std::string& name, bool dry_run) { return service_verb(name, "enable", dry_run); }
CommandDone start_service(const std::string& name, bool dry_run) { return service_verb(name, "start", dry_run); }
CommandDone restart_service(const std::string& name, bool dry_run) { return service_verb(name, "restart", dry_run); }

}  // namespace qz::setup
