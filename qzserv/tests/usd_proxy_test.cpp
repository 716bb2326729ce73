// The local service's methods against a fake dispatcher (a task reading the
// process_call channel), and the service over a real Unix socket through the
// extension stand-in's client.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "catalog/mod.hpp"
#include "common/spawn.hpp"
#include "qz_standin/standin.hpp"
#include "rpc/client.hpp"
#include "support/db_side.hpp"
#include "support/runtime.hpp"
#include "support/socket_dir.hpp"
#include "usd_proxy.hpp"
#include "usd_server.hpp"

namespace qz::serv {
namespace {

using namespace std::chrono_literals;
using rmc::CallKind;
using rmc::CallResult;
using Rows = std::vector<types::InfoRow>;
namespace rpc = types::rpc;

constexpr std::uint32_t kKnownTable = 424242;  // in CATALOG, without constraints
const types::PeerUuid kNode{.hi = 7, .lo = 9};

// How the fake dispatcher treats each call.
enum class Behaviour { answer, answer_error, answer_refusal, drop, gone };

// Record of what reached the fake dispatcher, written on a runtime thread and read by the test.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> calls;  // "Save", "Commit", "Merge", "Status:<letter>"
  std::optional<types::ClusterInput> saved;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
  }
  // Hands out a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// Serves calls until the channel closes. When no branch answers, the call is destroyed at the end
// of the round together with its reply sender, and that is how `drop` looks to the proxy.
boost::asio::awaitable<void> fake_dispatcher(Receiver<CallKind> calls, Behaviour behaviour, Rows rows,
                                             std::shared_ptr<Seen> seen) {
  for (;;) {
    std::optional<CallKind> call = co_await calls.recv();
    if (!call) co_return;
    if (auto* c = std::get_if<CallKind::Save>(&call->call)) {
      {
        // This inner block releases the mutex before add() takes it again; std::mutex is not
        // recursive, so one wider lock would deadlock.
        std::lock_guard lock(seen->mutex);
        seen->saved = c->input;
      }
      seen->add("Save");
      if (behaviour == Behaviour::answer) (void)c->reply.send(CallResult(-1));
      if (behaviour == Behaviour::answer_error) (void)c->reply.send(CallResult(fail("party lost")));
      // The explicit 9 is the code that the extension must get back unchanged, whereas the plain
      // failure above arrives as 10.
      if (behaviour == Behaviour::answer_refusal) (void)c->reply.send(CallResult(fail("refused for good", 9)));
    } else if (auto* c = std::get_if<CallKind::Commit>(&call->call)) {
      seen->add("Commit");
      if (behaviour == Behaviour::answer) (void)c->reply.send(CallResult(int32_t{5}));
      if (behaviour == Behaviour::answer_error) (void)c->reply.send(CallResult(fail("no quorum")));
    } else if (auto* c = std::get_if<CallKind::Status>(&call->call)) {
      seen->add("Status:" + std::string(1, static_cast<char>(c->module)));
      // Status and Merge know only two outcomes here: `drop` gives no answer, and every other
      // behaviour returns the given rows, answer_error included.
      if (behaviour != Behaviour::drop) (void)c->reply.send(rows);
    } else if (auto* c = std::get_if<CallKind::Merge>(&call->call)) {
      seen->add("Merge");
      if (behaviour != Behaviour::drop) (void)c->reply.send(rows);
    }
  }
}

struct Log : test::TestLog {};

class Proxy : public ::testing::Test {
 protected:
  // This suite starts no PostgreSQL, so the table's entry is put into the catalogue by hand, with
  // nothing in it, before any test resolves a change of kKnownTable.
  static void SetUpTestSuite() {
    test::run([]() -> boost::asio::awaitable<void> {
      catalog::TableCatalog empty;
      co_await catalog::store_table_constraints(kKnownTable, std::move(empty));
    }());
  }

