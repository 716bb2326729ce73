/*
 * Gathers the callables a node runs on into two sets. full_sm_services passes an empty set through
 * add_all_services, which fills only the gaps, so a caller with members of its own calls the
 * latter directly. full_sm_parts just stores callables: no loop starts and no setting is written
 * until one of them is called.
 */
#include "machine/assemble.hpp"

#include <utility>

#include "common/spawn.hpp"
#include "election/election.hpp"
#include "machine/configure.hpp"
#include "peers/peer.hpp"
#include "records/cluster_rows.hpp"
#include "road/catch_up.hpp"
#include "road/unconfirmed.hpp"
#include "road/apply.hpp"
#include "road/data_version.hpp"
#include "road/origin.hpp"
#include "road/outcome.hpp"

namespace qz::rmc {

namespace {

// Both arguments deduce the same F, so `value` binds to rvalues only: a call without std::move
// does not compile.
template <class F>
void keep_or_set(F& target, F&& value) {
  if (!target) target = std::move(value);
}

}  // namespace

// Every member of SmServices is filled here: one left empty switches its
// road off without a word (the catch-up watch, for one, asks
// `noted_lacking` for the records held back here, and fetched none of them
// again while it was missing).
void add_all_services(SmServices& services) {
  // Filled apart from `services`, so whatever the add_* calls assign cannot overwrite a member the
  // caller has set.
  SmServices all;
  add_peer_services(all);
  add_coordination_services(all);
  add_apply_services(all);
  add_catch_up_services(all);
  all.build_data_version = [](SmHandle h, uint64_t from_term) { return build_data_version(std::move(h), from_term); };

  keep_or_set(services.cluster_save, std::move(all.cluster_save));
  keep_or_set(services.cluster_complete, std::move(all.cluster_complete));
  keep_or_set(services.prepare_for_upgrade, std::move(all.prepare_for_upgrade));
  keep_or_set(services.fetch_data, std::move(all.fetch_data));
  keep_or_set(services.apply, std::move(all.apply));
  keep_or_set(services.noted_lacking, std::move(all.noted_lacking));
  keep_or_set(services.is_noted_lacking, std::move(all.is_noted_lacking));
  keep_or_set(services.build_data_version, std::move(all.build_data_version));
  keep_or_set(services.upgrade_data, std::move(all.upgrade_data));
  keep_or_set(services.watch_catch_up, std::move(all.watch_catch_up));
}

SmServices full_sm_services() {
  SmServices services;
  add_all_services(services);
  return services;
}

SmParts full_sm_parts() {
  SmParts parts;
  parts.config_and_ping = start_config_and_ping;
  parts.term_loop = [](boost::asio::any_io_executor executor, SmHandle h, Receiver<TermSignal> signals) {
    // The clone has to come first: the next line moves `h` away. Both loops share the one
    // executor.
    qz::spawn(executor, outcome_loop(h.clone()));
    qz::spawn(executor, term_loop(std::move(h), std::move(signals)));
  };
  // `name` and `value` are taken by value, so they live in this coroutine's frame until the
  // awaited save ends.
  parts.save_cluster_setting = [](SmHandle h, std::string name, std::string value) -> boost::asio::awaitable<void> {
    co_await save_cluster_setting(h, name, std::move(value));
  };
  parts.load_steps = [](const SmHandle& h) {
    WalLoadSteps steps = data_version_load_steps(h);
    // Replaces any files_in the steps came with. It captures a copy of the handle, as `h` is only
    // a reference here and the step may run after this call returns.
    steps.files_in = [h] { note_rollbacks_in_log(h); };
    return steps;
  };
  return parts;
}

}  // namespace qz::rmc
