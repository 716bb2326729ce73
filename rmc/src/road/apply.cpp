#include "road/apply.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "records/accessors.hpp"
#include "records/term_post.hpp"
#include "road/checkin.hpp"
#include "road/data_version.hpp"
#include "road/invariants.hpp"
#include "road/road_state.hpp"
#include "road/row_order.hpp"
#include "road/store.hpp"
#include "road/unconfirmed.hpp"
#include "wal/wal_api.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

namespace rpc = types::rpc;
using types::SubtermState;

namespace {

spdlog::logger& logger_of(const SmHandle& h) { return h.log ? *h.log : *spdlog::default_logger(); }

// Whether `sender` is the origin of the rolled-back `item`: its changes, or
// those this node holds of the sub-term, name it.
bool rolled_back_by(const WalFile& file, const types::WalData& item, const types::PeerUuid& sender) {
  for (const auto& e : item.data)
    if (e.origin && *e.origin == sender) return true;
  if (auto versions = file.cached_versions(item.subterm))
    for (const auto& [version, entry] : *versions)
      if (entry && entry->entity && entry->entity->origin == sender) return true;
  return false;
}

boost::asio::awaitable<void> checkout_task(Sender<TermSignal> term_tx, types::CheckoutInput input,
                                           types::PeerUuid origin) {
  TermSignal signal{TermSignal::Checkout{std::move(input), origin}};
  (void)co_await term_tx.send(std::move(signal));
}

// Asks the term task, in a task of its own, to check the sub-term out
// at its origin.
boost::asio::awaitable<void> spawn_checkout(const SmHandle& h, uint64_t term, uint32_t subterm,
                                            types::PeerUuid origin) {
  if (!h.term_tx) co_return;
  types::CheckoutInput input;
  input.term = term;
  input.subterm = subterm;
  input.original = false;
  auto ex = co_await boost::asio::this_coro::executor;
  qz::spawn(ex, checkout_task(h.term_tx, std::move(input), origin));
}

// One record's reports from the database side, logged once the record is
// committed there.
struct RecordSteps {
  uint32_t subterm = 0;
  uint32_t seen = 0;  // reports of this record so far: the next change's version - 1
  std::vector<InsertArgs> writes;
  std::optional<types::PeerUuid> checkout_origin;
};

// Writes one record's steps; a pair already logged in an earlier state
// takes the new state instead. The sub-term's state changes as soon as a
// logged pair is met, before later versions are registered: the store
// reads a registered first version in the wanted state as the whole
// sub-term being in it, and versions released from the registry (a
// rolled-back sub-term below the cluster-wide mark) would keep their old
// state.
//
// A committed record of several changes is logged one change at a time:
// the process can die in between. Logged committed in part, it would count
// finished here and be served to peers as the whole transaction (half a
// transfer applied there). Its changes are logged as applied here
// (NodeSaved) and take the committed state together once all are in; a
// record left in part counts unfinished, the catch-up brings it again, and
// the database, which holds it already, reports every change for the log.
boost::asio::awaitable<void> write_steps(const SmHandle& h, const std::shared_ptr<WalFile>& file, uint64_t term,
                                         RecordSteps steps) {
  const bool in_parts = steps.writes.size() > 1 && steps.writes.back().state >= SubtermState::PartyCommited;
  const SubtermState final_state = steps.writes.empty() ? SubtermState(SubtermState::New) : steps.writes.back().state;
  std::optional<SubtermState> updated;
  bool all_in = true;  // every change logged, now or before (a pair held already)
  for (auto& args : steps.writes) {
    const SubtermState state = args.state;
    if (in_parts) args.state = SubtermState::NodeSaved;
    auto written = co_await async_insert_with_state(h.store->io, file, std::move(args));
    if (!written) {
      note_log_failure(h, written.error().text);
      if (is_storage_failure(written.error().text)) all_in = false;
    }
    if (written || updated == state || in_parts) continue;
    (void)co_await async_set_subterm_state(h.store->io, file, steps.subterm, state);
    updated = state;
  }
  // Only a record whose every change is logged takes the committed state.
  if (in_parts && all_in) {
    auto set = co_await async_set_subterm_state(h.store->io, file, steps.subterm, final_state);
    if (!set) note_log_failure(h, set.error().text);
  }
  if (steps.checkout_origin) co_await spawn_checkout(h, term, steps.subterm, *steps.checkout_origin);
}

// The sub-terms that an apply is taking to the database right now, by log
// file. Two applies of one sub-term (the live apply from its origin and a
// catch-up that fetched it meanwhile) must not both find it missing and
// both execute it: a second insert into a table without a key would add
// the row twice. An apply claims its sub-terms before it looks them up and
// lets go once it has logged what the database did; a later apply waits
// for the claim, then finds the sub-term held (RoadState::applying).
constexpr auto kApplyClaimWait = std::chrono::seconds(30);

class ApplyClaim {
 public:
  explicit ApplyClaim(const SmHandle& h) : road_(h.road) {}
  ApplyClaim(const ApplyClaim&) = delete;
  ApplyClaim& operator=(const ApplyClaim&) = delete;
  ~ApplyClaim() {
    std::lock_guard lock(road_->applying_mu);
    for (const auto& key : held_) road_->applying.erase(key);
  }

