/*
 * Answers a peer's request for log records, sub-term by sub-term. do_handle_data finds the term's
 * file, then serve_entry collects the records of each requested sub-term, from the registry if
 * that is complete and from the file otherwise, and reduces them to row changes plus one result
 * code. Three outcomes stay distinct all the way up: served, nothing to serve, and failed to read;
 * only the last ends the whole request with an error status. answer_may_leave_out is the asker's
 * side of the size limits applied here.
 */
#include "wal/data_service.hpp"

#include "rpc/codec.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/accessors.hpp"
#include "wal/wal_api.hpp"
#include "wal/wal_load.hpp"

namespace qz::rmc {

namespace {

using types::SubtermState;

// One record of a sub-term as it is served.
struct ServedRecord {
  uint32_t version = 0;
  // A SubtermState number, not yet a result code; record_code ignores it for a rollback record.
  uint8_t state = 0;
  bool rollback = false;                               // a rollback record
  std::shared_ptr<const types::DbInputEntity> entity;  // row changes only
};

int32_t record_code(const ServedRecord& r) { return r.rollback ? 2 : served_state_code(r.state); }

// The registry's records of the sub-term, when it holds the sub-term and the
// row change of every record. A registry entry without content stands for a
// commit or rollback record, which only the file tells apart.
std::optional<std::vector<ServedRecord>> from_registry(const WalFile& file, uint32_t subterm) {
  // An empty list counts as not cached, so the file gets the chance to answer.
  auto cached = file.cached_versions(subterm);
  if (!cached || cached->empty()) return std::nullopt;
  std::vector<ServedRecord> out;
  for (const auto& [v, e] : *cached) {
    // One record without content rejects the whole cached set. Serving the rest would hide a
    // commit or rollback record from the asker.
    if (!e->entity) return std::nullopt;
    // Only the pointer is shared here; the row change is copied when serve_entry takes the record.
    // The state is a snapshot, as it may move on in the registry.
    out.push_back(ServedRecord{.version = v, .state = e->state.load(), .rollback = false, .entity = e->entity});
  }
  return out;
}

boost::asio::awaitable<Result<std::vector<ServedRecord>>> from_file(const SmHandle& h,
                                                                    std::shared_ptr<WalFile> file,
                                                                    uint32_t subterm) {
  if (!h.store) co_return fail("the log store is not started");
  // Taken now because the file pointer is moved into the read below, while the error text further
  // down still needs the term.
  const uint64_t term = file->term();
  auto records = co_await async_read_subterm_records(h.store->io, std::move(file), subterm);
  if (!records) co_return std::unexpected(records.error());
  std::vector<ServedRecord> out;
  for (auto& [v, rec] : *records) {
    ServedRecord r{.version = v, .state = rec.state, .rollback = false, .entity = nullptr};
    if (auto* in = std::get_if<types::DbInputEntity>(&rec.entity.value)) {
      r.entity = std::make_shared<const types::DbInputEntity>(std::move(*in));
    } else if (std::holds_alternative<uint32_t>(rec.entity.value)) {
      r.rollback = true;
    } else if (!std::holds_alternative<types::DbCommitEntity>(rec.entity.value)) {
      // A commit record passes both tests above and is kept without a row change, its code coming
      // from its state. What remains is a record of unknown type, and it fails the whole sub-term.
      co_return fail(fmt::format("not a data format (Unknown) for requested subterm: {}.{} found", term, subterm));
    }
    out.push_back(std::move(r));
  }
  co_return out;
}

boost::asio::awaitable<Result<std::vector<ServedRecord>>> records_of(const SmHandle& h,
                                                                     const std::shared_ptr<WalFile>& file,
                                                                     uint32_t subterm) {
  if (auto cached = from_registry(*file, subterm)) co_return std::move(*cached);
  co_return co_await from_file(h, file, subterm);
}

// The WalData of one requested entry, or none when nothing is served; an
// error when the file holds the sub-term and cannot read it.
boost::asio::awaitable<Result<std::optional<types::WalData>>> serve_entry(const SmHandle& h,
                                                                          const std::shared_ptr<WalFile>& file,
                                                                          const types::WalDataEntityRequest& want) {
  auto& log = *h.log;
  const uint64_t term = file->term();
  const uint32_t s = want.subterm;
  auto records = co_await records_of(h, file, s);
  if (!records) {
    log.error("no data for requested subterm: {}.{} found in file: {}", term, s, records.error().text);
    // Only kNotInFile means the sub-term is absent, which leaves the entry out. Any other failure
    // must reach the asker as an error, or it would conclude that the sub-term does not exist.
    if (records.error().grpc_code != kNotInFile)
      co_return fail(fmt::format("Failed to read sub-term {}.{} of the log: {}", term, s, records.error().text),
                     types::rpc::code::internal);
    log.warn("...found nothing for requested data");
    co_return std::nullopt;
  }

  types::WalData out;
  out.subterm = s;
  int32_t code = 0;
  auto take = [&](const ServedRecord& r) {
    if (r.entity) out.data.push_back(*r.entity);
    // Overwritten by each record, so the last one taken decides. Without a version list that is
    // the highest version: an open version 1 followed by a PartyCommited version 2 gives 1.
    code = record_code(r);
  };
  if (want.version.empty()) {
    for (const auto& r : *records) take(r);
  } else {
    for (uint32_t v : want.version) {
      auto it = std::find_if(records->begin(), records->end(), [v](const ServedRecord& r) { return r.version == v; });
      if (it == records->end()) {
        log.warn("no data for requested version: {}.{}.{} check origin", term, s, v);
        // Stops instead of skipping, so what is served has no gap relative to the request. If 1,
        // 2, 3 are asked for and only 1 and 3 are held, only 1 is served.
        break;
      }
      take(*it);
    }
  }
  // A sub-term with no row changes is still served when its code is 1 or 2, because the commit or
  // rollback itself is news to the asker.
  if (out.data.empty() && code <= 0) {
    log.warn("...found nothing for requested data");
    co_return std::nullopt;
  }
  out.state = code;
  co_return out;
}

}  // namespace

std::string_view subterm_state_name(uint8_t state) {
  auto s = SubtermState::from_i32(state);
  return (s ? *s : SubtermState(SubtermState::New)).fmt();
}

int32_t served_state_code(uint8_t state) {
  switch (state) {
    case SubtermState::Rollback:
    case SubtermState::Collision:
      return 2;
    case SubtermState::PartyCommited:
    case SubtermState::NodesCommited:
    case SubtermState::ClusterCommited:
      return 1;
    // A state added later is served as uncommitted until it is listed above.
    default:
      return 0;
  }
}

// Both arguments are taken by value because the coroutine outlives the call that starts it.
// Entries are served one after another, so the reply keeps the request order and the running byte
// total needs no lock.
boost::asio::awaitable<types::rpc::Outcome<types::WalDataResponse>> do_handle_data(SmHandle h,
                                                                                     types::WalDataRequest request) {
  types::WalDataResponse reply;
  reply.term = request.term;
  if (request.data.empty()) {
    reply.base = co_await read_locked_head(h, 0);
    co_return reply;
  }
  if (!request.base || !request.base->peer)
    co_return types::rpc::status(types::rpc::code::invalid_argument,
                                 fmt::format("not signed by caller: {}", request.term));
  h.log->debug("requested data from {} for term: {}, [{}] subterms...", request.base->peer->fmt(), request.term,
               request.data.size());

  auto file = get_wal(*h.wal_files, request.term);
  // The closed mark is checked only when no open file was found, so the lock is taken just for
  // terms that need reopening.
  if (!file && h.wal_files->closed(request.term) && h.wal_create) {
    // A term the start left closed for its age is still held here: answered
    // as held nowhere, a peer lacking its changes could never fetch them,
    // and could take a later change of their rows first.
    auto guard = co_await h.wal_create->lock();
    // The guard stays held across this await, so requests that need to reopen a term take turns.
    auto reopened = co_await reopen_closed_term(h, request.term, "a data request");
    if (!reopened) co_return types::rpc::status(types::rpc::code::internal, reopened.error().text);
    file = *reopened;
  }
  // Also covers a reopen that succeeded without yielding a file.
  if (!file) {
    h.log->warn("no data for requested term: {}", request.term);
    reply.base = co_await read_locked_head(h, 0);
    co_return reply;
  }
  // The answer stays within kMaxServedEntries sub-terms and kMaxServedBytes:
  // entries beyond either are left out, as sub-terms not held are, and the
  // caller asks again for what it still lacks.
  std::size_t bytes = 0;
  std::size_t cut = 0;
  for (const auto& want : request.data) {
    if (reply.data.size() >= kMaxServedEntries) {
      // Goes on counting without looking anything up, so the logged number can include sub-terms
      // that are not held here.
      ++cut;
      continue;
    }
    auto served = co_await serve_entry(h, file, want);
    if (!served) co_return types::rpc::status(types::rpc::code::internal, served.error().text);
    if (!*served) continue;
    // Encoded only to measure it. The total covers the entries alone; the term and base have to
    // fit in the 1 MiB that kMaxServedBytes leaves free.
    const std::size_t size = types::rpc::encode_bytes(**served).size();
    if (bytes + size > kMaxServedBytes) {
      ++cut;
      // Moves on to the next entry, so a smaller one later in the list may still fit. With 10
      // bytes left, an entry of 20 is cut and a following one of 5 is served.
      continue;
    }
    bytes += size;
    reply.data.push_back(std::move(**served));
  }
  if (cut != 0) {
    h.log->warn("data answer for term {} cut: {} of {} subterms left out ({} bytes served)", request.term, cut,
                request.data.size(), bytes);
  }
  // Read after the records were gathered, so the base is no older than the moment the last of them
  // was read.
  reply.base = co_await read_locked_head(h, 0);
  co_return reply;
}

// False means that a sub-term missing from the answer is not held by the peer; true means it has
// to be asked for again. The sum stops at the first entry that passes the bound, and exactly 32768
// bytes still gives false.
bool answer_may_leave_out(const types::WalDataResponse& answer) {
  if (answer.data.size() >= kMaxServedEntries) return true;
  std::size_t bytes = 0;
  for (const auto& d : answer.data) {
    bytes += types::rpc::encode_bytes(d).size();
    if (bytes > kUncutAnswerBytes) return true;
  }
  return false;
}

// The state is loaded once at the top, so both forms of the line show the same reading. local_tx
// is tested before the entity's own origin field and wins over it.
std::string describe_wal_entry(const SubtermEntry& entry) {
  const std::string_view state = subterm_state_name(entry.state.load());
  const auto& e = entry.entity;
  if (!e || !e->table) return fmt::format("not_in_cache {}", state);
  std::string origin = entry.local_tx ? "origin" : e->origin ? e->origin->short_text() : "unknown host";
  return fmt::format("{}: {} {}.{} {}", origin, types::Action::sql_verb(e->action), e->table->schema,
                     e->table->table, state);
}

}  // namespace qz::rmc
