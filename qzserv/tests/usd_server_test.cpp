// The local service task on a Unix socket, with a fake implementation of the
// service: serving, stopping, the end notice, and a failed bind.

#include <gtest/gtest.h>

#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/ostream_sink.h>

#include "rpc/typed.hpp"
#include "server_main.hpp"
#include "support/runtime.hpp"
#include "support/socket_dir.hpp"
#include "usd_server.hpp"

namespace qz::serv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fake service whose replies repeat part of the request, so a test can tell that its own message
// made the round trip. The tests here call only info; the other methods complete the interface.
class EchoLocal : public types::LocalGrpc {
 public:
  Op<types::CommonReply> modify(Request<types::DbInputEntity> r) override {
    co_return types::CommonReply{.result = r.message.tx};
  }
  Op<types::CommonReply> complete(Request<types::ClusterComplete>) override { co_return types::CommonReply{}; }
  Op<types::InfoReply> info(Request<types::InfoRequest> r) override {
    co_return types::InfoReply{.rows = {types::InfoRow{.name = "input", .value = r.message.input, .module = "R"}}};
  }
  Op<types::InfoReply> merge(Request<types::MergeRequest>) override { co_return types::InfoReply{}; }
};

// The sink writes into `lines` by reference, so `lines` is declared before `logger`: members are
// built in order of declaration.
struct Log {
  std::ostringstream lines;
  std::shared_ptr<spdlog::logger> logger =
      std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  // Returns everything logged since the object was made, not just the newest lines. Reading does
  // not empty the stream.
  std::string text() {
    logger->flush();
    return lines.str();
  }
};

class LocalService : public test::SocketDirTest {
 protected:
  types::rpc::Outcome<types::InfoReply> info(const std::string& input) {
    // Address and input are coroutine parameters, not captures: the coroutine's frame holds its
    // parameters, while captures would stay in the temporary lambda object.
    return test::run([](std::string address, std::string input) -> boost::asio::awaitable<types::rpc::Outcome<types::InfoReply>> {
      // Named values: see "GCC 12" in common/detail/suspend.hpp.
      types::rpc::ChannelOptions options{.address = address};
      // Each call opens its own channel, so a call after the stop has to connect anew. A failed
      // connect comes back in the same Outcome as a failed call.
      auto channel = co_await types::rpc::GenericChannel::connect(options);
      if (!channel) co_return std::unexpected(channel.error());
      types::InfoRequest request{.input = input};
      types::rpc::CallOptions call{5000ms};
      co_return co_await types::rpc::typed_call<types::InfoReply>(*channel, "/db.LocalGrpc/info", request, call);
    }("unix:" + paths_.socket_path, input), 30s);
  }

  // Starts the service on paths_ (port 5432): its stop sender and end notice.
  std::pair<UsdStopSender, UsdDoneReceiver> serve() {
    // The caller has to hold on to the returned sender for as long as it wants service, because
    // dropping it also stops serving.
    auto [stop_tx, stop_rx] = reply_channel<std::monostate>();
    auto [done_tx, done_rx] = make_unbounded_channel<std::monostate>();
    // EXPECT, not ASSERT: a failing ASSERT returns without a value, which a function that returns
    // a pair cannot do.
    EXPECT_TRUE(start_local_service(test::runtime().get_executor(),
                                    {.service = std::make_shared<EchoLocal>(), .paths = paths_, .port = 5432,
                                     .stop = std::move(stop_rx), .done = std::move(done_tx)},
                                    log_.logger));
    return {std::move(stop_tx), std::move(done_rx)};
  }

  Log log_;
};

TEST_F(LocalService, ServesUntilStoppedThenClosesItsEndNotice) {
  auto [stop_tx, done_rx] = serve();
  auto answer = info("R");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->rows.at(0).value, "R");

  ASSERT_TRUE(stop_tx.send(std::monostate{}));
  auto end = test::run(done_rx.recv(), 30s);
  EXPECT_FALSE(end.has_value());  // closed, no value: the end notice
  // Read only after the end notice, when the closing line must already be in the log.
  std::string text = log_.text();
  EXPECT_NE(text.find("Unix socket listen by process id " + paths_.pid_path), std::string::npos) << text;
  EXPECT_NE(text.find("No More Unix Socket to Postgres events!."), std::string::npos) << text;
  // spdlog's default pattern prints the level in brackets, so this finds any line logged as an
  // error.
  EXPECT_EQ(text.find("[error]"), std::string::npos) << text;

  auto after = info("R");
  ASSERT_FALSE(after);
  // 14 is gRPC's UNAVAILABLE: nobody answers on the socket any more.
  EXPECT_EQ(after.error().code, 14);
}

