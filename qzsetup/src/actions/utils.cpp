/*
 * Runs external programs with a time limit and turns what they leave behind into text, a number,
 * Empty or a CommandError. run_command hands the work to a detached thread, where spawn_and_wait
 * forks, switches the user if asked, executes the program and collects both output streams. The
 * result comes back through a shared ResultSlot, on which the caller waits no longer than the
 * limit. Whatever the child needs is prepared before the fork, and a separate pipe tells the
 * parent whether the program could be executed at all.
 */
#include "actions/utils.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "i18n.hpp"
#include "common/text.hpp"

// POSIX leaves this declaration to the program. The child gets the caller's environment unchanged,
// even when it runs under another user id.
extern char** environ;

namespace qz::setup {

// ---- CommandError ----------------------------------------------------------

CommandError CommandError::io(std::string io_kind, std::optional<int> os_error, std::string text) {
  CommandError e;
  e.kind = Kind::Io;
  e.io_kind = std::move(io_kind);
  e.os_error = os_error;
  e.text = std::move(text);
  return e;
}

// EACCES and EPERM share one kind, and errors not listed become "other"; the exact number is still
// kept in os_error.
CommandError CommandError::from_errno(int err) {
  const char* kind = "other";
  switch (err) {
    case ENOENT: kind = "not found"; break;
    case EACCES:
    case EPERM: kind = "permission denied"; break;
    case ENOMEM: kind = "out of memory"; break;
    case EINTR: kind = "interrupted"; break;
    default: break;
  }
  return io(kind, err, std::strerror(err));
}

// `code` is empty when the program did not exit by itself, for example when a signal ended it;
// both text forms then show -1.
CommandError CommandError::code_failure(std::string cmd, std::optional<int> code, std::string output) {
  CommandError e;
  e.kind = Kind::Code;
  e.cmd = std::move(cmd);
  e.code = code;
  e.output = std::move(output);
  return e;
}

CommandError CommandError::parsing(std::string text) {
  CommandError e;
  e.kind = Kind::Parsing;
  e.text = std::move(text);
  return e;
}

namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

// The form for users. debug_form below also names the kind of error and, for Io, the system's
// error number.
std::string CommandError::text_form() const {
  switch (kind) {
    case Kind::Io: return text;
    case Kind::Code:
      return lookup_args("err-external-command-code", {{"cmd", cmd}, {"code", std::int64_t{code.value_or(-1)}}}) +
             "\n" + output;
    case Kind::Parsing: return text;
  }
  return text;
}

std::string CommandError::debug_form() const {
  switch (kind) {
    case Kind::Io: {
      std::string d = "Io(kind: " + io_kind;
      if (os_error) d += ", os error " + std::to_string(*os_error);
      return d + ": " + text + ")";
    }
    case Kind::Code:
      return "Code(" +
             lookup_args("err-external-command-output",
                         {{"cmd", cmd}, {"code", std::int64_t{code.value_or(-1)}}, {"output", output}}) +
             ")";
    case Kind::Parsing: return "Parsing(" + quoted(text) + ")";
  }
  return {};
}

// ---- running a program -----------------------------------------------------

namespace {

struct Finished {
  int wait_status = 0;
  std::string out, err;
};

using RawResult = std::expected<Finished, CommandError>;

// The one-result channel between a worker and its caller. Shared, so either
// side may go first.
struct ResultSlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<RawResult> result;  // guarded by mutex
  bool worker_gone = false;         // guarded by mutex

