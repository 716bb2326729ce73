#pragma once
// The log store as the state machine uses it: the node's load progress
// (LoadState), the start-up load of every recent log file (load_wals), and
// awaitable forms of the blocking store operations of wal/wal.hpp.
//
// File I/O choice: every store operation is a blocking POSIX call sequence
// (pread/pwrite/fdatasync) guarded by std::mutex / std::shared_mutex inside
// WalFile, and no lock is held across a co_await. Writes (appends and state
// changes) run on the calling coroutine's thread: it writes its bytes into
// the page cache under the file's I/O mutex (a short, plain synchronous
// section), notes the write and awaits its flush. One flusher per file, a
// task on WalIo's flush threads, makes one fdatasync for everything written
// and resumes the covered writers with one hand-over per executor. What may
// wait long runs on WalIo's pool instead: an append that must first let the
// earlier appends be flushed, file creation and loading, and reads. An
// operation that has started runs to its end even when its caller goes
// away: a write is never cut off half-way.
//
// What the state machine's shared handle holds for the store (one shared
// copy per node, created before load_wals):
//   - WalEnv: the WalConfig (replaced by configure with the new fs_*
//     settings), the logger, the per-date file counter, EPOCH;
//   - WalFiles `wal_files` (the open files by term) and one WalIo;
//   - the atomics `max_term`, `completed_term` (u64), `subterm_counter`
//     (u32) and `load_state` (u8, a LoadState).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/thread_name.hpp"
#include "wal/wal.hpp"

namespace qz::rmc {

// How far the node has loaded its data; stored as one byte and only raised.
enum class LoadState : uint8_t {
  LoadingWal = 0,
  WalFilesLoaded = 1,
  HistoryLoading = 2,
  HistoryLoadError = 3,
  HistoryLoaded = 4,
  DataLoading = 5,
  DataLoaded = 6,
  DataLoadError = 7,
};
// 0 to 7 map to themselves, any other byte reads as LoadingWal.
LoadState load_state_from_u8(uint8_t b);
// "LoadingWal", "WalFilesLoaded", ...
std::string_view fmt_load_state(LoadState s);

// Raises `cell` to `next` with one compare-and-swap (no retry when another
// task changed it meanwhile); does nothing, and logs nothing, when the value
// is already at or above `next`. Logs "[{prefix}] state {} -> {} by {caller}"
// at debug level.
void set_load_state(std::atomic<uint8_t>& cell, LoadState next, std::string_view prefix, std::string_view caller,
                    spdlog::logger& log);

// The open file of a term, or null.
inline std::shared_ptr<WalFile> get_wal(const WalFiles& files, uint64_t term) { return files.get(term); }

// A term found in a loaded file, for the node's term history.
struct TermLoaded {
  uint64_t term = 0;
  std::string leader{};  // the leader id text of the file's header
  std::chrono::steady_clock::time_point start{};
};

struct LoadWalsArgs {
  WalEnv env{};
  // The folder's lock, taken before anything in the folder is read or
  // changed and held by its owner afterwards; none: the caller vouches that
  // no other store uses the folder.
  WalDirLock* dir_lock = nullptr;
  WalFiles* files = nullptr;
  std::atomic<uint64_t>* max_term = nullptr;
  std::atomic<uint64_t>* completed_term = nullptr;
  std::atomic<uint32_t>* subterm_counter = nullptr;
  std::atomic<uint8_t>* load_state = nullptr;  // none: the caller moves the load state itself
  std::string log_prefix{};  // for the load-state line
  // Called once per loaded file; the handle adds a term record when it has
  // none for the term.
  std::function<void(const TermLoaded&)> add_term{};
  // Called with the highest loaded term, only when a file was loaded.
  std::function<void(uint64_t)> advance_subterm_counters{};
  // Called once at the end with the start term (0 when nothing was loaded).
  std::function<void(uint64_t)> build_data_version{};
};

// Finds the log folder (creating it when missing), takes its lock, removes
// the hidden temporary files a crash during a file's creation left behind,
// opens every log file in (date, number) order and enters into `files` those
// dated within `fs_cache_days` of today (UTC) and, whatever their age, those
// of the running term (the vote file's term, or the highest term of a file
// when that is higher), of every term not complete, and of every term above
// the lowest of these; stores the counters and moves the load state to
// WalFilesLoaded. A term lasts until a leader is lost, a file fills or the
// sub-term limit is reached, so the running term's file may be days old: a
// leader that left it out would start its sub-term counter again and hand
// out keys it already gave, and its data version would lack the term. A
// folder locked elsewhere, or any file that fails to load (whatever its
// age), fails the whole start; with the lock refused nothing in the folder
// is read or changed.
//
// A term is complete when the file holds every sub-term from 1 to its last
// one, all finished (the restored least completed mark reaches the file's
// last sub-term). Over the loaded terms in ascending order, `completed_term`
// becomes the last term of the run of complete terms from the lowest one
// (0 when the lowest is not complete), and the start term handed to
// `build_data_version` is the lowest term that is not complete, or the
// highest term when all are: a term with a hole or an open sub-term stays in
// the data version, whatever terms follow it. Keeps WAL-5 and WAL-6
// (docs/design/wal-store.md).
Result<void> load_wals(const LoadWalsArgs& args);

// The folder that `fs_dir` names: a relative setting is taken relative to
// the current directory. Error: the canonicalisation failure text.
Result<std::filesystem::path> resolve_wal_dir(const std::string& fs_dir);

// Creates the log folder, one level deep, when an absolute `dir` does not
// exist. Error: "Failed to create directory {}, error: {}".
Result<void> create_wal_dir(const std::filesystem::path& dir);

namespace wal_io_detail {

// The resumptions a flusher collects while it reports one flush, posted
// once per executor when the report is over (wal_api.cpp).
class Resumptions {
 public:
  using Resume = std::move_only_function<void()>;
  // The collection of the calling thread, none outside a flusher's report.
  static Resumptions* current();
  void add(const boost::asio::any_io_executor& ex, Resume r);
  void post_all();
  // Makes this the calling thread's collection until the scope ends.
  struct Scope {
    explicit Scope(Resumptions& r);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Resumptions* prev;
  };

