// The peer gate: which callers the peer port admits and in whose names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/peer_gate.hpp"

namespace qz::rmc {
namespace {

namespace ip = boost::asio::ip;

TEST(PeerGateTest, CallerHostOfEachForm) {
  struct Case {
    const char* peer;
    const char* host;  // "" for none
  };
  const std::vector<Case> cases{
      {"ipv4:10.1.2.3:50000", "10.1.2.3"},
      {"ipv6:[::1]:50000", "::1"},
      {"ipv6:%5B::1%5D:50000", "::1"},
      {"ipv6:[::ffff:10.1.2.3]:50000", "10.1.2.3"},  // mapped: the IPv4 host
      {"ipv6:[fe80::1%25eth0]:50000", "fe80::1"},
      {"unix:/tmp/s", ""},
      {"ipv4:not-an-address:1", ""},
      {"ipv6:::1:50000", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto host = caller_host(c.peer);
    EXPECT_EQ(host ? host->to_string() : std::string(), c.host) << c.peer;
  }
}

TEST(PeerGateTest, AdmitsConfiguredHostsAndTheirIdsOnly) {
  PeerGate gate;
  const types::PeerUuid own{0, 1}, a{0, 2}, b{0, 3}, c{0, 4}, stranger{0, 9};
  gate.set_own(own);
  gate.add(ip::make_address("10.0.0.2"), a);
  gate.add(ip::make_address("10.0.0.3"), b);
  gate.add(ip::make_address("10.0.0.3"), c);  // two nodes on one host

  EXPECT_FALSE(gate.admit("ipv4:10.0.0.2:4000", nullptr));
  EXPECT_FALSE(gate.admit("ipv6:[::ffff:10.0.0.3]:4000", nullptr));
  for (const char* peer : {"ipv4:10.0.0.9:4000", "ipv4:10.0.0.1:4000", "unix:/x"}) {
    const auto refused = gate.admit(peer, nullptr);
    ASSERT_TRUE(refused) << peer;
    EXPECT_EQ(refused->code, types::rpc::code::permission_denied);
  }
  EXPECT_EQ(gate.admit("ipv4:10.0.0.9:4000", nullptr)->text, "permission denied: 10.0.0.9 is not a peer of this node");

  EXPECT_TRUE(gate.speaks_for("ipv4:10.0.0.2:1", a));
  EXPECT_FALSE(gate.speaks_for("ipv4:10.0.0.2:1", b));
  EXPECT_TRUE(gate.speaks_for("ipv4:10.0.0.3:1", b));
  EXPECT_TRUE(gate.speaks_for("ipv4:10.0.0.3:1", c));  // a host speaks for each node configured there
  EXPECT_FALSE(gate.speaks_for("ipv4:10.0.0.3:1", own));
  EXPECT_FALSE(gate.speaks_for("ipv4:10.0.0.9:1", a));

  for (const auto& id : {own, a, b, c}) EXPECT_TRUE(gate.member(id));
  EXPECT_FALSE(gate.member(stranger));
}

// With TLS, the certificate's name decides: at the door it must be a
// configured peer, in a request it must be the sender. Two nodes on one
// host no longer speak for each other.
TEST(PeerGateTest, WithCertificatesTheNameMustBeTheSender) {
  PeerGate gate;
  const types::PeerUuid own{0, 1}, b{0, 3}, c{0, 4};
  gate.set_own(own);
  gate.add(ip::make_address("10.0.0.3"), b);
  gate.add(ip::make_address("10.0.0.3"), c);
  EXPECT_TRUE(gate.certified_as(std::nullopt, b)) << "plaintext: no certificate to compare";
  EXPECT_FALSE(gate.tls());

  gate.require_certificates({.ca_file = "ca.pem", .cert_file = "n.pem", .key_file = "n.key"});
  ASSERT_TRUE(gate.tls());
  EXPECT_EQ(gate.tls()->cert_file, "n.pem");

  struct Case {
    const char* peer;
    std::optional<std::string> name;
    bool admitted;
  };
  const std::vector<Case> cases{
      {"ipv4:10.0.0.3:4000", b.fmt(), true},
      {"ipv4:10.0.0.3:4000", "00000000-0000-0000-0000-000000000004", true},
      {"ipv4:10.0.0.3:4000", "00000000-0000-0000-0000-00000000000A", false},  // not configured
      {"ipv4:10.0.0.3:4000", own.fmt(), false},                             // this node's own name
      {"ipv4:10.0.0.3:4000", "node-b", false},
      {"ipv4:10.0.0.3:4000", std::nullopt, false},
      {"ipv4:10.0.0.9:4000", b.fmt(), false},  // the address still counts
  };
  for (const auto& k : cases) {
    const auto refused = gate.admit(k.peer, nullptr, k.name);
    EXPECT_EQ(!refused, k.admitted) << k.peer << " " << k.name.value_or("(none)");
    if (refused) {
      EXPECT_EQ(refused->code, types::rpc::code::permission_denied);
    }
  }
  EXPECT_EQ(gate.admit("ipv4:10.0.0.3:4000", nullptr, own.fmt())->text,
            "permission denied: the certificate of 10.0.0.3 names " + own.fmt() + ", not a peer of this node");

  EXPECT_TRUE(gate.certified_as(b.fmt(), b));
  EXPECT_TRUE(gate.certified_as("00000000-0000-0000-0000-000000000003", b));
  EXPECT_FALSE(gate.certified_as(c.fmt(), b)) << "a neighbour on the same host";
  EXPECT_FALSE(gate.certified_as(std::nullopt, b));
  EXPECT_FALSE(gate.certified_as("", b));
}

}  // namespace
}  // namespace qz::rmc
