#pragma once
// Records of the cluster's health as one node sees it:
//   NodeState  this node's own state (shared as SmHandle::node_state);
//   PeerInfo   one per configured peer (SmHandle::peers, peers_by_uuid);
//   PingStat   this node's own ping statistics (SmHandle::ping_stat);
//   PeerId     a cell naming a node: none, this node, or a peer record;
//   TermRecord one past term as this node knows it (SmHandle::terms).
// Each shared record sits behind its own async read-write lock (Locked<T>);
// the lock order is written in records/handle.hpp.
//
// Text forms write durations with fmt_elapsed, in one unit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "gen/messages.hpp"
#include "rpc/tls.hpp"
#include "records/locked.hpp"

namespace qz::rmc {

using Clock = std::chrono::steady_clock;

// A duration in exactly one unit, by whole seconds s: s > 100000 as days
// "d.", s > 5000 as hours "h.", s > 100 as minutes "min.", s > 1 as seconds
// "sec."; below that milliseconds "ms." when there are more than one, else
// microseconds "mc.". Integer division throughout; "3d.", "1500ms.".
// A negative duration counts as zero.
std::string fmt_elapsed(std::chrono::nanoseconds d);

// This node's own state. `eligible` is meaningful for Spare only (the flag
// that lets a spare node take part in elections); `since` for the timed
// variants (Off, Conflict, Collision, Spare, GoodCandidate).
struct PeerState {
  enum Tag : uint8_t { Off = 0, Paused, Conflict, Good, Collision, Spare, GoodCandidate, Leader };

  Tag tag = Off;
  bool eligible = false;
  Clock::time_point since{};

  bool timed() const;
  // "Off: {}", "Paused", "Conflict {}", "Good", "Collision {}",
  // "Spare{+|-}: {}", "GoodCandidate: {}", "Leader"; each {} the time since
  // `since` by fmt_elapsed.
  std::string fmt(Clock::time_point now = Clock::now()) const;

  friend bool operator==(const PeerState&, const PeerState&) = default;
};

// What a node reports about itself in pings: Off, Paused, Good and
// GoodCandidate as Good; Conflict and Collision as Collision; Spare as
// Spare; Leader as Leader.
types::PingState ping_state_of(const PeerState& s);

// The node's state together with how it arose; replaced as a whole.
struct StateChange {
  PeerState state{};
  std::optional<types::PeerUuid> cause;  // the peer whose report produced it
  uint64_t term = 0;                      // the node's term at that moment
  uint32_t counter = 0;
  uint8_t eligible = 0;  // copied into the flag of every later Spare state

  friend bool operator==(const StateChange&, const StateChange&) = default;
};

// The vote this node gave in an election; at most one is held at a time.
struct Vote {
  uint64_t term = 0;  // the candidate's to_term
  types::PeerUuid candidate;
  Clock::time_point time{};  // when the vote was recorded
  // A candidate's vote for itself that it no longer gives away: set when its
  // election is won and the outcome is being confirmed.
  bool settled = false;
};

class PeerClientPool;  // the client channels to one peer, owned by the peer links

// One configured peer. Shared behind its own lock (SharedPeer).
struct PeerInfo {
  types::PeerUuid uuid;
  std::string region{};
  std::shared_ptr<PeerClientPool> pool{};  // set by the peer links when the peer is added
  // The ping loop's own channels: pings never wait behind the calls of
  // transactions, nor share their connections' 16 streams.
  std::shared_ptr<PeerClientPool> ping_pool{};
  types::Ps ps{};                          // statistics: this node's measurements and the peer's own report
  types::PingState state = types::PingState::Na;  // a wire number goes through PingState::from_i32
  // The peer's last ping (or answer) said it takes no change yet: it has
  // not caught up since its start. The leader names no such peer in a party.
  bool catching_up = false;
  uint16_t port = 0;
  boost::asio::ip::address address{};
  // With TLS: the files of the channels to this peer, whose certificate
  // must name `uuid`. None: plaintext.
  std::optional<types::rpc::TlsFiles> tls{};

