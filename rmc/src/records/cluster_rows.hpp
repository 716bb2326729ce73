#pragma once
// The cluster settings rows: three rows of module 'C' in the node's
// configuration table (SmCfg::cfg_table) that outlive the process:
//
//   name          value                      written by            deleted by
//   term          the term, decimal          single-node start,    nobody
//                                            won election,
//                                            accepted confirmation
//   leader_uuid   the leader's hyphenated id the same, queued with  nobody
//                                            "term" as one unit
//   single        the term, decimal          single-node start     an accepted
//                                                                  confirmation
//
// Writes travel as DbCmd::Sql over db_cmd_tx; the caller never waits for the
// database. EL-6 in docs/design/elections.md. Every write of one node goes through that node's one queue
// (SmHandle::cluster_rows) and one drain task, so the database sees them in
// the order they were made: a later value of a row is never overwritten by
// an earlier one. The row "term" never goes down: a value below the highest
// term this node has queued is dropped, and the update itself leaves a
// stored decimal term that is already higher in place (a row left by an
// earlier run of the node).
//
// The table name is quoted as identifiers and every value as a text
// literal (records/sql_quote.hpp). A database error is dropped, as is a
// command that cannot be sent because the database side has ended; nothing
// is retried. The queue's std::mutex is held only to push and pop.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "records/handle.hpp"

namespace qz::rmc {

// One node's queue of settings statements (SmHandle::cluster_rows).
struct ClusterRowsQueue {
  std::mutex mu;
  std::deque<std::string> pending;  // SQL texts in the order they were made
  bool draining = false;            // a drain task is running
  uint64_t highest_term = 0;        // highest "term" value queued so far
};

// The upsert of one row, one statement: update the first row (lowest id) of
// that name in module 'C', or insert one when there is none. For the row
// "term" whose value reads as a number, the update applies only over a
// stored value that is not a decimal number or is a smaller one. `table` as configured, `name` and `value` any text.
std::string setting_upsert_sql(std::string_view table, std::string_view name, std::string_view value);
// Deletes the rows of that name in module 'C'.
std::string setting_delete_sql(std::string_view table, std::string_view name);

// Queues the upsert of the row and returns; a drain task is started on the
// caller's executor when none runs. A "term" value below one queued before
// is dropped. Takes the cfg read lock briefly.
boost::asio::awaitable<void> save_cluster_setting(const SmHandle& h, std::string_view name, std::string value);
// Queues the rows "term" and "leader_uuid" as one unit: the two statements
// go into the queue together, nothing of another writer between them, and a
// term below one queued before drops both. The leader row's statement
// changes nothing when the stored "term" row holds a higher decimal term
// (one left by an earlier run), so the leader row never names the leader of
// an older term than the term row.
boost::asio::awaitable<void> save_term_and_leader(const SmHandle& h, uint64_t term, std::string leader);
// The upsert of the row "leader_uuid" as save_term_and_leader queues it:
// setting_upsert_sql's, applied only while the stored "term" row holds no
// decimal term above `term`.
std::string leader_upsert_sql(std::string_view table, std::string_view leader, uint64_t term);
// Queues the delete of the row, as save_cluster_setting.
boost::asio::awaitable<void> delete_cluster_setting(const SmHandle& h, std::string_view name);

}  // namespace qz::rmc
