// qzserv: the replication server of one node. See src/server_main.hpp.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/heap.hpp"
#include "common/logging.hpp"
#include "common/thread_name.hpp"
#include "peers/iputil.hpp"
#include "server_main.hpp"

int main(int argc, char** argv) {
  qz::configure_heap();
  constexpr int kWorkerThreads = 4;
  std::vector<std::string> args(argv, argv + argc);
  // Each of gRPC's completion queues (the peer server's, the local
  // socket's, the calls to peers) polls its own connections. gRPC's default
  // on Linux polls every connection of the process from whichever queue
  // thread waits first, and wakes the queue an event belongs to when that
  // is another one (at 32 clients, about one wake-up in seven between the
  // servers' threads was one queue thread waking another). Set before gRPC
  // starts; a value given in the environment is kept.
  ::setenv("GRPC_POLL_STRATEGY", "poll", 0);
  // Four threads run the runtime, with the concurrency hint of one thread:
  // work that a runtime thread makes ready (a post, a coroutine's resumption,
  // a completed read) stays queued with that thread, which runs it once its
  // handler ends, instead of waking an idle thread for every handler. Each
  // such wake-up costs a thread switch on both sides, most of the servers'
  // processor time under load; the other threads still take work that
  // arrives from outside the runtime (gRPC's threads, the log store's) and
  // whatever is queued while they are awake. More threads than four only
  // add idle ones to wake: measured at 8 and 32 clients, ten threads took
  // about a fifth more thread switches per change for the same throughput
  // (runs recorded with docs/benchmark.md in c6217fd and 43c1dcb). Locking
  // stays on: any hint other than the "unsafe" ones keeps the runtime safe
  // for many threads.
  boost::asio::io_context runtime(1);
  auto work = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  try {
    for (int i = 0; i < kWorkerThreads; ++i) {
      workers.emplace_back([&runtime] {
        qz::name_this_thread("qz-runtime");
        runtime.run();
      });
    }
  } catch (const std::system_error& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    std::_Exit(1);  // started workers cannot be joined without a working runtime
  }
  auto done = boost::asio::co_spawn(runtime, qz::serv::server_main(std::move(args), {std::cout, std::cerr}),
                                    boost::asio::use_future);
  int status = done.get();
  // Peer servers being stopped off the runtime report to it when done.
  qz::rmc::wait_for_listener_shutdowns(std::chrono::seconds(5));
  work.reset();
  runtime.stop();
  for (auto& t : workers) t.join();
  qz::flush_and_shutdown_logging();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // The close is done: open transactions ended, the state machine closed
  // (its log files are written without buffers of ours), the PID
  // file removed, the log flushed. Work may still be under way off the
  // runtime's threads (a database connection being opened on the blocking
  // threads, a peer server's stop, gRPC's own threads), and it resumes on
  // the runtime when it ends: destroying the runtime under it would let it
  // run on freed memory. Nothing is destroyed; the process ends here.
  std::_Exit(status);
}
