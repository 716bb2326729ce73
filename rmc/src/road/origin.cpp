#include "road/origin.hpp"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/support/status.h>

#include "common/channel.hpp"
#include "common/spawn.hpp"
#include "lib/status.hpp"
#include "peers/peer.hpp"
#include "peers/term_versions.hpp"
#include "records/accessors.hpp"
#include "records/term_post.hpp"
#include "road/catch_up.hpp"
#include "road/checkin.hpp"
#include "road/store.hpp"
#include "road/fanout.hpp"
#include "road/decision.hpp"
#include "road/ready.hpp"
#include "road/rule.hpp"
#include "road/unconfirmed.hpp"
#include "road/row_order.hpp"
#include "rpc/codec.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

namespace {

using types::rpc::Outcome;
namespace code = types::rpc::code;
using Answer = Outcome<types::CommonReply>;

// A party member this node has a peer record for.
struct Member {
  types::PeerUuid id;
  SharedPeer peer;
};

struct MemberAnswer {
  Member member;
  Answer answer;
};

struct ModifyOutcome {
  Outcome<types::ClusterReply> outcome;
  types::PeerUuid id;
  bool flag = false;
};

// The members of `party` (ascending ids) that have a peer record here.
boost::asio::awaitable<std::vector<Member>> party_members(const SmHandle& h,
                                                          const std::map<types::PeerUuid, bool>& party) {
  std::vector<Member> members;
  auto map = co_await h.peers_by_uuid->read();
  for (const auto& [id, flag] : party) {
    auto it = map->find(id);
    if (it != map->end()) members.push_back(Member{id, it->second});
  }
  co_return members;
}

boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The text form of a failed answer, as the gRPC library writes a status.
std::string status_form(const types::rpc::Status& s) {
  return types::status_text(grpc::Status(static_cast<grpc::StatusCode>(s.code), s.text, s.details));
}

std::string joined_statuses(const std::vector<types::rpc::Status>& failures) {
  std::vector<std::string> texts;
  for (const auto& s : failures) texts.push_back(status_form(s));
  return fmt::format("{}", fmt::join(texts, ", "));
}

// ------------------------------------------------------------ member calls

boost::asio::awaitable<Answer> send_complete_to_peer(types::ClusterComplete message, SharedPeer peer,
                                                     uint32_t timeout_sec) {
  auto call = [&message, timeout_sec](types::GrpcClient& client,
                                      types::rpc::CallOptions) -> types::GrpcClient::Op<types::CommonReply> {
    return client.complete(message, budget_deadline(timeout_sec));
  };
  co_return co_await call_peer<types::CommonReply>(peer, budget_connect_ms(timeout_sec), call);
}

boost::asio::awaitable<void> complete_peer_task(Sender<MemberAnswer> sender, types::ClusterComplete message,
                                                Member member, uint32_t timeout_sec) {
  Answer answer = co_await send_complete_to_peer(std::move(message), member.peer, timeout_sec);
  MemberAnswer out{std::move(member), std::move(answer)};
  (void)co_await sender.send(std::move(out));
}

// Sends `message` to every member at once and awaits every answer (each
// call is bounded by its deadline). Answers in arrival order.
boost::asio::awaitable<std::vector<MemberAnswer>> complete_at(const std::vector<Member>& members,
                                                              const types::ClusterComplete& message,
                                                              uint32_t timeout_sec) {
  std::vector<MemberAnswer> answers;
  if (members.empty()) co_return answers;
  Channel<MemberAnswer> channel = make_channel<MemberAnswer>(1);
  auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& m : members) qz::spawn(executor, complete_peer_task(channel.sender, message, m, timeout_sec));
  channel.sender = Sender<MemberAnswer>{};
  for (;;) {
    std::optional<MemberAnswer> a = co_await channel.receiver.recv();
    if (!a) break;
    answers.push_back(std::move(*a));
  }
  // A task that ended without answering (it failed) counts as a failed call.
  for (const auto& m : members) {
    bool answered = false;
    for (const auto& a : answers) answered = answered || a.member.id == m.id;
    if (!answered) answers.push_back(MemberAnswer{m, types::rpc::status(code::unknown, "no answer")});
  }
  co_return answers;
}

types::ClusterComplete phase_message(uint64_t txid, types::CommitAction action, const types::EntityKey& key,
                                     const types::BaseApi& base) {
  return types::ClusterComplete{.txid = txid,
                                .commit = static_cast<int32_t>(action.value),
                                .key = key,
                                .orig = base.peer,
                                .prev = std::nullopt,
                                .base = base};
}

// Sends Rollback to `members` and awaits the answers; a failure is logged
// (the member's database side rolls back an idle transaction by itself).
boost::asio::awaitable<void> roll_back_members(const SmHandle& h, const std::vector<Member>& members, uint64_t txid,
                                               const types::EntityKey& key, const types::BaseApi& base,
                                               uint32_t timeout_sec, const std::string& prefix) {
  const auto message = phase_message(txid, types::CommitAction::Rollback, key, base);
  auto answers = co_await complete_at(members, message, timeout_sec);
  for (const auto& a : answers)
    if (!a.answer)
      h.log->warn("[{}] cluster_complete {} ROLLBACK at [{}] failed: {}", prefix, key.fmt(), a.member.id.short_text(),
                  a.answer.error().text);
}

// Sends Rollback to the members dropped from a party, in a task of its own:
// the origin goes on with the others without waiting for a member it gave
// up on (MEMBER-2). Such a member may be stopped or stuck, and its Rollback
// would take another whole deadline, by which the members that answered
// would have let their open transactions go. A dropped member whose
// Rollback never comes ends what its late modify opened itself (MEMBER-3).
boost::asio::awaitable<void> roll_back_dropped(SmHandle h, std::vector<Member> members, uint64_t txid,
                                               types::EntityKey key, types::BaseApi base, uint32_t timeout_sec,
                                               std::string prefix) {
  co_await roll_back_members(h, members, txid, key, base, timeout_sec, prefix);
}

// The peers outside the party hear of a rollback at once, in a task of its
// own: a peer that lacks the sub-term would otherwise fetch it later and
// stay out of the parties meanwhile.
boost::asio::awaitable<void> announce_rollback_outside(const SmHandle& h, const PendingTx& entry) {
  auto executor = co_await boost::asio::this_coro::executor;
  qz::spawn(executor, announce_rollback(h, entry));
}

// Rolls the whole transaction back: Rollback to every party member, state
// Rollback when the term's log file is open, the term's data version.
boost::asio::awaitable<Result<void>> roll_back_transaction(const SmHandle& h, const PendingTx& entry, uint64_t txid,
                                                           const types::BaseApi& base, const std::string& prefix) {
  auto members = co_await party_members(h, entry.party);
  co_await roll_back_members(h, members, txid, entry.key, base, entry.timeout_sec, prefix);
  co_await announce_rollback_outside(h, entry);
  auto wal = find_wal_file(h, entry.key, "cluster_complete");
  if (!wal) co_return Result<void>{};
  auto saved = co_await async_set_subterm_state(h.store->io, *wal, entry.key.subterm, types::SubtermState::Rollback);
  co_await post_term_data(h, entry.key.term);
  co_return saved;
}

