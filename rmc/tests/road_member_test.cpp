// A node receiving a change's steps from its origin, against a fake
// database side (a task reading the command channel): modify, complete,
// apply, check-out, and the transaction status handler.
// Checks KEY-1 and ORDER-1 (docs/design/convergence.md).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/channel.hpp"
#include "common/reply.hpp"
#include "common/spawn.hpp"
#include "machine/assemble.hpp"
#include "records/accessors.hpp"
#include "records/term_post.hpp"
#include "records/invariant.hpp"
#include "road/apply.hpp"
#include "road/catch_up.hpp"
#include "road/unconfirmed.hpp"
#include "road/member.hpp"
#include "road/origin_outcome.hpp"
#include "road/row_order.hpp"
#include "road/store.hpp"
#include "support/sm_fixture.hpp"
#include "support/wal_fixture.hpp"
#include "wal/data_service.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;
using types::SubtermState;
namespace code = types::rpc::code;

const types::PeerUuid kOrigin = test::node_id(5);

// The fake database side: records what it is asked and answers as told.
// An answer left unset drops the command unanswered.
struct FakeDb {
  std::vector<std::string> names;
  std::vector<types::CommitAction> completes;
  std::vector<uint32_t> applied_subterms;
  std::vector<std::string> sql;
  std::optional<DbResult> answer = DbResult{1};
  std::optional<std::string> status_value;
  // The reports an Apply posts before its answer, and a check run before
  // the answer (after the reports were taken).
  std::vector<ApplyNotice> notices;
  std::function<awaitable<void>()> before_answer;
  // Set: the next Modify is answered only once this has run, in a task of
  // its own (the other commands are served meanwhile).
  std::function<awaitable<void>()> before_modify_answer;
  // Set: an Apply reports every change of its committed items as executed
  // (instead of `notices`).
  bool report_commits = false;
  // The origin's call deadline each Modify carried.
  std::vector<std::optional<std::chrono::steady_clock::time_point>> answer_by;

  awaitable<void> serve(DbCmd cmd) {
    names.push_back(db_cmd_name(cmd));
    if (auto* m = std::get_if<DbCmd::Modify>(&cmd.cmd)) {
      answer_by.push_back(m->answer_by);
      if (before_modify_answer) {
        auto later = [](std::function<awaitable<void>()> hook, ReplySender<DbResult> reply,
                        std::optional<DbResult> result) -> awaitable<void> {
          co_await hook();
          if (result) (void)reply.send(*result);
        };
        qz::spawn(co_await boost::asio::this_coro::executor,
                  later(std::exchange(before_modify_answer, nullptr), std::move(m->reply), answer));
      } else if (answer) {
        (void)m->reply.send(*answer);
      }
    } else if (auto* c = std::get_if<DbCmd::Complete>(&cmd.cmd)) {
      completes.push_back(c->commit);
      if (answer) (void)c->reply.send(*answer);
    } else if (auto* a = std::get_if<DbCmd::Apply>(&cmd.cmd)) {
      for (const auto& d : a->data) applied_subterms.push_back(d.subterm);
      std::vector<ApplyNotice> reports = notices;
      if (report_commits) {
        reports.clear();
        for (const auto& d : a->data) {
          if (d.state != types::CommitAction::Commit) continue;
          for (uint32_t v = 1; v <= d.data.size(); ++v) {
            types::ClusterInput in;
            in.entity = d.data[v - 1];
            in.orig = d.data[v - 1].origin;
            types::CheckinReply checkin;
            checkin.key = types::EntityKey{a->term, d.subterm, v};
            in.checkin = checkin;
            reports.push_back(ApplyNotice{ApplyNotice::Applied{std::move(in)}});
          }
        }
      }
      for (auto n : reports) (void)co_await a->pipe.send(std::move(n));
      if (before_answer) co_await before_answer();
      if (answer) (void)a->reply.send(*answer);
    } else if (auto* s = std::get_if<DbCmd::Status>(&cmd.cmd)) {
      sql.push_back(s->sql);
      if (status_value) (void)s->value.send(*status_value);
      if (answer) (void)s->reply.send(*answer);
    }
  }
};

// How far each term reached in the rest of the cluster: up to the highest
// sub-term a test names in a request of that term (modify_request,
// apply_request) or holds here.
std::map<uint64_t, uint32_t>& terms_reached() {
  static std::map<uint64_t, uint32_t> reached;
  return reached;
}
void reach(uint64_t term, uint32_t subterm) {
  uint32_t& r = terms_reached()[term];
  r = std::max(r, subterm);
}

// The rest of the cluster as a node asks it about lower sub-terms it holds
// nothing of: peer 8 serves each one the cluster reached committed, as a
// change of another table, so it holds no change here back (the order of a
// row's changes is the subject of its own tests below).
types::rpc::Outcome<types::WalDataResponse> others_changed_other_rows(const SmHandle& h,
                                                                      const types::WalDataRequest& request) {
  uint32_t reached = 0;
  if (auto it = terms_reached().find(request.term); it != terms_reached().end()) reached = it->second;
  if (auto f = h.wal_files->get(request.term)) reached = std::max(reached, highest_subterm(*f));
  types::WalDataResponse answer{.term = request.term, .data = {}, .base = std::nullopt};
  for (const auto& want : request.data) {
    if (want.subterm > reached) continue;
    types::DbInputEntity e;
    e.tx = 9000 + want.subterm;
    e.table = types::TableRef{.oid = 1, .db = "postgres", .schema = "public", .table = "elsewhere", .columns = {}};
    answer.data.push_back(types::WalData{.subterm = want.subterm, .data = {e}, .state = 1, .prev = std::nullopt});
  }
  return answer;
}

class Member : public ::testing::Test {
 protected:
  test::SmFixture node{3};
  FakeDb db;
  std::vector<TermSignal> signals;

  // The node starts over a log of term 7 that holds 7.1 only rolled back,
  // `change` being its record, at the term's completed mark.
  void start_with_rolled_back_7_1(const types::DbInputEntity& change) {
    auto made = create_wal_file(node.h.store->env, test::node_id(1).fmt(), 7, "test");
    ASSERT_TRUE(made) << made.error().text;
    ASSERT_TRUE(insert_with_state(**made, {.entity = {change}, .subterm = 1, .version = 1, .state = SubtermState::Rollback}));
    made->reset();
    Result<void> loaded;
    run([&](SmHandle h) -> awaitable<void> { loaded = co_await load_wals(h, full_sm_parts().load_steps(h)); });
    ASSERT_TRUE(loaded) << loaded.error().text;
    ASSERT_TRUE(node.h.wal_files->get(7));
    node.h.wal_files->get(7)->least_completed_subterm.store(1);
  }

  void SetUp() override {
    test::run_async([&]() -> awaitable<void> { co_await node.add_peer(8); });
    terms_reached().clear();
    serve_lower_subterms([this](const types::WalDataRequest& r) { return others_changed_other_rows(node.h, r); });
  }
  // How peer 8 answers a node's question about lower sub-terms.
  void serve_lower_subterms(std::function<types::rpc::Outcome<types::WalDataResponse>(const types::WalDataRequest&)> f) {
    SmServices services;
    services.fetch_data = [f = std::move(f)](SmHandle, SharedPeer, types::WalDataRequest request,
                                            uint16_t) -> awaitable<types::rpc::Outcome<types::WalDataResponse>> {
      co_return f(request);
    };
    node.set_services(std::move(services));
  }

  // Runs `body` with a handle whose database commands go to `db` and whose
  // term signals are collected; `with_db` false leaves the database
  // side absent.
  void run(std::function<awaitable<void>(SmHandle)> body, bool with_db = true) {
    signals.clear();
    test::run_async([&]() -> awaitable<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto dbc = make_channel<DbCmd>(10);
      auto elc = make_channel<TermSignal>(100);
      if (with_db) qz::spawn(ex, db_loop(std::move(dbc.receiver)));
      {
        SmHandle h = node.h.clone();
        if (with_db) h.db_cmd_tx = std::move(dbc.sender);
        h.term_tx = std::move(elc.sender);
        co_await body(std::move(h));
      }
      while (auto s = co_await elc.receiver.recv()) {
        // As the term task does: a term-data request taken lets the
        // next one through.
        if (std::holds_alternative<TermSignal::TermData>(s->signal)) (void)take_term_data(node.h);
        signals.push_back(std::move(*s));
      }
    });
  }
  awaitable<void> db_loop(Receiver<DbCmd> rx) {
    while (auto cmd = co_await rx.recv()) co_await db.serve(std::move(*cmd));
  }

  std::vector<uint64_t> term_data_signals() const {
    std::vector<uint64_t> out;
    for (const auto& s : signals)
      if (auto* t = std::get_if<TermSignal::TermData>(&s.signal)) out.push_back(t->term);
    return out;
  }
  std::vector<TermSignal::Checkout> checkouts() const {
    std::vector<TermSignal::Checkout> out;
    for (const auto& s : signals)
      if (auto* c = std::get_if<TermSignal::Checkout>(&s.signal)) out.push_back(*c);
    return out;
  }
  std::optional<PendingTx> pending(uint64_t tx) {
    std::optional<PendingTx> out;
    test::run_async([&]() -> awaitable<void> {
      auto p = co_await node.h.pending_txs->read();
      if (auto it = p->find(PendingTxKey{kOrigin, tx}); it != p->end()) out = it->second;
    });
    return out;
  }
};

// The apply (road/apply.cpp), the order rule the apply and the modify ask
// (road/row_order.cpp) and the status question (do_handle_db,
// road/origin_outcome.cpp), on the same node.
class Apply : public Member {};
class RowOrder : public Member {};
class OriginOutcome : public Member {};

// A change of its own row (key id = tx): changes of different transactions
// touch different rows unless a test says otherwise.
types::DbInputEntity entity(uint64_t tx) {
  auto e = std::get<types::DbInputEntity>(test::input_entity(tx).value);
  e.origin = kOrigin;
  e.table->columns = {types::ColumnRef{.attnum = 1, .oid = 20, .name = "id", .pk = true}};
  e.new_data = {{1, types::VarType::make_int(static_cast<int64_t>(tx))}};
  return e;
}

types::ClusterInput modify_request(types::EntityKey key, uint64_t tx) {
  reach(key.term, key.subterm);
  types::ClusterInput in;
  in.entity = entity(tx);
  in.orig = kOrigin;
  in.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin};
  types::CheckinReply checkin;
  checkin.key = key;
  in.checkin = checkin;
  return in;
}

// ------------------------------------------------------------------ modify

