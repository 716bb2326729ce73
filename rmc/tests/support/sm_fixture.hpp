#pragma once
// A state machine handle for tests of the core: one node over a temporary
// log folder, with its log store, a captured log and helpers to open terms,
// write records and add peers. No task runs; tests drive the operations.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/handle.hpp"
#include "records/services.hpp"
#include "support/async_run.hpp"
#include "support/wal_fixture.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc::test {

using qz::test::run_async;
using qz::test::yield;

// The id of node number n: 00000000-0000-0000-0000-00000000000n.
types::PeerUuid node_id(uint64_t n);

class SmFixture {
 public:
  explicit SmFixture(uint64_t self = 1);
  ~SmFixture();

  TempDir dir;
  LogCapture log;
  SmHandle h;

  // Creates the log file of `term` and enters it into wal_files.
  std::shared_ptr<WalFile> open_term(uint64_t term);
  // Writes row change(s) of the sub-term: versions 1..versions, tx
  // 100 * subterm + version, in `state`.
  void put_rows(WalFile& f, uint32_t subterm, uint32_t versions, types::SubtermState state);
  // Installs `services` on the handle.
  void set_services(SmServices services);

  // Adds a peer record (id node_id(n), 10.0.0.n:7421, reported state).
  boost::asio::awaitable<SharedPeer> add_peer(uint64_t n, types::PingState state = types::PingState::Good);
};

}  // namespace qz::rmc::test