// ORIGIN-1 (docs/design/coordination-origin.md): a transaction whose
// sub-term an earlier process of this node left undecided is rolled back,
// here and at every peer: the reason its call fails, or none for any other
// transaction.
boost::asio::awaitable<std::optional<std::string>> refuse_left_undecided(const SmHandle& h,
                                                                         const types::PeerUuid& own, uint64_t tx,
                                                                         const std::string& prefix) {
  if (load_state_from_u8(h.load_state->load()) == LoadState::LoadingWal) co_return std::nullopt;
  auto key = left_undecided(h, own, tx);
  if (!key) co_return std::nullopt;
  auto rolled = co_await roll_back_left_undecided(h, own, *key);
  if (!rolled)
    h.log->error("[{}] transaction {} ({}) left undecided by an earlier process: {}", prefix, tx, key->fmt(),
                 rolled.error().text);
  co_await roll_back_left_over_at_peers(h, *key, tx);
  h.log->warn("[{}] transaction {} ({}) was open across a restart of this server: rolled back", prefix, tx,
              key->fmt());
  co_return fmt::format(
      "Transaction rolled back: it was open across a restart of this node's replication server, which lost its "
      "part in the cluster ({})",
      key->fmt());
}

boost::asio::awaitable<std::optional<PendingTx>> take_pending(const SmHandle& h, const PendingTxKey& key) {
  auto pending = co_await h.pending_txs->write();
  auto it = pending->find(key);
  if (it == pending->end()) co_return std::nullopt;
  PendingTx entry = std::move(it->second);
  pending->erase(it);
  co_return entry;
}

// ------------------------------------------------------------------ modify

// One member's modify within one budget: the connection (or a free channel)
// and the call share the deadline `timeout_sec` from now, so that the origin's
// wait for its slowest member ends by then (MEMBER-2). A call that would go
// out with nothing left of the budget gets the shortest deadline and fails
// at once.
boost::asio::awaitable<void> modify_peer(Sender<ModifyOutcome> sender, types::ClusterInput input, SharedPeer peer,
                                         types::PeerUuid id, uint32_t timeout_sec, bool flag) {
  const auto until = std::chrono::steady_clock::now() + *budget_deadline(timeout_sec).timeout;
  auto call = [&input, until](types::GrpcClient& client,
                              types::rpc::CallOptions) -> types::GrpcClient::Op<types::ClusterReply> {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return client.modify(input, types::rpc::CallOptions{std::max(left, std::chrono::milliseconds(1))});
  };
  Outcome<types::ClusterReply> outcome =
      co_await call_peer<types::ClusterReply>(peer, budget_connect_ms(timeout_sec), call);
  ModifyOutcome out{std::move(outcome), id, flag};
  (void)co_await sender.send(std::move(out));
}

boost::asio::awaitable<TermVersions> peers_term_versions(const SmHandle& h) {
  const SmServices* s = services_of(h);
  if (s && s->prepare_for_upgrade) co_return co_await s->prepare_for_upgrade(h);
  co_return co_await prepare_for_upgrade(h);
}

}  // namespace

std::string_view peer_id_text(const PeerId& cell) {
  switch (cell.tag()) {
    case PeerId::Tag::Unset:
      return "NoHost";
    case PeerId::Tag::Own:
      return "This";
    case PeerId::Tag::Shared:
      return "SomeHost";
  }
  return "NoHost";
}

// --------------------------------------------------------------- check-in

boost::asio::awaitable<Outcome<types::CheckinReply>> send_checkin(const SmHandle& h,
                                                                   const types::ClusterInput& input,
                                                                   const PeerId& leader) {
  if (load_state_from_u8(h.load_state->load()) == LoadState::LoadingWal)
    co_return types::rpc::status(code::unavailable, "Cluster not ready yet");
  uint16_t timeout_ms = 0;
  {
    auto cfg = co_await h.cfg->read();
    timeout_ms = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{cfg->def_sql_timeout_sec} * 1000u, 65535u));
  }
  types::PeerUuid own;
  {
    auto node = co_await h.node_state->read();
    own = node->id;
  }
  std::optional<types::EntityKey> used;
  if (input.entity) {
    auto pending = co_await h.pending_txs->read();
    auto it = pending->find(PendingTxKey{own, input.entity->tx});
    if (it != pending->end()) used = it->second.last.term != 0 ? it->second.last : it->second.key;
  }
  h.log->debug("send_checkin(to {}) reuse?{}", peer_id_text(leader), used.has_value());
  std::vector<types::DataVersion> versions;
  {
    auto dv = co_await h.data_versions->read();
    versions = *dv;
  }
  types::CheckinInput request{.entity = input, .used = used, .data_version = std::move(versions)};

  switch (leader.tag()) {
    case PeerId::Tag::Unset:
      break;
    case PeerId::Tag::Own:
      co_return co_await do_handle_checkin(h, std::move(request));
    case PeerId::Tag::Shared: {
      const auto deadline = types::rpc::CallOptions::within(std::chrono::milliseconds(timeout_ms));
      auto call = [&request, deadline](types::GrpcClient& client,
                                       types::rpc::CallOptions) -> types::GrpcClient::Op<types::CheckinReply> {
        return client.checkin(request, deadline);
      };
      co_return co_await call_peer<types::CheckinReply>(leader.shared(), timeout_ms, call);
    }
  }
  co_return types::rpc::status(code::unavailable, "No Cluster Leader Set");
}

// ------------------------------------------------------------------- save

