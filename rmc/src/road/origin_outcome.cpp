#include "road/origin_outcome.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/channel.hpp"
#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "records/accessors.hpp"
#include "records/term_post.hpp"
#include "road/fanout.hpp"
#include "road/origin.hpp"
#include "road/store.hpp"
#include "wal/wal_api.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

namespace {

using SteadyClock = std::chrono::steady_clock;
using types::SubtermState;

}  // namespace

boost::asio::awaitable<Result<void>> apply_locally(const SmHandle& h, const types::PeerUuid& own, uint64_t term,
                                                   uint32_t subterm) {
  auto file = h.wal_files->get(term);
  if (!file) co_return fail(fmt::format("no log file of term {}", term));
  // A finished sub-term may have left the registry: its records are read
  // from the file then.
  auto changes = co_await subterm_changes(h, file, subterm);
  if (!changes) co_return std::unexpected(changes.error());
  if (changes->empty()) co_return fail(fmt::format("no changes of {}.{} in the log", term, subterm));
  std::vector<types::WalData> data(1);
  data[0].subterm = subterm;
  data[0].data = std::move(*changes);
  data[0].state = static_cast<int32_t>(types::CommitAction::Commit);
  if (!h.db_cmd_tx) co_return fail(std::string(kChannelClosed));
  auto [pipe_tx, pipe_rx] = make_channel<ApplyNotice>(1);
  auto [reply_tx, reply_rx] = reply_channel<DbResult>();
  DbCmd cmd{DbCmd::Apply{term, own, std::move(data), std::move(pipe_tx), std::move(reply_tx)}};
  Sender<DbCmd> tx = h.db_cmd_tx;
  auto sent = co_await tx.send(std::move(cmd));
  if (!sent) co_return fail(std::string(kChannelClosed));
  while (std::optional<ApplyNotice> notice = co_await pipe_rx.recv()) {
  }
  std::optional<DbResult> answer = co_await reply_rx.recv();
  if (!answer) co_return fail("no db");
  if (!*answer) co_return fail(answer->error().text);
  co_return Result<void>{};
}

namespace {

// The client's local transactions of committed sub-terms: committed ones
// are done, open ones are looked at again later, the others (rolled back,
// or too old for the database to know) get the committed changes applied.
boost::asio::awaitable<void> check_local_commits(const SmHandle& h, const types::PeerUuid& own,
                                                 std::vector<LocalCheck>& checks, const std::string& prefix) {
  std::string ids;
  for (const auto& c : checks) ids += fmt::format("{}{}", ids.empty() ? "" : ",", c.tx);
  auto statuses = co_await db_value(
      h, fmt::format("select string_agg(x::text || ':' || coalesce(txid_status(x), '-'), ';') "
                     "from unnest(array[{}]::bigint[]) x",
                     ids));
  if (!statuses) {
    h.log->debug("[{}] outcome: local transaction states unknown: {}", prefix, statuses.error().text);
    co_return;
  }
  std::map<uint64_t, std::string> state_of;
  for (size_t at = 0; at < statuses->size();) {
    size_t end = statuses->find(';', at);
    if (end == std::string::npos) end = statuses->size();
    const std::string_view word(statuses->data() + at, end - at);
    if (auto colon = word.find(':'); colon != std::string_view::npos) {
      uint64_t tx = 0;
      std::from_chars(word.data(), word.data() + colon, tx);
      state_of[tx] = std::string(word.substr(colon + 1));
    }
    at = end + 1;
  }
  std::vector<LocalCheck> again;
  for (const auto& c : checks) {
    const std::string& state = state_of[c.tx];
    if (state == "committed") {
      co_await local_check_done(h, c.term, c.subterm);
      continue;
    }
    if (state == "in progress" || state.empty()) {
      again.push_back(c);
      continue;
    }
    // The cluster committed what the client rolled back.
    auto applied = co_await apply_locally(h, own, c.term, c.subterm);
    if (applied) {
      h.log->warn("[{}] outcome: {}.{} committed in the cluster, its local transaction {} is {}: applied here", prefix,
                  c.term, c.subterm, c.tx, state);
      co_await local_check_done(h, c.term, c.subterm);
    } else {
      h.log->error("[{}] outcome: {}.{} committed in the cluster, its local transaction {} is {}; apply here: {}",
                   prefix, c.term, c.subterm, c.tx, state, applied.error().text);
      again.push_back(c);
    }
  }
  checks = std::move(again);
}

}  // namespace

