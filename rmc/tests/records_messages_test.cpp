/*
 * Checks the messages that tasks send one another: first the names they get in logs and as remote
 * methods, then how a question and its answer travel. With ask, a caller sends a message that
 * carries a reply sender. The receiver answers through it or lets it go, and the caller can tell
 * an answer, an error inside an answer, a dropped message and one that was never sent apart. The
 * later tests play the receiving side with small coroutines that run until their channel closes,
 * so who still holds a sender decides when a loop ends.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/spawn.hpp"
#include "records/messages.hpp"
#include "support/async_run.hpp"

namespace qz::rmc {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

TEST(PeerRequestTest, DisplayAndMethod) {
  types::ClusterComplete cc;
  cc.key = types::EntityKey{.term = 7, .subterm = 3, .version = 12};
  // Only there to give the Ping row a sender; nothing is sent through it.
  auto [tx, rx] = make_channel<types::PingEventResponse>(1);
  struct Case {
    PeerRequest r;
    const char* text;
    const char* method;
  };
  // Both outcomes of an election go to the same method, and only the text shows the flag. A commit
  // prints its key as term.subterm.version, 7.3.12 here, and a dash when it has no key.
  const Case cases[] = {
      {{PeerRequest::Election{{.to_term = 7}}}, "Election to 7", "/rg.Grpc/election"},
      {{PeerRequest::CompleteElection{{.commit = false, .term = 7}}}, "CompleteElection(false) to 7",
       "/rg.Grpc/confirm"},
      {{PeerRequest::CompleteElection{{.commit = true, .term = 8}}}, "CompleteElection(true) to 8",
       "/rg.Grpc/confirm"},
      {{PeerRequest::Entity{}}, "Entity", "/rg.Grpc/modify"},
      {{PeerRequest::Commit{cc}}, "Commit: 7.3.12", "/rg.Grpc/complete"},
      {{PeerRequest::Commit{}}, "Commit: -", "/rg.Grpc/complete"},
      {{PeerRequest::Checkout{{.term = 7, .subterm = 3}}}, "Checkout: 7.3", "/rg.Grpc/checkout"},
      {{PeerRequest::Ping{{.term = 9}, tx}}, "Ping: 9", "/rg.Grpc/ping"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt_peer_request(c.r), c.text);
    EXPECT_EQ(peer_request_method(c.r), c.method);
  }
}

TEST(DbCmdTest, NamesInTheDatabaseLog) {
  EXPECT_EQ(db_cmd_name(DbCmd{DbCmd::Modify{}}), "Transactional_Modify");
  EXPECT_EQ(db_cmd_name(DbCmd{DbCmd::Complete{.commit = types::CommitAction::Prepare}}), "Transaction_Complete_Prepare");
  EXPECT_EQ(db_cmd_name(DbCmd{DbCmd::Complete{.commit = types::CommitAction::Commit}}), "Transaction_Complete_Commit");
  EXPECT_EQ(db_cmd_name(DbCmd{DbCmd::Complete{.commit = types::CommitAction::Rollback}}),
            "Transaction_Complete_Rollback");
  // The value 7 is none of the actions used above; it gets the rollback name rather than an error.
  EXPECT_EQ(db_cmd_name(DbCmd{DbCmd::Complete{.commit = static_cast<types::CommitAction::Value>(7)}}),
            "Transaction_Complete_Rollback");
  EXPECT_EQ(db_cmd_name(DbCmd{DbCmd::Apply{}}), "Apply:Modify_Complete");
  EXPECT_EQ(db_cmd_name(DbCmd{DbCmd::Status{}}), "Cluster_Status");
  EXPECT_EQ(db_cmd_name(DbCmd{DbCmd::Sql{}}), "Db_SQL");
}

TEST(CallKindTest, Names) {
  EXPECT_EQ(call_kind_name(CallKind{CallKind::Save{}}), "Save");
  EXPECT_EQ(call_kind_name(CallKind{CallKind::Commit{}}), "Commit");
  EXPECT_EQ(call_kind_name(CallKind{CallKind::Register{}}), "Register");
  EXPECT_EQ(call_kind_name(CallKind{CallKind::Status{}}), "Status");
  EXPECT_EQ(call_kind_name(CallKind{CallKind::Merge{}}), "Merge");
}

// A dispatcher like process_call: one call at a time; Save answered with
// its table oid, Commit answered with an error, Status rows, Merge and
// Register dropped unanswered.
awaitable<void> dispatcher(Receiver<CallKind> calls) {
  // The receiver is taken by value, so it lives in the coroutine for as long as the loop runs. The
  // loop ends when recv comes back empty, once the last sender is gone. Each message is destroyed
  // at the end of its turn, and an unused reply sender goes with it.
  while (auto c = co_await calls.recv()) {
    if (auto* save = std::get_if<CallKind::Save>(&c->call)) {
      // Reads entity and table without checking them, so a Save sent to this dispatcher must have
      // both set.
      const int32_t oid = static_cast<int32_t>(save->input.entity->table->oid);
      (void)save->reply.send(CallResult(oid));
    } else if (auto* commit = std::get_if<CallKind::Commit>(&c->call)) {
      (void)commit->reply.send(fail("no party for " + commit->complete.key->fmt()));
    } else if (auto* status = std::get_if<CallKind::Status>(&c->call)) {
      (void)status->reply.send({types::InfoRow::create("letter", std::string(1, char(status->module)), 'O')});
    }
    // Merge and Register: the reply sender is dropped with the message.
  }
}

// Puts one call after another to the dispatcher above. The answers have two layers: the outer one
// tells whether a reply came at all, the inner one is what the handler decided.
TEST(CallProtocolTest, AnswersDropsAndClosedChannel) {
  test::run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [calls_tx, calls_rx] = make_channel<CallKind>(100);
    spawn(ex, dispatcher(std::move(calls_rx)));

    types::ClusterInput input;
    input.entity.emplace();
    input.entity->table.emplace();
    input.entity->table->oid = 1234;
    // ask makes the reply channel itself and hands its sender to this function, which builds the
    // message around it. The caller never handles the receiving end.
    auto saved = co_await ask<CallResult>(calls_tx, [&](ReplySender<CallResult> r) {
      return CallKind{CallKind::Save{input, std::move(r)}};
    });
    EXPECT_TRUE(saved.has_value());
    // The checks are EXPECT followed by co_return because the ASSERT macros contain a plain
    // return, which a coroutine may not have.
    if (!saved.has_value()) co_return;
    // The first star opens the outer layer, the second takes the oid out of the handler's result.
    EXPECT_EQ(**saved, 1234);

    types::ClusterComplete cc;
    cc.key = types::EntityKey{5, 6, 7};
    auto committed = co_await ask<CallResult>(calls_tx, [&](ReplySender<CallResult> r) {
      return CallKind{CallKind::Commit{cc, std::move(r)}};
    });
    EXPECT_TRUE(committed.has_value());
    if (!committed.has_value()) co_return;
    // An answer did arrive, and it holds an error. This must not be mixed up with a failure of ask
    // itself.
    EXPECT_FALSE(committed->has_value());
    if (committed->has_value()) co_return;
    EXPECT_EQ(committed->error().text, "no party for 5.6.7");  // the handler's text, unchanged

    auto rows = co_await ask<std::vector<types::InfoRow>>(calls_tx, [](ReplySender<std::vector<types::InfoRow>> r) {
      // The module travels as a char32_t. The dispatcher narrows it to one char and returns it as
      // a one-letter string, so 'E' comes back as "E".
      return CallKind{CallKind::Status{U'E', std::move(r)}};
    });
    EXPECT_TRUE(rows.has_value());
    if (!rows.has_value()) co_return;
    EXPECT_EQ(rows->size(), 1u);
    if (!(rows->size() == 1u)) co_return;
    EXPECT_EQ((*rows)[0].value, "E");

    // Dropped unanswered: told apart from any answer.
    auto merged = co_await ask<std::vector<types::InfoRow>>(calls_tx, [](ReplySender<std::vector<types::InfoRow>> r) {
      return CallKind{CallKind::Merge{{}, std::move(r)}};
    });
    EXPECT_FALSE(merged.has_value());
    if (merged.has_value()) co_return;
    EXPECT_EQ(merged.error(), AskFailure::dropped);
    auto reg = co_await ask<CallResult>(calls_tx, [](ReplySender<CallResult> r) {
      return CallKind{CallKind::Register{std::move(r)}};
    });
    // Register has a different reply type from Merge but ends the same way: a dropped reply sender
    // is reported as dropped, never as an empty result.
    EXPECT_FALSE(reg.has_value());
    if (reg.has_value()) co_return;
    EXPECT_EQ(reg.error(), AskFailure::dropped);
  }, {.threads = 4});
}

// With the receiver destroyed before the call, the message cannot be delivered, and the caller
// gets not_sent instead of dropped. The difference tells it that no handler ever saw the request.
TEST(CallProtocolTest, ReceiverGoneMeansNotSent) {
  test::run_async([]() -> awaitable<void> {
    auto [calls_tx, calls_rx] = make_channel<CallKind>(1);
    { auto gone = std::move(calls_rx); }
    auto r = co_await ask<CallResult>(calls_tx, [](ReplySender<CallResult> s) {
      return CallKind{CallKind::Save{{}, std::move(s)}};
    });
    EXPECT_FALSE(r.has_value());
    if (r.has_value()) co_return;
    EXPECT_EQ(r.error(), AskFailure::not_sent);
  });
}

// Covers a sender that is already waiting for room in a full channel when the receiver goes away:
// it has to wake up with an error instead of waiting forever.
TEST(CallProtocolTest, SenderWaitingForRoomFailsWhenReceiverGoes) {
  test::run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = make_channel<DbCmd>(1);
    auto [reply_tx, reply_rx] = reply_channel<DbResult>();
    DbCmd first{DbCmd::Sql{"select 1", std::nullopt, std::move(reply_tx)}};
    auto filled = co_await tx.send(std::move(first));  // fills the channel
    EXPECT_TRUE(filled.has_value());

    // Shared, because the spawned coroutine writes the result and the test reads it later. It
    // stays empty if ask succeeds, which the comparison at the end would catch.
    auto outcome = std::make_shared<std::optional<AskFailure>>();
    auto done = make_channel<int>(1);
    // The channel, the result and the done signal are parameters, not captures. The lambda object
    // is gone at the end of this statement, while parameters are kept in the coroutine's own
    // frame.
    spawn(ex, [](Sender<DbCmd> tx, std::shared_ptr<std::optional<AskFailure>> out,
                 Sender<int> done) -> awaitable<void> {
      auto r = co_await ask<DbResult>(tx, [](ReplySender<DbResult> s) {
        return DbCmd{DbCmd::Sql{"select 2", std::nullopt, std::move(s)}};
      });
      if (!r) *out = r.error();
      co_await done.send(1);
    }(tx, outcome, std::move(done.sender)));
    // Gives the second command time to reach its wait for room before the receiver is destroyed.
    co_await test::yield(5);
    { auto gone = std::move(rx); }  // the queued command and its reply slot go with it
    // Waits until the spawned coroutine has stored its result, so the read below does not race
    // with the write.
    EXPECT_TRUE((co_await done.receiver.recv()).has_value());
    // The second command never got into the channel, so it counts as not sent although its sender
    // had been waiting.
    EXPECT_EQ(*outcome, AskFailure::not_sent);
    EXPECT_FALSE((co_await reply_rx.recv()).has_value());  // the queued command was dropped
  });
}

TEST(DbCmdTest, StatusValueThenOutcome) {
  test::run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [cmd_tx, cmd_rx] = make_channel<DbCmd>(10);
    spawn(ex, [](Receiver<DbCmd> rx) -> awaitable<void> {
      while (auto c = co_await rx.recv()) {
        auto& st = std::get<DbCmd::Status>(c->cmd);
        (void)st.value.send("committed");
        (void)st.reply.send(DbResult(1));
      }
    }(std::move(cmd_rx)));

    auto [value_tx, value_rx] = reply_channel<std::string>();
    // The value sender is captured by reference and moved into the command, so this function can
    // build only one message.
    auto r = co_await ask<DbResult>(cmd_tx, [&](ReplySender<DbResult> s) {
      return DbCmd{DbCmd::Status{"select txid_status(BIGINT '77')", std::move(value_tx), std::move(s)}};
    });
    EXPECT_TRUE(r.has_value());
    if (!r.has_value()) co_return;
    EXPECT_EQ(**r, 1u);
    // Read after the outcome, and still there: a value sent earlier waits in its reply channel
    // until it is taken.
    EXPECT_EQ(co_await value_rx.recv(), std::optional<std::string>("committed"));
  });
}

TEST(DbCmdTest, ApplyNoticesBeforeTheReply) {
  test::run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [cmd_tx, cmd_rx] = make_channel<DbCmd>(10);
    spawn(ex, [](Receiver<DbCmd> rx) -> awaitable<void> {
      while (auto c = co_await rx.recv()) {
        auto& ap = std::get<DbCmd::Apply>(c->cmd);
        // One notice per record, in the order of the data. The pipe below has room for one, so
        // this loop can wait until the test has taken a notice.
        for (const auto& d : ap.data) {
          ApplyNotice n{ApplyNotice::Unapplied{d}};
          (void)co_await ap.pipe.send(std::move(n));
        }
        ap.pipe = Sender<ApplyNotice>();  // the pipe ends before the final answer
        (void)ap.reply.send(DbResult(ap.data.size()));
      }
    }(std::move(cmd_rx)));

    // With room for a single notice, the test has to empty the pipe before it waits for the final
    // reply. The other way round, the database side could be stuck on its second notice while the
    // test waits for an answer.
    auto [pipe_tx, pipe_rx] = make_channel<ApplyNotice>(1);
    auto [reply_tx, reply_rx] = reply_channel<DbResult>();
    // Both senders are moved into the command, so the test keeps none of its own; otherwise the
    // loop that reads the pipe would not see it close.
    DbCmd apply{DbCmd::Apply{.term = 4,
                             .origin = {1, 2},
                             .data = {types::WalData{.subterm = 1}, types::WalData{.subterm = 2}},
                             .pipe = std::move(pipe_tx),
                             .reply = std::move(reply_tx)}};
    auto sent = co_await cmd_tx.send(std::move(apply));
    EXPECT_TRUE(sent.has_value());
    if (!sent) co_return;
    std::vector<uint32_t> seen;
    while (auto n = co_await pipe_rx.recv()) seen.push_back(std::get<ApplyNotice::Unapplied>(n->notice).data.subterm);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
    auto r = co_await reply_rx.recv();
    EXPECT_TRUE(r.has_value());
    if (!r.has_value()) co_return;
    // The outcome counts the records handed in, two here.
    EXPECT_EQ(**r, 2u);
  });
}

TEST(PeerRequestTest, PingCopiesCloseTheCollectorWhenAllAreGone) {
  test::run_async([]() -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Room for three answers, so no peer has to wait for the collector.
    auto [resp_tx, resp_rx] = make_channel<types::PingEventResponse>(3);
    // The request holds the response sender, so copying the request for another peer also copies
    // the sender. The collector ends once the last copy is gone.
    PeerRequest ping{PeerRequest::Ping{{.term = 3}, std::move(resp_tx)}};
    // Three peers: two answer, one drops its copy unanswered.
    for (int peer = 0; peer < 3; ++peer) {
      spawn(ex, [](PeerRequest r, int peer) -> awaitable<void> {
        // Peers 0, 1 and 2 yield one, two and three times, so they do not all act at the same
        // moment.
        co_await test::yield(peer + 1);
        auto& p = std::get<PeerRequest::Ping>(r.request);
        // Peer 1 stays silent. The others add their number to term 3, so peer 0 answers 3 and peer
        // 2 answers 5.
        if (peer != 1) {
          types::PingEventResponse resp;
          resp.term = p.request.term + static_cast<uint64_t>(peer);
          (void)co_await p.responses.send(std::move(resp));
        }
      }(ping, peer));
    }
    // Without this the sender in the test's own request would stay alive and the loop below would
    // wait forever.
    ping = PeerRequest{};  // the broadcast's own copy goes
    std::vector<uint64_t> terms;
    while (auto r = co_await resp_rx.recv()) terms.push_back(r->term);
    // The peers run on several threads, so the order of arrival is not fixed; sorting makes the
    // comparison independent of it.
    std::sort(terms.begin(), terms.end());
    EXPECT_EQ(terms, (std::vector<uint64_t>{3, 5}));
  }, {.threads = 4});
}

}  // namespace
}  // namespace qz::rmc
