#pragma once
// Transaction log store: the per-term log files, their page index, writing,
// reading and loading at start-up.
//
// ---------------------------------------------------------------- format
// A node keeps every checked-in transaction record in append-only files in
// `fs_dir`, one file per term, named qz_<yyyyMMdd>_<N>.wal (UTC date of the
// creation, N counted from 1 per date). A file is a sequence of atoms, each
// with a 9-byte header (magic, big-endian u32 length including the header,
// version byte 1); every integer is big-endian:
//
//   0        "@wal" header: first/last sub-term (u32), first/last tx (u64),
//            then the protobuf WalPrefix (description, node, cluster, leader,
//            term, creation tick). Length 33 + P.
//   33 + P   first "@adr" page atom (21045 bytes): prev and next page
//            offsets, count, sub-term and tx ranges, 1000 slots of 21 bytes
//            (tx, sub-term, version, record offset, SubtermState).
//   ...      "@dat" record atoms (type byte 1 commit, 2 rollback, 3 row
//            change; reserved byte; u32 prefix size 0; payload), and a new
//            page atom each time the last page holds 1000 items; pages form a
//            doubly linked chain in file order.
//
// Records are found only through page items. Besides appending at the end,
// only these bytes are ever rewritten in place: the first 33 bytes of the
// header, a page's 28 counter bytes, its items and its next link.
//
// ------------------------------------------------------ write order
// One append (under the file's I/O mutex) writes, in this order:
//   1. the record atom at the logical end (behind it, when the last page is
//      full or missing, a new page atom comes first, already holding the
//      new item);
//   2. the page's counters and the new item in place, or, for a new page,
//      the previous page's next link;
//   3. the header's 33 bytes, when one of its counters changed;
//   4. with `fs_sync`, an fdatasync that covers it (group commit, below).
// Only then does the append report success and become visible in memory.
// A new file is written whole under a hidden temporary name, fsynced, and
// published with link(2) (never replacing an existing file), and the folder
// is fsynced; with `fs_sync` off nothing is synced.
//
// Group commit. Appends and state changes of one file write under io_mu_,
// one after the other, but wait for their flush without it: a writer that
// finds no flush running starts one for everything written so far and goes
// on flushing until no write is left unflushed; the others leave their
// change to it and learn its outcome from the flush that covers it (the
// waiting forms block their thread until then). A writer that must not
// block (a thread of the async runtime, the WriteHandOff forms) never
// flushes: it leaves the flush to the file's flusher, asked for once when
// none runs or is due, which flushes until nothing written is left
// unflushed; an append of such a writer that would have to wait (below)
// goes on on a thread that may. So concurrent writers share one fdatasync, no thread sleeps only to wait for another's flush,
// and what a flush acknowledges is always a prefix of the write order. Two
// bounds keep what a machine crash can leave behind loadable and
// recognisable: at most kGroupAppends appends are unflushed at
// once, and an append that starts a new page waits until every earlier write
// is flushed, so that the unflushed appends all lie in the newest page and
// behind it (a full page is always durable as a whole).
// ------------------------------------------ what a crash leaves behind
// A process crash keeps every completed write; a machine crash keeps every
// synced write and any subset of the unsynced ones, those of the last group
// of appends (at most kGroupAppends). So after a crash the file may end in:
// torn or missing record atoms; page items or a count that cover them, or
// cover slots that were never written, with items of the same group behind
// them that name their records; a next link to a torn or missing page atom;
// header counters that lag or run ahead; stray bytes behind the last indexed
// atom. The loader treats every
// such item or page as never written: it checks that each indexed record
// is a complete "@dat" atom inside the file and behind the previous record,
// logs a warning, rewrites the shortened pages and the header counters and
// cuts the file behind the last valid atom before any new append. Only
// records whose append had not reported success can be lost that way: an
// append is acknowledged only after a flush that covered every write before
// it, so behind the first item that does not check out nothing was
// acknowledged.
//
// It cuts only what lies in the reach of the last group: the newest page's
// trailing items from the first one that names no record (at most
// kGroupAppends of them), the link of a full page to a page that is not
// there, and bytes behind the last record that hold no more than the group
// writes there (a page atom, then at most kGroupAppends record atoms; more
// complete atoms in a row than that are not one group's). Anything
// else that does not check out (a page before the newest, a record of a
// full page, the first page of a file with more than one record behind it,
// a page count above 1000) is damage, not a crash trace: the load stops,
// naming the file and the offset, before it changes a byte, so that an
// operator can act before anything is thrown away.
//
// A file is also refused, unchanged, when its header names another node
// than the loading one (a node id in another case is the same node).
//
// ------------------------------------------------------- concurrency
// All calls here block: they run on the store's I/O threads (wal_api.hpp),
// except the WriteHandOff forms of a write, whose blocking is bounded by the
// page-cache writes under io_mu_ (they run on the runtime's threads).
// Locks of a WalFile, always taken in this order and never across a wait of
// the async runtime:
//   io_mu_       (std::mutex)        every write and truncate, the record of
//                                    unflushed writes and their publication;
//                                    held for the writes of an append or
//                                    state change, never across a flush;
//   index_mu_    (std::shared_mutex) the page list; exclusive only to commit
//                                    a finished write or refresh statistics;
//   header_mu_   (std::shared_mutex) the in-memory header counters;
//   registry_mu_ (std::shared_mutex) the sub-term registry and the set of
//                                    (sub-term, version) pairs being written.
// Reads of records use positional reads and take no file lock.
//
// Memory follows the disk only once a flush covered the write: the page
// index, the header counters, the logical end and the registry are the
// durable state, so readers (the data service, catch-up, the statistics)
// never see a record or a state before it is durable. Writers plan on the
// written state instead: the pages that unflushed writes changed, kept as
// copies beside the index (WalFile::written_), and the unflushed changes
// in write order (WalFile::unflushed_). Whoever completes a flush applies
// the changes it covered to memory, in write order, under io_mu_, so a
// later change never overtakes an earlier one (a state change made between
// two appends of one page stays in place). A failed flush fails every
// unflushed change and breaks the file.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "common/error.hpp"
#include "gen/messages.hpp"
#include "wal/atom.hpp"
#include "wal/file.hpp"
#include "wal/paging.hpp"

