#include "road/catch_up.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/asio/this_coro.hpp>

#include "codec/schema.hpp"
#include "common/spawn.hpp"
#include "records/accessors.hpp"
#include "road/rule.hpp"
#include "road/road_state.hpp"
#include "road/rows.hpp"
#include "road/unconfirmed.hpp"
#include "wal/data_service.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

namespace rpc = types::rpc;

std::vector<uint32_t> missed_subterms(const types::DataVersion& v) {
  std::vector<uint32_t> out;
  uint32_t prev = 0;
  for (uint32_t s : v.subterm) {
    for (uint32_t m = prev + 1; m < s; ++m) out.push_back(m);
    prev = std::max(prev, s);
  }
  for (uint32_t m = prev + 1; m <= v.last && m != 0; ++m) out.push_back(m);
  return out;
}

CatchUpPlan plan_catch_up(const std::vector<types::DataVersion>& own, TermVersions peers, uint64_t current_term,
                          spdlog::logger& log, const std::map<uint64_t, uint32_t>& closed) {
  CatchUpPlan plan;
  for (const auto& [term, last] : closed) {
    // Held whole up to its last sub-term: only what lies above it may be
    // missing here.
    auto node = peers.extract(term);
    if (!node || node.mapped().last <= last) continue;
    std::vector<uint32_t> list;
    for (uint64_t s = uint64_t{last} + 1; s <= node.mapped().last; ++s) list.push_back(static_cast<uint32_t>(s));
    log.debug("upgrade_data: >>> term {} closed here up to {}: missed subterms: {}", term, last, list);
    plan.total += list.size();
    plan.terms[term] = std::move(list);
  }
  for (const auto& d : own) {
    std::vector<uint32_t> list = missed_subterms(d);
    auto node = peers.extract(d.term);
    if (node) {
      const types::DataVersionCompact& p = node.mapped();
      std::set<uint32_t> want(list.begin(), list.end());
      uint32_t upto = p.last;
      if (p.least) {
        for (uint64_t s = uint64_t{p.least->least} + 1; s < p.least->max; ++s) want.insert(static_cast<uint32_t>(s));
        // In the running term what the peer has not finished may still be
        // under way; an older term's sub-terms are all decided, and the
        // ones this peer has not finished may be committed at another.
        if (d.term >= current_term) upto = p.least->max;
      }
      for (uint64_t s = uint64_t{d.last} + 1; s <= upto; ++s)
        if (!std::binary_search(d.subterm.begin(), d.subterm.end(), static_cast<uint32_t>(s)))
          want.insert(static_cast<uint32_t>(s));
      list.assign(want.begin(), want.end());
      log.debug("upgrade_data: >>> term {} append_with: {} {} => subterms: {}", d.term, p.fmt(), types::debug_text(d),
                list);
    }
    if (!list.empty()) log.debug("upgrade_data: >>> term {} missed subterms: {}", d.term, list);
    plan.total += list.size();
    plan.terms[d.term] = std::move(list);
  }
  // A term that only the peers hold: this node has none of it, so every
  // sub-term up to the peers' last one is fetched. (The peers' completed
  // range says what the peers hold, not what this node holds.)
  for (const auto& [term, p] : peers) {
    std::vector<uint32_t> list;
    for (uint64_t s = 1; s <= p.last; ++s) list.push_back(static_cast<uint32_t>(s));
    plan.total += list.size();
    auto [it, added] = plan.terms.try_emplace(term, list);
    if (!added) {
      log.info("upgrade_data: >>> term {} replaced missed subterm: {} the {}", term, it->second, list);
      it->second = std::move(list);
    }
  }
  if (!plan.terms.empty())
    log.debug("upgrade_data: >>> terms {} total data[{}] batch_subterm_size: {}", plan.terms.size(), plan.total,
              kBatchSubtermSize);
  return plan;
}