namespace {

// A member's answer that its database refused the row statement (an error
// its server reported, "DB error: ERROR: ..."): a key another change took,
// a row lock waited for in vain. Not a member that is out (its database
// unreachable, the call lost), which may leave the party.
bool refused_by_database(std::string_view why) { return why.starts_with("DB error: ERROR:"); }

// Marks the transaction of a failed Save (when this node holds it) so that
// it can only be rolled back; the first reason is kept.
boost::asio::awaitable<void> note_failed_save(const SmHandle& h, uint64_t tx, const std::string& why) {
  types::PeerUuid own;
  {
    auto node = co_await h.node_state->read();
    own = node->id;
  }
  auto pending = co_await h.pending_txs->write();
  if (auto it = pending->find(PendingTxKey{own, tx}); it != pending->end() && !it->second.failed)
    it->second.failed = why;
}

// A Save's steps, in order (save_to_party keeps PARTY-1 and PARTY-2,
// docs/design/coordination-origin.md): readiness (1); the refusals before
// the check-in (2); the transaction's size (3); the check-in (4); the
// members and their flags (5); the leader's answer checked, and the
// refusals it allows (6); the single node stores the change alone (7); the
// members run the change while this node stores it (8); their outcomes (9);
// what the outcomes leave: the rollback of a change this node could not
// store, the dropped members' Rollback and the rule's count (10).

// The table of a change, for the texts.
std::string_view schema_of(const types::ClusterInput& input) {
  return input.entity->table ? std::string_view(input.entity->table->schema) : std::string_view();
}
std::string_view table_of(const types::ClusterInput& input) {
  return input.entity->table ? std::string_view(input.entity->table->table) : std::string_view();
}

// 2. The reason this node takes no change now (`input` as the client
// reported it), or none.
boost::asio::awaitable<std::optional<std::string>> refuse_before_checkin(const SmHandle& h, const ReadyInfo& ready,
                                                                         const types::ClusterInput& input,
                                                                         const std::string& prefix) {
  // A node that was down may lack committed changes of the very rows its
  // client just changed: had its party member been down too, both would
  // take the change from the old values, and the nodes would differ for good.
  if (!ready.single_node && !has_caught_up(h))
    co_return "This node is catching up with the cluster after its start: writes are taken once it holds "
              "what the other nodes committed";
  if (input.entity)
    if (auto refused = co_await refuse_left_undecided(h, ready.id, input.entity->tx, prefix)) co_return refused;

  // A client that rolled back a transaction the cluster committed leaves
  // its rows at their old values here until the committed changes are
  // applied: no change may build on those.
  if (!ready.single_node && input.entity) {
    if (auto stale = co_await stale_row_refusal(h, ready.id, *input.entity)) co_return stale;
    // A committed change of the row failed here (this node is behind on
    // it): the client's change was made from values the cluster has moved
    // past, and a party member behind on the row as well would take it.
    if (auto lacking = lacking_change_of_row(h, *input.entity))
      co_return fmt::format("This node lacks the committed change {}.{} of this row (its apply failed here): "
                            "the row takes changes again once the change is applied",
                            lacking->first, lacking->second);
    // HELD-1 ("held means its outcome is held"): this node was dropped
    // from the party of an earlier change of the row and rolled its part
    // back; the rest of the party may have committed it.
    if (auto unsettled = co_await unconfirmed_rollback_of_rows(h, *input.entity))
      co_return fmt::format("This node holds the change {}.{} of this row only rolled back, as a party member "
                            "the change's origin went on without, and does not know yet whether it committed: "
                            "the row takes changes again once its outcome is known here",
                            unsettled->first, unsettled->second);
  }
  co_return std::nullopt;
}

// 3. The refusal of a transaction that this change of `change_bytes` would
// take over kMaxTransactionBytes, counting what its entry holds stored.
boost::asio::awaitable<std::optional<std::string>> refuse_too_large(const SmHandle& h, const PendingTxKey& pending_key,
                                                                    uint64_t change_bytes) {
  uint64_t tx_bytes = change_bytes;
  {
    auto pending = co_await h.pending_txs->read();
    if (auto it = pending->find(pending_key); it != pending->end()) tx_bytes += it->second.bytes;
  }
  if (tx_bytes > kMaxTransactionBytes)
    co_return fmt::format("Transaction too large: its row changes take {} bytes, over the limit of {} bytes "
                          "that a committed transaction may take between nodes",
                          tx_bytes, kMaxTransactionBytes);
  co_return std::nullopt;
}

// The stored change counts towards its transaction's size.
boost::asio::awaitable<void> count_stored(const SmHandle& h, const PendingTxKey& pending_key, uint64_t change_bytes) {
  auto pending = co_await h.pending_txs->write();
  if (auto it = pending->find(pending_key); it != pending->end()) it->second.bytes += change_bytes;
}

// 4. The leader's check-in answer: up to 4 attempts, a DataLoss answer of
// attempts 1 to 3 followed by a catch-up; or the last status's text.
boost::asio::awaitable<Result<types::CheckinReply>> check_in(const SmHandle& h, const types::ClusterInput& input,
                                                             const PeerId& leader, const std::string& prefix) {
  for (int n = 1; n <= 4; ++n) {
    h.log->debug("[{}] checkin#{}/{} >>>", prefix, n, 3);
    auto r = co_await send_checkin(h, input, leader);
    if (r) {
      h.log->debug("[{}] checkin#{}/{} <<<", prefix, n, 3);
      co_return std::move(*r);
    }
    if (r.error().code != code::data_loss || n == 4) co_return fail(std::move(r.error().text));
    h.log->info("[{}] checking failed: {}, tryign to load data and repeat {}/{}...", prefix, r.error().text, n, 3);
    TermVersions terms = co_await peers_term_versions(h);
    co_await upgrade_data(h, std::move(terms));
  }
  co_return fail("");  // not reached: the fourth attempt answers
}

struct PartyFlags {
  std::map<types::PeerUuid, bool> flags;        // member -> parent
  std::vector<types::PeerUuid> parents_outside;  // parents a later change cannot reach
  uint32_t base_timeout = 0;                     // the entry's budget; 0 for the first change
};

// 5. The members and their flags (ORIGIN-2). The first change of a
// transaction goes to the check-in's party and parents (flag true).
// Every later change goes to the members that hold the earlier ones (the
// pending entry's party), whatever members its check-in names: another
// member would run it without them, match no row, or commit a part of
// the transaction. A parent named outside that party (a node holding a
// change of the same row that this node has not seen) cannot be served:
// the change fails. The origin never counts as a member of its own party.
boost::asio::awaitable<PartyFlags> party_flags(const SmHandle& h, const PendingTxKey& pending_key,
                                               const types::CheckinReply& reply, const types::PeerUuid& own) {
  PartyFlags out;
  bool later = false;
  {
    auto pending = co_await h.pending_txs->read();
    if (auto it = pending->find(pending_key); it != pending->end()) {
      out.flags = it->second.party;
      out.base_timeout = it->second.timeout_sec;
      later = true;
    }
  }
  if (!later)
    for (const auto& id : reply.party) out.flags[id] = false;
  for (const auto& id : reply.parent) {
    if (id == own) continue;
    if (later && !out.flags.contains(id))
      out.parents_outside.push_back(id);
    else
      out.flags[id] = true;
  }
  out.flags.erase(own);
  co_return out;
}

// 6. After the check-in: the reason the change checked in as `key` cannot
// be taken, or none.
boost::asio::awaitable<std::optional<std::string>> refuse_after_checkin(
    const SmHandle& h, const ReadyInfo& ready, const types::ClusterInput& input, const types::EntityKey& key,
    const std::vector<types::PeerUuid>& parents_outside) {
  if (!parents_outside.empty())
    co_return fmt::format(
        "Conflict with a concurrent change of the same row: change {} of {}.{} must reach [{}], which holds no "
        "earlier change of its transaction",
        key.fmt(), schema_of(input), table_of(input), fmt::join(party_short_ids(parents_outside), ", "));
  // KEY-1 in depth: this node holds a change of the row with a higher key
  // (a leader that did not know of its term's tail, or of a newer term);
  // the client's statement ran on it, and would commit on top of it with
  // the lower key.
  if (auto higher = higher_key_of_rows(h, key.term, key.subterm, *input.entity))
    co_return fmt::format("Change {} of {}.{} comes after the change {}.{} of its row held here, which has a "
                          "higher key: roll the transaction back and run it again",
                          key.fmt(), schema_of(input), table_of(input), higher->first, higher->second);
  // TAIL-1: the client's statement ran on the row as this node holds it,
  // and the leader's check-in judged only what its own log holds. A leader
  // of a later term may never have held an earlier term's tail (it was cut
  // off then, and won the election all the same), so neither it nor this
  // node would know of a committed change of the row there: judged here,
  // each earlier term to its end, as the order rule judges for every other
  // node that takes the change.
  if (!ready.single_node) {
    OrderQuery earlier{.term = key.term, .subterm = key.subterm, .rows = change_rows(*input.entity)};
    earlier.earlier_terms_only = true;
    if (auto lacking = co_await earlier_change_lacking(h, std::move(earlier)))
      co_return fmt::format("This node lacks the change {}.{} of an earlier term, which may have committed a "
                            "newer version of this row: the row takes changes again once this node holds it",
                            lacking->first, lacking->second);
  }
  co_return std::nullopt;
}

// True for a change of a table without a primary key (no column of its
// table's list is a key column).
bool of_keyless_table(const types::DbInputEntity& e) {
  return e.table && std::none_of(e.table->columns.begin(), e.table->columns.end(),
                                 [](const types::ColumnRef& c) { return c.pk; });
}

// 6. TWIN-1: an update or delete of a row of a table without a primary key
// commits only where the row it names is one row in this node's database.
// Every other node runs the change as a statement that names the row by its
// old values, so identical rows cannot be told apart there: the statement
// would change them all (a party member refuses it, the apply holds it back
// for good). A party member checks that too, but a party may hold no member
// (two nodes under the rule half, the rule ignore), so the origin counts
// here, on a session of its own, the committed rows the statement names. It
// checks always, members or not: a check that no other rule switches off
// cannot be lost to a rule, a party drop or a leader's choice of members,
// and it costs one local query of this node's own database per update or delete
// of a keyless table only (a key names at most one row, so keyed tables are
// not asked). After the check-in the origin holds every earlier change of
// the table (the leader checks a keyless table's changes in one at a time),
// so the count sees what the other nodes will hold when they take the
// change. Twins that the client's own transaction made and has not
// committed are not seen here (a party member's statement sees them).
// The refusal, or none.
boost::asio::awaitable<std::optional<Error>> refuse_identical_rows(const SmHandle& h, const types::ClusterInput& input,
                                                                   const types::EntityKey& key,
                                                                   const std::string& prefix) {
  const types::DbInputEntity& e = *input.entity;
  const bool one_row = e.action == types::Action::Update || e.action == types::Action::Delete;
  if (!one_row || !of_keyless_table(e)) co_return std::nullopt;
  Sender<DbCmd> db = h.db_cmd_tx;
  auto counted = co_await ask<DbResult>(
      db, [&](ReplySender<DbResult> reply) { return DbCmd{DbCmd::CountRows{.entity = e, .reply = std::move(reply)}}; });
  std::optional<Error> refusal;
  if (!counted) {
    refusal = Error{fmt::format("Change {} of {}.{} could not be checked for identical rows of a table without a "
                                "primary key: the database side {}",
                                key.fmt(), schema_of(input), table_of(input),
                                counted.error() == AskFailure::not_sent ? "is gone" : "did not answer"),
                    std::nullopt};
  } else if (!*counted) {
    refusal = Error{fmt::format("Change {} of {}.{} could not be checked for identical rows of a table without a "
                                "primary key: {}",
                                key.fmt(), schema_of(input), table_of(input), counted->error().text),
                    counted->error().grpc_code};
  } else if (**counted > 1) {
    refusal = Error{fmt::format("Change {} of {}.{} names {} rows at its origin where a change is of one row "
                                "(identical rows of a table without a primary key)",
                                key.fmt(), schema_of(input), table_of(input), **counted),
                    code::failed_precondition};
  }
  if (refusal) h.log->warn("[{}] cluster_save refused: {}", prefix, refusal->text);
  co_return refusal;
}

struct Modifies {
  Receiver<ModifyOutcome> outcomes;  // closed once every task has sent
  std::set<types::PeerUuid> asked;   // the members sent a modify
  uint32_t spawned = 0;
};

// 8. One modify per member that has a peer record here, each in a task of
// its own with the budget `t`.
boost::asio::awaitable<Modifies> send_modifies(const SmHandle& h, const types::ClusterInput& input,
                                               const std::map<types::PeerUuid, bool>& flags, uint32_t t) {
  Channel<ModifyOutcome> channel = make_channel<ModifyOutcome>(1);
  Modifies out;
  auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& [id, flag] : flags) {
    SharedPeer peer;
    {
      auto map = co_await h.peers_by_uuid->read();
      if (auto it = map->find(id); it != map->end()) peer = it->second;
    }
    if (!peer) continue;
    out.asked.insert(id);
    qz::spawn(executor, modify_peer(channel.sender, input, peer, id, t, flag));
    ++out.spawned;
  }
  channel.sender = Sender<ModifyOutcome>{};
  out.outcomes = std::move(channel.receiver);
  co_return out;
}