namespace qz::rmc {

// The settings the log store reads (a copy of the SmCfg fields).
struct WalSettings {
  std::string uuid{};
  std::string cluster{};
  std::string fs_dir = "/var/vornal";
  uint64_t fs_max_file_size = 2'000'000'000;
  bool fs_sync = true;
  uint8_t fs_cache_days = 3;
};

// At most this many appends of one file are written and not yet flushed at
// once; the loader takes no more than that for the traces of a crash
// (WAL-4 in docs/design/wal-store.md).
inline constexpr size_t kGroupAppends = 16;

// File positions are u32: the size limit is clamped so that one more record
// of the largest atom size and a page atom still fit below 4 GiB.
inline constexpr uint64_t kMaxFileSizeClamp = 0xFFFF'FFFFull - kMaxAtomSize - kPageAtomSize;
uint64_t effective_max_file_size(uint64_t fs_max_file_size);

// The live settings of the store; replaced as a whole when the node's
// settings change. Thread-safe copy-out.
class WalConfig {
 public:
  explicit WalConfig(WalSettings s = {}) : s_(std::move(s)) {}
  WalSettings get() const {
    std::shared_lock lk(mu_);
    return s_;
  }
  void set(WalSettings s) {
    std::unique_lock lk(mu_);
    s_ = std::move(s);
  }

