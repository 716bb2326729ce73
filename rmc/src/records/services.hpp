#pragma once
// SmServices: the operations that the state machine's core (the request
// dispatcher and the catch-up) calls but that other parts of the server
// provide: cluster coordination (save, complete, apply), the peer links
// (one data call to a peer through its client pool) and the collection of
// the peers' term versions. The handle holds one shared, immutable copy
// (SmHandle::services), filled when the state machine is started; tests put
// fakes here. Each member's note names the function the server fills it with.
//
// A member left empty means that part is not running on this node. Callers
// then answer a clear failure and never pretend success:
//   cluster_save, cluster_complete  the Save or Commit call fails with
//                                   kNoClusterSave / kNoClusterComplete;
//   prepare_for_upgrade             the catch-up plans from the node's own
//                                   data versions alone;
//   fetch_data                      every peer attempt fails with kNoPeerCalls;
//   apply                           every apply fails with kNoApply (code 13);
//   build_data_version              a TermData signal is logged as not
//                                   handled (kNoDataVersion) and dropped;
//   upgrade_data                    an Upgrade signal is logged as not
//                                   handled (kNoCatchUp) and dropped;
//   watch_catch_up                  the ping rounds watch nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gen/messages.hpp"
#include "records/cluster_records.hpp"
#include "records/handle.hpp"
#include "records/messages.hpp"
#include "rpc/status.hpp"

namespace qz::rmc {

// The peers' version map: what the peers hold of each term, by term.
using TermVersions = std::map<uint64_t, types::DataVersionCompact>;

struct SmServices {
  template <class T>
  using Task = boost::asio::awaitable<T>;

  // The body of a Save call: check-in, save at the party. Its CallResult is
  // forwarded to the requester unchanged.
  std::function<Task<CallResult>(SmHandle, types::ClusterInput)> cluster_save;  // cluster_save, road/origin.hpp
  // The body of a Commit call: the two-phase completion over the party.
  std::function<Task<CallResult>(SmHandle, types::ClusterComplete)> cluster_complete;  // cluster_complete, road/origin.hpp
  // The term versions the peers report, for a catch-up.
  std::function<Task<TermVersions>(SmHandle)> prepare_for_upgrade;  // prepare_for_upgrade, peers/term_versions.hpp
  // One "/rg.Grpc/data" call to `peer`: take a channel from the peer's pool
  // (connect time-out `timeout_ms`), call with a deadline of `timeout_ms`,
  // give the channel back. A failure to get a channel is a status too.
  std::function<Task<types::rpc::Outcome<types::WalDataResponse>>(SmHandle, SharedPeer, types::WalDataRequest,
                                                                  uint16_t timeout_ms)>
      fetch_data;  // fetch_peer_data, peers/peer.hpp
  // A received apply: write the records to the log and apply them to the
  // database (the body of "/rg.Grpc/apply").
  std::function<Task<types::rpc::Outcome<types::CommonReply>>(SmHandle, types::WalDataResponse)> apply;  // do_handle_apply, road/apply.hpp
  // The records (term, sub-term) whose apply failed here and that are not
  // held yet: committed elsewhere, lacking here.
  std::function<std::set<std::pair<uint64_t, uint32_t>>(const SmHandle&)> noted_lacking;  // noted_lacking, road/store.hpp
  // Whether the record (term, sub-term) is noted lacking here: one look-up,
  // for the check-in's hot path (a record held meanwhile still reads as
  // lacking until the next `noted_lacking` clears it).
  std::function<bool(const SmHandle&, uint64_t term, uint32_t subterm)> is_noted_lacking;  // is_noted_lacking, road/store.hpp
  // Rebuilds the node's data version from the given term on (the election
  // task's TermData signal).
  std::function<Task<void>(SmHandle, uint64_t from_term)> build_data_version;  // build_data_version, road/data_version.hpp
  // The catch-up of missed sub-terms: one run from the peers' versions (the
  // term task's Upgrade signal), and the running node's watch, called
  // once per ping round with the versions that round reported.
  std::function<Task<void>(SmHandle, TermVersions)> upgrade_data;  // upgrade_data, road/catch_up.hpp
  std::function<Task<void>(SmHandle, CatchUpWatch&, TermVersions)> watch_catch_up;  // watch_catch_up, road/catch_up.hpp
};

inline constexpr std::string_view kNoClusterSave = "Cluster coordination is not running on this node: cannot save";
inline constexpr std::string_view kNoClusterComplete =
    "Cluster coordination is not running on this node: cannot commit";
inline constexpr std::string_view kNoPeerCalls = "peer data calls are not available on this node";
inline constexpr std::string_view kNoApply = "apply is not available on this node";
inline constexpr std::string_view kNoDataVersion = "data version rebuild is not available on this node";
inline constexpr std::string_view kNoCatchUp = "catch-up is not available on this node";

// The services of `h`, or null when none are set.
inline const SmServices* services_of(const SmHandle& h) { return h.services.get(); }

}  // namespace qz::rmc