  // A proxy whose dispatcher behaves as told (`gone`: no dispatcher at all).
  std::shared_ptr<UsdProxy> proxy(Behaviour behaviour, Rows rows = {}) {
    auto [tx, rx] = make_channel<CallKind>(100);
    if (behaviour == Behaviour::gone) {
      // Moving the receiver into a local destroys it at the end of this block. The proxy then
      // holds a sender whose channel is already closed.
      auto dropped = std::move(rx);
    } else {
      // The task gets its own copy of the pointer, so a test that later puts a new Seen into seen_
      // must do it before calling proxy().
      qz::spawn(test::runtime().get_executor(), fake_dispatcher(std::move(rx), behaviour, std::move(rows), seen_));
    }
    return std::make_shared<UsdProxy>(UsdProxyParts{.calls_tx = std::move(tx), .socket_path = "/nowhere",
                                                    .node_id = kNode, .logger = log_.logger});
  }

  // An insert has no old values and a delete no new ones, so the argument that does not apply is
  // ignored: change(Insert, 0, 1) carries only new_data[1] = 1. The table's db stays empty for the
  // proxy to fill in.
  static types::DbInputEntity change(types::Action::Value action, std::int64_t old_v, std::int64_t new_v) {
    types::DbInputEntity e;
    e.tx = 77;
    e.action = action;
    e.table = types::TableRef{.oid = kKnownTable, .schema = "public", .table = "items",
                              .columns = {types::ColumnRef{.attnum = 1, .oid = 20, .name = "id", .pk = true}}};
    if (action != types::Action::Insert) e.old_data[1] = types::VarType::make_int(old_v);
    if (action != types::Action::Delete) e.new_data[1] = types::VarType::make_int(new_v);
    return e;
  }

