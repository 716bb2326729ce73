#pragma once
// The node's promises that must outlive the process: the highest term it
// has adopted and the highest term it has voted in (a candidate votes for
// itself), with the candidate of that vote. A node that forgot them after a
// restart could vote a second time in one term, or, with more than half of
// the nodes restarted, let a term number be elected twice.
//
// File "qz.vote" in the log folder, one line of text:
//   "qz-vote 1 <term> <voted_term> <candidate id, hyphenated>\n"
// It is replaced as a whole: the new text goes to "qz.vote.tmp", which is
// fsynced, renamed over "qz.vote", and the folder is fsynced. A crash leaves
// either the old file or the new one; a left "qz.vote.tmp" is ignored and
// overwritten by the next write. The values only ever grow: a write never
// lowers a term the file holds.
//
// Every change of the term or of the vote is written before it is acted on
// or answered (keep_vote, called with node_state's write lock held, so that
// writes reach the file in the order the changes were made). The log
// loader reads the file at start (load_vote) and raises the node's term,
// max_term and voted_term to it.

#include <cstdint>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "gen/messages.hpp"
#include "records/handle.hpp"

namespace qz::rmc {

struct VoteRecord {
  uint64_t term = 0;        // the highest term adopted
  uint64_t voted_term = 0;  // the highest term voted in
  types::PeerUuid candidate{};  // the candidate of voted_term; all zero when not known

  friend bool operator==(const VoteRecord&, const VoteRecord&) = default;
};

inline constexpr const char* kVoteFileName = "qz.vote";

// The record in `dir`; none when the folder holds no vote file. Errors:
// "Unable to read the vote file {path}: {reason}", "The vote file {path} is
// damaged: {text}".
Result<std::optional<VoteRecord>> read_vote_file(const std::filesystem::path& dir);
// Replaces the file in `dir` as described above, each value raised to the
// one the file already holds. Error: "Unable to store the vote in {path}:
// {reason}".
Result<void> write_vote_file(const std::filesystem::path& dir, const VoteRecord& record);

// Writes `node`'s term and voted_term (and its vote's candidate when the
// vote is for voted_term) on the store's threads. The caller holds
// node_state's write lock (`node` is its value). A handle without a store
// keeps nothing and succeeds; a log folder that cannot be resolved fails
// ("Unable to store the vote: {reason}").
boost::asio::awaitable<Result<void>> keep_vote(const SmHandle& h, const NodeState& node);

// Whether this node won `term` by its own records: the file names it the
// candidate of that term (a candidate's vote for itself is written before it
// asks anyone, and a win keeps it), or its log file of that term names it
// leader (when there is such a file, it alone decides). A node takes itself as leader of no other term: a peer's report
// pairing it with a term is no proof. A handle without a store trusts its
// settled vote for itself in `term` instead of the file. Keeps EL-1
// (docs/design/elections.md).
boost::asio::awaitable<bool> node_won_term(const SmHandle& h, uint64_t term);

// Reads the file at start and raises node term (its start time then now),
// max_term and voted_term to it; a known candidate other than this node
// becomes the held vote, so that it alone is judged again in that term.
// Errors: those of read_vote_file.
boost::asio::awaitable<Result<void>> load_vote(const SmHandle& h);

}  // namespace qz::rmc
