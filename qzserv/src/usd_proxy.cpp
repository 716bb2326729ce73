/*
 * Answers the database extension's calls by putting a message on one channel and awaiting the
 * reply through a slot carried inside it. Row changes are first resolved with this node's id and
 * can end there without touching the channel. Failures have two levels: the request or its reply
 * was not delivered, or the dispatcher answered with an error; call_reply maps both to a status
 * for saves and commits. Status questions are split into modules, answered in turn and joined into
 * one reply.
 */
#include "usd_proxy.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "globals.hpp"
#include "qcluster/resolve.hpp"
#include "qcluster/transactions.hpp"
#include "qz_config.hpp"
#include "records/settings.hpp"

namespace qz::serv {

namespace asio = boost::asio;
namespace rpc = types::rpc;
using rmc::AskFailure;
using rmc::CallKind;
using rmc::CallResult;
using Rows = std::vector<types::InfoRow>;

namespace {

std::string not_sent(std::string_view prefix) { return std::string(prefix) + std::string(rmc::kChannelClosed); }

// A Save or Commit answer as the extension gets it.
rpc::Outcome<types::CommonReply> call_reply(std::expected<CallResult, AskFailure> answer, int error_code,
                                            std::string_view not_sent_prefix, std::string_view dropped_text) {
  // The outer expected tells whether an answer arrived, the inner one what the dispatcher said, so
  // the outer is checked before it is dereferenced.
  if (!answer) {
    if (answer.error() == AskFailure::not_sent) return rpc::status(rpc::code::unknown, not_sent(not_sent_prefix));
    return rpc::status(rpc::code::unknown, std::string(dropped_text));
  }
  if (!*answer) return rpc::status(answer->error().grpc_code.value_or(error_code), std::move(answer->error().text));
  types::CommonReply reply;
  // A value of -1 travels as 18446744073709551615; the reader has to cast it back to a signed
  // type.
  reply.result = static_cast<uint64_t>(static_cast<int64_t>(**answer));  // sign-extended
  return reply;
}

}  // namespace

UsdProxy::Op<types::CommonReply> UsdProxy::modify(Request<types::DbInputEntity> request) {
  auto resolved = co_await qcluster::resolve_incoming_action(std::move(request.message), parts_.node_id,
                                                             qcluster::ReportedBy::LocalExtension, parts_.logger);
  if (!resolved) {
    co_return rpc::status(resolved.error().grpc_code.value_or(rpc::code::unknown), std::move(resolved.error().text));
  }
  if (!resolved->needs_cluster) {
    types::CommonReply nothing_to_do;
    nothing_to_do.result = 0;
    co_return nothing_to_do;
  }
  CallSender calls = parts_.calls_tx;
  // Moves the input out of resolved, so it can build one request only; a second call would send a
  // moved-from input. The reference holds because this coroutine's frame lives until ask returns.
  auto build = [&resolved](ReplySender<CallResult> reply) {
    return CallKind{CallKind::Save{std::move(resolved->input), std::move(reply)}};
  };
  auto answer = co_await rmc::ask<CallResult, CallKind>(calls, build);
  co_return call_reply(std::move(answer), rpc::code::aborted, "No sender available: ",
                       "No cluster receiver available to save");
}

UsdProxy::Op<types::CommonReply> UsdProxy::complete(Request<types::ClusterComplete> request) {
  CallSender calls = parts_.calls_tx;
  auto build = [&request](ReplySender<CallResult> reply) {
    return CallKind{CallKind::Commit{std::move(request.message), std::move(reply)}};
  };
  auto answer = co_await rmc::ask<CallResult, CallKind>(calls, build);
  co_return call_reply(std::move(answer), rpc::code::unknown, "no sender available to commit: ",
                       "no cluster receiver available to commit");
}

UsdProxy::Op<types::InfoReply> UsdProxy::merge(Request<types::MergeRequest> request) {
  CallSender calls = parts_.calls_tx;
  auto build = [&request](ReplySender<Rows> reply) {
    return CallKind{CallKind::Merge{std::move(request.message), std::move(reply)}};
  };
  auto answer = co_await rmc::ask<Rows, CallKind>(calls, build);
  // Rows has no place for an error of the dispatcher's own, so only delivery failures are mapped
  // here.
  if (!answer) {
    if (answer.error() == AskFailure::not_sent)
      co_return rpc::status(rpc::code::unknown, not_sent("no sender available to merge: "));
    co_return rpc::status(rpc::code::unknown, "no cluster receiver available to merge");
  }
  types::InfoReply reply;
  reply.rows = std::move(*answer);
  co_return reply;
}

UsdProxy::Op<types::InfoReply> UsdProxy::info(Request<types::InfoRequest> request) {
  types::InfoReply reply;
  // One module is finished before the next is asked, which keeps the rows in the order of the
  // input; a slow Status answer delays everything behind it.
  for (types::InfoRequestType module : info_modules(request.message.input)) {
    Rows rows = co_await info_rows(module, parts_.calls_tx, parts_.logger);
    std::move(rows.begin(), rows.end(), std::back_inserter(reply.rows));
  }
  co_return reply;
}

// Duplicates are judged after mapping, so unknown bytes share a single H. For "sxS", s becomes S,
// x is unknown and becomes Help, and the second S is dropped: the result is S, Help.
std::vector<types::InfoRequestType> info_modules(std::string_view input) {
  std::vector<types::InfoRequestType> modules;
  if (input.empty()) return {types::InfoRequestType::Help};
  std::set<char> seen;
  for (char c : input) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    types::InfoRequestType module = types::InfoRequestType::Help;
    for (auto known : types::InfoRequestType::kOrder) {
      if (static_cast<char>(known) == c) module = known;
    }
    if (seen.insert(module.letter()).second) modules.push_back(module);
  }
  return modules;
}

