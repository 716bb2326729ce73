#pragma once
// Test support: runs a program as a child process with its output captured
// in files, under a bounded wait (the child is killed when it overstays).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qz::serv::test {

struct ChildResult {
  int status = -1;  // exit status; 128 + signal after a signal; -1 after the time limit
  std::string out, err;
};

// Called about every 10 ms while the child runs, with its process id and its
// standard output so far, until it returns true.
using WhileRunning = std::function<bool(int pid, const std::string& out)>;

ChildResult run_child(const std::string& binary, const std::vector<std::string>& args,
                      std::chrono::seconds limit = std::chrono::seconds(60), WhileRunning while_running = {});

}  // namespace qz::serv::test
