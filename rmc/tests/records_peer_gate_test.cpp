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

}  // namespace
}  // namespace qz::rmc
