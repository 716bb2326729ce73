#pragma once
// Helpers for the log store tests: a temporary folder, a store environment
// with a fixed clock and a captured log, record builders, and a file double
// that fails on a chosen write step and can replay a machine crash.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "wal/wal.hpp"

namespace qz::rmc::test {

// A fresh folder below the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Log lines written at debug level and above, as "level text".
class LogCapture {
 public:
  LogCapture();
  std::shared_ptr<spdlog::logger> logger() const { return logger_; }
  std::vector<std::string> lines() const;
  bool contains(const std::string& part) const;
  void clear();

 private:
  std::shared_ptr<std::ostringstream> out_;
  std::shared_ptr<spdlog::logger> logger_;
};

// 2024-03-10 12:00:00 UTC.
std::chrono::system_clock::time_point fixed_now();

// An environment over `dir` with its own file counter, the fixed clock,
// EPOCH at 0 and the given sync setting.
WalEnv make_env(const std::filesystem::path& dir, bool fs_sync, const LogCapture& log);

types::WalEntity commit_entity(uint64_t txid);
types::WalEntity rollback_entity(uint32_t subterm);
types::WalEntity input_entity(uint64_t tx, std::string schema = "public", std::string table = "t");

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);
// Bytes from hex text; blanks are ignored.
std::string hex(std::string_view text);

// The plan a FailingFile follows. Steps count the mutating calls (write_at,
// sync_data, sync_all, truncate) made while the plan is armed. At step
// `stop_at` the call fails (a torn write first writes half of its bytes);
// every later call fails too, as after a process crash, unless `crash` is
// off (then only that one call fails).
struct FaultPlan {
  bool armed = false;
  bool crash = true;
  int stop_at = -1;
  bool tear = false;
  int steps = 0;
  bool stopped = false;
  // Writes made since the last successful sync, for a machine crash replay.
  struct Write {
    std::filesystem::path path;
    uint64_t offset;
    std::string bytes;
  };
  std::vector<Write> pending;
  std::mutex mu;
};

// An opener whose files follow `plan` and write through to the real file.
FileOpener failing_opener(std::shared_ptr<FaultPlan> plan);

}  // namespace qz::rmc::test
