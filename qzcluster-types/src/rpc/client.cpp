#include "rpc/client.hpp"

#include <fcntl.h>
#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/thread_name.hpp"
#include "rpc/queue.hpp"
#include "rpc/tls.hpp"
#include "rpc/wire.hpp"

// See server.cpp: the compression an answer announced, and whether a received
// message came flagged as compressed.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace qz::types::rpc {

namespace asio = boost::asio;

namespace {

constexpr uint32_t kCompressedMessageFlag = 0x80000000u;  // GRPC_WRITE_INTERNAL_COMPRESS

std::string target_of(std::string address) {
  if (address.starts_with("http://")) address = address.substr(7);
  return address;
}

// Why a connection to `target` fails, found by connecting ourselves (gRPC's
// connectivity API gives no reason).
std::string probe_connect(const std::string& target, std::chrono::milliseconds limit) {
  auto text = [](int err) { return std::string(std::strerror(err)); };
  auto finish = [&](int fd, const sockaddr* sa, socklen_t len) -> std::string {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc = ::connect(fd, sa, len);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (n == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t l = sizeof(err);
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
      }
    }
    ::close(fd);
    return err == 0 ? std::string("connection failed") : text(err);
  };
  if (target.starts_with("unix:")) {
    std::string path = target.substr(5);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) return "socket path too long";
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return text(errno);
    return finish(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  }
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return "no port in address";
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), target.substr(colon + 1).c_str(), &hints, &res); rc != 0)
    return ::gai_strerror(rc);
  std::string reason = "connection failed";
  if (res != nullptr) {
    int fd = ::socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    reason = fd < 0 ? text(errno) : finish(fd, res->ai_addr, res->ai_addrlen);
  }
  ::freeaddrinfo(res);
  return reason;
}

// Connects to the Unix socket at `path` within `limit` and returns the
// connected descriptor (non-blocking, close-on-exec) or the reason it failed.
Outcome<int> connect_unix(const std::string& path, std::chrono::milliseconds limit) {
  auto failed = [&](const std::string& why) {
    return status(code::unavailable, "failed to connect to unix:" + path + ": " + why);
  };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return failed("socket path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(std::strerror(errno));
  int err = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 ? 0 : errno;
  if (err == EINPROGRESS || err == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 0) {
      err = ETIMEDOUT;
    } else {
      socklen_t l = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
    }
  }
  if (err != 0) {
    ::close(fd);
    return failed(err == ETIMEDOUT ? "timed out after " + std::to_string(limit.count()) + " ms"
                                   : std::string(std::strerror(err)));
  }
  return fd;
}

// Blocks until the channel is connected, has failed, or the limit passes.
Outcome<void> wait_connected(grpc::Channel& channel, const std::string& target,
                             std::chrono::milliseconds limit, bool tls) {
  auto deadline = std::chrono::system_clock::now() + limit;
  auto prefix = "failed to connect to " + target + ": ";
  auto state = channel.GetState(true);
  while (true) {
    switch (state) {
      case GRPC_CHANNEL_READY:
        return {};
      case GRPC_CHANNEL_TRANSIENT_FAILURE: {
        // The probe gets what is left of the limit, not the limit again.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
        if (left.count() <= 0)
          return status(code::unavailable, prefix + "timed out after " + std::to_string(limit.count()) + " ms");
        std::string reason = probe_connect(target, left);
        // The connection itself can be made: the handshake failed.
        if (tls && reason == "connection failed")
          reason = "the TLS handshake failed (the server's certificate is not signed by the CA or does not name "
                   "the node expected there, or the server refused ours)";
        return status(code::unavailable, prefix + reason);
      }
      case GRPC_CHANNEL_SHUTDOWN:
        return status(code::unavailable, prefix + "channel shut down");
      default:
        break;
    }
    if (!channel.WaitForStateChange(state, deadline))
      return status(code::unavailable, prefix + "timed out after " + std::to_string(limit.count()) + " ms");
    state = channel.GetState(true);
  }
}

struct CallState {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  std::optional<std::chrono::system_clock::time_point> deadline;  // this call's own
  LaterCheck check_later;                // for the messages after the first
  std::optional<std::string> reply;      // the first message of the answer
  std::optional<Status> later_failure;   // check_later's first refusal
  bool compressed_flag = false;      // a reply message came flagged as compressed
  grpc_compression_algorithm encoding = GRPC_COMPRESS_NONE;  // "grpc-encoding" of the answer
  grpc::Status status;               // the answer's status, once finished
  // Declared after the context, so destroyed before it: the stream's
  // operations belong to the context's call.
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
};

