// Who reaches a node's peer port, and in whose name: three qzserv processes
// on loopback (every node's row says 127.0.0.1), and callers that are no
// node of the cluster. A caller from another loopback address (127.0.0.2)
// stands for a stranger's host; a caller from 127.0.0.1 that names an id no
// row holds stands for a stranger on a peer's host.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "cluster_harness/cluster_harness.hpp"
#include "gen/messages.hpp"
#include "rpc/codec.hpp"

namespace qz::serv {
namespace {

using namespace std::chrono_literals;
using testing::LocalCluster;
using standin::TxRequest;

constexpr auto kLeaderWait = 40s;
constexpr auto kSameWait = 30s;

struct Answer {
  int code = -1;  // the gRPC status code; 0: answered; -1: no connection
  std::string text;
  std::string bytes;  // the answer message
};

// One call to `path` on 127.0.0.1:`port`, its connection made from the
// source address `from`.
Answer call_from(const std::string& from, std::uint16_t port, const std::string& path, const std::string& body) {
  Answer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return out;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto channel = grpc::CreateInsecureChannelFromFd("peer", fd);  // takes fd
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::CompletionQueue cq;
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  auto call = stub.PrepareUnaryCall(&ctx, path, request, &cq);
  call->StartCall();
  grpc::ByteBuffer reply;
  grpc::Status status;
  call->Finish(&reply, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  out.code = status.error_code();
  out.text = status.error_message();
  if (status.ok()) {
    std::vector<grpc::Slice> slices;
    (void)reply.Dump(&slices);
    for (const auto& s : slices) out.bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

std::size_t count_in_file(const std::filesystem::path& path, const std::string& needle) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class PeerTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = LocalCluster::start({.nodes = 3, .qzserv = QZSERV_BINARY});
    ASSERT_TRUE(c) << c.error().text;
    cluster = std::move(*c);
    ASSERT_TRUE(cluster->exec_all("create table public.t (id bigint primary key, v text)"));
    ASSERT_TRUE(cluster->start_servers());
    auto view = cluster->wait_for_leader(kLeaderWait);
    ASSERT_TRUE(view) << view.error().text;
    term = view->term;
    auto s = cluster->standin(0);
    ASSERT_TRUE(s) << s.error().text;
    ASSERT_TRUE((*s)->watch("public.t"));
    // A node refuses its clients' writes from its start until it has joined
    // and holds what its peers committed (a few ping cycles after the
    // election).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto r = (*s)->run(TxRequest{.statements = {"insert into public.t values (1, 'secret-row')"}});
      ASSERT_TRUE(r) << r.error().text;
      if (r->committed) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "node 0 refused writes for 20 s: " << r->error;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto same = cluster->wait_for_same("select count(*) from public.t", kSameWait);
    ASSERT_TRUE(same) << same.error().text;
  }

  void TearDown() override {
    if (HasFailure() && cluster) cluster->keep_logs(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  types::PeerUuid id_of(int i) { return *types::PeerUuid::parse(cluster->node(i).id); }
  std::uint16_t port_of(int i) { return cluster->node(i).peer_port; }
  types::BaseApi signed_by(types::PeerUuid id) { return types::BaseApi{.version = 1, .caller_idx = 0, .peer = id}; }

  // What node `node` holds of the current term's first sub-terms, asked in
  // the name of `sender`.
  std::string data_request(types::PeerUuid sender) {
    types::WalDataRequest request{.term = term, .data = {}, .base = signed_by(sender)};
    for (std::uint32_t s = 1; s <= 4; ++s) request.data.push_back(types::WalDataEntityRequest{.subterm = s, .version = {}});
    return types::rpc::encode_bytes(request);
  }

  std::unique_ptr<LocalCluster> cluster;
  std::uint64_t term = 0;
  const types::PeerUuid made_up = types::PeerUuid{0x7c0de000deadbeefULL, 0x4000800000000099ULL};
};

// The peer port serves the configured nodes only, each in its own name: a
// caller from an address no row holds is refused before its request is
// read, and one from a peer's address that names an id not configured there
// (or carries an origin that is no node) is refused too. The cluster's own
// traffic goes on, and nothing is left prepared or open.
TEST_F(PeerTrustTest, OnlyConfiguredNodesAreServedInTheirOwnNames) {
  const int target = 2;
  types::ClusterInput modify;
  modify.orig = made_up;
  modify.base = signed_by(id_of(1));
  modify.checkin = types::CheckinReply{};
  types::ClusterComplete complete{.txid = 77,
                                  .commit = types::SubtermState::PartySaved,
                                  .key = types::EntityKey{.term = term, .subterm = 900, .version = 0},
                                  .orig = made_up,
                                  .prev = std::nullopt,
                                  .base = signed_by(id_of(1))};
  types::WalDataResponse apply{.term = term + 100, .data = {}, .base = signed_by(id_of(1))};
  types::WalData item;
  item.subterm = 1;
  item.data.push_back(types::DbInputEntity{.tx = 1, .origin = made_up});
  types::WalDataResponse apply_made_up{.term = term + 100, .data = {item}, .base = signed_by(id_of(1))};

  struct Case {
    const char* what;
    std::string from;
    std::string path;
    std::string body;
  };
  const std::vector<Case> cases{
      {"a stranger's host reads committed rows", "127.0.0.2", "/rg.Grpc/data", data_request(id_of(1))},
      {"a stranger's host asks the node's id", "127.0.0.2", "/rg.Grpc/data", types::rpc::encode_bytes(types::WalDataRequest{})},
      {"a stranger's host applies a made-up term", "127.0.0.2", "/rg.Grpc/apply", types::rpc::encode_bytes(apply)},
      {"a stranger's host sends an undecodable body", "127.0.0.2", "/rg.Grpc/modify", std::string("\xff\xff\xff", 3)},
      {"a made-up sender reads committed rows", "127.0.0.1", "/rg.Grpc/data", data_request(made_up)},
      {"a made-up candidate asks for a vote", "127.0.0.1", "/rg.Grpc/election",
       types::rpc::encode_bytes(types::ElectionEventRequest{.to_term = term + 1, .ps = types::Ps{}, .base = signed_by(made_up)})},
      {"a request naming no sender", "127.0.0.1", "/rg.Grpc/history", types::rpc::encode_bytes(types::HistoryEventRequest{})},
      {"a change under a made-up origin", "127.0.0.1", "/rg.Grpc/modify", types::rpc::encode_bytes(modify)},
      {"a prepare under a made-up origin", "127.0.0.1", "/rg.Grpc/complete", types::rpc::encode_bytes(complete)},
      {"an apply of a made-up origin's change", "127.0.0.1", "/rg.Grpc/apply", types::rpc::encode_bytes(apply_made_up)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer a = call_from(c.from, port_of(target), c.path, c.body);
    EXPECT_EQ(a.code, 7) << a.text;
  }
  // Refused strangers are logged once per address, however often they call.
  EXPECT_EQ(count_in_file(cluster->node(target).log_path(), "permission denied to 127.0.0.2"), 1u);

  // A node configured at the caller's address is served in its own name:
  // on one host's loopback that is every node of the cluster.
  const Answer honest = call_from("127.0.0.1", port_of(target), "/rg.Grpc/data", data_request(id_of(1)));
  EXPECT_EQ(honest.code, 0) << honest.text;
  EXPECT_NE(honest.bytes.find("secret-row"), std::string::npos);

  // The cluster goes on, with nothing left over.
  auto s = cluster->standin(0);
  ASSERT_TRUE(s) << s.error().text;
  auto r = (*s)->run(TxRequest{.statements = {"insert into public.t values (2, 'after')"}});
  EXPECT_TRUE(r && r->committed) << (r ? r->error : r.error().text);
  EXPECT_TRUE(cluster->wait_for_same("select count(*) from public.t", kSameWait));
  EXPECT_EQ(cluster->leftovers(), "");
}

// A confirmation or a vote request whose term lies absurdly far above the
// node's own is refused, also in a configured node's name: the cluster
// keeps a term it can still count up from, and a leader.
TEST_F(PeerTrustTest, ATermFarAboveTheNodesOwnIsRefused) {
  const int target = 2;
  const std::uint64_t top = ~std::uint64_t{0} - 1;
  const types::CompleteEventRequest confirm{
      .commit = true, .term = top, .back = std::nullopt, .rsvr = std::nullopt, .base = signed_by(id_of(1))};
  const types::CompleteEventRequest let_go{
      .commit = false, .term = top, .back = std::nullopt, .rsvr = std::nullopt, .base = signed_by(id_of(1))};
  const types::ElectionEventRequest vote{.to_term = top, .ps = types::Ps{}, .base = signed_by(id_of(1))};
  // A vote request within term_min_sec (5 s here) of the term's start is
  // refused as term bouncing whatever its term: the term is let age first.
  std::this_thread::sleep_for(6s);
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/rg.Grpc/confirm", types::rpc::encode_bytes(confirm)},
           {"/rg.Grpc/confirm", types::rpc::encode_bytes(let_go)},
           {"/rg.Grpc/election", types::rpc::encode_bytes(vote)}}) {
    SCOPED_TRACE(path);
    const Answer a = call_from("127.0.0.1", port_of(target), path, body);
    EXPECT_EQ(a.code, 9) << a.text;
    EXPECT_NE(a.text.find("too far above"), std::string::npos) << a.text;
  }
  auto view = cluster->wait_for_leader(kLeaderWait);
  ASSERT_TRUE(view) << view.error().text;
  EXPECT_LT(view->term, std::uint64_t{1} << 32);
  auto status = cluster->status(target);
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_LT(std::stoull((*status)["term"]), std::uint64_t{1} << 32);
}

}  // namespace
}  // namespace qz::serv
