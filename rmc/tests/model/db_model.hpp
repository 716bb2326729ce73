#pragma once
// The database of one node as the model test sees it: an in-memory stand-in
// for the node's PostgreSQL that keeps what the road of a change relies on,
// and a database side that answers the state machine's commands (DbCmd) the
// way the server's own database side does over PostgreSQL.
//
// What is kept as PostgreSQL keeps it (and what the comparison test
// db_model_pgtest.cpp checks against a real server):
//   - rows of tables with and without a primary key; a keyless table may
//     hold identical rows;
//   - an update or delete matches rows by the values of its WHERE clause:
//     the key columns (taken from the old values, else the new ones) and, for
//     an update, the old values of every other column it names; it changes
//     every row that matches and answers how many;
//   - row locks: a change takes the row it changes until its transaction
//     ends; a statement that meets a row locked by another transaction
//     whose committed values match waits for that transaction and looks at
//     the row again (read committed); it gives up after the lock wait with
//     "canceling statement due to lock timeout";
//   - insert into a table with a key: "duplicate key value violates unique
//     constraint" when a visible row holds the key; waits for a transaction
//     that inserts or deletes that key;
//   - prepared transactions keep their locks and survive a restart of the
//     server (the Database object outlives every node instance); an open
//     transaction of a server instance is rolled back when it dies (its
//     connection closes);
//   - the applied marks (term, subterm) with "on conflict do nothing";
//   - txid_status of the clients' own transactions; pg_prepared_xacts.
//
// It also checks, as each commit lands, that a row's changes land in the
// order the cluster decided (KEY-1 and ORDER-1, docs/design/convergence.md);
// each of these is a finding (order_faults), handed at once to the sink set
// by on_fault:
//   - keys rise along a row: a committed transaction tagged with the
//     sub-term (T, s) changes a row whose last change here came with a
//     higher key;
//   - no change lands twice: a row's last change here came with the same
//     key from another transaction, or a sub-term already committed here
//     commits again in another transaction;
//   - no change lands on a value it was not made on: a replicated update or
//     delete finds the row here with values other than the old values it
//     carries (an update's WHERE clause names them, a delete's only the
//     key).
// A keyed row is known by its key across deletes and inserts, a keyless row
// by the row itself.
//
// One std::mutex guards a Database; it is never held across a suspension.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "gen/messages.hpp"
#include "records/messages.hpp"

namespace qz::rmc::model {

using Row = std::map<uint32_t, types::VarType>;  // column number -> value

// One table of the workload: columns 1..n, `pk` the key columns (none for a
// keyless table).
struct TableDef {
  std::string name;
  std::vector<std::string> columns;  // column i+1
  std::set<uint32_t> pk;
  uint32_t oid = 0;
  types::ClusterCommit rule{types::ClusterCommitHalf{0}};  // its commit rule
  types::TableRef ref() const;
};

// The commit rule of each table by oid, for resolved_input (the tables'
// settings rows; "half" for a table not given). Set once before the nodes
// start.
void set_table_rules(const std::vector<TableDef>& tables);

// What a committed transaction that carried replicated data left: the
// sub-term it came with and the transaction it belongs to.
struct KeyUse {
  uint64_t term = 0;
  uint32_t subterm = 0;
  types::PeerUuid origin;
  uint64_t tx = 0;
};

enum class TxState { Open, Prepared, Committed, Aborted };

class Database {
 public:
  explicit Database(std::vector<TableDef> tables);

  // A statement's outcome: rows changed, "wait" (a row it needs is locked by
  // another transaction), or an error text as PostgreSQL words it.
  struct Step {
    enum Kind { Done, Wait, Error } kind = Done;
    uint64_t rows = 0;
    std::string error;
  };

  uint64_t begin(uint64_t instance);  // a new transaction id; instance 0: a client's
  // `one_row`: the client's own statement that names one row (by ctid, WHERE
  // CURRENT OF or a LIMIT 1 sub-select) changes the first match only.
  Step change(uint64_t xid, const types::DbInputEntity& e, bool one_row = false);
  // The committed rows the statement of `e` (an update or delete) names,
  // as a session of its own counts them: rows changed by transactions still
  // open count by their committed values, uncommitted inserts not at all.
  Step count_committed(const types::DbInputEntity& e);
  // insert ... on conflict do nothing of the mark: 1 new, 0 there already.
  Step mark(uint64_t xid, uint64_t term, uint32_t subterm);
  void tag(uint64_t xid, KeyUse use);  // recorded with the commit
  std::optional<std::string> prepare(uint64_t xid, const std::string& gid);
  void commit(uint64_t xid);
  void rollback(uint64_t xid);
  // COMMIT PREPARED / ROLLBACK PREPARED: false when no such name.
  bool finish_prepared(const std::string& gid, bool commit);
  // Rolls back every open transaction of a server instance (it died).
  std::size_t drop_instance(uint64_t instance);

