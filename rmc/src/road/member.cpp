#include "road/member.hpp"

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
#include "road/decision.hpp"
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

boost::asio::awaitable<void> remove_pending(const SmHandle& h, const types::PeerUuid& origin, uint64_t tx) {
  auto pending = co_await h.pending_txs->write();
  pending->erase(PendingTxKey{origin, tx});
}

boost::asio::awaitable<void> record_state(const SmHandle& h, const types::EntityKey& key, std::string_view caller,
                                          SubtermState state) {
  auto file = find_wal_file(h, key, caller);
  if (!file) co_return;
  (void)co_await async_set_subterm_state(h.store->io, *file, key.subterm, state);
}

// Records the sub-term rolled back at this party member. Whether the whole
// transaction rolled back or only this member was dropped from its party
// (the origin going on with the others), only the origin and the members
// that committed it can tell: the catch-up watch asks them
// (road/catch_up.hpp) before the sub-term counts as settled here.
boost::asio::awaitable<void> record_member_rollback(const SmHandle& h, const types::EntityKey& key,
                                                    const types::PeerUuid& origin) {
  // Noted before the record is written: an announcement that finds the
  // record finds the note too.
  note_unconfirmed_rollback(h, key.term, key.subterm, origin);
  co_await record_state(h, key, "do_handle_complete_Rollback", SubtermState::Rollback);
}

// Records the sub-term rolled back; one this node holds nothing of yet (its
// modify is late, or never came) gets a rollback record, so that a late
// modify finds it rolled back. A change the late modify logged between the
// two looks takes the state too.
boost::asio::awaitable<void> mark_rolled_back(const SmHandle& h, const types::EntityKey& key) {
  auto file = co_await get_or_create(h, key, "do_handle_complete_Rollback");
  if (!file) co_return;
  if (auto set = co_await async_set_subterm_state(h.store->io, *file, key.subterm, SubtermState::Rollback); set)
    co_return;
  if (auto versions = (*file)->cached_versions(key.subterm); versions && !versions->empty()) {
    (void)co_await async_set_subterm_state(h.store->io, *file, key.subterm, SubtermState::Rollback);
    co_return;
  }
  InsertArgs args;
  args.entity.value = key.subterm;
  args.state = SubtermState::Rollback;
  (void)co_await async_insert_with_state(h.store->io, *file, std::move(args));
}

// The Rollbacks of party members' transactions under way at each node
// (its log store), from before their database step until their log holds
// them. A modify of such a transaction whose database step ran meanwhile
// finds it here or in the log, and rolls back what it opened: otherwise the
// Rollback's database step could find nothing open yet, and the late
// modify's transaction would stay open until its idle limit, holding its
// rows and its sub-term's applied mark (RoadState::rolling_back).
class RollingBack {
 public:
  RollingBack(const SmHandle& h, PendingTxKey k) : road_(h.road), key_(std::move(k)) {
    std::lock_guard lock(road_->rolling_back_mu);
    road_->rolling_back.insert(key_);
  }
  ~RollingBack() {
    std::lock_guard lock(road_->rolling_back_mu);
    if (auto one = road_->rolling_back.find(key_); one != road_->rolling_back.end()) road_->rolling_back.erase(one);
  }
  RollingBack(const RollingBack&) = delete;
  RollingBack& operator=(const RollingBack&) = delete;

 private:
  std::shared_ptr<RoadState> road_;
  PendingTxKey key_;
};

bool rolling_back_now(const SmHandle& h, const PendingTxKey& key) {
  std::lock_guard lock(h.road->rolling_back_mu);
  return h.road->rolling_back.contains(key);
}

}  // namespace

// ---------------------------------------------------------------- modify

namespace {

// Step 2: the call's deadline on this node's steady clock, taken once on
// arrival as the call's own stop is: a step of the system clock moves
// neither.
std::optional<std::chrono::steady_clock::time_point> steady_deadline(const CallDeadline& deadline) {
  std::optional<std::chrono::steady_clock::time_point> answer_by;
  if (deadline)
    answer_by = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       *deadline - std::chrono::system_clock::now());
  return answer_by;
}

bool past_deadline(const std::optional<std::chrono::steady_clock::time_point>& answer_by) {
  return answer_by && std::chrono::steady_clock::now() >= *answer_by;
}