TEST_F(LocalService, StopSenderGoneAlsoStopsServing) {
  auto [done_tx, done_rx] = make_unbounded_channel<std::monostate>();
  {
    // The inner block ends the sender's life without a send, while done_rx outlives it to see the
    // service end.
    auto [stop_tx, stop_rx] = reply_channel<std::monostate>();
    ASSERT_TRUE(start_local_service(test::runtime().get_executor(),
                                    {.service = std::make_shared<EchoLocal>(), .paths = paths_,
                                     .stop = std::move(stop_rx), .done = std::move(done_tx)},
                                    log_.logger));
  }
  EXPECT_FALSE(test::run(done_rx.recv(), 30s).has_value());
}

TEST_F(LocalService, FailedBindIsLoggedAndEndsTheNoticeAtOnce) {
  struct Case {
    const char* name;
    SocketPaths paths;
    std::string reason;
  };
  // The reasons are the system's texts for ENOENT and ENAMETOOLONG. On Linux sun_path holds 108
  // bytes, so a folder name of 120 characters overruns it whatever dir_ is.
  const Case cases[] = {
      {"missing folder", socket_paths((dir_ / "gone").string(), 5432), "No such file or directory"},
      {"path too long", socket_paths((dir_ / std::string(120, 'x')).string(), 5432), "File name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [stop_tx, stop_rx] = reply_channel<std::monostate>();
    auto [done_tx, done_rx] = make_unbounded_channel<std::monostate>();
    EXPECT_FALSE(start_local_service(test::runtime().get_executor(),
                                     {.service = std::make_shared<EchoLocal>(), .paths = c.paths,
                                      .stop = std::move(stop_rx), .done = std::move(done_tx)},
                                     log_.logger));
    // The done sender was moved into the failed start and went with it, so recv ends without a
    // value instead of waiting.
    EXPECT_FALSE(test::run(done_rx.recv(), 10s).has_value());
    EXPECT_FALSE(stop_tx.send(std::monostate{}));  // the stop's receiver went with the failed start
    // On the second pass the text still holds the first case's lines; the reason and the path are
    // what belong to this case.
    std::string text = log_.text();
    // U+2068 and U+2069 are Unicode's isolate marks around an inserted value. The path is expected
    // right before the closing mark, at the end of the error text.
    EXPECT_NE(text.find("Can not start Unix Socket Server to Postgres events! error: \u2068"), std::string::npos)
        << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_NE(text.find(c.paths.socket_path + "\u2069"), std::string::npos) << text;
  }
}

// What a caller of some account gets from a socket: no connection (the
// file's permission bits), a connection closed without a word (the
// account check), or gRPC's first frame (served).
enum class Reach { NoConnect, Closed, Served };

// Connects to `path` from a child process that runs as `uid`:`gid`, sends
// the opening of an HTTP/2 connection and waits (at most 10 s) for a byte.
Reach reach_as(uid_t uid, gid_t gid, const std::string& path) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return Reach::NoConnect;
  // The account changes in a child because giving up root is final for a process, and the test
  // still needs root afterwards.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Stays 'x' unless the change of account succeeds. The parent starts from 'x' too, so a child
    // that dies early reads the same.
    char result = 'x';
    // The uid goes last: without root the process could no longer change its groups. Emptying the
    // supplementary groups leaves `gid` as the only group that can open the socket.
    if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // One byte less than the array, so the zeroed address keeps its terminating null.
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        result = 'n';
      } else {
        // The string is sent without its terminating null. MSG_NOSIGNAL matters because the server
        // may already have closed the connection: SIGPIPE would kill the child before it reports.
        static const char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        static const char kSettings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
        ::send(fd, kPreface, sizeof kPreface - 1, MSG_NOSIGNAL);
        ::send(fd, kSettings, sizeof kSettings, MSG_NOSIGNAL);
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char byte = 0;
        // recv gives 0 on a close and -1 on an error or after the time limit; both count as 'c'.
        result = ::recv(fd, &byte, 1, 0) > 0 ? 's' : 'c';
      }
    }
    (void)!::write(pipe_fds[1], &result, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end, so read returns at once with nothing if the child
  // exits without writing.
  char result = 'x';
  (void)!::read(pipe_fds[0], &result, 1);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_NE(result, 'x') << "the child could not become uid " << uid;
  return result == 's' ? Reach::Served : result == 'c' ? Reach::Closed : Reach::NoConnect;
}

// A process that runs as `uid` until the object goes: a stand-in for
// PostgreSQL's postmaster, whose pid its lock file names.
class Postmaster {
 public:
  // Only the parent leaves this constructor; the child sleeps in pause until the destructor kills
  // and reaps it.
  explicit Postmaster(uid_t uid) : pid_(::fork()) {
    if (pid_ == 0) {
      if (::setresuid(uid, uid, uid) != 0) ::_exit(1);
      ::pause();
      ::_exit(0);
    }
    // fork can return before the child has changed its uid, so the parent polls for up to 500
    // times 10 ms, about 5 s. The closing tab makes the number match whole: 0 is not found in a
    // line for 65534.
    const std::string uid_line = "Uid:\t" + std::to_string(uid) + "\t";
    for (int i = 0; i < 500; ++i) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find(uid_line) != std::string::npos) break;
      ::usleep(10'000);
    }
  }
  ~Postmaster() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Only PostgreSQL's account, the server's own and root reach the service,