  // "in progress", "committed", "aborted", or none for an unknown id.
  std::optional<std::string> txid_status(uint64_t xid);
  std::vector<std::string> prepared_names();
  // Whether the applied mark of (term, subterm) is committed.
  bool has_mark(uint64_t term, uint32_t subterm);
  std::size_t open_count(bool clients_too);

  // Committed contents: table name -> sorted rows as text.
  std::map<std::string, std::vector<std::string>> dump();
  // Values of the row of `table` whose key column 1 is `key` (committed).
  std::optional<Row> row_by_key(const std::string& table, const types::VarType& key);
  std::vector<KeyUse> key_uses();
  // The commits that landed out of the cluster's order (above), one text
  // each (the first 20 kept), and their count.
  std::vector<std::string> order_faults(std::size_t* count = nullptr);
  // Called with each such finding as its commit lands, under the database's
  // lock: it must not call back into this database. `name` (the node) heads
  // every finding's text.
  void on_fault(std::string name, std::function<void(const std::string&)> sink);

  // Every commit, one line per changed row (old -> new values) with the
  // sub-terms the transaction carried; none when unset.
  void trace_to(std::function<void(const std::string&)> sink);

 private:
  // The key of a row's last change here and the transaction that carried it.
  struct LastChange {
    std::pair<uint64_t, uint32_t> key{};
    uint64_t xid = 0;
  };
  struct MRow {
    std::optional<Row> committed;  // none: not (yet) committed
    bool has_pending = false;
    std::optional<Row> pending;    // with has_pending: none = deleted
    uint64_t owner = 0;
    std::string table;  // its table's name
    LastChange last;    // keyless: its last change here
  };
  struct Table {
    TableDef def;
    std::vector<std::shared_ptr<MRow>> rows;
  };
  struct Txn {
    uint64_t instance = 0;
    TxState state = TxState::Open;
    std::string gid;
    std::vector<std::shared_ptr<MRow>> touched;
    std::vector<KeyUse> tags;
    // Its replicated changes that met a row with values other than their
    // old ones: findings once it commits.
    std::vector<std::string> made_on;
  };

  Table* table_of(const types::DbInputEntity& e);
  Step run(uint64_t xid, Table& t, const types::DbInputEntity& e, bool one_row = false);
  void finish(uint64_t xid, Txn& txn, bool commit);
  // The row-order check of a commit (order_faults).
  void check_order(uint64_t xid, const Txn& txn);
  void order_fault(std::string text);
  // "table (key values)", or "table (keyless)".
  std::string row_name(const TableDef& def, const std::optional<Row>& values) const;

  std::mutex mu_;
  std::function<void(const std::string&)> trace_;
  std::map<std::string, Table> tables_;
  Table marks_;
  std::map<uint64_t, Txn> txns_;
  std::map<std::string, uint64_t> prepared_;  // gid -> xid
  std::vector<KeyUse> key_uses_;
  // Keyed rows: "table (key values)" -> the row's last change here.
  std::map<std::string, LastChange> row_keys_;
  // Every sub-term committed here with table rows -> its transaction.
  std::map<std::pair<uint64_t, uint32_t>, uint64_t> committed_keys_;
  std::vector<std::string> order_faults_;
  std::size_t order_fault_count_ = 0;
  std::string name_;
  std::function<void(const std::string&)> fault_sink_;
  uint64_t next_xid_ = 1000;
};

// The database side of one server instance over `db`: reads `commands` until
// its senders are gone, one task per command on `ex`. `instance` tags the
// transactions it opens (Database::drop_instance). `idle_limit` is the open
// transactions' idle limit, `lock_wait` the statements' lock wait.
struct DbSideArgs {
  std::shared_ptr<Database> db;
  uint64_t instance = 0;
  std::chrono::milliseconds idle_limit{1000};
  std::chrono::milliseconds lock_wait{1000};
  // A member's statement that runs slowly (a loaded host, a plan gone bad):
  // chance per modify in thousandths, and how long at most.
  int slow_per_mille = 0;
  std::chrono::milliseconds slow_max{1500};
  uint64_t seed = 0;  // of the slow statements' draws
};
void spawn_db_side(boost::asio::any_io_executor ex, Receiver<DbCmd> commands, DbSideArgs args);

// Runs one statement of `xid`, waiting out row locks for at most `limit`.
boost::asio::awaitable<Database::Step> run_waiting(Database& db, uint64_t xid, const types::DbInputEntity& e,
                                                   std::chrono::milliseconds limit);

// The change as the server's local service hands it to the state machine
// (and as the apply resolves a peer's change): the table's settings (its
// rule, set_table_rules), key boundaries when the change carries key values, the origin.
// `needs_cluster` is false for an update that changes no value.
types::ClusterInput resolved_input(const types::DbInputEntity& e, types::PeerUuid origin, bool& needs_cluster);

// Text of one value for dumps: 5, 'x', true, null.
std::string value_text(const types::VarType& v);

}  // namespace qz::rmc::model
