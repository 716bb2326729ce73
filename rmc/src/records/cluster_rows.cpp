/*
 * Saves cluster settings to the configuration table in the background: callers put SQL text on a
 * shared queue and return without waiting for the database. One drain task at a time empties the
 * queue in order, and the `draining` flag, guarded by the queue's mutex, decides who starts it.
 * Outdated terms are held back twice, in memory by `highest_term` and in the database by
 * conditions inside the statements.
 */
#include "records/cluster_rows.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/spawn.hpp"
#include "common/text.hpp"
#include "records/messages.hpp"
#include "records/sql_quote.hpp"

namespace qz::rmc {

namespace {

// A "term" whose value does not parse gives nothing, just like another name, so such a value is
// written without any check for being outdated.
std::optional<uint64_t> term_value(std::string_view name, std::string_view value) {
  if (name != "term") return std::nullopt;
  auto n = parse_integer<uint64_t>(value);
  if (!n) return std::nullopt;
  return *n;
}

// Sends the queued statements one at a time, each after the answer to the
// one before, until the queue is empty.
boost::asio::awaitable<void> drain(std::shared_ptr<ClusterRowsQueue> q, Sender<DbCmd> db) {
  for (;;) {
    std::string sql;
    {
      std::lock_guard lock(q->mu);
      // Finding the queue empty and clearing the flag share one lock. A statement pushed at that
      // moment is either seen here, or its sender finds the flag clear and starts a new task; with
      // two separate locks it could be left lying.
      if (q->pending.empty()) {
        q->draining = false;
        co_return;
      }
      // Taken out under the lock but sent after it, so the mutex is not held across a co_await.
      sql = std::move(q->pending.front());
      q->pending.pop_front();
    }
    if (!db) continue;  // no database side configured: the statement is dropped
    auto [reply_tx, reply_rx] = reply_channel<DbResult>();
    DbCmd cmd{DbCmd::Sql{.sql = std::move(sql), .entity = std::nullopt, .reply = std::move(reply_tx)}};
    auto sent = co_await db.send(std::move(cmd));
    if (!sent) continue;  // the database side has ended
    co_await reply_rx.recv();  // the answer is dropped, whatever it says
  }
}

// Starts a drain task when none runs; the caller holds q->mu.
bool claim_drain(ClusterRowsQueue& q) {
  // Only the flag is set here. A caller that gets true must spawn `drain` itself, or the queue
  // stands still, because later callers see the flag set.
  if (q.draining) return false;
  q.draining = true;
  return true;
}

boost::asio::awaitable<void> enqueue(const SmHandle& h, std::string sql) {
  auto q = h.cluster_rows;
  if (!q) co_return;
  bool start = false;
  {
    std::lock_guard lock(q->mu);
    q->pending.push_back(std::move(sql));
    start = claim_drain(*q);
  }
  if (start) qz::spawn(co_await boost::asio::this_coro::executor, drain(q, h.db_cmd_tx));
}

}  // namespace

// An update or insert that relies on no unique constraint: `found` picks the row with the lowest
// id, `upd` changes it, and the insert runs only if `found` is empty. The insert must test `found`
// rather than `upd`, since an update held back by the guard returns no row and would otherwise
// lead to a second one.
std::string setting_upsert_sql(std::string_view table, std::string_view name, std::string_view value) {
  const std::string t = sql_qualified_name(table);
  const std::string n = sql_text_literal(name);
  const std::string v = sql_text_literal(value);
  std::string guard;
  if (auto term = term_value(name, value)) {
    // Lets a term only grow: a stored 12 is replaced by 13 but not by 12 or 11. The case
    // expression keeps text that is no number away from the cast, and such text is overwritten.
    // The cast is to numeric because 19 digits can exceed bigint.
    guard = fmt::format(" and case when value::text ~ '^[0-9]{{1,19}}$'::text then value::numeric < {} else true end",
                        *term);
  }
  // One statement, no procedural block: the values are plain literals and
  // cannot end a dollar-quoted body.
  return fmt::format(
      "with found as (select id from {0} where name::text = {1}::text and module::text = 'C'::text order by id limit 1),\n"
      "upd as (update {0} set value = {2} where id in (select id from found){3} returning id)\n"
      "insert into {0} (name, module, value) select {1}, 'C', {2} where not exists (select 1 from found);\n",
      t, n, v, guard);
}

std::string setting_delete_sql(std::string_view table, std::string_view name) {
  // Removes every matching row, duplicates included, while the upsert touches just one.
  return fmt::format("\ndelete from {} where module::text = 'C'::text and name::text = {}::text;\n", sql_qualified_name(table),
                     sql_text_literal(name));
}

boost::asio::awaitable<void> save_cluster_setting(const SmHandle& h, std::string_view name, std::string value) {
  std::string table;
  {
    auto cfg = co_await h.cfg->read();
    table = cfg->cfg_table;
  }
  bool stale = false;
  if (auto term = term_value(name, value); term && h.cluster_rows) {
    std::lock_guard lock(h.cluster_rows->mu);
    // An equal term passes: after 5, a 4 is dropped while 5 and 6 go on. The lock is released
    // before enqueue takes it again, so a higher term may be queued in between; the guard in the
    // SQL then keeps the lower one from replacing it.
    stale = *term < h.cluster_rows->highest_term;
    if (!stale) h.cluster_rows->highest_term = *term;
  }
  if (stale) co_return;
  co_await enqueue(h, setting_upsert_sql(table, name, value));
}

std::string leader_upsert_sql(std::string_view table, std::string_view leader, uint64_t term) {
  const std::string t = sql_qualified_name(table);
  const std::string n = sql_text_literal("leader_uuid");
  const std::string v = sql_text_literal(leader);
  // The comparison must be strict, because save_term_and_leader writes the term row first. For
  // term 7, a stored 7 lets the leader through, while a stored 8 stops both the update and the
  // insert.
  const std::string newer = fmt::format(
      "exists (select 1 from {} where name::text = 'term'::text and module::text = 'C'::text "
      "and value::text ~ '^[0-9]{{1,19}}$'::text "
      "and value::numeric > {})",
      t, term);
  return fmt::format(
      "with found as (select id from {0} where name::text = {1}::text and module::text = 'C'::text order by id limit 1),\n"
      "upd as (update {0} set value = {2} where id in (select id from found) and not {3} returning id)\n"
      "insert into {0} (name, module, value) select {1}, 'C', {2} where not exists (select 1 from found) "
      "and not {3};\n",
      t, n, v, newer);
}

boost::asio::awaitable<void> save_term_and_leader(const SmHandle& h, uint64_t term, std::string leader) {
  auto q = h.cluster_rows;
  if (!q) co_return;
  std::string table;
  {
    auto cfg = co_await h.cfg->read();
    table = cfg->cfg_table;
  }
  std::string term_sql = setting_upsert_sql(table, "term", std::to_string(term));
  std::string leader_sql = leader_upsert_sql(table, leader, term);
  bool start = false;
  {
    std::lock_guard lock(q->mu);
    // An equal term goes on, so a leader can still be saved or changed within the running term.
    if (term < q->highest_term) co_return;
    q->highest_term = term;
    // Both statements are pushed under one lock, term first, so nothing can be queued between them
    // and the leader's check reads the term row after its update was tried.
    q->pending.push_back(std::move(term_sql));
    q->pending.push_back(std::move(leader_sql));
    start = claim_drain(*q);
  }
  if (start) qz::spawn(co_await boost::asio::this_coro::executor, drain(q, h.db_cmd_tx));
}

boost::asio::awaitable<void> delete_cluster_setting(const SmHandle& h, std::string_view name) {
  std::string table;
  {
    auto cfg = co_await h.cfg->read();
    table = cfg->cfg_table;
  }
  // Uses the same queue, so the deletion runs after the writes queued before it. Deleting "term"
  // leaves `highest_term` as it is, and lower terms are still refused afterwards.
  co_await enqueue(h, setting_delete_sql(table, name));
}

}  // namespace qz::rmc