// What the members' outcomes are judged against.
struct ModifiedChange {
  PendingTxKey pending_key;
  types::EntityKey key;
  std::string_view schema, table;  // of the change's input, which outlives this
  bool one_row = false;            // an update or delete: one row at every member
  uint32_t total = 0;              // the members and parents flagged
};

struct ModifyTally {
  uint32_t received = 0, sum = 0;
  std::optional<std::string> failure;
  std::optional<int> failure_code;  // the status the Save fails with; absent: aborted
  std::vector<Member> dropped;
};

// 9. A member that executed the change.
boost::asio::awaitable<void> note_executed(const SmHandle& h, const ModifiedChange& c, const ModifyOutcome& o,
                                           ModifyTally& tally) {
  // Every member that executed the change is completed with the
  // transaction, also one that only a later change of it named.
  ++tally.received;
  tally.sum += static_cast<uint32_t>(o.outcome->result);
  if (c.one_row && o.outcome->result == 0 && !tally.failure)
    tally.failure = fmt::format(
        "Conflict with a concurrent change of the same row: change {} of {}.{} matched no row at peer [{}]",
        c.key.fmt(), c.schema, c.table, o.id.short_text());
  // Nor several rows: identical rows that no statement can tell apart.
  if (c.one_row && o.outcome->result > 1 && !tally.failure) {
    tally.failure = fmt::format("Change {} of {}.{} changed {} rows at peer [{}] where a change is of one row "
                                "(identical rows of a table without a primary key)",
                                c.key.fmt(), c.schema, c.table, o.outcome->result, o.id.short_text());
    tally.failure_code = code::failed_precondition;
  }
  auto pending = co_await h.pending_txs->write();
  if (auto it = pending->find(c.pending_key); it != pending->end()) it->second.party[o.id] = o.flag;
}