// After a start: this origin's committed sub-terms are checked against its
// own database, and those that never reached the whole cluster are applied
// to the peers again (a peer that holds one already leaves it out).
boost::asio::awaitable<void> after_start(const SmHandle& h, const types::PeerUuid& own,
                                         std::vector<LocalCheck>& checks, const std::string& prefix) {
  uint32_t timeout_sec = 1;
  {
    auto cfg = co_await h.cfg->read();
    timeout_sec = std::max<uint32_t>(cfg->def_sql_timeout_sec, 1);
  }
  hold_start_rows(h, own);
  auto executor = co_await boost::asio::this_coro::executor;
  size_t seen = 0, mine = 0;
  for (const auto& d : decided_before_start(h, own, &seen)) {
    ++mine;
    // What this process decided is checked and applied on its usual road.
    if (d.look.written_here) continue;
    if (d.look.tx != 0) checks.push_back(LocalCheck{d.term, d.subterm, d.look.tx});
    if (d.look.lowest == SubtermState::ClusterCommited) continue;
    h.log->info("[{}] outcome: {}.{} committed before the restart, applying it to the peers again", prefix, d.term,
                d.subterm);
    PendingTx tx;
    tx.key = types::EntityKey{d.term, d.subterm, d.look.last_version};
    tx.timeout_sec = timeout_sec;
    qz::spawn(executor, apply_task(h, std::move(tx), d.file, true));
  }
  h.log->info("[{}] outcome: {} committed sub-terms of this origin among {} unfinished ones in the log", prefix, mine,
              seen);
}

namespace {

// Whether the page index holds any record of the sub-term (a finished one
// may have left the registry).
bool indexed(const WalFile& file, uint32_t subterm) {
  for (const auto& page : file.pages())
    for (const auto& item : page.items)
      if (item.subterm == subterm) return true;
  return false;
}

// The decision the file holds for a sub-term of `own` that left the
// registry (release_finished): a member that missed its commit or rollback
// may ask long after the client's transaction is gone from the database, so
// the log answers, not the database. None when the sub-term is not `own`'s,
// or not decided.
boost::asio::awaitable<std::optional<types::DbTxState>> logged_outcome(const SmHandle& h,
                                                                       std::shared_ptr<WalFile> file,
                                                                       uint32_t subterm,
                                                                       const types::PeerUuid& own) {
  if (!h.store) co_return std::nullopt;
  auto records = co_await async_read_subterm_records(h.store->io, std::move(file), subterm);
  if (!records || records->empty()) co_return std::nullopt;
  bool mine = false;
  for (const auto& [version, rec] : *records)
    if (auto* change = std::get_if<types::DbInputEntity>(&rec.entity.value))
      mine = mine || (change->origin && *change->origin == own);
  if (!mine) co_return std::nullopt;
  co_return decided_answer(records->front().record.state);
}

// Asked as the origin about a sub-term this node never stored: a check-in
// whose answer came after the save had given up, or whose client gave up.
// While the client's transaction is open a save may still store it (or it
// is in flight: the transaction is registered under that sub-term);
// otherwise nothing can commit it any more, and it is rolled back (a
// rollback record stands for it when the term's file is open here).
boost::asio::awaitable<std::optional<types::DbTxState>> never_stored(const SmHandle& h,
                                                                     const std::shared_ptr<WalFile>& file,
                                                                     const types::PeerUuid& own,
                                                                     const types::EntityKey& key, uint64_t tx) {
  {
    auto pending = co_await h.pending_txs->read();
    for (const auto& [pk, entry] : *pending)
      if (pk.origin == own && entry.key.term == key.term && entry.key.subterm == key.subterm)
        co_return types::DbTxState::InProgress;
  }
  auto status = co_await local_transaction_state(h, tx);
  if (!status) co_return std::nullopt;
  if (*status == "in progress") co_return types::DbTxState::InProgress;
  if (file) {
    InsertArgs args;
    args.entity.value = key.subterm;
    args.state = SubtermState::Rollback;
    (void)co_await async_insert_with_state(h.store->io, file, std::move(args));
  }
  h.log->info("outcome: {} was never stored here and its local transaction {} is {}: rolled back", key.fmt(), tx,
              *status == "-" ? "unknown" : *status);
  co_return types::DbTxState::Rollback;
}

}  // namespace

