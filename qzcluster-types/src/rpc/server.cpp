#include "rpc/server.hpp"

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/thread_name.hpp"
#include "rpc/queue.hpp"
#include "rpc/tls.hpp"
#include "rpc/wire.hpp"

// gRPC core parses "grpc-encoding" into the call and never publishes it as
// metadata, nor whether a message came with the compressed flag; these
// accessors (exported by libgrpc, declared in a core header that is not
// installed) are the only way to learn either.
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);
uint32_t grpc_call_test_only_get_message_flags(grpc_call* call);

namespace qz::types::rpc {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// gRPC core's flag of a received message that came compressed
// (GRPC_WRITE_INTERNAL_COMPRESS, not in the installed headers).
constexpr uint32_t kCompressedMessageFlag = 0x80000000u;

class ServerCall;

// What one request's call object (the queue's thread) and its strand share.
// `finished` decides who answers: the first to exchange it to true calls
// Finish, nobody touches the call object after that (it is deleted once its
// Finish and every other operation of it have completed). Everything else
// is touched on the strand only.
struct CallShared {
  explicit CallShared(asio::strand<asio::any_io_executor> s) : strand(s), stop(s) {}
  asio::strand<asio::any_io_executor> strand;
  std::atomic<bool> finished{false};
  ServerCall* call = nullptr;  // valid until `finished` is taken

  asio::steady_timer stop;                  // the caller's deadline: armed on arrival, then strand
  bool stopped = false;                     // strand: deadline passed or call cancelled
  bool handler_running = false;             // strand
  asio::cancellation_signal cancel_handler;  // strand
};

}  // namespace

struct GenericServer::State {
  asio::any_io_executor executor;
  std::unordered_map<std::string, Route> routes;
  Admit admit;  // ServerOptions::admit; set before the first call, read-only after
  bool tls = false;  // ServerOptions::tls given; likewise
  // The own thread of own_thread routes, when some route asks for it: its
  // context is run by `own_thread` until shutdown() lets go of `own_work`
  // and every handler on it has ended.
  std::unique_ptr<asio::io_context> own_io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> own_work;
  std::thread own_thread;
  grpc::AsyncGenericService service;
  // Every event of the server's calls arrives here and is taken by
  // `poller`, the queue's only thread. Declared before the server, so
  // destroyed after it.
  std::unique_ptr<grpc::ServerCompletionQueue> queue;
  std::thread poller;
  std::mutex ask_mu;   // a request is asked for only while not closing
  bool closing = false;  // guarded by ask_mu: no further request is asked for
  // Requests asked for that never came (the server shutting down): gRPC
  // gives no guarantee that none of their tags follows, so they are kept
  // until the queue is drained. The poller's only.
  std::vector<std::unique_ptr<ServerCall>> unmatched;
  // Requests asked for and not yet done with: still to come, or accepted
  // and not yet let go of. gRPC's shutdown cancels the accepted ones and
  // fails the one asked for, and returns; but an accepted call still starts
  // its Finish, and a request accepted just before the shutdown may still
  // wait on the queue to be taken. The queue may be shut down only once
  // none is left.
  std::mutex live_mu;
  std::condition_variable live_cv;
  std::size_t live = 0;  // guarded by live_mu
  std::unique_ptr<grpc::Server> server;
  std::mutex shutdown_mu;  // serialises shutdown() and adopt()
  bool stopped = false;    // guarded by shutdown_mu
};

namespace {

std::optional<std::chrono::system_clock::time_point> call_deadline(const grpc::ServerContextBase& ctx) {
  auto d = ctx.deadline();
  // No deadline reads as the far future.
  if (d > std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 10)) return std::nullopt;
  return d;
}

std::string_view encoding_name(grpc_compression_algorithm algorithm) {
  const char* name = nullptr;
  if (grpc_compression_algorithm_name(algorithm, &name) == 0 || name == nullptr) return "unknown";
  return name;
}