TEST_F(Member, ModifyRefusesIncompleteRequests) {
  struct Case {
    std::string text;
    std::function<void(types::ClusterInput&)> spoil;
  };
  const std::vector<Case> cases{
      {"invalid request - no api version", [](auto& in) { in.base.reset(); }},
      {"no peer in request", [](auto& in) { in.base->peer.reset(); }},
      {"no origin peer in request", [](auto& in) { in.orig.reset(); }},
      {"no data in request", [](auto& in) { in.entity.reset(); }},
      {"invalid request - no key", [](auto& in) { in.checkin->key.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto in = modify_request({4, 1, 1}, 100);
    c.spoil(in);
    types::rpc::Outcome<types::ClusterReply> r;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, in); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::invalid_argument);
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_TRUE(db.names.empty());
  EXPECT_FALSE(node.h.wal_files->get(4));
}

TEST_F(Member, ModifyLogsRegistersAndOpensTheTransaction) {
  test::run_async([&]() -> awaitable<void> {
    auto cfg = co_await node.h.cfg->write();
    cfg->def_sql_timeout_sec = 4;
  });
  db.answer = DbResult{(uint64_t{1} << 32) + 5};
  types::rpc::Outcome<types::ClusterReply> r;
  auto first = modify_request({4, 2, 1}, 200);
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, first); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->result, 5);
  EXPECT_FALSE(r->key);
  EXPECT_EQ(db.names, std::vector<std::string>{"Transactional_Modify"});
  auto f = node.h.wal_files->get(4);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->entry(2, 1));
  EXPECT_EQ(f->entry(2, 1)->state.load(), SubtermState::WalSaved);
  EXPECT_EQ(term_data_signals(), std::vector<uint64_t>{4});
  EXPECT_EQ(node.h.max_term->load(), 4u);

  // Registered without a party, the default budget and rule.
  auto p = pending(200);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, (types::EntityKey{4, 2, 1}));
  EXPECT_TRUE(p->party.empty());
  EXPECT_EQ(p->timeout_sec, 4u);
  EXPECT_EQ(p->commit, types::ClusterCommit{});

  // A second change of the transaction leaves the entry as it was but is
  // logged and executed all the same.
  auto second = modify_request({4, 2, 2}, 200);
  second.cfg = types::CfgTabl{};
  second.cfg->timeout_sec = 7;
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, second); });
  ASSERT_TRUE(r);
  EXPECT_EQ(pending(200)->started, p->started);
  EXPECT_EQ(pending(200)->timeout_sec, 4u);
  EXPECT_TRUE(f->entry(2, 2));
  EXPECT_EQ(db.names.size(), 2u);
}

// A node back from a stop may lack committed changes of the rows a
// change builds on, and so may the change's origin: both would take the
// change from the old values and differ from the other nodes for good.
// Until a catch-up after its start has run, a member takes no change.
TEST_F(Member, ARestartedMemberTakesNoChangeUntilItHasCaughtUp) {
  node.h.caught_up->store(false);
  types::rpc::Outcome<types::ClusterReply> r;
  const auto in = modify_request({4, 2, 1}, 210);
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, in); });
  ASSERT_FALSE(r) << "a member still catching up took the change";
  EXPECT_EQ(r.error().code, code::unavailable);
  EXPECT_NE(r.error().text.find("catching up"), std::string::npos) << r.error().text;
  EXPECT_TRUE(db.names.empty()) << "the database was asked";
  EXPECT_FALSE(node.h.wal_files->get(4)) << "the change was logged";
  EXPECT_FALSE(pending(210));

  run([&](SmHandle h) -> awaitable<void> { co_await upgrade_data(h, TermVersions{}); });
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, in); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(db.names, std::vector<std::string>{"Transactional_Modify"});
}

TEST_F(Member, ModifyBudgetAndPartyPeers) {
  test::run_async([&]() -> awaitable<void> { co_await node.add_peer(2); });
  struct Case {
    uint64_t tx;
    uint32_t timeout_sec;
    bool aggregate;
    std::optional<types::ClusterCommit> rule;
    uint32_t want_budget;
    bool want_party_peers;
  };
  const std::vector<Case> cases{
      {301, 7, true, std::nullopt, 7, false},
      {302, 7, false, std::nullopt, 7, false},
      {303, 0, false, types::ClusterCommit::nodes(2), 1, true},  // def_sql_timeout_sec 1
  };
  uint32_t subterm = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tx);
    auto in = modify_request({4, ++subterm, 1}, c.tx);
    in.cfg = types::CfgTabl{};
    in.cfg->timeout_sec = c.timeout_sec;
    in.cfg->aggregate_timeout = c.aggregate;
    in.cfg->cluster_commit = c.rule;
    in.checkin->parent = {test::node_id(2), test::node_id(9)};  // node 9 is unknown here
    run([&](SmHandle h) -> awaitable<void> { (void)co_await do_handle_modify(h, in); });
    ASSERT_TRUE(pending(c.tx));
    EXPECT_EQ(pending(c.tx)->timeout_sec, c.want_budget);
    if (c.rule) {
      EXPECT_EQ(pending(c.tx)->commit, *c.rule);
    }
    auto e = node.h.wal_files->get(4)->entry(subterm, 1);
    ASSERT_TRUE(e);
    auto pp = party_peers_of(e->origin);
    ASSERT_EQ(static_cast<bool>(pp), c.want_party_peers);
    if (pp) {
      size_t parents = 0;
      test::run_async([&]() -> awaitable<void> { parents = (co_await pp->read())->parent.size(); });
      EXPECT_EQ(parents, 1u);
    }
  }
}

TEST_F(Member, ATransactionKeepsTheStricterRuleOfItsChanges) {
  // Four peers: Half needs 2 answers, All 4, Nodes(v) v - 1, Ignore none.
  test::run_async([&]() -> awaitable<void> {
    for (uint64_t n : {1, 2, 4, 6}) co_await node.add_peer(n);
  });
  using types::ClusterCommit;
  const ClusterCommit half{types::ClusterCommitHalf{0}}, all{types::ClusterCommitAll{0}},
      ignore{types::ClusterCommitNone{0}};
  struct Case {
    std::string name;
    ClusterCommit first, second, want;
  };
  const std::vector<Case> cases{
      {"half, then all", half, all, all},
      {"all, then half", all, half, all},
      {"nodes(2), then half", ClusterCommit::nodes(2), half, half},
      {"half, then nodes(4)", half, ClusterCommit::nodes(4), ClusterCommit::nodes(4)},
      {"half, then ignore", half, ignore, half},
  };
  uint64_t tx = 800;
  node.open_term(4)->least_completed_subterm.store(800);  // this node holds the term up to 800
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++tx;
    uint32_t version = 0;
    for (const auto& rule : {c.first, c.second}) {
      auto in = modify_request({4, static_cast<uint32_t>(tx), ++version}, tx);
      in.cfg = types::CfgTabl{};
      in.cfg->cluster_commit = rule;
      types::rpc::Outcome<types::ClusterReply> r;
      run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, in); });
      ASSERT_TRUE(r) << r.error().text;
    }
    ASSERT_TRUE(pending(tx));
    EXPECT_EQ(pending(tx)->commit, c.want);
    EXPECT_EQ(pending(tx)->last, (types::EntityKey{4, static_cast<uint32_t>(tx), 2}));
  }
}

TEST_F(Member, ModifyDatabaseFailures) {
  struct Case {
    std::string name;
    bool with_db;
    std::optional<DbResult> answer;
    std::string text;
  };
  const std::vector<Case> cases{
      {"error", true, DbResult{std::unexpected(Error{"DB error: boom"})}, "DB error: boom"},
      {"dropped", true, std::nullopt, "no db"},
      {"absent", false, std::nullopt, "channel closed"},
  };
  uint32_t subterm = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.answer = c.answer;
    types::rpc::Outcome<types::ClusterReply> r;
    ++subterm;
    auto in = modify_request({4, subterm, 1}, 400 + subterm);
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, in); }, c.with_db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::aborted);
    EXPECT_EQ(r.error().text, c.text);
  }
}

// KEY-1 in depth: a member refuses for good a change whose row it holds a
// change of with a higher key (the leader that keyed it lacked that one):
// committed, it would lie on top of it with the lower key. A lower key, a
// change of another row, or one its origin rolled back stops nothing.
TEST_F(Member, AChangeKeyedBelowAHeldChangeOfItsRowIsRefused) {
  // The table: keyed by id, or without a key (each change then stands for
  // the whole table); the actions of the held change and of the incoming one.
  enum class Table { keyed, loose_inserts, loose_insert_below_truncate };
  struct Case {
    std::string name;
    uint64_t later;  // the held change's term: the change's own (0) or the next (1)
    uint32_t subterm;
    uint64_t row;
    SubtermState state;
    bool refused;
    Table table = Table::keyed;
  };
  const std::vector<Case> cases{
      {"a higher sub-term of the row", 0, 6, 20, SubtermState::PartyCommited, true},
      {"the next term's change of the row", 1, 1, 20, SubtermState::ClusterCommited, true},
      {"a higher sub-term of another row", 0, 6, 21, SubtermState::PartyCommited, false},
      {"a higher sub-term of the row, rolled back by its origin", 0, 6, 20, SubtermState::Rollback, false},
      {"a lower sub-term of the row", 0, 4, 20, SubtermState::PartyCommited, false},
      // Inserts into a table without a key commute: their order shows nowhere.
      {"a higher insert into the keyless table", 0, 6, 20, SubtermState::PartyCommited, false, Table::loose_inserts},
      {"a higher truncate of the keyless table", 0, 6, 20, SubtermState::PartyCommited, true,
       Table::loose_insert_below_truncate},
  };
  auto loose = [](types::DbInputEntity e, types::Action action) {
    e.table->columns = {types::ColumnRef{.attnum = 1, .oid = 20, .name = "id", .pk = false}};
    e.action = action;
    return e;
  };
  db.answer = DbResult{1};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const uint64_t base = 300 + 10 * i;
    auto f = node.open_term(base);
    f->least_completed_subterm.store(4);
    auto held_file = c.later ? node.open_term(base + 1) : f;
    auto held = entity(c.row);
    if (c.table == Table::loose_inserts) held = loose(held, types::Action::Insert);
    if (c.table == Table::loose_insert_below_truncate) held = loose(held, types::Action::Truncate);
    held.origin = test::node_id(8);
    ASSERT_TRUE(insert_with_state(*held_file, {.entity = {held}, .subterm = c.subterm, .version = 1, .state = c.state}));
    types::rpc::Outcome<types::ClusterReply> r;
    auto in = modify_request({base, 5, 2}, 500 + i);
    in.entity->new_data = entity(20).new_data;  // row 20
    if (c.table != Table::keyed) in.entity = loose(*in.entity, types::Action::Insert);
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, in); });
    if (!c.refused) {
      EXPECT_TRUE(r) << r.error().text;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::failed_precondition);
    EXPECT_EQ(r.error().text, fmt::format("change {}.5.2 comes after the change {}.{} of its row held here, which has "
                                          "a higher key",
                                          base, base + c.later, c.subterm));
  }
}

// A change the log refuses (here: its key is held already) is not left
// open in the database, which ran it meanwhile.
TEST_F(Member, ModifyTheLogRefusesRollsTheDatabaseBack) {
  struct Case {
    std::string name;
    DbResult answer;
    std::vector<std::string> want_names;
  };
  const std::vector<Case> cases{
      {"executed", DbResult{1}, {"Transactional_Modify", "Transaction_Complete_Rollback"}},
      {"failed there too", DbResult{std::unexpected(Error{"DB error: boom"})}, {"Transactional_Modify"}},
  };
  uint32_t subterm = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++subterm;
    db.answer = DbResult{1};
    auto in = modify_request({4, subterm, 1}, 500 + subterm);
    types::rpc::Outcome<types::ClusterReply> r;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, in); });
    ASSERT_TRUE(r) << r.error().text;
    db.names.clear();
    db.answer = c.answer;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, in); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::aborted);
    EXPECT_NE(r.error().text.find("already exists"), std::string::npos) << r.error().text;
    EXPECT_EQ(db.names, c.want_names);
  }
}