namespace {

constexpr auto kDataLoading = static_cast<uint8_t>(LoadState::DataLoading);
constexpr auto kDataLoaded = static_cast<uint8_t>(LoadState::DataLoaded);

// Admission: DataLoading from any other value, in one compare-and-swap.
bool admit(std::atomic<uint8_t>& state) {
  uint8_t cur = state.load();
  do {
    if (cur == kDataLoading) return false;
  } while (!state.compare_exchange_weak(cur, kDataLoading));
  return true;
}

// Stores DataLoaded when the catch-up ends, however it ends; the node has
// then caught up after its start.
struct LoadedOnExit {
  const SmHandle& h;
  ~LoadedOnExit() {
    h.load_state->store(kDataLoaded);
    if (h.caught_up) h.caught_up->store(true);
  }
};

// Fetches the plan's sub-terms term by term, in batches. A term of `probe`
// (term -> first sub-term) is an older term whose end the peers do not
// report: they list a term only from their first unfinished one on, so a
// term they hold whole is not named, and this node, which holds only its
// beginning, cannot tell how far it went. After its list, batches from the
// probe's start are asked for until one brings nothing.
// `unheard` takes each term of which a batch reached no peer
// (upgrade_data_term).
boost::asio::awaitable<void> fetch_plan(const SmHandle& h, const std::map<uint64_t, std::vector<uint32_t>>& terms,
                                        uint64_t from_term, const std::map<uint64_t, uint32_t>& probe,
                                        std::set<uint64_t>* unheard = nullptr) {
  uint16_t timeout_ms = 0;
  {
    auto cfg = co_await h.cfg->read();
    timeout_ms = cfg->tcp_timeout_ms;
  }
  const uint64_t last = h.max_term->load();
  std::set<uint64_t> order;
  for (const auto& [term, list] : terms) order.insert(term);
  for (const auto& [term, start] : probe) order.insert(term);
  for (auto it = order.lower_bound(from_term); it != order.end() && *it <= last; ++it) {
    const uint64_t term = *it;
    if (auto listed = terms.find(term); listed != terms.end()) {
      const auto& list = listed->second;
      for (size_t from = 0; from < list.size(); from += kBatchSubtermSize) {
        std::vector<types::WalDataEntityRequest> batch;
        for (size_t k = from; k < std::min(list.size(), from + kBatchSubtermSize); ++k)
          batch.push_back(types::WalDataEntityRequest{.subterm = list[k], .version = {}});
        co_await upgrade_data_term(h, term, std::move(batch), timeout_ms, unheard);
      }
    }
    auto tail = probe.find(term);
    if (tail == probe.end() || term >= last) continue;
    for (uint64_t from = std::max<uint32_t>(tail->second, 1); from < kSubtermLimit; from += kBatchSubtermSize) {
      std::vector<types::WalDataEntityRequest> batch;
      for (uint64_t s = from; s < from + kBatchSubtermSize; ++s)
        batch.push_back(types::WalDataEntityRequest{.subterm = static_cast<uint32_t>(s), .version = {}});
      if (co_await upgrade_data_term(h, term, std::move(batch), timeout_ms, unheard) == 0) break;
    }
  }
}

boost::asio::awaitable<rpc::Outcome<types::CommonReply>> apply_data(const SmHandle& h, types::WalDataResponse data) {
  const SmServices* s = services_of(h);
  if (!s || !s->apply) co_return rpc::status(rpc::code::internal, std::string(kNoApply));
  // A record held back for a lacking earlier change does not wait for it:
  // this walk brings it (a wait per record made a node that lacked one
  // change spend half a second on every later one of its term, a minute and
  // more for a few hundred, before its next walk fetched the lacking one).
  SmHandle walking = h.clone();
  walking.catch_up_apply = true;
  co_return co_await s->apply(walking, std::move(data));
}

boost::asio::awaitable<rpc::Outcome<types::WalDataResponse>> fetch_data(const SmHandle& h, SharedPeer peer,
                                                                        types::WalDataRequest request,
                                                                        uint16_t timeout_ms) {
  const SmServices* s = services_of(h);
  if (!s || !s->fetch_data) co_return rpc::status(rpc::code::unavailable, std::string(kNoPeerCalls));
  co_return co_await s->fetch_data(h, std::move(peer), std::move(request), timeout_ms);
}

}  // namespace

boost::asio::awaitable<rpc::Outcome<types::WalDataResponse>> fetch_data_whole(const SmHandle& h, SharedPeer peer,
                                                                              types::WalDataRequest request,
                                                                              uint16_t timeout_ms) {
  auto answer = co_await fetch_data(h, peer, request, timeout_ms);
  if (!answer) co_return answer;
  // Every round names one sub-term more at least, or ends.
  for (bool may_leave_out = answer_may_leave_out(*answer); may_leave_out;) {
    std::set<uint32_t> named;
    for (const auto& d : answer->data) named.insert(d.subterm);
    types::WalDataRequest again{.term = request.term, .data = {}, .base = request.base};
    for (const auto& want : request.data)
      if (!named.contains(want.subterm)) again.data.push_back(want);
    if (again.data.empty()) break;
    auto more = co_await fetch_data(h, peer, std::move(again), timeout_ms);
    if (!more) co_return rpc::status(rpc::code::unavailable, std::move(more.error().text));
    if (more->data.empty()) break;
    may_leave_out = answer_may_leave_out(*more);
    for (auto& d : more->data) answer->data.push_back(std::move(d));
  }
  co_return answer;
}