// whatever access PostgreSQL gives its own socket: PostgreSQL authenticates
// each connection afterwards, the local service authenticates nobody.
TEST_F(LocalService, OnlyTheDatabasesAccountTheServersAndRootGetIn) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root to act as a second account";
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  ASSERT_TRUE(nobody && nogroup);
  const uid_t other = nobody->pw_uid;
  const gid_t other_group = nogroup->gr_gid;
  struct Case {
    const char* name;
    uid_t pg_owner;  // PostgreSQL's socket: owner, group, bits
    gid_t pg_group;
    mode_t pg_mode;
    Reach reach;  // what `other` gets
  };
  // Connecting to a Unix socket needs write permission on its file. In the second case the group
  // bits let the caller connect and the account check then closes the connection; in the third the
  // caller is the owner itself.
  const Case cases[] = {
      {"socket open to all, another account", 0, 0, 0777, Reach::NoConnect},
      {"socket open to a group the caller is in", 0, other_group, 0770, Reach::Closed},
      {"PostgreSQL's own account", other, other_group, 0700, Reach::Served},
  };
  // PostgreSQL's own naming, with the port that serve() passes.
  const std::string pg_path = (dir_ / ".s.PGSQL.5432").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pg = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pg_path.c_str(), sizeof addr.sun_path - 1);
    // bind alone creates the socket file. Nothing listens on it, as only its owner, group and bits
    // matter here.
    ASSERT_EQ(::bind(pg, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::chown(pg_path.c_str(), c.pg_owner, c.pg_group), 0);
    // Set explicitly, since the umask cuts the bits that bind gives the file.
    ASSERT_EQ(::chmod(pg_path.c_str(), c.pg_mode), 0);
    // PostgreSQL's lock file beside its socket, naming its postmaster.
    const Postmaster postmaster(c.pg_owner);
    // The temporary stream closes at the end of the statement, so the pid is on disk before the
    // service starts.
    std::ofstream(pg_path + ".lock") << postmaster.pid() << "\n" << dir_.string() << "\n";
    ASSERT_EQ(::chown((pg_path + ".lock").c_str(), c.pg_owner, c.pg_group), 0);

    auto [stop_tx, done_rx] = serve();
    // Holds in the first case too, where PostgreSQL's own socket is open to all.
    EXPECT_EQ(fs::status(paths_.socket_path).permissions() & fs::perms::others_all, fs::perms::none);
    EXPECT_EQ(reach_as(other, other_group, paths_.socket_path), c.reach);
    auto answer = info("R");  // root, always
    EXPECT_TRUE(answer) << answer.error().text;
    if (c.reach == Reach::Closed) {
      std::string text = log_.text();
      EXPECT_NE(text.find("Refused a caller of the local socket: uid \u2068" + std::to_string(other)),
                std::string::npos)
          << text;
    }
    ASSERT_TRUE(stop_tx.send(std::monostate{}));
    EXPECT_FALSE(test::run(done_rx.recv(), 30s).has_value());
    // Checked right after the end notice, so the socket file must be gone before the notice
    // closes.
    EXPECT_FALSE(fs::exists(paths_.socket_path));
    ::close(pg);
    // Closing a Unix socket leaves its file behind, and the next case's bind would fail with the
    // address in use.
    fs::remove(pg_path);
    fs::remove(pg_path + ".lock");
  }
}

TEST(NodeId, FromConfigurationText) {
  struct Case {
    std::string text;
    types::PeerUuid id;
  };
  // Packs the first eight characters with the first as the highest byte: "01234567" becomes
  // 0x3031323334353637.
  auto be = [](const char* s) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(s[i]);
    return v;
  };
  // A UUID is read as one 128-bit number. Other text gives 16 bytes: "abc" repeats to
  // "abcabcabcabcabca", which splits after the eighth byte; 16 characters are taken as they are,
  // even if they look like hex digits.
  const Case cases[] = {
      {"00000000-0000-0000-0000-000000000001", {0, 1}},
      {"abc", {be("abcabcab"), be("cabcabca")}},
      {"0123456789abcdefghij", {be("456789ab"), be("cdefghij")}},  // of 20 bytes, the last 16
      {"0123456789ABCDEF", {be("01234567"), be("89ABCDEF")}},
      {"", {0, 0}},
  };
  for (const auto& c : cases) {
    auto id = node_id_from_text(c.text);
    EXPECT_EQ(id.hi, c.id.hi) << c.text;
    EXPECT_EQ(id.lo, c.id.lo) << c.text;
  }
  EXPECT_EQ(port_from_text("5432"), 5432);
  // 0 means no usable port. 65536 is one above the 16-bit range, and a sign, a trailing letter or
  // a leading space spoils the whole text.
  for (const char* bad : {"", "65536", "-1", "54x", " 5432"}) EXPECT_EQ(port_from_text(bad), 0) << bad;
}

}  // namespace
}  // namespace qz::serv