// MEMBER-1. A modify whose call outlived the origin's deadline can reach the member
// after the transaction's rollback: it must neither open a transaction nor
// register one that nothing would finish.
TEST_F(Member, ALateModifyAfterTheRollbackIsRefused) {
  auto rollback = [&](types::EntityKey key, uint64_t tx) {
    types::ClusterComplete req{.txid = tx,
                               .commit = 2,
                               .key = key,
                               .orig = kOrigin,
                               .prev = std::nullopt,
                               .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
    types::rpc::Outcome<types::CommonReply> r;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_complete(h, req); });
    ASSERT_TRUE(r) << r.error().text;
  };
  struct Case {
    std::string name;
    bool first_change_arrived;  // the rollback finds the transaction's first change here
    bool released;              // the finished sub-term left the registry before the late modify
  };
  uint32_t subterm = 40;
  for (const Case& c : {Case{"nothing arrived before the rollback", false, false},
                        Case{"one change arrived", true, false},
                        Case{"rolled back and released from memory", true, true}}) {
    SCOPED_TRACE(c.name);
    // A released sub-term lies at or below its file's completed mark: the
    // first of a term of its own.
    const uint64_t term = c.released ? 6 : 5;
    const uint32_t st = c.released ? 1 : ++subterm;
    const uint64_t tx = 900 + st + 100 * c.released;
    uint32_t version = 1;
    types::rpc::Outcome<types::ClusterReply> r;
    if (c.first_change_arrived) {
      auto first = modify_request({term, st, version++}, tx);
      run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, first); });
      ASSERT_TRUE(r) << r.error().text;
    }
    rollback({term, st, 1}, tx);
    EXPECT_TRUE(unconfirmed_rollbacks(node.h).contains({term, st})) << "its origin may have gone on without it";
    if (c.released) {
      auto file = node.h.wal_files->get(term);
      ASSERT_TRUE(file);
      EXPECT_EQ(release_finished(*file, std::chrono::steady_clock::now()), 1u);
      EXPECT_FALSE(file->cached_versions(st).has_value());
    }
    db.names.clear();
    auto late = modify_request({term, st, version}, tx);
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, late); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::aborted);
    EXPECT_EQ(r.error().text, fmt::format("Transaction {}.{}.{} is rolled back already", term, st, version));
    EXPECT_TRUE(db.names.empty());
    EXPECT_FALSE(pending(tx).has_value());
  }
}

// MEMBER-1. A modify whose database step ran while its transaction's Rollback came
// (its statement waited for a row lock, or the process was stopped) ends
// what it opened: the Rollback's own database step found nothing open yet,
// and the transaction stayed open until its idle limit, holding its rows
// and its sub-term's applied mark against the committed data's apply.
TEST_F(Member, AModifyWhoseRollbackCameWhileItRanRollsItsTransactionBack) {
  const types::EntityKey key{5, 70, 1};
  const uint64_t tx = 970;
  types::rpc::Outcome<types::ClusterReply> r;
  types::rpc::Outcome<types::CommonReply> rolled;
  run([&](SmHandle h) -> awaitable<void> {
    db.before_modify_answer = [&, h]() -> awaitable<void> {
      types::ClusterComplete req{.txid = tx,
                                 .commit = 2,
                                 .key = key,
                                 .orig = kOrigin,
                                 .prev = std::nullopt,
                                 .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
      rolled = co_await do_handle_complete(h, req);
    };
    r = co_await do_handle_modify(h, modify_request(key, tx));
  });
  ASSERT_TRUE(rolled) << rolled.error().text;
  ASSERT_FALSE(r) << "the modify answered success over its transaction's rollback";
  EXPECT_EQ(r.error().text, "Transaction 5.70.1 is rolled back already");
  EXPECT_EQ(db.completes, (std::vector<types::CommitAction>{types::CommitAction::Rollback,
                                                            types::CommitAction::Rollback}))
      << "the modify's own database step is rolled back after it";
  EXPECT_FALSE(pending(tx).has_value());
}

// MEMBER-3: past its call's deadline the origin has given up on a modify
// (the call timed out: it drops the member or fails the transaction), and
// its Rollback may never come (a call that reaches a stopped node after its
// deadline is not run). A modify that comes after its deadline is neither
// run nor logged; one whose database step outlasts it (a row lock, a stop)
// rolls back what it opened and keeps its log record for the origin's
// outcome. Either left a transaction open that only the idle limit ended,
// holding its rows and the sub-term's applied mark against the committed
// data's apply. One in time runs, and its database side is told the
// deadline, from which the open transaction's idle time counts (MEMBER-2).
TEST_F(Member, AModifyPastItsCallsDeadlineLeavesNothingOpen) {
  using namespace std::chrono_literals;
  using SystemClock = std::chrono::system_clock;
  struct Case {
    std::string name;
    std::chrono::milliseconds deadline_in;  // from the call
    bool step_outlasts_it;                  // the database answers only after the deadline
    std::vector<std::string> want_names;
    std::string want_error;  // empty: success
    bool logged;
  };
  const std::vector<Case> cases{
      {"its deadline passed before it came", -1000ms, false, {}, "came after its call's deadline", false},
      {"its database step outlasted its deadline", 100ms, true,
       {"Transactional_Modify", "Transaction_Complete_Rollback"}, "ran past its call's deadline", true},
      {"in time", 60000ms, false, {"Transactional_Modify"}, "", true},
  };
  uint32_t subterm = 80;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const types::EntityKey key{5, ++subterm, 1};
    const uint64_t tx = 900 + subterm;
    db.names.clear();
    db.answer_by.clear();
    const auto deadline = SystemClock::now() + c.deadline_in;
    if (c.step_outlasts_it)
      db.before_modify_answer = [deadline]() -> awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(deadline - SystemClock::now() + 50ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      };
    types::rpc::Outcome<types::ClusterReply> r;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_modify(h, modify_request(key, tx), deadline); });
    EXPECT_EQ(db.names, c.want_names) << "what its database side was asked";
    auto file = node.h.wal_files->get(key.term);
    EXPECT_EQ(file && file->entry(key.subterm, 1), c.logged);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      ASSERT_EQ(db.answer_by.size(), 1u);
      ASSERT_TRUE(db.answer_by[0].has_value()) << "the database side does not learn the deadline";
      EXPECT_GT(*db.answer_by[0], std::chrono::steady_clock::now() + 50s);
      continue;
    }
    ASSERT_FALSE(r) << "answered success past its deadline";
    EXPECT_EQ(r.error().code, code::aborted);
    EXPECT_NE(r.error().text.find(c.want_error), std::string::npos) << r.error().text;
  }
}

// ---------------------------------------------------------------- complete

TEST_F(Member, CompleteRecordsTheOutcome) {
  const auto err = DbResult{std::unexpected(Error{"DB error: no"})};
  struct Case {
    std::string name;
    int32_t commit;
    std::optional<DbResult> answer;
    int status;  // 0: success
    std::string text;
    SubtermState state_after;
    bool still_pending;
  };
  const std::vector<Case> cases{
      {"prepared", 0, DbResult{1}, 0, "", SubtermState::ClusterSaved, true},
      {"committed", 1, DbResult{1}, 0, "", SubtermState::PartyCommited, false},
      {"rolled back", 2, DbResult{1}, 0, "", SubtermState::Rollback, false},
      {"prepare failed", 0, err, code::internal, "DB error: no", SubtermState::Rollback, false},
      {"commit failed", 1, err, code::internal, "DB error: no", SubtermState::WalSaved, true},
      {"prepare dropped", 0, std::nullopt, code::aborted, "no db", SubtermState::Rollback, false},
      {"commit dropped", 1, std::nullopt, code::aborted, "no db", SubtermState::WalSaved, true},
      {"invalid step", 7, DbResult{1}, code::unknown, "An invalid 'commit' field value: 7", SubtermState::WalSaved,
       true},
  };
  uint64_t term = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++term;
    const types::EntityKey key{term, 6, 1};
    const uint64_t tx = 600 + term;  // a row of its own per case
    auto change = modify_request(key, tx);
    run([&](SmHandle h) -> awaitable<void> { (void)co_await do_handle_modify(h, change); });
    ASSERT_TRUE(pending(tx));
    db.answer = c.answer;
    db.completes.clear();
    types::ClusterComplete req{.txid = tx,
                               .commit = c.commit,
                               .key = key,
                               .orig = kOrigin,
                               .prev = std::nullopt,
                               .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
    types::rpc::Outcome<types::CommonReply> r;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_complete(h, req); });
    if (c.status == 0) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->result, 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.status);
      EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_EQ(db.completes.size(), c.commit == 7 ? 0u : 1u);
    EXPECT_EQ(node.h.wal_files->get(term)->entry(6, 1)->state.load(), c.state_after);
    EXPECT_EQ(pending(tx).has_value(), c.still_pending);
    // Rolled back here: whether the origin went on without this member is
    // asked of the peers before the sub-term counts as settled.
    EXPECT_EQ(unconfirmed_rollbacks(node.h).contains({term, 6}), c.state_after == SubtermState::Rollback);
    // Clear the entry for the next case.
    test::run_async([&]() -> awaitable<void> { (co_await node.h.pending_txs->write())->clear(); });
  }
}

// A COMMIT of a sub-term committed here already (the origin's retry after a
// lost answer, or this node committed after asking the origin) is done
// without the database, which no longer knows the prepared name.
TEST_F(Member, RepeatedCommitIsDone) {
  const types::EntityKey key{30, 6, 1};
  auto change = modify_request(key, 610);
  run([&](SmHandle h) -> awaitable<void> { (void)co_await do_handle_modify(h, change); });
  types::ClusterComplete req{.txid = 610,
                             .commit = 0,
                             .key = key,
                             .orig = kOrigin,
                             .prev = std::nullopt,
                             .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
  types::rpc::Outcome<types::CommonReply> r;
  for (const int32_t step : {0, 1}) {
    req.commit = step;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_complete(h, req); });
    ASSERT_TRUE(r) << r.error().text;
  }
  db.answer = DbResult{std::unexpected(Error{"DB error: prepared transaction with identifier \"30_6_1\" does not exist"})};
  db.completes.clear();
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_complete(h, req); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->result, 1u);
  EXPECT_TRUE(db.completes.empty());
  EXPECT_EQ(node.h.wal_files->get(30)->entry(6, 1)->state.load(), SubtermState::PartyCommited);

  // A rolled-back sub-term is no commit: the database decides the answer.
  const types::EntityKey other{31, 6, 1};
  auto second = modify_request(other, 611);
  db.answer = DbResult{1};
  run([&](SmHandle h) -> awaitable<void> { (void)co_await do_handle_modify(h, second); });
  req.txid = 611;
  req.key = other;
  req.commit = 2;
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_complete(h, req); });
  ASSERT_TRUE(r) << r.error().text;
  db.answer = DbResult{std::unexpected(Error{"DB error: no"})};
  req.commit = 1;
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_complete(h, req); });
  EXPECT_FALSE(r);
}