  // Keeps the first result and wakes nobody; the caller is woken by close, which the worker calls
  // whether or not it has a result.
  void send(RawResult r) {
    std::lock_guard lock(mutex);
    if (!result) result = std::move(r);
  }
  void close() {
    {
      std::lock_guard lock(mutex);
      worker_gone = true;
    }
    ready.notify_all();
  }
};

// Identity to take in the child; prepared before fork (the child may only
// make plain system calls).
struct Switch {
  bool needed = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Without a user id the child keeps the caller's identity. As root, the id must belong to an
// account, since its main group and further groups are looked up here.
std::expected<Switch, CommandError> prepare_switch(std::optional<std::uint32_t> user_id) {
  Switch sw;
  if (!user_id) return sw;
  if (geteuid() != 0) {
    // Without root rights only our own id can be used; anything else fails
    // in the child with the system's answer.
    sw.needed = (*user_id != geteuid());
    sw.uid = *user_id;
    sw.gid = getegid();
    return sw;
  }
  // getpwuid_r puts the account's strings into buf and answers ERANGE when it is too small, so it
  // is doubled and tried again. pw.pw_name points into buf, which must therefore outlive the
  // getgrouplist call below.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = getpwuid_r(*user_id, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0 || found == nullptr)
    return std::unexpected(
        CommandError::io("not found", std::nullopt, "no user account with id " + std::to_string(*user_id)));
  sw.needed = true;
  sw.uid = pw.pw_uid;
  sw.gid = pw.pw_gid;
  // When the array is too small, getgrouplist returns -1 and stores the needed count in n. With 20
  // groups the first call fails for 16 and sets n to 20, and the second fits. The last resize cuts
  // the list to the count really filled in.
  int n = 16;
  sw.groups.resize(n);
  while (getgrouplist(pw.pw_name, pw.pw_gid, sw.groups.data(), &n) < 0) sw.groups.resize(n);
  sw.groups.resize(n);
  return sw;
}

// Where execve is tried, in order: the name itself when it has a "/", else
// each PATH folder joined with it.
std::vector<std::string> candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    // An empty PATH entry means the current folder, so "/usr/bin::/bin" with "ls" gives
    // /usr/bin/ls, ./ls and /bin/ls.
    auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  // Setting fd to -1 makes a second call harmless; otherwise the destructor could close a number
  // that has been given out again since.
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

RawResult spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                         std::optional<std::uint32_t> user_id) {
  // An empty name would otherwise be joined to the PATH folders and tried as a folder.
  if (program.empty()) return std::unexpected(CommandError::from_errno(ENOENT));
  auto sw = prepare_switch(user_id);
  if (!sw) return std::unexpected(sw.error());
  const auto paths = candidates(program);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The descriptors are opened close-on-exec, so the program sees only the copies dup2 makes as 0,
  // 1 and 2. For rep_w this is also the signal: a successful execve closes it, and the parent
  // reads end of file.
  Fd in, out_r, out_w, err_r, err_w, rep_r, rep_w;
  int p[2];
  in.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return std::unexpected(CommandError::from_errno(errno));
  if (pipe2(p, O_CLOEXEC) != 0) return std::unexpected(CommandError::from_errno(errno));
  out_r.fd = p[0], out_w.fd = p[1];
  if (pipe2(p, O_CLOEXEC) != 0) return std::unexpected(CommandError::from_errno(errno));
  err_r.fd = p[0], err_w.fd = p[1];
  if (pipe2(p, O_CLOEXEC) != 0) return std::unexpected(CommandError::from_errno(errno));
  rep_r.fd = p[0], rep_w.fd = p[1];

  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(CommandError::from_errno(errno));
  if (pid == 0) {
    // Child: only plain system calls from here on.
    auto report = [&](int err) {
      ssize_t ignored = write(rep_w.fd, &err, sizeof err);
      (void)ignored;
      _exit(127);
    };
    if (dup2(in.fd, 0) < 0 || dup2(out_w.fd, 1) < 0 || dup2(err_w.fd, 2) < 0) report(errno);
    if (sw->needed) {
      // Groups first, user last: once the user id is switched, the right to
      // change groups is gone.
      if (geteuid() == 0 && setgroups(sw->groups.size(), sw->groups.data()) != 0) report(errno);
      if (geteuid() == 0 && setgid(sw->gid) != 0) report(errno);
      if (setuid(sw->uid) != 0) report(errno);
      // Makes sure root rights are really gone: if the switch was to another user but an id is
      // still 0, the program is not run.
      if (sw->uid != 0 && (geteuid() == 0 || getuid() == 0)) report(EPERM);
    }
    int last = ENOENT;
    bool denied = false;
    // execve returns only on failure. A missing or forbidden file lets the search go on to the
    // next folder; any other error ends it.
    for (const auto& path : paths) {
      execve(path.c_str(), argv.data(), environ);
      last = errno;
      if (last == EACCES) denied = true;
      if (last != ENOENT && last != ENOTDIR && last != EACCES) break;
    }
    // A refusal counts for more than a later miss: EACCES in the first folder and ENOENT in the
    // second are reported as EACCES, not as "not found".
    report(denied && (last == ENOENT || last == ENOTDIR) ? EACCES : last);
  }
  // The parent must drop its write ends, or the reads below would never see end of file and would
  // wait forever.
  in.reset();
  out_w.reset();
  err_w.reset();
  rep_w.reset();

  int child_error = 0;
  ssize_t got;
  do got = read(rep_r.fd, &child_error, sizeof child_error);
  while (got < 0 && errno == EINTR);
  int wstatus = 0;
  // A full int means the child failed before or at execve. It is still waited for, so that no
  // zombie is left.
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(CommandError::from_errno(child_error));
  }

