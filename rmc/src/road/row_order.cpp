#include "road/row_order.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "records/accessors.hpp"
#include "records/services.hpp"
#include "road/catch_up.hpp"
#include "road/decision.hpp"
#include "road/rule.hpp"
#include "road/unconfirmed.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

namespace {

using types::SubtermState;

// The data service's code of a committed sub-term.
constexpr int32_t kServedCommitted = 1;
constexpr int32_t kServedRolledBack = 2;


bool is_rolled_back(uint8_t state) { return state == SubtermState::Rollback || state == SubtermState::Collision; }

// What this node's log tells of a lower sub-term.
enum class Held {
  settled,  // committed here, or rolled back by its origin's decision
  open,     // held with its rows, not finished (open, prepared, or a rollback
            // that may not be its origin's)
  unknown,  // nothing of it that shows its rows
};
struct LowerLook {
  Held held = Held::unknown;
  RowSet rows;
};

// `unconfirmed`: a rollback this node logged as a party member whose
// outcome it has not learnt; `unchecked`: a commit of this node's own whose
// client's transaction is not yet known committed in its database (until
// then the rows there may hold their old values).
LowerLook look_lower(const WalFile& file, uint32_t subterm, bool unconfirmed, bool unchecked) {
  auto versions = file.cached_versions(subterm);
  if (!versions || versions->empty()) {
    // Left the registry: finished, unless it is a rollback not yet confirmed.
    if (subterm <= file.least_completed_subterm.load() && !unconfirmed) return {Held::settled, {}};
    return {};
  }
  const uint8_t lowest = versions->begin()->second->state.load();
  const uint8_t highest = versions->rbegin()->second->state.load();
  LowerLook out;
  for (const auto& [version, entry] : *versions)
    if (entry && entry->entity) {
      const auto rows = change_rows(*entry->entity);
      out.rows.insert(rows.begin(), rows.end());
    }
  if (is_rolled_back(lowest)) {
    // Committed data applied over a rollback record is held.
    const bool committed_over = !is_rolled_back(highest) && highest >= SubtermState::PartyCommited;
    if (committed_over || !unconfirmed) return {Held::settled, {}};
  } else if (lowest >= SubtermState::PartyCommited && highest != SubtermState::NodeSaved && !unchecked) {
    return {Held::settled, {}};
  }
  // Only prepared here (its origin may have decided to commit it) is
  // known to hold a change back; for the rest (the leader's check-in
  // record, a change taken by a modify, a rollback not known to be the
  // origin's) whether it committed is for the peers to tell.
  if (lowest != SubtermState::ClusterSaved) return {};
  out.held = out.rows.empty() ? Held::unknown : Held::open;
  return out;
}

// What the peers told of some sub-terms.
struct PeersTold {
  std::optional<uint32_t> lacking;  // see ask_peers_about
  std::set<uint32_t> held;          // the ones a peer holds any record of
  std::set<uint32_t> cleared;       // the ones a peer told that hold nothing back
  bool answered = false;            // some peer answered
};

// How long to wait for each peer, and how many silent peers a committed
// sub-term cannot hide behind.
struct AskRule {
  uint16_t timeout_ms = 0;
  size_t tolerated = 0;
};

boost::asio::awaitable<AskRule> ask_rule(const SmHandle& h, const std::vector<SharedPeer>& peers) {
  AskRule out;
  {
    auto cfg = co_await h.cfg->read();
    out.timeout_ms = cfg->tcp_timeout();
  }
  // The lacking change's table is not known here: every rule a change may
  // have committed under must ask a member to prepare it (a table that is
  // not replicated takes no key).
  const auto rules = co_await commit_rules(h);
  const bool member_always = std::all_of(rules.begin(), rules.end(), [&peers](const types::ClusterCommit& r) {
    return r.kind() == types::ClusterCommit::Ignore || expected_prepared(r, peers.size(), peers.size()) >= 1;
  });
  if (member_always) out.tolerated = 1;
  co_return out;
}

// One peer's answer about `wanted`, taken into `told`; what it settles
// leaves `wanted`. True once it names the lacking one (told.lacking).
boost::asio::awaitable<bool> take_answer(const SmHandle& h, const SharedPeer& peer, uint64_t term,
                                         const types::WalDataResponse& answer, const RowSet& rows,
                                         std::set<uint32_t>& wanted, PeersTold& told) {
  for (const auto& d : answer.data) {
    if (!wanted.contains(d.subterm)) continue;
    told.held.insert(d.subterm);
    if (d.data.empty()) continue;
    const bool meets = rows_meet(change_rows(d.data), rows);
    if (d.state == kServedCommitted && meets) {
      told.lacking = d.subterm;
      co_return true;
    }
    if (d.state == kServedRolledBack) {
      // The peer's id is read only here: rollbacks are rare answers.
      types::PeerUuid peer_id;
      {
        auto p = co_await peer->read();
        peer_id = p->uuid;
      }
      const bool by_origin = d.data.front().origin && *d.data.front().origin == peer_id;
      if (!by_origin) continue;
      // The origin's decision: a rollback this node logged as a party
      // member (or from a start on) is settled by it for good, not asked
      // about again by every later change of its rows.
      confirm_rollback(h, term, d.subterm);
    } else if (d.state != kServedCommitted && meets) {
      continue;
    }
    wanted.erase(d.subterm);
    told.cleared.insert(d.subterm);
  }
  co_return false;
}

// Asks the peers, one after the other, about `wanted` (sub-terms of `term`
// this node holds nothing of that shows their rows). `lacking`: the lowest
// one that touches `rows` and is not settled by what the peers told, or
// none. What the answers settle:
//  - committed at a peer: it holds the change back when it touches `rows`,
//    and holds nothing back when it does not;
//  - rolled back by its origin (the origin's own answer): nothing. A
//    rollback elsewhere may be a party member's that was dropped from a
//    party that went on and committed: the next peers are asked too;
//  - open at a peer, with other rows: nothing (a later statement of its
//    transaction cannot change one of ours first: the leader refuses a
//    change of a row a higher key changed before);
//  - open at a peer and touching `rows`: not settled by that peer. Had it
//    been under way when our change checked in, the leader would have
//    refused ours; so either it ended before and the peer has not learnt
//    how (its origin, its party and the node whose change this is hold it
//    finished), or it never finishes (a check-in whose transaction was
//    never stored at its origin stays open at the leader). The next peers
//    are asked; when none of them holds it committed it holds nothing
//    back.
// A sub-term no answering peer holds committed was committed and applied
// at none of them. A peer that does not answer (paused, cut off, or late
// under load) may hold it committed, so what the others told settles only
// this much: a committed sub-term is held by its origin and by the members
// the commit rule asks to prepare it (never the origin). Under rules that
// ask one member at least (half on three nodes or more; the default and
// every table's own that this node knows of), with one peer silent a
// sub-term no answering peer holds at all was not committed; one an
// answering peer holds without settling it (open, or a member's rollback)
// may have committed at the silent one, and waits, as does everything left
// unsettled when more peers are silent than that.
boost::asio::awaitable<PeersTold> ask_peers_about(SmHandle h, uint64_t term, std::set<uint32_t> wanted,
                                                  const RowSet& rows) {
  PeersTold told;
  const SmServices* services = services_of(h);
  if (!services || !services->fetch_data) co_return told;
  std::vector<SharedPeer> peers;
  {
    auto list = co_await h.peers->read();
    peers = *list;
  }
  const AskRule rule = co_await ask_rule(h, peers);
  const types::BaseApi base = co_await read_locked_head(h, 0);
  size_t silent = 0;
  for (const auto& peer : peers) {
    if (wanted.empty()) break;
    types::WalDataRequest request{.term = term, .data = {}, .base = base};
    for (const uint32_t s : wanted) request.data.push_back(types::WalDataEntityRequest{.subterm = s, .version = {}});
    auto answer = co_await fetch_data_whole(h, peer, std::move(request), rule.timeout_ms);
    if (!answer) {
      ++silent;
      types::PeerUuid peer_id;
      {
        auto p = co_await peer->read();
        peer_id = p->uuid;
      }
      if (h.log)
        h.log->debug("order: no answer from [{}] about {} sub-term(s) of term {} from {}: {}",
                     peer_id.short_text(), wanted.size(), term, *wanted.begin(), answer.error().text);
      continue;
    }
    told.answered = true;
    if (co_await take_answer(h, peer, term, *answer, rows, wanted, told)) co_return told;
  }
  if (silent > 0)
    for (const uint32_t s : wanted)
      if (silent > rule.tolerated || told.held.contains(s)) {
        told.lacking = s;
        break;
      }
  co_return told;
}

}  // namespace