TEST_F(Member, CompleteChecksAndAMissingFile) {
  const types::ClusterComplete good{.txid = 700,
                                    .commit = 0,
                                    .key = types::EntityKey{20, 1, 1},
                                    .orig = kOrigin,
                                    .prev = std::nullopt,
                                    .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
  struct Case {
    std::string text;
    std::function<void(types::ClusterComplete&)> spoil;
  };
  const std::vector<Case> cases{
      {"invalid commit request",
       [](auto& r) {
         r.base.reset();
         r.key.reset();
       }},
      {"no peer in request", [](auto& r) { r.base->peer.reset(); }},
      {"no key in request, do checkin first", [](auto& r) { r.key.reset(); }},
      {"no origin peer in request", [](auto& r) { r.orig.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto req = good;
    c.spoil(req);
    types::rpc::Outcome<types::CommonReply> r;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_complete(h, req); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::invalid_argument);
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_TRUE(db.names.empty());

  // A prepare whose change cannot be logged here is not prepared: the open
  // transaction is rolled back instead.
  types::rpc::Outcome<types::CommonReply> r;
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_complete(h, good); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::aborted);
  EXPECT_EQ(r.error().text, "WAL-file not found or not loaded, key: 20.1.1 do_handle_complete_ClusterCommited");
  EXPECT_EQ(db.completes, std::vector<types::CommitAction>{types::CommitAction::Rollback});
}

// ------------------------------------------------------------------- apply

types::WalData item(uint32_t subterm, int32_t code, std::vector<uint64_t> txs) {
  types::WalData d;
  d.subterm = subterm;
  d.state = code;
  for (auto tx : txs) d.data.push_back(entity(tx));
  return d;
}

ApplyNotice applied(uint64_t term, uint32_t subterm, uint32_t version, uint64_t tx) {
  types::ClusterInput in;
  in.entity = entity(tx);
  in.orig = kOrigin;
  types::CheckinReply checkin;
  checkin.key = types::EntityKey{term, subterm, version};
  in.checkin = checkin;
  return ApplyNotice{ApplyNotice::Applied{std::move(in)}};
}

types::WalDataResponse apply_request(uint64_t term, std::vector<types::WalData> data) {
  for (const auto& d : data) reach(term, d.subterm);
  return types::WalDataResponse{
      .term = term, .data = std::move(data), .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
}

TEST_F(Apply, ApplyLogsCommittedRecordsOnly) {
  // Sub-term 2 commits; sub-term 3 commits too (term 4), or fails and is
  // not reported (term 5), or commits and a later record fails (term 6).
  // The database side reports a record only once it is committed.
  for (const uint64_t term : {4, 5, 6}) {
    const bool commit_last = term == 4;
    const bool third_reported = term != 5;
    SCOPED_TRACE(term);
    auto f = node.open_term(term);
    node.put_rows(*f, 1, 1, SubtermState::PartyCommited);  // held: left out
    node.put_rows(*f, 2, 1, SubtermState::WalSaved);       // earlier state: goes on, its record is updated
    db.notices = {applied(term, 2, 1, 201)};
    if (third_reported) {
      db.notices.push_back(applied(term, 3, 1, 301));
      db.notices.push_back(applied(term, 3, 2, 302));
    }
    db.applied_subterms.clear();
    bool third_logged_early = true;
    db.before_answer = [&]() -> awaitable<void> {
      // Sub-term 2 is logged once sub-term 3's first report shows it was
      // committed; sub-term 3 is not logged before the final answer.
      for (int i = 0; third_reported && i < 2000 && f->entry(2, 1)->state.load() != SubtermState::ClusterCommited; ++i)
        co_await qz::test::sleep_for(std::chrono::milliseconds(1));
      third_logged_early = f->entry(3, 1) != nullptr;
    };
    db.answer = commit_last ? DbResult{3} : DbResult{std::unexpected(Error{"DB error: late"})};
    types::rpc::Outcome<types::CommonReply> r;
    auto req = apply_request(term, {item(1, 1, {101}), item(2, 1, {201}), item(3, 1, {301, 302}), item(5, 2, {501})});
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, req); });
    EXPECT_EQ(db.applied_subterms, (std::vector<uint32_t>{2, 3}));
    EXPECT_FALSE(third_logged_early);
    EXPECT_EQ(f->entry(2, 1)->state.load(), SubtermState::ClusterCommited);
    EXPECT_TRUE(node.log.contains(fmt::format("attempt to apply existing data: {}.1", term)));
    EXPECT_EQ(term_data_signals(), std::vector<uint64_t>{term});
    ASSERT_FALSE(f->versions_of(5).empty());
    EXPECT_EQ(f->versions_of(5).begin()->second->state.load(), SubtermState::Rollback);
    std::vector<uint32_t> asked;
    for (const auto& c : checkouts()) {
      EXPECT_EQ(c.target, kOrigin);
      asked.push_back(c.input.subterm);
    }
    std::sort(asked.begin(), asked.end());

    if (!commit_last) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, code::internal);
      EXPECT_EQ(r.error().text, "DB error: late");
      EXPECT_EQ(f->entry(3, 1) != nullptr, third_reported);
      EXPECT_EQ(asked, third_reported ? (std::vector<uint32_t>{2, 3, 5}) : (std::vector<uint32_t>{2, 5}));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->result, 3u);
    ASSERT_TRUE(f->entry(3, 2));
    EXPECT_EQ(f->entry(3, 2)->state.load(), SubtermState::ClusterCommited);
    ASSERT_TRUE(f->entry(3, 2)->entity);  // the row change itself, servable to others
    EXPECT_EQ(f->entry(3, 2)->entity->tx, 302u);
    EXPECT_EQ(asked, (std::vector<uint32_t>{2, 3, 5}));

    // Everything is held now: the same data again sends nothing.
    db.names.clear();
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, req); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, 0u);
    EXPECT_TRUE(db.names.empty());
  }
}

// The process dies (or one write fails, as on a full disk) while an
// applied record of two changes (one transfer: two rows) is being logged,
// at each write of the log in turn. The log as it was left never holds one
// change of the record as committed without the other: it would count
// finished here and be served to peers as the whole transaction (half the
// transfer applied there). A record left in part is taken again by the
// next apply of the same data (the catch-up), which logs it whole and
// committed.
TEST_F(Apply, AnAppliedRecordIsNeverLoggedCommittedInPart) {
  db.report_commits = true;
  for (int n = 0;; ++n) {
    const bool crash = n % 2 == 0;
    const int stop_at = n / 2;
    SCOPED_TRACE(fmt::format("{} at write {}", crash ? "crash" : "one failed write", stop_at));
    const uint64_t term = 30 + n;
    auto plan = std::make_shared<test::FaultPlan>();
    plan->crash = crash;
    const FileOpener posix = node.h.store->env.open;
    node.h.store->env.open = test::failing_opener(plan);
    auto f = node.open_term(term);
    node.h.store->env.open = posix;
    ASSERT_TRUE(f);
    {
      std::lock_guard lk(plan->mu);
      plan->armed = true;
      plan->stop_at = stop_at;
    }
    const auto req = apply_request(term, {item(3, 1, {301, 302})});
    types::rpc::Outcome<types::CommonReply> r;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, req); });
    if (!plan->stopped) {
      // Past the last write: the record is logged whole and committed.
      for (uint32_t v : {1u, 2u}) EXPECT_EQ(f->entry(3, v)->state.load(), SubtermState::ClusterCommited) << v;
      if (crash) continue;
      break;
    }

    // The log as the crash left it.
    auto g = load_wal_file(node.h.store->env, f->path());
    ASSERT_TRUE(g) << g.error().text;
    f.reset();
    std::map<uint32_t, uint8_t> logged;
    for (const auto& page : (*g)->pages())
      for (const auto& it : page.items)
        if (it.subterm == 3) logged[it.version] = it.state;
    const bool committed = std::any_of(logged.begin(), logged.end(), [](const auto& v) {
      return v.second >= SubtermState::PartyCommited && v.second < SubtermState::Rollback;
    });
    if (committed) {
      EXPECT_EQ(logged.size(), 2u) << "one change of the record logged committed without the other";
    }

    // The catch-up brings the same data again.
    node.h.wal_files->put(*g);
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, req); });
    ASSERT_TRUE(r) << r.error().text;
    for (uint32_t v : {1u, 2u}) {
      ASSERT_TRUE((*g)->entry(3, v)) << v;
      EXPECT_EQ((*g)->entry(3, v)->state.load(), SubtermState::ClusterCommited) << v;
    }
  }
}

// The live apply from the origin and a catch-up that fetched the same
// sub-term meanwhile: the database gets it once (a second insert into a
// table without a key would add the row twice); the later apply finds it
// held.
awaitable<void> apply_and_count(SmHandle h, types::WalDataResponse request,
                                std::vector<types::rpc::Outcome<types::CommonReply>>& answers, int& done) {
  answers.push_back(co_await do_handle_apply(std::move(h), std::move(request)));
  ++done;
}

TEST_F(Apply, ConcurrentAppliesOfOneSubtermReachTheDatabaseOnce) {
  auto f = node.open_term(9);
  db.report_commits = true;
  db.answer = DbResult{1};
  db.before_answer = []() -> awaitable<void> { co_await qz::test::sleep_for(std::chrono::milliseconds(50)); };
  std::vector<types::rpc::Outcome<types::CommonReply>> answers;
  run([&](SmHandle h) -> awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    int done = 0;
    for (int i = 0; i < 2; ++i) qz::spawn(ex, apply_and_count(h, apply_request(9, {item(7, 1, {701})}), answers, done));
    for (int i = 0; i < 500 && done < 2; ++i) co_await qz::test::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(done, 2);
  });
  EXPECT_EQ(db.applied_subterms, std::vector<uint32_t>{7});
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_TRUE(a) << a.error().text;
  ASSERT_TRUE(f->entry(7, 1));
  EXPECT_EQ(f->entry(7, 1)->state.load(), SubtermState::ClusterCommited);
}

// APPLY-1: one apply whose records do not rise strictly by sub-term (a
// sub-term named twice, or an earlier one after a later) sends nothing to
// the database: a record taken twice would run its rows twice (an insert
// into a table without a key adds the row twice).
TEST_F(Apply, AnApplyNamingASubtermTwiceIsRefusedWhole) {
  InvariantModeScope refuse(InvariantMode::Refuse);
  db.report_commits = true;
  db.answer = DbResult{2};
  struct Case {
    std::string name;
    std::vector<uint32_t> subterms;
  };
  const std::vector<Case> cases{{"twice", {7, 7}}, {"backwards", {8, 7}}};
  uint64_t term = 9;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = node.open_term(++term);
    db.applied_subterms.clear();
    std::vector<types::WalData> data;
    for (uint32_t s : c.subterms) data.push_back(item(s, types::CommitAction::Commit, {s * 100 + 1}));
    const uint64_t before = invariant_break_count("APPLY-1");
    types::rpc::Outcome<types::CommonReply> r;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, apply_request(term, data)); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::internal);
    EXPECT_EQ(r.error().text, fmt::format("Sub-terms of term {} would be applied twice", term));
    EXPECT_TRUE(db.applied_subterms.empty());
    EXPECT_FALSE(f->entry(7, 1));
    EXPECT_EQ(invariant_break_count("APPLY-1"), before + 1);
  }
}

// The state the page index holds for one version of the sub-term.
std::optional<uint8_t> indexed_state(const WalFile& f, uint32_t subterm, uint32_t version = 1) {
  for (const auto& page : f.pages())
    for (const auto& it : page.items)
      if (it.subterm == subterm && it.version == version) return it.state;
  return std::nullopt;
}

