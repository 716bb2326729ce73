#pragma once
// The log store as one node's handle holds it: the node context and the
// handle itself, made here with their store records (the handle's layer only
// names those records), and the start-up load of the node's log files into
// the handle.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "common/error.hpp"
#include "records/handle.hpp"
#include "records/settings.hpp"
#include "wal/wal_api.hpp"

namespace qz::rmc {

// A fresh context: empty TERM_TABLE, clear RUN_COUNTER, empty number cache.
std::shared_ptr<NodeContext> make_node_context();
// The program's one context, created on first use; its number cache is
// the store's process-wide wal_file_cache().
const std::shared_ptr<NodeContext>& process_node_context();

// What building a handle needs.
struct SmHandleParts {
  SmCfg cfg{};
  UnboundedSender<ClusterShutdown> shutdown_tx{};
  Sender<DbCmd> db_cmd_tx{};
  Sender<TermSignal> term_tx{};
  Sender<Notice> notice_tx{};
  std::shared_ptr<spdlog::logger> log{};
  std::shared_ptr<NodeContext> ctx{};  // process_node_context() when null
};

// Builds the shared records with their start values: node_state with the
// id node_id_from_text(cfg.uuid), term cfg.term, state Off since now, no
// leader, no bound address; max_term = cfg.term; every list and map empty
// (wal_files included),
// every other counter and flag 0; ping_stat not yet measured with an
// all-zero Ps; the log store with the settings' fs_* values, the logger and
// the context's file counter.
SmHandle make_sm_handle(SmHandleParts parts);

// The fs_* settings and ids the store reads, taken from the node's settings.
WalSettings wal_settings_of(const SmCfg& cfg);

// A node's store: settings from `cfg`, the node's logger and per-date file
// counter, EPOCH of this process.
std::shared_ptr<WalStore> make_wal_store(const SmCfg& cfg, std::shared_ptr<spdlog::logger> log,
                                         std::shared_ptr<WalFileNumbers> numbers);

// The open file of a term, or null.
inline std::shared_ptr<WalFile> get_wal(const SmHandle& h, uint64_t term) { return h.wal_files->get(term); }

// Raises the handle's load state (see set_load_state in wal/wal_api.hpp);
// the log line carries the node's log prefix.
boost::asio::awaitable<void> set_load_state(const SmHandle& h, LoadState next, std::string caller);

// Steps of cluster coordination that the load runs when they are given.
struct WalLoadSteps {
  // With the highest loaded term; only when a file was loaded.
  std::function<boost::asio::awaitable<void>(uint64_t)> advance_subterm_counters{};
  // With the start term (0 when nothing was loaded).
  std::function<boost::asio::awaitable<void>(uint64_t)> build_data_version{};
  // Once the loaded files are in the handle, before the data version is
  // built and the load state moves on (before the node takes or judges any
  // change).
  std::function<void()> files_in{};
};

// Loads the node's recent log files (see load_wals in wal/wal_api.hpp),
// by the handle's live settings (copied into the store first), under the
// lock of the folder, which the handle's store then holds, into the
// handle: `wal_files`, `max_term`, `completed_term`,
// `subterm_counter`; adds a record to `terms` for each loaded term that has
// none, its leader the peer record named by the file header's leader id
// (Unset when this node has no such peer), its start time taken from the
// header's creation tick; runs `steps`; then moves `load_state` to
// WalFilesLoaded. Fails with the load's text; the load state then stays.
// Pass `steps` as a named value (g++ 12 and braced temporaries, see
// docs/design/notes.md).
boost::asio::awaitable<Result<void>> load_wals(SmHandle h, WalLoadSteps steps);

// The file of a term the start left closed for its age (WalFiles::closed),
// opened again and entered into `wal_files`, its term closed no more; the
// open file when the term has one; none when the term has neither. The
// caller holds `wal_create`, so that a file is opened once. Logs "Reopened
// WAL-file {path} of term {term} for {caller}". Error: the load's text.
boost::asio::awaitable<Result<std::shared_ptr<WalFile>>> reopen_closed_term(const SmHandle& h, uint64_t term,
                                                                            std::string_view caller);

}  // namespace qz::rmc
