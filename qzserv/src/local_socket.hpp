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
//   3. a PID file naming a live process other than this one: not the owner;
//   4. a stale PID file (the process is gone; the content is empty, not a
//      whole decimal process id, or this very process id): removed, then
//      ownership is taken;
//   taking ownership removes a leftover socket file and writes our id.
// A failure to read, remove or write the PID file is an error that ends the
// start-up. Two servers of one instance started at the same instant can both
// take ownership; nothing here excludes that.
//
// At the close, remove_own_pid_file removes the file only while it still
// holds exactly this process's id; a later owner's file is left alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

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

// True when this server owns the local socket (it has written `self` into the
// PID file). The error is the finished message, "err-read-pid-content",
// "err-prev-pid-remove" or "err-create-pid-file" with the file name and the
// system's error text; the caller wraps it in "err-user-action-required".
Result<bool> decide_socket_ownership(std::string_view db_url, const SocketPaths& paths, pid_t self);

// Removes `pid_path` when its whole content is the decimal `self`. Every
// failure (read, remove) is ignored.
void remove_own_pid_file(const std::string& pid_path, pid_t self);

// Makes the bound local socket connectable by the database's own user: it
// gets the owner, group and permission bits of PostgreSQL's socket
// `<dir>/.s.PGSQL.<port>` (the extension runs inside that server). Changing
// the owner needs privileges; when it is refused the permission bits are still
// copied. The error names what could not be done; the socket stays usable for
// its current owner.
Result<void> grant_socket_access(const SocketPaths& paths, std::uint16_t port);

}  // namespace qz::serv
