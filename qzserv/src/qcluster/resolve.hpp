#pragma once
// The check every row change passes before the cluster handles it: on the
// origin node when the extension reports it, and on every peer for each
// change of a committed change set it applies (DB-2 in
// docs/design/database-side.md).
//
// For one change it validates the table and the action, finds whether an
// update touches a column of a unique or foreign-key constraint (through the
// catalogue, loading an unknown table's constraints once), derives the
// transaction boundaries, collects the sequence values the other nodes must
// catch up with, takes a changed row of the configuration table over into
// the loaded parameters, attaches the table's cluster settings, and decides
// whether the change needs cluster work at all (`needs_cluster`: false for
// an update that changes no value and for a table whose rule is Ignore).

#include <cstdint>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "catalog/sequence.hpp"
#include "common/error.hpp"
#include "gen/cluster.hpp"
#include "gen/db.hpp"
#include "qcluster/lib.hpp"

namespace qz::serv::qcluster {

struct Resolved {
  // entity (its table's db filled with the node's database when empty),
  // table/cfg (the table's settings, absent without settings), boundaries
  // (an empty PkBoundary when the change has key values and touches no
  // unique or foreign key, else absent), orig, seqs.
  types::ClusterInput input;
  bool needs_cluster = false;
};

// Who reported the change, which decides what its table oid means. The
// local extension reports this node's oid. A change from a peer carries the
// origin's oid, which here may name another table or none: its table is
// looked up by schema and name, and its sequence columns are matched by
// column name.
enum class ReportedBy { LocalExtension, Peer };

// Failures carry a gRPC status code: 2 for every refusal, 13 when a changed
// configuration-table row holds a value that does not decode. A change from
// a peer whose table this node lacks passes without key test and without
// sequence values (its row statement then fails on the missing table).
boost::asio::awaitable<Result<Resolved>> resolve_incoming_action(types::DbInputEntity entity, types::PeerUuid origin,
                                                                 ReportedBy reported_by, Logger logger);

// Appends the sequence value of `value` for `column` unless the column was
// seen already (it is marked seen either way). Integers count as they are
// (unsigned ones bit for bit), a text when it is an unsigned decimal with an
// optional "+" that fits 64 bits; other values give nothing. The name is the
// sequence's quoted, schema-qualified name.
void add_sequence_value(std::set<std::uint32_t>& seen, std::vector<types::SequenceValue>& out,
                        const types::VarType& value, const catalog::SequenceColumn& column);

}  // namespace qz::serv::qcluster
