#pragma once
// The state machine's status report: its part of the local service's
// information answer, as rows (name, value, module letter) for one
// information module. Every row carries the letter that was asked for.
//
//   "O"  one row "cluster": the term line (term_line).
//   "I"  the node's data versions, four rows per term
//        ("data_version.{i}.term", ".completed", ".missed", ".last"; the
//        single row "data_version" with an empty value when there are none),
//        the counters of the log file of `completed_term`
//        ("data_version.least_completed.term", ".max_subterm",
//        ".least_subterm"; left out when the term has no open file), then
//        "data_version.least_term" and "data_version.vol".
//        ".missed" lists the same sub-terms the catch-up would fetch for
//        that term on its own (missed_subterms, road/catch_up.hpp).
//   "E"  "cluster", a row named by the node's id with its summary, "term",
//        "self", "leader", "uptime", "version", one row per peer (ascending
//        id), "nodes" and "size".
//   any other letter: no rows.
//
// Locks: one record at a time, as reader, released before the reply is
// sent; the leader's peer record is read inside node_state (the lock order
// of records/handle.hpp allows it); node_state is released before
// peers_by_uuid is taken.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/reply.hpp"
#include "gen/messages.hpp"
#include "records/handle.hpp"

namespace qz::rmc {

// The fixed version text of the "E" report.
inline constexpr std::string_view kStatusVersion = "0.10.0";

// "Term: {term}, for {time since the last leader change}, Leader{text}":
//   own state Leader:  no leader ", discrepancy: no leader!", itself "",
//                      another node ", discrepancy: other leader!";
//   any other state:   no leader ": None!", itself ": Self", another node
//                      ": {short id}:{ip}:{port}" (read under the leader's
//                      peer record lock).
// The caller holds node_state's lock (or a copy).
boost::asio::awaitable<std::string> term_line(const NodeState& node);

// The rows of one module letter (see above).
boost::asio::awaitable<std::vector<types::InfoRow>> status_rows(const SmHandle& h, char module);

// Sends status_rows on `reply`. When the requester has gone: the text
// "stat error: channel closed" (the dispatcher logs it); otherwise none.
boost::asio::awaitable<std::optional<std::string>> cluster_status(const SmHandle& h, char module,
                                                                  ReplySender<std::vector<types::InfoRow>> reply);

}  // namespace qz::rmc
