// The PID file decision and the close's removal, on files in a temporary
// folder.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "local_socket.hpp"
#include "support/socket_dir.hpp"

namespace qz::serv {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The id of a process that has ended.
pid_t ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A process of this same program (a copy of the test) that lives until the
// object goes; with `lives` false it ends at once and is left unreaped. With
// `uid`, it runs as that account.
class Copy {
 public:
  explicit Copy(bool lives = true, std::optional<uid_t> uid = std::nullopt) : pid_(::fork()) {
    if (pid_ == 0) {
      if (uid && ::setresuid(*uid, *uid, *uid) != 0) ::_exit(1);
      if (lives) ::pause();
      ::_exit(0);
    }
    if (!lives) {
      // Ended, not yet reaped: its /proc entry says so.
      for (int i = 0; i < 500 && !zombie(); ++i) ::usleep(10'000);
    }
  }
  ~Copy() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  bool zombie() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  }
  pid_t pid_;
};

class PidFile : public test::SocketDirTest {
 protected:
  void SetUp() override {
    SocketDirTest::SetUp();
    url_ = "postgresql://postgres@/postgres?host=" + dir_.string() + "&port=5432";
  }

  std::string url_;
  const pid_t self_ = ::getpid();
};

TEST_F(PidFile, PathsBesidePostgresSocket) {
  auto p = socket_paths("/var/run/postgresql", 5432);
  EXPECT_EQ(p.socket_path, "/var/run/postgresql/.s.QZ.5432");
  EXPECT_EQ(p.pid_path, "/var/run/postgresql/.s.QZ.5432.pid");
  EXPECT_EQ(socket_paths("/tmp", 0).socket_path, "/tmp/.s.QZ.0");
  EXPECT_EQ(first_socket_dir("/var/run/postgresql, /tmp"), "/var/run/postgresql");
  EXPECT_EQ(first_socket_dir("  /tmp  "), "/tmp");
  EXPECT_EQ(first_socket_dir(""), "");
}

// Which PID file content lets this server take the socket.
TEST_F(PidFile, OwnershipByContent) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool owner;
  };
  const Copy server, ended(false);
  const std::string live = std::to_string(server.pid());
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"ended process", std::to_string(ended_pid()), true},
      {"ended process not yet reaped", std::to_string(ended.pid()), true},
      {"live server", live, false},
      // The id of a killed server, handed out again to another program.
      {"live process of another program", std::to_string(::getppid()), true},
      {"live id with a line end", live + "\n", true},
      {"empty", "", true},
      {"not a number", "abc", true},
      {"signed", "+" + live, true},
      {"this very process (left from an earlier run)", std::to_string(self_), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(paths_.pid_path);
    if (c.content) write_file(paths_.pid_path, *c.content);
    auto owner = decide_socket_ownership(url_, paths_, self_);
    ASSERT_TRUE(owner) << owner.error().text;
    EXPECT_EQ(*owner, c.owner);
    EXPECT_EQ(read_file(paths_.pid_path), c.owner ? std::to_string(self_) : *c.content);
  }
}

// A socket folder that other accounts may write (or whose entries they may
// rename, through a folder above it) lets them take the socket's name while
// the server is down: the start-up is refused before anything is created.
// A sticky folder above (/tmp) keeps its entries to their owners.
TEST_F(PidFile, ASocketFolderOthersMayWriteIsRefused) {
  struct Case {
    const char* name;
    fs::perms parent;
    fs::perms folder;
    const char* open;  // the folder named in the refusal; none: taken
  };
  const Case cases[] = {
      {"world-writable", fs::perms(0755), fs::perms(0777), "sock"},
      {"world-writable, sticky", fs::perms(0755), fs::perms(01777), "sock"},
      {"own", fs::perms(0755), fs::perms(0755), nullptr},
      {"in a world-writable folder", fs::perms(0777), fs::perms(0755), ""},
      {"in a sticky folder", fs::perms(01777), fs::perms(0700), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / "sock";
    fs::create_directory(folder);
    fs::permissions(dir_, c.parent);
    fs::permissions(folder, c.folder);
    const auto paths = socket_paths(folder.string(), 5432);
    auto owner = decide_socket_ownership("postgresql://postgres@/postgres?host=" + folder.string(), paths, self_);
    if (c.open) {
      ASSERT_FALSE(owner);
      const fs::path named = std::string(c.open).empty() ? dir_ : folder;
      EXPECT_NE(owner.error().text.find("\"\u2068" + named.string() + "\u2069\" may be written by accounts other than"),
                std::string::npos)
          << owner.error().text;
      EXPECT_FALSE(fs::exists(paths.pid_path));
    } else {
      ASSERT_TRUE(owner) << owner.error().text;
      EXPECT_TRUE(*owner);
    }
    fs::permissions(dir_, fs::perms(0755));
    fs::remove_all(folder);
  }
}

TEST_F(PidFile, OwnerRemovesLeftoverSocketNonOwnerKeepsIt) {
  const Copy server;
  write_file(paths_.socket_path, "");
  write_file(paths_.pid_path, std::to_string(server.pid()));
  ASSERT_EQ(decide_socket_ownership(url_, paths_, self_), false);
  EXPECT_TRUE(fs::exists(paths_.socket_path));
  fs::remove(paths_.pid_path);
  ASSERT_EQ(decide_socket_ownership(url_, paths_, self_), true);
  EXPECT_FALSE(fs::exists(paths_.socket_path));
}

TEST_F(PidFile, UrlWithoutSocketFolderTouchesNothing) {
  write_file(paths_.socket_path, "");
  auto owner = decide_socket_ownership("postgresql://postgres@127.0.0.1:5432/postgres", paths_, self_);
  ASSERT_TRUE(owner);
  EXPECT_FALSE(*owner);
  EXPECT_FALSE(fs::exists(paths_.pid_path));
  EXPECT_TRUE(fs::exists(paths_.socket_path));
}

TEST_F(PidFile, FileFailuresNameTheFile) {
  // A folder where the PID file should be: it exists but cannot be read.
  fs::create_directory(paths_.pid_path);
  auto unreadable = decide_socket_ownership(url_, paths_, self_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text, "Error while accessing the PID file \"\u2068" + paths_.pid_path +
                                         "\u2069\", message: \u2068Is a directory\u2069");
  fs::remove(paths_.pid_path);

  // A socket folder that does not exist: the write fails.
  auto missing = socket_paths((dir_ / "gone").string(), 5432);
  auto unwritable = decide_socket_ownership("postgresql://postgres@/postgres?host=" + missing.socket_dir, missing, self_);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().text, "Error while creating PID file \"\u2068" + missing.pid_path +
                                         "\u2069\", error: \u2068No such file or directory\u2069");
}