TEST_F(Apply, ApplyTakesCommittedDataOfARolledBackSubterm) {
  // A member dropped from its party rolled its sub-term back; the origin
  // committed it with the rest of the party and now sends the data. The
  // completed mark rose over the rolled-back sub-terms.
  const int32_t commit = types::CommitAction::Commit, rollback = types::CommitAction::Rollback,
                prepare = types::CommitAction::Prepare;
  struct Case {
    std::string name;
    uint32_t subterm;
    std::optional<SubtermState> held;  // none: not in the log
    int32_t code;                      // the arriving item's state
    bool to_db;
    std::optional<SubtermState> after;
  };
  const std::vector<Case> cases{
      {"rolled back, only in the page index", 1, SubtermState::Rollback, commit, true, SubtermState::ClusterCommited},
      {"rolled back, a rollback arrives", 2, SubtermState::Rollback, rollback, false, SubtermState::Rollback},
      {"rolled back, open at the sender", 3, SubtermState::Rollback, prepare, false, SubtermState::Rollback},
      {"collision", 4, SubtermState::Collision, commit, true, SubtermState::ClusterCommited},
      {"committed here", 5, SubtermState::PartyCommited, commit, false, SubtermState::PartyCommited},
      {"below the mark, not logged", 6, std::nullopt, commit, false, std::nullopt},
      {"rolled back above the mark", 8, SubtermState::Rollback, commit, true, SubtermState::ClusterCommited},
      // The cleanup rollback of a member that held nothing of it: a
      // rollback record (version 0) below the versions the data brings.
      {"rollback record only", 10, SubtermState::Rollback, commit, true, SubtermState::ClusterCommited},
      // Prepared here and waiting for its outcome: committed data says the
      // origin decided to commit; the prepared transaction is committed by
      // its own resolution, the rows are not applied beside it.
      {"prepared here", 9, SubtermState::ClusterSaved, commit, false, SubtermState::ClusterSaved},
  };
  auto f = node.open_term(4);
  std::vector<types::WalData> data;
  std::vector<uint32_t> want_db;
  constexpr uint32_t kRecordOnly = 10;
  for (const auto& c : cases) {
    if (c.subterm == kRecordOnly) {
      InsertArgs record;
      record.entity.value = c.subterm;
      record.state = SubtermState::Rollback;
      ASSERT_TRUE(insert_with_state(*f, std::move(record)));
    } else if (c.held) {
      // The modify it took before it was dropped.
      ASSERT_TRUE(insert_with_state(*f, InsertArgs{.entity = {entity(100 * c.subterm + 1)},
                                                   .subterm = c.subterm,
                                                   .version = 1,
                                                   .state = SubtermState::WalSaved}));
      if (*c.held != SubtermState::WalSaved) {
        ASSERT_TRUE(set_subterm_state(*f, c.subterm, *c.held));
      }
    }
    // The origin's change set: two changes, of which the member saw the first.
    data.push_back(item(c.subterm, c.code, {100 * c.subterm + 1, 100 * c.subterm + 2}));
    if (c.to_db) want_db.push_back(c.subterm);
  }
  f->least_completed_subterm.store(6);
  ASSERT_FALSE(f->cached_versions(1)) << "released from the registry: only the page index holds it";

  db.report_commits = true;
  db.answer = DbResult{6};
  types::rpc::Outcome<types::CommonReply> r;
  const auto req = apply_request(4, data);
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, req); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->result, 6u);
  EXPECT_EQ(db.applied_subterms, want_db);
  std::vector<uint32_t> asked;
  for (const auto& c : checkouts()) asked.push_back(c.input.subterm);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, want_db);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node.log.contains(fmt::format("attempt to apply existing data: 4.{}", c.subterm)), !c.to_db);
    const auto want = c.after ? std::optional<uint8_t>(*c.after) : std::nullopt;
    EXPECT_EQ(indexed_state(*f, c.subterm), want);
    if (c.to_db) {
      EXPECT_EQ(indexed_state(*f, c.subterm, 2), want) << "the change it never saw is logged too";
    }
  }

  // Held everywhere now: the same data again reaches no database.
  db.names.clear();
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, req); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->result, 0u);
  EXPECT_TRUE(db.names.empty());
}

// Rows that come back to an earlier value (an amount moved out of an
// account and back). This node holds term 7 up to sub-term 347. Record 348
// moves account 20 from 1077 to 1054, record 349 moves it back to 1077;
// neither has reached this node. Record 350 changes account 20 from 1077:
// its old values match here, but taken now it would go before 348 and 349,
// which could then never match again. It waits for them, whatever the
// values say; so does a modify of account 20; once the catch-up brings them
// in key order every one goes through.
types::DbInputEntity account_change(uint64_t tx, int64_t id, int64_t from, int64_t to) {
  auto e = entity(tx);
  e.action = types::Action::Update;
  e.table = types::TableRef{.oid = 16400, .db = "postgres", .schema = "public", .table = "acc",
                            .columns = {types::ColumnRef{.attnum = 1, .oid = 23, .name = "id", .pk = true},
                                        types::ColumnRef{.attnum = 2, .oid = 20, .name = "bal", .pk = false}}};
  e.old_data = {{1, types::VarType::make_int(id)}, {2, types::VarType::make_int(from)}};
  e.new_data = {{1, types::VarType::make_int(id)}, {2, types::VarType::make_int(to)}};
  return e;
}

types::WalData committed_record(uint32_t subterm, std::vector<types::DbInputEntity> changes) {
  types::WalData d;
  d.subterm = subterm;
  d.state = types::CommitAction::Commit;
  d.data = std::move(changes);
  return d;
}

TEST_F(RowOrder, AChangeWaitsForEveryEarlierChangeOfItsRowsWhateverTheValues) {
  auto f = node.open_term(7);
  f->least_completed_subterm.store(347);
  const auto r348 = committed_record(348, {account_change(2333, 20, 1077, 1054), account_change(2333, 6, 1167, 1190)});
  const auto r349 = committed_record(349, {account_change(2364, 20, 1054, 1077), account_change(2364, 7, 500, 477)});
  // The peers hold 348 and 349 committed (the cluster moved on while this
  // node was paused).
  serve_lower_subterms([r348, r349](const types::WalDataRequest& r) -> types::rpc::Outcome<types::WalDataResponse> {
    types::WalDataResponse answer{.term = r.term, .data = {}, .base = std::nullopt};
    for (const auto& want : r.data)
      for (const auto& held : {r348, r349})
        if (want.subterm == held.subterm) answer.data.push_back(held);
    return answer;
  });
  const auto r350 = committed_record(350, {account_change(2366, 20, 1077, 1100), account_change(2366, 9, 1176, 1153)});
  types::rpc::Outcome<types::CommonReply> r;
  db.report_commits = true;
  db.answer = DbResult{2};

  // ---- 350 arrives first: its values match here, yet it reaches no database.
  const auto first = apply_request(7, {r350});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, first); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::failed_precondition);
  EXPECT_EQ(r.error().text, "Behind: 7.350 waits for the earlier change 7.348 of the same rows, lacking here");
  EXPECT_TRUE(db.applied_subterms.empty());
  EXPECT_FALSE(f->entry(350, 1));

  // ---- So does a modify of account 20 made after them.
  types::rpc::Outcome<types::ClusterReply> m;
  auto same_row = modify_request(types::EntityKey{7, 351, 1}, 2400);
  same_row.entity = account_change(2400, 20, 1077, 1080);
  run([&](SmHandle h) -> awaitable<void> { m = co_await do_handle_modify(h, same_row); });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, code::aborted);
  EXPECT_EQ(m.error().text,
            "Conflict with a concurrent change of the same row: this node lacks the earlier change 7.348 of the row");
  EXPECT_TRUE(db.names.empty());

  // ---- The catch-up brings the three in key order: every one goes through,
  // and the modify then does too.
  db.answer = DbResult{6};
  const auto in_order = apply_request(7, {r348, r349, r350});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, in_order); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(db.applied_subterms, (std::vector<uint32_t>{348, 349, 350}));
  db.answer = DbResult{1};
  run([&](SmHandle h) -> awaitable<void> { m = co_await do_handle_modify(h, same_row); });
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->result, 1);
}

// This node was dropped from the party of 7.1 (account 20 from 1077 to
// 1054) and rolled its part back, while the rest of the party committed
// it; then its process stopped. After the start its log holds 7.1 only
// rolled back, at its completed mark: a rollback not known to be the
// origin's decides nothing, so 7.2 (account 20 back from 1054 to 1077)
// waits for 7.1 as it would have before the stop, though its values
// would match here.
TEST_F(Apply, ARestartedMemberTakesItsLoggedRollbackForUnconfirmed) {
  auto dropped = account_change(2333, 20, 1077, 1054);
  dropped.origin = test::node_id(5);  // another node's transaction (this node is 3)
  start_with_rolled_back_7_1(dropped);
  if (HasFatalFailure()) return;

  const auto r1 = committed_record(1, {account_change(2333, 20, 1077, 1054), account_change(2333, 6, 1167, 1190)});
  serve_lower_subterms([r1](const types::WalDataRequest& r) -> types::rpc::Outcome<types::WalDataResponse> {
    types::WalDataResponse answer{.term = r.term, .data = {}, .base = std::nullopt};
    for (const auto& want : r.data)
      if (want.subterm == r1.subterm) answer.data.push_back(r1);
    return answer;
  });
  db.report_commits = true;
  db.answer = DbResult{1};
  types::rpc::Outcome<types::CommonReply> r;
  const auto back = apply_request(7, {committed_record(2, {account_change(2364, 20, 1054, 1077)})});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, back); });
  ASSERT_FALSE(r) << "7.2 went before 7.1";
  EXPECT_EQ(r.error().text, "Behind: 7.2 waits for the earlier change 7.1 of the same rows, lacking here");
  EXPECT_TRUE(db.applied_subterms.empty());
}

// This node was the origin of 7.1 and rolled it back: its own decision,
// which its peers hold from its announcement. After a start its log holds
// 7.1 only rolled back; 7.2 of the same row is not held back for it, also
// while no peer answers (they could only tell what this node decided).
TEST_F(Apply, ARestartedOriginTakesItsOwnLoggedRollbackAsDecided) {
  auto own = account_change(2333, 20, 1077, 1054);
  own.origin = node.h.node_state->snapshot()->id;
  start_with_rolled_back_7_1(own);
  if (HasFatalFailure()) return;

  SmServices services;
  services.fetch_data = [](SmHandle, SharedPeer, types::WalDataRequest,
                           uint16_t) -> awaitable<types::rpc::Outcome<types::WalDataResponse>> {
    co_return types::rpc::status(code::unavailable, "Timeout expired");
  };
  node.set_services(std::move(services));
  test::run_async([&]() -> awaitable<void> { co_await node.add_peer(2); });
  db.report_commits = true;
  db.answer = DbResult{1};
  types::rpc::Outcome<types::CommonReply> r;
  const auto next = apply_request(7, {committed_record(2, {account_change(2364, 20, 1077, 1100)})});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, next); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(db.applied_subterms, (std::vector<uint32_t>{2}));
}

// Once the origin of a transaction that this node's log holds only rolled
// back tells it rolled it back, that is settled for good: a later change of
// its rows does not wait for it when the origin then does not answer and
// the other peers hold it only rolled back, as every member it told does.
// (A restarted node asked about every such rollback for every change of
// their rows, and held the change back whenever the origin was late.)
TEST_F(Apply, AnOriginsRollbackOnceToldIsSettledForGood) {
  auto dropped = account_change(2333, 20, 1077, 1054);
  dropped.origin = test::node_id(5);
  start_with_rolled_back_7_1(dropped);
  if (HasFatalFailure()) return;

  bool origin_answers = true;
  SmServices services;
  services.fetch_data = [&origin_answers, dropped](SmHandle, SharedPeer peer, types::WalDataRequest request,
                                                   uint16_t) -> awaitable<types::rpc::Outcome<types::WalDataResponse>> {
    types::PeerUuid id;
    {
      auto p = co_await peer->read();
      id = p->uuid;
    }
    if (id == test::node_id(5) && !origin_answers)
      co_return types::rpc::status(types::rpc::code::unavailable, "Timeout expired");
    types::WalDataResponse answer{.term = request.term, .data = {}, .base = std::nullopt};
    for (const auto& want : request.data) {
      if (want.subterm != 1) continue;
      types::WalData d = committed_record(1, {dropped});
      d.state = 2;  // rolled back
      answer.data.push_back(std::move(d));
    }
    co_return answer;
  };
  node.set_services(std::move(services));
  test::run_async([&]() -> awaitable<void> {
    co_await node.add_peer(5);
    co_await node.add_peer(2);
  });
  db.report_commits = true;
  db.answer = DbResult{1};
  for (const auto& [subterm, from, to] : {std::tuple{2u, 1077, 1100}, std::tuple{3u, 1100, 1123}}) {
    types::rpc::Outcome<types::CommonReply> r;
    const auto next = apply_request(7, {committed_record(subterm, {account_change(2364 + subterm, 20, from, to)})});
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, next); });
    ASSERT_TRUE(r) << "7." << subterm << ": " << r.error().text;
    origin_answers = false;
  }
  EXPECT_EQ(db.applied_subterms, (std::vector<uint32_t>{2, 3}));
}