boost::asio::awaitable<std::optional<types::DbTxState>> origin_outcome(const SmHandle& h,
                                                                       const types::PingDbEventRequest& request) {
  if (!request.key) co_return std::nullopt;
  const types::EntityKey key = *request.key;
  auto file = h.wal_files->get(key.term);
  types::PeerUuid own;
  {
    auto node = co_await h.node_state->read();
    own = node->id;
  }
  std::optional<OwnLook> look;
  if (file) look = look_at(*file, key.subterm, own);
  if (!look) {
    // A finished sub-term that left the registry answers by its logged state.
    if (file && indexed(*file, key.subterm)) co_return co_await logged_outcome(h, file, key.subterm, own);
    co_return co_await never_stored(h, file, own, key, request.tx);
  }
  if (!look->mine) co_return std::nullopt;
  if (auto decided = decided_answer(look->lowest)) co_return decided;
  // A commit claim is answered once its decision is in the log: a member
  // told Commit before that could meet another told Rollback after a
  // restart of this node.
  if (auto claimed = claimed_outcome(h, own, key.term, key.subterm))
    co_return *claimed ? types::DbTxState::InProgress : types::DbTxState::Rollback;
  // Left undecided by an earlier process of this node: the commit road went
  // with it, so nothing can commit the sub-term any more, whatever its
  // client's transaction does (its complete is refused). Answered
  // InProgress while that transaction was open, and its client committed
  // at the origin alone, it stayed undecided for good.
  if (!look->written_here) {
    hold_start_rows(h, own);  // noted before it is settled: a later call of its transaction is refused
    const types::EntityKey first{key.term, key.subterm, look->first_version};
    auto rolled = co_await roll_back_left_undecided(h, own, first);
    if (!rolled) {
      h.log->error("outcome: {} left undecided by an earlier process: {}", key.fmt(), rolled.error().text);
      co_return types::DbTxState::InProgress;
    }
    h.log->warn("outcome: {} was left undecided by an earlier process of this node: rolled back", key.fmt());
    auto executor = co_await boost::asio::this_coro::executor;
    qz::spawn(executor, roll_back_left_over_at_peers(h, first, look->tx != 0 ? look->tx : request.tx));
    co_return types::DbTxState::Rollback;
  }
  // Undecided: while the client's transaction is open, its complete may
  // still come. Once it is over (or unknown to the database), nothing can
  // commit the sub-term any more: it is rolled back here first. The
  // transaction is the one the log names; a question naming another one
  // (an unrelated, ended transaction) must not roll this one back.
  const uint64_t tx = look->tx != 0 ? look->tx : request.tx;
  if (tx != request.tx)
    h.log->debug("outcome: {} asked with transaction {}, logged with {}", key.fmt(), request.tx, tx);
  auto status = co_await local_transaction_state(h, tx);
  if (!status || *status == "in progress" || *status == "committed") co_return types::DbTxState::InProgress;
  if (claim_outcome(h, own, key.term, key.subterm, false)) co_return types::DbTxState::InProgress;
  // The commit road may have logged its decision and let go of its claim
  // meanwhile: the log is looked at again under this claim.
  if (logged_decision(*file, key.subterm) == Decision::Commit) {
    release_claim(h, own, key.term, key.subterm);
    co_return types::DbTxState::Commit;
  }
  auto saved = co_await async_set_subterm_state(h.store->io, file, key.subterm, SubtermState::Rollback);
  if (!saved) h.log->error("outcome: state of {}: {}", key.fmt(), saved.error().text);
  if (saved) release_claim(h, own, key.term, key.subterm);
  h.log->warn("outcome: {} was never decided and its local transaction {} is {}: rolled back", key.fmt(), tx,
              *status);
  co_return types::DbTxState::Rollback;
}

boost::asio::awaitable<void> check_own_commits(const SmHandle& h, const types::PeerUuid& own,
                                               std::vector<LocalCheck>& checks, const std::string& prefix) {
  {
    std::lock_guard lock(h.road->decided_mu);
    auto it = h.road->decided.find(own);
    if (it != h.road->decided.end()) {
      for (auto& c : it->second) checks.push_back(c);
      h.road->decided.erase(it);
    }
  }
  if (!checks.empty()) co_await check_local_commits(h, own, checks, prefix);
}

// -------------------------------------------------------------------- db

boost::asio::awaitable<types::rpc::Outcome<types::PingDbEventResponse>> do_handle_db(SmHandle h,
                                                                              types::PingDbEventRequest request) {
  // Asked as the origin of the sub-term: the cluster's decision, not only
  // the local transaction's state (above).
  if (auto decided = co_await origin_outcome(h, request)) {
    types::PingDbEventResponse reply;
    reply.state = decided->value;
    reply.base = co_await read_locked_head(h, 0);
    co_return reply;
  }
  auto [value_tx, value_rx] = reply_channel<std::string>();
  auto [reply_tx, reply_rx] = reply_channel<DbResult>();
  DbCmd cmd{DbCmd::Status{fmt::format("select txid_status(BIGINT '{}')", request.tx), std::move(value_tx),
                          std::move(reply_tx)}};
  (void)co_await send_db(h, std::move(cmd));
  std::optional<std::string> value = co_await value_rx.recv();
  std::optional<DbResult> outcome = co_await reply_rx.recv();
  if (!outcome) co_return types::rpc::status(types::rpc::code::internal, "no db");
  if (!*outcome) co_return types::rpc::status(types::rpc::code::internal, outcome->error().text);
  types::DbTxState db_state = types::DbTxState::Unknown;
  if (**outcome == 1) {
    if (!value) co_return types::rpc::status(types::rpc::code::internal, "no db");
    if (*value == "in progress")
      db_state = types::DbTxState::InProgress;
    else if (*value == "committed")
      db_state = types::DbTxState::Commit;
    else if (*value == "aborted")
      db_state = types::DbTxState::Rollback;
  }

  std::optional<SubtermState> expected;
  if (request.key)
    if (auto file = get_wal(h, request.key->term))
      if (auto look = look_up_subterm(*file, request.key->subterm))
        expected = SubtermState::from_i32(look->lowest).value_or(SubtermState::New);

  types::PingDbEventResponse reply;
  auto checked = types::check_db_state(db_state, expected);
  if (checked) {
    reply.state = checked->value;
  } else {
    reply.state = types::DbTxState::Error;
    reply.text = checked.error();
  }
  reply.base = co_await read_locked_head(h, 0);
  co_return reply;
}

}  // namespace qz::rmc