// The completion queue of every client call of the process, and the one
// thread that waits on it. That thread is the queue's only poller: the
// completions of a call (its write, its reads, its status) are taken and
// handled where they arrive, without passing through another thread, and
// the answer is handed to the caller's executor once. Made on first use,
// kept for the life of the process.
grpc::CompletionQueue& client_queue() {
  static grpc::CompletionQueue* queue = [] {
    auto* q = new grpc::CompletionQueue();
    std::thread([q] {
      name_this_thread("qz-rpc-client");
      serve_queue(*q);
    }).detach();
    return q;
  }();
  return *queue;
}

// A unary call run as a stream, so that every message of the answer is read
// (gRPC's unary call stalls on a second message and takes an OK answer
// without any message for an empty one): the request goes as the one and
// last message together with the headers, the answer is read message by
// message until its end, then its status. Every step completes on the
// client queue's thread. Deletes itself when done.
class UnaryCall {
 public:
  UnaryCall(std::shared_ptr<CallState> call, std::function<void(grpc::Status)> done)
      : call_(std::move(call)), done_(std::move(done)) {}

  void start(grpc::GenericStub& stub, const std::string& path) {
    // The headers wait for the request, and go in one batch with it.
    call_->context.set_initial_metadata_corked(true);
    call_->stream = stub.PrepareCall(&call_->context, path, &client_queue());
    call_->stream->StartCall(nullptr);  // corked: no operation, no tag
    // The start holds a share of its own: the call may complete on the
    // queue's thread before these two have returned.
    pending_.store(3);
    // The read is waiting before the request goes: the answer is then taken
    // as it arrives, the same way every time. (gRPC core handles a message
    // that arrives before a read is asked for along another path, and a
    // malformed one can come out differently there.)
    call_->stream->Read(&in_, &read_);
    call_->stream->Write(call_->request, grpc::WriteOptions().set_last_message(), &write_);
    settle();
  }

 private:
  // The write of the request ended; a failed one shows in the status.
  void on_write(bool) { settle(); }

  void on_read(bool ok) {
    if (!ok) {
      // The answer has no more messages: its status is next.
      call_->stream->Finish(&call_->status, &finish_);
      return;
    }
    if (grpc_call_test_only_get_message_flags(call_->context.c_call()) & kCompressedMessageFlag)
      call_->compressed_flag = true;
    if (!call_->reply) {
      call_->reply = to_string(in_);
    } else if (!call_->later_failure && call_->check_later) {
      // Looked at and dropped: only the reply is kept.
      call_->later_failure = call_->check_later(to_string(in_));
    }
    in_.Clear();
    call_->stream->Read(&in_, &read_);
  }

  void on_finish(bool) {
    if (grpc_call* c = call_->context.c_call()) call_->encoding = grpc_call_test_only_get_compression_algorithm(c);
    settle();
  }

  // The start and each of the two chains (the write; the reads and then
  // the status) settle once. The call lets go of its state only when all
  // have, since an operation in flight still uses the context; it lets go
  // before it reports the end, since the caller may drop the channel and
  // the context as soon as it has the answer.
  void settle() {
    if (pending_.fetch_sub(1) > 1) return;
    grpc::Status status = call_->status;
    auto done = std::move(done_);
    call_.reset();
    delete this;
    done(std::move(status));
  }

  std::shared_ptr<CallState> call_;
  std::function<void(grpc::Status)> done_;
  grpc::ByteBuffer in_;
  std::atomic<int> pending_{0};
  QueueStep<UnaryCall> write_{this, &UnaryCall::on_write};
  QueueStep<UnaryCall> read_{this, &UnaryCall::on_read};
  QueueStep<UnaryCall> finish_{this, &UnaryCall::on_finish};
};

// gRPC's words for an answer without "grpc-status" and an HTTP status other
// than 200; the code it gives is already the protocol's.
constexpr std::string_view kHttpStatusPrefix = "Received http2 header with status: ";

// gRPC's text for an answer without "grpc-status", as it makes it: the
// prefix and the HTTP status, nothing else.
bool is_http_status_text(const std::string& text) {
  if (!text.starts_with(kHttpStatusPrefix)) return false;
  std::string_view rest = std::string_view(text).substr(kHttpStatusPrefix.size());
  return !rest.empty() && rest.size() <= 3 && rest.find_first_not_of("0123456789") == std::string_view::npos;
}

