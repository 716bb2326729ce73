#include "wal/wal_api.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <tuple>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "wal/vote_file.hpp"

namespace qz::rmc {

namespace fs = std::filesystem;

namespace wal_io_detail {

namespace {
thread_local Resumptions* t_current = nullptr;
}  // namespace

Resumptions* Resumptions::current() { return t_current; }

void Resumptions::add(const boost::asio::any_io_executor& ex, Resume r) {
  for (auto& [e, list] : by_executor_) {
    if (e == ex) {
      list.push_back(std::move(r));
      return;
    }
  }
  by_executor_.emplace_back(ex, std::vector<Resume>{}).second.push_back(std::move(r));
}

void Resumptions::post_all() {
  for (auto& [ex, list] : by_executor_) {
    boost::asio::post(ex, [list = std::move(list)]() mutable {
      for (auto& r : list) r();
    });
  }
  by_executor_.clear();
}

Resumptions::Scope::Scope(Resumptions& r) : prev(t_current) { t_current = &r; }
Resumptions::Scope::~Scope() { t_current = prev; }

}  // namespace wal_io_detail

// The file's flusher runs on the flush threads; an append that must wait
// for a flush goes on on the pool. Both hold the file until they are done.
WriteHandOff WalIo::hand_off(std::shared_ptr<WalFile> file) {
  return WriteHandOff{
      .to_pool =
          [this, file](std::move_only_function<void()> work) {
            boost::asio::post(pool_, [file, work = std::move(work)]() mutable { work(); });
          },
      .to_flusher =
          [this, file] {
            boost::asio::post(flush_, [file] {
              wal_io_detail::Resumptions batch;
              wal_io_detail::Resumptions::Scope scope(batch);
              flush_written(*file, [&batch] { batch.post_all(); });
              batch.post_all();
            });
          },
  };
}

LoadState load_state_from_u8(uint8_t b) { return b <= 7 ? static_cast<LoadState>(b) : LoadState::LoadingWal; }

std::string_view fmt_load_state(LoadState s) {
  static constexpr std::array<std::string_view, 8> kNames{"LoadingWal",    "WalFilesLoaded", "HistoryLoading",
                                                          "HistoryLoadError", "HistoryLoaded", "DataLoading",
                                                          "DataLoaded",    "DataLoadError"};
  return kNames[static_cast<uint8_t>(s)];
}

void set_load_state(std::atomic<uint8_t>& cell, LoadState next, std::string_view prefix, std::string_view caller,
                    spdlog::logger& log) {
  uint8_t cur = cell.load();
  uint8_t want = static_cast<uint8_t>(next);
  if (cur >= want) return;
  log.debug("[{}] state {} -> {} by {}", prefix, fmt_load_state(load_state_from_u8(cur)), fmt_load_state(next), caller);
  cell.compare_exchange_strong(cur, want);
}

Result<fs::path> resolve_wal_dir(const std::string& fs_dir) {
  fs::path p(fs_dir);
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec)
      return fail(fmt::format("Failed to canonicalize path to WAL-files {}, current directory: Err({}), error: {}",
                              fs_dir, ec.message(), ec.message()));
    p = cwd / p;
  }
  return p.lexically_normal();
}

Result<void> create_wal_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.is_relative() || fs::exists(dir, ec)) return {};
  fs::create_directory(dir, ec);
  if (ec) return fail(fmt::format("Failed to create directory {}, error: {}", dir.string(), ec.message()));
  // The new entry is flushed in its parent: a machine crash right after a
  // node's first start would otherwise lose the folder, and the vote file
  // written into it with it.
  const fs::path parent = dir.parent_path().empty() ? fs::path("/") : dir.parent_path();
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  const std::string why = synced ? std::string() : std::strerror(errno);
  if (fd >= 0) ::close(fd);
  if (!synced)
    return fail(fmt::format("Failed to create directory {}, error: flushing {}: {}", dir.string(), parent.string(), why));
  return {};
}

