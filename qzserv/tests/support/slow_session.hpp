#pragma once
// Test support: a database that is slow to start a session.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "pg_harness/pg_harness.hpp"

namespace qz::serv::test {

// A database that is slow to start a session: a Unix socket in a folder of
// its own that passes each connection on to the real server only after
// `delay` (the first `prompt` of them at once). Counts the connections it
// accepted.
class SlowSessionStart {
 public:
  SlowSessionStart(const qz::testing::PgInstance& pg, std::chrono::milliseconds delay, int prompt = 0)
      : target_(pg.socket_dir() / (".s.PGSQL." + std::to_string(pg.port()))), port_(pg.port()), delay_(delay),
        prompt_(prompt) {
    char tmpl[] = "/tmp/qzslowXXXXXX";
    dir_ = ::mkdtemp(tmpl);
    listen_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const auto path = (dir_ / (".s.PGSQL." + std::to_string(port_))).string();
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(listen_, 64), 0);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SlowSessionStart() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : pipes_) t.join();
    ::close(listen_);
    std::filesystem::remove_all(dir_);
  }
  // The URL of the slow socket (same port as the real server, other folder).
  std::string url() const {
    return "postgresql://postgres@/postgres?host=" + dir_.string() + "&port=" + std::to_string(port_);
  }
  int accepted() const { return accepted_; }

 private:
  void accept_loop() {
    for (;;) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0 || stop_) {
        if (client >= 0) ::close(client);
        return;
      }
      const bool at_once = ++accepted_ <= prompt_;
      pipes_.emplace_back([this, client, at_once] { pipe(client, at_once); });
    }
  }
  void pipe(int client, bool at_once) {
    for (auto until = std::chrono::steady_clock::now() + (at_once ? std::chrono::milliseconds(0) : delay_);
         std::chrono::steady_clock::now() < until && !stop_;) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::snprintf(at.sun_path, sizeof at.sun_path, "%s", target_.c_str());
    if (::connect(server, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[8192];
      while (!stop_) {
        if (::poll(fds, 2, 100) < 0) break;
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          ended = n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n;
        }
        if (ended) break;
      }
    }
    ::close(server);
    ::close(client);
  }

  std::filesystem::path target_, dir_;
  int port_;
  std::chrono::milliseconds delay_;
  int prompt_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> pipes_;  // touched by the acceptor only, joined after it
};

}  // namespace qz::serv::test