namespace {

inline constexpr int kNotFound = 5;
// The data service's codes of a committed and a rolled-back sub-term.
inline constexpr int32_t kServedCommitted = 1;
inline constexpr int32_t kServedRolledBack = 2;

// Serves the batch from the node's own log and applies what it holds
// committed; those sub-terms count as loaded, whatever the apply did. A
// sub-term the own log holds unfinished (a party member that stopped before
// the commit) or rolled back is left to the peers: the cluster may have
// committed it meanwhile.
boost::asio::awaitable<std::set<uint32_t>> from_own_log(const SmHandle& h, uint64_t term,
                                                        const std::vector<types::WalDataEntityRequest>& batch,
                                                        const types::BaseApi& base) {
  auto& log = *h.log;
  std::set<uint32_t> loaded;
  types::WalDataRequest own{.term = term, .data = batch, .base = base};
  auto answer = co_await do_handle_data(h, std::move(own));
  if (!answer) {
    log.debug("upgrade_data_term from local WAL with ERROR: {}", answer.error().text);
    co_return loaded;
  }
  std::erase_if(answer->data, [](const types::WalData& d) { return d.state != kServedCommitted; });
  if (answer->data.empty()) co_return loaded;
  for (const auto& d : answer->data) loaded.insert(d.subterm);
  auto applied = co_await apply_data(h, std::move(*answer));
  if (applied)
    log.debug("upgrade_data_term from local WAL: OK: {}", applied->result);
  else
    log.debug("upgrade_data_term from local WAL with apply ERROR: {}", applied.error().text);
  co_return loaded;
}

// Whether a served entry carries a change whose origin is `peer`.
bool served_by_origin(const types::WalData& d, const types::PeerUuid& peer) {
  return std::any_of(d.data.begin(), d.data.end(),
                     [&peer](const types::DbInputEntity& e) { return e.origin && *e.origin == peer; });
}

// What one peer contributed to a batch: it did not answer (`silent`), or
// answered with nothing new, a part, or all of it.
enum class PeerAnswer { silent, none, partial, complete };

// Asks one peer for the pending sub-terms that the own log did not give,
// removes what it returned from `pending` and applies it.
struct AskPeer {
  const SmHandle& h;
  const std::string& prefix;
  uint64_t term;
  const types::BaseApi& base;
  const std::set<uint32_t>& loaded;
  uint16_t timeout_ms;
};

boost::asio::awaitable<PeerAnswer> ask_peer(const AskPeer& a, SharedPeer peer,
                                            std::map<uint32_t, types::WalDataEntityRequest>& pending,
                                            int32_t& completed) {
  auto& log = *a.h.log;
  types::WalDataRequest request{.term = a.term, .data = {}, .base = a.base};
  for (const auto& [s, want] : pending)
    if (!a.loaded.contains(s)) request.data.push_back(want);

  auto answer = co_await fetch_data(a.h, peer, std::move(request), a.timeout_ms);
  if (!answer && answer.error().code == kNotFound) answer = types::WalDataResponse{};
  types::PeerUuid id;
  types::PingState state;
  {
    auto p = co_await peer->read();
    id = p->uuid;
    state = p->state;
  }
  if (!answer) {
    if (state == types::PingState::Good || state == types::PingState::Leader)
      log.info("[w:{}] on upgrade_data_term from [{}]: {}", a.prefix, id.short_text(), answer.error().text);
    co_return PeerAnswer::silent;
  }
  // A sub-term still open at the peer finishes through its own steps. A
  // rollback counts only from the sub-term's origin, whose decision it is:
  // another node may hold it rolled back only because it was dropped from
  // the party, which committed without it.
  std::erase_if(answer->data, [&id](const types::WalData& d) {
    if (d.state == kServedRolledBack) return !served_by_origin(d, id);
    return d.state != kServedCommitted;
  });
  if (answer->term == 0 || answer->data.empty()) {
    log.debug("upgrade_data_term: do_handle_apply term {} NO data from: {}", answer->term, id.fmt());
    co_return PeerAnswer::none;
  }
  log.debug("upgrade_data_term: do_handle_apply term {} got data: [{}]", answer->term, answer->data.size());
  const bool complete = answer->data.size() == pending.size();
  for (const auto& d : answer->data) pending.erase(d.subterm);
  types::WalDataResponse whole = *answer;
  auto applied = co_await apply_data(a.h, std::move(whole));
  if (applied) {
    ++completed;
  } else {
    log.warn("on upgrade_data_term from [{}]: {}", id.short_text(), applied.error().text);
    // An apply stops at its first failing record (for example a row this
    // node's database holds while its log does not: it was killed between
    // the two), or holds back the records that an earlier change of their
    // rows has not reached yet (road/row_order.hpp). The records after a
    // failing one are tried one by one then, so that one such record never
    // holds unrelated ones back, in passes while a pass brings something
    // in. Each still goes through the apply's order rule: a record whose
    // earlier change is lacking stays lacking, and the watch fetches it
    // again; nothing goes ahead of a lacking record.
    std::vector<types::WalData> left = std::move(answer->data);
    for (bool first = left.size() == 1; !left.empty(); first = false) {
      if (first) break;  // the whole apply was this one record's
      std::vector<types::WalData> failed;
      for (auto& item : left) {
        types::WalDataResponse one{.term = answer->term, .data = {item}, .base = answer->base};
        auto single = co_await apply_data(a.h, std::move(one));
        if (single) continue;
        log.debug("on upgrade_data_term from [{}]: {}", id.short_text(), single.error().text);
        failed.push_back(std::move(item));
      }
      if (failed.size() == left.size()) break;
      left = std::move(failed);
    }
  }
  co_return complete ? PeerAnswer::complete : PeerAnswer::partial;
}

// ------------------------------------------------ unconfirmed rollbacks (road/unconfirmed.hpp)

using Key = CatchUpWatch::Key;

// Asks every peer for one term's unconfirmed sub-terms (road/unconfirmed.hpp),
// in batches, and settles what the answers decide.
boost::asio::awaitable<void> confirm_rolled_back(const SmHandle& h, uint64_t term, const std::vector<uint32_t>& list,
                                                 uint16_t timeout_ms) {
  auto& log = *h.log;
  const std::string prefix = co_await cfg_prefix(h);
  const types::BaseApi base = co_await read_locked_head(h, 0);
  for (size_t from = 0; from < list.size(); from += kBatchSubtermSize) {
    const auto first = list.begin() + static_cast<std::ptrdiff_t>(from);
    const auto size = static_cast<std::ptrdiff_t>(std::min(kBatchSubtermSize, list.size() - from));
    const std::set<uint32_t> batch(first, first + size);
    std::map<uint32_t, types::WalData> committed;
    std::set<uint32_t> open;
    bool every_peer = true;
    const size_t peers = co_await peers_count(h);
    for (size_t i = 0; i < peers; ++i) {
      SharedPeer peer = co_await peer_at(h, i);
      if (!peer) {
        every_peer = false;
        continue;
      }
      // Committed data is taken from the first peer that sends it.
      types::WalDataRequest request{.term = term, .data = {}, .base = base};
      for (const uint32_t s : batch)
        if (!committed.contains(s)) request.data.push_back(types::WalDataEntityRequest{.subterm = s, .version = {}});
      if (request.data.empty()) break;
      auto answer = co_await fetch_data_whole(h, peer, std::move(request), timeout_ms);
      if (!answer && answer.error().code == kNotFound) answer = types::WalDataResponse{};
      if (!answer) {
        every_peer = false;
        log.debug("[w:{}] confirming rolled-back sub-terms of term {}: {}", prefix, term, answer.error().text);
        continue;
      }
      for (auto& d : answer->data) {
        if (!batch.contains(d.subterm)) continue;
        if (d.state == kServedCommitted)
          committed.try_emplace(d.subterm, std::move(d));
        else if (d.state != kServedRolledBack)
          open.insert(d.subterm);
      }
    }
    std::set<uint32_t> settled;
    for (const uint32_t s : batch)
      if (every_peer && !committed.contains(s) && !open.contains(s)) settled.insert(s);
    if (!settled.empty())
      log.info("[w:{}] rolled back in the cluster, as here: term {} sub-term(s) {}", prefix, term, settled);
    // One record at a time, in passes: a record can build on another of the
    // batch, even on a later one.
    std::map<uint32_t, types::WalData> left = std::move(committed);
    while (!left.empty()) {
      const size_t before = left.size();
      for (auto it = left.begin(); it != left.end();) {
        types::WalDataResponse one{.term = term, .data = {it->second}, .base = base};
        auto applied = co_await apply_data(h, std::move(one));
        if (!applied) {
          log.debug("[w:{}] committed {}.{}, rolled back here, does not apply yet: {}", prefix, term, it->first,
                    applied.error().text);
          ++it;
          continue;
        }
        log.info("[w:{}] committed {}.{}, rolled back here, taken from a peer", prefix, term, it->first);
        settled.insert(it->first);
        it = left.erase(it);
      }
      if (left.size() == before) break;
    }
    settle_unconfirmed(h, term, settled);
  }
}

// Asks the peers about the sub-terms of `confirm` (term -> sub-terms only
// rolled back here) and settles what they decide; the caller holds the
// admission.
boost::asio::awaitable<void> confirm_all(const SmHandle& h, const std::map<uint64_t, std::vector<uint32_t>>& confirm) {
  if (confirm.empty()) co_return;
  uint16_t timeout_ms = 0;
  {
    auto cfg = co_await h.cfg->read();
    timeout_ms = cfg->tcp_timeout_ms;
  }
  for (const auto& [term, list] : confirm) co_await confirm_rolled_back(h, term, list, timeout_ms);
}

// Fetches the plan's sub-terms; the caller holds the admission. `unheard`
// as for fetch_plan.
boost::asio::awaitable<void> fetch_missed(const SmHandle& h, const std::map<uint64_t, std::vector<uint32_t>>& plan,
                                          std::set<uint64_t>* unheard = nullptr) {
  // What follows an older term's last lacking sub-term is probed for too:
  // the node may have missed that term's end as well.
  const uint64_t max_term = h.max_term->load();
  std::map<uint64_t, uint32_t> probe;
  for (const auto& [term, list] : plan)
    if (term < max_term && !list.empty()) probe[term] = list.back() + 1;
  co_await fetch_plan(h, plan, 0, probe, unheard);
}

// The watch's task: the missed sub-terms, then the unconfirmed ones. The
// probes of `probes` (term -> highest held) whose every batch some peer
// answered go to `answered`, for the watch's next check.
boost::asio::awaitable<void> catch_up_running(SmHandle h, std::map<uint64_t, std::vector<uint32_t>> plan,
                                              std::map<uint64_t, std::vector<uint32_t>> confirm,
                                              std::map<uint64_t, uint32_t> probes,
                                              std::shared_ptr<CatchUpWatch::Answered> answered) {
  if (!admit(*h.load_state)) {
    h.log->debug("catch-up of missed sub-terms put off: a catch-up runs");
    co_return;
  }
  LoadedOnExit loaded_on_exit{h};
  std::set<uint64_t> unheard;
  if (!plan.empty()) co_await fetch_missed(h, plan, &unheard);
  {
    std::lock_guard lock(answered->mu);
    for (const auto& [term, top] : probes)
      if (!unheard.contains(term)) answered->above[term] = std::max(answered->above[term], top);
  }
  co_await confirm_all(h, confirm);
}

}  // namespace