// Whether the change's transaction is rolled back, or being rolled back,
// here. A finished sub-term may have left the registry: at or below the
// completed mark the page index tells.
bool change_rolled_back(const SmHandle& h, const types::EntityKey& key, const PendingTxKey& pkey) {
  if (rolling_back_now(h, pkey)) return true;
  auto held = get_wal(h, key.term);
  if (!held) return false;
  if (auto versions = held->cached_versions(key.subterm); versions && !versions->empty())
    return versions->begin()->second && is_rolled_back(versions->begin()->second->state.load());
  if (key.subterm > held->least_completed_subterm.load()) return false;
  auto look = look_up_subterm(*held, key.subterm);
  return look && is_rolled_back(look->lowest);
}

// Rolls back at the database side what the change opened there.
boost::asio::awaitable<void> undo_at_db(const SmHandle& h, const types::PeerUuid& orig, uint64_t tx,
                                        const types::EntityKey& key) {
  auto [undo_tx, undo_rx] = reply_channel<DbResult>();
  DbCmd undo{DbCmd::Complete{orig, tx, key, types::CommitAction::Rollback, std::move(undo_tx)}};
  if (co_await send_db(h, std::move(undo))) (void)co_await undo_rx.recv();
}

// Steps 4 to 6: whether the change may run here now.
boost::asio::awaitable<rpc::Outcome<void>> may_run(const SmHandle& h, const types::ClusterInput& input,
                                                   const types::EntityKey& key, const PendingTxKey& pkey,
                                                   const std::optional<std::chrono::steady_clock::time_point>& answer_by) {
  // A change that comes after its transaction's rollback (its call outlived
  // the origin's deadline) is refused: it would open a transaction and
  // register it here with nothing left to finish either.
  if (change_rolled_back(h, key, pkey))  // MEMBER-1
    co_return rpc::status(rpc::code::aborted, fmt::format("Transaction {} is rolled back already", key.fmt()));
  // Every earlier change of the rows must be here first (road/row_order.hpp):
  // matched by its old values, the change could find a row that only came
  // back to them, and the earlier changes could never be taken after it.
  OrderQuery order{.term = key.term, .subterm = key.subterm, .rows = change_rows(*input.entity)};
  std::optional<SubtermKey> lacking = co_await wait_for_earlier_changes(h, std::move(order), kOrderWait);
  if (lacking) {
    logger_of(h).warn("modify {} refused: this node lacks the earlier change {}.{} of its rows", key.fmt(),
                      lacking->first, lacking->second);
    co_return rpc::status(rpc::code::aborted,
                          fmt::format("Conflict with a concurrent change of the same row: this node lacks the "
                                      "earlier change {}.{} of the row",
                                      lacking->first, lacking->second));
  }
  // MEMBER-3: past its call's deadline the origin has its answer (the call
  // timed out) and goes on without this node; a change run now would open
  // a transaction that nothing but the idle limit ends. Nothing is run or
  // logged.
  if (past_deadline(answer_by)) {
    logger_of(h).warn("modify {} dropped: its call's deadline passed before it ran here", key.fmt());
    co_return rpc::status(rpc::code::aborted,
                          fmt::format("Change {} came after its call's deadline: its origin went on without this "
                                      "node",
                                      key.fmt()));
  }
  co_return rpc::Outcome<void>{};
}

// Steps 7 and 8: the database runs the change while the log stores it; the
// answer waits for both. A change the log could not store is rolled back
// again. The database side's number on success.
boost::asio::awaitable<rpc::Outcome<uint64_t>> run_and_log(
    const SmHandle& h, const types::ClusterInput& input, const types::PeerUuid& orig, uint64_t tx,
    const types::EntityKey& key, const std::optional<std::chrono::steady_clock::time_point>& answer_by) {
  auto [reply_tx, reply_rx] = reply_channel<DbResult>();
  // MEMBER-2: the origin may wait for its slowest member until the call's
  // deadline; the open transaction's idle time counts from then.
  DbCmd cmd{DbCmd::Modify{input, std::move(reply_tx), answer_by}};
  if (!co_await send_db(h, std::move(cmd))) co_return rpc::status(rpc::code::aborted, std::string(kChannelClosed));
  std::map<types::PeerUuid, bool> no_party;
  auto saved = co_await save_change_to_wal(h, input, std::move(no_party), 0, 0);
  std::optional<DbResult> answer = co_await reply_rx.recv();
  if (!saved) {
    if (answer && *answer) co_await undo_at_db(h, orig, tx, key);
    co_return rpc::status(rpc::code::aborted, saved.error().text);
  }
  if (!answer) co_return rpc::status(rpc::code::aborted, "no db");
  // The database side's code says a conflict (aborted) from a refusal that
  // will repeat (failed precondition); the origin tells them apart.
  if (!*answer) co_return rpc::status(answer->error().grpc_code.value_or(rpc::code::aborted), answer->error().text);
  co_return **answer;
}

