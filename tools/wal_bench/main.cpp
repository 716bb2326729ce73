// wal_bench [folder] [seconds per case]
//
// Appends records of about 200 bytes and 8 KiB to a fresh log file with
// fs_sync on and off and prints appends per second. For comparison it
// measures, in the same folder and run, the raw rate of "append the same
// number of bytes, then fdatasync" on a plain file: with fs_sync on, one
// append costs one fdatasync, so the log store should reach most of it.
// The folder defaults to a new folder in the current directory (so the
// figures are those of the disk the build lives on); it is removed at the end.
//
// Then it loads a file of 100,000 finished records of another origin (a
// party member's log once its changes were committed) and prints how long
// the load took, how many sub-terms it registered and how much the
// memory in use grew: a restart should hold what a node that
// ran from the beginning holds, not the whole file.
//
// Last, many coroutines on a small runtime write one file at once through
// the store's awaitable calls, as the state machine does (each an append
// followed by a state change of its sub-term), and it prints writes per
// second, the process's processor time and voluntary context switches per
// write: what the hand-overs between the runtime, the store's threads and
// the flush cost.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/null_sink.h>

#include "wal/wal_api.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace qz;
using namespace qz::rmc;

namespace {

types::WalEntity record_of(uint64_t tx, size_t payload) {
  types::DbInputEntity e;
  e.tx = tx;
  e.table = types::TableRef{};
  e.table->schema = "public";
  e.table->table = "bench";
  e.new_data[1] = types::VarType::make_text(std::string(payload, 'x'));
  return types::WalEntity{std::move(e)};
}

// Appends per second over `seconds` (at least 50 appends).
double bench_store(const fs::path& dir, size_t payload, bool sync, double seconds, size_t& record_size) {
  WalEnv env;
  env.cfg = std::make_shared<WalConfig>(WalSettings{.uuid = "bench", .cluster = "bench", .fs_dir = dir.string(),
                                                    .fs_sync = sync});
  env.log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  env.numbers = std::make_shared<WalFileNumbers>();
  auto f = create_wal_file(env, "bench", sync ? 1 : 2, "bench");
  if (!f) {
    std::fprintf(stderr, "create failed: %s\n", f.error().text.c_str());
    std::exit(1);
  }
  DataAtom probe;
  record_size = probe.encode(record_of(1, payload)).size();
  uint32_t n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds || n < 50) {
    ++n;
    auto r = insert_with_state(**f, {.entity = record_of(n, payload), .subterm = n, .version = 1});
    if (!r) {
      std::fprintf(stderr, "append failed: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return n / elapsed;
}

// Raw rate of appending `size` bytes and fdatasync-ing a plain file.
double bench_raw(const fs::path& dir, size_t size, double seconds) {
  fs::path p = dir / "raw.bin";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror("open");
    std::exit(1);
  }
  std::string buf(size, 'r');
  uint64_t off = 0;
  uint32_t n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds || n < 50) {
    if (::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(off)) != static_cast<ssize_t>(buf.size()) ||
        ::fdatasync(fd) != 0) {
      std::perror("raw write");
      std::exit(1);
    }
    off += size;
    ++n;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ::close(fd);
  fs::remove(p);
  return n / elapsed;
}

// The heap's bytes in use, in KiB: unlike the resident memory, not hidden
// by what the earlier cases freed.
long heap_kib() { return static_cast<long>(::mallinfo2().uordblks / 1024); }

// Writes `count` finished records of another origin (unsynced), then loads
// the file and prints the figures of the load.
void bench_load(const fs::path& parent, uint32_t count, size_t payload) {
  const fs::path dir = parent / "load";
  fs::create_directories(dir);
  WalEnv env;
  env.cfg = std::make_shared<WalConfig>(WalSettings{.uuid = "bench", .cluster = "bench", .fs_dir = dir.string(),
                                                    .fs_sync = false});
  env.log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  env.numbers = std::make_shared<WalFileNumbers>();
  // Written by a child process, so that the writer's memory is not what
  // the load reuses.
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (child == 0) {
    auto f = create_wal_file(env, "bench", 3, "bench");
    if (!f) {
      std::fprintf(stderr, "create failed: %s\n", f.error().text.c_str());
      std::_Exit(1);
    }
    for (uint32_t n = 1; n <= count; ++n) {
      auto e = record_of(n, payload);
      std::get<types::DbInputEntity>(e.value).origin = types::PeerUuid{0, 9};
      auto r = insert_with_state(**f, {.entity = std::move(e), .subterm = n, .version = 1,
                                       .state = types::SubtermState::PartyCommited});
      if (!r) {
        std::fprintf(stderr, "append failed: %s\n", r.error().text.c_str());
        std::_Exit(1);
      }
    }
    std::_Exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the writer failed\n");
    std::exit(1);
  }
  fs::path path;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".wal") path = entry.path();
  const long before = heap_kib();
  const auto start = Clock::now();
  auto loaded = load_wal_file(env, path);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().text.c_str());
    std::exit(1);
  }
  std::printf("load of %u finished records of %zu B: %.0f ms, %zu sub-terms registered, heap +%ld KiB\n",
              count, payload + 40, ms, (*loaded)->registered_subterms().size(), heap_kib() - before);
}