namespace {

// lacking_subterms of this node's data versions and its files' completed
// marks against `peers`.
boost::asio::awaitable<std::map<uint64_t, std::set<uint32_t>>> lacking_here(const SmHandle& h,
                                                                            const TermVersions& peers) {
  std::vector<types::DataVersion> own;
  {
    auto dv = co_await h.data_versions->read();
    own = *dv;
  }
  auto mark = [&h](uint64_t term) -> uint32_t {
    auto file = h.wal_files->get(term);
    return file ? file->least_completed_subterm.load() : 0;
  };
  co_return lacking_subterms(own, peers, mark, h.max_term->load(), h.wal_files->closed_lasts());
}

// Leaves out of `plan` what this node's log holds committed at or below
// its file's completed mark. The data versions list only what lies above
// the mark (the registry a start loads), so the plan counts everything
// below as missed, and a restarted node fetched every term it held again
// from its first sub-term, batches that its own log answered, while what
// it really missed waited behind them. What lies below the mark and is
// held only rolled back, or not at all, stays in the plan: its origin may
// have committed it with the rest of a party this node was dropped from.
void drop_committed_here(const SmHandle& h, CatchUpPlan& plan) {
  for (auto& [term, list] : plan.terms) {
    auto file = h.wal_files->get(term);
    if (!file) continue;
    const uint32_t mark = file->least_completed_subterm.load();
    std::set<uint32_t> committed;
    for (const auto& page : file->pages())
      for (const auto& item : page.items)
        if (item.subterm <= mark && item.state >= types::SubtermState::PartyCommited &&
            item.state <= types::SubtermState::ClusterCommited)
          committed.insert(item.subterm);
    plan.total -= std::erase_if(list, [&committed](uint32_t s) { return committed.contains(s); });
  }
  std::erase_if(plan.terms, [](const auto& entry) { return entry.second.empty(); });
}

// The start's catch-up planned from what the peers held when it began.
// What they finished while it fetched comes here by its apply, unless that
// apply was lost on the way (to a node still restarting, say), which leaves
// no record of it here: the node would count as caught up without it. So
// the peers are asked for their versions once more, and what they finished
// since, and `done` did not plan, is fetched before the node counts as
// caught up.
boost::asio::awaitable<void> fetch_finished_meanwhile(const SmHandle& h, const CatchUpPlan& done) {
  const SmServices* s = services_of(h);
  if (!s || !s->prepare_for_upgrade) co_return;
  const TermVersions now = co_await s->prepare_for_upgrade(h);
  const auto lacking_by_term = co_await lacking_here(h, now);
  std::map<uint64_t, std::vector<uint32_t>> again;
  size_t total = 0;
  for (const auto& [term, lacking] : lacking_by_term) {
    const auto planned = done.terms.find(term);
    for (const uint32_t subterm : lacking) {
      if (planned != done.terms.end() &&
          std::binary_search(planned->second.begin(), planned->second.end(), subterm))
        continue;
      again[term].push_back(subterm);
      ++total;
    }
  }
  if (again.empty()) co_return;
  h.log->info("catch-up: {} sub-term(s) finished by the peers while it ran, fetching them before the node counts "
              "as caught up",
              total);
  co_await fetch_missed(h, again);
}

}  // namespace