TEST_F(PidFile, CloseRemovesOnlyItsOwnExactId) {
  const std::string self = std::to_string(self_);
  struct Case {
    std::string content;
    bool removed;
  };
  const Case cases[] = {{self, true}, {self + "0", false}, {"1" + self, false}, {self + "\n", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(paths_.pid_path, c.content);
    remove_own_pid_file(paths_.pid_path, self_);
    EXPECT_EQ(!fs::exists(paths_.pid_path), c.removed);
  }
  remove_own_pid_file(paths_.pid_path + ".none", self_);  // nothing to remove: no failure
}

// The socket folder is often writable by every account (/tmp is PostgreSQL's
// default), and any account can run a program called like ours: nothing
// another account put there is trusted, followed or removed, and the server
// does not step back for it.
TEST_F(PidFile, AnotherAccountsNamesAreNeitherTrustedNorRemoved) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to act as a second account";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody);
  const uid_t other = nobody->pw_uid;
  const Copy theirs(true, other);  // their process, named like ours
  for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(theirs.pid()) + "/status").find(
                                 "Uid:\t" + std::to_string(other)) == std::string::npos;
       ++i)
    ::usleep(10'000);
  const std::string their_id = std::to_string(theirs.pid());
  const std::string foreign = "belongs to uid \u2068" + std::to_string(other) + "\u2069";

  // Their PID file naming their process: refused, left as it is.
  write_file(paths_.pid_path, their_id);
  ASSERT_EQ(::chown(paths_.pid_path.c_str(), other, static_cast<gid_t>(-1)), 0);
  auto planted = decide_socket_ownership(url_, paths_, self_);
  ASSERT_FALSE(planted) << "owner: " << *planted;
  EXPECT_NE(planted.error().text.find(foreign), std::string::npos) << planted.error().text;
  EXPECT_EQ(read_file(paths_.pid_path), their_id);
  fs::remove(paths_.pid_path);

  // Their link where the PID file goes: never followed.
  write_file(dir_ / "target", std::to_string(self_));
  fs::create_symlink(dir_ / "target", paths_.pid_path);
  ASSERT_EQ(::lchown(paths_.pid_path.c_str(), other, static_cast<gid_t>(-1)), 0);
  auto linked = decide_socket_ownership(url_, paths_, self_);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().text.find(foreign), std::string::npos) << linked.error().text;
  EXPECT_TRUE(fs::is_symlink(paths_.pid_path));
  fs::remove(paths_.pid_path);

  // Our own PID file naming their process: stale, we take the socket.
  write_file(paths_.pid_path, their_id);
  ASSERT_EQ(decide_socket_ownership(url_, paths_, self_), true);
  EXPECT_EQ(read_file(paths_.pid_path), std::to_string(self_));
  fs::remove(paths_.pid_path);

  // Their file at the socket's name: refused, not removed, no PID file.
  write_file(paths_.socket_path, "");
  ASSERT_EQ(::chown(paths_.socket_path.c_str(), other, static_cast<gid_t>(-1)), 0);
  auto held = decide_socket_ownership(url_, paths_, self_);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().text.find(foreign), std::string::npos) << held.error().text;
  EXPECT_TRUE(fs::exists(paths_.socket_path));
  EXPECT_FALSE(fs::exists(paths_.pid_path));
}

