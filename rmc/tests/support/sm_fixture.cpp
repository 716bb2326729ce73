/*
 * Builds one node's state machine handle over a temporary folder and fills it on request. The
 * constructor makes the handle first and then attaches a log store whose settings carry the same
 * node id. Later calls go through that handle: open_term creates a file with the store's
 * environment and registers it, put_rows writes into such a file, and add_peer enters one shared
 * record in both peer collections. Failures while opening or writing are reported as test
 * expectations, so the calling test goes on.
 */
#include "support/sm_fixture.hpp"

#include <gtest/gtest.h>

#include "wal/wal_load.hpp"

namespace qz::rmc::test {

types::PeerUuid node_id(uint64_t n) { return types::PeerUuid{0, n}; }

SmFixture::SmFixture(uint64_t self) {
  SmCfg cfg;
  cfg.uuid = node_id(self).fmt();
  cfg.cfg_prefix = "n" + std::to_string(self);
  cfg.fs_dir = dir.path().string();
  h = make_sm_handle(SmHandleParts{.cfg = std::move(cfg), .log = log.logger(), .ctx = make_node_context()});
  h.caught_up->store(true);  // a running node; the start's catch-up is tested on its own
  // The node's files carry its own id, as a started node's do.
  WalEnv env = make_env(dir.path(), false, log);
  WalSettings ws = env.cfg->get();
  ws.uuid = node_id(self).fmt();
  env.cfg->set(std::move(ws));
  // Built last because the store takes over `env`, so the id has to be in its settings before the
  // move.
  h.store = std::make_shared<WalStore>(std::move(env), 2);
}

SmFixture::~SmFixture() { h.store.reset(); }

std::shared_ptr<WalFile> SmFixture::open_term(uint64_t term) {
  auto f = create_wal_file(h.store->env, node_id(1).fmt(), term, "test");
  EXPECT_TRUE(f) << f.error().text;
  if (!f) return nullptr;
  h.wal_files->put(*f);
  return *f;
}

void SmFixture::put_rows(WalFile& f, uint32_t subterm, uint32_t versions, types::SubtermState state) {
  for (uint32_t v = 1; v <= versions; ++v) {
    // Sub-term 3 with two versions gives tx 301 and 302. Above 99 versions the numbers run into
    // the next sub-term's: 1 with version 101 gives 201, as does 2 with version 1.
    auto r = insert_with_state(
        f, InsertArgs{.entity = input_entity(100 * subterm + v), .subterm = subterm, .version = v, .state = state});
    EXPECT_TRUE(r) << r.error().text;
  }
}

void SmFixture::set_services(SmServices services) {
  h.services = std::make_shared<const SmServices>(std::move(services));
}

boost::asio::awaitable<SharedPeer> SmFixture::add_peer(uint64_t n, types::PingState state) {
  auto peer = make_shared_locked<PeerInfo>();
  {
    auto w = co_await peer->write();
    w->uuid = node_id(n);
    w->state = state;
    w->port = 7421;
    w->address = boost::asio::ip::make_address("10.0.0." + std::to_string(n));
  }
  {
    // Each write guard is dropped before the next is taken, except the last, so no two of these
    // locks are held together.
    auto w = co_await h.peers_by_uuid->write();
    (*w)[node_id(n)] = peer;
  }
  auto w = co_await h.peers->write();
  w->push_back(peer);
  co_return peer;
}

}  // namespace qz::rmc::test