boost::asio::awaitable<void> upgrade_data(SmHandle h, TermVersions peers) {
  auto& log = *h.log;
  if (!admit(*h.load_state)) {
    log.warn("request for upgrade_data rejected, because already loading");
    co_return;
  }
  LoadedOnExit loaded_on_exit{h};
  const bool after_start = !has_caught_up(h);

  uint64_t start = h.completed_term->load();
  std::vector<types::DataVersion> own;
  {
    auto dv = co_await h.data_versions->read();
    own = *dv;
  }
  if (!own.empty() && own.front().term < start) start = own.front().term;

  // An older term this node holds in part and the peers do not name: they
  // hold it whole, and its end is probed for.
  const uint64_t max_term = h.max_term->load();
  std::map<uint64_t, uint32_t> probe;
  for (const auto& d : own)
    if (d.term < max_term && !peers.contains(d.term)) probe[d.term] = d.last + 1;

  // The rollbacks of other nodes' transactions that the log holds count as
  // unconfirmed after a start (one may be a party member's that its party
  // went on without), and each holds every later change of its rows back
  // until the peers tell. The watch that asks them waits while a catch-up
  // runs, which took minutes under load with most records held back: they
  // are asked first.
  {
    std::map<uint64_t, std::vector<uint32_t>> confirm;
    for (const auto& [term, subterm] : current_unconfirmed(h))
      if (term <= max_term) confirm[term].push_back(subterm);
    if (!confirm.empty())
      log.info("catch-up: asking the peers first about {} sub-term(s) only rolled back here",
               std::accumulate(confirm.begin(), confirm.end(), size_t{0},
                               [](size_t n, const auto& t) { return n + t.second.size(); }));
    co_await confirm_all(h, confirm);
  }

  CatchUpPlan plan = plan_catch_up(own, std::move(peers), max_term, log, h.wal_files->closed_lasts());
  drop_committed_here(h, plan);
  if (plan.total == 0 && probe.empty()) co_return;
  co_await fetch_plan(h, plan.terms, start, probe);
  if (after_start) co_await fetch_finished_meanwhile(h, plan);
}