// One request, from the moment it is asked for to its last event. Its
// events come to the server's queue, and the queue's thread handles each
// where it arrives: the request's headers, each message of its body, the
// end of its answer, and the notice that the call is over (cancelled or
// done). The handler runs on the request's strand and answers from there.
//
// Lifetime: a count of what is still to come. An accepted call owes its
// "over" notice and its answer (the answer becomes the Finish operation,
// whose completion settles it) and, while one is in flight, a read. The
// object deletes itself when the count reaches zero: every operation on
// the call has completed, so gRPC touches none of it any more.
class ServerCall {
 public:
  explicit ServerCall(std::shared_ptr<GenericServer::State> state) : state_(std::move(state)) {}
  ~ServerCall() { done_with(); }
  ServerCall(const ServerCall&) = delete;
  ServerCall& operator=(const ServerCall&) = delete;

  // Asks gRPC for the next request, carried by a new object; none once the
  // server is closing (its queue may be shut down next).
  static void ask_next(const std::shared_ptr<GenericServer::State>& state) {
    std::lock_guard lock(state->ask_mu);
    if (state->closing) return;
    auto* call = new ServerCall(state);
    {
      std::lock_guard live_lock(state->live_mu);
      ++state->live;
      call->counted_ = true;
    }
    // Accepted, the call owes its "over" notice and its answer. (The
    // notice may come before the acceptance: a call cancelled at once.)
    call->pending_.store(2);
    call->ctx_.AsyncNotifyWhenDone(&call->over_);
    state->service.RequestCall(&call->ctx_, &call->stream_, state->queue.get(), state->queue.get(), &call->accepted_);
  }

  // Called once, by whoever took `finished`, from any thread. It holds a
  // share of its own while it starts the Finish: the call may complete on
  // the queue's thread before that has returned.
  void reply(Outcome<std::string> outcome) {
    pending_.fetch_add(1);
    if (outcome) {
      out_ = from_string(std::move(*outcome));
      stream_.WriteAndFinish(out_, grpc::WriteOptions(), grpc::Status::OK, &finished_);
    } else {
      for (const auto& [k, v] : outcome.error().metadata) ctx_.AddTrailingMetadata(k, v);
      stream_.Finish(grpc::Status(static_cast<grpc::StatusCode>(outcome.error().code), outcome.error().text,
                                  outcome.error().details),
                     &finished_);
    }
    settle();
  }

 private:
  void on_accepted(bool ok) {
    GenericServer::State& state = *state_;
    if (!ok) {
      // No request came for this object: the server is shutting down, or
      // gRPC failed the request. It starts nothing more; it is kept until
      // the queue is drained.
      ask_next(state_);
      state.unmatched.emplace_back(this);
      done_with();
      return;
    }
    // The next request is asked for first, so that requests keep coming
    // while this one is looked at.
    ask_next(state_);
    route_ = find_route(state, ctx_.method());
    shared_ = std::make_shared<CallShared>(asio::make_strand(
        route_ && route_->own_thread ? asio::any_io_executor(state.own_io->get_executor()) : state.executor));
    shared_->call = this;
    // The handshake verified the caller's certificate already: what is
    // left is the name it gives.
    if (state.tls) {
      if (auto auth = ctx_.auth_context()) identity_ = certificate_name(*auth);
    }
    if (state.admit) {
      // A caller the server does not serve gets nothing read, routed or
      // decoded: its call is answered here and now.
      if (auto refused = state.admit(ctx_.peer(), identity_)) {
        finish_now(std::move(*refused));
        return;
      }
    }
    if (!route_) {
      finish_now(Status{code::unimplemented, "", {}});
      return;
    }
    if (cancelled_early_) {
      finish_now(Status{code::cancelled, timeout_text, {}});
      return;
    }
    auto algorithm = grpc_call_test_only_get_compression_algorithm(ctx_.c_call());
    if (algorithm != GRPC_COMPRESS_NONE) {
      finish_now(Status{code::unimplemented, compressed_content_text(encoding_name(algorithm)),
                        {{"grpc-accept-encoding", "identity"}}});
      return;
    }
    // The deadline counts from now, while the body arrives too. The timer
    // is armed from this thread, not from the strand: nothing of the call
    // has reached the strand yet, and every later use of the timer there
    // follows a post made after this. Its expiry runs on the strand (the
    // timer's executor). A post here would wake a runtime thread for every
    // call only to arm it.
    if (auto deadline = call_deadline(ctx_)) {
      const auto left = *deadline - std::chrono::system_clock::now();
      shared_->stop.expires_after(std::chrono::duration_cast<Clock::duration>(left));
      shared_->stop.async_wait([state = state_, shared = shared_, route = route_](boost::system::error_code ec) {
        if (!ec) on_stop(shared, route);
      });
    }
    pending_.fetch_add(1);
    stream_.Read(&in_, &read_);
  }