struct Usage {
  double cpu_s = 0;
  long voluntary = 0;
};

Usage usage_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return Usage{.cpu_s = secs(ru.ru_utime) + secs(ru.ru_stime), .voluntary = ru.ru_nvcsw};
}

// `writers` coroutines on a runtime of `threads` threads, each appending a
// record and then changing its sub-term's state, for `seconds`.
void bench_concurrent(const fs::path& dir, size_t writers, size_t threads, double seconds) {
  namespace asio = boost::asio;
  WalEnv env;
  env.cfg = std::make_shared<WalConfig>(WalSettings{.uuid = "bench", .cluster = "bench", .fs_dir = dir.string(),
                                                    .fs_sync = true});
  env.log = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  env.numbers = std::make_shared<WalFileNumbers>();
  auto created = create_wal_file(env, "bench", 100 + writers, "bench");
  if (!created) {
    std::fprintf(stderr, "create failed: %s\n", created.error().text.c_str());
    std::exit(1);
  }
  std::shared_ptr<WalFile> file = *created;
  asio::io_context rt;
  std::atomic<uint32_t> next{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<bool> failed{false};
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  {
    WalStore store(env);
    const Usage u0 = usage_now();
    const auto start = Clock::now();
    for (size_t w = 0; w < writers; ++w) {
      asio::co_spawn(
          rt,
          [&]() -> asio::awaitable<void> {
            while (Clock::now() < until && !failed) {
              const uint32_t s = ++next;
              InsertArgs args{.entity = record_of(s, 160), .subterm = s, .version = 1};
              auto r = co_await async_insert_with_state(store.io, file, std::move(args));
              auto st = r ? co_await async_set_subterm_state(store.io, file, s, types::SubtermState::PartyCommited)
                          : Result<void>(std::unexpected(r.error()));
              if (!st) {
                std::fprintf(stderr, "write failed: %s\n", st.error().text.c_str());
                failed = true;
              }
              writes += 2;
            }
          },
          asio::detached);
    }
    std::vector<std::thread> pool;
    for (size_t t = 0; t < threads; ++t) pool.emplace_back([&] { rt.run(); });
    for (auto& t : pool) t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage u1 = usage_now();
    const double n = static_cast<double>(writes.load());
    std::printf("%-8zu %8zu %14.0f %14.1f %14.2f\n", writers, threads, n / wall, (u1.cpu_s - u0.cpu_s) * 1e6 / n,
                (u1.voluntary - u0.voluntary) / n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) / "wal_bench.tmp" : fs::current_path() / "wal_bench.tmp";
  double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::printf("folder: %s, %.1f s per case\n", dir.c_str(), seconds);
  std::printf("%-10s %12s %16s %16s %16s %8s\n", "payload", "record B", "sync app/s", "no-sync app/s",
              "raw fdatasync/s", "ratio");
  for (size_t payload : {200u - 40u, 8192u - 40u}) {
    size_t record = 0;
    // The raw rate is taken before and after the store runs and averaged,
    // so that a change in the disk's load during the run hits both sides.
    double raw = bench_raw(dir, payload + 40, seconds / 2);
    double on = bench_store(dir, payload, true, seconds, record);
    double off = bench_store(dir, payload, false, seconds, record);
    raw = (raw + bench_raw(dir, payload + 40, seconds / 2)) / 2;
    std::printf("%-10zu %12zu %16.0f %16.0f %16.0f %8.2f\n", payload, record, on, off, raw, on / raw);
  }
  bench_load(dir, 100'000, 200u - 40u);
  std::printf("\nconcurrent writers through the awaitable calls (append + state change, 205 B records)\n");
  std::printf("%-8s %8s %14s %14s %14s\n", "writers", "threads", "writes/s", "CPU us/write", "vol.sw/write");
  for (size_t writers : {1u, 8u, 32u}) bench_concurrent(dir, writers, 4, seconds);
  fs::remove_all(dir);
  return 0;
}