boost::asio::awaitable<void> catch_up_subterms(SmHandle h, std::map<uint64_t, std::vector<uint32_t>> plan) {
  if (!admit(*h.load_state)) {
    h.log->debug("catch-up of missed sub-terms put off: a catch-up runs");
    co_return;
  }
  LoadedOnExit loaded_on_exit{h};
  co_await fetch_missed(h, plan);
}

std::map<uint64_t, std::set<uint32_t>> lacking_subterms(const std::vector<types::DataVersion>& own,
                                                        const TermVersions& peers,
                                                        const std::function<uint32_t(uint64_t)>& mark,
                                                        uint64_t max_term, const std::map<uint64_t, uint32_t>& closed) {
  // The watch plans every few seconds: the planner's lines would only be noise.
  static const std::shared_ptr<spdlog::logger> quiet = [] {
    auto l = std::make_shared<spdlog::logger>("catch-up-watch");
    l->set_level(spdlog::level::off);
    return l;
  }();
  std::map<uint64_t, const types::DataVersion*> held;
  for (const auto& d : own) held[d.term] = &d;
  std::map<uint64_t, std::set<uint32_t>> out;
  for (const auto& [term, list] : plan_catch_up(own, peers, max_term, *quiet, closed).terms) {
    if (term == 0 || term > max_term) continue;
    const uint32_t completed = mark(term);
    const auto it = held.find(term);
    std::set<uint32_t> lacking;
    for (uint32_t s : list) {
      if (s <= completed) continue;
      if (it != held.end() && std::binary_search(it->second->subterm.begin(), it->second->subterm.end(), s)) continue;
      lacking.insert(s);
    }
    if (!lacking.empty()) out[term] = std::move(lacking);
  }
  return out;
}