  Finished done;
  // Both pipes are watched together. Reading one to its end first could block for good if the
  // program filled the other and waited for room.
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&done.out, &done.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CommandError::from_errno(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[8192];
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, n);
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so a finished stream drops out this way. A stream
        // ends only when all holders of its write end are gone, including background processes the
        // program left behind.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  pid_t waited;
  while ((waited = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) return std::unexpected(CommandError::from_errno(errno));
  done.wait_status = wstatus;
  return done;
}

}  // namespace

CommandOutcome<std::string> run_command(const std::string& program, std::vector<std::string> args,
                                        std::optional<std::uint32_t> user_id, std::chrono::seconds limit) {
  // Shared ownership keeps the slot alive for a worker that outlasts its caller. After a time-out
  // the program is not killed; the worker goes on until it ends and collects its exit status.
  auto slot = std::make_shared<ResultSlot>();
  try {
    std::thread([slot, program, args = std::move(args), user_id] {
      try {
        slot->send(spawn_and_wait(program, args, user_id));
      } catch (...) {
        // No result: the caller reports it like a time-out.
      }
      slot->close();
    }).detach();
  } catch (const std::system_error& e) {
    return CommandError::io("other", e.code().value(), e.what());
  }

  std::unique_lock lock(slot->mutex);
  slot->ready.wait_for(lock, limit, [&] { return slot->worker_gone; });
  // Tests the result and not worker_gone, so one sent just before the limit ran out is still used.
  if (!slot->result)
    return CommandError::io("timed out", std::nullopt, lookup_args("err-spawn-timeout", {{"cmd", program}}));
  RawResult raw = std::move(*slot->result);
  lock.unlock();

  if (!raw) return std::move(raw.error());
  const Finished& f = *raw;
  if (WIFEXITED(f.wait_status) && WEXITSTATUS(f.wait_status) == 0) {
    std::string text(trim(decode_utf8_lossy(f.out)));
    // Success without visible output is Empty and not an empty string. What the program wrote to
    // stderr is dropped in this case.
    if (text.empty()) return Empty{};
    return text;
  }
  std::optional<int> code;
  if (WIFEXITED(f.wait_status)) code = WEXITSTATUS(f.wait_status);
  // The error text is what the program wrote to stderr, or its stdout if stderr is empty.
  const std::string& source = f.err.empty() ? f.out : f.err;
  return CommandError::code_failure(program, code, std::string(trim(decode_utf8_lossy(source))));
}

// Empty and errors are passed on as they are. The output is already trimmed, so "5432\n" parses to
// 5432, while text that is not a number becomes a Parsing error.
CommandOutcome<std::uint32_t> run_command_number(const std::string& program, std::vector<std::string> args,
                                                 std::optional<std::uint32_t> user_id) {
  auto outcome = run_command(program, std::move(args), user_id);
  if (outcome.is_empty()) return Empty{};
  if (outcome.failed()) return outcome.error();
  auto number = parse_integer<std::uint32_t>(outcome.value());
  if (!number) return CommandError::parsing("Failed to parse returned value. Error: " + number.error().text);
  return *number;
}

}  // namespace qz::setup
