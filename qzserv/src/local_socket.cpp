#include "local_socket.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>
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

// The whole of an account's own plain file, or the errno of the failure. A
// link is not followed (ELOOP), a FIFO does not hold the start-up up, a file
// that is not plain is refused (EISDIR for a folder, EINVAL otherwise), and
// so is one of another account (EPERM).
std::expected<std::string, int> read_own(const std::string& path, uid_t owner) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto failed = [fd](int err) {
    ::close(fd);
    return std::unexpected(err);
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (st.st_uid != owner) return failed(EPERM);
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// A /proc file, whole; none when the process has gone.
std::optional<std::string> read_proc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!in.good() && !in.eof()) return std::nullopt;
  return text;
}

// Creates `path` new (never through a link or an existing name) and writes
// `text` in one piece; 0 or the errno.
int create_whole(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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
  auto stat = read_proc(fmt::format("/proc/{}/stat", pid));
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

// The effective account a process runs as (the second figure of the
// "Uid:" line of /proc/<pid>/status), or none when it has gone.
std::optional<uid_t> process_uid(pid_t pid) {
  auto status = read_proc(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  const auto line = status->find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  std::istringstream figures(status->substr(line + 5, 64));
  unsigned long real = 0, effective = 0;
  if (!(figures >> real >> effective)) return std::nullopt;
  return static_cast<uid_t>(effective);
}

// Whether `holder` is another live server of this same program, running as
// `account`. A process id is handed out again once its process has ended (a
// killed server's, to any process started since, a database backend say):
// a live process of another program does not hold the socket. Any account
// can run a program of that name, so one of another account does not either.
bool other_server(pid_t holder, pid_t self, uid_t account) {
  if (holder == self) return false;
  auto theirs = running_program(holder);
  return theirs && theirs == running_program(self) && process_uid(holder) == account;
}

// "err-socket-name-foreign" for a name in the socket folder that belongs to
// `owner`.
std::string foreign_message(const std::string& path, uid_t owner, uid_t self_uid) {
  return lookup_args("err-socket-name-foreign",
                     {{"fileName", path}, {"owner", std::to_string(owner)}, {"uid", std::to_string(self_uid)}});
}

std::string database_socket(const SocketPaths& paths, std::uint16_t port) {
  return fmt::format("{}/.s.PGSQL.{}", paths.socket_dir, port);
}

// PostgreSQL's socket `<dir>/.s.PGSQL.<port>` as it stands, when it is
// PostgreSQL's: a socket whose owner also owns the lock file PostgreSQL
// writes beside it, whose first line names a live process of that account
// (the postmaster). Whatever else lies at the name (a socket some other
// program bound, a leftover of a server that has gone) says nothing about
// the database's account. The error says why the name is not taken.
Result<struct stat> postgres_socket(const SocketPaths& paths, std::uint16_t port) {
  const std::string path = database_socket(paths, port);
  struct stat pg{};
  if (::lstat(path.c_str(), &pg) != 0) return fail(fmt::format("{} not found ({})", path, errno_text(errno)));
  auto not_ours = [&](const std::string& why) {
    return fail(fmt::format("{} is not PostgreSQL's: {}", path, why));
  };
  if (!S_ISSOCK(pg.st_mode)) return not_ours("it is no socket");
  const std::string lock = path + ".lock";
  struct stat lk{};
  if (::lstat(lock.c_str(), &lk) != 0) return not_ours(fmt::format("{}: {}", lock, errno_text(errno)));
  if (!S_ISREG(lk.st_mode) || lk.st_uid != pg.st_uid)
    return not_ours(fmt::format("{} is not a file of the socket's owner {}", lock, pg.st_uid));
  auto text = read_own(lock, pg.st_uid);
  if (!text) return not_ours(fmt::format("{}: {}", lock, errno_text(text.error())));
  const auto holder = parse_pid_text(std::string_view(*text).substr(0, text->find('\n')));
  if (!holder) return not_ours(fmt::format("{} names no process", lock));
  if (!running_program(*holder) || process_uid(*holder) != pg.st_uid)
    return not_ours(fmt::format("process {} named by {} is not running as its owner {}", *holder, lock, pg.st_uid));
  return pg;
}

// Whether every account of group `gid` (its listed members and the accounts
// whose own group it is) is one of `peers`. An unknown group counts as open.
bool group_of_peers(gid_t gid, const LocalPeers& peers) {
  std::vector<char> buffer(1 << 16);
  group grp{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &grp, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  std::vector<char> account_buffer(1 << 16);
  for (char** member = grp.gr_mem; member != nullptr && *member != nullptr; ++member) {
    passwd pw{};
    passwd* account = nullptr;
    if (::getpwnam_r(*member, &pw, account_buffer.data(), account_buffer.size(), &account) != 0 || account == nullptr ||
        !peers.allows(account->pw_uid))
      return false;
  }
  bool all = true;
  ::setpwent();
  while (passwd* account = ::getpwent()) {
    if (account->pw_gid == gid && !peers.allows(account->pw_uid)) all = false;
  }
  ::endpwent();
  return all;
}

// The first folder, from the socket folder up to "/", through which an
// account other than `peers` could put or replace a name in the socket
// folder: the socket folder itself when such an account owns it or may
// write it (a sticky folder too: the socket's name is free while the
// server is down); a folder above when such an account owns it or may
// write it without the sticky bit (it could rename the folder below). With
// its mode and owner; none when every folder is closed to others.
std::optional<std::pair<std::string, struct stat>> open_socket_folder(const std::string& dir,
                                                                      const LocalPeers& peers) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(dir, ec);
  if (ec) return std::nullopt;
  bool first = true;
  for (;;) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) {
      if (first) return std::nullopt;  // a missing socket folder fails as the PID file's create
    } else {
      const bool writable = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && !group_of_peers(st.st_gid, peers));
      if (!peers.allows(st.st_uid) || (writable && (first || !(st.st_mode & S_ISVTX))))
        return std::pair{folder.string(), st};
    }
    if (folder == folder.root_path() || !folder.has_relative_path()) return std::nullopt;
    folder = folder.parent_path();
    first = false;
  }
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