namespace {

using Files = std::map<uint64_t, std::shared_ptr<WalFile>>;
using Unconfirmed = std::set<std::pair<uint64_t, uint32_t>>;

// The ends of the terms below `term` as the peers reported them
// (`reported`) and as probes found them (`ended`), copied under the
// term ends' mutex.
struct KnownEnds {
  std::map<uint64_t, uint32_t> reported, ended;
};
KnownEnds known_ends(const SmHandle& h, uint64_t term) {
  KnownEnds out;
  if (!h.term_ends) return out;
  std::lock_guard lock(h.term_ends->mu);
  for (auto it = h.term_ends->last.begin(); it != h.term_ends->last.end() && it->first < term; ++it)
    out.reported.insert(*it);
  for (auto it = h.term_ends->ended.begin(); it != h.term_ends->ended.end() && it->first < term; ++it)
    out.ended.insert(*it);
  return out;
}

// The earlier terms judged: the ones this node holds a file of, the ones
// the peers reported, and the ones this node holds nothing of, close
// below the change's.
std::set<uint64_t> earlier_terms(uint64_t term, const Files& files, const std::map<uint64_t, uint32_t>& closed,
                                 const std::map<uint64_t, uint32_t>& reported) {
  std::set<uint64_t> earlier;
  for (const auto& [t, file] : files)
    if (t < term) earlier.insert(t);
  for (const auto& [t, end] : reported) earlier.insert(t);
  uint64_t first_known = term;
  if (!files.empty()) first_known = std::min(first_known, files.begin()->first);
  if (!closed.empty()) first_known = std::min(first_known, closed.begin()->first);
  for (uint64_t t = std::max(first_known, term > kOrderProbeTerms ? term - kOrderProbeTerms : 0); t < term; ++t)
    earlier.insert(t);
  return earlier;
}

// The lower sub-terms to judge, by term, and the terms whose end is asked
// for (`probe`: term -> the highest sub-term known of it; the ones above
// are asked for).
struct LowerSubterms {
  std::map<uint64_t, std::set<uint32_t>> lower;
  std::map<uint64_t, uint32_t> probe;
};
LowerSubterms lower_subterms(const SmHandle& h, const OrderQuery& q, const Files& files,
                             const std::map<uint64_t, uint32_t>& closed, const KnownEnds& ends,
                             const Unconfirmed& unconfirmed) {
  LowerSubterms out;
  auto& lower = out.lower;
  for (const uint64_t t : earlier_terms(q.term, files, closed, ends.reported)) {
    uint32_t from = 1, top = 0;
    bool whole = false;
    if (auto c = closed.find(t); c != closed.end()) {
      // Held whole here and closed for its age: only what lies above its
      // last sub-term, and its end is asked for only when it is close below
      // the change's term (a node restarted after days may have been away
      // at its end).
      from = c->second + 1;
      top = c->second;
      whole = t + kOrderProbeTerms < q.term;
    } else if (auto f = files.find(t); f != files.end()) {
      from = f->second->least_completed_subterm.load() + 1;
      top = highest_subterm(*f->second);
    }
    if (auto r = ends.reported.find(t); r != ends.reported.end()) top = std::max(top, r->second);
    // ORDER-1 (docs/design/convergence.md): the end a probe found is part
    // of the term for every later judgement, not only for the one that
    // probed: its tail is judged like any lower sub-term this node lacks.
    auto e = ends.ended.find(t);
    if (e != ends.ended.end()) top = std::max(top, e->second);
    for (uint32_t s = from; s <= top; ++s) lower[t].insert(s);
    if (!whole && q.ask_peers && h.term_ends && (e == ends.ended.end() || e->second < top)) out.probe[t] = top;
  }
  const uint32_t own_below = q.earlier_terms_only ? 0 : q.subterm;  // the own term's sub-terms judged lie below
  for (const auto& [t, s] : unconfirmed)
    if (t < q.term || (t == q.term && s < own_below)) lower[t].insert(s);
  auto own = files.find(q.term);
  const uint32_t own_mark = own == files.end() ? 0 : own->second->least_completed_subterm.load();
  for (uint32_t s = own_mark + 1; s < own_below; ++s)
    if (!q.going_first.contains(s)) lower[q.term].insert(s);
  for (const auto& [t, top] : out.probe) lower[t];
  return out;
}

// What this node's log tells of the lower sub-terms of term `t`: one held
// open that touches `q.rows` (returned), or none; the ones it holds
// nothing of that shows their rows go to `unknown`.
std::optional<SubtermKey> judge_from_log(const SmHandle& h, const OrderQuery& q, uint64_t t,
                                         const std::set<uint32_t>& subterms, const Files& files,
                                         const Unconfirmed& unconfirmed, std::set<uint32_t>& unknown) {
  auto file = files.find(t);
  for (const uint32_t s : subterms) {
    if (file == files.end()) {
      unknown.insert(s);
      continue;
    }
    const auto look = look_lower(*file->second, s, unconfirmed.contains({t, s}), local_check_pending(h, t, s));
    if (look.held == Held::settled) continue;
    if (look.held == Held::unknown)
      unknown.insert(s);
    else if (rows_meet(look.rows, q.rows))
      return SubtermKey{t, s};
  }
  return std::nullopt;
}

// Asks the peers about `unknown` of term `t` in pages, the nearest first:
// a node a little behind usually finds what holds it back in the first.
// `above`: with a probe, the highest sub-term known of the term.
boost::asio::awaitable<PeersTold> ask_in_pages(const SmHandle& h, const OrderQuery& q, uint64_t t,
                                               std::set<uint32_t> unknown, bool probing, uint32_t above,
                                               OrderMemo* memo) {
  PeersTold told;
  while (!unknown.empty() && !told.lacking) {
    std::set<uint32_t> page;
    while (!unknown.empty() && page.size() < kOrderAskLimit) page.insert(unknown.extract(std::prev(unknown.end())));
    PeersTold part = co_await ask_peers_about(h, t, std::move(page), q.rows);
    // The sub-terms above the highest known are asked again each time:
    // what the peers hold of them tells how far the term went.
    if (memo)
      for (const uint32_t s : part.cleared)
        if (!probing || s <= above) memo->cleared.insert(SubtermKey{t, s});
    told.lacking = part.lacking;
    told.held.merge(part.held);
    told.answered = told.answered || part.answered;
  }
  co_return told;
}

// A peer holds the last one asked for: the term goes on beyond, and the
// next window is asked, each twice the one before. What a peer holds
// there may be check-ins that no transaction followed (a leader cut off
// while its own clients went on checking in); they hold nothing back,
// and the catch-up could never bring one in. Past kOrderAskMost the node
// counts as far behind and waits for the catch-up. Otherwise the end found
// is kept in the term ends.
boost::asio::awaitable<std::optional<SubtermKey>> probe_term_end(const SmHandle& h, const OrderQuery& q, uint64_t t,
                                                                 uint32_t above, PeersTold told) {
  uint32_t asked_to = above + kOrderProbe;
  for (uint32_t window = 2 * kOrderProbe; told.held.contains(asked_to);
       window = std::min<uint32_t>(2 * window, kOrderAskLimit)) {
    if (asked_to - above >= kOrderAskMost) co_return SubtermKey{t, asked_to + 1};
    std::set<uint32_t> next;
    for (uint32_t s = asked_to + 1; s <= asked_to + window; ++s) next.insert(s);
    PeersTold part = co_await ask_peers_about(h, t, std::move(next), q.rows);
    if (part.lacking) co_return SubtermKey{t, *part.lacking};
    told.held.merge(part.held);
    asked_to += window;
  }
  uint32_t end = above;
  for (const uint32_t s : told.held)
    if (s > above) end = std::max(end, s);
  std::lock_guard lock(h.term_ends->mu);
  uint32_t& kept = h.term_ends->ended[t];
  kept = std::max(kept, end);
  co_return std::nullopt;
}

// The judgement of the lower sub-terms of one term `t`: from this node's
// log, then from the peers, then the term's end when it is probed.
boost::asio::awaitable<std::optional<SubtermKey>> judge_term(const SmHandle& h, const OrderQuery& q, OrderMemo* memo,
                                                             uint64_t t, const std::set<uint32_t>& subterms,
                                                             const Files& files, const LowerSubterms& lower,
                                                             const Unconfirmed& unconfirmed) {
  std::set<uint32_t> unknown;
  if (auto held = judge_from_log(h, q, t, subterms, files, unconfirmed, unknown)) co_return held;
  auto probing = lower.probe.find(t);
  if (unknown.empty() && probing == lower.probe.end()) co_return std::nullopt;
  if (!q.ask_peers) co_return SubtermKey{t, *unknown.begin()};
  if (memo)
    for (auto it = unknown.begin(); it != unknown.end();)
      it = memo->cleared.contains(SubtermKey{t, *it}) ? unknown.erase(it) : std::next(it);
  // A node lacking more than that of a term is far behind: every one of
  // them may be an earlier change of these rows, so the change waits for
  // the catch-up, which brings them in key order.
  if (unknown.size() > kOrderAskMost) co_return SubtermKey{t, *unknown.begin()};
  uint32_t above = 0;
  if (probing != lower.probe.end()) {
    above = probing->second;
    for (uint32_t s = above + 1; s <= above + kOrderProbe; ++s) unknown.insert(s);
  }
  PeersTold told = co_await ask_in_pages(h, q, t, std::move(unknown), probing != lower.probe.end(), above, memo);
  if (told.lacking) co_return SubtermKey{t, *told.lacking};
  if (probing == lower.probe.end() || !told.answered) co_return std::nullopt;
  co_return co_await probe_term_end(h, q, t, above, std::move(told));
}

}  // namespace

