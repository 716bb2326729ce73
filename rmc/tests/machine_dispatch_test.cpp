// The request dispatcher: each kind of call, the calls of one transaction in
// order while other transactions go past, the failures that only the log
// learns of, the end of the task, and the key report of a Merge.
// Checks SC-1, SC-2 (docs/design/state-core.md) and PL-6
// (docs/design/peer-links.md).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "common/spawn.hpp"
#include "machine/dispatch.hpp"
#include "support/async_run.hpp"
#include "support/sm_fixture.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using types::InfoRow;
using types::SubtermState;
using Rows = std::vector<InfoRow>;

// Queue one call on `calls` (never full in these tests) and return the
// receiving end of its reply.
template <class Answer, class Build>
ReplyReceiver<Answer> queue(Sender<CallKind>& calls, Build build) {
  auto [tx, rx] = reply_channel<Answer>();
  auto queued = calls.try_send(build(std::move(tx)));
  EXPECT_TRUE(queued);
  return std::move(rx);
}

ReplyReceiver<CallResult> send_save(Sender<CallKind>& calls, int32_t marker) {
  return queue<CallResult>(calls, [marker](ReplySender<CallResult> tx) {
    types::ClusterInput input;
    input.entity = types::DbInputEntity{};
    input.entity->tx = static_cast<uint64_t>(marker);
    return CallKind{CallKind::Save{.input = std::move(input), .reply = std::move(tx)}};
  });
}

ReplyReceiver<CallResult> send_commit(Sender<CallKind>& calls, uint64_t txid = 0) {
  return queue<CallResult>(calls, [txid](ReplySender<CallResult> tx) {
    types::ClusterComplete complete;
    complete.txid = txid;
    return CallKind{CallKind::Commit{.complete = std::move(complete), .reply = std::move(tx)}};
  });
}

ReplyReceiver<Rows> send_status(Sender<CallKind>& calls, char32_t module) {
  return queue<Rows>(calls, [module](ReplySender<Rows> tx) {
    return CallKind{CallKind::Status{.module = module, .reply = std::move(tx)}};
  });
}

ReplyReceiver<Rows> send_merge(Sender<CallKind>& calls, types::MergeRequest request) {
  return queue<Rows>(calls, [&request](ReplySender<Rows> tx) {
    return CallKind{CallKind::Merge{.request = std::move(request), .reply = std::move(tx)}};
  });
}

TEST(ProcessCallTest, SaveAndCommitWithoutCoordinationAnswerAnError) {
  test::SmFixture node;
  test::run_async([&]() -> awaitable<void> {
    auto [calls, rx] = make_channel<CallKind>(100);
    spawn(co_await boost::asio::this_coro::executor, process_call(node.h, std::move(rx)));
    auto save = send_save(calls, 1);
    auto commit = send_commit(calls);
    auto saved = co_await save.recv();
    auto committed = co_await commit.recv();
    EXPECT_EQ(saved, std::optional<CallResult>(fail(std::string(kNoClusterSave))));
    EXPECT_EQ(committed, std::optional<CallResult>(fail(std::string(kNoClusterComplete))));
  });
}