 private:
  mutable std::shared_mutex mu_;
  WalSettings s_;
};

// What the store needs of its node: settings, logger, the per-date file
// counter, how to open files (tests put failing doubles here), EPOCH and
// the clock.
struct WalEnv {
  std::shared_ptr<WalConfig> cfg = std::make_shared<WalConfig>();
  std::shared_ptr<spdlog::logger> log;
  std::shared_ptr<WalFileNumbers> numbers = wal_file_cache();
  FileOpener open = open_posix_file;
  int64_t epoch_sec = 0;  // EPOCH: Unix seconds of 2020-02-02 00:00 local time
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// 4096-second ticks since EPOCH of a Unix time (0 before 1970).
uint64_t epoch_tick(int64_t unix_sec, int64_t epoch_sec);

// One record kept in memory by the sub-term registry.
struct SubtermEntry {
  std::shared_ptr<const types::DbInputEntity> entity;  // row-change records only
  std::shared_ptr<void> origin;                        // the inserting caller's value, kept unchanged
  std::chrono::steady_clock::time_point created;
  uint32_t subterm = 0;
  uint32_t position = 0;
  std::atomic<uint8_t> state{0};
  uint8_t local_tx = 0;  // set when this node is the origin of the change
};
using SubtermVersions = std::map<uint32_t, std::shared_ptr<SubtermEntry>>;

// One write of a file that no flush has covered yet: what it changes in
// memory once one does, and where its writer learns the outcome.
struct WalChangeOutcome {
  std::optional<std::string> error;  // the flush failed
  bool all_cluster = true;           // state change: every previous state was 7/8
  bool all_completed = true;         // state change: every previous state was >= 5
  // Called once with the outcome, outside every lock of the file, by the
  // thread whose flush covered the write (or failed it).
  std::move_only_function<void(const WalChangeOutcome*)> then;
};
struct WalChange {
  uint64_t seq = 0;
  bool flush = true;  // written with fs_sync on
  // An append: its item on page `page` (a new page at `page_position`
  // behind `prev`, when `new_page`), and its registry entry.
  std::optional<PageItem> item;
  size_t page = 0;
  bool new_page = false;
  uint32_t page_position = 0;
  std::optional<uint32_t> prev;
  std::shared_ptr<SubtermEntry> entry;
  uint32_t version = 0;
  // A state change: the (page, item) pairs and the new state.
  std::vector<std::pair<size_t, size_t>> states;
  uint32_t subterm = 0;
  uint8_t state = 0;
  uint64_t end = 0;  // the logical end and the header after this write
  WalHeader header{};
  std::shared_ptr<WalChangeOutcome> outcome = std::make_shared<WalChangeOutcome>();
};

// One open log file. Shared between the node's term map and every task that
// writes or reads it; never closed while the process runs.
class WalFile {
 public:
  WalFile(const WalFile&) = delete;
  WalFile& operator=(const WalFile&) = delete;

  uint64_t term() const { return term_; }
  const std::filesystem::path& path() const { return path_; }
  const types::WalPrefix& prefix() const { return prefix_; }
  WalHeader header() const;
  const WalEnv& env() const { return env_; }

  // Highest sub-term up to which every sub-term is completed (state 5 or
  // higher), resp. cluster-complete (7 or 8), and the highest such seen.
  // They only grow while the file is open.
  std::atomic<uint32_t> least_completed_subterm{0};
  std::atomic<uint32_t> cluster_least_completed_subterm{0};
  std::atomic<uint32_t> max_completed_subterm{0};
  std::atomic<uint32_t> cluster_max_completed_subterm{0};
  // Set by the data-version rebuild: the file has no gap and nothing
  // unfinished behind its completed mark.
  std::atomic<bool> all_completed{false};

