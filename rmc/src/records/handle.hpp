#pragma once
// SmHandle: the state machine's shared handle. Every task works on its own
// copy; copies share every record and raise the sender count of every
// channel sender they hold. A record lives as long as any copy holds it.
//
// NodeContext: the records that are process-wide in the server (TERM_TABLE,
// RUN_COUNTER, the log-file number cache) gathered in one per-node value, so
// that tests can run several nodes in one process. The server uses
// process_node_context(), one for the whole program.
//
// ------------------------------------------------------------ lock order
// Shared records are locked only while copying in or out; no lock of the
// handle is held while a network call or a database command is awaited,
// unless the exception is written here (node_state's write lock is held
// while the vote file is written and synced on the store's threads, so that
// votes and terms reach the file in the order they were made:
// wal/vote_file.hpp). Where one task holds two locks, it
// takes them in this order
// (a lock may be requested only while every lock held ranks above it):
//
//   1. listeners
//   2. a listener's StopHandle::mutex
//   3. node_state
//   4. terms
//   4a. pending_txs, then checkin_records (cluster coordination)
//   4b. one CheckinRecord; at most one at a time
//   5. peers_by_uuid, then peers
//   5a. one PartyPeers record; at most one at a time
//   6. one peer record (PeerInfo); at most one at a time
//   6a. wal_create (held across the creation of one log file; no other
//       lock is held with it)
//   6b. one of the road state's std mutexes (RoadState, road/road_state.hpp:
//       claims_mu, decided_mu, rows_mu, hold_mu, unconfirmed_mu, lacking_mu,
//       rolling_back_mu, applying_mu); at most one at a time, for a look-up
//       or an update only, never across a suspension. The log store's own
//       locks (7) may be taken under one.
//   7. the log store's records (wal_files and its files lock themselves
//      with std locks, for copy-out or on the store's own threads only)
//   8. data_versions, log_count, ping_stat (one at a time)
//   9. cfg, and the context's term_table (leaves: nothing is locked while
//      either is held)
//
// So the node's own state comes before any peer record: node_state may be
// held while a peer record is read (read_peer_id, new_peer_state), never the
// reverse; a task holding a peer record's lock releases it before it waits
// for node_state, and a peer record's lock is never held across a network
// call.
// Atomics are read and written without locks. The peer gate locks itself
// with a std mutex, a leaf held for a look-up only.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "common/async_lock.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/reply.hpp"
#include "gen/messages.hpp"
#include "records/cluster_records.hpp"
#include "records/term_signal.hpp"
#include "records/locked.hpp"
#include "records/messages.hpp"
#include "records/node.hpp"
#include "records/peer_gate.hpp"
#include "records/settings.hpp"

