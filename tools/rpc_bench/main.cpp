// Round trip of one small unary call on loopback, calls one after the
// other, in four set-ups:
//   floor        gRPC completion-queue server and client: one thread each
//                waits on its queue, nothing is handed between threads;
//   callback     gRPC's callback server answering inside its own callback,
//                completion-queue client: what gRPC's callback API costs
//                (our server and client drive completion queues instead);
//   server       our GenericServer (the handler a coroutine on an Asio
//                executor run by --threads threads), completion-queue client;
//   both         our GenericServer and our GenericChannel, the client on an
//                executor of its own with as many threads.
// Besides the round trip it prints the processor time of the whole process
// (both sides, every thread, user and kernel) per call: what a call costs
// the machine, which bounds the calls a second a busy node can make.
// With --callers N (above 1) two more set-ups run N callers side by side:
// gRPC's floor (a completion-queue server with a call object per request,
// each caller a thread with its own queue on one shared channel), and our
// server and client (on one channel, as a busy node calls its peers): what
// a call costs the machine when calls overlap.
// Usage: rpc_bench [--calls N] [--threads N] [--bytes N] [--callers N]

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "rpc/client.hpp"
#include "rpc/server.hpp"

namespace {

namespace asio = boost::asio;
namespace rpc = qz::types::rpc;
using Clock = std::chrono::steady_clock;

constexpr const char* kPath = "/bench.Echo/echo";

struct Options {
  int calls = 5000;
  int threads = 10;  // the server's runtime has ten
  int bytes = 100;
  int callers = 1;
};

struct Figures {
  double p50 = 0, p90 = 0, p99 = 0;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
  return {at(0.5), at(0.9), at(0.99)};
}

// Calls `kPath` on `channel` with a completion queue of the calling thread,
// one call after the other; microseconds per call.
std::vector<double> cq_calls(const std::shared_ptr<grpc::Channel>& channel, const Options& o) {
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue cq;
  const std::string body(o.bytes, 'x');
  std::vector<double> us;
  for (int i = 0; i < o.calls + 100; ++i) {
    const auto t0 = Clock::now();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    grpc::Slice slice(body);
    grpc::ByteBuffer request(&slice, 1), reply;
    grpc::Status status;
    auto call = stub.PrepareUnaryCall(&ctx, kPath, request, &cq);
    call->StartCall();
    call->Finish(&reply, &status, nullptr);
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);
    if (!status.ok()) {
      std::fprintf(stderr, "call failed: %s\n", status.error_message().c_str());
      std::exit(1);
    }
    if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return us;
}

std::vector<double> cq_client(int port, const Options& o) {
  return cq_calls(grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()), o);
}

// --- floor: a completion-queue server whose one thread handles every event
// (a call object per request in flight), and `callers` client threads with
// a completion queue each, on one channel.
struct FloorCall {
  enum Step { Accepted, Read, Done } step = Accepted;
  grpc::GenericServerContext ctx;
  grpc::GenericServerAsyncReaderWriter stream{&ctx};
  grpc::ByteBuffer in;
};

Figures floor_with(const Options& o, int callers) {
  grpc::AsyncGenericService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterAsyncGenericService(&service);
  auto cq = builder.AddCompletionQueue();
  auto server = builder.BuildAndStart();
  auto ask = [&] {
    auto* c = new FloorCall();
    service.RequestCall(&c->ctx, &c->stream, cq.get(), cq.get(), c);
  };
  std::thread serving([&] {
    ask();
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) {
      auto* c = static_cast<FloorCall*>(tag);
      if (!ok) {
        delete c;
        continue;
      }
      switch (c->step) {
        case FloorCall::Accepted:
          ask();
          c->step = FloorCall::Read;
          c->stream.Read(&c->in, c);
          break;
        case FloorCall::Read:
          c->step = FloorCall::Done;
          c->stream.WriteAndFinish(c->in, grpc::WriteOptions(), grpc::Status::OK, c);
          break;
        case FloorCall::Done:
          delete c;
          break;
      }
    }
  });
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  Options each = o;
  each.calls = std::max(1, o.calls / callers);
  std::vector<std::future<std::vector<double>>> running;
  for (int i = 0; i < callers; ++i)
    running.push_back(std::async(std::launch::async, [&] { return cq_calls(channel, each); }));
  std::vector<double> us;
  for (auto& r : running) {
    auto part = r.get();
    us.insert(us.end(), part.begin(), part.end());
  }
  server->Shutdown(std::chrono::system_clock::now());
  cq->Shutdown();
  serving.join();
  return figures(std::move(us));
}

// --- callback: gRPC's callback API, answering within its own callback.
struct EchoReactor : grpc::ServerGenericBidiReactor {
  grpc::ByteBuffer in;
  EchoReactor() { StartRead(&in); }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartWriteAndFinish(&in, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override { delete this; }
};
struct EchoService : grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new EchoReactor();
  }
};

Figures callback_run(const Options& o) {
  EchoService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  auto f = figures(cq_client(port, o));
  server->Shutdown(std::chrono::system_clock::now());
  return f;
}

