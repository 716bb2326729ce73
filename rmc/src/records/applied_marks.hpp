#pragma once
// The applied marks (DB-3 in docs/design/database-side.md): a small table
// in the node's database, beside the configuration table (same schema,
// name qz_applied), with one row per sub-term of replicated data that a
// transaction run by this server put into the database:
//
//   qz_applied (term bigint, subterm bigint, primary key (term, subterm))
//
// Every transaction the server runs to put a sub-term's changes into its own
// database (a peer's apply, the catch-up, a party member's modify, the
// origin's own apply of a sub-term its client rolled back) inserts the mark
// as its first statement after the preamble. The mark therefore commits,
// is prepared, or vanishes together with the changes: it is the exact and
// durable answer to "are this sub-term's changes in this database?", even
// when the process dies between the database commit and the log write that
// records the sub-term as done. A second apply of the same sub-term finds
// the mark (the insert fails as a duplicate key, which also keeps any
// statement sent behind it in the same pipeline from running) and counts
// the sub-term as applied without running its changes again; while a
// prepared or open transaction holds the mark, the insert waits for it, for
// the bounded lock wait given.
//
// The marks are no longer needed once the log file of their term holds the
// sub-term as finished on every node (below the file's cluster-wide
// completed mark), the registry no longer holds it and a start-up would not
// load it again: no catch-up brings such a sub-term again and no check of
// the origin's own sub-terms looks at it. The outcome loop deletes those, a
// bounded number per round, so the table holds about the sub-terms not yet
// finished everywhere.
//
// The sessions that run these statements carry qz.sync (the preamble), so
// the mark row, like the changes, is never reported as a change of a client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz::rmc {

// "<schema>.qz_applied" for the configuration table "<schema>.<table>"
// (a name without a schema gives "public.qz_applied"); quoted as
// sql_qualified_name quotes.
std::string applied_marks_table(std::string_view config_table);

// create table if not exists <table> (term bigint, subterm bigint, primary key (term, subterm)).
std::string applied_marks_create_sql(std::string_view config_table);

// The rights the apply role `role` (a plain name) needs to write marks:
// usage of the table's schema and insert into the table (two statements in
// one text).
std::string applied_marks_grant_sql(std::string_view config_table, std::string_view role);

// Inside an open transaction, three statements: the lock wait set to
// `lock_wait`, the insert of the mark, the session's lock wait restored. The
// insert waits at most `lock_wait` for a transaction that holds the same
// mark; it fails with unique_violation (kMarkThereState) when the sub-term
// is in the database already, which ends the transaction.
std::vector<std::string> applied_mark_insert_statements(std::string_view config_table, uint64_t term,
                                                        uint32_t subterm, std::chrono::milliseconds lock_wait);
// Which of applied_mark_insert_statements is the insert.
inline constexpr std::size_t kMarkInsertAt = 1;
// The SQLSTATE of an insert that found its mark there: unique_violation.
inline constexpr std::string_view kMarkThereState = "23505";

// One value: the marks of the sub-terms of `term` among `subterms` (which
// must not be empty), as their numbers separated by spaces ("" for none).
// A mark inside a transaction still open or prepared is not seen.
std::string applied_marks_among_sql(std::string_view config_table, uint64_t term,
                                    const std::vector<uint32_t>& subterms);

// One value: how many marks of `term` below `below` it deleted, at most
// `limit`.
std::string applied_marks_prune_sql(std::string_view config_table, uint64_t term, uint32_t below, uint32_t limit);

}  // namespace qz::rmc