  void on_read(bool ok) {
    if (shared_->finished.load()) {
      // Answered already (deadline, cancel): nothing more is read.
      body_over();
      settle();
      return;
    }
    if (ok) {
      // The request announced no compression (checked on arrival), so a
      // message flagged as compressed is a protocol error.
      if (grpc_call_test_only_get_message_flags(ctx_.c_call()) & kCompressedMessageFlag) {
        finish_now(Status{code::internal, compressed_flag_text, {}});
        body_over();
        settle();
        return;
      }
      if (!first_) {
        first_ = to_string(in_);
      } else if (!later_failure_ && route_->check_later) {
        // Looked at and dropped: a call keeps its first message only.
        later_failure_ = route_->check_later(to_string(in_));
      }
      in_.Clear();
      stream_.Read(&in_, &read_);  // takes over this read's share
      return;
    }
    if (!first_) {
      finish_now(Status{code::internal, missing_request_text, {}});
      body_over();
      settle();
      return;
    }
    RawRequest request{.message = std::move(*first_), .later_failure = std::move(later_failure_), .metadata = {},
                       .peer = ctx_.peer(), .deadline = call_deadline(ctx_), .identity = identity_};
    for (const auto& [k, v] : ctx_.client_metadata())
      request.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    asio::post(shared_->strand, [state = state_, shared = shared_, route = route_,
                                 request = std::move(request)]() mutable {
      start_handler(std::move(state), std::move(shared), route, std::move(request));
    });
    settle();
  }

  // The call is over: answered, or cancelled by the caller or the server's
  // shutdown. A cancelled call is stopped like at its deadline.
  void on_over(bool) {
    if (!shared_) {
      cancelled_early_ = ctx_.IsCancelled();  // not accepted yet: on_accepted stops it
    } else if (route_ && ctx_.IsCancelled()) {
      asio::post(shared_->strand, [state = state_, shared = shared_, route = route_] { on_stop(shared, route); });
    }
    settle();
  }

  void on_finished(bool) { settle(); }

  void settle() {
    if (pending_.fetch_sub(1) == 1) delete this;
  }

  // This request starts no operation any more: one fewer for the shutdown
  // to wait for.
  void done_with() {
    if (!counted_) return;
    counted_ = false;
    std::lock_guard lock(state_->live_mu);
    if (--state_->live == 0) state_->live_cv.notify_all();
  }

  // The route of a path, its query ("?...") left out; null when none.
  static const Route* find_route(const GenericServer::State& state, std::string_view path) {
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    auto it = state.routes.find(std::string(path));
    return it == state.routes.end() ? nullptr : &it->second;
  }

  void finish_now(Status s) {
    if (!shared_->finished.exchange(true)) reply(std::unexpected(std::move(s)));
  }

  // The body will not be handed on (the call is answered already): its
  // deadline timer has nothing left to watch.
  void body_over() {
    if (!route_) return;
    asio::post(shared_->strand, [shared = shared_] { shared->stop.cancel(); });
  }

  static void answer(const std::shared_ptr<CallShared>& shared, Outcome<std::string> outcome) {
    if (!shared->finished.exchange(true)) shared->call->reply(std::move(outcome));
  }

