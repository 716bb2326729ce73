#include "wal/wal.hpp"

#include <algorithm>
#include <future>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "codec/schema.hpp"
#include "common/uuid.hpp"
#include "records/handle.hpp"
#include "wal/completed_mark.hpp"

namespace qz::rmc {

namespace fs = std::filesystem;

namespace {

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

uint32_t fetch_max(std::atomic<uint32_t>& a, uint32_t v) {
  uint32_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
  return cur;
}

spdlog::logger& logger_of(const WalEnv& env) { return env.log ? *env.log : *spdlog::default_logger(); }

// Whether two node id texts name the same node: the same text, or the same
// UUID written in another case.
bool same_node(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto x = parse_uuid(a), y = parse_uuid(b);
  return x && y && *x == *y;
}

// Whether the bytes from `from` to `size` are what an interrupted group of
// appends can leave behind the data it did not reach: the new page atom
// (complete or not) when the group started a page, then its record atoms,
// each complete, torn or missing. More complete atoms in a row than a group
// has appends are more than one group's data: that is no crash trace.
bool group_tail(FileIo& file, uint64_t from, uint64_t size) {
  for (uint64_t c : {from, from + kPageAtomSize}) {
    if (c >= size) break;
    auto ra = read_atom(file, c, kMagicDat);
    if (!ra || !*ra) continue;
    size_t complete = 0;
    for (uint64_t at = c; at < size;) {
      auto a = read_atom(file, at, std::nullopt);
      if (!a || !*a) break;
      if (++complete > kGroupAppends) return false;
      at += (*a)->size;
    }
    return true;
  }
  return true;
}

}  // namespace

uint64_t effective_max_file_size(uint64_t fs_max_file_size) { return std::min(fs_max_file_size, kMaxFileSizeClamp); }

uint64_t epoch_tick(int64_t unix_sec, int64_t epoch_sec) {
  int64_t t = std::max<int64_t>(unix_sec, 0);
  int64_t tick = floor_div(t, 4096) - floor_div(epoch_sec, 4096);
  return static_cast<uint64_t>(std::max<int64_t>(tick, 0));
}

// ---------------------------------------------------------------- WalFile

WalFile::WalFile(WalEnv env, fs::path path, std::unique_ptr<FileIo> io, uint64_t term)
    : env_(std::move(env)), path_(std::move(path)), term_(term), io_(std::move(io)) {}

WalHeader WalFile::header() const {
  std::shared_lock lk(header_mu_);
  return header_;
}

std::shared_ptr<SubtermEntry> WalFile::entry(uint32_t subterm, uint32_t version) const {
  std::shared_lock lk(registry_mu_);
  auto it = registry_.find(subterm);
  if (it == registry_.end()) return nullptr;
  auto v = it->second.find(version);
  return v == it->second.end() ? nullptr : v->second;
}

SubtermVersions WalFile::versions_of(uint32_t subterm) const {
  std::shared_lock lk(registry_mu_);
  auto it = registry_.find(subterm);
  return it == registry_.end() ? SubtermVersions{} : it->second;
}

std::optional<SubtermVersions> WalFile::cached_versions(uint32_t subterm) const {
  std::shared_lock lk(registry_mu_);
  auto it = registry_.find(subterm);
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<uint32_t, std::shared_ptr<SubtermEntry>>> WalFile::entries_from(uint32_t from) const {
  std::vector<std::pair<uint32_t, std::shared_ptr<SubtermEntry>>> out;
  for_each_registered(from, [&](uint32_t s, const SubtermVersions& versions) {
    for (const auto& [version, entry] : versions) out.emplace_back(s, entry);
  });
  return out;
}

std::vector<std::pair<uint32_t, std::shared_ptr<SubtermEntry>>> WalFile::entries_with_unflushed_from(
    uint32_t from) const {
  // The flush's replay moves an append from unflushed_ into the registry
  // under the I/O mutex: held here, each change is in exactly one of them.
  std::lock_guard io(io_mu_);
  auto out = entries_from(from);
  const size_t registered = out.size();
  for (const auto& c : unflushed_)
    if (c.item && c.entry && c.subterm >= from) out.emplace_back(c.subterm, c.entry);
  if (out.size() > registered)
    std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return out;
}

std::vector<uint32_t> WalFile::registered_subterms() const {
  std::shared_lock lk(registry_mu_);
  std::vector<uint32_t> out;
  for (const auto& [s, _] : registry_) out.push_back(s);
  return out;
}

std::optional<uint32_t> WalFile::lowest_registered_subterm() const {
  std::shared_lock lk(registry_mu_);
  return registry_.empty() ? std::nullopt : std::optional<uint32_t>(registry_.begin()->first);
}

uint32_t WalFile::highest_registered_subterm() const {
  std::shared_lock lk(registry_mu_);
  return registry_.empty() ? 0 : registry_.rbegin()->first;
}

std::vector<PageBody> WalFile::pages() const {
  std::shared_lock lk(index_mu_);
  std::vector<PageBody> out;
  for (const auto& p : pages_) out.push_back(p.body);
  return out;
}

uint64_t WalFile::end() const {
  std::shared_lock lk(index_mu_);
  return end_;
}

// Internals of the operations below; they reach the private members.
struct WalFileAccess {
  // `hand`: the writer must not block (see WriteHandOff); null: it may.
  static void insert(WalFile& f, InsertArgs args, InsertDone done, const WriteHandOff* hand);
  // insert's steps (see insert()).
  struct Claimed {
    RecordKey key;
    std::shared_ptr<const types::DbInputEntity> copy;  // row-change records only
  };
  struct AppendPlan {
    bool room = false;                   // the item goes on the last written page
    size_t page_index = 0;               // its page in the page list
    std::optional<Page> page;            // that page as written, with the new item
    std::optional<Page> before_item;     // with room: the page before the item
    std::optional<uint32_t> prev_pos;    // a new page: the previous last page
    size_t item = 0;                     // the item's index on the page
    uint64_t page_at = 0;                // the written end: where a new page goes
    uint64_t record_at = 0;              // where the record goes
    uint64_t new_end = 0;                // the written end after the append
    WalHeader header_before{};           // the written header before it
  };
  static Result<std::optional<Claimed>> claim_pair(WalFile& f, const InsertArgs& args, InsertDone& done,
                                                   const WriteHandOff* hand);
  static void release_pair(WalFile& f, const RecordKey& key);
  static std::optional<bool> room_now(const WalFile& f);
  static Result<bool> wait_for_room(WalFile& f, std::unique_lock<std::mutex>& io);
  static Result<void> write_claimed(WalFile& f, std::unique_lock<std::mutex>& io, InsertArgs& args, Claimed& c,
                                    const std::string& record, const WalSettings& cfg, InsertDone& done);
  static Result<AppendPlan> plan_append(WalFile& f, bool room, const RecordKey& key, uint8_t state,
                                        size_t record_size);
  static Result<void> write_append(WalFile& f, const AppendPlan& plan, const std::string& record);
  static Result<void> undo_append(WalFile& f, const AppendPlan& plan, const std::string& why);
  static Result<WalHeader> patch_header(WalFile& f, const AppendPlan& plan, const RecordKey& key);
  static void note_append(WalFile& f, InsertArgs& args, Claimed& c, AppendPlan& plan, const WalHeader& header,
                          const WalSettings& cfg, InsertDone done);
  static void set_state(WalFile& f, uint32_t s, types::SubtermState state, StateDone done, const WriteHandOff* hand);
  // set_state's steps (see set_state()).
  static bool state_already_set(const WalFile& f, uint32_t s, uint8_t st);
  static Result<std::vector<std::pair<size_t, size_t>>> state_targets(const WalFile& f, uint32_t s, uint8_t st);
  static Result<void> write_states(WalFile& f, const std::vector<std::pair<size_t, size_t>>& targets, uint8_t st);
  static void note_state_change(WalFile& f, uint32_t s, uint8_t st, std::vector<std::pair<size_t, size_t>> targets,
                                bool sync, StateDone done);
  static void release_below(WalFile& f, uint32_t least);
  static size_t release_finished(WalFile& f, std::chrono::steady_clock::time_point before, uint32_t keep_from);
  static Result<WalRecord> read(const WalFile& f, uint32_t s, uint32_t v);
  static Result<std::vector<VersionedRecord>> read_subterm(const WalFile& f, uint32_t s);
  static void advance(WalFile& f, std::atomic<uint32_t>& max_c, std::atomic<uint32_t>& least_c, uint32_t s,
                      bool cluster);
  template <class Fn>
  static auto stat(const WalFile& f, Fn fn) {
    std::unique_lock lk(f.index_mu_);
    return fn(f.pages_, f.env_.log.get());
  }
  static Result<std::shared_ptr<WalFile>> load(const WalEnv& env, const fs::path& path);
  // The load's steps (see load()).
  struct LoadedHeader {
    WalHeader header;
    types::WalPrefix prefix;
    uint64_t size = 0;  // of the header atom
  };
  struct ScannedPages {
    std::vector<Page> pages;
    std::set<size_t> rewrite;  // pages whose body must be written again
    uint64_t valid_end = 0;    // behind the last valid atom
    bool cut = false;          // something of the last group is cut
    std::string why;           // what, for the log
  };
  static Result<std::unique_ptr<FileIo>> open_for_load(const WalEnv& env, const fs::path& path);
  static Result<LoadedHeader> read_header(const WalEnv& env, FileIo& file, const std::string& ps);
  static Result<ScannedPages> scan_pages(const WalEnv& env, FileIo& file, const std::string& ps,
                                         uint64_t header_size, uint64_t size);
  static Result<WalHeader> repair_tail(const WalEnv& env, FileIo& file, const std::string& ps, const WalHeader& read,
                                       ScannedPages& scan, uint64_t size);
  static void restore_marks(WalFile& f);
  static Result<uint32_t> registry_start(const WalFile& f,
                                         const std::map<uint32_t, std::map<uint32_t, PageItem>>& items);
  static Result<void> register_loaded(WalFile& f);

  // Group commit (see the notes in wal.hpp). All of these run under io_mu_.
  static size_t written_count(const WalFile& f);             // and index_mu_ shared
  static const Page& written_page(const WalFile& f, size_t i);  // and index_mu_ shared
  static Page& touch(WalFile& f, size_t i, uint64_t seq);
  static uint64_t written_end(const WalFile& f);
  static WalHeader written_header(const WalFile& f);
  static void note_written(WalFile& f, WalChange c);
  static void flush_or_wait(WalFile& f, std::unique_lock<std::mutex>& io);
  static void flush_once(WalFile& f, std::unique_lock<std::mutex>& io);
  static void drive_flushes(WalFile& f, std::unique_lock<std::mutex>& io);
  static void hand_on_flushes(WalFile& f, std::unique_lock<std::mutex>& io, const WriteHandOff& hand);
  static void flush_written(WalFile& f, const std::function<void()>& after_each);
  // The end of every write, whatever path it took: with io_mu_ held (it
  // wrote, or flushed while it waited for room) no write is left without a
  // flush to come; then an error found before the write is reported.
  template <class Done>
  static void end_write(WalFile& f, std::unique_lock<std::mutex>& io, const Result<void>& written, Done& done,
                        const WriteHandOff* hand) {
    if (io.owns_lock()) {
      if (hand) hand_on_flushes(f, io, *hand);
      else drive_flushes(f, io);
      io.unlock();
    }
    if (!written) done(std::unexpected(written.error()));
  }
  using Outcomes = std::vector<std::shared_ptr<WalChangeOutcome>>;
  static Outcomes publish(WalFile& f, uint64_t through);
  static Outcomes fail_unflushed(WalFile& f);
};

// ----------------------------------------------------------- group commit
//
// Why the written state is kept beside memory rather than in it: memory is
// what readers serve, and a reader must never hand out a record or a state
// that a crash could still take back. Writers, on the other hand, must plan
// on what is written (the next item slot, the page counters, the end), or a
// second append would overwrite the first one's unflushed item. So the pages
// that unflushed writes changed are copies in `written_`, the changes
// themselves wait in `unflushed_`, and a completed flush replays the ones
// it covered onto the index, the header, the end and the registry in write
// order. The replay applies each change's delta (one item added, some states
// set), never a whole page image, so nothing written between two appends is
// undone by the later one.

size_t WalFileAccess::written_count(const WalFile& f) {
  size_t n = f.pages_.size();
  if (!f.written_.empty()) n = std::max(n, f.written_.rbegin()->first + 1);
  return n;
}

const Page& WalFileAccess::written_page(const WalFile& f, size_t i) {
  auto it = f.written_.find(i);
  return it != f.written_.end() ? it->second.page : f.pages_[i];
}

Page& WalFileAccess::touch(WalFile& f, size_t i, uint64_t seq) {
  auto it = f.written_.find(i);
  if (it == f.written_.end()) {
    std::shared_lock index(f.index_mu_);
    it = f.written_.emplace(i, WalFile::WrittenPage{.page = f.pages_.at(i), .seq = seq}).first;
  }
  it->second.seq = seq;
  return it->second.page;
}

uint64_t WalFileAccess::written_end(const WalFile& f) { return f.unflushed_.empty() ? f.end_ : f.unflushed_.back().end; }

WalHeader WalFileAccess::written_header(const WalFile& f) {
  return f.unflushed_.empty() ? f.header_ : f.unflushed_.back().header;
}

void WalFileAccess::note_written(WalFile& f, WalChange c) {
  if (c.item) ++f.unflushed_appends_;
  f.unflushed_.push_back(std::move(c));
}

// For a writer that must not write before the earlier writes are flushed:
// waits until the running flush ends, or flushes itself when none runs.
void WalFileAccess::flush_or_wait(WalFile& f, std::unique_lock<std::mutex>& io) {
  if (f.flushing_) {
    f.flushed_cv_.wait(io);
    return;
  }
  flush_once(f, io);
}

// Flushes everything written so far and reports the writes it covered.
// io_mu_ is let go during the flush, so the next writers write meanwhile
// and share the following one, and while the covered writers are told.
void WalFileAccess::flush_once(WalFile& f, std::unique_lock<std::mutex>& io) {
  const uint64_t through = f.written_seq_;
  const bool sync = std::any_of(f.unflushed_.begin(), f.unflushed_.end(), [](const WalChange& c) { return c.flush; });
  Result<void> sy;
  if (sync) {
    f.flushing_ = true;
    io.unlock();
    sy = f.io_->sync_data();
    io.lock();
    f.flushing_ = false;
  }
  Outcomes ended;
  if (sy) {
    ended = publish(f, through);
  } else {
    // After a failed flush the kernel may have dropped the dirty pages;
    // nothing written to this file can be trusted to be durable any more.
    f.broken_ = fmt::format("WAL-file {} failed to flush, error: {}", f.path_.string(), sy.error().text);
    f.broken_flag_.store(true);
    logger_of(f.env_).error("{}", *f.broken_);
    ended = fail_unflushed(f);
  }
  f.flushed_cv_.notify_all();
  if (ended.empty()) return;
  io.unlock();
  for (auto& o : ended) {
    auto then = std::move(o->then);
    if (!then) continue;
    // One writer's failing hand-over (out of memory) must not leave the
    // writers behind it untold.
    try {
      then(o.get());
    } catch (const std::exception& e) {
      logger_of(f.env_).error("WAL-file {}: reporting a flushed write failed: {}", f.path_.string(), e.what());
    }
  }
  io.lock();
}

// Called by every writer after its write, with io_mu_: when no flush runs,
// this thread flushes until nothing written is left unflushed; when one
// runs, its thread goes on with this write. So io_mu_ is never let go with
// unflushed writes and nobody to flush them.
void WalFileAccess::drive_flushes(WalFile& f, std::unique_lock<std::mutex>& io) {
  while (!f.flushing_ && !f.unflushed_.empty()) flush_once(f, io);
}

// drive_flushes for a writer that must not block: what needs an fdatasync
// is left to the file's flusher, asked for once; changes written with
// `fs_sync` off, when nothing else waits, are taken into memory and
// reported here (no disk call). The flusher, once asked for, goes on until
// nothing is unflushed, so no write is left without a flush to come.
void WalFileAccess::hand_on_flushes(WalFile& f, std::unique_lock<std::mutex>& io, const WriteHandOff& hand) {
  while (!f.flushing_ && !f.flusher_due_ && !f.unflushed_.empty()) {
    if (std::any_of(f.unflushed_.begin(), f.unflushed_.end(), [](const WalChange& c) { return c.flush; })) {
      f.flusher_due_ = true;
      io.unlock();
      hand.to_flusher();
      io.lock();
      return;
    }
    flush_once(f, io);
  }
}

void WalFileAccess::flush_written(WalFile& f, const std::function<void()>& after_each) {
  std::unique_lock io(f.io_mu_);
  while (!f.unflushed_.empty()) {
    if (f.flushing_) {
      // A blocking writer flushes; it goes on until nothing is left.
      f.flushed_cv_.wait(io);
      continue;
    }
    flush_once(f, io);
    io.unlock();
    if (after_each) after_each();
    io.lock();
  }
  f.flusher_due_ = false;
}

void flush_written(WalFile& file, const std::function<void()>& after_each) {
  WalFileAccess::flush_written(file, after_each);
}

WalFileAccess::Outcomes WalFileAccess::publish(WalFile& f, uint64_t through) {
  std::vector<WalChange> done;
  while (!f.unflushed_.empty() && f.unflushed_.front().seq <= through) {
    done.push_back(std::move(f.unflushed_.front()));
    f.unflushed_.pop_front();
  }
  Outcomes ended;
  if (done.empty()) return ended;
  {
    std::unique_lock index(f.index_mu_);
    for (const auto& c : done) {
      if (c.item) {
        const PageItem& it = *c.item;
        if (c.new_page) {
          if (c.page > 0) f.pages_[c.page - 1].body.next = c.page_position;
          Page np = Page::make(c.prev);
          np.position = c.page_position;
          np.add_item(it.tx, it.subterm, it.version, it.state, it.position);
          np.calc_max_least(f.env_.log.get());
          f.pages_.push_back(std::move(np));
        } else {
          f.pages_[c.page].add_item(it.tx, it.subterm, it.version, it.state, it.position);
        }
      }
      for (auto [pi, idx] : c.states) f.pages_[pi].set_state(idx, c.state);
    }
    f.end_ = done.back().end;
  }
  {
    std::unique_lock hl(f.header_mu_);
    f.header_ = done.back().header;
  }
  {
    std::unique_lock reg(f.registry_mu_);
    for (auto& c : done) {
      auto& out = *c.outcome;
      if (c.item) {
        --f.unflushed_appends_;
        f.inflight_.erase({c.subterm, c.version});
        auto it = f.registry_.find(c.subterm);
        if (it == f.registry_.end())
          out.error = fmt::format("Sub-term {} is not found WAL-file cache {}", c.subterm, f.path_.string());
        else
          it->second[c.version] = std::move(c.entry);
      } else if (auto it = f.registry_.find(c.subterm); it != f.registry_.end()) {
        for (auto& [v, e] : it->second) {
          uint8_t prev = e->state.exchange(c.state);
          if (prev != 7 && prev != 8) out.all_cluster = false;
          if (prev < 5) out.all_completed = false;
        }
      }
      ended.push_back(c.outcome);
    }
  }
  for (auto it = f.written_.begin(); it != f.written_.end();)
    it = it->second.seq <= through ? f.written_.erase(it) : std::next(it);
  return ended;
}

WalFileAccess::Outcomes WalFileAccess::fail_unflushed(WalFile& f) {
  Outcomes ended;
  std::unique_lock reg(f.registry_mu_);
  for (auto& c : f.unflushed_) {
    if (c.item) f.inflight_.erase({c.subterm, c.version});
    c.outcome->error = *f.broken_;
    ended.push_back(c.outcome);
  }
  f.unflushed_.clear();
  f.written_.clear();
  f.unflushed_appends_ = 0;
  return ended;
}

// ------------------------------------------------------------ file writes

Result<void> write_wal_bytes(FileIo& io, uint64_t offset, std::string_view bytes) {
  if (auto w = io.write_at(offset, bytes); !w) return fail(fmt::format("Write operation failed, error: {}", w.error().text));
  return {};
}

Result<void> write_page_bytes(FileIo& io, uint64_t offset, std::string_view bytes) {
  if (auto w = io.write_at(offset, bytes); !w) return fail(fmt::format("Write operation failed: {}", w.error().text));
  return {};
}

Result<void> write_page_changes(FileIo& io, const Page& page, PageWrite mode, size_t index) {
  const uint64_t body = uint64_t{page.position} + ATOM_HEADER_SIZE;
  auto item_at = [&] { return body + PAGE_HEADER_SIZE + uint64_t{PAGE_ITEM_SIZE} * index; };
  std::string b;
  switch (mode) {
    case PageWrite::CountersAndItem: {
      if (auto w = write_page_bytes(io, body + kPageCountersOffset, page.encode_counters()); !w) return w;
      page.body.items.at(index).encode(b);
      return write_page_bytes(io, item_at(), b);
    }
    case PageWrite::Item:
      page.body.items.at(index).encode(b);
      return write_page_bytes(io, item_at(), b);
    case PageWrite::Next:
      put_u32(b, page.body.next);
      return write_page_bytes(io, body + kPageNextOffset, b);
  }
  return {};
}

// ----------------------------------------------------------------- create

Result<std::shared_ptr<WalFile>> create_wal_file(const WalEnv& env, const std::string& leader, uint64_t term,
                                                 std::string_view caller) {
  auto& log = logger_of(env);
  WalSettings cfg = env.cfg->get();
  auto now = env.now();
  std::string date = format_date8(utc_day(now));
  int64_t unix_sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  uint64_t tick = epoch_tick(unix_sec, env.epoch_sec);

  types::WalPrefix prefix{.description = std::string(types::kWalDescription),
                          .node = cfg.uuid,
                          .cluster = cfg.cluster,
                          .leader = leader,
                          .term = term,
                          .time = tick};
  std::string prefix_bytes;
  types::encode_append(prefix, prefix_bytes);
  WalHeader header;
  std::string atom = header.encode(prefix_bytes);

  auto created = create_log_file(CreateLogFileArgs{.dir = fs::path(cfg.fs_dir),
                                                   .date8 = date,
                                                   .tick = tick,
                                                   .contents = atom,
                                                   .sync = cfg.fs_sync,
                                                   .numbers = env.numbers.get(),
                                                   .open = env.open});
  if (!created) {
    log.error("Unable to create WAL-file {}, error: {}", cfg.fs_dir, created.error().text);
    return std::unexpected(created.error());
  }
  std::shared_ptr<WalFile> f(new WalFile(env, created->path, std::move(created->io), term));
  f->prefix_ = std::move(prefix);
  f->header_ = header;
  f->end_ = created->size;
  log.debug("The new WAL-file {} created successfully for a {} by {}", f->path_.string(), term, caller);
  return f;
}

// ----------------------------------------------------------------- insert

namespace {

// The waiting form of an operation that reports to a callback.
template <class R, class Start>
R wait_for_done(Start start) {
  // Shared with the callback: the thread that reports may still be inside
  // the promise when the waiter has its value and returns.
  auto p = std::make_shared<std::promise<R>>();
  auto result = p->get_future();
  start([p](R r) { p->set_value(std::move(r)); });
  return result.get();
}

}  // namespace

Result<bool> insert_with_state(WalFile& file, InsertArgs args) {
  return wait_for_done<Result<bool>>(
      [&](InsertDone done) { WalFileAccess::insert(file, std::move(args), std::move(done), nullptr); });
}

void insert_with_state(WalFile& file, InsertArgs args, InsertDone done) {
  WalFileAccess::insert(file, std::move(args), std::move(done), nullptr);
}

void insert_with_state(WalFile& file, InsertArgs args, InsertDone done, const WriteHandOff& hand) {
  WalFileAccess::insert(file, std::move(args), std::move(done), &hand);
}

// An append's steps, in order: claim the (sub-term, version) pair (1), wait
// for room in the group (2), plan the page on the written state (3), write
// the record and the page (4), patch the header (5), note the written change
// for the flush that covers it (6).

// 1. The record's key, its pair refused when it is held (page index,
// registry, or being written by another insert) and claimed otherwise.
// None when the pair is held in state New by the same change: its state is
// changed instead, and `done` handed on to that.
Result<std::optional<WalFileAccess::Claimed>> WalFileAccess::claim_pair(WalFile& f, const InsertArgs& args,
                                                                        InsertDone& done, const WriteHandOff* hand) {
  auto key = record_key(args.entity, args.subterm, args.version);
  if (!key) return fail("Unknown data type");
  const uint32_t s = key->subterm, v = key->version;
  Claimed c{.key = *key, .copy = nullptr};
  if (auto* in = std::get_if<types::DbInputEntity>(&args.entity.value))
    c.copy = std::make_shared<const types::DbInputEntity>(*in);
  if (s == 0)
    return fail(fmt::format("Sub-term {} version {} already exists. Least Sub-term is: {}", s, v,
                            f.least_completed_subterm.load()));

  std::shared_lock index(f.index_mu_);
  std::unique_lock reg(f.registry_mu_);
  auto it = f.registry_.find(s);
  if (it != f.registry_.end() && it->second.contains(v)) {
    const auto& held = it->second.at(v);
    // A pair held in state New is taken over only by the same change (its
    // party or its origin storing it): another transaction or origin under
    // the same key would otherwise pass as already written.
    const bool same_change =
        !c.copy || !held->entity || (held->entity->tx == c.copy->tx && held->entity->origin == c.copy->origin);
    if (!same_change) return fail(fmt::format("Sub-term {} version {} already exists for another change", s, v));
    if (held->state.load() == types::SubtermState::New) {
      reg.unlock();
      index.unlock();
      set_state(
          f, s, args.state,
          [done = std::move(done)](Result<void> r) mutable {
            if (r) done(false);
            else done(std::unexpected(r.error()));
          },
          hand);
      return std::optional<Claimed>{};
    }
    return fail(fmt::format("Sub-term {} version {} already exists. Last version is: {}", s, v,
                            it->second.rbegin()->first));
  }
  if (f.inflight_.contains({s, v}))
    return fail(fmt::format("Sub-term {} version {} already exists. Last version is: {}", s, v, v));
  for (const auto& p : f.pages_)
    if (p.find(s, v))
      return fail(fmt::format("Sub-term {} version {} already exists. Least Sub-term is: {}", s, v,
                              f.least_completed_subterm.load()));
  f.registry_.try_emplace(s);
  f.inflight_.insert({s, v});
  return std::optional<Claimed>{std::move(c)};
}

void WalFileAccess::release_pair(WalFile& f, const RecordKey& key) {
  std::unique_lock reg(f.registry_mu_);
  f.inflight_.erase({key.subterm, key.version});
}

// 2. Under io_mu_: waits until the append may be written. An append that
// starts a new page, or one beyond a group's bound, first lets the earlier
// appends be flushed (see the notes on group commit in wal.hpp). Gives
// whether the last written page has room.
Result<bool> WalFileAccess::wait_for_room(WalFile& f, std::unique_lock<std::mutex>& io) {
  while (true) {
    if (f.broken_) return fail(*f.broken_);
    if (auto room = room_now(f)) return *room;
    flush_or_wait(f, io);
  }
}

// Under io_mu_: whether the last written page has room, or none when the
// append must first let the earlier appends be flushed.
std::optional<bool> WalFileAccess::room_now(const WalFile& f) {
  bool room = false;
  {
    std::shared_lock index(f.index_mu_);
    const size_t n = written_count(f);
    room = n > 0 && written_page(f, n - 1).has_room();
  }
  if ((room || f.unflushed_appends_ == 0) && f.unflushed_appends_ < kGroupAppends) return room;
  return std::nullopt;
}

// 3. Under io_mu_: the append planned on the written state (memory changes
// only once it is durable). The last page is copied (items included) so
// that its in-place update can be written from the copy.
Result<WalFileAccess::AppendPlan> WalFileAccess::plan_append(WalFile& f, bool room, const RecordKey& key,
                                                             uint8_t state, size_t record_size) {
  AppendPlan plan;
  plan.room = room;
  {
    std::shared_lock index(f.index_mu_);
    const size_t n = written_count(f);
    plan.page_index = room ? n - 1 : n;
    if (room) plan.page = written_page(f, plan.page_index);
    else if (plan.page_index > 0) plan.prev_pos = written_page(f, plan.page_index - 1).position;
  }
  plan.page_at = written_end(f);
  plan.record_at = room ? plan.page_at : plan.page_at + kPageAtomSize;
  plan.new_end = plan.record_at + record_size;
  if (plan.new_end > 0xFFFF'FFFFull)
    return fail(fmt::format("Write operation failed, error: WAL-file {} cannot grow beyond 4 GiB", f.path_.string()));
  if (!room) {
    plan.page = Page::make(plan.prev_pos);
    plan.page->position = static_cast<uint32_t>(plan.page_at);
  }
  if (room) plan.before_item = plan.page;  // the page as written before this append
  auto index_of = plan.page->add_item(key.tx, key.subterm, key.version, state, static_cast<uint32_t>(plan.record_at));
  if (!index_of) return fail("Failed to add a one more item on the page");
  plan.item = *index_of;
  plan.header_before = written_header(f);
  return plan;
}

// 4. Under io_mu_: the record atom and the page's in-place update, or the
// new page atom, the record and the previous page's link. A write that
// fails part-way is undone (undo_append).
Result<void> WalFileAccess::write_append(WalFile& f, const AppendPlan& plan, const std::string& record) {
  Result<void> ok;
  if (plan.room) {
    ok = write_wal_bytes(*f.io_, plan.record_at, record);
    if (ok) ok = write_page_changes(*f.io_, *plan.page, PageWrite::CountersAndItem, plan.item);
  } else {
    std::string atom;
    Atom{.size = kPageAtomSize, .magic = kMagicAdr, .version = 1, .body = {}}.encode_header(atom);
    atom += plan.page->encode();
    ok = write_page_bytes(*f.io_, plan.page_at, atom);
    if (ok) ok = write_wal_bytes(*f.io_, plan.record_at, record);
    if (ok && plan.prev_pos) {
      Page link = Page::make(std::nullopt);
      link.position = *plan.prev_pos;
      link.body.next = static_cast<uint32_t>(plan.page_at);
      ok = write_page_changes(*f.io_, link, PageWrite::Next, 0);
    }
  }
  if (!ok) (void)undo_append(f, plan, ok.error().text);
  return ok;
}

// A write that fails part-way reports failure, so what it wrote must not
// outlive it: the next shared flush would make it durable, and a restart
// would find the failed record. The bytes behind the written end are the
// next append's place and are written over by it; what the append changed
// before the end (the page's counters and item, the previous page's link,
// the header) is put back here, under io_mu_, before anyone flushes.
// Should that fail too, the file is broken.
Result<void> WalFileAccess::undo_append(WalFile& f, const AppendPlan& plan, const std::string& why) {
  Result<void> back;
  if (plan.before_item) {
    const uint64_t body = uint64_t{plan.before_item->position} + ATOM_HEADER_SIZE;
    back = write_page_bytes(*f.io_, body + kPageCountersOffset, plan.before_item->encode_counters());
    if (back)
      back = write_page_bytes(*f.io_, body + PAGE_HEADER_SIZE + uint64_t{PAGE_ITEM_SIZE} * plan.item,
                              std::string(PAGE_ITEM_SIZE, '\0'));
  } else if (plan.prev_pos) {
    Page link = Page::make(std::nullopt);
    link.position = *plan.prev_pos;
    link.body.next = 0;  // the previous page was the last one
    back = write_page_changes(*f.io_, link, PageWrite::Next, 0);
  }
  if (back) back = f.io_->write_at(0, WalHeader(plan.header_before).encode(std::nullopt));
  if (!back) {
    f.broken_ = fmt::format("WAL-file {} could not undo a failed write ({}), error: {}", f.path_.string(), why,
                            back.error().text);
    f.broken_flag_.store(true);
    logger_of(f.env_).error("{}", *f.broken_);
  }
  return back;
}

// 5. Under io_mu_: the header's counters, written when the append moved one
// of them. Gives the header after the append.
Result<WalHeader> WalFileAccess::patch_header(WalFile& f, const AppendPlan& plan, const RecordKey& key) {
  WalHeader header = plan.header_before;
  if (!header.update_range(key.tx, key.subterm)) return header;
  if (auto w = f.io_->write_at(0, header.encode(std::nullopt)); !w) {
    logger_of(f.env_).error("Unable to write to WAL-file {}, error: {}", f.path_.string(), w.error().text);
    (void)undo_append(f, plan, w.error().text);
    return fail(fmt::format("Failed to patch WAL-file {} header, error: {}", f.path_.string(), w.error().text));
  }
  return header;
}

// 6. Under io_mu_: the written append noted for the flush that covers it;
// its registry entry is added when memory takes it, and `done` is told by
// the thread whose flush covered it.
void WalFileAccess::note_append(WalFile& f, InsertArgs& args, Claimed& c, AppendPlan& plan, const WalHeader& header,
                                const WalSettings& cfg, InsertDone done) {
  auto e = std::make_shared<SubtermEntry>();
  e->entity = std::move(c.copy);
  e->origin = std::move(args.origin);
  e->created = std::chrono::steady_clock::now();
  e->subterm = c.key.subterm;
  e->position = static_cast<uint32_t>(plan.record_at);
  e->state = static_cast<uint8_t>(args.state.value);
  e->local_tx = args.local_tx;
  const uint64_t seq = ++f.written_seq_;
  if (!plan.room && plan.page_index > 0) touch(f, plan.page_index - 1, seq).body.next = static_cast<uint32_t>(plan.page_at);
  WalChange change{.seq = seq,
                   .flush = cfg.fs_sync,
                   .item = plan.page->body.items[plan.item],
                   .page = plan.page_index,
                   .new_page = !plan.room,
                   .page_position = plan.page->position,
                   .prev = plan.prev_pos,
                   .entry = std::move(e),
                   .version = c.key.version,
                   .subterm = c.key.subterm,
                   .end = plan.new_end,
                   .header = header};
  f.written_.insert_or_assign(plan.page_index, WalFile::WrittenPage{.page = std::move(*plan.page), .seq = seq});
  // A record stored finished (an apply's, a rollback record) moves the
  // completion marks as a state change to its state does (WAL-7): its
  // registry entry is in place when this runs.
  change.outcome->then = [&f, s = c.key.subterm, st = static_cast<uint8_t>(args.state.value), done = std::move(done),
                          full = plan.new_end >= effective_max_file_size(cfg.fs_max_file_size)](
                             const WalChangeOutcome* o) mutable {
    if (o->error) {
      done(fail(*o->error));
      return;
    }
    if (st >= 5 && st <= 9) advance(f, f.max_completed_subterm, f.least_completed_subterm, s, false);
    if (st == 7 || st == 8) {
      advance(f, f.cluster_max_completed_subterm, f.cluster_least_completed_subterm, s, true);
      release_below(f, f.cluster_least_completed_subterm.load());
    }
    done(full);
  };
  note_written(f, std::move(change));
}

// Steps 2 to 6, under io_mu_. `done` is handed on only when no error is
// returned.
Result<void> WalFileAccess::write_claimed(WalFile& f, std::unique_lock<std::mutex>& io, InsertArgs& args, Claimed& c,
                                          const std::string& record, const WalSettings& cfg, InsertDone& done) {
  auto room = wait_for_room(f, io);  // 2
  auto plan = room ? plan_append(f, *room, c.key, static_cast<uint8_t>(args.state.value), record.size())  // 3
                   : Result<AppendPlan>(std::unexpected(room.error()));
  Result<void> ok = plan ? write_append(f, *plan, record) : Result<void>(std::unexpected(plan.error()));  // 4
  auto header = ok ? patch_header(f, *plan, c.key) : Result<WalHeader>(std::unexpected(ok.error()));  // 5
  if (!header) {
    release_pair(f, c.key);
    return std::unexpected(header.error());
  }
  note_append(f, args, c, *plan, *header, cfg, std::move(done));  // 6
  if (args.visible) args.visible();
  return {};
}

void WalFileAccess::insert(WalFile& f, InsertArgs args, InsertDone done, const WriteHandOff* hand) {
  std::unique_lock io(f.io_mu_, std::defer_lock);
  // Up to the written change; `done` is handed on only by a path that
  // returns no error.
  auto written = [&]() -> Result<void> {
    logger_of(f.env_).debug("insert_with_state: term: {}, state: {}", f.term_, args.state.fmt());
    auto claimed = claim_pair(f, args, done, hand);  // 1
    if (!claimed) return std::unexpected(claimed.error());
    if (!*claimed) return {};  // handed on to the state change
    Claimed& c = **claimed;
    std::string record = DataAtom{}.encode(args.entity);
    if (record.size() > kMaxAtomSize) {
      release_pair(f, c.key);
      return fail(fmt::format("Write operation failed, error: a record of {} bytes exceeds the atom limit {}",
                              record.size(), kMaxAtomSize));
    }
    const WalSettings cfg = f.env_.cfg->get();
    io.lock();
    if (hand && !f.broken_ && !room_now(f)) {
      // It would wait for a flush: it goes on where waiting is allowed,
      // its pair still claimed.
      io.unlock();
      hand->to_pool([&f, args = std::move(args), c = std::move(c), record = std::move(record), cfg,
                     done = std::move(done)]() mutable {
        std::unique_lock lk(f.io_mu_);
        auto w = write_claimed(f, lk, args, c, record, cfg, done);
        end_write(f, lk, w, done, nullptr);
      });
      return {};
    }
    return write_claimed(f, io, args, c, record, cfg, done);
  }();
  end_write(f, io, written, done, hand);
}

// -------------------------------------------------------------- set state

Result<void> set_subterm_state(WalFile& file, uint32_t subterm, types::SubtermState state) {
  return wait_for_done<Result<void>>(
      [&](StateDone done) { WalFileAccess::set_state(file, subterm, state, std::move(done), nullptr); });
}

void set_subterm_state(WalFile& file, uint32_t subterm, types::SubtermState state, StateDone done) {
  WalFileAccess::set_state(file, subterm, state, std::move(done), nullptr);
}

void set_subterm_state(WalFile& file, uint32_t subterm, types::SubtermState state, StateDone done,
                       const WriteHandOff& hand) {
  WalFileAccess::set_state(file, subterm, state, std::move(done), &hand);
}

// A state change's steps, in order: nothing to do when the registry shows
// the state already (1); find the items to change on the written state (2);
// write them (3); note the written change for the flush that covers it (4).

// 1. Nothing to do only when the registry still holds the sub-term from its
// first version on and every version already has the state. After a trim
// the registry can hold a later version alone while an earlier one on disk
// still has another state; that case takes the full path.
bool WalFileAccess::state_already_set(const WalFile& f, uint32_t s, uint8_t st) {
  std::shared_lock reg(f.registry_mu_);
  auto it = f.registry_.find(s);
  return it != f.registry_.end() && !it->second.empty() && it->second.begin()->first <= 1 &&
         std::all_of(it->second.begin(), it->second.end(),
                     [st](const auto& v) { return v.second->state.load() == st; });
}

// 2. Under io_mu_: the (page, item) pairs of the sub-term whose state
// differs, on the written state: an append or state change of the sub-term
// that is written but not yet flushed counts as done here.
Result<std::vector<std::pair<size_t, size_t>>> WalFileAccess::state_targets(const WalFile& f, uint32_t s,
                                                                             uint8_t st) {
  std::vector<std::pair<size_t, size_t>> targets;
  std::shared_lock index(f.index_mu_);
  bool covered = false, held = false;
  for (size_t pi = 0, n = written_count(f); pi < n; ++pi) {
    const Page& p = written_page(f, pi);
    if (!p.covers(s)) continue;
    covered = true;
    for (auto [pos, idx] : p.items_of_subterm(s)) {
      held = true;
      if (p.body.items[idx].state != st) targets.emplace_back(pi, idx);
    }
  }
  if (!covered) return fail("Unable to set state, Page not found");
  if (!held) return fail(fmt::format("Page does not contain sub-term: {}", s));
  return targets;
}

// 3. Under io_mu_: each item written with the new state. When one fails,
// the items already changed (and the failed one, which may have been
// written in part) are put back from one-item images of the pages as
// written before, so that no item of a failed state change is left for the
// next flush to make durable. Should that fail too, the file is broken.
Result<void> WalFileAccess::write_states(WalFile& f, const std::vector<std::pair<size_t, size_t>>& targets,
                                         uint8_t st) {
  std::vector<std::pair<Page, size_t>> changed;
  for (auto [pi, idx] : targets) {
    // A one-item image of the page: its position and the changed item.
    Page patch = Page::make(std::nullopt);
    {
      std::shared_lock index(f.index_mu_);
      const Page& p = written_page(f, pi);
      patch.position = p.position;
      patch.body.items.assign(idx + 1, PageItem{});
      patch.body.items[idx] = p.body.items[idx];
    }
    Page before = patch;
    patch.body.items[idx].state = st;
    auto w = write_page_changes(*f.io_, patch, PageWrite::Item, idx);
    changed.emplace_back(std::move(before), idx);
    if (w) continue;
    for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
      if (auto back = write_page_changes(*f.io_, it->first, PageWrite::Item, it->second); !back) {
        f.broken_ = fmt::format("WAL-file {} could not undo a failed write ({}), error: {}", f.path_.string(),
                                w.error().text, back.error().text);
        f.broken_flag_.store(true);
        logger_of(f.env_).error("{}", *f.broken_);
        break;
      }
    }
    return w;
  }
  return {};
}

// 4. Under io_mu_: the change noted, even when nothing was written: the
// registry then takes the state in write order, after the unflushed change
// that wrote it. The completion marks move once the state is durable,
// before the writer is told.
void WalFileAccess::note_state_change(WalFile& f, uint32_t s, uint8_t st,
                                      std::vector<std::pair<size_t, size_t>> targets, bool sync, StateDone done) {
  const uint64_t seq = ++f.written_seq_;
  for (auto [pi, idx] : targets) touch(f, pi, seq).set_state(idx, st);
  WalChange c{.seq = seq,
              .flush = sync && !targets.empty(),
              .states = std::move(targets),
              .subterm = s,
              .state = st,
              .end = written_end(f),
              .header = written_header(f)};
  c.outcome->then = [&f, s, st, done = std::move(done)](const WalChangeOutcome* o) mutable {
    if (o->error) {
      done(fail(*o->error));
      return;
    }
    if (st >= 5 && st <= 9 && !o->all_completed) advance(f, f.max_completed_subterm, f.least_completed_subterm, s, false);
    if ((st == 7 || st == 8) && !o->all_cluster) {
      advance(f, f.cluster_max_completed_subterm, f.cluster_least_completed_subterm, s, true);
      release_below(f, f.cluster_least_completed_subterm.load());
    }
    done({});
  };
  note_written(f, std::move(c));
}

void WalFileAccess::set_state(WalFile& f, uint32_t s, types::SubtermState state, StateDone done,
                              const WriteHandOff* hand) {
  std::unique_lock io(f.io_mu_, std::defer_lock);
  const uint8_t st = static_cast<uint8_t>(state.value);
  const bool unchanged = state_already_set(f, s, st);  // 1
  // Up to the written change; `done` is handed on only by a path that
  // writes.
  auto written = [&]() -> Result<void> {
    if (unchanged) return {};
    logger_of(f.env_).debug("[set_subterm_state] {}.{} State: {}", f.term_, s, state.fmt());
    io.lock();
    if (f.broken_) return fail(*f.broken_);
    auto targets = state_targets(f, s, st);  // 2
    if (!targets) return std::unexpected(targets.error());
    if (auto w = write_states(f, *targets, st); !w) return w;  // 3
    note_state_change(f, s, st, std::move(*targets), f.env_.cfg->get().fs_sync, std::move(done));  // 4
    return {};
  }();
  end_write(f, io, written, done, hand);
  if (written && unchanged) done({});
}

void WalFileAccess::release_below(WalFile& f, uint32_t least) {
  std::unique_lock reg(f.registry_mu_);
  for (auto it = f.registry_.begin(); it != f.registry_.end() && it->first < least;) {
    bool writing = false;
    for (const auto& [ps, pv] : f.inflight_)
      if (ps == it->first) writing = true;
    it = writing ? std::next(it) : f.registry_.erase(it);
  }
}

void release_term_data(WalFile& file) {
  WalFileAccess::release_below(file, file.cluster_least_completed_subterm.load());
}

size_t WalFileAccess::release_finished(WalFile& f, std::chrono::steady_clock::time_point before, uint32_t keep_from) {
  size_t dropped = 0;
  std::unique_lock reg(f.registry_mu_);
  // The mark first follows what is finished here: a record stored finished
  // (an apply, a rollback record) does not move it as a state change does.
  // The walk is advance()'s: from the mark, each next sub-term registered
  // and finished; a sub-term never logged here stops it.
  const uint32_t mark_before = f.least_completed_subterm.load();
  uint32_t mark = std::max(mark_before, f.cluster_least_completed_subterm.load());
  {
    const uint32_t base = mark;
    for (auto it = f.registry_.lower_bound(base); it != f.registry_.end(); ++it) {
      if (it->second.empty() || !it->second.begin()->second) break;
      if (it->second.begin()->second->state.load() < types::SubtermState::PartyCommited) break;
      if (it->first != mark + 1 && !(it->first == base && base != 0)) break;
      mark = it->first;
    }
    fetch_max(f.least_completed_subterm, mark);
    fetch_max(f.max_completed_subterm, mark);
    completed_mark_kept(&logger_of(f.env_), f.term_, "completed mark", f.least_completed_subterm, mark_before);
    mark = f.least_completed_subterm.load();
  }
  for (auto it = f.registry_.begin(); it != f.registry_.end() && it->first <= mark && it->first < keep_from;) {
    bool keep = it->second.empty();  // its first record is being written
    for (const auto& [version, entry] : it->second)
      if (!entry || entry->created >= before || entry->state.load() < types::SubtermState::PartyCommited) keep = true;
    for (const auto& [ps, pv] : f.inflight_)
      if (ps == it->first) keep = true;
    if (keep) {
      ++it;
    } else {
      it = f.registry_.erase(it);
      ++dropped;
    }
  }
  return dropped;
}

size_t release_finished(WalFile& file, std::chrono::steady_clock::time_point before, uint32_t keep_from) {
  return WalFileAccess::release_finished(file, before, keep_from);
}

void WalFileAccess::advance(WalFile& f, std::atomic<uint32_t>& max_c, std::atomic<uint32_t>& least_c, uint32_t s,
                            bool cluster) {
  auto& log = logger_of(f.env_);
  const std::string_view which = cluster ? "cluster-wide completed mark" : "completed mark";
  uint32_t m = std::max(fetch_max(max_c, s), s);
  uint32_t l = least_c.load();
  if (m <= l + 1) {
    uint32_t expected = m - 1;
    bool set = least_c.compare_exchange_strong(expected, m);
    completed_mark_kept(&log, f.term_, which, least_c, l);
    if (cluster)
      log.debug("[data_version] update_completed cluster_least_completed_subterm by compare_exchange: {} -> {}",
                set ? "SET" : "IGN", m);
    else
      log.debug("[data_version] update_completed least_completed_subterm by compare_exchange: {} -> {}",
                set ? "SET" : "IGN", m);
    return;
  }
  auto done = [cluster](const SubtermEntry& e) {
    uint8_t st = e.state.load();
    return cluster ? (st == 7 || st == 8) : st >= 5;
  };
  // The walk starts at the mark; below the cluster-completed mark every
  // sub-term is finished everywhere and may have left the registry. From
  // there on each sub-term must be registered and done: a sub-term never
  // logged here is a hole the mark must not pass.
  uint32_t c = cluster ? l : std::max(l, f.cluster_least_completed_subterm.load()), counted = 0;
  size_t registered = 0;
  {
    std::shared_lock reg(f.registry_mu_);
    registered = f.registry_.size();
    const uint32_t base = c;
    for (auto it = f.registry_.lower_bound(base); it != f.registry_.end(); ++it) {
      if (it->second.empty()) continue;
      if (!done(*it->second.begin()->second)) break;
      if (it->first != c + 1 && !(it->first == base && base != 0)) break;
      c = it->first;
      ++counted;
    }
  }
  uint32_t prev = fetch_max(least_c, c);
  completed_mark_kept(&log, f.term_, which, least_c, l);
  if (cluster)
    log.debug("[data_version] Cluster update_completed fetch_max {} -> {}; completed subs: {}/{}", prev, c, counted,
              registered);
  else
    log.debug("[data_version] update_completed fetch_max {} -> {}; completed subs: {}/{}", prev, c, counted,
              registered);
}

// ------------------------------------------------------------------- read

Result<WalRecord> read_wal_record(const WalFile& file, uint32_t subterm, uint32_t version) {
  return WalFileAccess::read(file, subterm, version);
}

Result<WalRecord> WalFileAccess::read(const WalFile& f, uint32_t s, uint32_t v) {
  std::optional<FoundItem> found;
  size_t page_no = 0;
  {
    std::shared_lock index(f.index_mu_);
    for (size_t i = 0; i < f.pages_.size() && !found; ++i) {
      found = f.pages_[i].find(s, v);
      page_no = i;
    }
  }
  if (!found) {
    return fail(fmt::format("Sub-term {} not found in wal-file, term {}", s, f.term_), kNotInFile);
  }
  auto wrap = [&](const std::string& inner) {
    return fail(fmt::format("Unable to read WAL-file record, position: {} ({}, {}, {}, {}), subterm: {}, version: {}, error: {}",
                            found->position, found->position, page_no, found->index, found->state, s, v, inner));
  };
  auto atom = read_atom(*f.io_, found->position, kMagicDat);
  if (!atom) return wrap(atom.error().text);
  if (!*atom) return fail(fmt::format("Unable to read WAL-file record header {}:{}", s, v));
  auto entity = decode_record_body((*atom)->body);
  if (!entity) return wrap(entity.error().text);
  return WalRecord{.entity = std::move(*entity), .position = found->position, .state = found->state};
}

Result<std::vector<VersionedRecord>> read_subterm_records(const WalFile& file, uint32_t subterm) {
  return WalFileAccess::read_subterm(file, subterm);
}

Result<std::vector<VersionedRecord>> WalFileAccess::read_subterm(const WalFile& f, uint32_t s) {
  std::set<uint32_t> wanted;  // the versions indexed for the sub-term
  {
    std::shared_lock index(f.index_mu_);
    for (const auto& p : f.pages_)
      for (auto [pos, idx] : p.items_of_subterm(s)) wanted.insert(p.body.items[idx].version);
  }
  if (wanted.empty()) return fail(fmt::format("Sub-term {} not found in wal-file, term {}", s, f.term_), kNotInFile);
  std::vector<VersionedRecord> out;
  out.reserve(wanted.size());
  for (uint32_t v : wanted) {
    auto rec = read(f, s, v);
    if (!rec) return std::unexpected(rec.error());
    out.push_back(VersionedRecord{.version = v, .record = std::move(*rec)});
  }
  return out;
}

std::optional<uint32_t> wal_max_completed(const WalFile& file) {
  return WalFileAccess::stat(file, [](std::vector<Page>& p, spdlog::logger* l) { return page_max_completed(p, l); });
}
std::optional<uint32_t> wal_least_completed(const WalFile& file) {
  return WalFileAccess::stat(file, [](std::vector<Page>& p, spdlog::logger* l) { return page_least_completed(p, l); });
}
std::optional<uint32_t> wal_cluster_completed(const WalFile& file) {
  return WalFileAccess::stat(file,
                             [](std::vector<Page>& p, spdlog::logger* l) { return page_cluster_completed(p, l); });
}
std::optional<uint32_t> wal_load_start(const WalFile& file) {
  return WalFileAccess::stat(file, [](std::vector<Page>& p, spdlog::logger* l) { return page_load_start(p, l); });
}
std::optional<uint32_t> page_last_subterm(const WalFile& file) {
  return WalFileAccess::stat(file, [](std::vector<Page>& p, spdlog::logger*) { return page_last_subterm(p); });
}

uint32_t highest_subterm(const WalFile& file) {
  return std::max(page_last_subterm(file).value_or(0), file.highest_registered_subterm());
}

// ------------------------------------------------------------------- load

Result<std::shared_ptr<WalFile>> load_wal_file(const WalEnv& env, const fs::path& path) {
  return WalFileAccess::load(env, path);
}

// The load's steps, in order: open the file (1), read its header (2), walk
// its pages against the records (3), repair what the last group of appends
// left unfinished (4), restore the marks (5), register what a running node
// holds (6).

// 1. The file named `path`, opened for reading and writing; its name raises
// the per-date file counter.
Result<std::unique_ptr<FileIo>> WalFileAccess::open_for_load(const WalEnv& env, const fs::path& path) {
  auto& log = logger_of(env);
  auto name = parse_wal_file_name(path.filename().string());
  if (!name) return std::unexpected(name.error());
  int64_t unix_sec = std::chrono::duration_cast<std::chrono::seconds>(env.now().time_since_epoch()).count();
  env.numbers->note(name->date8, name->index, epoch_tick(unix_sec, env.epoch_sec));

  std::error_code ec;
  if (!fs::exists(path, ec)) {
    auto msg = fmt::format("Could not open WAL-file, file {} is not exists", path.string());
    log.error("{}", msg);
    return fail(msg);
  }
  auto io = env.open(path, OpenMode::ReadWrite);
  if (!io) {
    auto msg = fmt::format("Can't open file: {}", io.error().text);
    log.error("{}", msg);
    return fail(msg);
  }
  return std::move(*io);
}

// 2. The header: its counters, its prefix, and that it names this node.
Result<WalFileAccess::LoadedHeader> WalFileAccess::read_header(const WalEnv& env, FileIo& file,
                                                               const std::string& ps) {
  auto& log = logger_of(env);
  auto ha = read_atom(file, 0, kMagicWal);
  if (!ha) {
    auto msg = fmt::format("Error while reading WAL-file {}, error: {}", ps, ha.error().text);
    log.error("{}", msg);
    return fail(msg);
  }
  if (!*ha) return fail(fmt::format("File {} has no valid header", ps));
  const Atom& hatom = **ha;
  auto header = WalHeader::decode_counters(hatom.body);
  std::optional<types::WalPrefix> prefix;
  std::string herr;
  if (!header) {
    herr = header.error().text;
  } else {
    auto pr = types::decode_message<types::WalPrefix>(std::string_view(hatom.body).substr(24));
    if (!pr) herr = fmt::format("Unable to decode WAL-file header, error: {}", pr.error().text());
    else prefix = std::move(*pr);
  }
  if (!herr.empty()) {
    auto msg = fmt::format("Unable decode WAL-file header, error: {}", herr);
    log.error("{}", msg);
    return fail(msg);
  }

  // The file belongs to this node: a file of another node's folder (a copy,
  // or two nodes set to the same fs_dir) is not adopted.
  const WalSettings own = env.cfg->get();
  if (!own.uuid.empty() && !prefix->node.empty() && !same_node(own.uuid, prefix->node)) {
    auto msg = fmt::format("WAL-file {} belongs to node {}, not to this node {}; the file is left unchanged", ps,
                           prefix->node, own.uuid);
    log.error("{}", msg);
    return fail(msg);
  }
  return LoadedHeader{.header = *header, .prefix = std::move(*prefix), .size = hatom.size};
}

namespace {

// The size of the item's record atom when it is one: a "@dat" atom inside
// the file, behind its page and behind the previous record. With `deep` it
// is read whole and must decode to the item's own key.
std::optional<uint32_t> record_atom_size(FileIo& file, const PageItem& it, uint64_t page_pos, uint64_t last_record,
                                         uint64_t size, bool deep) {
  const uint64_t at = it.position;
  if (at < page_pos + kPageAtomSize || at <= last_record || at + kDataAtomHeaderSize > size) return std::nullopt;
  if (deep) {
    auto ra = read_atom(file, at, kMagicDat);
    if (!ra || !*ra || (*ra)->size < kDataAtomHeaderSize) return std::nullopt;
    auto e = decode_record_body((*ra)->body);
    if (!e) return std::nullopt;
    auto k = record_key(*e, it.subterm, it.version);
    if (k && (k->tx != it.tx || k->subterm != it.subterm)) return std::nullopt;
    return (*ra)->size;
  }
  char head[ATOM_HEADER_SIZE];
  auto n = file.read_at(at, head, sizeof head);
  if (!n || *n < sizeof head) return std::nullopt;
  auto a = read_atom_size(std::string_view(head, sizeof head));
  if (!a || a->magic_differs(kMagicDat) || a->size < kDataAtomHeaderSize || at + a->size > size) return std::nullopt;
  return a->size;
}

// The page body with its first `good` items only.
PageBody first_items(const PageBody& body, size_t good, uint64_t pos) {
  PageBody rebuilt{.first_tx = 0, .last_tx = 0, .items = {}, .prev = body.prev, .next = 0,
                   .first_subterm = 0, .last_subterm = 0};
  Page tmp = Page::from_body(std::move(rebuilt), static_cast<uint32_t>(pos), nullptr);
  for (size_t i = 0; i < good; ++i) {
    const auto& it = body.items[i];
    tmp.add_item(it.tx, it.subterm, it.version, it.state, it.position);
  }
  return tmp.body;
}

}  // namespace

// 3. The pages, checked against the file. What the last group of appends
// did not finish (see the file's notes on crashes) is marked to be cut: the
// newest page's trailing items, a link to a page that was not written. Each
// only where nothing more than that group's data lies behind it; anything
// else that does not check out is damage, and the load stops, naming the
// file and the offset, before it changes a byte.
Result<WalFileAccess::ScannedPages> WalFileAccess::scan_pages(const WalEnv& env, FileIo& file, const std::string& ps,
                                                              uint64_t header_size, uint64_t size) {
  auto& log = logger_of(env);
  auto damaged = [&](uint64_t at, const std::string& what) -> Result<ScannedPages> {
    auto msg = fmt::format("WAL-file {} is damaged at offset {}: {}; the file is left unchanged", ps, at, what);
    log.error("{}", msg);
    return fail(msg);
  };
  ScannedPages out;
  out.valid_end = header_size;
  auto& pages = out.pages;
  uint64_t pos = header_size;
  uint64_t last_record = 0;
  // The page's link is cut: it is the last group's when its page is full
  // and nothing but one group's data lies behind the records indexed so far.
  auto cut_link = [&](uint64_t at, const std::string& what) -> Result<void> {
    if (pages.back().has_room() || !group_tail(file, out.valid_end, size)) {
      auto d = damaged(at, what);
      return std::unexpected(d.error());
    }
    out.cut = true;
    out.why = what;
    pages.back().body.next = 0;
    out.rewrite.insert(pages.size() - 1);
    return {};
  };
  while (true) {
    auto pa = read_atom(file, pos, kMagicAdr);
    const bool at_link = !pages.empty();
    if (!pa || !*pa || (*pa)->size != kPageAtomSize) {
      if (!at_link && pos >= size) break;  // the header alone: no record yet
      // A new page is started behind a full one (or behind the header) and
      // linked only after it was written.
      const std::string what =
          fmt::format("no valid page at {} ({})", pos, !pa ? pa.error().text : std::string("incomplete atom"));
      if (at_link) {
        if (auto c = cut_link(pos, fmt::format("the page at {} links to {}", pages.back().position, what)); !c)
          return std::unexpected(c.error());
        out.why = what;
        break;
      }
      if (!group_tail(file, out.valid_end, size)) return damaged(pos, what);
      out.cut = true;
      out.why = what;
      break;
    }
    auto body = Page::decode((*pa)->body);
    if (!body) return fail(fmt::format("Failed to read Wal-file TOC: {}", body.error().text));
    out.valid_end = std::max(out.valid_end, pos + kPageAtomSize);
    // The records of the newest page, where an interrupted append leaves its
    // traces, are read whole; those of the full pages before it only checked
    // for their atom.
    const bool newest = body->next == 0;
    size_t good = 0;
    for (const auto& it : body->items) {
      auto atom_size = record_atom_size(file, it, pos, last_record, size, newest);
      if (!atom_size) break;
      last_record = it.position;
      out.valid_end = std::max(out.valid_end, uint64_t{it.position} + *atom_size);
      ++good;
    }
    const bool shortened = good < body->items.size();
    if (shortened) {
      const uint64_t item_at = pos + ATOM_HEADER_SIZE + PAGE_HEADER_SIZE + uint64_t{PAGE_ITEM_SIZE} * good;
      const auto& bad = body->items[good];
      const std::string what = fmt::format("item {} of the page at {} (sub-term {}, version {}) names no record at {}",
                                           good, pos, bad.subterm, bad.version, bad.position);
      // Only the newest page's last items can be the last group's: no more
      // of them than a group has appends, and nothing but that group's data
      // behind the records kept. Items behind the first bad one may name
      // their records; none of them was acknowledged (each flush covers
      // every write before it), so they go with it.
      if (!newest) return damaged(item_at, what);
      if (body->items.size() - good > kGroupAppends)
        return damaged(item_at, fmt::format("{}, with {} items from it on", what, body->items.size() - good));
      if (!group_tail(file, out.valid_end, size)) return damaged(item_at, what);
      out.cut = true;
      out.why = fmt::format("page at {} counts {} items, {} of them written", pos, body->items.size(), good);
      *body = first_items(*body, good, pos);
      out.rewrite.insert(pages.size());
    }
    pages.push_back(Page::from_body(std::move(*body), static_cast<uint32_t>(pos), env.log.get()));
    auto next = pages.back().next_link();
    if (shortened || !next) break;
    if (*next <= pos) {
      // Links only ever point forward: a link written half is the last
      // group's, under the same conditions as a link to a missing page.
      if (auto c = cut_link(pos + ATOM_HEADER_SIZE + kPageNextOffset,
                            fmt::format("page at {} links back to {}", pos, *next));
          !c)
        return std::unexpected(c.error());
      break;
    }
    pos = *next;
  }
  return out;
}

// 4. The header counters as the indexed records give them; the stray bytes
// behind the last indexed record checked as one group's at most. What was
// cut is written back (shortened pages, the header) and the file is cut
// behind the last valid atom, before any new append. Gives the header.
Result<WalHeader> WalFileAccess::repair_tail(const WalEnv& env, FileIo& file, const std::string& ps,
                                            const WalHeader& read, ScannedPages& scan, uint64_t size) {
  auto& log = logger_of(env);
  WalHeader want;
  want.atom = read.atom;
  for (const auto& p : scan.pages)
    for (const auto& it : p.body.items) want.update_range(it.tx, it.subterm);
  const bool header_differs = !(want == read);
  if (scan.valid_end < size) {
    if (!group_tail(file, scan.valid_end, size)) {
      auto msg = fmt::format(
          "WAL-file {} is damaged at offset {}: {} bytes behind the last indexed record hold more than one group of "
          "appends; the file is left unchanged",
          ps, scan.valid_end, size - scan.valid_end);
      log.error("{}", msg);
      return fail(msg);
    }
    scan.cut = true;
    if (scan.why.empty()) scan.why = fmt::format("{} bytes behind the last indexed atom", size - scan.valid_end);
  }
  if (!scan.cut && !header_differs) return want;
  if (scan.cut) log.warn("WAL-file {}: {}; the unwritten tail is cut at {}", ps, scan.why, scan.valid_end);
  for (size_t i : scan.rewrite) {
    auto w = file.write_at(uint64_t{scan.pages[i].position} + 9, scan.pages[i].encode());
    if (!w) return fail(fmt::format("Failed to read Wal-file TOC: {}", w.error().text));
  }
  if (header_differs) {
    if (auto w = file.write_at(0, want.encode(std::nullopt)); !w)
      return fail(fmt::format("Unable to write to WAL-file {}, error: {}", ps, w.error().text));
  }
  if (scan.valid_end < size) {
    if (auto t = file.truncate(scan.valid_end); !t)
      return fail(fmt::format("Unable to write to WAL-file {}, error: {}", ps, t.error().text));
  }
  if (env.cfg->get().fs_sync) {
    if (auto sy = file.sync_data(); !sy)
      return fail(fmt::format("Unable to write to WAL-file {}, error: {}", ps, sy.error().text));
  }
  return want;
}

// 5. The completion marks. The page statistics pass over sub-terms the file
// never held; the marks must stop below such a hole, or a later catch-up of
// the missing sub-term is taken for data already here (WAL-7).
void WalFileAccess::restore_marks(WalFile& f) {
  spdlog::logger* lp = f.env_.log.get();
  f.least_completed_subterm =
      std::min(page_least_completed(f.pages_, lp).value_or(0), page_held_completed(f.pages_, false));
  f.cluster_least_completed_subterm = page_load_cluster_mark(f.pages_, lp);
  f.max_completed_subterm = page_max_completed(f.pages_, lp).value_or(0);
  f.cluster_max_completed_subterm = page_cluster_max_completed(f.pages_, lp).value_or(0);
}

namespace {

// A decided commit that is not yet ClusterCommited: at its origin, its
// check and its ClusterCommited are still to come.
bool commit_not_everywhere(uint8_t state) {
  return state == types::SubtermState::ClusterSaved || state == types::SubtermState::PartyCommited ||
         state == types::SubtermState::NodesCommited;
}

}  // namespace

// 6a. Where the registry of a loaded file starts (WAL-9): past the completed
// mark, or at this node's own first committed sub-term below it whose
// ClusterCommited waits for its check, whichever is lower. `items` are the
// pages' items by sub-term and version.
Result<uint32_t> WalFileAccess::registry_start(const WalFile& f,
                                               const std::map<uint32_t, std::map<uint32_t, PageItem>>& items) {
  const uint32_t mark = std::max(f.least_completed_subterm.load(), f.cluster_least_completed_subterm.load());
  const types::PeerUuid own = node_id_from_text(f.env_.cfg->get().uuid);
  for (auto it = items.upper_bound(f.cluster_least_completed_subterm.load()); it != items.end() && it->first <= mark;
       ++it) {
    const auto& [s, versions] = *it;
    if (std::none_of(versions.begin(), versions.end(),
                     [](const auto& v) { return commit_not_everywhere(v.second.state); }))
      continue;
    // One transaction's changes: the first row change names its origin.
    for (const auto& [v, item] : versions) {
      auto rec = read_wal_record(f, s, v);
      if (!rec) return std::unexpected(rec.error());
      auto* change = std::get_if<types::DbInputEntity>(&rec->entity.value);
      if (!change) continue;
      if (change->origin && *change->origin == own) return s;
      break;
    }
  }
  return mark + 1;
}

// 6. The registry: the records from registry_start on, row changes with
// their content, rollback records without; commit records stay out.
Result<void> WalFileAccess::register_loaded(WalFile& f) {
  std::map<uint32_t, std::map<uint32_t, PageItem>> items;
  for (const auto& p : f.pages_)
    for (const auto& it : p.body.items) items[it.subterm].try_emplace(it.version, it);
  auto start = registry_start(f, items);
  if (!start) return std::unexpected(start.error());
  const auto now = std::chrono::steady_clock::now();
  for (auto it = items.lower_bound(*start); it != items.end(); ++it) {
    const auto& [s, versions] = *it;
    for (const auto& [v, item] : versions) {
      auto rec = read_wal_record(f, s, v);
      if (!rec) return std::unexpected(rec.error());
      std::shared_ptr<const types::DbInputEntity> entity;
      if (auto* in = std::get_if<types::DbInputEntity>(&rec->entity.value)) {
        entity = std::make_shared<const types::DbInputEntity>(std::move(*in));
      } else if (!std::holds_alternative<uint32_t>(rec->entity.value)) {
        continue;
      }
      auto e = std::make_shared<SubtermEntry>();
      e->entity = std::move(entity);
      e->created = now;
      e->subterm = s;
      e->position = rec->position;
      e->state = rec->state;
      f.registry_[s][v] = std::move(e);
    }
  }
  return {};
}

Result<std::shared_ptr<WalFile>> WalFileAccess::load(const WalEnv& env, const fs::path& path) {
  const std::string ps = path.string();
  auto io = open_for_load(env, path);  // 1
  if (!io) return std::unexpected(io.error());
  FileIo& file = **io;
  auto size = file.size();
  if (!size) return fail(fmt::format("Error while reading WAL-file {}, error: {}", ps, size.error().text));
  auto head = read_header(env, file, ps);  // 2
  if (!head) return std::unexpected(head.error());
  auto scan = scan_pages(env, file, ps, head->size, *size);  // 3
  if (!scan) return std::unexpected(scan.error());
  auto header = repair_tail(env, file, ps, head->header, *scan, *size);  // 4
  if (!header) return std::unexpected(header.error());

  std::shared_ptr<WalFile> f(new WalFile(env, path, std::move(*io), head->prefix.term));
  f->prefix_ = std::move(head->prefix);
  f->header_ = *header;
  f->end_ = scan->valid_end;
  f->pages_ = std::move(scan->pages);
  restore_marks(*f);  // 5
  logger_of(env).debug("File: term: {}, Header: Subterms: {}..{}, TXs: {}..{}", f->term_, header->first_subterm,
                       header->last_subterm, header->first_tx, header->last_tx);
  if (auto r = register_loaded(*f); !r) return std::unexpected(r.error());  // 6
  return f;
}

// ---------------------------------------------------------------- WalFiles

std::shared_ptr<WalFile> WalFiles::get(uint64_t term) const {
  std::shared_lock lk(mu_);
  auto it = files_.find(term);
  return it == files_.end() ? nullptr : it->second;
}

void WalFiles::put(std::shared_ptr<WalFile> f) {
  std::unique_lock lk(mu_);
  closed_.erase(f->term());
  files_[f->term()] = std::move(f);
}

void WalFiles::put_closed(uint64_t term, ClosedTerm closed) {
  std::unique_lock lk(mu_);
  closed_[term] = std::move(closed);
}

std::optional<ClosedTerm> WalFiles::closed(uint64_t term) const {
  std::shared_lock lk(mu_);
  auto it = closed_.find(term);
  if (it == closed_.end()) return std::nullopt;
  return it->second;
}

std::map<uint64_t, uint32_t> WalFiles::closed_lasts() const {
  std::shared_lock lk(mu_);
  std::map<uint64_t, uint32_t> out;
  for (const auto& [term, c] : closed_) out[term] = c.last;
  return out;
}

size_t WalFiles::size() const {
  std::shared_lock lk(mu_);
  return files_.size();
}

std::map<uint64_t, std::shared_ptr<WalFile>> WalFiles::snapshot() const {
  std::shared_lock lk(mu_);
  return files_;
}

}  // namespace qz::rmc