// A lower sub-term this node holds nothing of is asked of the peers: it
// holds a change back when it touches one of the change's rows and is
// committed at one of them; open at one that has not learnt how it ended,
// or rolled back at a member dropped from its party, it is asked of the
// others, and only its origin's rollback settles it for good. A peer that
// does not answer may hold it committed: what the others told settles it
// only as far as the two nodes that hold every committed change (its
// origin and a party member) show.
TEST_F(RowOrder, ALowerSubtermThisNodeLacksIsJudgedByItsRowsAsThePeersTell) {
  struct Case {
    std::string name;
    int64_t lower_account;  // the row the lacking sub-term 41 changes
    int32_t served_state;   // the data service's code: 0 open, 1 committed, 2 rolled back
    uint64_t served_by;     // the peer that answers (the origin is node 5)
    bool waits;
    uint64_t committed_at = 0;  // a peer that holds it committed besides
    std::set<uint64_t> silent = {};  // peers whose answer never comes
    bool alone = false;              // the default rule lets an origin commit alone
    // A table's own rule does, the default does not: read from the
    // configuration at the start (1), or met while running (2: sticks, so last).
    int table_alone = 0;
  };
  const std::vector<Case> cases{
      {"another row, open", 31, 0, 2, false},
      {"another row, committed", 31, 1, 2, false},
      {"the same row, committed", 20, 1, 2, true},
      // Under way when this change checked in, the leader would have
      // refused this one: it ended before and the peer has not learnt how,
      // or it never finishes (a check-in its origin never stored).
      {"the same row, open at the peers", 20, 0, 2, false},
      {"the same row, open at a member, committed at the origin", 20, 0, 2, true, 5},
      {"the same row, rolled back at a member", 20, 2, 2, false},
      {"the same row, rolled back by its origin", 20, 2, 5, false},
      // A member dropped from the party rolled back what the rest committed.
      {"the same row, rolled back at a member, committed at the origin", 20, 2, 2, true, 5},
      // The peers that hold it committed do not answer (a pause, or answers
      // late under load): nothing shows it did not commit.
      {"the same row, no peer answers", 20, 1, 2, true, 5, {2, 5}},
      {"the same row, open at a member, the origin does not answer", 20, 0, 2, true, 5, {5}},
      {"another row, the origin does not answer", 31, 1, 2, false, 0, {5}},
      // A committed change is held by its origin and a party member: with
      // one peer silent, one of them answers.
      {"held by none that answer, one silent", 20, 1, 3, false, 0, {5}},
      {"held by none that answer, one silent, a rule of one node", 20, 1, 3, true, 0, {5}, true},
      {"held by none that answer, one silent, a table's rule of one node", 20, 1, 3, true, 0, {5}, false, 1},
      {"held by none that answer, one silent, a table's rule of one node met", 20, 1, 3, true, 0, {5}, false, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const uint64_t term = 40 + i;
    auto f = node.open_term(term);
    f->least_completed_subterm.store(40);
    SmServices services;
    services.fetch_data = [&c](SmHandle, SharedPeer peer, types::WalDataRequest request,
                               uint16_t) -> awaitable<types::rpc::Outcome<types::WalDataResponse>> {
      types::PeerUuid id;
      {
        auto p = co_await peer->read();
        id = p->uuid;
      }
      for (const uint64_t n : c.silent)
        if (id == test::node_id(n)) co_return types::rpc::status(types::rpc::code::unavailable, "Timeout expired");
      types::WalDataResponse answer{.term = request.term, .data = {}, .base = std::nullopt};
      const bool committed_here = c.committed_at != 0 && id == test::node_id(c.committed_at);
      if (id != test::node_id(c.served_by) && !committed_here) co_return answer;
      for (const auto& want : request.data) {
        if (want.subterm != 41) continue;
        types::WalData d = committed_record(41, {account_change(4100, c.lower_account, 10, 11)});
        if (!committed_here) d.state = c.served_state;
        answer.data.push_back(std::move(d));
      }
      co_return answer;
    };
    node.set_services(std::move(services));
    test::run_async([&]() -> awaitable<void> {
      if (i == 0) {
        co_await node.add_peer(2);
        co_await node.add_peer(5);
      }
      const types::ClusterCommit one{types::ClusterCommitNodes{.at_least = 1}};
      {
        auto cfg = co_await node.h.cfg->write();
        cfg->def_cluster_commit = c.alone ? one : types::ClusterCommit{};
        cfg->table_rules.clear();
        if (c.table_alone == 1) cfg->table_rules.push_back(one);
      }
      if (c.table_alone == 2) {
        types::CfgTabl table = types::CfgTabl::with_id(9);
        table.cluster_commit = one;
        co_await cluster_commit_for(node.h, &table);  // a check-in or a party's change of the table
      }
    });
    db.applied_subterms.clear();
    db.report_commits = true;
    db.answer = DbResult{1};
    types::rpc::Outcome<types::CommonReply> r;
    const auto later = committed_record(42, {account_change(4200, 20, 1077, 1100)});
    const auto request = apply_request(term, {later});
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, request); });
    EXPECT_EQ(!r, c.waits) << c.name;
    EXPECT_EQ(db.applied_subterms.empty(), c.waits) << c.name;
  }
}

// The peer's data answer has a size bound: entries past it are left out,
// as sub-terms the peer does not hold are. Peer 8 holds 51 (another
// account) and 52 (account 20) committed, each a large transaction (a bulk
// load of its rows); this node lacks both. Asked about them together, the
// peer serves 51 and leaves 52 out for size. That tells nothing of 52: the
// change of account 20 waits for it.
TEST_F(RowOrder, ASubtermALargeAnswerLeavesOutIsNotTakenForHeldNowhere) {
  test::SmFixture peer{8};
  auto held = peer.open_term(50);
  const std::string bulk(kMaxServedBytes / 2 + 1024, 'x');
  auto large_change = [&bulk](uint64_t tx, int64_t account) {
    auto e = account_change(tx, account, 10, 11);
    e.new_data[3] = types::VarType::make_text(bulk);
    return e;
  };
  ASSERT_TRUE(insert_with_state(*held, {.entity = {large_change(5100, 31)}, .subterm = 51, .version = 1,
                                        .state = SubtermState::PartyCommited}));
  ASSERT_TRUE(insert_with_state(*held, {.entity = {large_change(5200, 20)}, .subterm = 52, .version = 1,
                                        .state = SubtermState::PartyCommited}));
  SmServices services;
  services.fetch_data = [&peer](SmHandle, SharedPeer, types::WalDataRequest request,
                                uint16_t) -> awaitable<types::rpc::Outcome<types::WalDataResponse>> {
    co_return co_await do_handle_data(peer.h.clone(), std::move(request));
  };
  node.set_services(std::move(services));
  auto f = node.open_term(50);
  f->least_completed_subterm.store(50);
  db.report_commits = true;
  db.answer = DbResult{1};
  types::rpc::Outcome<types::CommonReply> r;
  const auto request = apply_request(50, {committed_record(53, {account_change(5300, 20, 11, 12)})});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, request); });
  ASSERT_TRUE(peer.log.contains("data answer for term 50 cut: 1 of 2 subterms left out")) << "no answer was cut";
  ASSERT_FALSE(r) << "50.53 went ahead of the committed 50.52 of its row";
  EXPECT_EQ(r.error().text, "Behind: 50.53 waits for the earlier change 50.52 of the same rows, lacking here");
  EXPECT_TRUE(db.applied_subterms.empty());
}

// A node far behind in a term (a pause under load) lacks many lower
// sub-terms: every one of them may hold an earlier change of the row, the
// farthest as much as the nearest. Past what it asks of at once it waits.
TEST_F(RowOrder, ANodeFarBehindJudgesEveryLowerSubtermItLacks) {
  struct Case {
    std::string name;
    uint32_t change;           // the change's sub-term; this node holds none below it
    std::optional<uint32_t> same_row;  // the lower sub-term that changed the row
    bool waits;
  };
  const std::vector<Case> cases{
      {"100 behind, the farthest changed the row", 101, 1, true},
      {"100 behind, the nearest changed the row", 101, 100, true},
      {"100 behind, none changed the row", 101, std::nullopt, false},
      {"more behind than it asks of", 2000, std::nullopt, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const uint64_t term = 150 + i;
    node.open_term(term);
    // A row of its own per case: a held-back change stays noted lacking.
    const int64_t row = 20 + static_cast<int64_t>(i);
    size_t largest = 0;
    serve_lower_subterms([&c, &largest, row, term](const types::WalDataRequest& r) -> types::rpc::Outcome<types::WalDataResponse> {
      largest = std::max(largest, r.data.size());
      types::WalDataResponse answer{.term = r.term, .data = {}, .base = std::nullopt};
      if (r.term != term) return answer;  // the earlier cases' terms ended before
      for (const auto& want : r.data) {
        const int64_t account = want.subterm == c.same_row ? row : 31;
        answer.data.push_back(committed_record(want.subterm, {account_change(500 + want.subterm, account, 10, 11)}));
      }
      return answer;
    });
    db.applied_subterms.clear();
    db.answer = DbResult{1};
    types::rpc::Outcome<types::CommonReply> r;
    const auto request = apply_request(term, {committed_record(c.change, {account_change(9000, row, 1077, 1100)})});
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, request); });
    EXPECT_EQ(!r, c.waits) << c.name;
    EXPECT_EQ(db.applied_subterms.empty(), c.waits) << c.name;
    EXPECT_LE(largest, kOrderAskLimit) << c.name;
  }
}

// A party member dropped from a party rolls its sub-term back without
// knowing the outcome: the rest of the party may have committed it. Until
// the origin's word comes, a later change of its rows waits; the origin's
// announcement of the rollback settles it.
// A gap in an earlier term (a sub-term whose apply never reached this node
// while it took the ones around it) is judged as one in the change's own
// term: a committed change of the row there comes first.
TEST_F(RowOrder, AGapInAnEarlierTermIsJudgedByItsRowsAsThePeersTell) {
  struct Case {
    std::string name;
    int64_t gap_account;  // the row the lacking sub-term 70.2 changes
    bool waits;
  };
  const std::vector<Case> cases{{"another row", 31, false}, {"the same row", 20, true}};
  test::run_async([&]() -> awaitable<void> { co_await node.add_peer(2); });
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const uint64_t earlier = 70 + 2 * i;
    auto f = node.open_term(earlier);
    node.put_rows(*f, 1, 1, SubtermState::ClusterCommited);
    node.put_rows(*f, 3, 1, SubtermState::ClusterCommited);
    f->least_completed_subterm.store(1);
    SmServices services;
    services.fetch_data = [&c](SmHandle, SharedPeer, types::WalDataRequest request,
                               uint16_t) -> awaitable<types::rpc::Outcome<types::WalDataResponse>> {
      types::WalDataResponse answer{.term = request.term, .data = {}, .base = std::nullopt};
      for (const auto& want : request.data)
        if (want.subterm == 2) answer.data.push_back(committed_record(2, {account_change(200, c.gap_account, 10, 11)}));
      co_return answer;
    };
    node.set_services(std::move(services));
    db.applied_subterms.clear();
    db.report_commits = true;
    db.answer = DbResult{1};
    types::rpc::Outcome<types::CommonReply> r;
    const auto request = apply_request(earlier + 1, {committed_record(1, {account_change(100, 20, 1077, 1100)})});
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, request); });
    EXPECT_EQ(!r, c.waits) << c.name;
    EXPECT_EQ(db.applied_subterms.empty(), c.waits) << c.name;
  }
}