// Steps 9 and 10: what the change opened is ended when it was overtaken
// while it ran.
boost::asio::awaitable<rpc::Outcome<void>> end_if_overtaken(
    const SmHandle& h, const types::PeerUuid& orig, uint64_t tx, const types::EntityKey& key,
    const std::optional<std::chrono::steady_clock::time_point>& answer_by) {
  // The transaction's Rollback may have come while the database step ran
  // (it waited for a row lock, or the process was stopped): its own
  // database step found nothing open then, so this one ends what it opened
  // (MEMBER-1).
  if (change_rolled_back(h, key, PendingTxKey{orig, tx})) {
    co_await undo_at_db(h, orig, tx, key);
    co_await remove_pending(h, orig, tx);
    logger_of(h).warn("modify {} rolled back: its transaction's Rollback came while it ran", key.fmt());
    co_return rpc::status(rpc::code::aborted, fmt::format("Transaction {} is rolled back already", key.fmt()));
  }
  // MEMBER-3: the step outlasted the call's deadline (its statement waited
  // for a row lock, or the process was stopped): the origin counted this
  // member failed and drops it or fails the transaction, and its Rollback
  // may never come (a call that reaches a stopped node after its deadline
  // is not run). What the step opened is rolled back here; the log record
  // stays for the origin's Rollback or the committed data's apply.
  if (past_deadline(answer_by)) {
    co_await undo_at_db(h, orig, tx, key);
    logger_of(h).warn("modify {} rolled back: its call's deadline passed while it ran", key.fmt());
    co_return rpc::status(rpc::code::aborted,
                          fmt::format("Change {} ran past its call's deadline: its origin went on without this node",
                                      key.fmt()));
  }
  co_return rpc::Outcome<void>{};
}

}  // namespace

// Steps of a member's modify:
//   1. Request checks.
//   2. The call's deadline on the steady clock.
//   3. None until the start's catch-up has run.
//   4. MEMBER-1: none after its transaction's rollback.
//   5. None before the earlier changes of its rows.
//   6. MEMBER-3: none past its call's deadline.
//   7. The database runs it while the log stores it.
//   8. The database side's answer.
//   9. MEMBER-1: ended when its Rollback came while it ran.
//  10. MEMBER-3: ended when its deadline passed while it ran.
//  11. KEY-1: refused when a higher key of its rows is held here.
//  12. The reply.
boost::asio::awaitable<rpc::Outcome<types::ClusterReply>> do_handle_modify(SmHandle h, types::ClusterInput input,
                                                                           CallDeadline deadline) {
  // 1.
  if (!input.base) co_return rpc::status(rpc::code::invalid_argument, "invalid request - no api version");
  if (!input.base->peer) co_return rpc::status(rpc::code::invalid_argument, "no peer in request");
  if (!input.orig) co_return rpc::status(rpc::code::invalid_argument, "no origin peer in request");
  if (!input.entity) co_return rpc::status(rpc::code::invalid_argument, "no data in request");
  if (!input.checkin || !input.checkin->key)
    co_return rpc::status(rpc::code::invalid_argument, "invalid request - no key");
  // 2.
  const std::optional<std::chrono::steady_clock::time_point> answer_by = steady_deadline(deadline);

  // 3. A node back from a stop may lack committed changes of the rows this
  // change builds on, and so may its origin (it has no way to know): both
  // would take the change from the old values and differ from the other
  // nodes for good. Until its start's catch-up has run it takes no change,
  // as the origin takes none of its own clients. An origin that can do
  // without this member drops it; the committed change comes by its apply.
  if (!has_caught_up(h))
    co_return rpc::status(rpc::code::unavailable,
                          "This node is catching up with the cluster after its start: it takes changes once it "
                          "holds what the other nodes committed");

  const types::PeerUuid orig = *input.orig;
  const uint64_t tx = input.entity->tx;
  const types::EntityKey key = *input.checkin->key;

  // 4. to 6.
  if (auto ok = co_await may_run(h, input, key, PendingTxKey{orig, tx}, answer_by); !ok)
    co_return std::unexpected(std::move(ok.error()));
  // 7. and 8.
  auto result = co_await run_and_log(h, input, orig, tx, key, answer_by);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // 9. and 10.
  if (auto ok = co_await end_if_overtaken(h, orig, tx, key, answer_by); !ok)
    co_return std::unexpected(std::move(ok.error()));
  // 11. KEY-1 in depth: a change of its rows with a higher key held here
  // would be committed under (its row lock was let go before the statement
  // ran, so its record is in the log by now). Refused for good: the origin
  // fails the transaction and its Rollback ends the one opened here.
  if (auto higher = higher_key_of_rows(h, key.term, key.subterm, *input.entity))
    co_return rpc::status(rpc::code::failed_precondition,
                          fmt::format("change {} comes after the change {}.{} of its row held here, which has a "
                                      "higher key",
                                      key.fmt(), higher->first, higher->second));
  // 12.
  types::ClusterReply reply;
  reply.result = static_cast<int32_t>(static_cast<uint32_t>(*result));
  co_return reply;
}