// 9. A member whose modify failed: a parent fails the Save; a refusal for
// good or by the member's database fails it too, the member staying in the
// party for the Rollback; any other member leaves the party.
boost::asio::awaitable<void> note_modify_failure(const SmHandle& h, const ModifiedChange& c, const ModifyOutcome& o,
                                                 ModifyTally& tally) {
  const std::string& why = o.outcome.error().text;
  const bool for_good = o.outcome.error().code == code::failed_precondition;
  if (o.flag) {
    if (!tally.failure) {
      tally.failure = fmt::format("Fail to modify peer [{}] of party: {}/{}: {}", o.id.short_text(), tally.received,
                                  c.total, why);
      if (for_good) tally.failure_code = code::failed_precondition;
    }
    ++tally.received;
    // The member may still execute a late modify: the client's Rollback
    // of the failed transaction must reach it.
    auto pending = co_await h.pending_txs->write();
    if (auto it = pending->find(c.pending_key); it != pending->end()) it->second.party.try_emplace(o.id, true);
    co_return;
  }
  if (for_good) {
    // Refused there for good (its database refuses the statement for the
    // values or types it holds): no later try passes, so it is no
    // conflict, and no member may be left out for it.
    if (!tally.failure) {
      tally.failure = fmt::format("Change {} of {}.{} was refused at peer [{}]: {}", c.key.fmt(), c.schema, c.table,
                                  o.id.short_text(), why);
      tally.failure_code = code::failed_precondition;
    }
    ++tally.received;
    auto pending = co_await h.pending_txs->write();
    if (auto it = pending->find(c.pending_key); it != pending->end()) it->second.party.try_emplace(o.id, false);
    co_return;
  }
  if (refused_by_database(why)) {
    // Up, and holding another version of the row: the change conflicts
    // there, and its apply could never succeed there later.
    if (!tally.failure)
      tally.failure = fmt::format(
          "Conflict with a concurrent change of the same row: change {} of {}.{} was refused at peer [{}]: {}",
          c.key.fmt(), c.schema, c.table, o.id.short_text(), why);
    ++tally.received;
    auto pending = co_await h.pending_txs->write();
    if (auto it = pending->find(c.pending_key); it != pending->end()) it->second.party.try_emplace(o.id, false);
    co_return;
  }
  ++tally.received;
  h.log->warn("Fail to modify peer [{}] of party: {}/{}: {}", o.id.short_text(), tally.received, c.total, why);
  {
    auto pending = co_await h.pending_txs->write();
    if (auto it = pending->find(c.pending_key); it != pending->end()) it->second.party.erase(o.id);
  }
  SharedPeer peer;
  {
    auto map = co_await h.peers_by_uuid->read();
    if (auto it = map->find(o.id); it != map->end()) peer = it->second;
  }
  if (peer) tally.dropped.push_back(Member{o.id, peer});
}

// 9. Every outcome is awaited (each call is bounded by its deadline), also
// after a parent failed, so that the Rollback that follows a failure never
// reaches a member before its modify does.
boost::asio::awaitable<ModifyTally> collect_modifies(const SmHandle& h, const ModifiedChange& c, Modifies& sent,
                                                     const std::map<types::PeerUuid, bool>& flags) {
  ModifyTally tally;
  std::set<types::PeerUuid> unanswered = sent.asked;
  while (tally.received < sent.spawned) {
    std::optional<ModifyOutcome> o = co_await sent.outcomes.recv();
    if (!o) {
      // A task ended without an outcome (it failed): its call counts as failed.
      if (unanswered.empty()) break;
      const types::PeerUuid id = *unanswered.begin();
      o = ModifyOutcome{types::rpc::status(code::unknown, "no answer"), id, flags.at(id)};
    }
    unanswered.erase(o->id);
    if (o->outcome)
      co_await note_executed(h, c, *o, tally);
    else
      co_await note_modify_failure(h, c, *o, tally);
  }
  std::vector<std::string> shorts;
  for (const auto& id : sent.asked) shorts.push_back(id.short_text());
  h.log->debug("cluster_save(d) to party: [{}]", fmt::join(shorts, ", "));
  co_return tally;
}

// 10. The Save's answer once every outcome is in and the change is stored
// here (`stored`, the store's result).
boost::asio::awaitable<CallResult> settle_save(const SmHandle& h, const ModifiedChange& c, const Modifies& sent,
                                               Result<uint32_t> stored, ModifyTally tally, const types::BaseApi& base,
                                               uint32_t t, uint64_t change_bytes, const std::string& prefix) {
  // A change this node could not store is rolled back at every member.
  if (!stored) {
    std::vector<Member> members;
    for (const auto& id : sent.asked) {
      auto map = co_await h.peers_by_uuid->read();
      if (auto it = map->find(id); it != map->end()) members.push_back(Member{id, it->second});
    }
    co_await roll_back_members(h, members, c.pending_key.tx, c.key, base, t, prefix);
    co_return fail(std::move(stored.error().text));
  }
  co_await count_stored(h, c.pending_key, change_bytes);
  // A member left out of the party must not keep the change open; its
  // Rollback does not hold the Save up (MEMBER-2).
  if (!tally.dropped.empty()) {
    auto executor = co_await boost::asio::this_coro::executor;
    qz::spawn(executor, roll_back_dropped(h, tally.dropped, c.pending_key.tx, c.key, base, t, prefix));
  }
  // The rule's count was fixed before the drops: a party that fell below
  // it can no longer commit, and the transaction fails here rather than
  // commit with fewer members than its rule needs.
  if (!tally.dropped.empty() && !tally.failure) {
    const uint64_t peers = co_await peers_count(h);
    auto pending = co_await h.pending_txs->read();
    if (auto it = pending->find(c.pending_key); it != pending->end()) {
      const uint64_t needed = needed_members(it->second, peers);
      if (it->second.party.size() < needed)
        tally.failure = fmt::format("The party of change {} can no longer meet its commit rule: it needs {} "
                                    "member(s), {} left",
                                    c.key.fmt(), needed, it->second.party.size());
    }
  }
  if (tally.failure) co_return fail(std::move(*tally.failure), tally.failure_code);
  co_return static_cast<int32_t>(tally.sum);
}