TEST(ProcessCallTest, CallsOfOneTransactionInOrderOtherCallsAlongside) {
  test::SmFixture node;
  std::vector<std::string> done;
  auto gate = make_channel<int>(1);
  bool first = true;
  SmServices services;
  services.cluster_save = [&](SmHandle, types::ClusterInput in) -> awaitable<CallResult> {
    const auto marker = static_cast<int32_t>(in.entity->tx);
    if (marker == 1 && std::exchange(first, false)) co_await gate.receiver.recv();  // released by the test
    done.push_back("save " + std::to_string(marker));
    if (marker == 3) co_return fail("boom");
    co_return marker * 10;
  };
  services.cluster_complete = [&](SmHandle, types::ClusterComplete cc) -> awaitable<CallResult> {
    done.push_back("commit " + std::to_string(cc.txid));
    co_return 7;
  };
  node.set_services(std::move(services));

  std::optional<CallResult> r1, r2, r3, r1b, rc;
  std::optional<Rows> rs;
  std::vector<std::string> before_release;
  test::run_async([&]() -> awaitable<void> {
    auto [calls, rx] = make_channel<CallKind>(100);
    spawn(co_await boost::asio::this_coro::executor, process_call(node.h, std::move(rx)));
    auto first_save = send_save(calls, 1);
    auto status = send_status(calls, U'o');  // any case: the dispatcher passes the byte on
    auto commit = send_commit(calls, 1);
    auto other = send_save(calls, 2);
    auto third = send_save(calls, 3);
    auto again = send_save(calls, 1);
    r2 = co_await other.recv();
    r3 = co_await third.recv();
    rs = co_await status.recv();
    co_await test::yield(20);
    before_release = done;  // transaction 1 still waits behind its first save
    (void)co_await gate.sender.send(1);
    r1 = co_await first_save.recv();
    rc = co_await commit.recv();
    r1b = co_await again.recv();
  });
  EXPECT_EQ(before_release, (std::vector<std::string>{"save 2", "save 3"}));
  EXPECT_EQ(r1, std::optional<CallResult>(10));
  EXPECT_EQ(r2, std::optional<CallResult>(20));
  EXPECT_EQ(r3, std::optional<CallResult>(fail("boom")));
  EXPECT_EQ(rs, std::optional<Rows>(Rows{}));  // "o" is not a letter of the report
  EXPECT_EQ(rc, std::optional<CallResult>(7));
  EXPECT_EQ(r1b, std::optional<CallResult>(10));
  EXPECT_EQ(done, (std::vector<std::string>{"save 2", "save 3", "save 1", "commit 1", "save 1"}));
}

// A burst of 200 transactions: no more than kMaxNewCallsInFlight of them run at
// once; the rest wait in the channel, and every one is answered in the end.
TEST(ProcessCallTest, CallsInFlightAreBounded) {
  test::SmFixture node;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<bool> open{false};
  SmServices services;
  services.cluster_save = [&](SmHandle, types::ClusterInput in) -> awaitable<CallResult> {
    int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    while (!open) co_await qz::test::sleep_for(std::chrono::milliseconds(1));
    --running;
    co_return static_cast<int32_t>(in.entity->tx);
  };
  node.set_services(std::move(services));

  constexpr int kWriters = 200;
  int answered = 0;
  int peak_before_release = 0;
  test::run_async(
      [&]() -> awaitable<void> {
        auto [calls, rx] = make_channel<CallKind>(100);
        auto executor = co_await boost::asio::this_coro::executor;
        spawn(executor, process_call(node.h, std::move(rx)));
        std::vector<ReplyReceiver<CallResult>> replies;
        for (int i = 1; i <= kWriters; ++i) {
          auto [tx, reply_rx] = reply_channel<CallResult>();
          types::ClusterInput input;
          input.entity = types::DbInputEntity{};
          input.entity->tx = static_cast<uint64_t>(i);
          replies.push_back(std::move(reply_rx));
          // The senders wait for room, as the local service's do.
          spawn(executor, [](Sender<CallKind> c, CallKind call) -> awaitable<void> {
            (void)co_await c.send(std::move(call));
          }(calls, CallKind{CallKind::Save{.input = std::move(input), .reply = std::move(tx)}}));
        }
        co_await qz::test::sleep_for(std::chrono::milliseconds(200));
        peak_before_release = most;
        open = true;
        for (auto& r : replies) {
          if (auto got = co_await r.recv(); got && *got) ++answered;
        }
      },
      {.threads = 4, .limit = std::chrono::seconds(20)});
  EXPECT_EQ(peak_before_release, static_cast<int>(kMaxNewCallsInFlight));
  EXPECT_LE(most, static_cast<int>(kMaxNewCallsInFlight));
  EXPECT_EQ(answered, kWriters);
}