namespace {

struct Candidate {
  std::chrono::year_month_day day;
  uint32_t index = 0;
  std::string name;
  fs::path path;
  bool old = false;  // dated before the cut-off
};

// A term is complete at this node when its file holds every sub-term from
// 1 to its last one, all finished: the restored least completed mark stops
// below a hole and below an open sub-term.
bool is_complete(const WalFile& file) {
  return file.least_completed_subterm.load() == page_last_subterm(file).value_or(0);
}

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The load's steps, in order: take the folder (1), list its log files (2),
// open every one of them (3), find the lowest term still needed (4), keep
// the needed files and close the others (5), find the completed and the
// start term (6), store the counters (7).
namespace {

spdlog::logger& logger_of(const WalEnv& env) { return env.log ? *env.log : *spdlog::default_logger(); }

// 1. The log folder, created when missing, its lock held. Nothing in the
// folder is read or changed before its lock is held: the holder may be
// appending to its files or creating one right now.
Result<fs::path> take_folder(const LoadWalsArgs& a, const WalSettings& cfg) {
  auto dir = resolve_wal_dir(cfg.fs_dir);
  if (!dir) return std::unexpected(dir.error());
  if (auto c = create_wal_dir(*dir); !c) return std::unexpected(c.error());
  if (a.dir_lock) {
    if (auto l = a.dir_lock->acquire(*dir); !l) {
      logger_of(a.env).error("{}", l.error().text);
      return std::unexpected(l.error());
    }
  }
  return *dir;
}

// 2. The folder's log files in (date, number) order, each marked when dated
// before the cut-off; every well-formed name raises the per-date counter.
// The hidden temporary files of an interrupted creation are removed.
Result<std::vector<Candidate>> list_files(const WalEnv& env, const fs::path& dir,
                                          std::chrono::year_month_day cutoff, uint64_t tick) {
  auto& log = logger_of(env);
  log.debug("Searching for existing WAL-files in {}...", dir.string());
  std::error_code ec;
  std::vector<Candidate> found;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log.error("Unable to list WAL-files folder {}, error: {}", dir.string(), ec.message());
    return fail(fmt::format("Unable to list WAL-files: {}", ec.message()));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      log.error("Unable to list WAL-files folder {}, error: {}", dir.string(), ec.message());
      return fail(fmt::format("Unable to list WAL-files: {}", ec.message()));
    }
    const fs::path path = it->path();
    auto st = it->symlink_status(ec);
    if (ec) {
      auto msg = fmt::format("Couldn't get file type for {}", path.string());
      log.error("{}", msg);
      return fail(msg);
    }
    if (!fs::is_regular_file(st)) continue;
    std::string name = path.filename().string();
    if (is_temp_wal_file_name(name)) {
      // A file whose creation a crash cut short: it was never published
      // under its name, so it holds nothing acknowledged.
      std::error_code rm;
      fs::remove(path, rm);
      if (rm)
        log.warn("Unable to remove the unfinished WAL-file {}, error: {}", path.string(), rm.message());
      else
        log.warn("Removed the unfinished WAL-file {} left by an interrupted creation", path.string());
      continue;
    }
    if (!name.starts_with("qz_") || !name.ends_with(".wal")) continue;
    auto day = parse_name_date(name);
    if (!day) {
      log.warn("Failed to load WAL-file {} {}", path.string(), day.error().text);
      continue;
    }
    // Every well-formed name counts for the numbering, whatever its age.
    auto full = parse_wal_file_name(name);
    if (full) env.numbers->note(full->date8, full->index, tick);
    found.push_back(Candidate{
        .day = *day, .index = full ? full->index : 0u, .name = name, .path = path, .old = *day < cutoff});
  }
  std::sort(found.begin(), found.end(), [](const Candidate& x, const Candidate& y) {
    return std::tie(x.day, x.index, x.name) < std::tie(y.day, y.index, y.name);
  });
  return found;
}