namespace qz::rmc {

// The log store's records, defined by the store (wal/): the open files by
// term (wal/wal.hpp), the per-date file number cache (wal/file.hpp) and the
// remaining per-node records, its WalEnv with the settings copy and its WalIo
// threads (wal/wal_api.hpp). The handle only holds them; the store's layer
// makes the handle with them (make_sm_handle, wal/wal_load.hpp).
class WalFiles;
class WalFileNumbers;
struct WalStore;
// The operations the core calls but other parts of the server provide
// (records/services.hpp).
struct SmServices;
// One node's queue of cluster settings statements (records/cluster_rows.hpp).
struct ClusterRowsQueue;
// What the road of a change keeps about the node between calls, in memory
// only (road/road_state.hpp, where each member says what it holds, when it
// is emptied and which mutex guards it):
//   claims           the origin's decisions not yet logged (road/decision)
//   decided          its committed sub-terms queued for the check of its
//                    own database (road/decision)
//   rows             the rows those sub-terms hold against stale writes,
//                    what waits for their check, and the sub-terms an
//                    earlier process left undecided (road/decision)
//   hold             the changes held for their cool-down (road/cooldown)
//   unconfirmed      rollbacks whose origin has not confirmed them
//                    (road/unconfirmed)
//   lacking          committed changes not yet applied here (road/store)
//   rolling_back     members' Rollbacks under way (road/member)
//   applying         the sub-terms an apply is taking to the database now
//                    (road/apply)
// The definition stays in road/ with the types of its members (checks,
// held changes, row names), which are the road's own; this layer holds
// only the pointer (records/ includes nothing of road/), and
// make_road_state, declared here for the handle's initializer, is defined
// there (road/road_state.cpp).
struct RoadState;
std::shared_ptr<RoadState> make_road_state();

// ---------------------------------------------------------- NodeContext

struct NodeContext {
  // TERM_TABLE: per-term versions, one per term in table order; kept by
  // cluster coordination, read by the term task, ping loop and handler.
  Shared<std::vector<types::DataVersionCompact>> term_table;
  // RUN_COUNTER: clear at first; set (never cleared) after an election run
  // and when a confirmation is accepted. One-byte atomic stores and loads.
  std::shared_ptr<std::atomic<uint8_t>> run_counter;
  // The per-date log-file number cache (WalEnv::numbers of this node).
  std::shared_ptr<WalFileNumbers> wal_numbers;
  // The tables' own commit rules met since the start, beside SmCfg's
  // table_rules: a table's rule set while the node runs reaches it with the
  // changes it checks in or takes part in (note_table_rule).
  struct TableRules {
    std::mutex mu;
    std::vector<types::ClusterCommit> met;  // each rule once
  };
  std::shared_ptr<TableRules> table_rules = std::make_shared<TableRules>();

};

// ---------------------------------------------------------- handle parts

// A running peer server's stop handle. The mutex guards `stop`; `stop` is
// taken out (leaving it empty) to stop the server.
struct StopHandle {
  AsyncMutex mutex;
  ReplySender<std::monostate> stop;  // guarded by mutex
};

// What the ping messages carry as `logc`; maintained by the ping paths.
struct LogCount {
  uint32_t logc = 0;
};

// ---------------------------------------------------------- SmHandle

struct SmHandle {
  // Locked records (Locked<T>: async read-write lock), in lock order above.
  // node_state, peers_by_uuid, log_count, ping_stat and the context's
  // term_table keep snapshots (Locked::snapshot): the ping handler answers
  // from them without queueing behind the transactions' tasks.
  Shared<std::map<PeerAddr, std::shared_ptr<StopHandle>>> listeners;  // filled by configure
  Shared<NodeState> node_state;
  Shared<std::map<types::PeerUuid, SharedPeer>> peers_by_uuid;  // every peer, none for this node
  Shared<std::vector<SharedPeer>> peers;                         // the same records, in order of addition
  Shared<std::map<uint64_t, TermRecord>> terms;                  // term history
  Shared<SmCfg> cfg;                                             // the live settings
  Shared<std::vector<types::DataVersion>> data_versions;         // this node's data versions
  Shared<LogCount> log_count;
  Shared<PingStat> ping_stat;

  // Who may call the peer port and in whose name (records/peer_gate.hpp);
  // filled with the configured peers when the state machine starts.
  std::shared_ptr<PeerGate> gate = std::make_shared<PeerGate>();

  // Atomics.
  std::shared_ptr<std::atomic<uint64_t>> completed_term;   // 0 at start
  std::shared_ptr<std::atomic<uint64_t>> max_term;         // highest term known; SmCfg.term at start
  std::shared_ptr<std::atomic<uint32_t>> aux_count;        // shown as "data_version.vol"
  std::shared_ptr<std::atomic<uint32_t>> subterm_counter;  // current sub-term of the current term
  std::shared_ptr<std::atomic<uint8_t>> aux_flag;
  std::shared_ptr<std::atomic<uint32_t>> cycle_counter;    // ping rounds
  std::shared_ptr<std::atomic<bool>> db_ready;             // set by configure from the database check
  std::shared_ptr<std::atomic<bool>> up_flag;              // set when the node has adopted a term
  std::shared_ptr<std::atomic<uint8_t>> load_state;        // a LoadState of the log store; 0 at start
  // Set once the node has caught up with what its peers hold after its
  // start (a catch-up ran, or there was nothing to fetch). Until then it
  // originates no change: its rows may lack what others committed while it
  // was down. None (as in tests of a lone handle): caught up.
  std::shared_ptr<std::atomic<bool>> caught_up;
  // Set once the rows of this origin's own committed sub-terms that the log
  // held at the start are held against stale writes (road/decision.hpp:
  // stale_row_refusal). None: nothing to hold.
  std::shared_ptr<std::atomic<bool>> start_rows_held;
  // When a write of the log last failed on its storage (steady-clock
  // nanoseconds since its epoch; 0: never). See log_writable (accessors.hpp).
  std::shared_ptr<std::atomic<int64_t>> log_failed_at;
  // The lowest term of the data version rebuilds asked for and not yet
  // taken by the term task; the top value when none (term_post.hpp).
  std::shared_ptr<std::atomic<uint64_t>> term_data_from;

