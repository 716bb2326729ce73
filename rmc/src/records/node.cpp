/*
 * Formats the health records as text, translates a node's state into the one its pings report, and
 * copies peer ids out of shared records. The text functions take no lock themselves. read_peer_id
 * and new_peer_state are coroutines that may wait for a peer record's read lock.
 */
#include "records/node.hpp"

#include <fmt/format.h>

namespace qz::rmc {

std::string fmt_elapsed(std::chrono::nanoseconds d) {
  // Unclamped, a negative count would turn into a huge unsigned number and print as days.
  if (d.count() < 0) d = std::chrono::nanoseconds::zero();
  const uint64_t s = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  const uint64_t subsec_ns = static_cast<uint64_t>(d.count()) % 1000000000ull;
  // The limits are strict and the division truncates: 100000 s prints as 27h., 100001 s as 1d.,
  // and 100 s still as 100sec.
  if (s > 100000) return fmt::format("{}d.", s / 86400);
  if (s > 5000) return fmt::format("{}h.", s / 3600);
  if (s > 100) return fmt::format("{}min.", s / 60);
  if (s > 1) return fmt::format("{}sec.", s);
  // Here s is 0 or 1, so 1.5 s gives 1500ms., while 1.5 ms makes ms equal to 1 and falls through
  // to 1500mc.
  const uint64_t ms = s * 1000 + subsec_ns / 1000000;
  if (ms > 1) return fmt::format("{}ms.", ms);
  return fmt::format("{}mc.", s * 1000000 + subsec_ns / 1000);
}

// The tags that give true are those whose text in fmt carries an age; a new tag needs its case in
// both switches.
bool PeerState::timed() const {
  switch (tag) {
    case Off:
    case Conflict:
    case Collision:
    case Spare:
    case GoodCandidate:
      return true;
    case Paused:
    case Good:
    case Leader:
      return false;
  }
  return false;
}

std::string PeerState::fmt(Clock::time_point now) const {
  const std::string age = fmt_elapsed(now - since);
  switch (tag) {
    case Off:
      return "Off: " + age;
    case Paused:
      return "Paused";
    case Conflict:
      return "Conflict " + age;
    case Good:
      return "Good";
    case Collision:
      return "Collision " + age;
    case Spare:
      return fmt::format("Spare{}: {}", eligible ? "+" : "-", age);
    case GoodCandidate:
      return "GoodCandidate: " + age;
    case Leader:
      return "Leader";
  }
  return "";
}

types::PingState ping_state_of(const PeerState& s) {
  switch (s.tag) {
    case PeerState::Off:
    case PeerState::Paused:
    case PeerState::Good:
    case PeerState::GoodCandidate:
      return types::PingState::Good;
    case PeerState::Conflict:
    case PeerState::Collision:
      return types::PingState::Collision;
    case PeerState::Spare:
      return types::PingState::Spare;
    case PeerState::Leader:
      return types::PingState::Leader;
  }
  return types::PingState::Na;
}

std::string fmt_ps(const types::Ps& ps) { return fmt::format("uptime: {}", ps.uptm); }

std::string PeerInfo::fmt() const {
  std::string out = fmt::format("{}:{}:{}, {}{}, ", uuid.short_text(), address.to_string(), port, state.fmt(),
                                catching_up ? " (catching up)" : "");
  if (!region.empty()) out += fmt::format("Region: {}, ", region);
  out += "Ping: " + fmt_ps(ps);
  return out;
}

// A null peer leaves the cell Unset, so a Shared cell made here holds a record that read_peer_id
// can dereference.
PeerId PeerId::from_shared(SharedPeer peer) {
  PeerId id;
  if (peer) id.cell_ = std::move(peer);
  return id;
}

const SharedPeer& PeerId::shared() const {
  // The result is a reference, so the null case needs an object that outlives the call.
  static const SharedPeer none;
  if (const auto* p = std::get_if<SharedPeer>(&cell_)) return *p;
  return none;
}

boost::asio::awaitable<std::optional<types::PeerUuid>> read_peer_id(const PeerId& cell, types::PeerUuid own) {
  switch (cell.tag()) {
    case PeerId::Tag::Unset:
      co_return std::nullopt;
    case PeerId::Tag::Own:
      co_return own;
    case PeerId::Tag::Shared:
      break;
  }
  SharedPeer peer = cell.shared();  // keeps the record alive across the wait
  auto p = co_await peer->read();
  co_return p->uuid;
}

std::string PingStat::fmt(Clock::time_point now) const {
  const std::string recent_text = recent ? fmt_elapsed(now - *recent) : std::string("-");
  const std::string took_text = took ? fmt_elapsed(*took) : std::string("-");
  return fmt::format("uptime: {}, recent {}, took {}; run# {}", ps.uptm, recent_text, took_text, run);
}

boost::asio::awaitable<StateChange> new_peer_state(const SharedPeer& peer, uint64_t term, uint8_t eligible) {
  types::PeerUuid cause;
  {
    // The inner scope releases the read lock once the uuid is copied, before the change is built.
    // The peer must not be null.
    auto p = co_await peer->read();
    cause = p->uuid;
  }
  StateChange change;
  // The state's own flag stays clear because it counts for Spare only; the caller's value travels
  // in change.eligible.
  change.state = PeerState{.tag = PeerState::Collision, .eligible = false, .since = Clock::now()};
  change.cause = cause;
  change.term = term;
  change.counter = 0;
  change.eligible = eligible;
  co_return change;
}

}  // namespace qz::rmc