// -------------------------------------------------------------- complete

namespace {

// Step 2: the reply to a Commit or Rollback of a sub-term committed here
// already; none otherwise.
boost::asio::awaitable<std::optional<types::CommonReply>> answer_if_committed(
    const SmHandle& h, spdlog::logger& log, const WalFile& file, types::CommitAction action,
    const types::EntityKey& key, const types::PeerUuid& orig, uint64_t txid) {
  if (action != types::CommitAction::Commit && action != types::CommitAction::Rollback) co_return std::nullopt;
  auto look = look_up_subterm(file, key.subterm);
  if (!look || is_rolled_back(look->lowest) || look->lowest < SubtermState::PartyCommited) co_return std::nullopt;
  types::CommonReply reply;
  if (action == types::CommitAction::Commit) {
    // Committed already (a repeated COMMIT, or this node asked the origin
    // first): done, the database no longer knows the prepared name.
    co_await remove_pending(h, orig, txid);
    reply.result = 1;
    co_return reply;
  }
  // Committed here already (this node asked the origin, which had decided
  // to commit): a Rollback that comes later is one sent to a member the
  // origin dropped from the party. It changes nothing here: the commit is
  // the transaction's outcome, and a rollback logged over it would be
  // served to the peers as the cluster's.
  log.warn("Rollback of {} ignored: it is committed here", key.fmt());
  co_await remove_pending(h, orig, txid);
  reply.result = 0;
  co_return reply;
}

// Step 5: what a failed database step leaves here, and its status.
boost::asio::awaitable<rpc::Outcome<types::CommonReply>> complete_failed(const SmHandle& h,
                                                                         const types::EntityKey& key,
                                                                         const types::PeerUuid& orig, uint64_t txid,
                                                                         types::CommitAction step,
                                                                         const std::optional<DbResult>& answer) {
  if (!answer) {
    // The database side ended without an answer: the outcome is unknown
    // for a commit; an open or prepared transaction it dropped is gone.
    if (step != types::CommitAction::Commit) {
      co_await record_member_rollback(h, key, orig);
      co_await remove_pending(h, orig, txid);
    }
    co_return rpc::status(rpc::code::aborted, "no db");
  }
  if (step == types::CommitAction::Prepare) {
    // A failed PREPARE TRANSACTION leaves the transaction rolled back.
    co_await record_member_rollback(h, key, orig);
    co_await remove_pending(h, orig, txid);
    co_await post_term_data(h, key.term);
  }
  co_return rpc::status(rpc::code::internal, answer->error().text);
}

// Step 6: logs the state the database step reached.
boost::asio::awaitable<void> record_completed(const SmHandle& h, const types::EntityKey& key,
                                              const types::PeerUuid& orig, uint64_t txid, types::CommitAction step,
                                              bool file_found) {
  switch (step) {
    case types::CommitAction::Prepare:
      co_await record_state(h, key, "do_handle_complete_ClusterSaved", SubtermState::ClusterSaved);
      break;
    case types::CommitAction::Commit:
      co_await record_state(h, key, "do_handle_complete_PartyCommited", SubtermState::PartyCommited);
      co_await remove_pending(h, orig, txid);
      break;
    case types::CommitAction::Rollback: {
      note_unconfirmed_rollback(h, key.term, key.subterm, orig);
      co_await mark_rolled_back(h, key);
      co_await remove_pending(h, orig, txid);
      types::CheckoutInput checkout;
      checkout.term = key.term;
      checkout.subterm = key.subterm;
      checkout.original = false;
      if (file_found) (void)co_await do_handle_checkout(h, std::move(checkout));
      break;
    }
  }
}

}  // namespace