namespace {

using WatchKeys = std::set<CatchUpWatch::Key>;

// Step 2: whether the node is joined to a cluster with a leader and its
// history is loaded.
boost::asio::awaitable<bool> ready_to_watch(const SmHandle& h) {
  const LoadState load = load_state_from_u8(h.load_state->load());
  bool joined = false;
  {
    auto node = co_await h.node_state->read();
    const auto tag = node->state.state.tag;
    joined = node->leader.is_set() &&
             (tag == PeerState::Good || tag == PeerState::GoodCandidate || tag == PeerState::Leader);
  }
  co_return joined &&
      (load == LoadState::HistoryLoaded || load == LoadState::DataLoaded || load == LoadState::DataLoadError);
}

// Step 3: a record whose apply failed here is lacking whatever the peers
// report: they name a term only up to their first unfinished one, so a
// record near the end of a term they all finished is in no version they
// send.
void add_noted_lacking(const SmHandle& h, uint64_t max_term, const WatchKeys& unconfirmed, WatchKeys& lacking) {
  if (const SmServices* s = services_of(h); s && s->noted_lacking)
    for (const auto& key : s->noted_lacking(h))
      if (key.first <= max_term && !unconfirmed.contains(key)) lacking.insert(key);
}

// Step 4: the sub-term right above the highest held of a term older than
// the running one that the peers no longer name (they hold it whole): one
// committed there while this node was away, whose apply never reached it,
// is in no version anybody sends, nor in this node's own listing once it
// holds the term's beginning whole. Asked for once per highest held
// sub-term that a peer answered (a probe that met only silence is asked
// again after its back-off); the fetch probes on after it (fetch_missed).
// Likewise a sub-term of such a term held here only as this node's check-in
// record (a leader paused right after it handed the key out): the peers
// decided it, and the apply of what they committed never reached this
// node. The peers answer a rolled-back one as such. The probes go into
// `above`, by term.
void probe_held_terms(const SmHandle& h, const CatchUpWatch& watch, const TermVersions& peers, uint64_t max_term,
                      WatchKeys& lacking, std::map<uint64_t, uint32_t>& above) {
  for (const auto& [term, file] : h.wal_files->snapshot()) {
    if (term >= max_term || peers.contains(term)) continue;
    const uint32_t completed = file->least_completed_subterm.load();
    for (uint32_t s : file->registered_subterms()) {
      if (s <= completed) continue;
      const auto versions = file->versions_of(s);
      const bool checked_in_only =
          !versions.empty() && std::all_of(versions.begin(), versions.end(), [](const auto& v) {
            return v.second && v.second->state.load() == types::SubtermState::New;
          });
      if (checked_in_only) lacking.insert({term, s});
    }
    const uint32_t top = highest_subterm(*file);
    if (top == 0) continue;
    if (auto a = watch.asked_above.find(term); a != watch.asked_above.end() && a->second >= top) continue;
    above[term] = top;
    lacking.insert({term, top + 1});
  }
}

// Step 5: likewise a whole term between the first this node holds and the
// running one that it holds nothing of (it was away while the term ran) and
// the peers no longer name: its first sub-term, asked for once a peer
// answers (of the 64 terms below the running one: elections that failed
// use up numbers too).
void probe_missing_terms(const SmHandle& h, const CatchUpWatch& watch, const TermVersions& peers,
                         uint64_t max_term, WatchKeys& lacking, std::map<uint64_t, uint32_t>& above) {
  const auto files = h.wal_files->snapshot();
  const auto closed = h.wal_files->closed_lasts();
  uint64_t first = max_term;
  if (!files.empty()) first = std::min(first, files.begin()->first);
  if (!closed.empty()) first = std::min(first, closed.begin()->first);
  // And a term closed for its age at the start (complete as far as this
  // node held it): what may lie above its last sub-term.
  for (uint64_t term = std::max(first, max_term > 64 ? max_term - 64 : 0); term < max_term; ++term) {
    if (files.contains(term) || peers.contains(term)) continue;
    auto c = closed.find(term);
    const uint32_t top = c == closed.end() ? 0 : c->second;
    if (auto a = watch.asked_above.find(term); a != watch.asked_above.end() && a->second >= top) continue;
    above[term] = top;
    lacking.insert({term, top + 1});
  }
}

// Step 6: a record held back behind an earlier one is fetched again as soon
// as something it may have waited for came in: when a sub-term tried
// before is no longer lacking, every back-off starts over. Otherwise each
// link of a chain of one row's changes could wait out a whole back-off
// after the one before it was in.
// (The probe right above a term's highest held sub-term leaves the list
// once asked for, whatever it brought: no sign of progress.)
void restart_backoffs_on_progress(CatchUpWatch& watch, const WatchKeys& lacking, Clock::time_point now) {
  const auto probed = [&watch](const CatchUpWatch::Key& key) {
    auto a = watch.asked_above.find(key.first);
    return a != watch.asked_above.end() && a->second + 1 == key.second;
  };
  const bool progress = std::any_of(watch.tried.begin(), watch.tried.end(), [&](const auto& entry) {
    return !lacking.contains(entry.first) && !probed(entry.first);
  });
  if (progress)
    for (auto& [key, tries] : watch.tried) tries.next = now;
}

// The sub-terms a check fetches (`due`) and those whose outcome it asks
// for (`confirm`), by term.
struct WatchDue {
  std::map<uint64_t, std::vector<uint32_t>> due, confirm;
  std::map<uint64_t, uint32_t> probes;  // term -> highest held, asked above it
  size_t count = 0, to_confirm = 0;
};

// Step 7: due: lacking at the last check too, and not waiting after a
// fruitless try. The watch moves on to this check's findings. A probe
// counts as asked only once a peer answered it (the task tells, through
// `watch.answered`): one that met only silence is due again, after its
// back-off.
WatchDue pick_due(CatchUpWatch& watch, WatchKeys lacking, const WatchKeys& unconfirmed,
                  const std::map<uint64_t, uint32_t>& above, Clock::time_point now) {
  WatchDue out;
  for (const auto& key : lacking) {
    if (!watch.suspected.contains(key)) continue;
    auto& tries = watch.tried[key];
    if (tries.count != 0 && now < tries.next) continue;
    ++tries.count;
    const auto wait = kCatchUpCheckEvery * (int64_t{1} << std::min<uint32_t>(tries.count, 5));
    tries.next = now + std::min<Clock::duration>(wait, kCatchUpBackoffMax);
    if (unconfirmed.contains(key)) {
      out.confirm[key.first].push_back(key.second);
      ++out.to_confirm;
    } else {
      out.due[key.first].push_back(key.second);
      ++out.count;
      if (auto a = above.find(key.first); a != above.end() && a->second + 1 == key.second)
        out.probes[key.first] = a->second;
    }
  }
  std::erase_if(watch.tried, [&lacking](const auto& entry) { return !lacking.contains(entry.first); });
  watch.suspected = std::move(lacking);
  return out;
}

}  // namespace

