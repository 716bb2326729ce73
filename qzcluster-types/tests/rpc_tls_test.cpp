// Mutual TLS of the transport: certificates made with openssl at run time;
// a server that requires a client certificate of its CA, a channel that
// accepts only the server it expects, and the start-up check of the files.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "rpc/client.hpp"
#include "rpc/server.hpp"
#include "rpc/tls.hpp"
#include "support/runtime.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qz::types::rpc;
using qz::test::Runtime;

namespace {

const std::string kIdA = "00000000-0000-0000-0000-00000000000a";
const std::string kIdB = "00000000-0000-0000-0000-00000000000b";

void sh(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A folder of CAs and certificates, made once for the whole file.
class Pki {
 public:
  Pki() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("qz-tls-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~Pki() { fs::remove_all(dir_); }

  fs::path dir() const { return dir_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  void make_ca(const std::string& ca) {
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + ca +
       " -keyout " + path(ca + ".key") + " -out " + path(ca + ".pem"));
  }
  // A certificate `name` signed by `ca`, subject CN `cn`, with the subject
  // alternative names `san` (openssl's form; empty: none).
  void make_cert(const std::string& ca, const std::string& name, const std::string& cn, const std::string& san) {
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + cn + " -keyout " +
       path(name + ".key") + " -out " + path(name + ".csr"));
    std::ofstream(path(name + ".ext")) << (san.empty() ? "" : "subjectAltName=" + san + "\n");
    sh("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " + path(ca + ".pem") + " -CAkey " +
       path(ca + ".key") + " -CAcreateserial -extfile " + path(name + ".ext") + " -out " + path(name + ".pem"));
  }
  TlsFiles files(const std::string& ca, const std::string& name) const {
    return TlsFiles{.ca_file = path(ca + ".pem"), .cert_file = path(name + ".pem"), .key_file = path(name + ".key")};
  }

 private:
  fs::path dir_;
};

class RpcTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new Pki();
    pki_->make_ca("ca");
    pki_->make_ca("other-ca");
    // Node a names its id as a URI (and for the channels' check as a DNS
    // name); node b by its CN alone; the stranger is signed by another CA.
    pki_->make_cert("ca", "a", "node-a", "DNS:" + kIdA + ",URI:urn:uuid:" + kIdA);
    pki_->make_cert("ca", "b", kIdB, "");
    pki_->make_cert("other-ca", "stranger", kIdB, "");
    pki_->make_cert("other-ca", "impostor", "node-a", "DNS:" + kIdA);
    // Strangers that trust both CAs: only the other side's check stops them.
    std::ofstream(pki_->path("both.pem")) << std::ifstream(pki_->path("ca.pem")).rdbuf()
                                          << std::ifstream(pki_->path("other-ca.pem")).rdbuf();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A server with TLS as node `name`; its echo route answers the name the
  // caller's certificate gives it. Admit refuses a caller named "refuse".
  std::unique_ptr<GenericServer> serve(const std::string& name, Admit admit = {}, const std::string& ca = "ca") {
    Route who{"/t.S/who", [this](RawRequest r) -> asio::awaitable<Outcome<std::string>> {
                co_return r.identity.value_or("(none)");
              }};
    auto s = GenericServer::start(
        rt_.executor(), ServerOptions{.address = "127.0.0.1:0", .admit = std::move(admit), .tls = pki_->files(ca, name)},
        {who});
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
    return s ? std::move(*s) : nullptr;
  }

  Outcome<std::shared_ptr<GenericChannel>> connect(int port, std::optional<TlsFiles> tls, std::string server_name) {
    ChannelOptions o{.address = "127.0.0.1:" + std::to_string(port), .connect_timeout = 2000ms,
                     .tls = std::move(tls), .server_name = std::move(server_name)};
    return rt_.run(GenericChannel::connect(std::move(o)));
  }

  Outcome<std::string> who(const std::shared_ptr<GenericChannel>& c) {
    return rt_.run(c->call("/t.S/who", "", {.timeout = 2000ms}));
  }

  static Pki* pki_;
  Runtime rt_;
};

Pki* RpcTls::pki_ = nullptr;

TEST_F(RpcTls, TheRightCertificatePassesAndTheHandlerLearnsItsName) {
  std::optional<std::string> admitted;
  auto server = serve("a", [&](std::string_view, const std::optional<std::string>& id) -> std::optional<Status> {
    admitted = id;
    return std::nullopt;
  });
  // A URI name and a CN alone both name the caller; the channel accepts
  // the server by the name it expects there.
  auto as_b = connect(server->port(), pki_->files("ca", "b"), kIdA);
  ASSERT_TRUE(as_b) << as_b.error().text;
  EXPECT_EQ(who(*as_b).value_or("failed"), kIdB);
  EXPECT_EQ(admitted, kIdB);

  auto b_server = serve("b");
  auto as_a = connect(b_server->port(), pki_->files("ca", "a"), kIdB);
  ASSERT_TRUE(as_a) << as_a.error().text;
  EXPECT_EQ(who(*as_a).value_or("failed"), kIdA);
}

TEST_F(RpcTls, AdmitRefusesByTheCertificatesName) {
  auto server = serve("a", [](std::string_view, const std::optional<std::string>& id) -> std::optional<Status> {
    if (id == kIdB) return Status{code::permission_denied, "not you", {}};
    return std::nullopt;
  });
  auto as_b = connect(server->port(), pki_->files("ca", "b"), kIdA);
  ASSERT_TRUE(as_b) << as_b.error().text;
  auto r = who(*as_b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, code::permission_denied);
}

TEST_F(RpcTls, CallersWithoutACertificateOfTheCaAreRefused) {
  auto server = serve("a");
  const std::string target = "127.0.0.1:" + std::to_string(server->port());
  const auto ca = load_tls(pki_->files("ca", "a"));
  ASSERT_TRUE(ca);
  auto refused = [&](std::shared_ptr<grpc::ChannelCredentials> creds) {
    grpc::ChannelArguments args;
    args.SetSslTargetNameOverride(kIdA);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, creds, args);
    return !channel->WaitForConnected(std::chrono::system_clock::now() + 2s);
  };
  EXPECT_TRUE(refused(grpc::InsecureChannelCredentials())) << "plaintext";
  EXPECT_TRUE(refused(grpc::SslCredentials({.pem_root_certs = ca->ca_pem}))) << "TLS without a certificate";