// The calls that finish a transaction under way never wait behind new
// ones: with every place of new work taken by transactions that wait (at a
// member, for the database connections open transactions hold), the Commit
// of an open transaction and its later Save still go at once, and a Status
// waits for a place like any new work.
TEST(ProcessCallTest, CallsThatFinishOpenTransactionsPassNewOnesAtTheBound) {
  test::SmFixture node;
  std::atomic<bool> release{false};
  SmServices services;
  services.cluster_save = [&](SmHandle, types::ClusterInput in) -> awaitable<CallResult> {
    const auto tx = static_cast<int32_t>(in.entity->tx);
    if (tx != 1) {
      while (!release) co_await qz::test::sleep_for(std::chrono::milliseconds(1));
    }
    co_return tx;
  };
  services.cluster_complete = [&](SmHandle, types::ClusterComplete) -> awaitable<CallResult> { co_return 7; };
  node.set_services(std::move(services));

  std::optional<CallResult> later_save, commit;
  bool status_before_release = false;
  bool finished_before_release = false;
  int answered = 0;
  test::run_async(
      [&]() -> awaitable<void> {
        auto [calls, rx] = make_channel<CallKind>(100);
        spawn(co_await boost::asio::this_coro::executor, process_call(node.h, std::move(rx)));
        auto first = send_save(calls, 1);
        EXPECT_EQ(co_await first.recv(), std::optional<CallResult>(1));  // transaction 1 is open
        std::vector<ReplyReceiver<CallResult>> waiting;
        for (int tx = 2; tx < 2 + static_cast<int>(kMaxNewCallsInFlight) + 16; ++tx)
          waiting.push_back(send_save(calls, tx));
        co_await qz::test::sleep_for(std::chrono::milliseconds(50));
        auto executor = co_await boost::asio::this_coro::executor;
        auto await_into = []<class T>(ReplyReceiver<T> r, std::optional<T>& out) -> awaitable<void> {
          out = co_await r.recv();
        };
        std::optional<Rows> status;
        spawn(executor, await_into(send_status(calls, U'o'), status));
        spawn(executor, await_into(send_save(calls, 1), later_save));
        spawn(executor, await_into(send_commit(calls, 1), commit));
        // Bounded: on a dispatcher that let the new transactions pass, these
        // would wait for ever, since nothing releases the saves below.
        for (int i = 0; i < 2000 && !(commit && later_save); ++i)
          co_await qz::test::sleep_for(std::chrono::milliseconds(1));
        status_before_release = status.has_value();
        finished_before_release = commit && later_save;
        release = true;
        for (auto& r : waiting) {
          if (auto got = co_await r.recv(); got && *got) ++answered;
        }
        for (int i = 0; i < 2000 && !status; ++i) co_await qz::test::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(status.has_value());
      },
      {.threads = 4, .limit = std::chrono::seconds(20)});
  EXPECT_TRUE(finished_before_release);
  EXPECT_EQ(later_save, std::optional<CallResult>(1));
  EXPECT_EQ(commit, std::optional<CallResult>(7));
  EXPECT_FALSE(status_before_release);
  EXPECT_EQ(answered, static_cast<int>(kMaxNewCallsInFlight) + 16);
}

// A Save whose requester gave up while it was parked (the local service's
// call passed its deadline) is not started: under a load that makes calls
// wait past their deadlines, the transactions of gone clients would
// otherwise hold the party members' connections that live ones wait for.
// The Save behind it, whose requester still waits, runs.
TEST(ProcessCallTest, ASaveWhoseRequesterGaveUpIsNotStarted) {
  test::SmFixture node;
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<uint64_t> started;
  SmServices services;
  services.cluster_save = [&](SmHandle, types::ClusterInput in) -> awaitable<CallResult> {
    {
      std::lock_guard lock(mu);
      started.push_back(in.entity->tx);
    }
    while (!release) co_await qz::test::sleep_for(std::chrono::milliseconds(1));
    co_return static_cast<int32_t>(in.entity->tx);
  };
  node.set_services(std::move(services));

  int answered = 0;
  std::optional<CallResult> live;
  test::run_async(
      [&]() -> awaitable<void> {
        auto [calls, rx] = make_channel<CallKind>(100);
        spawn(co_await boost::asio::this_coro::executor, process_call(node.h, std::move(rx)));
        std::vector<ReplyReceiver<CallResult>> holding;
        for (int tx = 1; tx <= static_cast<int>(kMaxNewCallsInFlight); ++tx) holding.push_back(send_save(calls, tx));
        { auto gave_up = send_save(calls, 100); }  // parked, then its requester is gone
        auto waits = send_save(calls, 101);
        co_await qz::test::sleep_for(std::chrono::milliseconds(50));
        release = true;
        for (auto& r : holding) {
          if (auto got = co_await r.recv(); got && *got) ++answered;
        }
        live = co_await waits.recv();
      },
      {.threads = 4, .limit = std::chrono::seconds(20)});
  EXPECT_EQ(answered, static_cast<int>(kMaxNewCallsInFlight));
  EXPECT_EQ(live, std::optional<CallResult>(101));
  EXPECT_EQ(std::count(started.begin(), started.end(), 100u), 0);
  EXPECT_EQ(std::count(started.begin(), started.end(), 101u), 1);
}