// An earlier term is judged up to its end, which this node's log does not
// tell: a node paused at a term's end holds nothing of the term's last
// sub-terms (term `base`: it holds 1 and 2, the term went on to 4) or of a
// whole short term (`base` + 1), and a later term's change of the row must
// not pass them. The peers are asked how far a term reached once, not for
// every change; what it lacks below that end is judged by every change.
TEST_F(RowOrder, TheTailOfAnEarlierTermIsJudgedAsFarAsThePeersHoldIt) {
  struct Case {
    std::string name;
    uint64_t lacking;  // the earlier term (base or base + 1) whose sub-term 4 changed `account`
    int64_t account;
    bool waits;
    bool closed = false;  // term `base` is closed for its age here, held up to 2
  };
  const std::vector<Case> cases{{"the tail, another row", 0, 31, false},
                                {"the tail, the same row", 0, 20, true},
                                {"a term held nowhere here, the same row", 1, 20, true},
                                {"the tail of a term closed for its age, the same row", 0, 20, true, true}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const uint64_t base = 110 + 10 * i;
    if (c.closed) {
      node.h.wal_files->put_closed(base, ClosedTerm{.path = node.dir.path() / "closed.wal", .last = 2});
    } else {
      auto f = node.open_term(base);
      node.put_rows(*f, 1, 1, SubtermState::ClusterCommited);
      node.put_rows(*f, 2, 1, SubtermState::ClusterCommited);
      f->least_completed_subterm.store(2);
    }
    // The peers hold both earlier terms up to sub-term 4, and what the
    // next term committed before.
    const uint64_t lacking = base + c.lacking;
    std::vector<types::WalDataRequest> asked;
    serve_lower_subterms([&c, &asked, base, lacking](const types::WalDataRequest& request) -> types::rpc::Outcome<types::WalDataResponse> {
      asked.push_back(request);
      types::WalDataResponse answer{.term = request.term, .data = {}, .base = std::nullopt};
      for (const auto& want : request.data) {
        if (request.term < base + 2 && want.subterm > 4) continue;
        const int64_t account = request.term == lacking && want.subterm == 4 ? c.account : 31;
        answer.data.push_back(committed_record(want.subterm, {account_change(300 + want.subterm, account, 10, 11)}));
      }
      return answer;
    });
    node.h.term_ends = std::make_shared<TermEnds>();
    db.applied_subterms.clear();
    db.answer = DbResult{1};
    for (uint32_t s = 1; s <= 2; ++s) {
      asked.clear();
      types::rpc::Outcome<types::CommonReply> r;
      const auto request = apply_request(base + 2, {committed_record(s, {account_change(100 + s, 20, 1077, 1100)})});
      run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, request); });
      EXPECT_EQ(!r, c.waits) << c.name << ", sub-term " << s;
    }
    EXPECT_EQ(db.applied_subterms.empty(), c.waits) << c.name;
    if (!c.waits) {
      // The second change: the end found is not probed for again. The
      // tail this node lacks is judged again (ORDER-1), nothing above it.
      EXPECT_TRUE(std::all_of(asked.begin(), asked.end(),
                              [base](const types::WalDataRequest& r) {
                                return r.term == base + 2 ||
                                       std::all_of(r.data.begin(), r.data.end(),
                                                   [](const types::WalDataEntityRequest& d) { return d.subterm <= 4; });
                              }))
          << c.name;
    }
  }
}

// The tail of an earlier term can hold more than one probe's worth of
// check-ins that no transaction followed (a leader whose own clients kept
// checking in while it was cut off): the peers serve them open. They hold
// nothing back, however many they are; a committed change of the row among
// the tail, or past it, does.
TEST_F(RowOrder, ATailOfOpenCheckInsIsProbedToItsEnd) {
  struct Case {
    std::string name;
    uint32_t last;                     // the term's last sub-term at the peers
    std::optional<uint32_t> same_row;  // a committed change of account 20 there
    bool waits;
  };
  const std::vector<Case> cases{{"open check-ins past one probe", 3 + 5 * kOrderProbe, std::nullopt, false},
                                {"and a committed change of the row among them", 3 + 5 * kOrderProbe,
                                 3 + 4 * kOrderProbe, true}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const uint64_t base = 210 + 10 * i;
    auto f = node.open_term(base);
    node.put_rows(*f, 1, 1, SubtermState::ClusterCommited);
    node.put_rows(*f, 2, 1, SubtermState::ClusterCommited);
    f->least_completed_subterm.store(2);
    serve_lower_subterms([&c, base](const types::WalDataRequest& request) -> types::rpc::Outcome<types::WalDataResponse> {
      types::WalDataResponse answer{.term = request.term, .data = {}, .base = std::nullopt};
      if (request.term != base) return answer;
      for (const auto& want : request.data) {
        if (want.subterm > c.last) continue;
        const bool committed = want.subterm == 3 || want.subterm == c.same_row;
        const int64_t account = want.subterm == c.same_row ? 20 : 31;
        auto record = committed_record(want.subterm, {account_change(400 + want.subterm, account, 10, 11)});
        if (!committed) record.state = 0;  // checked in, nothing followed
        answer.data.push_back(std::move(record));
      }
      return answer;
    });
    node.h.term_ends = std::make_shared<TermEnds>();
    db.applied_subterms.clear();
    db.answer = DbResult{1};
    types::rpc::Outcome<types::CommonReply> r;
    const auto request = apply_request(base + 1, {committed_record(1, {account_change(500, 20, 1077, 1100)})});
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, request); });
    EXPECT_EQ(!r, c.waits) << c.name << ": " << (r ? std::string("applied") : r.error().text);
    if (c.waits) {
      EXPECT_EQ(r.error().text, fmt::format("Behind: {}.1 waits for the earlier change {}.{} of the same rows, lacking here",
                                            base + 1, base, *c.same_row));
    }
  }
}

// ORDER-1: the end of an earlier term that a probe found is part of the
// term for every later judgement, not only for the one that probed it. The
// node holds term `base` to sub-term 2; the peers hold 3 (account 31) and 4
// (account 20). A change of account 40 probes the term's end (4) and is
// taken; a change of account 20 judged after it must wait for 4.
TEST_F(RowOrder, TheTailAnEarlierProbeFoundIsJudgedByEveryLaterChange) {
  const uint64_t base = 250;
  auto f = node.open_term(base);
  node.put_rows(*f, 1, 1, SubtermState::ClusterCommited);
  node.put_rows(*f, 2, 1, SubtermState::ClusterCommited);
  f->least_completed_subterm.store(2);
  serve_lower_subterms([base](const types::WalDataRequest& request) -> types::rpc::Outcome<types::WalDataResponse> {
    types::WalDataResponse answer{.term = request.term, .data = {}, .base = std::nullopt};
    if (request.term != base) return answer;
    for (const auto& want : request.data)
      if (want.subterm == 3 || want.subterm == 4)
        answer.data.push_back(
            committed_record(want.subterm, {account_change(600 + want.subterm, want.subterm == 4 ? 20 : 31, 10, 11)}));
    return answer;
  });
  node.h.term_ends = std::make_shared<TermEnds>();
  db.answer = DbResult{1};
  types::rpc::Outcome<types::CommonReply> r;
  const auto other = apply_request(base + 1, {committed_record(1, {account_change(610, 40, 5, 6)})});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, other); });
  ASSERT_TRUE(r) << r.error().text;
  const auto same = apply_request(base + 1, {committed_record(2, {account_change(611, 20, 1077, 1100)})});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, same); });
  ASSERT_FALSE(r) << "the change of account 20 was taken before " << base << ".4";
  EXPECT_EQ(r.error().text,
            fmt::format("Behind: {}.2 waits for the earlier change {}.4 of the same rows, lacking here", base + 1, base));
}

// A record held back behind a lacking earlier change is fetched again by
// the catch-up watch, which learns of it from the records noted lacking:
// an insert as much as an update or a delete (a keyless table's inserts
// form long chains of that kind).
TEST_F(RowOrder, ARecordHeldBackIsNotedLackingWhateverItsKind) {
  struct Case {
    std::string name;
    int32_t action;
  };
  const std::vector<Case> cases{{"update", types::Action::Update},
                                {"insert", types::Action::Insert},
                                {"delete", types::Action::Delete}};
  serve_lower_subterms([](const types::WalDataRequest& request) -> types::rpc::Outcome<types::WalDataResponse> {
    types::WalDataResponse answer{.term = request.term, .data = {}, .base = std::nullopt};
    for (const auto& want : request.data)
      if (want.subterm == 1) answer.data.push_back(committed_record(1, {account_change(100, 20, 10, 11)}));
    return answer;
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const uint64_t term = 90 + i;
    node.open_term(term);
    auto change = account_change(200, 20, 11, 12);
    change.action = c.action;
    if (c.action == types::Action::Insert) change.old_data.clear();
    if (c.action == types::Action::Delete) change.new_data.clear();
    db.applied_subterms.clear();
    db.answer = DbResult{1};
    types::rpc::Outcome<types::CommonReply> r;
    const auto request = apply_request(term, {committed_record(2, {change})});
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, request); });
    EXPECT_FALSE(r) << c.name;
    EXPECT_TRUE(db.applied_subterms.empty()) << c.name;
    EXPECT_TRUE(noted_lacking(node.h).contains({term, 2})) << c.name;
  }
}

TEST_F(Member, ADroppedMembersRollbackHoldsItsRowsUntilTheOriginAnnouncesIt) {
  // The peers hold 12.3 committed (the party went on without this node)
  // until the origin's rollback is known.
  bool committed_elsewhere = true;
  serve_lower_subterms([&committed_elsewhere](const types::WalDataRequest& r) -> types::rpc::Outcome<types::WalDataResponse> {
    types::WalDataResponse answer{.term = r.term, .data = {}, .base = std::nullopt};
    for (const auto& want : r.data)
      if (want.subterm == 3 && committed_elsewhere)
        answer.data.push_back(committed_record(3, {account_change(1203, 20, 1077, 1054)}));
    return answer;
  });
  auto f = node.open_term(12);
  f->least_completed_subterm.store(2);
  types::rpc::Outcome<types::ClusterReply> m;
  auto change = modify_request(types::EntityKey{12, 3, 1}, 1203);
  change.entity = account_change(1203, 20, 1077, 1054);
  run([&](SmHandle h) -> awaitable<void> { m = co_await do_handle_modify(h, change); });
  ASSERT_TRUE(m) << m.error().text;
  types::ClusterComplete rollback{.txid = 1203,
                                  .commit = types::CommitAction::Rollback,
                                  .key = types::EntityKey{12, 3, 1},
                                  .orig = kOrigin,
                                  .prev = std::nullopt,
                                  .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
  types::rpc::Outcome<types::CommonReply> r;
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_complete(h, rollback); });
  ASSERT_TRUE(r) << r.error().text;

  // ---- A committed change of account 20 with a higher key waits.
  db.report_commits = true;
  db.answer = DbResult{1};
  const auto later = apply_request(12, {committed_record(4, {account_change(1204, 20, 1077, 1100)})});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, later); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Behind: 12.4 waits for the earlier change 12.3 of the same rows, lacking here");
  EXPECT_TRUE(db.applied_subterms.empty());

  // ---- The origin announces the rollback: the change goes through.
  types::WalData announced;
  announced.subterm = 3;
  announced.state = types::CommitAction::Rollback;
  const auto announcement = apply_request(12, {announced});
  committed_elsewhere = false;
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, announcement); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_FALSE(unconfirmed_rollbacks(node.h).contains({12, 3}));
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, later); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(db.applied_subterms, std::vector<uint32_t>{4});
}