  // On the strand, once the body is complete: starts the handler, which
  // answers when it ends, unless the stop answered first.
  static void start_handler(std::shared_ptr<GenericServer::State> state, std::shared_ptr<CallShared> shared,
                            const Route* route, RawRequest request) {
    if (shared->stopped || shared->finished.load()) return;
    shared->handler_running = true;
    auto on_done = [state, shared](std::exception_ptr e, Outcome<std::string> r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          r = status(code::unknown, ex.what());
        } catch (...) {
          r = status(code::unknown, "unknown failure");
        }
      }
      shared->handler_running = false;
      shared->stop.cancel();
      answer(shared, std::move(r));
    };
    if (route->must_finish) {
      asio::co_spawn(shared->strand, route->handler(std::move(request)), std::move(on_done));
    } else {
      asio::co_spawn(shared->strand, route->handler(std::move(request)),
                     asio::bind_cancellation_slot(shared->cancel_handler.slot(), std::move(on_done)));
    }
  }

  // On the strand: the deadline passed or the caller cancelled. The call is
  // answered "Timeout expired" at once (a no-op when answered already) and
  // a running handler is cancelled, unless its route must finish.
  static void on_stop(const std::shared_ptr<CallShared>& shared, const Route* route) {
    if (shared->stopped) return;
    shared->stopped = true;
    shared->stop.cancel();
    if (shared->handler_running && !route->must_finish) shared->cancel_handler.emit(asio::cancellation_type::terminal);
    answer(shared, status(code::cancelled, timeout_text));
  }

  std::shared_ptr<GenericServer::State> state_;  // one reference per request in flight
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_{&ctx_};
  const Route* route_ = nullptr;  // null: no route for the path
  std::shared_ptr<CallShared> shared_;
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
  std::optional<std::string> first_;     // the queue's thread only
  std::optional<Status> later_failure_;  // likewise
  std::optional<std::string> identity_;  // likewise: the name the caller's certificate gives it
  std::atomic<int> pending_{0};
  bool cancelled_early_ = false;  // the queue's thread only
  bool counted_ = false;          // counted in the server's `live`
  QueueStep<ServerCall> accepted_{this, &ServerCall::on_accepted};
  QueueStep<ServerCall> read_{this, &ServerCall::on_read};
  QueueStep<ServerCall> over_{this, &ServerCall::on_over};
  QueueStep<ServerCall> finished_{this, &ServerCall::on_finished};
};

// Ends the own thread, if any, once the work on it has ended.
void stop_own_thread(GenericServer::State& state) {
  state.own_work.reset();
  if (state.own_thread.joinable()) state.own_thread.join();
}

