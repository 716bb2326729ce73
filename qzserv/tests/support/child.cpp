/*
 * Starts a program with posix_spawn, its standard output and error going to two temporary files,
 * and polls it with waitpid until it ends or its time is up. Once it is over both files are read
 * back into the result and removed. With files instead of pipes, a child that writes a lot cannot
 * block on a reader that is still waiting for it to end.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace qz::serv::test {

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

ChildResult run_child(const std::string& binary, const std::vector<std::string>& args, std::chrono::seconds limit,
                      WhileRunning while_running) {
  char out_path[] = "/tmp/qz-child-out-XXXXXX";
  char err_path[] = "/tmp/qz-child-err-XXXXXX";
  int out_fd = ::mkstemp(out_path);
  int err_fd = ::mkstemp(err_path);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers look into argv_strings, which must stay unchanged until the spawn.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  ChildResult result;
  pid_t pid = -1;
  if (::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      // The output so far is read afresh for each call; once the callback returns true it is
      // cleared, and this reading stops too.
      if (while_running && while_running(pid, slurp(out_path))) while_running = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Past the limit: the second waitpid reaps the killed child, and result.status keeps its
    // initial -1.
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
      result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // A child ended by signal 9 gives 128 + 9 = 137.
      result.status = 128 + WTERMSIG(status);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  ::close(err_fd);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  ::unlink(out_path);
  ::unlink(err_path);
  return result;
}

}  // namespace qz::serv::test
