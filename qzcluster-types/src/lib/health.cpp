/*
 * Condenses a list of subterms into a range with a count of gaps, and judges whether a reported DB
 * state fits the recorded subterm state. The judgement passes the reported state back unchanged
 * when it is acceptable, and otherwise returns an error text that ends with it.
 */
#include "gen/health.hpp"

namespace qz::types {

std::string DataSubVersion::fmt() const { return debug_text(*this); }

std::string DataVersionCompact::fmt() const { return debug_text(*this); }

DataVersionCompact DataSubVersion::from_subterms(const DataVersion& dv) {
  DataVersionCompact out;
  out.term = dv.term;
  out.last = dv.last;
  if (dv.subterm.empty()) return out;
  DataSubVersion sv;
  // Taking the two ends as least and max relies on subterm being in ascending order.
  sv.least = dv.subterm.front();
  sv.max = dv.subterm.back();
  uint32_t miss = 0;
  uint32_t prev = 0;
  for (uint32_t cur : dv.subterm) {
    // Counts the numbers skipped between neighbours, but no gap that starts at 0 or 1. With
    // subterm {1, 5, 8} and last 10, only 6 and 7 count here; the tail below adds 9 and 10, so
    // miss is 4.
    if (prev >= 2 && cur > prev + 1) miss += cur - prev - 1;
    prev = cur;
  }
  if (dv.last > sv.max) miss += dv.last - sv.max;
  sv.miss = miss;
  out.least = sv;
  return out;
}

std::expected<DbTxState, std::string> check_db_state(DbTxState reported, std::optional<SubtermState> expected) {
  auto accept_if = [&](std::initializer_list<DbTxState::Value> ok,
                       std::string_view refusal) -> std::expected<DbTxState, std::string> {
    for (auto s : ok)
      if (reported == s) return reported;
    return std::unexpected(std::string(refusal) + std::string(reported.fmt()));
  };
  using D = DbTxState;
  // With no recorded state, a DB that reports InProgress or Commit is refused.
  if (!expected) return accept_if({D::Rollback, D::Unknown, D::Error}, "no EntityKey found, but DB is: ");
  switch (expected->value) {
    case SubtermState::New: return accept_if({D::InProgress, D::Unknown}, "new EntityKey found, but DB is: ");
    case SubtermState::WalSaved:
    case SubtermState::PartySaved:
    case SubtermState::NodeSaved:
    case SubtermState::ClusterSaved: return accept_if({D::InProgress}, "InProgress expected, but DB is: ");
    case SubtermState::PartyCommited:
    case SubtermState::NodesCommited: return accept_if({D::Commit, D::Unknown}, "Commit expected, but DB is: ");
    case SubtermState::ClusterCommited:
      return accept_if({D::Commit, D::Unknown}, "ClusterCommited found, but DB is: ");
    case SubtermState::Rollback:
      return accept_if({D::Rollback, D::Unknown, D::Error}, "Rollback expected, but DB is: ");
    case SubtermState::Collision:
      return accept_if({D::Rollback, D::Unknown, D::Error}, "Collision expected, but DB is: ");
  }
  return accept_if({D::Rollback, D::Unknown, D::Error}, "no EntityKey found, but DB is: ");
}

}  // namespace qz::types