  // A certificate of another CA, naming a node of the cluster.
  auto stranger = connect(server->port(), pki_->files("both", "stranger"), kIdA);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().code, code::unavailable);
  EXPECT_NE(stranger.error().text.find("TLS handshake failed"), std::string::npos) << stranger.error().text;
}

TEST_F(RpcTls, TheChannelAcceptsOnlyTheServerItExpects) {
  auto server = serve("a");
  // The server is node a: a channel that expects b there, or that trusts
  // another CA, sends nothing.
  auto wrong_name = connect(server->port(), pki_->files("ca", "b"), kIdB);
  ASSERT_FALSE(wrong_name);
  EXPECT_NE(wrong_name.error().text.find("TLS handshake failed"), std::string::npos) << wrong_name.error().text;

  // A server that names node a, signed by another CA (it would take b's
  // certificate).
  auto impostor = serve("impostor", {}, "both");
  auto to_impostor = connect(impostor->port(), pki_->files("ca", "b"), kIdA);
  ASSERT_FALSE(to_impostor);
  EXPECT_NE(to_impostor.error().text.find("TLS handshake failed"), std::string::npos) << to_impostor.error().text;
}

TEST_F(RpcTls, FilesThatCannotBeUsedFailTheStartNamingTheFile) {
  const TlsFiles good = pki_->files("ca", "a");
  std::ofstream(pki_->path("garbage.pem")) << "not a certificate\n";
  struct Case {
    const char* what;
    TlsFiles files;
    std::string names;  // the file the failure names
    std::string says;
  };
  auto with = [&](auto field, std::string path) {
    TlsFiles f = good;
    f.*field = std::move(path);
    return f;
  };
  const std::vector<Case> cases = {
      {"missing CA", with(&TlsFiles::ca_file, pki_->path("none.pem")), pki_->path("none.pem"), "No such file"},
      {"missing key", with(&TlsFiles::key_file, pki_->path("none.key")), pki_->path("none.key"), "No such file"},
      {"CA not PEM", with(&TlsFiles::ca_file, pki_->path("garbage.pem")), pki_->path("garbage.pem"), "no PEM"},
      {"certificate not PEM", with(&TlsFiles::cert_file, pki_->path("garbage.pem")), pki_->path("garbage.pem"),
       "no PEM"},
      {"key not PEM", with(&TlsFiles::key_file, pki_->path("garbage.pem")), pki_->path("garbage.pem"), "no PEM"},
      {"key of another certificate", with(&TlsFiles::key_file, pki_->path("b.key")), pki_->path("b.key"),
       "not the key"},
      {"certificate of another CA", with(&TlsFiles::ca_file, pki_->path("other-ca.pem")), pki_->path("a.pem"),
       "not accepted by the CA"},
  };
  for (const Case& c : cases) {
    auto s = GenericServer::start(rt_.executor(), ServerOptions{.address = "127.0.0.1:0", .tls = c.files}, {});
    ASSERT_FALSE(s) << c.what;
    EXPECT_NE(s.error().text.find(c.names), std::string::npos) << c.what << ": " << s.error().text;
    EXPECT_NE(s.error().text.find(c.says), std::string::npos) << c.what << ": " << s.error().text;
    auto ch = rt_.run(GenericChannel::connect(
        ChannelOptions{.address = "127.0.0.1:1", .connect_timeout = 500ms, .tls = c.files, .server_name = kIdA}));
    ASSERT_FALSE(ch) << c.what;
    EXPECT_NE(ch.error().text.find(c.names), std::string::npos) << c.what << ": " << ch.error().text;
  }
}

TEST_F(RpcTls, WithoutTlsTheServerKnowsNoName) {
  Route route{"/t.S/who", [](RawRequest r) -> asio::awaitable<Outcome<std::string>> {
                co_return r.identity.value_or("(none)");
              }};
  auto s = GenericServer::start(rt_.executor(), ServerOptions{.address = "127.0.0.1:0"}, {route});
  ASSERT_TRUE(s);
  auto c = connect((*s)->port(), std::nullopt, "");
  ASSERT_TRUE(c);
  EXPECT_EQ(who(*c).value_or("failed"), "(none)");
}

}  // namespace