  // Copy-outs of the registry ("WAL-file cache").
  std::shared_ptr<SubtermEntry> entry(uint32_t subterm, uint32_t version) const;
  SubtermVersions versions_of(uint32_t subterm) const;
  // The registry's versions of the sub-term; none when it holds no entry
  // for it (an entry can be empty while its first record is being written).
  std::optional<SubtermVersions> cached_versions(uint32_t subterm) const;
  std::vector<uint32_t> registered_subterms() const;
  // Calls `f(subterm, versions)` for each registered sub-term from `from`
  // on, in order, under the registry's shared lock and without copying:
  // for walks over the whole registry, which holds every change of the last
  // seconds. `f` must not call into this file's registry.
  template <class F>
  void for_each_registered(uint32_t from, F&& f) const {
    std::shared_lock lk(registry_mu_);
    for (auto it = registry_.lower_bound(from); it != registry_.end(); ++it) f(it->first, it->second);
  }
  // The entries of the registered sub-terms from `from` on, in sub-term
  // and version order.
  std::vector<std::pair<uint32_t, std::shared_ptr<SubtermEntry>>> entries_from(uint32_t from) const;
  // entries_from, followed by the entries of the appends from `from` on
  // that are written and not yet flushed (they reach the registry with the
  // flush that covers them), taken together under the I/O mutex: no change
  // handed out here is missed, none is counted twice. Blocks on the I/O
  // mutex: run it on the store's threads. The one reader of unflushed
  // appends (WAL-2 in docs/design/wal-store.md).
  std::vector<std::pair<uint32_t, std::shared_ptr<SubtermEntry>>> entries_with_unflushed_from(uint32_t from) const;
  // The lowest sub-term the registry holds an entry for; none when empty.
  std::optional<uint32_t> lowest_registered_subterm() const;
  // The highest sub-term the registry holds an entry for (0: none).
  uint32_t highest_registered_subterm() const;
  // Copy-out of the page index (for status texts and tests).
  std::vector<PageBody> pages() const;
  // The logical end of the file: where the next atom goes.
  uint64_t end() const;
  // A flush of this file failed: it accepts no write for the rest of the
  // process (a new term's file is needed to write again; WAL-3).
  bool broken() const { return broken_flag_.load(); }

 private:
  WalFile(WalEnv env, std::filesystem::path path, std::unique_ptr<FileIo> io, uint64_t term);

  friend Result<std::shared_ptr<WalFile>> create_wal_file(const WalEnv& env, const std::string& leader,
                                                          uint64_t term, std::string_view caller);
  friend Result<std::shared_ptr<WalFile>> load_wal_file(const WalEnv& env, const std::filesystem::path& path);
  friend struct WalFileAccess;

  const WalEnv env_;
  const std::filesystem::path path_;
  const uint64_t term_;
  types::WalPrefix prefix_;  // fixed after creation or load

  mutable std::mutex io_mu_;
  std::unique_ptr<FileIo> io_;  // writes under io_mu_; reads are positional and need no lock
  uint64_t end_ = 0;            // written under io_mu_ and index_mu_ (exclusive); read under either
  std::optional<std::string> broken_;  // guarded by io_mu_: a failed flush poisons the file
  std::atomic<bool> broken_flag_{false};  // broken_ is set; read without the lock
  // Guarded by io_mu_: the written state ahead of memory (see the notes on
  // concurrency above).
  struct WrittenPage {
    Page page;
    uint64_t seq = 0;  // the last unflushed change of the page
  };
  std::map<size_t, WrittenPage> written_;  // by index in the page list
  std::deque<WalChange> unflushed_;         // in write order
  uint64_t written_seq_ = 0;
  size_t unflushed_appends_ = 0;
  bool flushing_ = false;
  bool flusher_due_ = false;  // a flusher was asked for and has not yet found nothing to flush
  std::condition_variable flushed_cv_;  // a flush ended

  mutable std::shared_mutex index_mu_;
  mutable std::vector<Page> pages_;  // statistics caches refresh under the exclusive lock

  mutable std::shared_mutex header_mu_;
  WalHeader header_;