Outcome<std::string> outcome_of(const grpc::Status& s, CallState& call) {
  if (call.encoding != GRPC_COMPRESS_NONE) {
    const char* name = nullptr;
    if (grpc_compression_algorithm_name(call.encoding, &name) == 0 || name == nullptr) name = "unknown";
    return status(code::unimplemented, compressed_content_text(name), {{"grpc-accept-encoding", "identity"}});
  }
  if (s.ok()) {
    if (call.compressed_flag) return status(code::internal, compressed_flag_text);
    if (!call.reply) return status(code::internal, missing_response_text);
    if (call.later_failure) return std::unexpected(std::move(*call.later_failure));
    return std::move(*call.reply);
  }
  int c = static_cast<int>(s.error_code());
  // Only this call's own deadline is "Timeout expired"; a peer's status 4
  // passes as the peer sent it.
  if (c == code::deadline_exceeded && call.deadline && std::chrono::system_clock::now() >= *call.deadline)
    return status(code::cancelled, timeout_text);
  if (is_http_status_text(s.error_message()))
    return status(c, "grpc-status header missing, mapped from HTTP status code " +
                         s.error_message().substr(kHttpStatusPrefix.size()));
  Status failure{.code = c, .text = s.error_message(), .details = s.error_details()};
  for (const auto& [k, v] : call.context.GetServerTrailingMetadata()) {
    std::string key(k.data(), k.size());
    if (key == "grpc-status-details-bin") continue;  // carried as the details
    failure.metadata.emplace_back(std::move(key), std::string(v.data(), v.size()));
  }
  return std::unexpected(std::move(failure));
}

// The connect's wait for gRPC's own connection, on a helper thread; the
// coroutine resumes on its own executor.
asio::awaitable<Outcome<void>> wait_connected_async(std::shared_ptr<grpc::Channel> channel, std::string target,
                                                    std::chrono::milliseconds limit, bool tls) {
  auto executor = co_await asio::this_coro::executor;
  Outcome<void> connected = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome<void>)>(
      [&](auto handler) {
        // The waiting thread must not touch the caller's context once the
        // answer is posted: the caller may then destroy it. It posts through
        // an untracked executor and hands the work guard over with the
        // answer, so the guard is released on the context's own thread.
        auto work = std::make_unique<asio::executor_work_guard<asio::any_io_executor>>(executor);
        asio::any_io_executor post_to = asio::prefer(executor, asio::execution::outstanding_work.untracked);
        std::thread([handler = std::move(handler), work = std::move(work), post_to = std::move(post_to), channel,
                     target, limit, tls]() mutable {
          auto r = wait_connected(*channel, target, limit, tls);
          asio::post(post_to, [handler = std::move(handler), r = std::move(r), work = std::move(work),
                               channel = std::move(channel)]() mutable {
            channel.reset();
            work.reset();
            handler(std::move(r));
          });
        }).detach();
      },
      asio::use_awaitable);
  co_return connected;
}

}  // namespace

GenericChannel::~GenericChannel() = default;

asio::awaitable<Outcome<std::shared_ptr<GenericChannel>>> GenericChannel::connect(ChannelOptions options) {
  keep_grpc_initialised();
  auto limit = options.connect_timeout.count() == 0 ? std::chrono::milliseconds(1000) : options.connect_timeout;
  std::string target = target_of(options.address);

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  // As on the server side: gRPC takes a reply in whole before it compares
  // its length; the quota, shared by every channel, bounds what they hold.
  static grpc::ResourceQuota* quota = [] {
    auto* q = new grpc::ResourceQuota("qz-client");
    q->Resize(kServerMemoryQuota);
    return q;
  }();
  args.SetResourceQuota(*quota);
  args.SetMaxSendMessageSize(-1);  // refused before sending, with our own text
  if (options.keepalive) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepalive->interval.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.keepalive->timeout.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  // gRPC's default compressions stay enabled: a compressed answer is refused
  // by outcome_of with our own status. Disabling them instead sends such an
  // answer down a gRPC core path that trips its reference counts (1.51).
  // The server's identity is checked by gRPC's own host-name check during
  // the handshake, against `server_name` instead of the address: the
  // channel is not ready, and no byte of a request leaves, before the
  // server has shown a certificate of the CA that names the expected node.
  // (A check of the server's name after the handshake would come only with
  // the first call's answer, once its request had gone out.)
  std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
  if (options.tls) {
    if (options.vet_unix_peer)
      co_return status(code::invalid_argument, "TLS channel to " + options.address + ": a vetted Unix socket has no TLS");
    if (options.server_name.empty())
      co_return status(code::invalid_argument, "TLS channel to " + options.address + ": no server name to expect");
    auto material = load_tls(*options.tls);
    if (!material) co_return status(code::unavailable, material.error().text);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = material->ca_pem;
    ssl.pem_private_key = material->key_pem;
    ssl.pem_cert_chain = material->cert_pem;
    credentials = grpc::SslCredentials(ssl);
    args.SetSslTargetNameOverride(options.server_name);
  }
  std::shared_ptr<grpc::Channel> channel;
  if (options.vet_unix_peer && target.starts_with("unix:")) {
    // Our own connect of a Unix socket ends at once (or fails with EAGAIN
    // when the listen queue is full); the channel over it needs no wait.
    auto fd = connect_unix(target.substr(5), limit);
    if (!fd) co_return std::unexpected(fd.error());
    if (auto vetted = options.vet_unix_peer(*fd); !vetted) {
      ::close(*fd);
      co_return std::unexpected(vetted.error());
    }
    channel = grpc::CreateCustomInsecureChannelFromFd(target, *fd, args);  // takes the descriptor
  } else {
    channel = grpc::CreateCustomChannel(target, credentials, args);
    if (auto connected = co_await wait_connected_async(channel, target, limit, options.tls.has_value()); !connected)
      co_return std::unexpected(connected.error());
  }

  std::shared_ptr<GenericChannel> out(new GenericChannel());
  out->address_ = options.address;
  out->over_descriptor_ = options.vet_unix_peer && target.starts_with("unix:");
  out->channel_ = channel;
  out->stub_ = std::make_unique<grpc::GenericStub>(channel);
  co_return out;
}