boost::asio::awaitable<CallResult> save_to_party(SmHandle h, types::ClusterInput input) {
  // 1. Readiness.
  auto ready = co_await check_cluster_ready(h);
  if (!ready) co_return fail(std::move(ready.error().text));
  input.base = ready->base;
  if (!input.orig) input.orig = ready->id;  // this node is the change's origin
  const std::string prefix = co_await cfg_prefix(h);

  // 2. The refusals before the check-in.
  if (auto refused = co_await refuse_before_checkin(h, *ready, input, prefix)) co_return fail(std::move(*refused));

  // 3. The transaction's size.
  const PendingTxKey pending_key{ready->id, input.entity ? input.entity->tx : 0};
  const uint64_t change_bytes = input.entity ? types::rpc::encode_bytes(*input.entity).size() + kChangeFraming : 0;
  if (auto too_large = co_await refuse_too_large(h, pending_key, change_bytes)) co_return fail(std::move(*too_large));

  // 4. The check-in.
  auto reply = co_await check_in(h, input, ready->leader, prefix);
  if (!reply) co_return fail(std::move(reply.error().text));

  // 5. The members and their flags.
  PartyFlags party = co_await party_flags(h, pending_key, *reply, ready->id);
  const auto total = static_cast<uint32_t>(party.flags.size());

  // 6. The leader's answer checked, and the refusals it allows.
  auto valid = types::validate_cluster_input(std::move(input), ready->id, std::move(*reply), ready->base);
  if (!valid) co_return fail(std::move(valid.error()));
  input = std::move(*valid);
  const types::EntityKey key = *input.checkin->key;
  // Each reported change is one row: a member whose update or delete finds
  // no row holds another version of it (a concurrent change of the same
  // row got there first, or it lacks an earlier change), and committing
  // there would leave the nodes with different rows.
  const int32_t action = input.entity->action;
  const bool one_row = action == types::Action::Update || action == types::Action::Delete;
  if (auto refused = co_await refuse_after_checkin(h, *ready, input, key, party.parents_outside))
    co_return fail(std::move(*refused));
  if (auto twins = co_await refuse_identical_rows(h, input, key, prefix)) co_return std::unexpected(std::move(*twins));
  h.log->debug("[{}] checkin as: {}{} into {} nodes", prefix, key.fmt(), ready->single_node ? ", single_node" : "",
               total);

  // 7. The single node stores the change alone.
  if (ready->single_node) {
    auto saved = co_await save_change_to_wal(h, input, party.flags, party.base_timeout, 1);
    if (!saved) co_return fail(std::move(saved.error().text));
    co_await count_stored(h, pending_key, change_bytes);
    co_return 0;
  }
  const uint32_t t = co_await change_budget(h, input, party.base_timeout);

  // 8. The members run the change while this node stores it; the answer
  // waits for both.
  Modifies sent = co_await send_modifies(h, input, party.flags, t);
  auto stored = co_await save_change_to_wal(h, input, party.flags, party.base_timeout, 1);

  // 9. Their outcomes.
  const ModifiedChange change{.pending_key = pending_key,
                              .key = key,
                              .schema = schema_of(input),
                              .table = table_of(input),
                              .one_row = one_row,
                              .total = total};
  ModifyTally tally = co_await collect_modifies(h, change, sent, party.flags);

  // 10. What the outcomes leave.
  co_return co_await settle_save(h, change, sent, std::move(stored), std::move(tally), ready->base, t, change_bytes,
                                 prefix);
}

}  // namespace

boost::asio::awaitable<CallResult> cluster_save(SmHandle h, types::ClusterInput input) {
  const uint64_t tx = input.entity ? input.entity->tx : 0;
  CallResult saved = co_await save_to_party(h, std::move(input));
  if (!saved) co_await note_failed_save(h, tx, saved.error().text);
  co_return saved;
}

// --------------------------------------------------------------- complete

// PARTY-2: the count is fixed by the first check-in, never by the members left.
uint64_t needed_members(const PendingTx& entry, uint64_t peers) {
  return expected_prepared(entry.commit, peers, entry.named);
}