  mutable std::shared_mutex registry_mu_;
  std::map<uint32_t, SubtermVersions> registry_;
  std::set<std::pair<uint32_t, uint32_t>> inflight_;
};

// In-place updates of a page atom at `page.position`:
//   CountersAndItem: the 28 counter bytes, then item `index`;
//   Item:            item `index` alone;
//   Next:            the page's next link.
// Errors: "Write operation failed: {}".
enum class PageWrite { CountersAndItem, Item, Next };
Result<void> write_page_changes(FileIo& io, const Page& page, PageWrite mode, size_t index);
// Write all bytes at `offset`. Errors: "Write operation failed: {}" (page
// bytes), "Write operation failed, error: {}" (record and header bytes).
Result<void> write_page_bytes(FileIo& io, uint64_t offset, std::string_view bytes);
Result<void> write_wal_bytes(FileIo& io, uint64_t offset, std::string_view bytes);

// Creates the log file of a new term and writes its header. `leader` is
// the leader's node id text, `caller` a tag for the log line.
// Errors: "Can't create dir {}, error: {}", "Can't create file: {}".
Result<std::shared_ptr<WalFile>> create_wal_file(const WalEnv& env, const std::string& leader, uint64_t term,
                                                 std::string_view caller);

struct InsertArgs {
  types::WalEntity entity{};
  uint32_t subterm = 0;  // ignored for a rollback record (it carries its own)
  uint32_t version = 0;
  types::SubtermState state = types::SubtermState::New;
  std::shared_ptr<void> origin{};
  uint8_t local_tx = 0;
  // Called once the record is written and readers see it (before its
  // flush), on the writing thread with the file's I/O mutex held: it must
  // take no lock of the file's.
  std::function<void()> visible{};
};

// Appends one record, indexes it and registers it. Returns true when the
// file has reached its size limit (the caller then starts a new term); the
// record that reached it is written all the same. A (sub-term, version)
// pair that the file already holds, in its page index or registry or being
// written by a concurrent insert, is refused — except one registered with
// state New, whose sub-term state is changed instead (result false).
Result<bool> insert_with_state(WalFile& file, InsertArgs args);
// The same, reporting to `done` instead of waiting for the flush: a writer
// that finds a flush of the file running returns once its bytes are
// written, and `done` is then called by the thread whose flush covers them
// (the file's flushing thread goes on flushing while writes wait for it).
// `done` is called exactly once, never under a lock of the file; an error
// found before the write is reported on the calling thread.
using InsertDone = std::move_only_function<void(Result<bool>)>;
void insert_with_state(WalFile& file, InsertArgs args, InsertDone done);

// Where a writer that must not block (a thread of the async runtime) hands
// on what it cannot do itself. Both are called without a lock of the file.
struct WriteHandOff {
  // Runs `work` on a thread that may block: an append that must first let
  // the earlier appends of its file be flushed (one that starts a page, or
  // one past a full group) goes on there.
  std::function<void(std::move_only_function<void()>)> to_pool;
  // Has flush_written(file) run on the file's flusher; called once per
  // flusher that is needed (none runs or is due when it is called).
  std::function<void()> to_flusher;
};
// The forms for such a writer: the calling thread writes the record (or
// the states) itself, under the file's I/O mutex, and never flushes or
// waits for a flush; the flush is the file's flusher's, which reports to
// `done` once it covered the write. A write that would have to wait goes on
// through `hand.to_pool`. With `fs_sync` off the calling thread makes the
// write visible and reports it itself when no flush is running or due.
void insert_with_state(WalFile& file, InsertArgs args, InsertDone done, const WriteHandOff& hand);

// Changes the state of every record of the sub-term, on disk and in memory,
// and advances the file's completion counters.
// Errors: "Unable to set state, Page not found" (no page covers it),
// "Page does not contain sub-term: {}" (pages cover it, none holds it),
// write and flush failures.
Result<void> set_subterm_state(WalFile& file, uint32_t subterm, types::SubtermState state);
// The same, reporting to `done` as insert_with_state does.
using StateDone = std::move_only_function<void(Result<void>)>;
void set_subterm_state(WalFile& file, uint32_t subterm, types::SubtermState state, StateDone done);
// The same for a writer that must not block, as insert_with_state's form
// with a WriteHandOff (a state change never waits to write).
void set_subterm_state(WalFile& file, uint32_t subterm, types::SubtermState state, StateDone done,
                       const WriteHandOff& hand);

// The flusher's work (WriteHandOff::to_flusher): flushes the file until
// nothing written is left unflushed, and calls `after_each` after each
// flush once the writers it covered were told (or failed). Blocks.
void flush_written(WalFile& file, const std::function<void()>& after_each);

// Drops from the registry every sub-term below the file's cluster-wide
// completed mark (cluster_least_completed_subterm), except one being
// written; the sub-terms at and above the mark stay.
void release_term_data(WalFile& file);

// Moves the file's completed mark (least_completed_subterm) over the
// sub-terms registered right above it that are finished here (committed or
// rolled back; records stored finished do not move it themselves), then
// drops from the registry every sub-term at or below the mark whose
// records were all registered before `before` and are all finished, except
// one being written. The log file answers for them from then on: the page
// index holds their states, the records their content. Without this the
// registry of a node that never sees its sub-terms complete on every node
// (a party member keeps PartyCommited, an apply that failed keeps
// NodesCommited) would hold every change of the process's life. Gives how
// many sub-terms went. Sub-terms from `keep_from` on stay (the origin's
// own ones whose ClusterCommited waits, and those after them). Keeps WAL-7
// (docs/design/wal-store.md): the mark never passes a hole.
size_t release_finished(WalFile& file, std::chrono::steady_clock::time_point before,
                        uint32_t keep_from = std::numeric_limits<uint32_t>::max());

struct WalRecord {
  types::WalEntity entity{};
  uint32_t position = 0;
  uint8_t state = 0;
};
// The code of the "not found in wal-file" errors below: the file holds no
// such record, as opposed to holding one it cannot read (the data service
// answers the two differently).
inline constexpr int kNotInFile = 5;

// Finds the pair in the page index and reads its record.
Result<WalRecord> read_wal_record(const WalFile& file, uint32_t subterm, uint32_t version);

// Every record of the sub-term, from every page, in ascending version order
// (a pair indexed twice is read once, at its first item). Errors: "Sub-term
// {} not found in wal-file, term {}" (kNotInFile) when no page holds it, and the texts
// of read_wal_record for a record that cannot be read.
struct VersionedRecord {
  uint32_t version = 0;
  WalRecord record{};
};
Result<std::vector<VersionedRecord>> read_subterm_records(const WalFile& file, uint32_t subterm);

// File statistics over the page index (see paging.hpp).
std::optional<uint32_t> wal_max_completed(const WalFile& file);
std::optional<uint32_t> wal_least_completed(const WalFile& file);
std::optional<uint32_t> wal_cluster_completed(const WalFile& file);
std::optional<uint32_t> page_last_subterm(const WalFile& file);
// A bound at or below the least sub-term a start-up would put into the
// registry from this file as written now (page_load_start); none without
// pages.
std::optional<uint32_t> wal_load_start(const WalFile& file);
// The highest sub-term the file holds, in its pages or its registry
// (0: none).
uint32_t highest_subterm(const WalFile& file);

// Opens and checks one log file, repairs what a crash left behind, and
// reads into the registry what a node that ran from the beginning would
// hold once its finished sub-terms aged out (WAL-9 in
// docs/design/wal-store.md): the sub-terms above the completed mark, and
// from this node's own first committed sub-term whose ClusterCommited still
// waits (found by the records' origin) on. Errors besides those of reading: "WAL-file {} belongs to
// node {}, not to this node {}; the file is left unchanged", "WAL-file {} is
// damaged at offset {}: {}; the file is left unchanged" (see the notes on
// crashes above).
Result<std::shared_ptr<WalFile>> load_wal_file(const WalEnv& env, const std::filesystem::path& path);

// A term whose file the start-up left closed for its age: complete here
// (every sub-term from 1 to `last` finished), so nothing of it up to `last`
// is ever to be applied here again. The file is opened again (reopen) when
// a record of the term arrives, never created anew: a new file would know
// nothing of what the old one holds.
struct ClosedTerm {
  std::filesystem::path path;
  uint32_t last = 0;
};

// The node's open log files by term, and the terms left closed. Thread-safe
// copy-out.
class WalFiles {
 public:
  std::shared_ptr<WalFile> get(uint64_t term) const;
  // Enters the file of its term; the term counts as closed no more.
  void put(std::shared_ptr<WalFile> f);
  size_t size() const;
  std::map<uint64_t, std::shared_ptr<WalFile>> snapshot() const;

  void put_closed(uint64_t term, ClosedTerm closed);
  std::optional<ClosedTerm> closed(uint64_t term) const;
  // Term -> its last sub-term, of every closed term.
  std::map<uint64_t, uint32_t> closed_lasts() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<uint64_t, std::shared_ptr<WalFile>> files_;
  std::map<uint64_t, ClosedTerm> closed_;
};

}  // namespace qz::rmc
