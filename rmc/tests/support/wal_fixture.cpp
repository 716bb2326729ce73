/*
 * Supplies the log store tests with folders, captured log text, fixed settings, sample records and
 * a file double that injects failures. The double wraps a real file and asks a shared FaultPlan
 * before each mutating call whether to go on. Every file from one opener uses the same plan, so
 * steps and pending writes are counted across them, under the plan's mutex. A test arms the plan,
 * runs store operations and then reads the counters or the pending writes from it.
 */
#include "support/wal_fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <random>

#include <spdlog/sinks/ostream_sink.h>

namespace qz::rmc::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("qz_wal_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // With an error code the removal reports failure there instead of throwing, which a destructor
  // must not do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

LogCapture::LogCapture() : out_(std::make_shared<std::ostringstream>()) {
  // The sink holds only a reference to the stream. `out_` is declared before `logger_`, so it is
  // destroyed after this object's hold on the logger.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out_);
  sink->set_pattern("%l %v");
  logger_ = std::make_shared<spdlog::logger>("wal_test", sink);
  logger_->set_level(spdlog::level::debug);
}

std::vector<std::string> LogCapture::lines() const {
  logger_->flush();
  std::vector<std::string> out;
  std::istringstream in(out_->str());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool LogCapture::contains(const std::string& part) const {
  for (const auto& l : lines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

void LogCapture::clear() { out_->str(""); }

std::chrono::system_clock::time_point fixed_now() {
  using namespace std::chrono;
  return sys_days{year(2024) / 3 / 10} + hours(12);
}

WalEnv make_env(const fs::path& dir, bool fs_sync, const LogCapture& log) {
  WalEnv env;
  env.cfg = std::make_shared<WalConfig>(
      WalSettings{.uuid = "n1", .cluster = "c1", .fs_dir = dir.string(), .fs_sync = fs_sync});
  env.log = log.logger();
  env.numbers = std::make_shared<WalFileNumbers>();
  env.epoch_sec = 0;
  env.now = fixed_now;
  return env;
}

types::WalEntity commit_entity(uint64_t txid) { return types::WalEntity{types::DbCommitEntity{.txid = txid, .commit = 1}}; }

types::WalEntity rollback_entity(uint32_t subterm) { return types::WalEntity{subterm}; }

types::WalEntity input_entity(uint64_t tx, std::string schema, std::string table) {
  types::DbInputEntity e;
  e.tx = tx;
  e.table = types::TableRef{};
  e.table->schema = std::move(schema);
  e.table->table = std::move(table);
  e.action = 1;
  return types::WalEntity{std::move(e)};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Pairs digits across whatever separates them: "03 E9" gives the bytes 3 and 14 * 16 + 9 = 233.
// Any character that is not a hex digit is skipped, and an odd last digit yields no byte.
std::string hex(std::string_view text) {
  std::string out;
  int hi = -1;
  for (char c : text) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

namespace {

class FailingFile final : public FileIo {
 public:
  FailingFile(std::unique_ptr<FileIo> inner, fs::path path, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), path_(std::move(path)), plan_(std::move(plan)) {}

  // Reads and size queries bypass the plan: they count as no step and still work after a simulated
  // crash.
  Result<size_t> read_at(uint64_t offset, char* buf, size_t n) override { return inner_->read_at(offset, buf, n); }
  Result<uint64_t> size() override { return inner_->size(); }

  Result<void> write_at(uint64_t offset, std::string_view bytes) override {
    // Held across the step and the real write, so `pending` lists writes in the order they reached
    // the file.
    std::lock_guard lk(plan_->mu);
    if (auto stop = step()) {
      // Only the failing step itself can tear; calls refused after it write nothing. A 9-byte
      // write leaves its first 4 bytes, which are also recorded as pending.
      if (*stop && plan_->tear) {
        std::string_view half = bytes.substr(0, bytes.size() / 2);
        (void)inner_->write_at(offset, half);
        plan_->pending.push_back({path_, offset, std::string(half)});
      }
      return fail("injected failure");
    }
    // Recorded whether or not the plan is armed, so writes from before arming stay in the list
    // until a sync succeeds.
    plan_->pending.push_back({path_, offset, std::string(bytes)});
    return inner_->write_at(offset, bytes);
  }
  Result<void> sync_data() override { return sync([&] { return inner_->sync_data(); }); }
  Result<void> sync_all() override { return sync([&] { return inner_->sync_all(); }); }
  Result<void> truncate(uint64_t size) override {
    std::lock_guard lk(plan_->mu);
    if (step()) return fail("injected failure");
    return inner_->truncate(size);
  }

 private:
  // None: go on. True: this is the failing step. False: failed earlier.
  std::optional<bool> step() {
    // Calls made before arming do not count, so a test can prepare a file first and number the
    // steps from 0 afterwards.
    if (!plan_->armed) return std::nullopt;
    if (plan_->stopped && plan_->crash) return false;
    // Compares before counting: with `stop_at` 3 the fourth armed call fails. With `crash` off the
    // counter then moves past 3, so later calls succeed. A `stop_at` of -1 never matches but still
    // counts, which lets a clean run measure its steps.
    if (plan_->steps++ == plan_->stop_at) {
      plan_->stopped = true;
      return true;
    }
    return std::nullopt;
  }
  template <class F>
  Result<void> sync(F f) {
    std::lock_guard lk(plan_->mu);
    if (step()) return fail("injected failure");
    auto r = f();
    // A failed sync, injected or real, keeps the list, since those writes may still be lost in a
    // machine crash.
    if (r) plan_->pending.clear();
    return r;
  }

  std::unique_ptr<FileIo> inner_;
  fs::path path_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace

FileOpener failing_opener(std::shared_ptr<FaultPlan> plan) {
  // The lambda shares ownership of the plan, so it lives as long as the opener or any file made by
  // it. Opening is not a step; a real open error is passed on unchanged.
  return [plan](const fs::path& path, OpenMode mode) -> Result<std::unique_ptr<FileIo>> {
    auto inner = open_posix_file(path, mode);
    if (!inner) return std::unexpected(inner.error());
    return std::unique_ptr<FileIo>(new FailingFile(std::move(*inner), path, plan));
  };
}

}  // namespace qz::rmc::test
