/*
 * Gives the server's messages short display texts and finds the peer method path for a request.
 * Where the variant's position alone settles the answer, a string table is indexed with it; where
 * the contents matter, std::visit runs one lambda per alternative. The messages are read and left
 * unchanged, reply senders included.
 */
#include "records/messages.hpp"

#include <fmt/format.h>

namespace qz::rmc {

namespace {
// Inherits the call operators of several lambdas, so std::visit picks one by the alternative's
// type. The sets below have no catch-all, so a new alternative fails to compile until it gets its
// text.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

std::string_view call_kind_name(const CallKind& c) {
  // Must follow the order of CallKind::call: a Status message has index 3 and reads kNames[3].
  // Reordering the variant would swap names without a compile error.
  static constexpr std::string_view kNames[] = {"Save", "Commit", "Register", "Status", "Merge"};
  return kNames[c.call.index()];
}

std::string db_cmd_name(const DbCmd& c) {
  return std::visit(Overload{
                        [](const DbCmd::Modify&) { return std::string("Transactional_Modify"); },
                        [](const DbCmd::Complete& x) {
                          // A number outside the enumeration reads as Rollback.
                          const int32_t n = static_cast<int32_t>(x.commit.value);
                          return std::string(n == types::CommitAction::Prepare  ? "Transaction_Complete_Prepare"
                                             : n == types::CommitAction::Commit ? "Transaction_Complete_Commit"
                                                                                : "Transaction_Complete_Rollback");
                        },
                        [](const DbCmd::Apply&) { return std::string("Apply:Modify_Complete"); },
                        [](const DbCmd::Status&) { return std::string("Cluster_Status"); },
                        [](const DbCmd::Sql&) { return std::string("Db_SQL"); },
                        [](const DbCmd::CountRows&) { return std::string("Count_Rows"); },
                    },
                    c.cmd);
}

std::string fmt_peer_request(const PeerRequest& r) {
  return std::visit(
      Overload{
          [](const PeerRequest::Election& x) { return fmt::format("Election to {}", x.request.to_term); },
          [](const PeerRequest::CompleteElection& x) {
            return fmt::format("CompleteElection({}) to {}", x.request.commit, x.request.term);
          },
          [](const PeerRequest::Entity&) { return std::string("Entity"); },
          [](const PeerRequest::Commit& x) {
            // The key may be absent, so it is tested before it is dereferenced.
            return fmt::format("Commit: {}", x.complete.key ? x.complete.key->fmt() : std::string("-"));
          },
          [](const PeerRequest::Checkout& x) {
            return fmt::format("Checkout: {}.{}", x.input.term, x.input.subterm);
          },
          [](const PeerRequest::Ping& x) { return fmt::format("Ping: {}", x.request.term); },
      },
      r.request);
}

std::string_view peer_request_method(const PeerRequest& r) {
  // Must follow the order of PeerRequest::request. The path does not always echo the type:
  // CompleteElection (index 1) goes to confirm, Entity (index 2) to modify.
  static constexpr std::string_view kMethods[] = {"/rg.Grpc/election", "/rg.Grpc/confirm",  "/rg.Grpc/modify",
                                                  "/rg.Grpc/complete", "/rg.Grpc/checkout", "/rg.Grpc/ping"};
  return kMethods[r.request.index()];
}

}  // namespace qz::rmc
