// Who reaches a node's peer port, and in whose name: three qzserv processes
// on loopback (every node's row says 127.0.0.1), and callers that are no
// node of the cluster. A caller from another loopback address (127.0.0.2)
// stands for a stranger's host; a caller from 127.0.0.1 that names an id no
// row holds stands for a stranger on a peer's host. With TLS, certificates
// made with openssl tell the callers on one host apart.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

// One call as above over TLS with `files` (CA, certificate, key; the
// certificate empty: none shown), from 127.0.0.1, accepting the server
// only as `server_id`.
Answer call_tls(const std::array<std::string, 3>& files, std::uint16_t port, const std::string& server_id,
                const std::string& path, const std::string& body) {
  auto read = [](const std::string& f) {
    std::ifstream in(f);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  grpc::SslCredentialsOptions ssl{.pem_root_certs = read(files[0])};
  if (!files[1].empty()) {
    ssl.pem_cert_chain = read(files[1]);
    ssl.pem_private_key = read(files[2]);
  }
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(server_id);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port), grpc::SslCredentials(ssl), args);
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Slice slice(body);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer reply;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, path, request, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&reply, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  Answer out{.code = status.error_code(), .text = status.error_message(), .bytes = {}};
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
    before_start();
    if (HasFatalFailure()) return;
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

  // Runs once the nodes' settings rows are written, before their servers start.
  virtual void before_start() {}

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

// The cluster with mutual TLS on its peer ports: each node holds a
// certificate of the cluster's CA that names its id.
class PeerTlsTest : public PeerTrustTest {
 protected:
  void before_start() override {
    dir = cluster->node(0).root / "pki";
    std::filesystem::create_directories(dir);
    make_ca("ca");
    make_ca("other-ca");
    for (int i = 0; i < 3; ++i) {
      const std::string id = cluster->node(i).id;
      make_cert("ca", node_name(i), id, "DNS:" + id + ",URI:urn:uuid:" + id);
      ASSERT_TRUE(cluster->node(i).pg->exec(fmt::format(
          "insert into public.qz_config (name, module, value) values ('tls_ca_file', 'C', '{}'), "
          "('tls_cert_file', 'C', '{}'), ('tls_key_file', 'C', '{}')",
          file("ca.pem"), file(node_name(i) + ".pem"), file(node_name(i) + ".key"))));
    }
    // Of the right CA but naming no node; of another CA naming node 1.
    make_cert("ca", "stranger", made_up.fmt(), "DNS:" + made_up.fmt());
    make_cert("other-ca", "forged-1", cluster->node(1).id, "DNS:" + cluster->node(1).id);
  }

  static std::string node_name(int i) { return "node" + std::to_string(i); }
  std::string file(const std::string& name) const { return (dir / name).string(); }
  std::array<std::string, 3> files_of(const std::string& name, const std::string& ca = "ca") const {
    return {file(ca + ".pem"), file(name + ".pem"), file(name + ".key")};
  }

  void sh(const std::string& command) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  void make_ca(const std::string& ca) {
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + ca +
       " -keyout " + file(ca + ".key") + " -out " + file(ca + ".pem"));
  }
  void make_cert(const std::string& ca, const std::string& name, const std::string& cn, const std::string& san) {
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + cn + " -keyout " +
       file(name + ".key") + " -out " + file(name + ".csr"));
    std::ofstream(file(name + ".ext")) << "subjectAltName=" << san << "\n";
    sh("openssl x509 -req -days 2 -in " + file(name + ".csr") + " -CA " + file(ca + ".pem") + " -CAkey " +
       file(ca + ".key") + " -CAcreateserial -extfile " + file(name + ".ext") + " -out " + file(name + ".pem"));
  }

  std::filesystem::path dir;
};

// The cluster replicates over TLS (the fixture's start), and its peer port
// serves only callers whose certificate names the node they speak for:
// from a peer's own address, a caller without a certificate, with one of
// another CA, with one naming no node, or with a node's certificate
// speaking as another node gets nothing.
TEST_F(PeerTlsTest, OnlyTheNodeACertificateNamesIsServedInItsName) {
  const int target = 2;
  const std::string server = cluster->node(target).id;
  const std::string as_node1 = data_request(id_of(1));

  const Answer plaintext = call_from("127.0.0.1", port_of(target), "/rg.Grpc/data", as_node1);
  EXPECT_EQ(plaintext.code, 14) << plaintext.text;

  struct Case {
    const char* what;
    std::array<std::string, 3> files;
    int code;
  };
  const std::vector<Case> cases{
      {"no certificate", {file("ca.pem"), "", ""}, 14},
      {"a certificate of another CA", files_of("forged-1", "other-ca"), 14},
      {"a certificate naming no node", files_of("stranger"), 7},
      {"node 0's certificate speaking as node 1", files_of(node_name(0)), 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // other-ca's caller does not trust the node either: give it both CAs.
    auto files = c.files;
    if (files[0] == file("other-ca.pem")) {
      std::ofstream(file("both.pem")) << std::ifstream(file("ca.pem")).rdbuf()
                                      << std::ifstream(file("other-ca.pem")).rdbuf();
      files[0] = file("both.pem");
    }
    const Answer a = call_tls(files, port_of(target), server, "/rg.Grpc/data", as_node1);
    EXPECT_EQ(a.code, c.code) << a.text;
    EXPECT_EQ(a.bytes.find("secret-row"), std::string::npos);
  }
  // Logged once per caller and name, however often it calls.
  (void)call_tls(files_of(node_name(0)), port_of(target), server, "/rg.Grpc/data", as_node1);
  EXPECT_EQ(count_in_file(cluster->node(target).log_path(), "but its certificate names " + cluster->node(0).id), 1u);

  // Node 1 with its own certificate is served, also from the address
  // every node shares here.
  const Answer honest = call_tls(files_of(node_name(1)), port_of(target), server, "/rg.Grpc/data", as_node1);
  EXPECT_EQ(honest.code, 0) << honest.text;
  EXPECT_NE(honest.bytes.find("secret-row"), std::string::npos);
  // Node 1's certificate does not pass for the server's either: a caller
  // that expects node 1 at node 2's port refuses it.
  const Answer wrong_server = call_tls(files_of(node_name(0)), port_of(target), cluster->node(1).id, "/rg.Grpc/data",
                                       data_request(id_of(0)));
  EXPECT_EQ(wrong_server.code, 14) << wrong_server.text;

  auto s = cluster->standin(0);
  ASSERT_TRUE(s) << s.error().text;
  auto r = (*s)->run(TxRequest{.statements = {"insert into public.t values (2, 'after')"}});
  EXPECT_TRUE(r && r->committed) << (r ? r->error : r.error().text);
  EXPECT_TRUE(cluster->wait_for_same("select count(*) from public.t", kSameWait));
  EXPECT_EQ(cluster->leftovers(), "");
}

}  // namespace
}  // namespace qz::serv