LocalPeers local_peers(const SocketPaths& paths, std::uint16_t port, uid_t self_uid) {
  LocalPeers peers{.server = self_uid};
  if (auto pg = postgres_socket(paths, port)) peers.database = pg->st_uid;
  return peers;
}

Result<bool> decide_socket_ownership(std::string_view db_url, const SocketPaths& paths, pid_t self,
                                     const LocalPeers& peers) {
  if (db_url.find(paths.socket_dir) == std::string_view::npos) return false;

  if (auto open = open_socket_folder(paths.socket_dir, peers)) {
    const auto& [folder, st] = *open;
    return fail(lookup_args("err-socket-folder-open", {{"folder", folder},
                                                       {"mode", fmt::format("{:04o}", st.st_mode & 07777)},
                                                       {"owner", std::to_string(st.st_uid)}}));
  }

  struct stat st{};
  if (::lstat(paths.pid_path.c_str(), &st) == 0) {
    // Only our own account's file says anything: another account may write
    // any id into a file of its own, of a process it named like ours.
    if (st.st_uid != peers.server) return fail(foreign_message(paths.pid_path, st.st_uid, peers.server));
    auto content = read_own(paths.pid_path, peers.server);
    if (!content) return fail(file_message("err-read-pid-content", paths.pid_path, content.error()));
    auto holder = parse_pid_text(*content);
    // A file naming another live server of this program is that server's.
    // Our own id can only be left from an earlier run (a restarted container
    // often gets the same id again), and so can the id of an ended process,
    // of one left to be reaped, or of one that runs another program now.
    if (holder && other_server(*holder, self, peers.server)) return false;
    if (::unlink(paths.pid_path.c_str()) != 0 && errno != ENOENT) {
      return fail(file_message("err-prev-pid-remove", paths.pid_path, errno));
    }
  } else if (errno != ENOENT) {
    return fail(file_message("err-read-pid-content", paths.pid_path, errno));
  }

  // A leftover socket of ours (or of the database's account, to which a root
  // server gives it) is removed; the bind reports real problems. Another
  // account's name is never removed nor served beside: the database's
  // changes would go to whoever listens there.
  if (::lstat(paths.socket_path.c_str(), &st) == 0) {
    if (!peers.allows(st.st_uid)) return fail(foreign_message(paths.socket_path, st.st_uid, peers.server));
    ::unlink(paths.socket_path.c_str());
  }
  if (int err = create_whole(paths.pid_path, std::to_string(self)); err != 0) {
    return fail(file_message("err-create-pid-file", paths.pid_path, err));
  }
  return true;
}

void remove_own_pid_file(const std::string& pid_path, pid_t self) {
  auto content = read_own(pid_path, ::geteuid());
  if (!content || *content != std::to_string(self)) return;
  ::unlink(pid_path.c_str());
}

Result<void> grant_socket_access(const SocketPaths& paths, std::uint16_t port) {
  auto found = postgres_socket(paths, port);
  if (!found) return fail(fmt::format("{}; {} keeps its default access", found.error().text, paths.socket_path));
  const struct stat pg = *found;
  // The name is opened without following a link and changed through that
  // descriptor: whatever stands at the name when we look (a link put there
  // meanwhile, say) is never the one changed, only the socket we see.
  const int fd = ::open(paths.socket_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("{}: {}", paths.socket_path, errno_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat own{};
  if (::fstat(fd, &own) != 0) return fail(fmt::format("{}: {}", paths.socket_path, errno_text(errno)));
  if (!S_ISSOCK(own.st_mode) || own.st_uid != ::geteuid())
    return fail(fmt::format("{} is not this server's socket (mode {:o}, owner {}); its access is left as it is",
                            paths.socket_path, own.st_mode, own.st_uid));
  std::string problems;
  if ((own.st_uid != pg.st_uid || own.st_gid != pg.st_gid) &&
      ::fchownat(fd, "", pg.st_uid, pg.st_gid, AT_EMPTY_PATH) != 0) {
    problems = fmt::format("cannot give {} to uid {} gid {}: {}", paths.socket_path, pg.st_uid, pg.st_gid,
                           errno_text(errno));
  }
  // Owner and group bits only: PostgreSQL may leave its socket open to all
  // because it authenticates each connection; we check only the account.
  // A path descriptor takes no fchmod; its /proc name leads to the same file.
  if (::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), pg.st_mode & 0770) != 0) {
    if (!problems.empty()) problems += "; ";
    problems += fmt::format("cannot set the mode of {}: {}", paths.socket_path, errno_text(errno));
  }
  if (!problems.empty()) return fail(problems);
  return {};
}

}  // namespace qz::serv
