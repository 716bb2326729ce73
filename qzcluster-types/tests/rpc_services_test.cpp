// The peer service on a loopback port and the local service on a Unix socket,
// each with a fake implementation, called through GrpcClient and through the
// raw channel.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "gen/db_service.hpp"
#include "gen/rg.hpp"
#include "rpc/client.hpp"
#include "support/fakes.hpp"
#include "support/runtime.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace qz::types;
using qz::test::eventually;
using qz::test::FakeLocal;
using qz::test::FakePeer;
using qz::test::reply_for;
using qz::test::Runtime;
using rpc::Outcome;

namespace {

// The fields hold non-default values, so a base lost on the way would show up in the comparisons
// of debug text and in the ping reply that must carry it back.
const BaseApi kBase{.version = 7, .caller_idx = 3, .peer = PeerUuid{1, 2}};

// Client and server both depend on `rt`. It is declared first and so destroyed last, after the
// destructor body has already reset the other two.
struct PeerNode {
  Runtime rt;
  std::shared_ptr<FakePeer> fake = std::make_shared<FakePeer>();
  std::unique_ptr<rpc::GenericServer> server;
  std::optional<GrpcClient> client;
  std::string address;

  // Port 0 lets the system pick a free port, which is read back from the server before the client
  // connects. Failures throw because gtest's ASSERT macros cannot be used in a constructor.
  PeerNode() {
    auto s = GrpcServer(fake).serve(rt.executor(), "127.0.0.1:0");
    if (!s) throw std::runtime_error(s.error().text);
    server = std::move(*s);
    address = "127.0.0.1:" + std::to_string(server->port());
    auto c = rt.run(GrpcClient::connect("http://" + address, 2000ms));
    if (!c) throw std::runtime_error(c.error().text);
    client.emplace(std::move(*c));
  }
  // Release comes first, so that operations still held by a test can finish instead of keeping the
  // shutdown waiting; then the client goes before the server it talks to.
  ~PeerNode() {
    fake->release = true;
    client.reset();
    server.reset();
  }
  // Sends path and bytes as given over the client's own channel, without the typed codec, so a
  // test can try unknown paths and bodies that do not decode.
  Outcome<std::string> raw(std::string path, std::string bytes, std::optional<std::chrono::milliseconds> t = 5000ms) {
    return rt.run(client->channel().call(std::move(path), std::move(bytes), {.timeout = t}));
  }
};

struct LocalNode {
  Runtime rt;
  std::filesystem::path dir;
  std::shared_ptr<FakeLocal> fake = std::make_shared<FakeLocal>();
  std::unique_ptr<rpc::GenericServer> server;
  std::shared_ptr<rpc::GenericChannel> channel;

