#include "road/unconfirmed.hpp"

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "road/road_state.hpp"
#include "road/rows.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

namespace {

using Key = std::pair<uint64_t, uint32_t>;

// The node's unconfirmed rollbacks (RoadState::unconfirmed). Bounded: past
// the limit the oldest are let go.
using Unconfirmed = RoadState::Unconfirmed;
constexpr size_t kUnconfirmedLimit = 16384;

// Under h.road->unconfirmed_mu.
Unconfirmed& unconfirmed_of(const SmHandle& h) { return h.road->unconfirmed; }

void keep_bounded(Unconfirmed& u) {
  while (u.keys.size() > kUnconfirmedLimit) {
    u.origin_of.erase(*u.keys.begin());
    u.rows_of.erase(*u.keys.begin());
    u.keys.erase(u.keys.begin());
  }
  while (u.announced.size() > kUnconfirmedLimit) u.announced.erase(u.announced.begin());
}

// The sub-terms the log holds only rolled back: every logged version of
// them is Rollback or Collision (committed data applied over a rollback
// record is held). A sub-term this node is the origin of is its own
// decision: the registry says so while the process that wrote it runs;
// after a start, the logged change names its origin (the registry's flag is
// not logged, and a start that took its own rollbacks for a member's held
// later changes of their rows back while peers did not answer).
std::set<Key> rolled_back_in_log(const SmHandle& h) {
  std::set<Key> out;
  if (!h.wal_files) return out;
  std::optional<types::PeerUuid> own;
  if (h.node_state)
    if (auto node = h.node_state->snapshot()) own = node->id;
  auto originated_here = [&own](const types::DbInputEntity* e) {
    return own && e && e->origin && *e->origin == *own;
  };
  for (const auto& [term, file] : h.wal_files->snapshot()) {
    std::map<uint32_t, bool> only_rolled_back;
    std::map<uint32_t, uint32_t> first_version;
    for (const auto& page : file->pages())
      for (const auto& item : page.items) {
        const bool rolled_back =
            item.state == types::SubtermState::Rollback || item.state == types::SubtermState::Collision;
        auto [it, added] = only_rolled_back.try_emplace(item.subterm, rolled_back);
        if (!added) it->second = it->second && rolled_back;
        auto [fv, fresh] = first_version.try_emplace(item.subterm, item.version);
        if (!fresh) fv->second = std::min(fv->second, item.version);
      }
    for (const auto& [subterm, rolled_back] : only_rolled_back) {
      if (!rolled_back || subterm == 0) continue;
      if (auto cached = file->cached_versions(subterm); cached && !cached->empty()) {
        const auto& high = cached->rbegin()->second;
        if (high && (high->local_tx != 0 || originated_here(high->entity.get()))) continue;
      } else if (auto rec = read_wal_record(*file, subterm, first_version[subterm]); rec) {
        if (originated_here(std::get_if<types::DbInputEntity>(&rec->entity.value))) continue;
      }
      out.insert({term, subterm});
    }
  }
  return out;
}

// The log's rollbacks join the unconfirmed sub-terms, once per process.
void seed_from_log(const SmHandle& h) {
  {
    std::lock_guard lock(h.road->unconfirmed_mu);
    if (unconfirmed_of(h).seeded) return;
  }
  std::set<Key> from_log = rolled_back_in_log(h);
  std::lock_guard lock(h.road->unconfirmed_mu);
  auto& u = unconfirmed_of(h);
  if (u.seeded) return;
  u.seeded = true;
  u.keys.insert(from_log.begin(), from_log.end());
  keep_bounded(u);
}

}  // namespace

// The unconfirmed sub-terms of the terms the node holds a log file of.
std::set<Key> current_unconfirmed(const SmHandle& h) {
  // The start reads the log for them (note_rollbacks_in_log); a node put
  // together without that step reads it here.
  seed_from_log(h);
  std::lock_guard lock(h.road->unconfirmed_mu);
  auto& u = unconfirmed_of(h);
  // A term whose file is gone is finished with.
  auto gone = [&h](const Key& k) { return !h.wal_files || !h.wal_files->get(k.first); };
  std::erase_if(u.keys, gone);
  std::erase_if(u.origin_of, [&gone](const auto& e) { return gone(e.first); });
  std::erase_if(u.rows_of, [&gone](const auto& e) { return gone(e.first); });
  std::erase_if(u.announced, [&gone](const auto& e) { return gone(e.first); });
  return u.keys;
}