  // Claims every sub-term of `subterms` at once, waiting while another
  // apply holds any of them; false when that outlasts kApplyClaimWait.
  boost::asio::awaitable<bool> take(const WalFile& file, const std::set<uint32_t>& subterms) {
    const auto until = std::chrono::steady_clock::now() + kApplyClaimWait;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
      {
        std::lock_guard lock(road_->applying_mu);
        bool free = true;
        for (const uint32_t s : subterms) free = free && !road_->applying.contains({&file, s});
        if (free) {
          for (const uint32_t s : subterms) {
            road_->applying.insert({&file, s});
            held_.emplace_back(&file, s);
          }
          co_return true;
        }
      }
      if (std::chrono::steady_clock::now() >= until) co_return false;
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<RoadState> road_;
  std::vector<std::pair<const WalFile*, uint32_t>> held_;
};


// The items of a request that go on: those to take to the database side,
// and the rolled-back ones, which are only logged.
struct ApplyItems {
  std::vector<types::WalData> to_db;
  std::vector<types::WalData> rolled_back;
};

// The commit records in the order they go to the database side: those that
// go now (`to_apply`), and those held back behind the earlier change of
// their rows that is lacking here (`waiting_for`).
struct RecordOrder {
  std::vector<std::pair<LackingKey, std::vector<RowFrom>>> to_apply, held_back;
  std::optional<LackingKey> waiting_for;
};

// Step 2: the sub-term counter of the current term moves above what
// arrives.
void raise_subterm_counter(const SmHandle& h, spdlog::logger& log, uint64_t term, uint32_t last_subterm) {
  if (term == h.max_term->load() && h.completed_term->load() == term) {
    const uint32_t want = last_subterm == std::numeric_limits<uint32_t>::max() ? last_subterm : last_subterm + 1;
    uint32_t cur = h.subterm_counter->load();
    const uint32_t before = cur;
    while (cur < want && !h.subterm_counter->compare_exchange_weak(cur, want)) {
    }
    if (before != last_subterm) log.debug("Sub-term changed {} -> {}", before, last_subterm);
  }
}

// Step 4: leaves out what the node already holds finished and sets the
// rolled-back items apart. Runs under the caller's claim of the sub-terms.
ApplyItems sort_out_items(const SmHandle& h, spdlog::logger& log, const WalFile& file, uint64_t term,
                          const types::PeerUuid& sender, std::vector<types::WalData>& data,
                          const std::set<uint32_t>& subterms) {
  ApplyItems out;
  std::vector<types::WalData>& items = out.to_db;
  {
    const uint32_t mark = file.least_completed_subterm.load();
    const auto looks = look_up_subterms(file, subterms);
    for (auto& item : data) {
      // From the sub-term's origin (its announcement, or its answer to the
      // catch-up) a rollback is the transaction's outcome: one this node
      // logged as a party member is confirmed by it, and one that comes
      // after it (from the same origin) is confirmed as it is noted.
      if (item.state == types::CommitAction::Rollback) {
        if (rolled_back_by(file, item, sender)) confirm_rollback(h, term, item.subterm);
        note_rollback_announced(h, term, item.subterm, sender);
      }
      std::optional<SubtermLook> look;
      if (auto it = looks.find(item.subterm); it != looks.end()) look = it->second;
      if (held_already(item, mark, look)) {
        log.warn("attempt to apply existing data: {}.{}", term, item.subterm);
        continue;
      }
      items.push_back(std::move(item));
    }
  }
  // Rolled-back items need nothing of the database: they are only logged.
  for (auto it = items.begin(); it != items.end();) {
    if (it->state == types::CommitAction::Rollback) {
      out.rolled_back.push_back(std::move(*it));
      it = items.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Step 6: records in key order: none goes before an earlier change of its
// rows that is not here yet (road/row_order.hpp), nor does any after it.
// The first record waits a while for it: it is usually on its way. `items`
// is cut to the records that go now.
boost::asio::awaitable<RecordOrder> order_records(const SmHandle& h, spdlog::logger& log, const std::string& prefix,
                                                  uint64_t term, std::vector<types::WalData>& items) {
  RecordOrder order;
  std::set<uint32_t> going_first;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].state != types::CommitAction::Commit) continue;
    const LackingKey record{term, items[i].subterm};
    OrderQuery query{
        .term = term, .subterm = items[i].subterm, .rows = change_rows(items[i].data), .going_first = going_first};
    if (order.to_apply.empty() && !h.catch_up_apply)
      order.waiting_for = co_await wait_for_earlier_changes(h, std::move(query), kOrderWait);
    else
      order.waiting_for = co_await earlier_change_lacking(h, std::move(query));
    if (!order.waiting_for) {
      order.to_apply.emplace_back(record, rows_changed(items[i].data));
      going_first.insert(items[i].subterm);
      continue;
    }
    log.warn("[{}] do_handle_apply: {}.{} and what follows wait for the lacking {}.{} that changes the same rows",
             prefix, term, items[i].subterm, order.waiting_for->first, order.waiting_for->second);
    for (size_t j = i; j < items.size(); ++j)
      if (items[j].state == types::CommitAction::Commit)
        order.held_back.emplace_back(LackingKey{term, items[j].subterm}, rows_changed(items[j].data));
    items.resize(i);
    break;
  }
  co_return order;
}

// One report of the database side as a log write of its record; nothing
// for a report that carries no change.
struct ReportWrite {
  InsertArgs args;
  uint32_t subterm = 0;
  std::optional<types::PeerUuid> checkout_origin;
};

std::optional<ReportWrite> report_write(spdlog::logger& log, const std::string& prefix, uint64_t term,
                                        ApplyNotice& notice) {
  ReportWrite w;
  InsertArgs& args = w.args;
  args.local_tx = 0;
  if (auto* p = std::get_if<ApplyNotice::Prepare>(&notice.notice)) {
    if (!p->input.entity || !p->input.checkin || !p->input.checkin->key) return std::nullopt;
    log.debug("[{}] do_handle_apply: {}", prefix, types::TxStep{types::TxStep::Prepare{p->input.entity}}.fmt());
    w.subterm = p->input.checkin->key->subterm;
    args.entity.value = *p->input.entity;
    args.version = p->input.checkin->key->version;
    args.state = SubtermState::NodeSaved;
  } else if (auto* a = std::get_if<ApplyNotice::Applied>(&notice.notice)) {
    if (!a->input.entity || !a->input.checkin || !a->input.checkin->key) return std::nullopt;
    log.debug("[{}] do_handle_apply: {}", prefix, types::TxStep{types::TxStep::Commit{a->input.entity}}.fmt());
    w.subterm = a->input.checkin->key->subterm;
    args.entity.value = *a->input.entity;
    args.version = a->input.checkin->key->version;
    args.state = SubtermState::ClusterCommited;
    w.checkout_origin = a->input.orig;
  } else {
    // A change this node needed not execute: it is held all the same.
    auto& u = std::get<ApplyNotice::Unapplied>(notice.notice).data;
    if (u.data.empty()) return std::nullopt;
    log.debug("[{}] do_handle_apply: Unapplied {}.{}", prefix, term, u.subterm);
    w.subterm = u.subterm;
    args.entity.value = u.data.front();
    args.state = SubtermState::ClusterCommited;
    args.version = 0;  // set below from the record's position
  }
  return w;
}

// The answer of the database side to an apply: `sent` false when the
// command could not be handed over.
struct DbRun {
  bool sent = true;
  std::optional<DbResult> answer;
};

// Step 7: the records go to the database side in one DbCmd::Apply. Takes
// every report until the database side lets go of the pipe; a record's
// reports are logged once the next record's first report (or the end of
// the pipe) shows that they are complete.
boost::asio::awaitable<DbRun> apply_at_db(const SmHandle& h, spdlog::logger& log, const std::string& prefix,
                                          const std::shared_ptr<WalFile>& file, uint64_t term,
                                          const types::PeerUuid& sender, std::vector<types::WalData> items) {
  DbRun run;
  auto [pipe_tx, pipe_rx] = make_channel<ApplyNotice>(1);
  auto [reply_tx, reply_rx] = reply_channel<DbResult>();
  DbCmd cmd{DbCmd::Apply{term, sender, std::move(items), std::move(pipe_tx), std::move(reply_tx)}};
  if (!co_await send_db(h, std::move(cmd))) {
    run.sent = false;
    co_return run;
  }

  std::optional<RecordSteps> open;
  std::vector<RecordSteps> done;
  while (std::optional<ApplyNotice> notice = co_await pipe_rx.recv()) {
    std::optional<ReportWrite> w = report_write(log, prefix, term, *notice);
    if (!w) continue;
    InsertArgs& args = w->args;
    const uint32_t subterm = w->subterm;
    if (!open || open->subterm != subterm) {
      if (open) done.push_back(std::move(*open));
      open = RecordSteps{.subterm = subterm, .seen = 0, .writes = {}, .checkout_origin = {}};
    }
    ++open->seen;
    if (args.version == 0) args.version = open->seen;
    args.subterm = subterm;
    open->writes.push_back(std::move(args));
    if (w->checkout_origin) open->checkout_origin = w->checkout_origin;
    for (auto& steps : done) co_await write_steps(h, file, term, std::move(steps));
    done.clear();
  }
  log.debug("[{}] do_handle_apply: waiting for final reponse from cluster_event_handler", prefix);
  run.answer = co_await reply_rx.recv();
  // The database side reports a record only once it is committed there,
  // also when a later record fails: the last one is logged either way.
  if (open) co_await write_steps(h, file, term, std::move(*open));
  co_return run;
}

// Step 8: logs the rolled-back items.
boost::asio::awaitable<void> log_rolled_back(const SmHandle& h, const std::shared_ptr<WalFile>& file, uint64_t term,
                                             std::vector<types::WalData>& rolled_back) {
  for (auto& item : rolled_back) {
    const auto look = look_up_subterm(*file, item.subterm);
    if (look && !is_rolled_back(look->lowest) && look->lowest != SubtermState::New) {
      // Open, prepared or committed here: its own complete (or the outcome
      // round) finishes it; the log is left as it is.
      continue;
    }
    // The leader's check-in record of the sub-term (New: nothing of it ran
    // here) takes the state; otherwise a rollback record stands for it.
    if (look && look->lowest == SubtermState::New) {
      (void)co_await async_set_subterm_state(h.store->io, file, item.subterm, SubtermState::Rollback);
    } else {
      InsertArgs args;
      args.entity.value = item.subterm;
      args.state = SubtermState::Rollback;
      auto written = co_await async_insert_with_state(h.store->io, file, std::move(args));
      if (!written) (void)co_await async_set_subterm_state(h.store->io, file, item.subterm, SubtermState::Rollback);
    }
    if (!item.data.empty() && item.data.front().origin)
      co_await spawn_checkout(h, term, item.subterm, *item.data.front().origin);
  }
}

// Step 9: what did not commit here is lacking here. What did is held, also
// when this node had rolled its part back as a dropped party member: its
// outcome is known here now (HELD-1, "held means its outcome is held").
void note_what_is_held(const SmHandle& h, RecordOrder& order) {
  for (auto& [record, rows] : order.to_apply) {
    if (held_here(h, record)) {
      forget_lacking(h, record);
      confirm_rollback(h, record.first, record.second);
    } else {
      note_lacking(h, record, std::move(rows));
    }
  }
  for (auto& [record, rows] : order.held_back) note_lacking(h, record, std::move(rows));
}

// Step 10: the reply, from the database side's answer.
boost::asio::awaitable<rpc::Outcome<types::CommonReply>> apply_reply(const SmHandle& h, spdlog::logger& log,
                                                                     const std::string& prefix, uint64_t term,
                                                                     const RecordOrder& order, bool to_db,
                                                                     const std::optional<DbResult>& answer) {
  if (answer) {
    if (*answer)
      log.debug("[{}] ClusterIf:DbCmd::Apply: Ok({})", prefix, **answer);
    else
      log.debug("[{}] ClusterIf:DbCmd::Apply: Err(\"{}\")", prefix, answer->error().text);
  }
  co_await post_term_data(h, term);
  types::CommonReply reply;
  if (answer && !*answer) co_return rpc::status(rpc::code::internal, answer->error().text);
  if (order.waiting_for)
    co_return rpc::status(rpc::code::failed_precondition,
                          fmt::format("Behind: {}.{} waits for the earlier change {}.{} of the same rows, lacking here",
                                      term, order.held_back.front().first.second, order.waiting_for->first,
                                      order.waiting_for->second));
  if (answer) {
    reply.result = **answer;
    co_return reply;
  }
  if (!to_db) {
    // Nothing went to the database side.
    reply.result = 0;
    co_return reply;
  }
  co_return rpc::status(rpc::code::internal, "no db");
}

}  // namespace

// Steps of an apply:
//   1. Request checks.
//   2. The sub-term counter moves above what arrives.
//   3. The term's log file, created if missing; the request's sub-terms
//      are claimed against a concurrent apply of them.
//   4. What the node holds finished is left out; rollbacks from the origin
//      are noted; rolled-back items are set apart.
//   5. APPLY-1: no sub-term is applied twice.
//   6. The commit records in row order; those behind a lacking earlier
//      change are held back.
//   7. The rest go to the database side; its reports are logged.
//   8. The rolled-back items are logged.
//   9. What committed here is held; the rest is noted lacking.
//  10. The reply.
boost::asio::awaitable<rpc::Outcome<types::CommonReply>> do_handle_apply(SmHandle h, types::WalDataResponse request) {
  auto& log = logger_of(h);
  // 1.
  if (!request.base) co_return rpc::status(rpc::code::invalid_argument, "invalid WalDataResponse");
  if (!request.base->peer) co_return rpc::status(rpc::code::invalid_argument, "no peer in request");
  if (request.data.empty()) co_return rpc::status(rpc::code::invalid_argument, "no data in request");
  if (request.term == 0) co_return rpc::status(rpc::code::invalid_argument, "invalid term");
  const uint64_t term = request.term;
  const types::PeerUuid sender = *request.base->peer;
  const std::string prefix = co_await cfg_prefix(h);

  // 2.
  const uint32_t last_subterm = request.data.back().subterm;
  raise_subterm_counter(h, log, term, last_subterm);
  const types::EntityKey key{term, last_subterm, static_cast<uint32_t>(request.data.back().data.size())};

  // 3.
  auto file = get_wal(h, term);
  if (!file) {
    auto created = co_await get_or_create(h, key, "do_handle_apply");
    if (!created) co_return rpc::status(rpc::code::internal, "Failed to create WAL-file: " + created.error().text);
    file = *created;
  }
  std::set<uint32_t> subterms;
  for (const auto& item : request.data) subterms.insert(item.subterm);
  ApplyClaim claim(h);
  if (!co_await claim.take(*file, subterms))
    co_return rpc::status(rpc::code::unavailable,
                          fmt::format("Sub-terms of term {} are being applied by another request", term));

  // 4.
  ApplyItems sorted = sort_out_items(h, log, *file, term, sender, request.data, subterms);
  std::vector<types::WalData>& items = sorted.to_db;

  // 5.
  if (!applies_once(h.log.get(), term, items))  // APPLY-1
    co_return rpc::status(rpc::code::internal, fmt::format("Sub-terms of term {} would be applied twice", term));

  // 6.
  RecordOrder order = co_await order_records(h, log, prefix, term, items);
  log.debug("[{}] do_handle_apply sending to db from: {} TX(s): {}", prefix, key.fmt(), items.size());

  // 7.
  std::optional<DbResult> answer;
  const bool to_db = !items.empty();
  if (to_db) {
    DbRun run = co_await apply_at_db(h, log, prefix, file, term, sender, std::move(items));
    if (!run.sent) co_return rpc::status(rpc::code::internal, std::string(kChannelClosed));
    answer = std::move(run.answer);
  }

  // 8.
  co_await log_rolled_back(h, file, term, sorted.rolled_back);

  // 9.
  note_what_is_held(h, order);

  // 10.
  co_return co_await apply_reply(h, log, prefix, term, order, to_db, answer);
}

void add_apply_services(SmServices& services) {
  services.apply = do_handle_apply;
  services.noted_lacking = noted_lacking;
  services.is_noted_lacking = is_noted_lacking;
}

}  // namespace qz::rmc