// 3. Every file opened, whatever its age: the age alone does not say
// whether the node still needs it (see load_wals' comment).
Result<std::vector<std::shared_ptr<WalFile>>> open_files(const WalEnv& env, const std::vector<Candidate>& found) {
  auto& log = logger_of(env);
  std::vector<std::shared_ptr<WalFile>> opened(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const Candidate& c = found[i];
    log.debug("Opening {}...", c.path.string());
    auto file = load_wal_file(env, c.path);
    if (!file) {
      log.error("Failed to load WAL-file {}", c.path.string());
      return fail(fmt::format("Failed to load WAL-file {}, error: {}", c.path.string(), file.error().text));
    }
    opened[i] = std::move(*file);
  }
  return opened;
}

// 4. The lowest term the node still needs: the running term (the vote
// file's, or the highest term of a file when that is higher or there is no
// vote file) and every term not complete.
uint64_t needed_from(const fs::path& dir, const std::vector<std::shared_ptr<WalFile>>& opened) {
  uint64_t running = 0;
  if (auto vote = read_vote_file(dir); vote && *vote) running = (**vote).term;
  for (const auto& f : opened) running = std::max(running, f->term());
  uint64_t from = running;
  for (const auto& f : opened)
    if (!is_complete(*f)) from = std::min(from, f->term());
  return from;
}

struct Kept {
  uint64_t highest = 0;        // the highest term kept
  uint32_t last_subterm = 0;   // its last sub-term
};

// 5. Files past the cut-off are kept from `from` on, every younger one
// anyway; below it the cut-off holds and the file is closed. Each kept
// file's term is reported.
Kept keep_files(const LoadWalsArgs& a, const std::vector<Candidate>& found,
                std::vector<std::shared_ptr<WalFile>>& opened, uint64_t from, uint64_t tick) {
  auto& log = logger_of(a.env);
  Kept kept;
  for (size_t i = 0; i < found.size(); ++i) {
    auto& file = opened[i];
    const uint64_t t = file->term();
    if (found[i].old && t < from) {
      // Complete here (every term below `from` is): closed, with what it
      // holds remembered, so that neither a catch-up nor an apply takes its
      // records in again (WalFiles::put_closed).
      a.files->put_closed(t, ClosedTerm{.path = found[i].path, .last = highest_subterm(*file)});
      file.reset();
      continue;
    }
    if (found[i].old)
      log.info("Keeping WAL-file {} of term {}, older than the cut-off: still needed", found[i].name, t);
    if (t > kept.highest) {
      kept.highest = t;
      kept.last_subterm = page_last_subterm(*file).value_or(1);
    }
    if (a.add_term) {
      const uint64_t created = file->prefix().time;
      auto steady = std::chrono::steady_clock::now();
      auto start = created > tick ? steady : steady - std::chrono::seconds((tick - created) * 4096);
      a.add_term(TermLoaded{.term = t, .leader = file->prefix().leader, .start = start});
    }
    a.files->put(std::move(file));
  }
  return kept;
}

// 6. The completed term and the start term, over the terms as kept (a later
// file of a term replaced an earlier one), in ascending order. The restored
// least completed mark stops below a hole and below an open sub-term, so it
// reaches the file's last sub-term only when the term is complete.
std::pair<uint64_t, uint64_t> completed_and_start(const WalFiles& files) {
  uint64_t completed = 0, start_term = 0;
  bool run = true;
  for (const auto& [t, file] : files.snapshot()) {
    const bool complete = is_complete(*file);
    if (complete && run) completed = t;
    if (!complete && run) start_term = t;
    run = run && complete;
  }
  if (run) start_term = completed;
  return {completed, start_term};
}

}  // namespace

