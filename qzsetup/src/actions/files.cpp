#include "actions/files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "i18n.hpp"
#include "output.hpp"
#include "safe_text.hpp"

namespace qz::setup {
namespace fs = std::filesystem;

namespace {

// An open descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string error_text(int err) { return std::strerror(err); }

// Writes `text` into the open file and leaves it readable by all (mode 0644
// whatever the umask); closes it. The error is the system's text.
std::expected<void, std::string> write_and_close(Fd file, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_text(errno));
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(file.get(), 0644);
  if (::close(file.release()) != 0) return std::unexpected(error_text(errno));
  return {};
}

// Creates or truncates `path` (mode 0644) and writes `text`. The error names
// the failing stage.
enum class WriteStage { Open, Write };
std::expected<void, std::pair<WriteStage, std::string>> write_whole(const fs::path& path, const std::string& text) {
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.get() < 0) return std::unexpected(std::pair{WriteStage::Open, error_text(errno)});
  if (auto written = write_and_close(std::move(file), text); !written)
    return std::unexpected(std::pair{WriteStage::Write, written.error()});
  return {};
}

// Opens a folder for root to write in when the folders on its way may belong
// to other accounts (conf.d and the folders above it belong to PostgreSQL's).
// The path is walked one name at a time from "/": a folder is entered
// without following a link, so a name swapped for a link meanwhile fails to
// open, and a link is followed only when it lies in a folder that only root
// can change (owned by root, not writable by group or others); its target is
// walked by the same rule. With `create`, missing folders are made on the way
// with mode 0755, set through their own descriptor whatever the umask.
// A folder that only root can change: owned by root, not writable by group
// or others.
bool only_root_changes(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Whether the name `child` (its stat) in the open folder `dir` can be
// renamed or replaced by root alone: the folder is root's and writable by
// root alone, or it is root's and sticky (as /tmp) and the name is root's
// too (in a sticky folder only a name's owner, the folder's and root may
// move it).
bool only_root_moves(int dir, const struct stat& child) {
  struct stat st {};
  if (::fstat(dir, &st) != 0 || st.st_uid != 0) return false;
  return (st.st_mode & 022) == 0 || ((st.st_mode & S_ISVTX) && child.st_uid == 0);
}

class FolderWalk {
 public:
  // `create`: missing folders are made (mode 0755). `roots_path`: every
  // folder passed on the way must be one only root can move or replace
  // (only_root_moves), or an account that owns a folder above could swap
  // the reached folder for one of its own after the check.
  explicit FolderWalk(bool create, bool roots_path = false) : create_(create), roots_path_(roots_path) {}

  // The open folder, or the reason it cannot be reached.
  std::expected<Fd, std::string> open(const fs::path& folder) {
    if (!folder.is_absolute()) return std::unexpected(error_text(EINVAL));
    return walk(Fd{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)}, folder);
  }

 private:
  static constexpr int kMaxLinks = 40;  // as the kernel's ELOOP limit

  std::expected<Fd, std::string> walk(Fd dir, const fs::path& path) {
    if (dir.get() < 0) return std::unexpected(error_text(errno));
    for (const fs::path& part : path.relative_path()) {
      const std::string name = part.string();
      if (name.empty() || name == ".") continue;
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || !create_) return std::unexpected(error_text(errno));
        if (::mkdirat(dir.get(), name.c_str(), 0755) != 0) return std::unexpected(error_text(errno));
        Fd made{::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (made.get() < 0 || ::fchmod(made.get(), 0755) != 0) return std::unexpected(error_text(errno));
        dir = std::move(made);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        if (!only_root_changes(dir.get()))
          return std::unexpected("\"" + name + "\" is a link in a folder that another account may change");
        if (++links_ > kMaxLinks) return std::unexpected(error_text(ELOOP));
        char buffer[PATH_MAX];
        const ssize_t n = ::readlinkat(dir.get(), name.c_str(), buffer, sizeof buffer);
        if (n < 0) return std::unexpected(error_text(errno));
        if (static_cast<std::size_t>(n) >= sizeof buffer) return std::unexpected(error_text(ENAMETOOLONG));
        const std::string target(buffer, static_cast<std::size_t>(n));
        Fd from{target.starts_with('/') ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                        : ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        auto reached = walk(std::move(from), fs::path("/") / target);
        if (!reached) return reached;
        dir = std::move(*reached);
        continue;
      }
      if (roots_path_ && !only_root_moves(dir.get(), st))
        return std::unexpected("\"" + name + "\" lies in a folder that an account other than root may change");
      Fd next{::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
      if (next.get() < 0) return std::unexpected(error_text(errno));
      dir = std::move(next);
    }
    return dir;
  }

  bool create_;
  bool roots_path_;
  int links_ = 0;
};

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
  // conf.d and the folders above it belong to PostgreSQL's account, which
  // may have put anything there: the folder is reached by FolderWalk, and the
  // file is only ever created new, never opened through a name found there.
  const fs::path folder = config.conf_include.parent_path();
  struct stat st {};
  const bool missing = ::lstat(folder.c_str(), &st) != 0;
  auto dir = FolderWalk(true).open(folder);
  if (missing && config.verbose)
    print_line(lookup_args("action-created", {{"path", folder.string()}}) + " " + (dir ? std::string() : dir.error()));
  if (!dir) return refused(dir.error());
  Fd file{::openat(dir->get(), config.conf_include.filename().c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
  if (file.get() < 0) return refused(error_text(errno));
  if (auto written = write_and_close(std::move(file), text); !written) return refused(written.error());
  return {};
}

TextResult write_root_script(const fs::path& path, const std::string& text) {
  const fs::path whole = fs::absolute(path);
  const std::string name = whole.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(error_text(EINVAL));
  auto dir = FolderWalk(false, true).open(whole.parent_path());
  if (!dir) return std::unexpected(dir.error());
  if (!only_root_changes(dir->get()))
    return std::unexpected("\"" + whole.parent_path().string() + "\" may be changed by an account other than root");
  // Made whole under a name of its own, then renamed over whatever was at
  // the script's name: a file, a link or a second name left there is
  // replaced, never written through.
  std::string temporary;
  Fd file;
  for (int attempt = 0; attempt < 100 && file.get() < 0; ++attempt) {
    temporary = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(attempt);
    file = Fd{::openat(dir->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
    if (file.get() < 0 && errno != EEXIST) return std::unexpected(error_text(errno));
  }
  if (file.get() < 0) return std::unexpected(error_text(EEXIST));
  auto failed = [&](int err) -> TextResult {
    ::unlinkat(dir->get(), temporary.c_str(), 0);
    return std::unexpected(error_text(err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), 0755) != 0 || ::fsync(file.get()) != 0)
    return failed(errno);
  if (::close(file.release()) != 0) return failed(errno);
  if (::renameat(dir->get(), temporary.c_str(), dir->get(), name.c_str()) != 0) return failed(errno);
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