// An io_context run by `threads` threads until the object goes.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  explicit Runtime(int n) : io(n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

std::unique_ptr<rpc::GenericServer> our_server(Runtime& rt) {
  rpc::Route route{.path = kPath,
                   .handler = [](rpc::RawRequest r) -> asio::awaitable<rpc::Outcome<std::string>> {
                     co_return std::move(r.message);
                   }};
  auto server = rpc::GenericServer::start(rt.io.get_executor(), rpc::ServerOptions{.address = "127.0.0.1:0"}, {route});
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().text.c_str());
    std::exit(1);
  }
  return std::move(*server);
}

Figures server_run(const Options& o) {
  Runtime rt(o.threads);
  auto server = our_server(rt);
  auto f = figures(cq_client(server->port(), o));
  server->shutdown();
  return f;
}

asio::awaitable<std::shared_ptr<rpc::GenericChannel>> our_channel(int port) {
  rpc::ChannelOptions options;
  options.address = "127.0.0.1:" + std::to_string(port);
  auto channel = co_await rpc::GenericChannel::connect(options);
  if (!channel) {
    std::fprintf(stderr, "connect: %s\n", channel.error().text.c_str());
    std::exit(1);
  }
  co_return *channel;
}

asio::awaitable<std::vector<double>> calls_on(std::shared_ptr<rpc::GenericChannel> channel, Options o) {
  std::vector<double> us;
  const std::string body(o.bytes, 'x');
  const std::string path = kPath;
  rpc::CallOptions call_options;
  call_options.timeout = std::chrono::milliseconds(5000);
  for (int i = 0; i < o.calls + 100; ++i) {
    const auto t0 = Clock::now();
    auto reply = co_await channel->call(path, body, call_options);
    if (!reply) {
      std::fprintf(stderr, "call failed: %s\n", reply.error().text.c_str());
      std::exit(1);
    }
    if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  co_return us;
}

// `callers` callers side by side on one channel of our client, each making
// its calls one after the other; together they make `calls` calls (and 100
// warm-up calls each).
Figures both_with(const Options& o, int callers) {
  Runtime server_rt(o.threads);
  auto server = our_server(server_rt);
  std::vector<double> us;
  {
    Runtime client_rt(o.threads);
    Options each = o;
    each.calls = std::max(1, o.calls / callers);
    auto channel = asio::co_spawn(client_rt.io, our_channel(server->port()), asio::use_future).get();
    std::vector<std::future<std::vector<double>>> running;
    for (int i = 0; i < callers; ++i)
      running.push_back(asio::co_spawn(client_rt.io, calls_on(channel, each), asio::use_future));
    for (auto& r : running) {
      auto part = r.get();
      us.insert(us.end(), part.begin(), part.end());
    }
  }
  server->shutdown();
  return figures(std::move(us));
}

// Processor time of this process so far (user and kernel), in microseconds.
double cpu_us() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--calls") o.calls = std::max(1, value);
    else if (flag == "--threads") o.threads = std::max(1, value);
    else if (flag == "--bytes") o.bytes = std::max(0, value);
    else if (flag == "--callers") o.callers = std::max(1, value);
    else {
      std::fprintf(stderr, "usage: rpc_bench [--calls N] [--threads N] [--bytes N] [--callers N]\n");
      return 2;
    }
  }
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("%d calls of %d bytes one after the other on loopback, runtimes of %d threads; load average %.2f\n\n",
              o.calls, o.bytes, o.threads, load[0]);
  std::printf(
      "| set-up | round trip p50 | p90 | p99 | processor time per call | calls a second |\n"
      "|---|---:|---:|---:|---:|---:|\n");
  struct Run {
    std::string name;
    std::function<Figures(const Options&)> run;
    int callers = 1;
  };
  std::vector<Run> runs = {
      {"gRPC completion queues (floor)", [](const Options& o) { return floor_with(o, 1); }},
      {"gRPC callback server, answering in its callback", callback_run},
      {"our server, completion-queue client", server_run},
      {"our server and our client", [](const Options& o) { return both_with(o, 1); }},
  };
  if (o.callers > 1) {
    const std::string side_by_side = ", " + std::to_string(o.callers) + " callers side by side";
    runs.push_back({"gRPC completion queues (floor)" + side_by_side,
                    [](const Options& o) { return floor_with(o, o.callers); }, o.callers});
    runs.push_back({"our server and our client" + side_by_side,
                    [](const Options& o) { return both_with(o, o.callers); }, o.callers});
  }
  for (const auto& [name, run, callers] : runs) {
    const int calls = (std::max(1, o.calls / callers) + 100) * callers;
    const double cpu0 = cpu_us();
    const auto t0 = Clock::now();
    const Figures f = run(o);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The warm-up calls count too; set-up and shutdown are a few
    // milliseconds against thousands of calls.
    const double per_call = (cpu_us() - cpu0) / calls;
    std::printf("| %s | %.0f µs | %.0f µs | %.0f µs | %.0f µs | %.0f |\n", name.c_str(), f.p50, f.p90, f.p99, per_call,
                calls / seconds);
    std::fflush(stdout);
  }
  return 0;
}