  template <class Rep, class Req>
  static rpc::Outcome<Rep> call(std::shared_ptr<UsdProxy> p, rpc::Op<Rep> (types::LocalGrpc::*op)(rpc::Request<Req>),
                                Req message) {
    // The lambda captures nothing and takes its data as parameters, because a coroutine keeps
    // copies of parameters in its frame but not of captures. The proxy's shared pointer in that
    // frame keeps it alive until the call has ended.
    return test::run(
        [](std::shared_ptr<UsdProxy> p, auto op, Req message) -> boost::asio::awaitable<rpc::Outcome<Rep>> {
          rpc::Request<Req> request{std::move(message), {}, ""};
          co_return co_await ((*p).*op)(std::move(request));
        }(std::move(p), op, std::move(message)),
        30s);
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  Log log_;
};

// modify and complete: what the dispatcher does and what the extension gets.
TEST_F(Proxy, SaveAndCommitAnswers) {
  // One row for each pairing of method and behaviour. A code of 0 means that `result` is checked,
  // any other that code and text are.
  struct Case {
    bool modify;
    Behaviour behaviour;
    int code;  // 0: a reply
    std::string text;
    std::uint64_t result = 0;
  };
  const Case cases[] = {
      {true, Behaviour::answer, 0, "", UINT64_MAX},  // -1, sign-extended
      {true, Behaviour::answer_error, 10, "party lost"},
      {true, Behaviour::answer_refusal, 9, "refused for good"},  // a refusal that will repeat keeps its kind
      {true, Behaviour::drop, 2, "No cluster receiver available to save"},
      {true, Behaviour::gone, 2, "No sender available: channel closed"},
      {false, Behaviour::answer, 0, "", 5},
      {false, Behaviour::answer_error, 2, "no quorum"},
      {false, Behaviour::drop, 2, "no cluster receiver available to commit"},
      {false, Behaviour::gone, 2, "no sender available to commit: channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.modify ? "modify " : "complete ") + std::to_string(static_cast<int>(c.behaviour)));
    // Set before proxy() copies the pointer, so each case records into an object of its own.
    seen_ = std::make_shared<Seen>();
    auto p = proxy(c.behaviour);
    // Both methods return the same reply type, so one set of checks serves them. complete() has no
    // entity to resolve and passes only the transaction id.
    rpc::Outcome<types::CommonReply> r =
        c.modify ? call(p, &types::LocalGrpc::modify, change(types::Action::Insert, 0, 1))
                 : call(p, &types::LocalGrpc::complete, types::ClusterComplete{.txid = 77});
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().text;
      // The dispatcher answers with a signed 32-bit number and the reply is unsigned 64-bit: -1
      // becomes 18446744073709551615, while 5 stays 5.
      EXPECT_EQ(r->result, c.result);
      EXPECT_FALSE(r->base);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().text, c.text);
    }
  }
  // The change reaches the state machine resolved: this node as origin, the
  // node's database filled in.
  seen_ = std::make_shared<Seen>();
  ASSERT_TRUE(call(proxy(Behaviour::answer), &types::LocalGrpc::modify, change(types::Action::Insert, 0, 1)));
  // The answer is already in, but the dispatcher's task may still be writing to Seen, since it
  // adds the call's name and replies from another thread.
  std::lock_guard lock(seen_->mutex);
  ASSERT_TRUE(seen_->saved);
  EXPECT_EQ(seen_->saved->orig, kNode);
  // change() leaves db empty, so this text can only have been filled in on the way.
  EXPECT_EQ(seen_->saved->entity->table->db, "postgres");
}

// Changes that resolution refuses or that need no cluster work never reach
// the state machine.
TEST_F(Proxy, ModifyWithoutClusterWork) {
  // Has an action but no table, so it is turned away before its column values matter.
  types::DbInputEntity no_table;
  no_table.action = types::Action::Insert;
  struct Case {
    const char* name;
    types::DbInputEntity entity;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"update that changes nothing", change(types::Action::Update, 3, 3), 0, ""},
      {"no table", no_table, 2, "An empty 'table' field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Had the dispatcher been asked, `answer` would have given -1 and the result would be
    // UINT64_MAX; the 0 expected below therefore comes from the proxy itself.
    auto r = call(proxy(Behaviour::answer), &types::LocalGrpc::modify, c.entity);
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->result, 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().text, c.text);
    }
  }
  // All cases share the fixture's one Seen, so this single check covers both of them.
  EXPECT_TRUE(seen_->all().empty());
}