TEST(ProcessCallTest, ACallThatThrowsEndsOnlyItself) {
  test::SmFixture node;
  SmServices services;
  services.cluster_save = [](SmHandle, types::ClusterInput in) -> awaitable<CallResult> {
    if (in.entity->tx == 1 && in.entity->action == 0) throw std::runtime_error("lost");
    co_return 5;
  };
  node.set_services(std::move(services));
  std::optional<CallResult> first, next;
  test::run_async([&]() -> awaitable<void> {
    auto [calls, rx] = make_channel<CallKind>(100);
    spawn(co_await boost::asio::this_coro::executor, process_call(node.h, std::move(rx)));
    auto thrown = send_save(calls, 1);
    auto again = queue<CallResult>(calls, [](ReplySender<CallResult> tx) {
      types::ClusterInput input;
      input.entity = types::DbInputEntity{};
      input.entity->tx = 1;
      input.entity->action = 1;
      return CallKind{CallKind::Save{.input = std::move(input), .reply = std::move(tx)}};
    });
    first = co_await thrown.recv();
    next = co_await again.recv();
  });
  EXPECT_FALSE(first);  // its requester sees the reply slot closed
  EXPECT_EQ(next, std::optional<CallResult>(5));  // the transaction's lane goes on
  EXPECT_TRUE(node.log.contains("error [smp:n1] process_call: lost"));
}

TEST(ProcessCallTest, UnansweredCallsAreLoggedAndTheQueueDrainsBeforeTheEnd) {
  test::SmFixture node;
  SmServices services;
  services.cluster_save = [](SmHandle, types::ClusterInput) -> awaitable<CallResult> { co_return 7; };
  services.cluster_complete = [](SmHandle, types::ClusterComplete) -> awaitable<CallResult> {
    co_return fail("no \"party\"");
  };
  node.set_services(std::move(services));
  std::optional<std::optional<CallResult>> registered;
  std::optional<Rows> status_rows;
  test::run_async([&]() -> awaitable<void> {
    auto [calls, rx] = make_channel<CallKind>(100);
    // Queue everything, drop the last sender, and only then start the task.
    {
      auto reg_rx = queue<CallResult>(
          calls, [](ReplySender<CallResult> tx) { return CallKind{CallKind::Register{.reply = std::move(tx)}}; });
      // Three requesters that give up at once.
      send_save(calls, 1);
      send_commit(calls);
      send_status(calls, U'O');
      auto status = send_status(calls, U'O');
      { Sender<CallKind> last = std::move(calls); }
      co_await process_call(node.h, std::move(rx));  // returns once the queue is drained
      registered = co_await reg_rx.recv();
      auto rows = co_await status.recv();
      if (rows) status_rows = std::move(*rows);
    }
  });
  ASSERT_TRUE(registered);
  EXPECT_FALSE(*registered);  // dropped unanswered
  ASSERT_TRUE(status_rows);
  EXPECT_EQ(status_rows->size(), 1u);
  // The lanes log in any order; the end comes last.
  auto lines = node.log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "debug [sp:n1] no more process_call");
  lines.pop_back();
  std::sort(lines.begin(), lines.end());
  const std::vector<std::string> want{
      "error [smp:n1] process_call: Register_is_unimplemented",
      R"(error [smp:n1] process_call: cluster_commit error: SendError(Err("no \"party\"")))",
      "error [smp:n1] process_call: stat error: channel closed",
      // A Save is not even started once its requester is gone.
      "warning [smp:n1] process_call: the save of transaction 1 is not started: its requester gave up waiting",
  };
  EXPECT_EQ(lines, want);
}

