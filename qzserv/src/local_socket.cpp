#include "local_socket.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/text.hpp"
#include "i18n.hpp"

namespace qz::serv {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::string file_message(std::string_view key, const std::string& path, int err) {
  return lookup_args(key, {{"fileName", path}, {"error", errno_text(err)}});
}

// The whole file, or the errno of the failure.
std::expected<std::string, int> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Creates or truncates `path` and writes `text` in one piece; 0 or the errno.
int write_whole(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

// The name the kernel keeps for a running process (its program's file name,
// cut short), or none when it has ended or is only left to be reaped.
std::optional<std::string> running_program(pid_t pid) {
  auto stat = read_whole(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // "<pid> (<name>) <state> ...": the name may hold spaces and parentheses.
  const auto open = stat->find('(');
  const auto close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat->size())
    return std::nullopt;
  const char state = (*stat)[close + 2];
  if (state == 'Z' || state == 'X') return std::nullopt;
  return stat->substr(open + 1, close - open - 1);
}

// Whether `holder` is another live server of this same program. A process
// id is handed out again once its process has ended (a killed server's, to
// any process started since, a database backend say): a live process of
// another program does not hold the socket.
bool other_server(pid_t holder, pid_t self) {
  if (holder == self) return false;
  auto theirs = running_program(holder);
  return theirs && theirs == running_program(self);
}

}  // namespace

std::string first_socket_dir(std::string_view unix_socket_directories) {
  auto comma = unix_socket_directories.find(',');
  return std::string(qz::trim(unix_socket_directories.substr(0, comma)));
}

SocketPaths socket_paths(std::string_view socket_dir, std::uint16_t port) {
  std::string socket_path = fmt::format("{}/.s.QZ.{}", socket_dir, port);
  return SocketPaths{.socket_dir = std::string(socket_dir),
                     .socket_path = socket_path,
                     .pid_path = socket_path + ".pid"};
}

std::optional<pid_t> parse_pid_text(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < 1 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

Result<bool> decide_socket_ownership(std::string_view db_url, const SocketPaths& paths, pid_t self) {
  if (db_url.find(paths.socket_dir) == std::string_view::npos) return false;

  struct stat st{};
  if (::stat(paths.pid_path.c_str(), &st) == 0) {
    auto content = read_whole(paths.pid_path);
    if (!content) return fail(file_message("err-read-pid-content", paths.pid_path, content.error()));
    auto holder = parse_pid_text(*content);
    // A file naming another live server of this program is that server's.
    // Our own id can only be left from an earlier run (a restarted container
    // often gets the same id again), and so can the id of an ended process,
    // of one left to be reaped, or of one that runs another program now.
    if (holder && other_server(*holder, self)) return false;
    if (::unlink(paths.pid_path.c_str()) != 0 && errno != ENOENT) {
      return fail(file_message("err-prev-pid-remove", paths.pid_path, errno));
    }
  }

  ::unlink(paths.socket_path.c_str());  // a leftover socket; the bind reports real problems
  if (int err = write_whole(paths.pid_path, std::to_string(self)); err != 0) {
    return fail(file_message("err-create-pid-file", paths.pid_path, err));
  }
  return true;
}

void remove_own_pid_file(const std::string& pid_path, pid_t self) {
  auto content = read_whole(pid_path);
  if (!content || *content != std::to_string(self)) return;
  ::unlink(pid_path.c_str());
}

Result<void> grant_socket_access(const SocketPaths& paths, std::uint16_t port) {
  std::string pg_socket = fmt::format("{}/.s.PGSQL.{}", paths.socket_dir, port);
  struct stat pg{};
  if (::stat(pg_socket.c_str(), &pg) != 0) {
    return fail(fmt::format("PostgreSQL's socket {} not found ({}); {} keeps its default access", pg_socket,
                            errno_text(errno), paths.socket_path));
  }
  std::string problems;
  struct stat own{};
  if (::stat(paths.socket_path.c_str(), &own) != 0) {
    return fail(fmt::format("{}: {}", paths.socket_path, errno_text(errno)));
  }
  if ((own.st_uid != pg.st_uid || own.st_gid != pg.st_gid) &&
      ::chown(paths.socket_path.c_str(), pg.st_uid, pg.st_gid) != 0) {
    problems = fmt::format("cannot give {} to uid {} gid {}: {}", paths.socket_path, pg.st_uid, pg.st_gid,
                           errno_text(errno));
  }
  if (::chmod(paths.socket_path.c_str(), pg.st_mode & 07777) != 0) {
    if (!problems.empty()) problems += "; ";
    problems += fmt::format("cannot set the mode of {}: {}", paths.socket_path, errno_text(errno));
  }
  if (!problems.empty()) return fail(problems);
  return {};
}

}  // namespace qz::serv