Outcome<void> GenericChannel::ready() const {
  if (over_descriptor_) {
    if (!descriptor_broken_.load()) return {};
    return status(code::unknown, "Service was not ready: the connection to " + address_ + " failed");
  }
  switch (channel_->GetState(false)) {
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return status(code::unknown, "Service was not ready: the connection to " + address_ + " failed");
    case GRPC_CHANNEL_SHUTDOWN:
      return status(code::unknown, "Service was not ready: the channel to " + address_ + " is shut down");
    default:
      return {};
  }
}

asio::awaitable<Outcome<std::string>> GenericChannel::call(std::string path, std::string request,
                                                           CallOptions options) {
  co_return co_await call(std::move(path), std::move(request), options, LaterCheck{});
}

std::string request_too_large_text(std::size_t bytes) {
  return "request of " + std::to_string(bytes) + " bytes is over the limit of " + std::to_string(kMaxMessageBytes) +
         " bytes of one message";
}

asio::awaitable<Outcome<std::string>> GenericChannel::call(std::string path, std::string request, CallOptions options,
                                                           LaterCheck check_later) {
  if (auto r = ready(); !r) co_return std::unexpected(r.error());
  if (request.size() > static_cast<std::size_t>(kMaxMessageBytes))
    co_return status(code::resource_exhausted, request_too_large_text(request.size()));
  auto call = std::make_shared<CallState>();
  call->check_later = std::move(check_later);
  if (options.timeout) {
    call->deadline = std::chrono::system_clock::now() + *options.timeout;
    call->context.set_deadline(*call->deadline);
  }
  call->request = from_string(std::move(request));

  auto executor = co_await asio::this_coro::executor;
  grpc::Status s = co_await asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.assign([call](asio::cancellation_type) { call->context.TryCancel(); });
        using Handler = decltype(handler);
        auto shared_handler = std::make_shared<Handler>(std::move(handler));
        // The call ends on the client queue's thread and must keep nothing
        // of the caller's context then (the caller may destroy it as soon
        // as the answer is in): it posts through an untracked executor and
        // moves the handler and the work guard into the posted function,
        // which releases them on the context's thread.
        auto work = std::make_shared<asio::executor_work_guard<asio::any_io_executor>>(executor);
        asio::any_io_executor post_to = asio::prefer(executor, asio::execution::outstanding_work.untracked);
        auto* unary = new UnaryCall(call, [shared_handler, work, post_to](grpc::Status st) mutable {
          asio::post(post_to, [handler = std::move(shared_handler), st, work = std::move(work)]() mutable {
            asio::get_associated_cancellation_slot(*handler).clear();
            work.reset();
            std::move(*handler)(st);
          });
        });
        unary->start(*stub_, path);
      },
      asio::use_awaitable);
  if (over_descriptor_ && s.error_code() == grpc::StatusCode::UNAVAILABLE) descriptor_broken_.store(true);
  co_return outcome_of(s, *call);
}

}  // namespace qz::types::rpc
