/*
 * Stateless arithmetic that turns a commit rule into a count of answers, and seconds into time
 * budgets.
 */
#include "road/rule.hpp"

#include <chrono>
#include <cmath>
#include <variant>

namespace qz::rmc {

uint64_t expected_prepared(const types::ClusterCommit& rule, uint64_t peers, uint64_t party) {
  switch (rule.kind()) {
    case types::ClusterCommit::Half: {
      // With 4 peers, 5 * 0.5 = 2.5 rounds up to 3, so 2 answers are needed.
      const float c = std::ceil((static_cast<float>(peers) + 1.0f) * 0.5f);
      // Casting a float of 2^64 or more to uint64_t is undefined, hence the clamp.
      const uint64_t whole = c >= 18446744073709551615.0f ? UINT64_MAX : static_cast<uint64_t>(c);
      return whole == 0 ? 0 : whole - 1;
    }
    case types::ClusterCommit::All:
      return party;
    case types::ClusterCommit::Nodes: {
      const uint32_t v = std::get<types::ClusterCommitNodes>(rule.value).at_least;
      return v == 0 ? 0 : v - 1;
    }
    case types::ClusterCommit::Ignore:
      return 0;
  }
  return 0;
}

uint16_t budget_connect_ms(uint32_t sec) {
  if (sec == 0) return 1000;
  if (sec < 65) return static_cast<uint16_t>(sec * 1000);
  return 65535;
}

types::rpc::CallOptions budget_deadline(uint32_t sec) {
  if (sec == 0) return types::rpc::CallOptions{std::chrono::milliseconds(1000)};
  // Widened first: in 32 bits the product would wrap from 4294968 seconds on.
  return types::rpc::CallOptions{std::chrono::milliseconds(uint64_t{sec} * 1000)};
}

}  // namespace qz::rmc
