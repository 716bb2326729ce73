#pragma once
// Outcome of one gRPC call as both services and the peer client see it: the
// reply, or a failure status made of the gRPC code, the text sent in
// "grpc-message", the metadata sent with the status and the status details
// (the bytes of "grpc-status-details-bin"; no service of this system sends
// any, but a peer's pass through unchanged).

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace qz::types::rpc {

// Header or trailer entries in arrival order; keys are lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// gRPC status codes used by this system.
namespace code {
inline constexpr int ok = 0;
inline constexpr int cancelled = 1;
inline constexpr int unknown = 2;
inline constexpr int invalid_argument = 3;
inline constexpr int deadline_exceeded = 4;
inline constexpr int permission_denied = 7;
inline constexpr int resource_exhausted = 8;
inline constexpr int failed_precondition = 9;
inline constexpr int aborted = 10;
inline constexpr int unimplemented = 12;
inline constexpr int internal = 13;
inline constexpr int unavailable = 14;
inline constexpr int data_loss = 15;
}  // namespace code

struct Status {
  int code = code::unknown;  // never 0: a success is a reply, not a status
  std::string text;          // empty: no "grpc-message" is sent
  Metadata metadata;         // sent with the status (trailers-only answer)
  std::string details;       // "grpc-status-details-bin"; empty: not sent

  friend bool operator==(const Status&, const Status&) = default;

  qz::Error to_error() const { return qz::Error{text, code}; }
};

template <class T>
using Outcome = std::expected<T, Status>;

inline std::unexpected<Status> status(int code, std::string text, Metadata metadata = {}) {
  return std::unexpected<Status>(Status{code, std::move(text), std::move(metadata)});
}

// Looks at one later message of a call (one after the first), which is then
// dropped: none when it is acceptable, else the status to answer.
using LaterCheck = std::function<std::optional<Status>(const std::string&)>;

// The largest message this system sends or takes, either way, on either
// service: 32 MiB. The largest messages are the committed data of one
// transaction (an apply), which the origin keeps below the limit as the
// transaction grows, and the answers built for one request (data, history),
// which are cut to fit.
inline constexpr int kMaxMessageBytes = 32 * 1024 * 1024;

// What one server's connections, or all client channels of the process,
// may hold at once in gRPC's buffers: room for eight of the largest
// messages.
inline constexpr std::size_t kServerMemoryQuota = 8u * kMaxMessageBytes;

// HTTP/2 keep-alive of a connection: a ping after `interval` without
// traffic, the connection dropped when its answer takes longer than
// `timeout`.
struct KeepAlive {
  std::chrono::milliseconds interval;
  std::chrono::milliseconds timeout;
};

// The texts that the transport itself answers with.
inline constexpr const char* timeout_text = "Timeout expired";
inline constexpr const char* missing_request_text = "Missing request message.";
inline constexpr const char* missing_response_text = "Missing response message.";
inline constexpr const char* compressed_flag_text =
    "protocol error: received message with compressed-flag but no grpc-encoding was specified";

// Initialises gRPC once for the life of the process. gRPC otherwise shuts
// its core down whenever its last object goes away and starts it again with
// the next one, and that cycle races with callbacks still running (a
// double free of its callback queue). Called by the server and the channel.
// Also turns off the lock-order checks of the mutexes gRPC is built on: the
// distribution builds them with those debug checks on, and then every lock
// taken inside gRPC records itself in one graph for the whole process, under
// one lock for the whole process, that all of gRPC's threads and ours wait
// for on every call (a few per cent of a busy server's time, and more in
// waits). They look for faults in gRPC's own locking, not in ours.
void keep_grpc_initialised();

// "Content is compressed with `<encoding>` which isn't supported"
std::string compressed_content_text(std::string_view encoding);

}  // namespace qz::types::rpc