  // Log store: the open files by term (empty at start; WalFiles locks
  // itself, copy-out only) and the store's other records, made with the
  // handle (wal/wal_load.hpp).
  std::shared_ptr<WalFiles> wal_files;
  std::shared_ptr<WalStore> store;
  // The cluster settings rows' write queue: one per node, shared by every
  // copy (records/cluster_rows.hpp).
  std::shared_ptr<ClusterRowsQueue> cluster_rows;

  // Coordination, peer calls and apply as the core reaches them; set once
  // before the tasks start, null (or with empty members) until those parts
  // are wired. Never changed afterwards.
  std::shared_ptr<const SmServices> services;

  // ------------------------------------------------ cluster coordination
  // Records of records/cluster_records.hpp, created empty. The data version
  // lives in `data_versions`, `completed_term` (the least term from which it
  // is rebuilt), `aux_count` (its volume), `aux_flag` (1: every term file
  // from that term on is complete) and the context's `term_table`.
  Shared<PendingTxs> pending_txs;          // open replicated transactions of this node
  Shared<CheckinRecords> checkin_records;  // the leader's check-in records
  std::shared_ptr<CheckinRows> checkin_rows;  // rows of the check-ins under way
  std::shared_ptr<TermEnds> term_ends;        // how far each term reached at the peers
  // Held while a term's log file is looked up again and created, so that
  // one term never gets two files.
  std::shared_ptr<AsyncMutex> wal_create;

  // The road's per-node state (RoadState above): made with every new
  // handle, shared by its copies.
  std::shared_ptr<RoadState> road = make_road_state();

  // Channel senders.
  UnboundedSender<ClusterShutdown> shutdown_tx;  // to the server: the state machine ended
  Sender<DbCmd> db_cmd_tx;                       // to the database side (capacity 10)
  Sender<TermSignal> term_tx;            // to the term task (capacity 100)
  Sender<Notice> notice_tx;                      // drained and dropped (capacity 10)

  std::shared_ptr<spdlog::logger> log;
  std::shared_ptr<NodeContext> ctx;

  // Set on the copy the node's own catch-up applies with: a record whose
  // earlier change of its rows is lacking here does not wait for that
  // change to arrive (it is not on its way: the catch-up fetches it, in key
  // order); the record is held back at once.
  bool catch_up_apply = false;

  // A copy sharing every record and sender.
  SmHandle clone() const { return *this; }
};

// A node id from text: a UUID text (hyphenated, simple, braced or URN form)
// gives its 128 bits, first byte most significant. Any other text of n
// bytes gives the last 16 of the bytes text[i mod n], i = 0 .. max(16, n) - 1:
// a short text repeated to 16 bytes, a longer one's last 16 bytes. The
// empty text gives 0.
types::PeerUuid node_id_from_text(std::string_view text);

// The address of an "N" configuration row, "host:port".
// Errors, checked in this order:
//   no ":"                                  "wrong Host format - no port set"
//   shorter than 7 bytes                    "wrong Host format -- short IP: {V}"
//   fewer than two characters after the last ":"
//                                           "wrong Host format -- short port: {V}:{colon position}"
//   port not an unsigned 16-bit decimal     "wrong port [{V}] format {reason}"
//   port 0                                  "wrong Host format - zero port set"
//   host with "." whose first group is 1..255 but no IPv4 address
//                                           "Parsing IPv4: {host} {reason}"
//   otherwise, host with ":" but no IPv6    "Parsing IPv6: {host} {reason}"
//   otherwise the host name is looked up:   "Lookup host: {host} {reason}",
//                                           "Lookup no host: {host}"
// A looked-up name gives its first address, of either family.
boost::asio::awaitable<Result<PeerAddr>> parse_peer_address(std::string value);

}  // namespace qz::rmc