TEST_F(PidFile, SocketGetsPostgresSocketsAccess) {
  auto bind_at = [](const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    return fd;
  };
  int pg = bind_at(dir_ / ".s.PGSQL.5432");
  write_file(dir_ / ".s.PGSQL.5432.lock", std::to_string(::getpid()) + "\n/var/lib/postgresql\n");
  int qz = bind_at(paths_.socket_path);
  // PostgreSQL's socket open to all (its default): ours gets the owner's
  // and the group's bits only.
  ::chmod((dir_ / ".s.PGSQL.5432").c_str(), 0777);
  ::chmod(paths_.socket_path.c_str(), 0700);
  ASSERT_TRUE(grant_socket_access(paths_, 5432));
  EXPECT_EQ(fs::status(paths_.socket_path).permissions(), fs::perms(0770));
  ::chmod((dir_ / ".s.PGSQL.5432").c_str(), 0750);
  ASSERT_TRUE(grant_socket_access(paths_, 5432));
  EXPECT_EQ(fs::status(paths_.socket_path).permissions(), fs::perms(0750));

  // A link at the socket's name is not followed: the file it names keeps
  // its owner and mode.
  ::close(qz);
  qz = -1;
  fs::remove(paths_.socket_path);
  const fs::path victim = dir_ / "victim";
  write_file(victim.string(), "");
  ::chmod(victim.c_str(), 0600);
  fs::create_symlink(victim, paths_.socket_path);
  ::chmod((dir_ / ".s.PGSQL.5432").c_str(), 0777);
  EXPECT_FALSE(grant_socket_access(paths_, 5432));
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
  fs::remove(paths_.socket_path);

  auto without_pg = grant_socket_access(paths_, 6543);
  ASSERT_FALSE(without_pg);
  EXPECT_NE(without_pg.error().text.find(".s.PGSQL.6543 not found"), std::string::npos) << without_pg.error().text;
  ::close(pg);
}

// The database's account is the one PostgreSQL runs as: the owner of its
// socket only when its lock file (the postmaster's pid on the first line)
// is that account's own and names a live process of that account. Any
// other name at `.s.PGSQL.<port>` makes nobody a peer of the local service
// and gets nobody our socket.
TEST_F(PidFile, TheDatabasesAccountIsTheOneItsLockFileNames) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to act as a second account";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody);
  const uid_t other = nobody->pw_uid;
  const Copy theirs(true, other);
  for (int i = 0; i < 500 && read_file("/proc/" + std::to_string(theirs.pid()) + "/status").find(
                                 "Uid:\t" + std::to_string(other)) == std::string::npos;
       ++i)
    ::usleep(10'000);
  const fs::path pg = dir_ / ".s.PGSQL.5432";
  const fs::path lock = dir_ / ".s.PGSQL.5432.lock";
  const std::string root_pid = std::to_string(::getpid());
  const std::string their_pid = std::to_string(theirs.pid());

  struct Case {
    std::string name;
    bool socket;                      // a socket at the name (else a plain file)
    std::optional<std::string> lock;  // the lock file's first line; none: no lock file
    bool lock_theirs;                 // the lock file belongs to `other`
    std::optional<uid_t> database;    // the account taken as the database's
  };
  const std::vector<Case> cases{
      {"their socket, their lock naming their live process", true, their_pid, true, other},
      {"their socket, no lock file", true, std::nullopt, false, std::nullopt},
      {"their socket, root's lock file", true, their_pid, false, std::nullopt},
      {"their socket, their lock naming a root process", true, root_pid, true, std::nullopt},
      {"their socket, their lock naming an ended process", true, std::to_string(ended_pid()), true, std::nullopt},
      {"their socket, their lock with no pid", true, "postmaster", true, std::nullopt},
      {"their plain file, their lock naming their process", false, their_pid, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pg);
    fs::remove(lock);
    int fd = -1;
    if (c.socket) {
      fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, pg.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    } else {
      write_file(pg, "");
    }
    ASSERT_EQ(::lchown(pg.c_str(), other, static_cast<gid_t>(-1)), 0);
    if (c.lock) {
      write_file(lock, *c.lock + "\n/var/lib/postgresql\n");
      if (c.lock_theirs) {
        ASSERT_EQ(::chown(lock.c_str(), other, static_cast<gid_t>(-1)), 0);
      }
    }
    EXPECT_EQ(local_peers(paths_, 5432).database, c.database);

    // Our socket goes to the database's account only.
    int qz = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    std::strncpy(own.sun_path, paths_.socket_path.c_str(), sizeof own.sun_path - 1);
    ASSERT_EQ(::bind(qz, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    auto granted = grant_socket_access(paths_, 5432);
    struct stat st{};
    ASSERT_EQ(::lstat(paths_.socket_path.c_str(), &st), 0);
    if (c.database) {
      EXPECT_TRUE(granted) << granted.error().text;
      EXPECT_EQ(st.st_uid, other);
    } else {
      ASSERT_FALSE(granted);
      EXPECT_NE(granted.error().text.find("is not PostgreSQL's"), std::string::npos) << granted.error().text;
      EXPECT_EQ(st.st_uid, 0u);
    }
    ::close(qz);
    fs::remove(paths_.socket_path);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace qz::serv