// The steps: the terms' known ends (known_ends); the lower sub-terms to
// judge, by term (lower_subterms); each term judged from this node's log,
// then by the peers, then its end probed (judge_term).
boost::asio::awaitable<std::optional<SubtermKey>> earlier_change_lacking(SmHandle h, OrderQuery q,
                                                                         OrderMemo* memo) {
  if (q.rows.empty() || !h.wal_files) co_return std::nullopt;
  const auto unconfirmed = unconfirmed_rollbacks(h);

  // The lower sub-terms to judge, by term: of the change's own term every
  // one below it; of an earlier term every one above its completed mark,
  // gaps included (a sub-term whose apply never reached this node while it
  // took the ones around it is lacking as much as one of the change's own
  // term), up to the highest this node holds or any peer reported
  // (TermEnds).
  //
  // The end of an earlier term is not known from this node's log: a node
  // paused or cut off at a term's end holds nothing of the term's last
  // changes, or of a whole short term, and the peers no longer name a term
  // they hold whole in their versions. So once per earlier term the peers
  // are asked for the sub-terms above the highest one known (`probe`): what
  // none of them holds ends the term, and that end is kept.
  const KnownEnds ends = known_ends(h, q.term);
  const auto files = h.wal_files->snapshot();
  const auto closed = h.wal_files->closed_lasts();
  const LowerSubterms lower = lower_subterms(h, q, files, closed, ends, unconfirmed);

  for (const auto& [t, subterms] : lower.lower) {
    auto lacking = co_await judge_term(h, q, memo, t, subterms, files, lower, unconfirmed);
    if (lacking) co_return lacking;
  }
  co_return std::nullopt;
}

