#pragma once
// A member's side of the outcomes of two-phase transactions whose last step
// went missing: what this node holds unfinished or prepared for another
// origin is put to that origin ("db", ask_origin) and finished here as the
// origin decided; an origin that does not answer, or has not decided, is
// asked again on a later round (never a guess). The origin's answer is
// road/origin_outcome.hpp; the loop that runs the rounds, road/outcome.hpp.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/handle.hpp"

namespace qz::rmc {

// The key a prepared transaction's name ("<term>_<subterm>_<version>")
// stands for; none for any other name.
std::optional<types::EntityKey> parse_prepared_name(std::string_view gid);

// One round over the sub-terms this node holds unfinished (New: checked in
// here as the leader; WalSaved: stored by a save or a modify) for longer
// than `grace`: a check-in whose answer came too late, an origin that died
// or whose client gave up before its complete, a modify that came after its
// transaction's rollback. Each is put to its origin (this node answers for
// its own ones itself); one the origin rolled back is rolled back here too
// (do_handle_complete: the open transaction, the log, the pending entry),
// so it no longer holds back table-level changes of its table. An origin
// that has not decided, or does not answer, is asked again next round.
// Gives how many were rolled back.
boost::asio::awaitable<size_t> resolve_unfinished(const SmHandle& h, const types::PeerUuid& own,
                                                  std::chrono::steady_clock::duration grace,
                                                  const std::string& prefix);

// Finishes the prepared transaction `key` of this node's database as its
// origin decided; one the origin has not decided, or that it cannot be
// asked about, is left for a later round.
boost::asio::awaitable<void> resolve_prepared(const SmHandle& h, const types::PeerUuid& own,
                                              const types::EntityKey& key, const std::string& prefix);

// A party member's sub-term logged prepared (ClusterSaved) for longer than
// `grace` whose prepared transaction its database no longer holds: the
// process died between the COMMIT PREPARED (or ROLLBACK PREPARED) and the
// log write of its outcome. No prepared transaction is left for
// resolve_prepared to find, and a sub-term held prepared holds back every
// later change of its rows here (road/row_order.hpp), for good. The
// database tells how it ended: the sub-term's applied mark was prepared
// with its changes, so it is there when they committed and gone when they
// rolled back. The outcome is logged through do_handle_complete, as if the
// origin's complete had come (the database side answers a COMMIT PREPARED
// of a name it no longer holds by the mark too). Gives how many were
// settled.
boost::asio::awaitable<size_t> settle_finished_prepared(const SmHandle& h, const types::PeerUuid& own,
                                                        std::chrono::steady_clock::duration grace,
                                                        const std::string& prefix);

// The names of the prepared transactions of the node's database, as one
// value separated by spaces.
inline constexpr std::string_view kPreparedNamesSql =
    "select coalesce(string_agg(gid, ' '), '') from pg_prepared_xacts where database = current_database()";

// The prepared transactions of our naming in the own database (`names`, as
// kPreparedNamesSql gives them), each resolved (resolve_prepared) once it
// has been seen prepared for longer than `grace`; `first_seen` carries when
// each was first seen from one round to the next.
boost::asio::awaitable<void> resolve_member_prepared(const SmHandle& h, const types::PeerUuid& own,
                                                     const std::string& names,
                                                     std::map<std::string, std::chrono::steady_clock::time_point>& first_seen,
                                                     std::chrono::steady_clock::duration grace,
                                                     const std::string& prefix);

}  // namespace qz::rmc
