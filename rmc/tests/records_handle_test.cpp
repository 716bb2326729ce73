/*
 * Checks how a node's handle is built, copied and read, and how text turns into the ids and
 * addresses it works with. The first tests are tables of text and wanted result; the later ones
 * build a handle, usually through one shared helper, and look at its records through the
 * accessors. Those records sit behind awaitable locks, so such bodies run as coroutines under
 * run_async, and a guard has to be released before the same coroutine locks that record again. The
 * last test fills the term channel on purpose and posts to it, to show that posting does not wait
 * for room.
 */
#include <array>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "records/accessors.hpp"
#include "records/term_post.hpp"
#include "records/handle.hpp"
#include "support/async_run.hpp"
#include "wal/wal.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {
namespace {

using boost::asio::awaitable;

// Packs 16 bytes into an id, first byte highest: the first eight become the high half, the next
// eight the low half. "abcabcab" gives 0x6162636162636162. The cast to uint8_t stops a byte above
// 0x7f from being sign-extended over the bits already shifted in. The text must hold at least 16
// bytes, as the length is not checked.
types::PeerUuid from_bytes(std::string_view sixteen) {
  uint64_t hi = 0, lo = 0;
  for (int k = 0; k < 8; ++k) hi = (hi << 8) | static_cast<uint8_t>(sixteen[k]);
  for (int k = 8; k < 16; ++k) lo = (lo << 8) | static_cast<uint8_t>(sixteen[k]);
  return {hi, lo};
}

TEST(NodeIdFromTextTest, UuidsAndOtherTexts) {
  const types::PeerUuid uuid{0x67e5504410b1426full, 0x9247bb680e5fe0c8ull};
  struct Case {
    std::string text;
    types::PeerUuid want;
  };
  // The UUID reads the same in upper case, without hyphens or in braces. Other text is used as raw
  // bytes: shorter than 16 it is repeated until 16 are filled ("node1" becomes
  // "node1node1node1n"), longer it keeps its last 16, so the 20 characters ending in "ghij" lose
  // their leading "0123". Empty text gives the zero id.
  const Case cases[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", uuid},
      {"67E55044-10B1-426F-9247-BB680E5FE0C8", uuid},
      {"67e5504410b1426f9247bb680e5fe0c8", uuid},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", uuid},
      {"abc", from_bytes("abcabcabcabcabca")},
      {"node1", from_bytes("node1node1node1n")},
      {"0123456789abcdef", from_bytes("0123456789abcdef")},
      {"0123456789abcdefghij", from_bytes("456789abcdefghij")},
      // One hex digit short of a UUID: plain text, its last 16 bytes.
      {"67e55044-10b1-426f-9247-bb680e5fe0c", from_bytes("9247-bb680e5fe0c")},
      {"", types::PeerUuid{}},
  };
  for (const auto& c : cases) EXPECT_EQ(node_id_from_text(c.text), c.want) << c.text;
}

// One row of the address table; ok decides whether want is compared with the formatted address or
// with the error text.
struct AddrCase {
  std::string value;
  std::string want;  // fmt_ip_port of the result, or the error text
  bool ok;
};

TEST(ParsePeerAddressTest, Table) {
  // The port is what follows the last colon, so "::1:7421" is address ::1 with port 7421, and in
  // "fe80::1:2:65535" only 65535 is the port. The order of the checks shows in the texts: "a:1"
  // has both a short host and a short port, and the host is reported. "10.0.0:7421" is refused as
  // IPv4 rather than looked up as a name.
  const AddrCase cases[] = {
      {"10.0.0.5:7421", "10.0.0.5:7421", true},
      {"::1:7421", "::1:7421", true},
      {"fe80::1:2:65535", "fe80::1:2:65535", true},
      {"10.0.0.5", "wrong Host format - no port set", false},
      {"a:1", "wrong Host format -- short IP: a:1", false},
      {"a.b:12", "wrong Host format -- short IP: a.b:12", false},
      {"10.0.0.5:7", "wrong Host format -- short port: 10.0.0.5:7:8", false},
      {"10.0.0.5:", "wrong Host format -- short port: 10.0.0.5::8", false},
      // One character after the colon is a short port, even "0".
      {"10.0.0.5:0", "wrong Host format -- short port: 10.0.0.5:0:8", false},
      {"10.0.0.5:00", "wrong Host format - zero port set", false},
      {"10.0.0.5:74x1", "wrong port [10.0.0.5:74x1] format invalid digit found in string", false},
      {"10.0.0.5:70000", "wrong port [10.0.0.5:70000] format number too large to fit in target type", false},
      {"10.0.0.5.6:7421", "Parsing IPv4: 10.0.0.5.6 invalid IPv4 address syntax", false},
      {"10.0.0:7421", "Parsing IPv4: 10.0.0 invalid IPv4 address syntax", false},
      {"fe80:::1:7421", "Parsing IPv6: fe80:::1 invalid IPv6 address syntax", false},
      {"1::2::3:7421", "Parsing IPv6: 1::2::3 invalid IPv6 address syntax", false},
  };
  test::run_async([&]() -> awaitable<void> {
    for (const auto& c : cases) {
      const auto r = co_await parse_peer_address(c.value);
      // EXPECT does not stop the test, so the value and the error are read only after has_value
      // has been checked again.
      if (c.ok) {
        EXPECT_TRUE(r.has_value()) << c.value << ": " << (r ? "" : r.error().text);
        if (r) {
          EXPECT_EQ(fmt_ip_port(*r), c.want) << c.value;
        }
      } else {
        EXPECT_FALSE(r.has_value()) << c.value;
        if (!r) {
          EXPECT_EQ(r.error().text, c.want) << c.value;
        }
      }
    }
  });
}

TEST(ParsePeerAddressTest, NamesAreLookedUp) {
  test::run_async([]() -> awaitable<void> {
    // "localhost" names the loopback address of either family.
    const auto local = co_await parse_peer_address("localhost:7421");
    EXPECT_TRUE(local.has_value()) << (local ? "" : local.error().text);
    if (local) {
      EXPECT_TRUE(local->ip.is_loopback()) << local->ip.to_string();
      EXPECT_EQ(local->port, 7421);
    }
    // First group 0 or above 255: not read as IPv4 but looked up, which
    // takes a numeric text as it stands and refuses a malformed one.
    const auto zero_group = co_await parse_peer_address("0.0.0.1:7421");
    EXPECT_TRUE(zero_group.has_value());
    if (zero_group) {
      EXPECT_EQ(fmt_ip_port(*zero_group), "0.0.0.1:7421");
    }
    // 300 is no valid IPv4 group, and .invalid is a top-level name reserved never to exist, so
    // both lookups have to fail.
    for (const char* v : {"300.1.1.1:7421", "no-such-node.invalid:7421"}) {
      const auto r = co_await parse_peer_address(v);
      EXPECT_FALSE(r.has_value()) << v;
      if (!r) {
        const std::string host = std::string(v).substr(0, std::string(v).rfind(':'));
        // Either error form is accepted. In the first one only the beginning is compared, so the
        // detail after the host name may differ between systems.
        EXPECT_TRUE(r.error().text.starts_with("Lookup host: " + host + " ") ||
                    r.error().text == "Lookup no host: " + host)
            << r.error().text;
      }
    }
  });
}

// Builds a handle for tests that do not care about the identity. An empty uuid is filled with the
// text of id {0, 1}, which several tests below compare against. The default context is made anew
// on each call, so two sample handles share no node records unless a context is passed in.
SmHandle sample_handle(SmCfg cfg = {}, std::shared_ptr<NodeContext> ctx = make_node_context()) {
  if (cfg.uuid.empty()) cfg.uuid = "00000000-0000-0000-0000-000000000001";
  return make_sm_handle({.cfg = std::move(cfg), .ctx = std::move(ctx)});
}

TEST(SmHandleTest, StartValues) {
  SmCfg cfg;
  // The configured term must show up in max_term, in the node's term and in the term of its state,
  // while completed_term still starts at 0.
  cfg.term = 5;
  SmHandle h = sample_handle(cfg);
  EXPECT_EQ(h.max_term->load(), 5u);
  EXPECT_EQ(h.completed_term->load(), 0u);
  EXPECT_EQ(h.subterm_counter->load(), 0u);
  EXPECT_EQ(h.load_state->load(), 0);
  EXPECT_FALSE(h.up_flag->load());
  EXPECT_FALSE(h.db_ready->load());
  EXPECT_EQ(h.wal_files->size(), 0u);
  test::run_async([&]() -> awaitable<void> {
    auto node = co_await h.node_state->read();
    EXPECT_EQ(node->id, (types::PeerUuid{0, 1}));
    EXPECT_EQ(node->term, 5u);
    EXPECT_EQ(node->state.state.tag, PeerState::Off);
    EXPECT_EQ(node->state.term, 5u);
    EXPECT_FALSE(node->leader.is_set());
    EXPECT_FALSE(node->bound_addr.has_value());
    // Released before the next record is locked, so this test holds one of these guards at a time.
    node.unlock();
    auto ps = co_await h.ping_stat->read();
    EXPECT_FALSE(ps->recent.has_value());
    EXPECT_EQ(ps->ps, types::Ps{});
    ps.unlock();
    EXPECT_EQ(co_await peers_count(h), 0u);
    auto live = co_await h.cfg->read();
    EXPECT_EQ(live->term, 5u);
  });
}

// The handle's members are shared pointers and channel senders. A clone therefore sees the same
// records, and it also keeps both channels open until it is destroyed.
TEST(SmHandleTest, ClonesShareRecordsAndCountAsSenders) {
  auto [db_tx, db_rx] = make_channel<DbCmd>(10);
  auto [el_tx, el_rx] = make_channel<TermSignal>(100);
  SmCfg cfg;
  cfg.uuid = "node-a";
  SmHandle h = make_sm_handle(
      {.cfg = cfg, .db_cmd_tx = std::move(db_tx), .term_tx = std::move(el_tx), .ctx = make_node_context()});
  test::run_async([&]() -> awaitable<void> {
    {
      // The inner block ends the write guard together with the copy; the prefix is read through
      // the original only after that, when the configuration is unlocked again.
      SmHandle copy = h.clone();
      copy.max_term->store(9);
      auto w = co_await copy.cfg->write();
      w->cfg_prefix = "A";
    }
    EXPECT_EQ(h.max_term->load(), 9u);
    EXPECT_EQ(co_await cfg_prefix(h), "A");

    // A copy keeps the channels open after the original is gone.
    std::optional<SmHandle> copy(h.clone());
    // Drops the original's senders. The test's own were moved into the handle, so from here the
    // copy alone keeps the channels open.
    h = SmHandle{};
    TermSignal signal{TermSignal::TermData{3}};
    auto sent = co_await copy->term_tx.send(std::move(signal));
    EXPECT_TRUE(sent.has_value());
    auto got = co_await el_rx.recv();
    EXPECT_TRUE(got.has_value());
    copy.reset();  // the last copy: both channels report closed
    EXPECT_FALSE((co_await el_rx.recv()).has_value());
    EXPECT_FALSE((co_await db_rx.recv()).has_value());
  });
}

TEST(NodeContextTest, SeparateNodesSeparateRecords) {
  SmHandle a = sample_handle({}, make_node_context());
  SmHandle b = sample_handle({}, make_node_context());
  run_counter(a)->store(1);
  EXPECT_EQ(run_counter(b)->load(), 0);
  // The number caches are compared as pointers: two contexts must not share one, while the
  // program's own context must hand out the very cache that wal_file_cache returns.
  EXPECT_NE(a.ctx->wal_numbers, b.ctx->wal_numbers);
  EXPECT_EQ(process_node_context()->wal_numbers, wal_file_cache());
  test::run_async([&]() -> awaitable<void> {
    {
      // The guard on a's table lasts only for this block; b's table must stay empty after the
      // push.
      auto t = co_await term_table(a)->write();
      t->push_back(types::DataVersionCompact{.term = 4});
    }
    EXPECT_EQ((co_await term_table(b)->read())->size(), 0u);
  });
  // Without a context of its own a node uses the program's one.
  SmHandle c = make_sm_handle({.cfg = SmCfg{.uuid = "x"}});
  EXPECT_EQ(c.ctx, process_node_context());
}

TEST(AccessorsTest, PeersByIndex) {
  SmHandle h = sample_handle();
  test::run_async([&]() -> awaitable<void> {
    // An index past the end gives a null pointer, also on an empty list, so callers have to check
    // the result.
    EXPECT_EQ(co_await peer_at(h, 0), nullptr);
    // Pushes the ids {0, 2} and {0, 3} in that order, so index 1 is {0, 3} and index 2 is already
    // past the end.
    for (uint64_t n = 2; n <= 3; ++n) {
      auto p = make_shared_locked<PeerInfo>();
      (co_await p->write())->uuid = types::PeerUuid{0, n};
      (co_await h.peers->write())->push_back(p);
    }
    EXPECT_EQ(co_await peers_count(h), 2u);
    auto second = co_await peer_at(h, 1);
    EXPECT_NE(second, nullptr);
    if (second) {
      EXPECT_EQ((co_await second->read())->uuid, (types::PeerUuid{0, 3}));
    }
    EXPECT_EQ(co_await peer_at(h, 2), nullptr);
  });
}

// A table's own setting wins. A table without one, or no table at all, takes the default from the
// configuration at the time of the call, so changing the configuration takes effect without a new
// handle.
TEST(AccessorsTest, ClusterCommitFollowsTheLiveDefault) {
  SmHandle h = sample_handle();
  test::run_async([&]() -> awaitable<void> {
    types::CfgTabl none;
    types::CfgTabl own;
    own.cluster_commit = types::ClusterCommit{types::ClusterCommitAll{}};
    EXPECT_EQ((co_await cluster_commit_for(h, &none)).serialize(), "half");
    EXPECT_EQ((co_await cluster_commit_for(h, nullptr)).serialize(), "half");
    EXPECT_EQ((co_await cluster_commit_for(h, &own)).serialize(), "all");
    (co_await h.cfg->write())->def_cluster_commit = types::ClusterCommit::nodes(3);
    // nodes(3) is written as "nodes>=4": the text carries the bound one higher than the argument.
    EXPECT_EQ((co_await cluster_commit_for(h, &none)).serialize(), "nodes>=4");
    EXPECT_EQ((co_await cluster_commit_for(h, &own)).serialize(), "all");
  });
}

TEST(AccessorsTest, HeadAndLeaderIds) {
  SmHandle h = sample_handle();
  test::run_async([&]() -> awaitable<void> {
    // The caller's index comes back unchanged, and the peer in the head is this node's own id.
    const auto head = co_await read_locked_head(h, 7);
    EXPECT_EQ(head.version, 1);
    EXPECT_EQ(head.caller_idx, 7u);
    EXPECT_EQ(head.peer, (types::PeerUuid{0, 1}));

    auto peer = make_shared_locked<PeerInfo>();
    (co_await peer->write())->uuid = types::PeerUuid{0xaa, 0xbb};

    // This write guard stays held to the end of the test. The id helpers take the locked node
    // itself, so they can be awaited under it.
    auto node = co_await h.node_state->write();
    // With no leader set the text is empty, not the text of a zero id.
    EXPECT_EQ(co_await uuid_string_of(*node), "");
    node->leader = PeerId::own();
    EXPECT_EQ(co_await uuid_string_of(*node), "00000000-0000-0000-0000-000000000001");
    // The id is now read from the peer's record. Its halves 0xaa and 0xbb land at the end of the
    // third group and at the end of the last one.
    node->leader = PeerId::from_shared(peer);
    EXPECT_EQ(co_await uuid_of(*node), (types::PeerUuid{0xaa, 0xbb}));
    EXPECT_EQ(co_await uuid_string_of(*node), "00000000-0000-00aa-0000-0000000000bb");
  });
}

// The write path while the term task is busy (its channel full): every
// post returns at once; the rebuild requests are merged into one, of the
// lowest term asked for, and the check-out still arrives once there is room.
TEST(ElectionPost, WritersNeverWaitOnAFullChannel) {
  SmHandle h = sample_handle();
  auto ch = make_channel<TermSignal>(1);
  h.term_tx = ch.sender;
  // Starts at the largest 64-bit value, so the terms posted below are all lower than it.
  h.term_data_from = std::make_shared<std::atomic<uint64_t>>(~uint64_t{0});
  test::run_async(
      [&]() -> awaitable<void> {
        EXPECT_TRUE(co_await ch.sender.send(TermSignal{TermSignal::Election{}}));  // the slot taken
        // 7 and 13 have no common factor, so the posts run through all the terms 40 to 52 out of
        // order: 40, 47, 41, 48 and so on. The lowest is 40, and later higher requests must not
        // replace it.
        for (uint64_t i = 0; i < 500; ++i) co_await post_term_data(h, 40 + (i * 7) % 13);
        co_await post_term_signal(h, TermSignal{TermSignal::Checkout{{}, std::nullopt}});
        // Reached without anyone taking from the channel. The term task
        // now takes what waits.
        std::vector<TermSignal> got;
        // Three signals are due: the election that took the slot, one merged rebuild request and
        // the check-out. Only the election's place is checked, since the other two may come in
        // either order.
        for (int i = 0; i < 3; ++i) {
          auto s = co_await ch.receiver.recv();
          EXPECT_TRUE(s);
          if (!s) co_return;
          if (auto* td = std::get_if<TermSignal::TermData>(&s->signal)) {
            // The merged term is taken from the handle; the term in the signal itself counts only
            // when nothing is stored there.
            EXPECT_EQ(take_term_data(h).value_or(td->term), 40u);
          }
          got.push_back(std::move(*s));
        }
        EXPECT_TRUE(std::holds_alternative<TermSignal::Election>(got[0].signal));
        int term_data = 0, checkouts = 0;
        for (const auto& g : got) {
          term_data += std::holds_alternative<TermSignal::TermData>(g.signal);
          checkouts += std::holds_alternative<TermSignal::Checkout>(g.signal);
        }
        EXPECT_EQ(term_data, 1);
        EXPECT_EQ(checkouts, 1);
        h.term_tx = {};
      },
      {.threads = 2, .limit = std::chrono::seconds(10)});
}

}  // namespace
}  // namespace qz::rmc