// Rows have to come through unchanged and in order, and an empty list is a success, not an error.
// There is no case for answer_error because the fake dispatcher treats it like `answer` for a
// merge.
TEST_F(Proxy, MergeAnswers) {
  const Rows rows = {{"3.12.1", "loaded: Prepare", "I"}, {"3.12.2", "loaded: Commit", "I"}};
  struct Case {
    Behaviour behaviour;
    Rows given;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {Behaviour::answer, rows, 0, ""},
      {Behaviour::answer, {}, 0, ""},
      {Behaviour::drop, {}, 2, "no cluster receiver available to merge"},
      {Behaviour::gone, {}, 2, "no sender available to merge: channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.behaviour));
    auto r = call(proxy(c.behaviour, c.given), &types::LocalGrpc::merge, types::MergeRequest{.pull = true});
    if (c.code == 0) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->rows, c.given);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

// Shortens each row to module and name, such as "O:term", for checks where the values do not
// matter.
std::vector<std::string> names(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.module + ":" + r.name);
  return out;
}

// Covers the three ways a letter is handled: answered by the proxy itself (R), passed to the
// dispatcher (O, C, S), or unknown and answered with the help text.
TEST_F(Proxy, InfoModulesAndRows) {
  const Rows status = {{"term", "4", "O"}};
  // Returns no rows after a failed call, so the comparison that follows fails too instead of
  // reading a missing reply.
  auto info = [&](std::shared_ptr<UsdProxy> p, std::string input) {
    auto r = call(p, &types::LocalGrpc::info, types::InfoRequest{.input = std::move(input)});
    EXPECT_TRUE(r);
    return r ? r->rows : Rows{};
  };

  const Rows help = help_rows();
  // 11 rows and 31 more make 42; this is an ASSERT because fixed positions are read next.
  ASSERT_EQ(help.size(), 11u + 31u);
  EXPECT_EQ(help[0].name, "module = 'S'");
  EXPECT_EQ(help[9].name, "qz_info('D')");
  EXPECT_EQ(help[10].name, "module = 'A'");
  EXPECT_EQ(help[10].module, "A");
  EXPECT_EQ(help[11].module, "H");
  // None of these contains a letter with rows of its own. The last is one character of two UTF-8
  // bytes, which must not be mistaken for two letters or break the parsing.
  for (const char* input : {"", "h", "?", "xyz", "\xc3\xa9"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(info(proxy(Behaviour::answer), input), help);
  }

  const Rows runtime = {{"transactions", "0", "R"}, {"prepared", "0", "R"}, {"config", "public.qz_config", "R"}};
  // A repeated letter gives its rows once, and a small letter counts like the capital.
  EXPECT_EQ(info(proxy(Behaviour::answer), "RR"), runtime);
  EXPECT_EQ(info(proxy(Behaviour::answer), "r"), runtime);

  // Letters go to the dispatcher once each, in the order asked.
  auto p = proxy(Behaviour::answer, status);
  // Five letters, read as O, C, O, S, X: the second O is dropped, and X is unknown and adds the
  // help. The dispatcher gives one row for each of three letters, so 3 + 42 = 45 rows come back,
  // with the help starting at index 3.
  auto rows = info(p, "ocOsX");
  // The earlier calls in this test share the same Seen, so the exact list also shows that neither
  // the help nor R went to the dispatcher.
  EXPECT_EQ(seen_->all(), (std::vector<std::string>{"Status:O", "Status:C", "Status:S"}));
  ASSERT_EQ(rows.size(), 3u + help.size());
  EXPECT_EQ(rows[3], help[0]);

  // Without a dispatcher: an ERROR row; a dropped request: no rows.
  EXPECT_EQ(info(proxy(Behaviour::gone), "O"), (Rows{{"ERROR", "channel closed", "E"}}));
  // Dropping is not reported to the caller as an error; the only trace is the log line checked
  // below.
  EXPECT_TRUE(info(proxy(Behaviour::drop), "O").empty());
  EXPECT_TRUE(log_.contains("send error: channel closed"));
  EXPECT_TRUE(log_.contains("will be no returns on this request"));
}

TEST(InfoRows, DefaultsSortedByName) {
  Rows rows = default_rows();
  ASSERT_EQ(rows.size(), 32u);
  // Strictly less, so two rows with the same name fail as well as a wrong order.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].name, rows[i].name);
  // The rows are put into a map so that the checks below do not depend on positions, which shift
  // when a setting is added.
  std::map<std::string, std::string> by_name;
  for (const auto& r : rows) {
    EXPECT_EQ(r.module, "S");
    by_name[r.name] = r.value;
  }
  EXPECT_EQ(by_name["port"], "7421");
  EXPECT_EQ(by_name["host"], "localhost");  // a text without quotes
  EXPECT_EQ(by_name["uuid"], "");
  EXPECT_EQ(by_name["fs_sync"], "true");
  EXPECT_EQ(by_name["def_cluster_commit"], "half");
  EXPECT_EQ(by_name["verbose_vo"], R"({"verbose":[false,false,false,false,false,false,false,false,false,false]})");
}

// The service on a real socket, as the extension reaches it.
class ProxyOnSocket : public test::SocketDirTest {
 protected:
  void SetUp() override {
    // Has to run first: it makes the folder and fills paths_, which the proxy and the bind below
    // use.
    SocketDirTest::SetUp();
    auto [tx, rx] = make_channel<CallKind>(100);
    // Its Seen is not kept, because these tests look only at what comes back over the socket.
    qz::spawn(test::runtime().get_executor(),
              fake_dispatcher(std::move(rx), Behaviour::answer, {{"term", "4", "O"}}, std::make_shared<Seen>()));
    auto proxy = std::make_shared<UsdProxy>(UsdProxyParts{.calls_tx = std::move(tx),
                                                          .socket_path = paths_.socket_path,
                                                          .node_id = kNode, .logger = log_.logger});
    auto [stop_tx, stop_rx] = reply_channel<std::monostate>();
    auto [done_tx, done_rx] = make_unbounded_channel<std::monostate>();
    stop_ = std::move(stop_tx);
    done_ = std::move(done_rx);
    // Binding comes before the serving task, so a client may connect as soon as SetUp returns.
    auto bound = bind_local_service(test::runtime().get_executor(), proxy, paths_.socket_path);
    ASSERT_TRUE(bound) << bound.error().text;
    qz::spawn(test::runtime().get_executor(),
              usd_server_task(std::move(*bound), LocalPeers{}, std::move(stop_rx), std::move(done_tx), log_.logger));
  }
  void TearDown() override {
    if (stop_) (void)stop_.send(std::monostate{});
    // Waits until the server has ended. If SetUp failed to bind, no task was started and the done
    // sender is already gone, so recv returns at once instead of running into the limit.
    test::run(done_.recv(), 30s);
    // Removes the folder with the socket in it, so it comes after the server's end.
    SocketDirTest::TearDown();
  }

  // One raw call: `bytes` as the request of `path`.
  rpc::Outcome<std::string> raw(const std::string& path, std::string bytes) {
    // Sends bytes as they are, without the typed client, which could only produce well-formed
    // requests for known methods.
    return test::run(
        [](std::string address, std::string path, std::string bytes) -> boost::asio::awaitable<rpc::Outcome<std::string>> {
          rpc::ChannelOptions options{.address = address};
          auto channel = co_await rpc::GenericChannel::connect(options);
          // A failed connection comes back in the same form as a failed call, so the tests see it
          // as an unexpected code.
          if (!channel) co_return std::unexpected(channel.error());
          // Shorter than the 30 s around it, so an unanswered call ends as an error and not by
          // aborting the process.
          rpc::CallOptions call{5000ms};
          co_return co_await (*channel)->call(std::move(path), std::move(bytes), call);
        }("unix:" + paths_.socket_path, path, std::move(bytes)),
        30s);
  }

  Log log_;
  UsdStopSender stop_;
  UsdDoneReceiver done_;
};

TEST_F(ProxyOnSocket, StandinCallsAndBadRequests) {
  auto client = standin::LocalClient::connect(paths_.socket_path, 10s);
  ASSERT_TRUE(client) << client.error().text;
  auto rows = client->info("RO");
  ASSERT_TRUE(rows) << rows.error().text;
  // Modules follow the order of the letters asked: three rows made by the proxy for R, then the
  // dispatcher's single row for O.
  EXPECT_EQ(names(rows->rows), (std::vector<std::string>{"R:transactions", "R:prepared", "R:config", "O:term"}));
  auto done = client->complete(types::ClusterComplete{.txid = 1});
  ASSERT_TRUE(done) << done.error().text;
  // The 5 is the fake dispatcher's answer to a commit, so the call has gone through socket, proxy
  // and channel and back.
  EXPECT_EQ(done->result, 5);

  // A request that does not decode is refused with 13; an unknown method
  // with 12, by the router.
  auto bad = raw("/db.LocalGrpc/info", "\x0a\x05" "ab");
  // The request announces a field of 5 bytes but holds only the two of "ab", so decoding runs out
  // of data. The literal is written in two parts because "\x05ab" would be read as one long hex
  // escape.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 13);
  // The body is empty and so cannot be what is wrong; only the method name leads to the refusal.
  auto unknown = raw("/db.LocalGrpc/register", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, 12);
}

}  // namespace
}  // namespace qz::serv