// Steps of a check of the watch:
//   1. Not before its time.
//   2. Only at a joined node with its history loaded.
//   3. What is lacking here: what the peers hold, what was only rolled back
//      here, and what failed to apply here.
//   4. Probes above the highest sub-term held of older terms.
//   5. Probes into older terms held not at all.
//   6. Progress restarts the back-offs.
//   7. What is due now.
//   8. A catch-up of its own fetches it.
boost::asio::awaitable<void> watch_catch_up(SmHandle h, CatchUpWatch& watch, TermVersions peers) {
  // 1.
  const auto now = Clock::now();
  if (now < watch.next_check) co_return;
  watch.next_check = now + kCatchUpCheckEvery;

  // 2.
  if (!co_await ready_to_watch(h)) {
    watch.suspected.clear();
    co_return;
  }

  // 3.
  const auto lacking_by_term = co_await lacking_here(h, peers);
  const uint64_t max_term = h.max_term->load();
  WatchKeys lacking;
  for (const auto& [term, list] : lacking_by_term)
    for (uint32_t s : list) lacking.insert({term, s});
  // The sub-terms only rolled back here count as finished for the planning;
  // their outcome is asked of the peers.
  const WatchKeys unconfirmed = current_unconfirmed(h);
  for (const auto& key : unconfirmed)
    if (key.first <= max_term) lacking.insert(key);
  add_noted_lacking(h, max_term, unconfirmed, lacking);

  // 4. and 5. (first what the last catch-up's probes heard)
  {
    std::lock_guard lock(watch.answered->mu);
    for (const auto& [term, top] : watch.answered->above)
      watch.asked_above[term] = std::max(watch.asked_above[term], top);
    watch.answered->above.clear();
  }
  std::map<uint64_t, uint32_t> above;
  probe_held_terms(h, watch, peers, max_term, lacking, above);
  probe_missing_terms(h, watch, peers, max_term, lacking, above);

  // 6.
  restart_backoffs_on_progress(watch, lacking, now);

  // 7.
  WatchDue due = pick_due(watch, std::move(lacking), unconfirmed, above, now);
  if (due.due.empty() && due.confirm.empty()) co_return;

  // 8.
  const std::string prefix = co_await cfg_prefix(h);
  if (due.count != 0) h.log->info("[w:{}] catching up {} sub-term(s) missed while running", prefix, due.count);
  if (due.to_confirm != 0)
    h.log->info("[w:{}] asking the peers for {} sub-term(s) only rolled back here", prefix, due.to_confirm);
  qz::spawn(co_await boost::asio::this_coro::executor,
            catch_up_running(h, std::move(due.due), std::move(due.confirm), std::move(due.probes), watch.answered));
}

boost::asio::awaitable<size_t> upgrade_data_term(SmHandle h, uint64_t term,
                                                 std::vector<types::WalDataEntityRequest> batch,
                                                 uint16_t timeout_ms, std::set<uint64_t>* unheard) {
  if (term == 0 || batch.empty()) co_return 0;
  const std::string prefix = co_await cfg_prefix(h);
  h.log->info("[w:{}] upgrading data for term {}, lookup for {} transactions", prefix, term, batch.size());
  const types::BaseApi base = co_await read_locked_head(h, 0);

  const std::set<uint32_t> loaded = co_await from_own_log(h, term, batch, base);

  // Then the peers, one at a time, until one answer holds every sub-term
  // still pending.
  std::map<uint32_t, types::WalDataEntityRequest> pending;
  for (const auto& b : batch) pending.emplace(b.subterm, b);
  int32_t completed = 0;
  const AskPeer ask{.h = h, .prefix = prefix, .term = term, .base = base, .loaded = loaded, .timeout_ms = timeout_ms};
  const size_t peers = co_await peers_count(h);
  bool answered = false;
  for (size_t i = 0; i < peers; ++i) {
    SharedPeer peer = co_await peer_at(h, i);
    if (!peer) continue;
    const PeerAnswer got = co_await ask_peer(ask, std::move(peer), pending, completed);
    answered = answered || got != PeerAnswer::silent;
    if (got == PeerAnswer::complete) break;
  }
  h.log->info("[w:{}] upgraded data for term: {}. Completed: {} of {}.", prefix, term, completed, batch.size());
  const bool own_log_held_all =
      std::all_of(batch.begin(), batch.end(), [&](const auto& b) { return loaded.contains(b.subterm); });
  if (unheard && !answered && !own_log_held_all) unheard->insert(term);
  size_t got = 0;
  for (const auto& b : batch) got += loaded.contains(b.subterm) || !pending.contains(b.subterm);
  co_return got;
}

void add_catch_up_services(SmServices& services) {
  services.upgrade_data = [](SmHandle h, TermVersions peers) { return upgrade_data(std::move(h), std::move(peers)); };
  services.watch_catch_up = [](SmHandle h, CatchUpWatch& watch, TermVersions peers) {
    return watch_catch_up(std::move(h), watch, std::move(peers));
  };
}

}  // namespace qz::rmc