// The origin's announcement confirms a member's rollback also when the
// member never ran the change (its modify was refused or never came: the
// rollback record names no origin), and whichever of the two arrives
// first: the origin rolls back at its members and announces to every peer
// side by side. Left unconfirmed while the origin is down, the rollback
// would hold back every later change of the table's rows here.
TEST_F(Member, TheOriginsAnnouncementConfirmsARollbackWhateverArrivesFirst) {
  struct Case {
    const char* name;
    bool ran_the_change;
    bool announced_first;
  };
  const Case cases[] = {
      {"never ran the change, the member's rollback first", false, false},
      {"never ran the change, the announcement first", false, true},
      {"ran the change, the announcement first", true, true},
  };
  uint64_t term = 12;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool announced_first = c.announced_first;
    ++term;
    node.open_term(term);
    if (c.ran_the_change) {
      types::rpc::Outcome<types::ClusterReply> m;
      auto change = modify_request(types::EntityKey{term, 3, 1}, 1300 + term);
      change.entity = account_change(1300 + term, 30, 10, 11);
      run([&](SmHandle h) -> awaitable<void> { m = co_await do_handle_modify(h, change); });
      ASSERT_TRUE(m) << m.error().text;
    }
    const types::ClusterComplete rollback{.txid = 1300 + term,
                                          .commit = types::CommitAction::Rollback,
                                          .key = types::EntityKey{term, 3, 1},
                                          .orig = kOrigin,
                                          .prev = std::nullopt,
                                          .base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin}};
    types::WalData announced;
    announced.subterm = 3;
    announced.state = types::CommitAction::Rollback;
    const auto announcement = apply_request(term, {announced});
    types::rpc::Outcome<types::CommonReply> r, a;
    run([&](SmHandle h) -> awaitable<void> {
      if (announced_first) a = co_await do_handle_apply(h, announcement);
      r = co_await do_handle_complete(h, rollback);
      if (!announced_first) a = co_await do_handle_apply(h, announcement);
    });
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_TRUE(a) << a.error().text;
    EXPECT_FALSE(unconfirmed_rollbacks(node.h).contains({term, 3}));
  }
}

// A member that committed a sub-term on the origin's answer keeps it
// committed when a Rollback for it comes late: the origin sends one to a
// member it dropped, and a rollback logged here would be served as the
// cluster's outcome.
TEST_F(Member, ALateRollbackDoesNotUndoACommitHere) {
  auto f = node.open_term(9);
  node.put_rows(*f, 4, 1, SubtermState::PartyCommited);
  types::ClusterComplete rollback;
  rollback.base = types::BaseApi{.version = 1, .caller_idx = 0, .peer = kOrigin};
  rollback.key = types::EntityKey{9, 4, 1};
  rollback.orig = kOrigin;
  rollback.txid = 401;
  rollback.commit = types::CommitAction::Rollback;
  types::rpc::Outcome<types::CommonReply> r;
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_complete(h, rollback); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(db.completes.empty());
  EXPECT_EQ(f->entry(4, 1)->state.load(), SubtermState::PartyCommited);
}

TEST_F(Apply, ApplyChecksAndANewTerm) {
  struct Case {
    std::string text;
    types::WalDataResponse req;
  };
  auto no_peer = apply_request(4, {item(1, 1, {1})});
  no_peer.base->peer.reset();
  auto no_base = no_peer;
  no_base.base.reset();
  const std::vector<Case> cases{
      {"invalid WalDataResponse", no_base},
      {"no peer in request", no_peer},
      {"no data in request", apply_request(4, {})},
      {"invalid term", apply_request(0, {item(1, 1, {1})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    types::rpc::Outcome<types::CommonReply> r;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, c.req); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, code::invalid_argument);
    EXPECT_EQ(r.error().text, c.text);
  }

  // A term without a file: the file is created and every item goes on; the
  // current term's sub-term counter moves above the last item.
  node.h.max_term->store(8);
  node.h.completed_term->store(8);
  node.h.subterm_counter->store(2);
  db.notices = {applied(8, 4, 1, 401)};
  db.answer = DbResult{1};
  types::rpc::Outcome<types::CommonReply> r;
  auto first = apply_request(8, {item(4, 1, {401})});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, first); });
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(node.h.wal_files->get(8));
  EXPECT_TRUE(node.h.wal_files->get(8)->entry(4, 1));
  EXPECT_EQ(node.h.subterm_counter->load(), 5u);

  // A database side that drops the command: status 13, nothing logged.
  db.answer.reset();
  auto dropped = apply_request(8, {item(6, 1, {601})});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, dropped); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::internal);
  EXPECT_EQ(r.error().text, "no db");
  EXPECT_FALSE(node.h.wal_files->get(8)->entry(6, 1));
}

// A restart a few days on: the file of an old complete term is left closed
// (only recent files and terms still needed are read), while the peers may
// still name that term and send its records again. What the closed file
// holds, this node's own committed transactions among it, must not reach
// the database a second time: the term's file is opened again, never made
// anew, and the catch-up plans only what lies above it.
TEST_F(Apply, ARecordOfATermClosedForItsAgeIsJudgedByItsOwnFile) {
  WalEnv old_env = node.h.store->env;
  old_env.now = [] { return test::fixed_now() - std::chrono::days(5); };
  auto old_file = create_wal_file(old_env, test::node_id(1).fmt(), 1, "test");
  ASSERT_TRUE(old_file) << old_file.error().text;
  for (uint32_t s = 1; s <= 3; ++s) node.put_rows(**old_file, s, 1, SubtermState::ClusterCommited);
  const auto old_path = (*old_file)->path();
  old_file->reset();
  auto running = create_wal_file(node.h.store->env, test::node_id(1).fmt(), 2, "test");
  ASSERT_TRUE(running) << running.error().text;
  node.put_rows(**running, 1, 1, SubtermState::NodeSaved);
  running->reset();

  Result<void> loaded;
  run([&](SmHandle h) -> awaitable<void> {
    WalLoadSteps steps;
    loaded = co_await load_wals(h, steps);
  });
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_FALSE(node.h.wal_files->get(1));
  ASSERT_TRUE(node.h.wal_files->get(2));

  // The peers still name term 1, which ran on to sub-term 5 after this node
  // stopped hearing of it.
  TermVersions peers;
  peers[1] = types::DataVersionCompact{.term = 1, .least = std::nullopt, .last = 5, .peer = std::nullopt};
  const CatchUpPlan plan =
      plan_catch_up({}, peers, 2, *node.log.logger(), node.h.wal_files->closed_lasts());
  EXPECT_EQ(plan.terms.at(1), (std::vector<uint32_t>{4, 5}));
  const auto lacking = lacking_subterms(
      {}, peers, [](uint64_t) { return 0u; }, 2, node.h.wal_files->closed_lasts());
  EXPECT_EQ(lacking.at(1), (std::set<uint32_t>{4, 5}));

  // Sub-terms 1 to 3 again, and sub-term 4 that this node lacks.
  db.notices = {applied(1, 4, 1, 401)};
  db.answer = DbResult{1};
  types::rpc::Outcome<types::CommonReply> r;
  auto again = apply_request(1, {item(1, 1, {101}), item(2, 1, {201}), item(3, 1, {301}), item(4, 1, {401})});
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_apply(h, again); });
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(db.applied_subterms, (std::vector<uint32_t>{4}));
  auto reopened = node.h.wal_files->get(1);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->path(), old_path);
  ASSERT_TRUE(reopened->entry(4, 1));
  EXPECT_EQ(reopened->entry(4, 1)->state.load(), SubtermState::ClusterCommited);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(node.dir.path()))
    files += e.path().extension() == ".wal";
  EXPECT_EQ(files, 2u);
}

// ---------------------------------------------------------------- checkout

TEST_F(Member, CheckoutAnswersAndForwardsAtTheOrigin) {
  auto f = node.open_term(4);
  struct Case {
    std::string name;
    uint32_t subterm;
    std::optional<SubtermState> state;  // none: not held
    bool origin;
    uint64_t want;
    bool forwarded;
  };
  const std::vector<Case> cases{
      {"member, committed", 1, SubtermState::PartyCommited, false, 1, false},
      {"member, not finished: unchanged", 2, SubtermState::NodeSaved, false, 0, false},
      {"member, not held", 3, std::nullopt, false, 0, false},
      // Not decided yet (its client may still roll it back): a check-out
      // must not have it marked committed everywhere.
      {"origin, open", 4, SubtermState::WalSaved, true, 0, false},
      {"origin, nodes committed", 5, SubtermState::NodesCommited, true, 1, true},
      {"origin, cluster committed", 6, SubtermState::ClusterCommited, true, 1, false},
      {"origin, rolled back", 7, SubtermState::Rollback, true, 1, false},
      {"origin, party committed", 8, SubtermState::PartyCommited, true, 1, true},
  };
  for (const auto& c : cases) {
    if (!c.state) continue;
    ASSERT_TRUE(insert_with_state(*f, {.entity = test::input_entity(c.subterm),
                                       .subterm = c.subterm,
                                       .version = 1,
                                       .state = *c.state,
                                       .origin = {},
                                       .local_tx = uint8_t(c.origin ? 1 : 0)}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    types::CheckoutInput in;
    in.term = 4;
    in.subterm = c.subterm;
    types::rpc::Outcome<types::CommonReply> r;
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_checkout(h, in); });
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->result, c.want);
    EXPECT_EQ(checkouts().size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_FALSE(checkouts()[0].target);
    }
    if (c.state) {
      EXPECT_EQ(f->versions_of(c.subterm).empty() ? *c.state : f->entry(c.subterm, 1)->state.load(), *c.state);
    }
  }

  types::CheckoutInput in;
  in.term = 9;
  in.subterm = 3;
  types::rpc::Outcome<types::CommonReply> r;
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_checkout(h, in); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::aborted);
  EXPECT_EQ(r.error().text, "WAL-file not found or not loaded, key: 9.3.0 do_handle_checkout");
}

// -------------------------------------------------------------------- db

TEST_F(OriginOutcome, TransactionStatus) {
  auto f = node.open_term(4);
  node.put_rows(*f, 1, 2, SubtermState::PartySaved);
  node.put_rows(*f, 2, 1, SubtermState::ClusterCommited);
  struct Case {
    std::string name;
    std::optional<types::EntityKey> key;
    std::string value;
    int32_t state;
    std::string text;
  };
  const std::vector<Case> cases{
      {"no key, aborted", std::nullopt, "aborted", types::DbTxState::Rollback, ""},
      {"no key, in progress", std::nullopt, "in progress", types::DbTxState::Error,
       "no EntityKey found, but DB is: InProgress"},
      {"saved but committed", types::EntityKey{4, 1, 2}, "committed", types::DbTxState::Error,
       "InProgress expected, but DB is: Commit"},
      {"committed, unknown text", types::EntityKey{4, 2, 1}, "what", types::DbTxState::Unknown, ""},
      {"term not open", types::EntityKey{9, 1, 1}, "aborted", types::DbTxState::Rollback, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.status_value = c.value;
    db.sql.clear();
    types::rpc::Outcome<types::PingDbEventResponse> r;
    types::PingDbEventRequest req{.tx = 77, .key = c.key, .base = std::nullopt};
    run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_db(h, req); });
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(r->base, (types::BaseApi{.version = 1, .caller_idx = 0, .peer = test::node_id(3)}));
    ASSERT_EQ(db.sql.size(), 1u) << "one question to the database";
    EXPECT_NE(db.sql[0].find("txid_status(BIGINT '77')"), std::string::npos) << db.sql[0];
  }

  types::rpc::Outcome<types::PingDbEventResponse> r;
  types::PingDbEventRequest req{.tx = 77, .key = std::nullopt, .base = std::nullopt};
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_db(h, req); }, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::internal);
  EXPECT_EQ(r.error().text, "no db");
  db.answer = DbResult{std::unexpected(Error{"relation broken"})};
  run([&](SmHandle h) -> awaitable<void> { r = co_await do_handle_db(h, req); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "relation broken");
}

}  // namespace
}  // namespace qz::rmc
