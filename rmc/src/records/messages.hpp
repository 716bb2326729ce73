#pragma once
// Messages between the state machine and the rest of the server:
//   CallKind    local service  -> process_call          (channel of 100)
//   DbCmd       state machine  -> database side         (channel of 10)
//   PeerRequest state machine  -> one peer / all peers  (handed by value)
//   Notice, ClusterShutdown: the notice and shutdown channels.
//
// Call protocol. A message that needs an answer carries the sending end of
// its own reply slot (capacity 1, common/reply.hpp). The requester sends the
// message and awaits one answer; ask() below does both. The handler answers
// at most once; a handler that drops the message (or its reply sender)
// unanswered makes the requester see "dropped", which is distinct from every
// answer. A send to a channel whose receiver is gone fails and hands the
// message back; ask() reports that as "not sent". Each requester words both
// failures itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/reply.hpp"
#include "gen/messages.hpp"

namespace qz::rmc {

// The text of a send whose receiving task has ended.
inline constexpr std::string_view kChannelClosed = "channel closed";

// Answers of Save and Commit: a signed 32-bit value or the handler's error
// text (Error::text; the requester passes it on unchanged).
using CallResult = Result<int32_t>;
// Answer of every DbCmd: a count or the database side's error text.
using DbResult = Result<uint64_t>;
using DbReply = DbResult;

// ---------------------------------------------------------------- CallKind

struct CallKind {
  struct Save {
    types::ClusterInput input;
    ReplySender<CallResult> reply;
  };
  struct Commit {
    types::ClusterComplete complete;
    ReplySender<CallResult> reply;
  };
  // Reserved: nobody builds it; the dispatcher drops it unanswered.
  struct Register {
    ReplySender<CallResult> reply;
  };
  struct Status {
    char32_t module = U'O';  // one information module letter
    ReplySender<std::vector<types::InfoRow>> reply;
  };
  struct Merge {
    types::MergeRequest request;
    ReplySender<std::vector<types::InfoRow>> reply;
  };

  std::variant<Save, Commit, Register, Status, Merge> call;
};

// "Save", "Commit", "Register", "Status", "Merge".
std::string_view call_kind_name(const CallKind& c);

// ------------------------------------------------------------- ApplyNotice

// What the database side reports on an Apply command's pipe before its
// final answer. A record's notices come only once that record is finished
// there (committed): a record that fails is never reported.
struct ApplyNotice {
  struct Prepare {  // a change of a record in prepare state that needs cluster work
    types::ClusterInput input;
  };
  struct Applied {  // a change executed on this node
    types::ClusterInput input;
  };
  struct Unapplied {  // one change that needed no cluster work and was not executed
    types::WalData data;
  };
  std::variant<Prepare, Applied, Unapplied> notice;
};

// ------------------------------------------------------------------- DbCmd

struct DbCmd {
  // Execute one change in a local transaction that stays open.
  struct Modify {
    types::ClusterInput input;
    ReplySender<DbResult> reply;
    // The deadline of the origin's call: until then the origin may still be
    // waiting for its slowest party member, so the transaction's idle time
    // counts from then at the earliest (MEMBER-2). None: from the change's end.
    std::optional<std::chrono::steady_clock::time_point> answer_by = std::nullopt;
  };
  // Prepare, commit or roll back the transaction opened by Modify.
  struct Complete {
    types::PeerUuid node;  // origin of the transaction
    uint64_t tx = 0;       // the origin's transaction id
    types::EntityKey key;
    types::CommitAction commit;
    ReplySender<DbResult> reply;
  };
  // Apply a committed change set in one local transaction.
  struct Apply {
    uint64_t term = 0;
    types::PeerUuid origin;             // the node that sent the data
    std::vector<types::WalData> data;   // in log order
    Sender<ApplyNotice> pipe;           // capacity 1: notices before the reply
    ReplySender<DbResult> reply;
  };
  // Run a query that yields one value: the value as text on `value`, then
  // the outcome on `reply`. The query is one of the server's own, on
  // built-in functions and views and its own tables; it must leave the
  // session as it found it, since its connection goes back to the pool
  // without a reset.
  struct Status {
    std::string sql;
    ReplySender<std::string> value;
    ReplySender<DbResult> reply;
  };
  // Run one SQL text as a batch; the success value is a number.
  struct Sql {
    std::string sql;
    std::optional<types::DbInputEntity> entity;  // absent for the health check
    ReplySender<DbResult> reply;
  };
  // Count the committed rows that the row statement of `entity` (an update
  // or delete) names, by the same conditions, on a session of its own: the
  // client's transaction that made the change is not seen. The answer is the
  // count, or the statement builder's refusal, or the database's error.
  struct CountRows {
    types::DbInputEntity entity;
    ReplySender<DbResult> reply;
  };