class KeyReport : public ::testing::Test {
 protected:
  test::SmFixture node;
  std::shared_ptr<WalFile> f;

  void SetUp() override {
    f = node.open_term(3);
    node.put_rows(*f, 1, 1, SubtermState::WalSaved);
    node.put_rows(*f, 2, 1, SubtermState::WalSaved);
    node.put_rows(*f, 3, 2, SubtermState::WalSaved);
    node.put_rows(*f, 4, 1, SubtermState::WalSaved);
    // Cluster completion of 1 and 2 evicts sub-term 1 from memory.
    ASSERT_TRUE(set_subterm_state(*f, 1, SubtermState::ClusterCommited));
    ASSERT_TRUE(set_subterm_state(*f, 2, SubtermState::ClusterCommited));
    ASSERT_TRUE(set_subterm_state(*f, 3, SubtermState::PartyCommited));
    ASSERT_FALSE(f->cached_versions(1));
  }

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  Pairs report(types::EntityKey key, bool force = false) {
    Rows rows;
    test::run_async([&]() -> awaitable<void> {
      types::MergeRequest r{.key = key, .pull = false, .force_commit = force};
      rows = co_await key_report(node.h, r);
    });
    Pairs out;
    for (const auto& r : rows) {
      EXPECT_EQ(r.module, "I");
      out.emplace_back(r.name, r.value);
    }
    return out;
  }
};

TEST_F(KeyReport, Rows) {
  struct Case {
    types::EntityKey key;
    Pairs want;
  };
  const Case cases[] = {
      {{3, 3, 0}, {{"3.3.1", "unknown host: insert public.t PartyCommited"},
                   {"3.3.2", "unknown host: insert public.t PartyCommited"}}},
      {{3, 3, 2}, {{"3.3.2", "unknown host: insert public.t PartyCommited"}}},  // the last version too
      {{3, 3, 3}, {{"3.3.3", "no data [3.3.3] in cache!"}}},
      {{3, 1, 0}, {{"3.1.0", "loaded: ClusterCommited"}}},  // version 1 read from the file
      {{3, 1, 1}, {{"3.1.1", "loaded: ClusterCommited"}}},
      {{3, 1, 2}, {{"3.1.2", "Sub-term 1 not found in wal-file, term 3"}}},
      {{9, 1, 1}, {{"9.1.1", "no term [9] in cache!"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(report(c.key), c.want) << c.key.fmt();
}

TEST_F(KeyReport, ForceCommit) {
  EXPECT_EQ(report({3, 4, 1}, true), (Pairs{{"3.4.1", "unknown host: insert public.t ClusterCommited"}}));
  EXPECT_EQ(report({3, 7, 1}, true), (Pairs{{"3.7.1", "Unable to set state, Page not found"}}));
  EXPECT_EQ(report({9, 1, 1}, true), (Pairs{{"9.1.1", "no term [9] in cache!"}}));
}

TEST(ProcessCallTest, MergeWithPullCatchesUpThenReportsTheNode) {
  test::SmFixture node;
  int asked = 0;
  SmServices services;
  services.prepare_for_upgrade = [&](SmHandle) -> awaitable<TermVersions> {
    ++asked;
    co_return TermVersions{};
  };
  node.set_services(std::move(services));
  test::run_async([&]() -> awaitable<void> {
    auto [calls, rx] = make_channel<CallKind>(100);
    spawn(co_await boost::asio::this_coro::executor, process_call(node.h, std::move(rx)));
    types::MergeRequest pull{.key = std::nullopt, .pull = true, .force_commit = false};
    auto merged = send_merge(calls, pull);
    auto rows = co_await merged.recv();
    EXPECT_TRUE(rows && rows->size() == 3u);
    if (!rows || rows->empty()) co_return;
    EXPECT_EQ((*rows)[0].name, "data_version");
    EXPECT_EQ((*rows)[0].module, "I");
  });
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(load_state_from_u8(node.h.load_state->load()), LoadState::DataLoaded);
}

}  // namespace
}  // namespace qz::rmc