// Finds out why an address cannot be bound, by binding it ourselves.
std::string probe_bind(const std::string& address) {
  auto fail = [](int err) { return std::string(std::strerror(err)); };
  if (address.starts_with("unix:")) {
    std::string path = address.substr(5);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof(sa.sun_path)) return "socket path too long";
    std::memcpy(sa.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return fail(errno);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(err);
    ::unlink(path.c_str());
    return "";
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return "no port in address";
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return ::gai_strerror(rc);
  std::string reason;
  for (addrinfo* ai = res; ai != nullptr && reason.empty(); ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd < 0) {
      reason = fail(errno);
      break;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) reason = fail(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return reason;
}

}  // namespace

qz::Result<std::unique_ptr<GenericServer>> GenericServer::start(asio::any_io_executor executor,
                                                               ServerOptions options,
                                                               std::vector<Route> routes) {
  keep_grpc_initialised();
  // Checked before anything starts: a file that cannot be used fails the
  // start, naming it; there is no falling back to plaintext.
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (options.tls) {
    auto material = load_tls(*options.tls);
    if (!material) return std::unexpected(material.error());
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = material->ca_pem;
    ssl.pem_key_cert_pairs.push_back({material->key_pem, material->cert_pem});
    credentials = grpc::SslServerCredentials(ssl);
  }
  auto state = std::make_shared<State>();
  state->executor = std::move(executor);
  state->admit = std::move(options.admit);
  state->tls = options.tls.has_value();
  bool own_thread = false;
  for (auto& r : routes) {
    own_thread = own_thread || r.own_thread;
    std::string path = r.path;
    state->routes.emplace(std::move(path), std::move(r));
  }
  if (own_thread) {
    state->own_io = std::make_unique<asio::io_context>(1);
    state->own_work.emplace(state->own_io->get_executor());
    state->own_thread = std::thread([io = state->own_io.get()] { io->run(); });
  }

  grpc::ServerBuilder builder;
  int port = 0;
  const bool listens = !options.address.empty();
  if (listens) builder.AddListeningPort(options.address, credentials, &port);
  builder.RegisterAsyncGenericService(&state->service);
  state->queue = builder.AddCompletionQueue();
  // Deadlines are enforced by our own handler, which answers "Timeout expired".
  builder.AddChannelArgument(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  // A second server on a taken port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (options.max_concurrent_streams)
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, *options.max_concurrent_streams);
  builder.SetMaxReceiveMessageSize(options.max_receive_bytes);
  // gRPC takes in a whole message before it compares its length with the
  // limit: the quota is what stops a long body, by resetting streams of a
  // connection that holds too much ("Buffers full").
  grpc::ResourceQuota quota("qz-server");
  quota.Resize(options.memory_quota_bytes);
  builder.SetResourceQuota(quota);
  builder.SetMaxSendMessageSize(-1);
  if (options.keepalive) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(options.keepalive->interval.count()));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(options.keepalive->timeout.count()));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  // Callers' keep-alive pings are welcome: gRPC would otherwise answer pings
  // more often than every 5 minutes by closing the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 100);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  state->server = builder.BuildAndStart();
  bool is_unix = options.address.starts_with("unix:");
  if (!state->server || (listens && !is_unix && port == 0)) {
    if (state->server) state->server->Shutdown();
    // Nothing was asked for on the queue: it drains at once.
    state->queue->Shutdown();
    serve_queue(*state->queue);
    stop_own_thread(*state);
    std::string reason = probe_bind(options.address);
    if (reason.empty()) reason = "the gRPC server did not start";
    return qz::fail("Unable to bind " + options.address + ": " + reason, code::unavailable);
  }
  ServerCall::ask_next(state);
  state->poller = std::thread([queue = state->queue.get()] {
    name_this_thread("qz-rpc-server");
    serve_queue(*queue);
  });
  std::unique_ptr<GenericServer> server(new GenericServer());
  server->state_ = std::move(state);
  server->port_ = is_unix || !listens ? 0 : port;
  return server;
}

void GenericServer::shutdown() {
  if (!state_) return;
  std::lock_guard lock(state_->shutdown_mu);
  if (state_->stopped) return;
  state_->stopped = true;
  {
    std::lock_guard ask_lock(state_->ask_mu);
    state_->closing = true;
  }
  // A deadline of now cancels every call in flight at once. Each is then
  // answered from its strand and let go of on the poller once its Finish
  // is done, and the request still asked for comes back unmatched: the
  // queue stays up until every request asked for is done with.
  state_->server->Shutdown(std::chrono::system_clock::now());
  state_->server->Wait();
  {
    std::unique_lock lock(state_->live_mu);
    state_->live_cv.wait(lock, [&] { return state_->live == 0; });
  }
  // Nothing of ours is left on the queue.
  state_->queue->Shutdown();
  state_->poller.join();
  state_->unmatched.clear();
  // Every call is answered; a handler cancelled by its answer may still be
  // on its way out (a lock wait being left): the thread ends once none is
  // left.
  stop_own_thread(*state_);
}

void GenericServer::adopt(int fd) {
  // Under the shutdown's own mutex: a connection is never added to a server
  // that is shutting down.
  std::lock_guard lock(state_->shutdown_mu);
  // A connection handed over is served in plaintext: never by a server
  // that promises TLS.
  if (state_->stopped || state_->tls) {
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  grpc::AddInsecureChannelFromFd(state_->server.get(), fd);
}

GenericServer::~GenericServer() { shutdown(); }

void shutdown_off_executor(std::unique_ptr<GenericServer> server, std::move_only_function<void()> then) {
  std::thread([server = std::move(server), then = std::move(then)]() mutable {
    server->shutdown();
    server.reset();
    if (then) then();
  }).detach();
}

}  // namespace qz::types::rpc