  std::variant<Modify, Complete, Apply, Status, Sql, CountRows> cmd;
};

// The command's name in the database side's log: "Transactional_Modify",
// "Transaction_Complete_" with the action name ("Prepare", "Commit", and
// "Rollback" for any other number), "Apply:Modify_Complete", "Cluster_Status", "Db_SQL",
// "Count_Rows".
std::string db_cmd_name(const DbCmd& c);

// ------------------------------------------------------------- PeerRequest

// One request to a peer. Copyable: a broadcast makes one copy per peer. A
// copy of Ping adds one more sending end to the same response channel, so
// the collector sees the end of the stream once every copy is gone.
struct PeerRequest {
  struct Election {
    types::ElectionEventRequest request;
  };
  struct CompleteElection {
    types::CompleteEventRequest request;
  };
  struct Entity {
    types::ClusterInput input;
  };
  struct Commit {
    types::ClusterComplete complete;  // carries a key
  };
  struct Checkout {
    types::CheckoutInput input;
  };
  struct Ping {
    types::PingEventRequest request;
    Sender<types::PingEventResponse> responses;
  };

  std::variant<Election, CompleteElection, Entity, Commit, Checkout, Ping> request;
};

// The display text: "Election to 7", "CompleteElection(false) to 7",
// "Entity", "Commit: 7.3.12", "Checkout: 7.3", "Ping: 7". A Commit without
// a key shows "-" for it.
std::string fmt_peer_request(const PeerRequest& r);

// The peer method the per-peer sender uses: "/rg.Grpc/election",
// "/rg.Grpc/confirm", "/rg.Grpc/modify", "/rg.Grpc/complete",
// "/rg.Grpc/checkout", "/rg.Grpc/ping".
std::string_view peer_request_method(const PeerRequest& r);

// ------------------------------------------------- notices and shutdown

// A message of the notice channel; its only reader drops it.
struct Notice {
  std::chrono::nanoseconds took{};
  std::string what;
  std::string detail;
  char32_t kind = U' ';
};

// The cluster_shutdown channel carries no payload: a value sent or the last
// sender gone both end the server's wait.
struct ClusterShutdown {};

// ------------------------------------------------------- call protocol

enum class AskFailure {
  not_sent,  // the receiving task is gone; the message came back and was dropped
  dropped,   // the handler dropped the reply slot without answering
};

// Sends `build(reply_sender)` on `target` (waiting for room) and awaits the
// one answer. `build` takes a ReplySender<Answer> and returns the message.
template <class Answer, class Message, class Build>
boost::asio::awaitable<std::expected<Answer, AskFailure>> ask(Sender<Message>& target, Build build) {
  auto [reply_tx, reply_rx] = reply_channel<Answer>();
  Message message = build(std::move(reply_tx));
  auto sent = co_await target.send(std::move(message));
  if (!sent) co_return std::unexpected(AskFailure::not_sent);
  std::optional<Answer> answer = co_await reply_rx.recv();
  if (!answer) co_return std::unexpected(AskFailure::dropped);
  co_return std::move(*answer);
}

}  // namespace qz::rmc