namespace {

// A Commit's steps, in order (cluster_complete): this node's head, read once
// for every step (1); the calls that end before any member is asked: an
// invalid action, a transaction left undecided by an earlier process, an
// asked Rollback, a failed Save (2); readiness, and the single node's
// commit (3); the entry taken with its log file (4); PREPARE at every
// member (5); too few prepared: the rollback road (6); the decision,
// claimed and logged (7); the members that did not prepare leave the party
// (8); COMMIT PREPARED, retried within the budget (9); the sub-term's state,
// and the apply to the peers outside the party (10).

// 1. What every step of a Commit call knows, read once at its start.
struct CommitCall {
  uint64_t txid = 0;
  types::BaseApi base;       // this node's head
  PendingTxKey pending_key;  // (this node, txid)
  std::string prefix;
};

// Roll back at the party and answer `text` (or 0 for an asked rollback).
boost::asio::awaitable<CallResult> abandon(const SmHandle& h, const CommitCall& call, std::optional<std::string> text) {
  auto entry = co_await take_pending(h, call.pending_key);
  if (entry) {
    auto rolled = co_await roll_back_transaction(h, *entry, call.txid, call.base, call.prefix);
    if (!rolled && !text) co_return fail(std::move(rolled.error().text));
  }
  if (text) co_return fail(std::move(*text));
  co_return 0;
}

// 2. The answer of a call that ends before any member is asked to prepare
// (`action` as the call gives it), or none for a Commit that goes on.
boost::asio::awaitable<std::optional<CallResult>> refuse_commit(const SmHandle& h, const CommitCall& call,
                                                                std::optional<types::CommitAction> action,
                                                                int32_t commit) {
  if (!action || *action == types::CommitAction::Prepare)
    co_return co_await abandon(h, call, fmt::format("An invalid 'commit' field value: {}", commit));
  if (auto refused = co_await refuse_left_undecided(h, *call.base.peer, call.txid, call.prefix)) {
    forget_left_undecided(h, call.txid);  // its client's last call
    if (*action == types::CommitAction::Rollback) co_return CallResult{0};
    co_return CallResult{fail(std::move(*refused))};
  }
  if (*action == types::CommitAction::Rollback) co_return co_await abandon(h, call, std::nullopt);
  // A transaction with a failed Save is rolled back everywhere, whatever
  // its client asks: its members may hold the failed change.
  std::optional<std::string> failed_save;
  {
    auto pending = co_await h.pending_txs->read();
    if (auto it = pending->find(call.pending_key); it != pending->end()) failed_save = it->second.failed;
  }
  if (failed_save) {
    h.log->warn("[{}] cluster_complete: commit of transaction {} refused, a change of it failed: {}", call.prefix,
                call.txid, *failed_save);
    co_return co_await abandon(h, call, "Transaction rolled back: a change of it failed: " + *failed_save);
  }
  co_return std::nullopt;
}

// 3. The unconfigured single node records the commit only.
boost::asio::awaitable<CallResult> commit_single_node(const SmHandle& h, const PendingTxKey& pending_key) {
  auto entry = co_await take_pending(h, pending_key);
  if (!entry) co_return 0;
  auto wal = find_wal_file(h, entry->key, "cluster_complete_single_node");
  if (!wal) co_return fail(std::move(wal.error().text));
  auto saved =
      co_await async_set_subterm_state(h.store->io, *wal, entry->key.subterm, types::SubtermState::ClusterCommited);
  if (!saved) co_return fail(std::move(saved.error().text));
  co_return 0;
}

struct PrepareRound {
  std::vector<Member> members;  // the party members asked
  std::vector<Member> prepared, unprepared;
  std::vector<types::rpc::Status> failures;
  bool rollback_received = false;
  size_t answers = 0;
  uint64_t expected = 0;  // the prepared members the rule needs
  std::string failure_text, rollback_text;  // for the log lines
};

// 5. PREPARE at every member of the entry's party, over `peers` peers.
boost::asio::awaitable<PrepareRound> prepare_at_party(const SmHandle& h, const CommitCall& call, const PendingTx& entry,
                                                      uint64_t peers) {
  PrepareRound p;
  p.expected = needed_members(entry, peers);
  p.members = co_await party_members(h, entry.party);
  for (size_t i = 0; i < p.members.size(); ++i)
    h.log->debug("[{}] cluster_complete(d) send#{}/{} PREPARE: {}", call.prefix, i + 1, entry.party.size(),
                 p.members[i].id.short_text());
  h.log->debug("[{}] cluster_complete(d) sent: {}", call.prefix, p.members.size());
  const auto prepare = phase_message(call.txid, types::CommitAction::Prepare, entry.key, call.base);
  auto prepared_answers = co_await complete_at(p.members, prepare, entry.timeout_sec);
  p.answers = prepared_answers.size();

  for (auto& a : prepared_answers) {
    if (a.answer) {
      p.prepared.push_back(std::move(a.member));
      continue;
    }
    if (a.answer.error().code == code::internal) p.rollback_received = true;
    p.failures.push_back(a.answer.error());
    p.unprepared.push_back(std::move(a.member));
  }
  p.failure_text = p.failures.empty() ? std::string() : fmt::format(" failed to PREPARE TX: {}", p.failures.size());
  p.rollback_text = p.rollback_received ? " and get ROLLBACK received" : "";
  h.log->debug("[{}] cluster_complete(d) sent: {} received: {}/{} ok/total, {}{} expected: {}", call.prefix,
               p.members.size(), p.prepared.size(), p.answers, p.failure_text, p.rollback_text, p.expected);
  co_return p;
}

// 6. Too few prepared, or a member's database refused: the rollback road.
boost::asio::awaitable<CallResult> roll_back_unprepared(const SmHandle& h, const CommitCall& call,
                                                        const PendingTx& entry, const std::shared_ptr<WalFile>& wal,
                                                        const PrepareRound& p) {
  const types::EntityKey& key = entry.key;
  h.log->warn("[{}] cluster_complete {} failed: {} received: {}/{} ok/total, {}{} expected: {}", call.prefix,
              key.fmt(), p.members.size(), p.prepared.size(), p.answers, p.failure_text, p.rollback_text, p.expected);
  co_await roll_back_members(h, p.members, call.txid, key, call.base, entry.timeout_sec, call.prefix);
  co_await announce_rollback_outside(h, entry);
  auto saved = co_await async_set_subterm_state(h.store->io, wal, key.subterm, types::SubtermState::Rollback);
  if (!saved) co_return fail(std::move(saved.error().text));
  co_await post_term_data(h, key.term);
  co_return fail(p.failures.empty() ? std::string("no response from any nodes") : joined_statuses(p.failures));
}

// 7. The decision: every member the rule needs has prepared, so the
// transaction commits; from here on the answer is a success. The claim
// settles the race with a status question that found the client's
// transaction over first (it rolls the sub-term back); the log keeps the
// decision (ClusterSaved) for members that ask after a restart.
// The client may have given up before (its time-out passed while this
// node was stalled): its transaction is over, and a commit decided now
// would leave the rows at their old values here for its next transaction
// to build on. The rows are held first, so that a change arriving after
// this look at the client's transaction is checked against them. A
// database that does not answer leaves the decision to the claims below.
// Gives the failed answer of a transaction rolled back instead, or none
// once the commit is decided.
boost::asio::awaitable<std::optional<CallResult>> decide_commit(const SmHandle& h, const CommitCall& call,
                                                                const PendingTx& entry,
                                                                const std::shared_ptr<WalFile>& wal,
                                                                const std::vector<Member>& members) {
  const types::EntityKey& key = entry.key;
  const types::PeerUuid& own = *call.base.peer;
  const uint32_t t = entry.timeout_sec;
  hold_decided_rows(h, key, call.txid, *wal);
  auto local = co_await local_transaction_state(h, call.txid);
  const bool client_gone = local && *local != "in progress" && !claim_outcome(h, own, key.term, key.subterm, false);
  const bool claimed_commit = !client_gone && claim_outcome(h, own, key.term, key.subterm, true);
  if (!claimed_commit || logged_decision(*wal, key.subterm) == Decision::Rollback) {
    if (claimed_commit) release_claim(h, own, key.term, key.subterm);  // the log holds the rollback
    release_decided_rows(h, key);
    h.log->warn("[{}] cluster_complete {} was rolled back meanwhile: its local transaction ended", call.prefix,
                key.fmt());
    co_await roll_back_members(h, members, call.txid, key, call.base, t, call.prefix);
    co_await announce_rollback_outside(h, entry);
    if (client_gone) {
      // This road claimed the rollback: it logs it and lets the claim go.
      auto rolled = co_await async_set_subterm_state(h.store->io, wal, key.subterm, types::SubtermState::Rollback);
      if (rolled)
        release_claim(h, own, key.term, key.subterm);
      else
        h.log->error("[{}] cluster_complete {} state: {}", call.prefix, key.fmt(), rolled.error().text);
    }
    co_await post_term_data(h, key.term);
    co_return CallResult{fail("Transaction rolled back: its local transaction ended before the party committed")};
  }
  if (auto decided = co_await async_set_subterm_state(h.store->io, wal, key.subterm, types::SubtermState::ClusterSaved);
      !decided) {
    // No member has been told to commit yet. A decision that is not in the
    // log could be answered otherwise after a restart of this node, so the
    // transaction takes the rollback road instead.
    h.log->error("[{}] cluster_complete {} decision not logged, rolled back: {}", call.prefix, key.fmt(),
                 decided.error().text);
    release_decided_rows(h, key);
    co_await roll_back_members(h, members, call.txid, key, call.base, t, call.prefix);
    co_await announce_rollback_outside(h, entry);
    auto rolled = co_await async_set_subterm_state(h.store->io, wal, key.subterm, types::SubtermState::Rollback);
    if (!rolled) h.log->error("[{}] cluster_complete {} state: {}", call.prefix, key.fmt(), rolled.error().text);
    release_claim(h, own, key.term, key.subterm);
    co_await post_term_data(h, key.term);
    co_return CallResult{
        fail("Transaction rolled back: its commit decision could not be logged: " + decided.error().text)};
  }
  release_claim(h, own, key.term, key.subterm);
  note_decided(h, own, key, call.txid);
  co_return std::nullopt;
}

struct CommitRound {
  size_t committed = 0;
  uint64_t result_sum = 0;
  std::vector<Member> unconfirmed;                // prepared, the commit not confirmed
  std::vector<types::rpc::Status> failures;       // of the last round
};

// 9. COMMIT PREPARED at every prepared member, a failure retried within
// the entry's budget.
boost::asio::awaitable<CommitRound> commit_prepared(const SmHandle& h, const CommitCall& call, const PendingTx& entry,
                                                    const std::vector<Member>& prepared) {
  const types::EntityKey& key = entry.key;
  const uint32_t t = entry.timeout_sec;
  const auto commit = phase_message(call.txid, types::CommitAction::Commit, key, call.base);
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<uint32_t>(t, 1));
  CommitRound r;
  std::vector<Member> to_commit = prepared;
  for (int round = 1;; ++round) {
    for (size_t i = 0; i < to_commit.size(); ++i)
      h.log->debug("[{}] cluster_complete(d) send COMMIT PREPARED to#{}/{}", call.prefix, i + 1, entry.party.size());
    auto answers = co_await complete_at(to_commit, commit, t);
    std::vector<Member> again;
    r.failures.clear();
    for (auto& a : answers) {
      if (a.answer) {
        ++r.committed;
        r.result_sum += a.answer->result;
      } else {
        r.failures.push_back(a.answer.error());
        again.push_back(std::move(a.member));
      }
    }
    if (again.empty() || std::chrono::steady_clock::now() >= budget_end) {
      r.unconfirmed = std::move(again);
      break;
    }
    h.log->warn("[{}] cluster_complete {} COMMIT PREPARED failed at {} member(s), round {}: {}", call.prefix,
                key.fmt(), again.size(), round, joined_statuses(r.failures));
    co_await pause(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(200),
                                                                   budget_end - std::chrono::steady_clock::now()));
    to_commit = std::move(again);
  }
  co_return r;
}

