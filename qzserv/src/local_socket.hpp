#pragma once
// Who serves the local socket: the PID file beside PostgreSQL's own socket.
//
// The database extension reaches its server through one Unix-domain socket in
// PostgreSQL's socket folder, `<dir>/.s.QZ.<port>`. Only one server per
// PostgreSQL instance may serve it; the file `<dir>/.s.QZ.<port>.pid` records
// which process does. Its content is the owner's process id in decimal, no
// line end, nothing else, written in one piece.
//
// Decision at start-up (decide_socket_ownership):
//   1. a connection URL that does not contain the socket folder: not the
//      owner, no file is touched;
//   2. no PID file: take ownership;
//   3. a PID file of another account, or one that is not a plain file (a
//      link, say): the start-up ends with an error; it is never read,
//      followed, removed or counted;
//   4. our own PID file naming a live server of this program that runs as
//      this server's account: not the owner;
//   5. our own stale PID file (the process is gone or runs another program
//      or as another account; the content is empty, not a whole decimal
//      process id, or this very process id): removed, then ownership is
//      taken;
//   taking ownership refuses a socket name held by another account (an
//   error), removes our own leftover socket and creates the PID file new
//   (O_EXCL|O_NOFOLLOW) with our id.
// The socket folder is often writable by every account (/tmp is
// PostgreSQL's default): anyone may put files there, and anyone may run a
// program called like ours. So nothing there counts unless it is this
// server's account's own: another account cannot make the server step
// back, nor take the socket the database's changes are sent to.
// A failure to read, remove or write the PID file is an error that ends the
// start-up. Two servers of one instance started at the same instant: the
// second one's exclusive create fails, and it ends with an error.
//
// At the close, remove_own_pid_file removes the file only while it still
// holds exactly this process's id; a later owner's file is left alone.
//
// Who may use the socket (LocalPeers): PostgreSQL's own account (its
// backends run the extension), this server's account, and root. The socket
// file gets no permission bits for others, and the local service checks
// each caller's credentials as it accepts the connection (usd_server.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

#include "common/error.hpp"

namespace qz::serv {

// The socket folder from PostgreSQL's `unix_socket_directories`: the first
// entry of the comma-separated list, trimmed of blanks. Empty stays empty.
std::string first_socket_dir(std::string_view unix_socket_directories);

struct SocketPaths {
  std::string socket_dir;
  std::string socket_path;  // <dir>/.s.QZ.<port>
  std::string pid_path;     // <dir>/.s.QZ.<port>.pid
};
SocketPaths socket_paths(std::string_view socket_dir, std::uint16_t port);

// The process id a PID file names: the whole text must be a decimal number
// from 1 to the largest pid_t, nothing else (no sign, blank or line end).
std::optional<pid_t> parse_pid_text(std::string_view text);

// The accounts that may use the local service: this server's (by default
// this process's effective account), root, and the owner of PostgreSQL's
// socket `<dir>/.s.PGSQL.<port>` (the extension runs in PostgreSQL's
// backends, as that account) when that socket is found.
struct LocalPeers {
  uid_t server = ::geteuid();
  std::optional<uid_t> database;
  bool allows(uid_t uid) const { return uid == 0 || uid == server || (database && uid == *database); }
};
LocalPeers local_peers(const SocketPaths& paths, std::uint16_t port, uid_t self_uid = ::geteuid());

// True when this server owns the local socket (it has written `self` into the
// PID file). The PID file counts only when it is `peers.server`'s own and
// names a live server of this program running as that account; a leftover
// socket is removed only when an account of `peers` owns it (after a root
// server gave it to the database's account, that one does). The error is
// the finished message, "err-read-pid-content", "err-prev-pid-remove" or
// "err-create-pid-file" with the file name and the system's error text, or
// "err-socket-name-foreign" with the file name and its owner; the caller
// wraps it in "err-user-action-required".
Result<bool> decide_socket_ownership(std::string_view db_url, const SocketPaths& paths, pid_t self,
                                     const LocalPeers& peers = {});

// Removes `pid_path` when it is this account's plain file and its whole
// content is the decimal `self`. Every failure (read, remove) is ignored.
void remove_own_pid_file(const std::string& pid_path, pid_t self);

// Makes the bound local socket connectable by the database's own account: it
// gets the owner and group of PostgreSQL's socket `<dir>/.s.PGSQL.<port>`
// and its owner and group permission bits, never any for others (PostgreSQL
// may leave its socket open to all because it authenticates every
// connection; ours checks the caller's account only). Changing the owner
// needs privileges; when it is refused the permission bits are still set.
// The error names what could not be done; the socket stays usable for its
// current owner.
Result<void> grant_socket_access(const SocketPaths& paths, std::uint16_t port);

}  // namespace qz::serv