Result<void> load_wals(const LoadWalsArgs& a) {
  const WalEnv& env = a.env;
  auto& log = logger_of(env);
  const WalSettings cfg = env.cfg->get();
  auto dir = take_folder(a, cfg);  // 1
  if (!dir) return std::unexpected(dir.error());

  const auto now = env.now();
  const uint64_t tick = epoch_tick(unix_seconds(now), env.epoch_sec);
  // Names and the cut-off are both UTC dates.
  const std::chrono::sys_days today{utc_day(now)};
  const std::chrono::year_month_day cutoff{today - std::chrono::days(cfg.fs_cache_days)};
  auto found = list_files(env, *dir, cutoff, tick);  // 2
  if (!found) return std::unexpected(found.error());
  auto opened = open_files(env, *found);  // 3
  if (!opened) return std::unexpected(opened.error());
  const uint64_t from = needed_from(*dir, *opened);  // 4
  const Kept kept = keep_files(a, *found, *opened, from, tick);  // 5
  const auto [completed, start_term] = completed_and_start(*a.files);  // 6

  // 7. The counters.
  if (a.files->size() == 0) {
    log.info("No WAL-files found or they are too old");
  } else {
    log.info("{} WAL-files are successfully loaded", a.files->size());
    a.max_term->store(kept.highest);
    a.completed_term->store(completed);
    a.subterm_counter->store(kept.last_subterm + 1);
    log.debug("Max term set to: {}, max sub-term set to: {}", a.max_term->load(), a.subterm_counter->load());
    if (a.advance_subterm_counters) a.advance_subterm_counters(kept.highest);
  }
  if (a.build_data_version) a.build_data_version(start_term);
  if (a.load_state) set_load_state(*a.load_state, LoadState::WalFilesLoaded, a.log_prefix, "load_wals", log);
  return {};
}

boost::asio::awaitable<Result<std::shared_ptr<WalFile>>> async_create_wal_file(WalIo& io, WalEnv env,
                                                                               std::string leader, uint64_t term,
                                                                               std::string caller) {
  return io.run([env = std::move(env), leader = std::move(leader), term, caller = std::move(caller)] {
    return create_wal_file(env, leader, term, caller);
  });
}

boost::asio::awaitable<Result<std::shared_ptr<WalFile>>> async_load_wal_file(WalIo& io, WalEnv env,
                                                                             std::filesystem::path path) {
  return io.run([env = std::move(env), path = std::move(path)] { return load_wal_file(env, path); });
}

boost::asio::awaitable<Result<bool>> async_insert_with_state(WalIo& io, std::shared_ptr<WalFile> file,
                                                             InsertArgs args) {
  // The completion holds the file until the flush that covers the write
  // has reported.
  return io.write<Result<bool>>(file, [file, args = std::move(args)](auto done, const WriteHandOff& hand) mutable {
    WalFile& f = *file;
    insert_with_state(
        f, std::move(args),
        [file = std::move(file), done = std::move(done)](Result<bool> r) mutable { done(std::move(r)); }, hand);
  });
}

boost::asio::awaitable<Result<void>> async_set_subterm_state(WalIo& io, std::shared_ptr<WalFile> file,
                                                             uint32_t subterm, types::SubtermState state) {
  return io.write<Result<void>>(file, [file, subterm, state](auto done, const WriteHandOff& hand) mutable {
    WalFile& f = *file;
    set_subterm_state(
        f, subterm, state,
        [file = std::move(file), done = std::move(done)](Result<void> r) mutable { done(std::move(r)); }, hand);
  });
}

boost::asio::awaitable<Result<WalRecord>> async_read_wal_record(WalIo& io, std::shared_ptr<WalFile> file,
                                                                uint32_t subterm, uint32_t version) {
  return io.run([file = std::move(file), subterm, version] { return read_wal_record(*file, subterm, version); });
}

boost::asio::awaitable<Result<std::vector<VersionedRecord>>> async_read_subterm_records(
    WalIo& io, std::shared_ptr<WalFile> file, uint32_t subterm) {
  return io.run([file = std::move(file), subterm] { return read_subterm_records(*file, subterm); });
}

boost::asio::awaitable<Result<void>> async_load_wals(WalIo& io, LoadWalsArgs args) {
  return io.run([args = std::move(args)] { return load_wals(args); });
}

}  // namespace qz::rmc