Rows help_rows() {
  Rows rows;
  for (auto module : types::InfoRequestType::kOrder) {
    const char letter = static_cast<char>(module);
    // Letters listed here are shown as a call, the others as a module filter: D gives
    // qz_info('D'), C gives module = 'C'.
    const std::string_view callable = "DEHIORT";
    std::string name = callable.find(letter) != std::string_view::npos
                           ? "qz_info('" + std::string(1, letter) + "')"
                           : "module = '" + std::string(1, letter) + "'";
    rows.push_back(types::InfoRow{.name = std::move(name),
                                  .value = module_description(module),
                                  .module = std::string(1, letter)});
  }
  config_help_map(rows);
  return rows;
}

Rows default_rows() {
  nlohmann::json json = rmc::SmCfg{}.serialize();
  Rows rows;
  if (!json.is_object()) return rows;
  for (const auto& [name, value] : json.items()) {
    // dump() would put quotes around a text, so strings are taken out with get; a number or
    // boolean has the same form either way.
    rows.push_back(types::InfoRow{.name = name,
                                  .value = value.is_string() ? value.get<std::string>() : value.dump(),
                                  .module = "S"});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return rows;
}

asio::awaitable<Rows> runtime_rows() {
  auto [open, prepared] = qcluster::tx_counts();
  std::string table;
  {
    // The block ends the read lock as soon as the table name is copied, before the rows are built.
    // The counts were taken before this wait, so they may be slightly older than the name.
    auto guard = co_await ARG_CONFIG().lock.read();
    table = ARG_CONFIG().value.config_table;
  }
  Rows rows;
  rows.push_back(types::InfoRow{.name = "transactions", .value = std::to_string(open), .module = "R"});
  rows.push_back(types::InfoRow{.name = "prepared", .value = std::to_string(prepared), .module = "R"});
  rows.push_back(types::InfoRow{.name = "config", .value = std::move(table), .module = "R"});
  co_return rows;
}

asio::awaitable<Rows> info_rows(types::InfoRequestType module, CallSender calls_tx,
                                std::shared_ptr<spdlog::logger> logger) {
  switch (module.value) {
    case types::InfoRequestType::Help: co_return help_rows();
    case types::InfoRequestType::Defaults: co_return default_rows();
    case types::InfoRequestType::QzRuntime: co_return co_await runtime_rows();
    default: break;
  }
  // Going through unsigned char keeps a negative char from being sign-extended into a huge
  // char32_t.
  const char32_t letter = static_cast<unsigned char>(module.letter());
  auto build = [letter](ReplySender<Rows> reply) { return CallKind{CallKind::Status{letter, std::move(reply)}}; };
  auto answer = co_await rmc::ask<Rows, CallKind>(calls_tx, build);
  if (answer) co_return std::move(*answer);
  if (answer.error() == AskFailure::not_sent) {
    logger->error("send error: {}", rmc::kChannelClosed);
    Rows failed;
    failed.push_back(types::InfoRow{.name = "ERROR", .value = std::string(rmc::kChannelClosed), .module = "E"});
    co_return failed;
  }
  // The request was sent but its reply slot was dropped. Returning no rows lets info go on with
  // the remaining modules.
  logger->error("will be no returns on this request");
  co_return Rows{};
}

}  // namespace qz::serv
