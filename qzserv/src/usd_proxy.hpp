#pragma once
// UsdProxy: the server side of "db.LocalGrpc", the service through which the
// node's database extension reports row changes and asks for status.
//
// modify, complete and merge hand the request to the state machine's
// dispatcher over the process_call channel (one CallKind each, with its own
// reply slot) and wait for its answer without a time limit; info builds the
// help, defaults and runtime rows itself and asks the dispatcher for the
// rest. Every call runs on its own task; calls meet only at the channel.
//
// Answers and failures (gRPC code, text):
//   modify    change refused by resolution: resolution's own code and text
//             no cluster work needed: result 0, nothing sent
//             send failed      2  "No sender available: channel closed"
//             answered error  10  the answer's text, or the answer's own code
//                                 (9: a refusal that will repeat)
//             reply dropped    2  "No cluster receiver available to save"
//   complete  send failed      2  "no sender available to commit: channel closed"
//             answered error   2  the answer's text (or its own code)
//             reply dropped    2  "no cluster receiver available to commit"
//   merge     send failed      2  "no sender available to merge: channel closed"
//             reply dropped    2  "no cluster receiver available to merge"
//   info      never fails: a failure shows as an ERROR row or as no rows,
//             with an error log line.
// Nothing else is logged by these methods.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/logger.h>

#include "common/channel.hpp"
#include "gen/db_service.hpp"
#include "gen/messages.hpp"
#include "records/messages.hpp"

namespace qz::serv {

using CallSender = Sender<rmc::CallKind>;

struct UsdProxyParts {
  CallSender calls_tx;          // the process_call channel
  std::string socket_path;      // <socket dir>/.s.QZ.<port>
  types::PeerUuid node_id;      // this node, the origin of its own changes
  std::shared_ptr<spdlog::logger> logger;
  std::uint16_t port = 0;
  bool verbose = false;         // C.verbose as a configuration boolean
};

class UsdProxy : public types::LocalGrpc {
 public:
  explicit UsdProxy(UsdProxyParts parts) : parts_(std::move(parts)) {}

  Op<types::CommonReply> modify(Request<types::DbInputEntity> request) override;
  Op<types::CommonReply> complete(Request<types::ClusterComplete> request) override;
  Op<types::InfoReply> info(Request<types::InfoRequest> request) override;
  Op<types::InfoReply> merge(Request<types::MergeRequest> request) override;

  const UsdProxyParts& parts() const { return parts_; }

 private:
  UsdProxyParts parts_;
};

// The modules an info input asks for, each once, in the order asked: the
// input upper-cased (ASCII only); every byte that is not one of S C N H R O
// E I T D A stands for H; the empty input is H.
std::vector<types::InfoRequestType> info_modules(std::string_view input);

// The rows of one module. H, D and R are built here; the other letters are a
// Status request to the dispatcher: its rows, or ("ERROR", "channel closed",
// "E") when the send fails, or no rows when the request is dropped.
boost::asio::awaitable<std::vector<types::InfoRow>> info_rows(types::InfoRequestType module, CallSender calls_tx,
                                                              std::shared_ptr<spdlog::logger> logger);

// H: one row per module (a call to try, its description, the letter), then
// one row per described setting (module "H").
std::vector<types::InfoRow> help_rows();

// D: the default replication settings, one row per setting sorted by name,
// module "S"; a text shown as it is, anything else as compact JSON.
std::vector<types::InfoRow> default_rows();

// R: open and prepared transactions, the configuration table.
boost::asio::awaitable<std::vector<types::InfoRow>> runtime_rows();

}  // namespace qz::serv
