#pragma once
// The element of the term channel (capacity 100): what the term task
// (election/election.hpp) is asked to do. The task takes one signal at a
// time in arrival order; senders wait for room and ignore a closed channel.

#include <cstdint>
#include <map>
#include <optional>
#include <variant>

#include "gen/messages.hpp"

namespace qz::rmc {

struct TermSignal {
  // Run one election for the next term.
  struct Election {};
  // Pull missing term history from the peers.
  struct PullHistory {};
  // Bring the listed terms up to date.
  struct Upgrade {
    std::map<uint64_t, types::DataVersionCompact> terms;
  };
  // Rebuild the data version of one term.
  struct TermData {
    uint64_t term = 0;
  };
  // Check a sub-term out: at one target peer, or at all peers without one.
  struct Checkout {
    types::CheckoutInput input;
    std::optional<types::PeerUuid> target;
  };

  std::variant<Election, PullHistory, Upgrade, TermData, Checkout> signal;
};

}  // namespace qz::rmc