 private:
  std::vector<std::pair<boost::asio::any_io_executor, std::vector<Resume>>> by_executor_;
};

}  // namespace wal_io_detail

// The store's I/O threads: a pool for what may wait long, and a few flush
// threads that run the files' flushers. Its destructor waits for the
// running operations; destroy it before the executors its callers resume on.
class WalIo {
 public:
  explicit WalIo(size_t threads = 4, size_t flushers = 2) : pool_(threads), flush_(flushers) {
    name_pool_threads(pool_, threads, "qz-store");
    name_pool_threads(flush_, flushers, "qz-flush");
  }
  ~WalIo() {
    pool_.join();
    flush_.join();
  }
  WalIo(const WalIo&) = delete;
  WalIo& operator=(const WalIo&) = delete;

  // Runs `f` on an I/O thread; the caller resumes on its own executor.
  // `f` runs to its end even when the awaiting coroutine is gone.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    using R = std::invoke_result_t<F&>;
    return run_then<R>([f = std::move(f)](auto done) mutable { done(f()); });
  }

  // Runs `f` on an I/O thread, handing it the completion to call exactly
  // once, from whichever thread ends the operation (a write's ends with the
  // flush that covers it, on the thread that flushed); the caller resumes
  // on its own executor.
  template <class R, class F>
  boost::asio::awaitable<R> run_then(F f) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        [this](auto handler, F fn) {
          auto done = completion<R>(std::move(handler));
          boost::asio::post(pool_, [done = std::move(done), fn = std::move(fn)]() mutable { fn(std::move(done)); });
        },
        boost::asio::use_awaitable, std::move(f));
  }

  // Runs `f(done, hand)` on the calling thread, for a write of `file` that
  // must not block it (the WriteHandOff forms of wal.hpp): what would wait
  // goes on on the pool, the flush is the file's flusher's. The caller
  // resumes on its own executor once `done` was called.
  template <class R, class F>
  boost::asio::awaitable<R> write(std::shared_ptr<WalFile> file, F f) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(R)>(
        [this](auto handler, std::shared_ptr<WalFile> file, F fn) {
          auto done = completion<R>(std::move(handler));
          fn(std::move(done), hand_off(std::move(file)));
        },
        boost::asio::use_awaitable, std::move(file), std::move(f));
  }

 private:
  // The completion of an operation: resumes the awaiting coroutine on its
  // executor, collected with the others of a flush when a flusher reports.
  template <class R, class Handler>
  static auto completion(Handler handler) {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    return [handler = std::move(handler), work = std::move(work)](R r) mutable {
      auto ex = work.get_executor();
      auto resume = [handler = std::move(handler), r = std::move(r), work = std::move(work)]() mutable {
        std::move(handler)(std::move(r));
      };
      if (auto* batch = wal_io_detail::Resumptions::current()) batch->add(ex, std::move(resume));
      else boost::asio::post(ex, std::move(resume));
    };
  }
  WriteHandOff hand_off(std::shared_ptr<WalFile> file);

  boost::asio::thread_pool pool_;
  boost::asio::thread_pool flush_;
};

// The store's per-node records that the state machine's handle holds
// (SmHandle::store): the environment every file operation uses and the I/O
// threads that run them. Destroy it on a thread that is not one of its own.
struct WalStore {
  // An append that must wait for the earlier appends of its file to be
  // flushed (one that starts a page, or one past a full group) waits on one
  // of these threads, and reads of records run here: enough of them that a
  // busy node's transactions never queue behind such a wait.
  explicit WalStore(WalEnv e, size_t threads = 32) : env(std::move(e)), io(threads) {}
  // Declared first, so released last: after the I/O threads have finished
  // the operations in flight.
  WalDirLock dir_lock;
  WalEnv env;
  WalIo io;
};

boost::asio::awaitable<Result<std::shared_ptr<WalFile>>> async_create_wal_file(WalIo& io, WalEnv env,
                                                                               std::string leader, uint64_t term,
                                                                               std::string caller);
// load_wal_file on the store's threads (a closed term's file opened again).
boost::asio::awaitable<Result<std::shared_ptr<WalFile>>> async_load_wal_file(WalIo& io, WalEnv env,
                                                                             std::filesystem::path path);
boost::asio::awaitable<Result<bool>> async_insert_with_state(WalIo& io, std::shared_ptr<WalFile> file,
                                                             InsertArgs args);
boost::asio::awaitable<Result<void>> async_set_subterm_state(WalIo& io, std::shared_ptr<WalFile> file,
                                                             uint32_t subterm, types::SubtermState state);
boost::asio::awaitable<Result<WalRecord>> async_read_wal_record(WalIo& io, std::shared_ptr<WalFile> file,
                                                                uint32_t subterm, uint32_t version);
boost::asio::awaitable<Result<std::vector<VersionedRecord>>> async_read_subterm_records(
    WalIo& io, std::shared_ptr<WalFile> file, uint32_t subterm);
// The targets named in `args` must outlive the call.
// Pass named values, not braced temporaries, to these calls inside a
// coroutine: g++ 12 destroys such temporaries twice across a co_await.
boost::asio::awaitable<Result<void>> async_load_wals(WalIo& io, LoadWalsArgs args);

}  // namespace qz::rmc