  LocalNode() {
    // The process id keeps test processes running side by side off each other's socket. Within one
    // process the path is the same for each LocalNode, so only one may live at a time.
    dir = std::filesystem::temp_directory_path() / ("qz-local-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string address = "unix:" + (dir / ".s.QZ.5432").string();
    auto s = LocalGrpcServer(fake).serve(rt.executor(), address);
    if (!s) throw std::runtime_error(s.error().text);
    server = std::move(*s);
    auto c = rt.run(rpc::GenericChannel::connect({.address = address, .connect_timeout = 2000ms}));
    if (!c) throw std::runtime_error(c.error().text);
    channel = *c;
  }
  // The folder holds the server's socket, so it is removed only after channel and server are gone.
  ~LocalNode() {
    fake->release = true;
    channel.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }
  // Rep stands first because it cannot be deduced from the arguments and callers must name it, as
  // in call<InfoReply>(...); Req follows from `request`.
  template <class Rep, class Req>
  Outcome<Rep> call(std::string path, const Req& request, std::optional<std::chrono::milliseconds> t = 5000ms) {
    return rt.run(rpc::typed_call<Rep>(channel, std::move(path), request, {.timeout = t}));
  }
  Outcome<std::string> raw(std::string path, std::string bytes) {
    return rt.run(channel->call(std::move(path), std::move(bytes), {.timeout = 5000ms}));
  }
};

// Calls `op` on the client with `request` and checks what the fake saw and answered.
template <class Req, class Op>
void expect_round_trip(PeerNode& n, const std::string& method, const Req& request, Op op) {
  // `op` only builds the awaitable; run() drives it and blocks until the reply is there, so the
  // references it holds to `request` and the client stay valid.
  auto reply = n.rt.run(op(*n.client, request));
  // In a helper, ASSERT leaves only the helper: after one failed method the calling test still
  // goes on to the next.
  ASSERT_TRUE(reply.has_value()) << method << ": " << reply.error().text;
  using Rep = typename std::remove_cvref_t<decltype(reply)>::value_type;
  Rep expected = reply_for<Rep>(request);
  // For complete the expected result is the transaction id, so txid 77 must come back as result
  // 77. The test is `if constexpr` because other reply types need not have a `result` field.
  if constexpr (std::is_same_v<Req, ClusterComplete>) expected.result = request.txid;
  EXPECT_EQ(debug_text(*reply), debug_text(expected)) << method;
  // The reply alone would not show a request field lost in encoding or decoding, so the request as
  // the fake received it is compared with the one sent.
  EXPECT_EQ(n.fake->last(method), debug_text(request)) << method;
}

}  // namespace

TEST(PeerService, ClientCallsEveryMethodAndGetsTheReply) {
  PeerNode n;
  auto opts = rpc::CallOptions::within(5000ms);
  expect_round_trip(n, "data", WalDataRequest{.term = 5, .data = {{.subterm = 2, .version = {1, 3}}}, .base = kBase},
                    [&](GrpcClient& c, const auto& r) { return c.data(r, opts); });
  expect_round_trip(n, "ping", PingEventRequest{.term = 9, .logc = 4, .base = kBase},
                    [&](GrpcClient& c, const auto& r) { return c.ping(r, opts); });
  expect_round_trip(n, "election", ElectionEventRequest{.to_term = 10, .base = kBase},
                    [&](GrpcClient& c, const auto& r) { return c.election(r, opts); });
  expect_round_trip(n, "confirm", CompleteEventRequest{.commit = true, .term = 10, .base = kBase},
                    [&](GrpcClient& c, const auto& r) { return c.confirm(r, opts); });
  expect_round_trip(n, "history", HistoryEventRequest{.terms = {{.from_term = 1, .to_term = 4}}, .base = kBase},
                    [&](GrpcClient& c, const auto& r) { return c.history(r, opts); });
  expect_round_trip(n, "checkin", CheckinInput{.used = EntityKey{.term = 3, .subterm = 4, .version = 1}},
                    [&](GrpcClient& c, const auto& r) { return c.checkin(r, opts); });
  expect_round_trip(n, "modify", ClusterInput{.orig = PeerUuid{5, 6}, .base = kBase},
                    [&](GrpcClient& c, const auto& r) { return c.modify(r, opts); });
  expect_round_trip(n, "complete", ClusterComplete{.txid = 77, .commit = SubtermState::PartyCommited, .base = kBase},
                    [&](GrpcClient& c, const auto& r) { return c.complete(r, opts); });
  expect_round_trip(n, "apply", WalDataResponse{.term = 8, .base = kBase},
                    [&](GrpcClient& c, const auto& r) { return c.apply(r, opts); });
  // checkout goes out with default call options rather than `opts`, so that form is covered as
  // well.
  expect_round_trip(n, "checkout", CheckoutInput{.original = true, .term = 8, .subterm = 2, .base = kBase},
                    [&](GrpcClient& c, const auto& r) { return c.checkout(r, {}); });
}

TEST(PeerService, OperationStatusesReachTheCallerUnchanged) {
  PeerNode n;
  // The last text has Cyrillic and other non-ASCII letters: gRPC percent-encodes the status
  // message on the wire, and the caller must still get the same text back.
  struct Case {
    std::string method;
    rpc::Status status;
  } cases[] = {
      {"ping", {3, "no peer", {}}},
      {"history", {14, "Not yet loaded", {}}},
      {"checkin", {15, "Requered to run transactions for data: 1.2.3", {}}},
      {"modify", {10, "no db", {}}},
      {"complete", {2, "An invalid 'commit' field value: 12", {}}},
      {"election", {9, "already voted: Стоп — ü", {}}},
  };
  // The fake looks failures up by method name, so they must be in place before the first call.
  for (const auto& c : cases) n.fake->failures[c.method] = c.status;
  // The reply is taken as `auto` because the methods return different reply types; only the error
  // side, common to them, is looked at.
  auto check = [&](const std::string& method, auto reply) {
    ASSERT_FALSE(reply.has_value()) << method;
    EXPECT_EQ(reply.error().code, n.fake->failures[method].code) << method;
    EXPECT_EQ(reply.error().text, n.fake->failures[method].text) << method;
  };
  check("ping", n.rt.run(n.client->ping(PingEventRequest{})));
  check("history", n.rt.run(n.client->history(HistoryEventRequest{})));
  check("checkin", n.rt.run(n.client->checkin(CheckinInput{})));
  check("modify", n.rt.run(n.client->modify(ClusterInput{})));
  check("complete", n.rt.run(n.client->complete(ClusterComplete{.commit = 12})));
  check("election", n.rt.run(n.client->election(ElectionEventRequest{})));
}

TEST(PeerService, RoutesOnlyTheTwelveExactPaths) {
  PeerNode n;
  auto ping = encode_to_string(PingEventRequest{.base = kBase});
  // A query string is not part of the match: this call must reach ping, which the count of 1 below
  // confirms.
  auto r = n.raw("/rg.Grpc/ping?trace=1", ping);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(n.fake->calls, 1);
  // Near misses: wrong case, a trailing slash, a longer name, no method name, and paths of other
  // services. Each must give 12, gRPC's code for unimplemented, with an empty text.
  for (std::string path : {"/rg.Grpc/Ping", "/rg.Grpc/ping/", "/rg.Grpc/pingx", "/rg.Grpc/", "/db.LocalGrpc/info",
                           "/other/ping"}) {
    auto u = n.raw(path, ping);
    ASSERT_FALSE(u.has_value()) << path;
    EXPECT_EQ(u.error().code, 12) << path;
    EXPECT_EQ(u.error().text, "") << path;
  }
  // Still the one call from the query-string request, so none of the refused paths ran an
  // operation.
  EXPECT_EQ(n.fake->calls, 1);
}

TEST(PeerService, WholeAnswersUnimplementedAtOnce) {
  PeerNode n;
  auto start = std::chrono::steady_clock::now();
  // The deadline is 10 s but the answer must come within 5 s, so a call that merely hung until its
  // deadline would fail here, by its time as well as its code.
  auto r = n.raw("/rg.Grpc/whole", encode_to_string(WalDataRequest{.term = 1}), 10000ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 12);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(PeerService, RequestDecoding) {
  PeerNode n;
  // A message of length 0 reaches the operation as the default message.
  ASSERT_TRUE(n.raw("/rg.Grpc/ping", "").has_value());
  EXPECT_EQ(n.fake->last("ping"), debug_text(PingEventRequest{}));

  // Bytes that do not decode: status 13 with the decoder's text; no operation runs.
  int before = n.fake->calls;
  // 0x12 is 2 * 8 + 2: field 2 with wire type 2, length-delimited, where commit needs a varint.
  // The length 2 is passed explicitly because the zero byte would otherwise end the string.
  auto bad = n.raw("/rg.Grpc/complete", std::string("\x12\x00", 2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 13);
  EXPECT_EQ(bad.error().text,
            "failed to decode Protobuf message: ClusterComplete.commit: invalid wire type: LengthDelimited (expected Varint)");
  EXPECT_EQ(n.fake->calls, before);
}

TEST(PeerService, ReplyThatDoesNotDecodeFailsTheCall) {
  Runtime rt;
  // A raw route stands in for the typed server, since that one would encode a valid reply. The
  // byte 0x0e is 1 * 8 + 6: field 1 with wire type 6, which Protobuf does not define.
  std::vector<rpc::Route> routes = {{"/rg.Grpc/ping", [](rpc::RawRequest) -> asio::awaitable<Outcome<std::string>> {
                                       co_return std::string("\x0e", 1);
                                     }}};
  auto server = rpc::GenericServer::start(rt.executor(), {.address = "127.0.0.1:0", .max_concurrent_streams = 16}, routes);
  ASSERT_TRUE(server.has_value());
  auto client = rt.run(GrpcClient::connect("127.0.0.1:" + std::to_string((*server)->port()), 0ms));
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto r = rt.run(client->ping(PingEventRequest{}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 13);
  EXPECT_EQ(r.error().text, "failed to decode Protobuf message: invalid wire type value: 6");
}

TEST(PeerService, DeadlineCancelsTheOperation) {
  PeerNode n;
  // With `hold` set the operation does not finish by itself, so only the 200 ms deadline can end
  // the call.
  n.fake->hold = true;
  auto r = n.rt.run(n.client->ping(PingEventRequest{.base = kBase}, {.timeout = 200ms}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, 1);
  EXPECT_EQ(r.error().text, "Timeout expired");
  // The caller may see its timeout before the server has finished cancelling, so the fake's
  // counters are polled instead of read once.
  EXPECT_TRUE(eventually([&] { return n.fake->cancelled == 1 && n.fake->running == 0; }));
}

TEST(PeerService, SixteenRequestsPerConnectionAndTheSeventeenthWaits) {
  PeerNode n;
  n.fake->hold = true;
  std::vector<std::future<Outcome<CommonReply>>> calls;
  // spawn() starts each call without waiting for it, so all 17 are under way together on the one
  // connection. Their 20 s deadline has to outlast the waiting and the pause below.
  for (uint64_t i = 0; i < 17; ++i)
    calls.push_back(n.rt.spawn(n.client->complete(ClusterComplete{.txid = i}, {.timeout = 20000ms})));
  ASSERT_TRUE(eventually([&] { return n.fake->running == 16; }));
  // Right after the sixteenth has started, a seventeenth could simply be late. The pause gives it
  // time to arrive, so a count still at 16 means it is being kept back.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(n.fake->calls, 16);
  // Once held calls finish, their streams free up and the waiting one gets its turn, which brings
  // the count to 17.
  n.fake->release = true;
  for (auto& f : calls) EXPECT_TRUE(Runtime::wait(std::move(f)).has_value());
  EXPECT_EQ(n.fake->calls, 17);
}

// A node busy with transactions still answers its peers' health checks: the
// server's executor has every thread held by modify handlers, and a ping is
// answered all the same, while a call of another method waits.
TEST(PeerService, PingIsAnsweredWhileEveryThreadOfTheExecutorIsHeld) {
  // The client needs a runtime of its own, or the blocked handlers would stall the calling side
  // too. The server's 2 must match the number of modifies started below, or a thread would stay
  // free.
  Runtime server_rt(2);
  Runtime client_rt(2);
  auto fake = std::make_shared<FakePeer>();
  fake->blocking = {"modify"};
  auto served = GrpcServer(fake).serve(server_rt.executor(), "127.0.0.1:0");
  ASSERT_TRUE(served) << served.error().text;
  std::unique_ptr<rpc::GenericServer> server = std::move(*served);
  // A failed ASSERT returns from the test before the release near its end. This guard is declared
  // after the runtimes and the server, so it is destroyed before them and frees the handlers on
  // that path too.
  struct Release {
    FakePeer& fake;
    ~Release() { fake.release = true; }  // the held threads go before the runtimes are joined
  } release{*fake};
  auto client = client_rt.run(GrpcClient::connect("http://127.0.0.1:" + std::to_string(server->port()), 2000ms));
  ASSERT_TRUE(client) << client.error().text;

  std::vector<std::future<Outcome<ClusterReply>>> modifies;
  for (int i = 0; i < 2; ++i) modifies.push_back(client_rt.spawn(client->modify(ClusterInput{}, {.timeout = 20000ms})));
  // Both modifies must really be running before the next calls, or those would find a free thread.
  ASSERT_TRUE(eventually([&] { return fake->running == 2; })) << "the modifies never held the executor";

  // The control: a method other than ping must time out now. Without it, a ping that succeeds
  // would prove nothing about a held executor.
  auto other = client_rt.run(client->checkout(CheckoutInput{}, {.timeout = 300ms}));
  ASSERT_FALSE(other.has_value()) << "the executor was not held";
  EXPECT_EQ(other.error().text, "Timeout expired");

  auto ping = client_rt.run(client->ping(PingEventRequest{.base = kBase}, {.timeout = 2000ms}));
  ASSERT_TRUE(ping.has_value()) << ping.error().code << " " << ping.error().text;
  EXPECT_EQ(ping->base, kBase);

  fake->release = true;
  for (auto& f : modifies) EXPECT_TRUE(Runtime::wait(std::move(f)).has_value());
}

TEST(LocalService, ServesTheFourMethodsOnTheUnixSocket) {
  LocalNode n;
  auto m = n.call<CommonReply>("/db.LocalGrpc/modify", DbInputEntity{.tx = 901, .user_role = "app"});
  ASSERT_TRUE(m.has_value()) << m.error().text;
  // The fake answers with the request's transaction id, so distinct ids, 901 here and 902 below,
  // tie each reply to its own request.
  EXPECT_EQ(m->result, 901u);
  EXPECT_EQ(n.fake->last("modify"), debug_text(DbInputEntity{.tx = 901, .user_role = "app"}));

  auto c = n.call<CommonReply>("/db.LocalGrpc/complete", ClusterComplete{.txid = 902, .base = kBase});
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(c->result, 902u);

  auto m2 = n.call<InfoReply>("/db.LocalGrpc/merge", MergeRequest{.pull = true});
  ASSERT_TRUE(m2.has_value()) << m2.error().text;
  EXPECT_EQ(n.fake->last("merge"), debug_text(MergeRequest{.pull = true}));

  // 10 MiB each way. The limit only bounds a hang: on a machine loaded by
  // the cluster tests beside it, the copy and the codec take seconds.
  std::string big(10 * 1024 * 1024, 'q');
  // 10 MiB is over gRPC's default receive limit of 4 MiB, so this fails in either direction if
  // that default is in force. The query string must be ignored here as well.
  auto i = n.call<InfoReply>("/db.LocalGrpc/info?trace=1", InfoRequest{.input = big}, 60000ms);
  ASSERT_TRUE(i.has_value()) << i.error().text;
  ASSERT_EQ(i->rows.size(), 1u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 10 MiB.
  EXPECT_TRUE(i->rows[0].value == big);
}

TEST(LocalService, FailuresBeforeAndFromTheOperation) {
  LocalNode n;
  // The last two name ping, which belongs to the peer service: the local socket must not serve it
  // under either service name.
  for (std::string path : {"/db.LocalGrpc/Modify", "/db.LocalGrpc/modify/", "/db.LocalGrpc/", "/db.LocalGrpc/ping",
                           "/rg.Grpc/ping"}) {
    auto u = n.raw(path, "");
    ASSERT_FALSE(u.has_value()) << path;
    EXPECT_EQ(u.error().code, 12) << path;
    EXPECT_EQ(u.error().text, "") << path;
  }
  // 0x28 0x01 is field 5 as a varint of value 1; 0x2a then opens field 5 as length-delimited, and
  // the input ends before its length. Only the start of the error text is checked.
  auto bad = n.raw("/db.LocalGrpc/modify", std::string("\x28\x01\x2a", 3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 13);
  EXPECT_TRUE(bad.error().text.starts_with("failed to decode Protobuf message: ")) << bad.error().text;
  // Neither the unknown paths nor the undecodable body reached an operation; this has to be
  // checked before the calls below raise the count.
  EXPECT_EQ(n.fake->calls, 0);

  n.fake->failures["complete"] = {2, "no cluster receiver available to commit", {}};
  n.fake->failures["modify"] = {10, "Your changes conflict with schema.", {}};
  auto c = n.call<CommonReply>("/db.LocalGrpc/complete", ClusterComplete{});
  // The whole Status is compared, so its third member must arrive empty too.
  EXPECT_EQ(c.error(), (rpc::Status{2, "no cluster receiver available to commit", {}}));
  auto m = n.call<CommonReply>("/db.LocalGrpc/modify", DbInputEntity{});
  EXPECT_EQ(m.error(), (rpc::Status{10, "Your changes conflict with schema.", {}}));

  // Set only now, after the two failing calls; info has no failure registered and is left to run
  // into its 200 ms deadline.
  n.fake->hold = true;
  auto t = n.call<InfoReply>("/db.LocalGrpc/info", InfoRequest{.input = "S"}, 200ms);
  EXPECT_EQ(t.error(), (rpc::Status{1, "Timeout expired", {}}));
  EXPECT_TRUE(eventually([&] { return n.fake->cancelled == 1; }));
}