  // "<short id>:<address>:<port>, <state>, " (the state followed by
  // " (catching up)" while the peer takes no change) then "Region: <region>, " when
  // a region is set, then "Ping: " and the text of `ps`.
  std::string fmt() const;
};
using SharedPeer = Shared<PeerInfo>;

// "uptime: {}" with ps.uptm.
std::string fmt_ps(const types::Ps& ps);

// A cell naming a node: Unset (no node), Own (the node whose record holds
// the cell) or Shared (a peer record; its id is read under that record's
// lock). Copying a Shared cell shares the record.
class PeerId {
 public:
  enum class Tag : uint8_t { Unset = 0, Own = 1, Shared = 2 };

  PeerId() = default;
  static PeerId own() { return PeerId(OwnTag{}); }
  // Shared holding `peer` when it is set, Unset otherwise.
  static PeerId from_shared(SharedPeer peer);

  Tag tag() const { return static_cast<Tag>(cell_.index()); }
  bool is_set() const { return tag() != Tag::Unset; }
  bool is_shared() const { return tag() == Tag::Shared; }
  // The peer record of a Shared cell, null otherwise.
  const SharedPeer& shared() const;

 private:
  struct OwnTag {};
  explicit PeerId(OwnTag t) : cell_(t) {}
  std::variant<std::monostate, OwnTag, SharedPeer> cell_;
};

// The id a cell names: none when Unset; `own` when Own (no lock taken); the
// peer's uuid, read under the peer record's read lock (released at once),
// when Shared. Never fails.
boost::asio::awaitable<std::optional<types::PeerUuid>> read_peer_id(const PeerId& cell, types::PeerUuid own);

// This node's own record.
struct NodeState {
  types::PeerUuid id;                   // this node's id
  std::string host{};                   // host of the peer service (written by configure)
  StateChange state{};                  // starts in Off
  std::optional<Vote> vote;             // the vote this node gave, if any
  uint64_t voted_term = 0;              // highest term this node has voted in (itself
                                        // included as a candidate); outlives `vote`
  // For each candidate, the highest term it told this node its election
  // was lost in (a confirmation with commit clear). A vote request of that
  // candidacy that comes in after it is refused: the candidate has ended
  // its round and let its voters go already, so a vote given now would be
  // held for nobody.
  std::map<types::PeerUuid, uint64_t> lost_rounds{};
  // Set by election_step while this node stands: called once, and cleared,
  // when the node gives its own vote to a rival (vote.hpp). The candidacy
  // can no longer be won, and its round ends at once.
  std::function<void()> on_yield{};
  PeerId leader{};                      // leader of the node's term
  PeerId back{};                        // the further nodes named by the leader's
  PeerId rsvr{};                        //   confirmation of the node's term
  Clock::time_point started_at{};       // when the state machine created the record
  Clock::time_point since{};            // last term change
  uint64_t term = 0;                    // the node's current term
  uint16_t port = 0;                    // listen port (written by configure)
  std::optional<boost::asio::ip::address> bound_addr;  // absent until the peer listener is bound
  std::string bind_error;  // why the last listener start failed; empty once one is bound
};

// This node's own ping statistics.
struct PingStat {
  uint64_t run = 0;                               // good ping replies since start
  std::optional<Clock::time_point> recent;        // last good reply
  std::optional<std::chrono::nanoseconds> took;   // ping loop's running time at that reply
  types::Ps ps{};                                 // sent to every peer
  uint32_t uptime = 0;                            // whole seconds, saturated

  // "uptime: {}, recent {}, took {}; run# {}" with ps.uptm, the time since
  // `recent`, `took` and `run`; an absent value prints "-".
  std::string fmt(Clock::time_point now = Clock::now()) const;
};

// A new Collision state caused by `peer` (its uuid copied under its read
// lock), stamped now, with `term` and `eligible`, counter 0. The caller
// stores it.
boost::asio::awaitable<StateChange> new_peer_state(const SharedPeer& peer, uint64_t term, uint8_t eligible);

// One past term as this node knows it.
struct TermRecord {
  uint64_t term = 0;
  PeerId leader{};
  PeerId back{};
  PeerId rsvr{};
  PeerId source{};  // the peer that reported it; Unset when archived here
  Clock::time_point started{};
};

}  // namespace qz::rmc