// 10. The sub-term's state once the commit went out to the `prepared`
// members, over `peers` peers, and the apply to the peers outside the
// party; the answer is the low 32 bits of the confirmed results.
boost::asio::awaitable<CallResult> record_commit(const SmHandle& h, const CommitCall& call, PendingTx entry,
                                                 std::shared_ptr<WalFile> wal, const CommitRound& r, size_t prepared,
                                                 uint64_t peers) {
  const types::EntityKey key = entry.key;
  const int32_t result = static_cast<int32_t>(static_cast<uint32_t>(r.result_sum));
  if (!r.unconfirmed.empty()) {
    // Some members hold the transaction prepared but did not confirm the
    // commit (lost answer, stopped or killed member): the transaction is
    // committed all the same, and each of them finishes it by asking this
    // origin (road/member_outcome.hpp). The sub-term stays NodesCommited.
    std::vector<std::string> shorts;
    for (const auto& m : r.unconfirmed) shorts.push_back(m.id.short_text());
    h.log->warn("[{}] cluster_complete {} COMMIT PREPARED unconfirmed at [{}] ({}/{} committed): {}", call.prefix,
                key.fmt(), fmt::join(shorts, ", "), r.committed, prepared, joined_statuses(r.failures));
    auto saved = co_await async_set_subterm_state(h.store->io, wal, key.subterm, types::SubtermState::NodesCommited);
    if (!saved) h.log->error("[{}] cluster_complete {} state: {}", call.prefix, key.fmt(), saved.error().text);
    co_await post_term_data(h, key.term);
    auto executor = co_await boost::asio::this_coro::executor;
    qz::spawn(executor, apply_task(h, std::move(entry), wal, false));
    co_return result;
  }

  // Past the decision a failed log write is no reason to answer failure:
  // the transaction is committed at the party.
  auto saved = co_await async_set_subterm_state(h.store->io, wal, key.subterm, types::SubtermState::PartyCommited);
  if (!saved) h.log->error("[{}] cluster_complete {} state: {}", call.prefix, key.fmt(), saved.error().text);
  if (r.committed == peers) {
    auto all = co_await log_committed_everywhere(h, wal, key);
    if (!all) h.log->error("[{}] cluster_complete {} state: {}", call.prefix, key.fmt(), all.error().text);
    co_await post_term_data(h, key.term);
  } else {
    h.log->debug("sending apply");
    auto executor = co_await boost::asio::this_coro::executor;
    qz::spawn(executor, apply_task(h, std::move(entry), wal, true));
  }
  co_return result;
}

}  // namespace

boost::asio::awaitable<CallResult> cluster_complete(SmHandle h, types::ClusterComplete cc) {
  // 1. This node's head.
  CommitCall call;
  call.base = co_await read_locked_head(h, 1);
  call.txid = cc.txid;
  call.pending_key = PendingTxKey{*call.base.peer, cc.txid};
  call.prefix = co_await cfg_prefix(h);
  const auto action = types::CommitAction::from_i32(cc.commit);

  // 2. The calls that end before any member is asked.
  if (auto answered = co_await refuse_commit(h, call, action, cc.commit)) co_return std::move(*answered);

  // 3. Readiness, and the single node's commit.
  auto ready = co_await check_cluster_ready(h);
  if (!ready) co_return co_await abandon(h, call, std::move(ready.error().text));
  if (ready->single_node) co_return co_await commit_single_node(h, call.pending_key);

  // 4. The entry, taken, and its log file.
  auto taken = co_await take_pending(h, call.pending_key);
  if (!taken) co_return 0;
  PendingTx entry = std::move(*taken);
  auto wal_found = find_wal_file(h, entry.key, "cluster_complete");
  if (!wal_found) {
    (void)co_await roll_back_transaction(h, entry, cc.txid, call.base, call.prefix);
    co_return fail(std::move(wal_found.error().text));
  }
  const std::shared_ptr<WalFile> wal = std::move(*wal_found);

  // 5. PREPARE at every member.
  const uint64_t n = co_await peers_count(h);
  PrepareRound p = co_await prepare_at_party(h, call, entry, n);

  // 6. Too few prepared: the rollback road.
  if (p.rollback_received || p.prepared.size() < p.expected)
    co_return co_await roll_back_unprepared(h, call, entry, wal, p);

  // 7. The decision.
  if (auto rolled_back = co_await decide_commit(h, call, entry, wal, p.members)) co_return std::move(*rolled_back);

  // 8. A member that did not prepare leaves the party: its open transaction
  // is rolled back, and it gets the committed data with the apply.
  if (!p.unprepared.empty()) {
    co_await roll_back_members(h, p.unprepared, cc.txid, entry.key, call.base, entry.timeout_sec, call.prefix);
    for (const auto& m : p.unprepared) entry.party.erase(m.id);
  }

  // 9. COMMIT PREPARED, retried within the budget.
  const CommitRound r = co_await commit_prepared(h, call, entry, p.prepared);

  // 10. The sub-term's state, and the apply.
  co_return co_await record_commit(h, call, std::move(entry), wal, r, p.prepared.size(), n);
}

boost::asio::awaitable<void> roll_back_left_over_at_peers(SmHandle h, types::EntityKey key, uint64_t tx) {
  uint32_t timeout_sec = 1;
  {
    auto cfg = co_await h.cfg->read();
    timeout_sec = std::max<uint32_t>(cfg->def_sql_timeout_sec, 1);
  }
  std::vector<Member> members;
  {
    auto map = co_await h.peers_by_uuid->read();
    for (const auto& [id, peer] : *map) members.push_back(Member{id, peer});
  }
  const types::BaseApi base = co_await read_locked_head(h, 1);
  const std::string prefix = co_await cfg_prefix(h);
  co_await roll_back_members(h, members, tx, key, base, timeout_sec, prefix);
  // The rollback is this origin's decision: announced, a member's rollback
  // is confirmed, and the rows it held hold nothing back there any more.
  PendingTx announced;
  announced.key = key;
  announced.timeout_sec = timeout_sec;
  co_await announce_rollback(h, std::move(announced));
  co_await post_term_data(h, key.term);
}

void add_coordination_services(SmServices& services) {
  services.cluster_save = [](SmHandle h, types::ClusterInput input) { return cluster_save(std::move(h), std::move(input)); };
  services.cluster_complete = [](SmHandle h, types::ClusterComplete cc) {
    return cluster_complete(std::move(h), std::move(cc));
  };
}

}  // namespace qz::rmc