void settle_unconfirmed(const SmHandle& h, uint64_t term, const std::set<uint32_t>& subterms) {
  std::lock_guard lock(h.road->unconfirmed_mu);
  auto& u = unconfirmed_of(h);
  for (const uint32_t s : subterms) {
    u.keys.erase({term, s});
    u.origin_of.erase({term, s});
    u.rows_of.erase({term, s});
  }
}

void note_unconfirmed_rollback(const SmHandle& h, uint64_t term, uint32_t subterm,
                               std::optional<types::PeerUuid> origin) {
  if (!h.wal_files || subterm == 0) return;
  std::lock_guard lock(h.road->unconfirmed_mu);
  auto& u = unconfirmed_of(h);
  const Key key{term, subterm};
  if (origin) {
    // Its origin announced the rollback already.
    if (auto it = u.announced.find(key); it != u.announced.end() && it->second == *origin) {
      u.announced.erase(it);
      return;
    }
    u.origin_of.insert_or_assign(key, *origin);
  }
  u.keys.insert(key);
  keep_bounded(u);
}

void note_rollback_announced(const SmHandle& h, uint64_t term, uint32_t subterm, const types::PeerUuid& sender) {
  if (!h.wal_files || subterm == 0) return;
  std::lock_guard lock(h.road->unconfirmed_mu);
  auto& u = unconfirmed_of(h);
  const Key key{term, subterm};
  if (u.keys.contains(key)) {
    if (auto it = u.origin_of.find(key); it != u.origin_of.end() && it->second == sender) {
      u.keys.erase(key);
      u.origin_of.erase(it);
      u.rows_of.erase(key);
    }
    return;
  }
  u.announced.insert_or_assign(key, sender);
  keep_bounded(u);
}

void note_rollbacks_in_log(const SmHandle& h) { seed_from_log(h); }

void confirm_rollback(const SmHandle& h, uint64_t term, uint32_t subterm) { settle_unconfirmed(h, term, {subterm}); }

std::set<std::pair<uint64_t, uint32_t>> unconfirmed_rollbacks(const SmHandle& h) {
  std::lock_guard lock(h.road->unconfirmed_mu);
  return unconfirmed_of(h).keys;
}

boost::asio::awaitable<std::optional<std::pair<uint64_t, uint32_t>>> unconfirmed_rollback_of_rows(
    const SmHandle& h, const types::DbInputEntity& change) {
  const RowSet rows = change_rows(change);
  if (rows.empty() || !h.wal_files) co_return std::nullopt;
  for (const Key& key : current_unconfirmed(h)) {
    std::optional<RowSet> known;
    {
      std::lock_guard lock(h.road->unconfirmed_mu);
      auto& u = unconfirmed_of(h);
      if (auto it = u.rows_of.find(key); it != u.rows_of.end()) known = it->second;
    }
    if (!known) {
      auto file = h.wal_files->get(key.first);
      if (!file) continue;
      RowSet found;
      if (auto cached = file->cached_versions(key.second); cached && !cached->empty()) {
        for (const auto& [version, entry] : *cached)
          if (entry && entry->entity) found.merge(change_rows(*entry->entity));
      } else {
        Result<std::vector<VersionedRecord>> records;
        if (h.store)
          records = co_await async_read_subterm_records(h.store->io, file, key.second);
        else
          records = read_subterm_records(*file, key.second);
        if (!records) continue;  // read again at the next change; the leader's check-in judges meanwhile
        for (const auto& [version, rec] : *records)
          if (const auto* logged = std::get_if<types::DbInputEntity>(&rec.entity.value))
            found.merge(change_rows(*logged));
      }
      std::lock_guard lock(h.road->unconfirmed_mu);
      auto& u = unconfirmed_of(h);
      if (u.keys.contains(key)) u.rows_of[key] = found;
      known = std::move(found);
    }
    if (rows_meet(*known, rows)) co_return key;
  }
  co_return std::nullopt;
}

}  // namespace qz::rmc