// Steps of a member's complete (prepare, commit or rollback):
//   1. Request checks.
//   2. A Commit or Rollback of a sub-term committed here already is
//      answered at once.
//   3. The database step: a Prepare that cannot be logged rolls back
//      instead.
//   4. The database side runs it.
//   5. Its failure.
//   6. The state it reached is logged.
//   7. The reply.
boost::asio::awaitable<rpc::Outcome<types::CommonReply>> do_handle_complete(SmHandle h,
                                                                            types::ClusterComplete request) {
  auto& log = logger_of(h);
  // 1.
  if (!request.base) co_return rpc::status(rpc::code::invalid_argument, "invalid commit request");
  if (!request.base->peer) co_return rpc::status(rpc::code::invalid_argument, "no peer in request");
  if (!request.key) co_return rpc::status(rpc::code::invalid_argument, "no key in request, do checkin first");
  if (!request.orig) co_return rpc::status(rpc::code::invalid_argument, "no origin peer in request");
  const auto action = types::CommitAction::from_i32(request.commit);
  if (!action)
    co_return rpc::status(rpc::code::unknown, fmt::format("An invalid 'commit' field value: {}", request.commit));
  const types::EntityKey key = *request.key;
  const types::PeerUuid orig = *request.orig;

  // 2. A change that cannot be logged is not prepared: its open transaction
  // is rolled back instead. A commit or rollback always reaches the
  // database, so no transaction stays open or prepared here.
  auto file = find_wal_file(h, key, "do_handle_complete_ClusterCommited");
  if (file) {
    if (auto reply = co_await answer_if_committed(h, log, **file, *action, key, orig, request.txid))
      co_return *reply;
  }
  // 3.
  types::CommitAction step = *action;
  if (!file) {
    log.error("Reply with: {}", file.error().text);
    if (step != types::CommitAction::Prepare) {
      // goes on: the database decides the answer
    } else {
      step = types::CommitAction::Rollback;
    }
  }

  // 4. A Rollback is under way from before its database step until its log
  // holds it: a modify of the transaction running meanwhile finds it.
  std::optional<RollingBack> under_way;
  if (step == types::CommitAction::Rollback) under_way.emplace(h, PendingTxKey{orig, request.txid});
  auto [reply_tx, reply_rx] = reply_channel<DbResult>();
  const std::string prefix = co_await cfg_prefix(h);
  log.debug("[{}] do_handle_complete send to db: {} {}", prefix, step.fmt(), key.fmt());
  DbCmd cmd{DbCmd::Complete{orig, request.txid, key, step, std::move(reply_tx)}};
  if (!co_await send_db(h, std::move(cmd))) co_return rpc::status(rpc::code::aborted, std::string(kChannelClosed));
  std::optional<DbResult> answer = co_await reply_rx.recv();

  // 5.
  if (!file && *action == types::CommitAction::Prepare) {
    if (answer && *answer) co_await remove_pending(h, orig, request.txid);
    co_return rpc::status(rpc::code::aborted, file.error().text);
  }
  if (!answer || !*answer) co_return co_await complete_failed(h, key, orig, request.txid, step, answer);

  // 6.
  const uint64_t v = **answer;
  co_await record_completed(h, key, orig, request.txid, step, file.has_value());
  // 7.
  co_await post_term_data(h, key.term);
  types::CommonReply reply;
  reply.result = v;
  co_return reply;
}

// -------------------------------------------------------------- checkout

boost::asio::awaitable<rpc::Outcome<types::CommonReply>> do_handle_checkout(SmHandle h, types::CheckoutInput request) {
  const types::EntityKey key{request.term, request.subterm, 0};
  auto file = find_wal_file(h, key, "do_handle_checkout");
  if (!file) co_return rpc::status(rpc::code::aborted, file.error().text);
  const auto look = look_up_subterm(**file, request.subterm);
  const uint8_t s = look ? look->highest : 0;
  // At the origin, a sub-term it decided to commit and that is not yet known
  // everywhere is checked out at every node (which marks it committed in the
  // whole cluster). One it has not decided is left to its own road or the
  // outcome resolution: its client may still roll it back, and a check-out
  // from a peer that finished the sub-term otherwise (a rollback announced
  // to it, say) is no decision of the origin's.
  // One whose client's transaction is not yet checked here waits for that
  // check (log_committed_everywhere).
  if (look && look->origin && look->lowest != SubtermState::ClusterCommited &&
      decision_of_state(look->lowest) == Decision::Commit &&
      !checkout_after_check(h, request)) {
    TermSignal signal{TermSignal::Checkout{request, std::nullopt}};
    co_await post_term_signal(h, std::move(signal));
  }
  // Elsewhere the check-out only reports: a sub-term this node has not
  // finished keeps its state until its own steps finish it.
  types::CommonReply reply;
  reply.result = s >= SubtermState::PartyCommited ? 1 : 0;
  co_return reply;
}

}  // namespace qz::rmc