std::optional<SubtermKey> higher_key_of_rows(const SmHandle& h, uint64_t term, uint32_t subterm,
                                             const types::DbInputEntity& change) {
  if (!change.table || !h.wal_files) return std::nullopt;
  std::optional<std::set<SubtermKey>> unconfirmed;  // read only when a rollback is met
  for (const auto& [t, file] : h.wal_files->snapshot()) {
    if (t < term) continue;
    for (const auto& [s, entry] : file->entries_from(t == term ? subterm + 1 : 1)) {
      if (!entry || !entry->entity) continue;
      if (is_rolled_back(entry->state.load())) {
        if (!unconfirmed) unconfirmed = unconfirmed_rollbacks(h);
        if (!unconfirmed->contains({t, s})) continue;
      }
      if (order_shows(*entry->entity, change)) return SubtermKey{t, s};
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<SubtermKey>> wait_for_earlier_changes(SmHandle h, OrderQuery q,
                                                                           std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  OrderMemo memo;
  auto lacking = co_await earlier_change_lacking(h, q, &memo);
  if (!lacking) co_return lacking;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (std::chrono::steady_clock::now() - start < limit) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(boost::asio::use_awaitable);
    lacking = co_await earlier_change_lacking(h, q, &memo);
    if (!lacking) co_return lacking;
  }
  co_return lacking;
}

}  // namespace qz::rmc
